/*
 * Turns a query key into one runtime_info_result event: the key is normalized and looked up in a
 * fixed table, a branch fills a list of label/value/status items with a message, and both go into
 * the event. The live branches read a snapshot of the session service, the file system, the tool
 * search path, child processes or an HTTP endpoint, and each such source that can be slow runs
 * under its own time-out. Sources that fail become items or an "unavailable" event, so an error
 * result is left for unknown keys. The Claude catalog is a chain in which each step is tried only
 * when the one before it failed or came back empty. The function members of RuntimeInfoOptions
 * replace the outside operations, and an empty one selects the real implementation.
 */
#include "session/runtime_info.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "platform/child.h"
#include "platform/fs.h"
#include "platform/path_style.h"
#include "platform/run_output.h"
#include "projection/command_rules.h"
#include "session/http_get.h"
#include "util/json_raw.h"
#include "util/text.h"

namespace quarvel::session {

// BuildRuntimeInfoResult accepts exactly these keys, compared after lower-casing, so keys must
// stay lower case. Each key also needs its own branch there: an entry without one would pass the
// lookup and be answered with no items and an empty message. The rows in helpItems are a separate
// list and have to be extended along with this one.
const std::vector<RuntimeInfoQuery> runtimeInfoQueries = {
    {"help", "命令帮助"},
    {"model", "模型信息"},
    {"claude_models", "Claude 模型目录"},
    {"codex_models", "Codex 模型目录"},
    {"voice_api_configs", "Voice API 配置"},
    {"cost", "成本信息"},
    {"context", "运行上下文"},
    {"doctor", "环境诊断"},
};

namespace {

using protocol::RuntimeInfoItem;
using Items = std::vector<RuntimeInfoItem>;

// Meta stays at its default here; the codex_models branch sets it on the returned item afterwards.
RuntimeInfoItem item(std::string label, std::string value, std::string status, bool available,
                     std::string detail = "") {
  RuntimeInfoItem i;
  i.Label = std::move(label);
  i.Value = std::move(value);
  i.Status = std::move(status);
  i.Available = available;
  i.Detail = std::move(detail);
  return i;
}

// Returns an owned string, so the result does not depend on the storage behind either view.
std::string orNone(std::string_view v, std::string_view none = "(none)") {
  return v.empty() ? std::string(none) : std::string(v);
}

// Gives only the status word. Whether an item counts as available is passed separately, and the
// context items are available even when their status is "missing".
std::string readyOrMissing(bool ok) {
  return ok ? "ready" : "missing";
}

// The error_code overload keeps exists from throwing; a path that cannot be examined gives false,
// just like one that is absent.
bool pathExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// The first word names the tool: equal to it, ending in "/tool" or "\tool", or one of the
// whole-head spellings given.
bool headNames(std::string_view command, std::string_view tool,
               std::initializer_list<std::string_view> wholeHeads) {
  // The comparisons below are exact and the names given are lower case, so they rely on
  // commandHead folding the case: "CODEX.EXE" is expected to match "codex.exe".
  const std::string head = projection::commandHead(command);
  if (head.empty()) return false;
  // The separator is part of the suffix, so "/usr/bin/codex" matches while "mycodex" does not.
  if (head == tool || util::HasSuffix(head, "/" + std::string(tool)) ||
      util::HasSuffix(head, "\\" + std::string(tool)))
    return true;
  // These spellings must equal the whole head and are not tried as path endings: "codex.exe"
  // matches, "/opt/codex.exe" does not.
  for (std::string_view h : wholeHeads) {
    if (head == h) return true;
  }
  return false;
}

// The model-list answer of the API.
struct anthropicModel {
  std::string ID;
  std::string Object;
  // Ties each JSON key to its member for util::json::Decode; a member left out of the tuple has no
  // key to be filled from.
  static constexpr auto JsonFields() {
    using namespace util::json;
    return std::tuple{Field("id", &anthropicModel::ID), Field("object", &anthropicModel::Object)};
  }
};
struct anthropicModelsResponse {
  std::vector<anthropicModel> Data;
  static constexpr auto JsonFields() {
    using namespace util::json;
    return std::tuple{Field("data", &anthropicModelsResponse::Data)};
  }
};

// Builds one row per query key plus a last one for the slash commands, nine in all. The text is
// fixed, so nothing on the machine is looked at.
std::pair<Items, std::string> helpItems() {
  static const std::pair<std::string_view, std::string_view> rows[] = {
      {"help", "列出 runtime_info 查询能力"},
      {"model", "查看当前模型识别状态"},
      {"claude_models", "查看 Claude 可用模型目录（从 settings.json 与 API）"},
      {"codex_models", "查看 Codex 原生模型与推理强度目录"},
      {"voice_api_configs", "读取本机 Codex / Claude API 配置作为 Voice API 候选"},
      {"cost", "查看成本遥测接入状态"},
      {"context", "查看当前 cwd / 会话 / 运行状态"},
      {"doctor", "查看环境与连接诊断"},
  };
  Items items;
  for (const auto& [label, value] : rows)
    items.push_back(item(std::string(label), std::string(value), "ready", true));
  items.push_back(
      item("slash_commands",
           "/help /clear /exit /quit /model /cost /context /compact /init /memory /add-dir /review "
           "/run /build /test /analyze /git status /git diff /git commit /git push /git pull /pr "
           "create /plan /execute /diff /doctor /fast",
           "ready", true, "slash_command action 已支持后端解析与分发。"));
  return {std::move(items), "当前支持的 runtime info 查询与 slash command 概览。"};
}

// A blank folder becomes ".", so the existence check and cwdDetail both work on the process's
// current folder instead of an empty path.
std::string workingDir(std::string_view cwd) {
  std::string wd = util::TrimSpaceCopy(cwd);
  return wd.empty() ? "." : wd;
}

// Describes the run from the snapshot alone, apart from checking that the folder exists. Every
// item is marked available, because an absent value is still a valid answer here; only the status
// tells "ready" from "missing".
Items contextItems(std::string_view cwd, const Snapshot& snap) {
  const std::string wd = workingDir(cwd);
  const protocol::RuntimeMeta& m = snap.ActiveMeta;
  // The id in the active run's meta is listed first, and the one kept on the snapshot itself
  // stands in when that is empty.
  const std::string resume =
      projection::firstNonEmptyString({m.ResumeSessionID, snap.ResumeSessionID});
  return {
      item("cwd", wd, readyOrMissing(pathExists(wd)), true, cwdDetail(wd)),
      item("runner", snap.Running ? "running" : "idle", snap.Running ? "active" : "ready", true),
      item("active_session", orNone(snap.ActiveSession),
           readyOrMissing(!snap.ActiveSession.empty()), true),
      item("source", orNone(m.Source, "command"), "ready", true),
      item("skill", orNone(m.SkillName, "none"), readyOrMissing(!m.SkillName.empty()), true),
      item("target_path", orNone(m.TargetPath), readyOrMissing(!m.TargetPath.empty()), true),
      item("resume_session", orNone(resume), readyOrMissing(!resume.empty()), true),
      item("context", orNone(m.ContextTitle), readyOrMissing(!m.ContextTitle.empty()), true),
  };
}

// Checks the folder, the command line tools, the Android tools and the session. Unlike
// contextItems, a missing thing is also marked unavailable here; active_runner is the exception,
// since idle is a normal state. A null ctx is replaced by the background context, which leaves the
// time-out as the only bound on the Android check.
Items doctorItems(util::ContextPtr ctx, std::string_view sessionID, std::string_view cwd,
                  const Snapshot& snap, const RuntimeInfoOptions& opts) {
  const std::string wd = workingDir(cwd);
  auto lookPath = [&](const std::string& name) {
    return opts.lookPath ? opts.lookPath(name) : platform::LookPath(name);
  };
  // Looks a tool up without running it. The value is the path found, and on failure the lookup's
  // error text goes into the detail so that the reader sees why.
  auto cli = [&](std::string label, const std::string& name) {
    auto found = lookPath(name);
    return found ? item(std::move(label), *found, "ready", true, "available")
                 : item(std::move(label), "not found", "missing", false, found.error().Message());
  };
  RuntimeInfoItem claude = cli("claude_cli", "claude");
  RuntimeInfoItem codex = cli("codex_cli", "codex");
  // The Android tools may hang (a wedged adb server): the check is bounded by its own time-out
  // and by the caller's context, and the tools' children are killed when either ends.
  auto [bounded, cancel] =
      util::WithTimeout(ctx ? ctx : util::Background(), opts.timings.AndroidStatus);
  const adb::Status android =
      opts.detectStatus ? opts.detectStatus(bounded) : adb::DetectStatus(bounded);
  // The status is already a finished value, so ending the derived context no longer affects the
  // items built from it.
  cancel();
  // Checked once, so that the status word and the available flag of cwd_exists cannot disagree.
  const bool exists = pathExists(wd);
  return {
      item("cwd_exists", wd, readyOrMissing(exists), exists, cwdDetail(wd)),
      std::move(claude),
      std::move(codex),
      item("adb_cli", android.ADBAvailable ? android.ADBPath : "not found",
           readyOrMissing(android.ADBAvailable), android.ADBAvailable, android.Message),
      item("emulator_cli", android.EmulatorAvailable ? android.EmulatorPath : "not found",
           readyOrMissing(android.EmulatorAvailable), android.EmulatorAvailable, android.Message),
      cli("gh_cli", "gh"),
      item("ws_session", orNone(sessionID), readyOrMissing(!sessionID.empty()), !sessionID.empty()),
      item("active_runner", snap.Running ? "running" : "idle", snap.Running ? "active" : "ready",
           true),
  };
}

}  // namespace

// The whole trimmed command is returned, not just its head, so options such as "-c model=x" reach
// the catalog fetch. The script wrappers codex.cmd and codex.ps1 are accepted here although
// detectModelValue does not count them. An empty command or one for another tool, such as "claude
// -p", gives plain "codex".
std::string codexCatalogCommand(const Snapshot& snapshot) {
  const std::string command = util::TrimSpaceCopy(snapshot.ActiveMeta.Command);
  if (!command.empty() && headNames(command, "codex", {"codex.exe", "codex.cmd", "codex.ps1"}))
    return command;
  return "codex";
}

// Goes from the most to the least specific evidence and stops at the first hit: an explicit model,
// signs of Codex, the source, then a resume id. The order matters: model " opus " on a codex
// command gives "opus", and a skill-center run that also has a resume id is reported as
// skill-center.
std::string detectModelValue(const protocol::RuntimeMeta& meta) {
  const std::string model = util::TrimSpaceCopy(meta.Model);
  if (!model.empty()) {
    const std::string effort = util::TrimSpaceCopy(meta.ReasoningEffort);
    // Model "gpt-5" with effort " high " gives "gpt-5 · HIGH". The effort is shown only next to an
    // explicit model.
    return effort.empty() ? model : model + " · " + util::ToUpper(effort);
  }
  // The engine is trimmed but compared with its case, so " codex " matches and "Codex" falls
  // through to the checks below.
  if (headNames(meta.Command, "codex", {"codex.exe"}) ||
      util::TrimSpaceCopy(meta.Engine) == "codex")
    return "codex";
  if (util::TrimSpaceCopy(meta.Source) == "skill-center") return "claude (via skill-center)";
  if (!util::TrimSpaceCopy(meta.ResumeSessionID).empty()) return "claude (resumed session)";
  return "unknown";
}

// The path need not exist, which lets the items show where a missing folder was expected. Cleaning
// removes the leftover dot: with /w as the current folder, "." becomes "/w/." and then "/w".
std::string cwdDetail(std::string_view cwd) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(std::filesystem::path(std::string(cwd)), ec);
  if (ec) return ec.message();
  return platform::CleanPath(platform::HostPathStyle(), abs.string());
}

// Takes one model from each bullet line and ignores headings and prose. The order of first
// appearance is kept, and finding no model at all is an error, not an empty list.
util::Result<Items> parseClaudeModelCLIOutput(std::string_view output,
                                              std::string_view currentModel) {
  Items items;
  std::vector<std::string> seen;
  for (std::string_view line : util::Split(output, "\n")) {
    line = util::TrimSpace(line);
    // The line is already trimmed, so indented bullets count. Only "-" and "*" open a bullet line;
    // "•" is stripped further on but does not qualify a line by itself.
    if (line.empty() || (line.front() != '-' && line.front() != '*')) continue;
    // Strips mixed markers in any order by repeating until a pass removes nothing. "-• *
    // claude-sonnet-4" loses "-", "•" and a space in the first pass, "*" and a space in the
    // second, and the third ends the loop. Every removal shortens the line, so it terminates.
    for (bool stripped = true; stripped;) {
      stripped = false;
      for (std::string_view lead : {"-", "*", "•", " ", "\t"}) {
        if (util::HasPrefix(line, lead)) {
          line.remove_prefix(lead.size());
          stripped = true;
        }
      }
    }
    std::string name = util::TrimSpaceCopy(line);
    // A bullet with nothing behind it, such as a lone "-", names no model.
    if (name.empty()) continue;
    // Drops a trailing remark: "claude-opus-4 (recommended, slower)" becomes "claude-opus-4". A
    // name that itself begins with a parenthesis has no space before it and is kept whole.
    if (size_t i = name.find(" ("); i != std::string::npos && i > 0)
      name = util::TrimSpaceCopy(name.substr(0, i));
    // Duplicates are found without regard to case, and the first spelling wins: "Claude-Opus-4"
    // after "claude-opus-4" is dropped.
    const std::string lower = util::ToLower(name);
    if (std::find(seen.begin(), seen.end(), lower) != seen.end()) continue;
    seen.push_back(lower);
    const bool current = util::EqualFold(name, currentModel);
    items.push_back(
        item(name, name, current ? "default" : "ready", true,
             current ? "当前配置模型（来自 Claude /model）" : "可用模型（来自 Claude /model）"));
  }
  if (items.empty()) return util::Fail("no models parsed from claude /model output");
  return items;
}

// Transport errors, statuses other than 200 and undecodable bodies are failures. A valid answer
// without a matching model is a success with an empty list, so callers must test for emptiness as
// well.
util::Result<Items> fetchModelsFromAPI(const std::string& baseURL, const std::string& authToken,
                                       const std::string& currentModel,
                                       std::chrono::milliseconds timeout) {
  std::string base = baseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Starts from the background context, so the caller's context does not end this request; the
  // same limit is set on the context and on the request.
  auto [ctx, cancel] = util::WithTimeout(util::Background(), timeout);
  HttpGetRequest req;
  req.URL = base + "/v1/models";
  req.Headers = {{"Authorization", "Bearer " + authToken}};
  req.Timeout = timeout;
  auto resp = HttpGet(ctx, req);
  cancel();
  if (!resp) return util::Fail(std::move(resp).error());
  if (resp->Status != 200) return util::Fail(fmt::format("API returned {}", resp->Status));
  QUARVEL_TRY_ASSIGN(const auto models, util::json::Decode<anthropicModelsResponse>(resp->Body));
  Items items;
  for (const auto& m : models.Data) {
    // The filter ignores case, but the current model below must equal the id exactly. The CLI
    // parser is looser and compares that name without case.
    if (!util::Contains(util::ToLower(m.ID), "claude")) continue;
    const bool current = m.ID == currentModel;
    items.push_back(item(m.ID, m.ID, current ? "default" : "ready", true,
                         current ? "当前配置模型" : "可用模型"));
  }
  return items;
}

// Runs the CLI to its end and parses what it printed. A non-zero exit is a failure even if model
// lines were printed before it.
util::Result<Items> fetchModelsFromNativeCLI(const std::string& cwd,
                                             const std::string& currentModel,
                                             std::chrono::milliseconds timeout) {
  auto [ctx, cancel] = util::WithTimeout(util::Background(), timeout);
  platform::ChildOptions opts;
  opts.Path = "claude";
  opts.Args = {"/model"};
  // With a blank cwd the child's folder option stays unset instead of being given an empty path.
  if (!util::TrimSpace(cwd).empty()) opts.Dir = cwd;
  // Standard error is read too, so model lines printed there are parsed like those on standard
  // output.
  auto out = platform::RunForOutput(ctx, std::move(opts), {.IncludeStderr = true});
  cancel();
  if (!out) return util::Fail(util::Wrap("run claude /model", std::move(out).error()));
  return parseClaudeModelCLIOutput(*out, currentModel);
}

// Every path through here returns a success. Errors of the API and the CLI are dropped, because
// the configured model remains as the last answer.
util::Result<Items> fetchClaudeModelCatalogWithSettings(const std::string& homeDir,
                                                        const claudeSettings& settings,
                                                        const RuntimeInfoOptions& opts) {
  // A variable missing from the settings reads as empty, the same as one set to an empty string.
  // The process environment is not consulted here.
  auto env = [&](const char* key) {
    auto it = settings.Env.find(key);
    return it == settings.Env.end() ? std::string() : it->second;
  };
  const std::string baseURL = env("ANTHROPIC_BASE_URL");
  const std::string token = env("ANTHROPIC_AUTH_TOKEN");
  // The API needs both the address and the token; with either one missing the CLI is asked
  // directly.
  if (!baseURL.empty() && !token.empty()) {
    // An injected function receives no time-out; the limits in opts.timings go to the real
    // fetchers only.
    auto fromAPI = opts.fetchClaudeModelsFromAPI
                       ? opts.fetchClaudeModelsFromAPI(baseURL, token, settings.Model)
                       : fetchModelsFromAPI(baseURL, token, settings.Model, opts.timings.ModelsAPI);
    if (fromAPI && !fromAPI->empty()) return fromAPI;
  }
  const std::string dir = util::TrimSpace(homeDir).empty() ? "." : homeDir;
  auto fromCLI = opts.fetchClaudeModelsFromNativeCLI
                     ? opts.fetchClaudeModelsFromNativeCLI(dir, settings.Model)
                     : fetchModelsFromNativeCLI(dir, settings.Model, opts.timings.ModelsCLI);
  if (fromCLI && !fromCLI->empty()) return fromCLI;
  return Items{
      item(settings.Model, settings.Model, "default", true, "当前配置模型（从 settings.json）")};
}

// The settings file is read again on each call, so an edit shows up in the next query. Without a
// UserHomeDir function the call fails before any file is touched.
util::Result<Items> fetchClaudeModelCatalog(const RuntimeInfoOptions& opts) {
  auto home = opts.env.UserHomeDir ? opts.env.UserHomeDir()
                                   : util::Result<std::string>(util::Fail("no home directory"));
  if (!home) return util::Fail(util::Wrap("get home dir", std::move(home).error()));
  const std::string path =
      platform::JoinPath(platform::HostPathStyle(), {*home, ".claude", "settings.json"});
  auto raw = platform::ReadFile(path);
  if (!raw) return util::Fail(util::Wrap("read settings.json", std::move(raw).error()));
  claudeSettings settings;
  if (auto st = util::json::DecodeInto(*raw, settings); !st)
    return util::Fail(util::Wrap("parse settings.json", std::move(st).error()));
  return fetchClaudeModelCatalogWithSettings(*home, settings, opts);
}

// The ctx argument reaches the doctor branch only; the catalog fetches run under their own limits.
util::Result<protocol::RuntimeInfoResultEvent> BuildRuntimeInfoResult(
    util::ContextPtr ctx, std::string_view sessionID, std::string_view query, std::string_view cwd,
    ServiceView* svc, const RuntimeInfoOptions& opts) {
  // "  DOCTOR " becomes "doctor", and a blank query becomes "context". This normalized key, not
  // the text as sent, goes into the event.
  std::string key = util::ToLower(util::TrimSpace(query));
  if (key.empty()) key = "context";
  const RuntimeInfoQuery* entry = nullptr;
  for (const auto& q : runtimeInfoQueries) {
    if (q.Key == key) entry = &q;
  }
  // Rejected before the service is asked for a snapshot, with the query quoted untrimmed.
  if (entry == nullptr) return util::Fail("unsupported runtime_info query: " + std::string(query));
  // Taken once, so all items of an answer describe the same moment. A null service gives an empty
  // snapshot, which reads as an idle runner without a session.
  const Snapshot snap = svc != nullptr ? svc->RuntimeSnapshot() : Snapshot{};

  Items items;
  std::string msg;
  bool unavailable = false;
  if (key == "help") {
    std::tie(items, msg) = helpItems();
  } else if (key == "model") {
    items = {item(
        "active_ai", detectModelValue(snap.ActiveMeta), "limited", true,
        "当前项目尚未从 Claude / Gemini 流中稳定提取精确模型名，此处仅展示已知 AI CLI 上下文。")};
    msg = "模型信息为有限可见状态。";
  } else if (key == "cost") {
    items = {item("telemetry", "unavailable", "limited", true,
                  "前端已有 cost 展示占位，但后端暂未接入真实 cost telemetry。")};
    msg = "成本统计暂未接入真实数据源。";
  } else if (key == "context") {
    items = contextItems(cwd, snap);
    msg = "当前运行上下文快照。";
  } else if (key == "doctor") {
    items = doctorItems(ctx, sessionID, cwd, snap, opts);
    msg = "环境诊断仅做只读检查，不会启动 runner。";
  } else if (key == "codex_models") {
    auto [cctx, cancel] = util::WithTimeout(util::Background(), opts.timings.CodexCatalog);
    const std::string command = codexCatalogCommand(snap);
    auto fetch = opts.fetchCodexModelCatalog ? opts.fetchCodexModelCatalog
                                             : engine::codexModelCatalogFetcher();
    auto catalog = fetch(cctx, command, cwd);
    cancel();
    if (!catalog) {
      const std::string err = catalog.error().Message();
      msg = "Codex 原生模型目录拉取失败：" + err;
      // A failed fetch is still an answered query: the event is marked unavailable and its single
      // item carries the error text.
      unavailable = true;
      items = {item("codex_model_catalog", "unavailable", "missing", false, err)};
    } else {
      for (const auto& e : *catalog) {
        // Entries with a blank model are skipped. The trimmed copy serves this test only; the item
        // keeps the model as the catalog spelled it. Hidden entries are not filtered out.
        const std::string model = util::TrimSpaceCopy(e.Model);
        if (model.empty()) continue;
        const std::string display = util::TrimSpaceCopy(e.DisplayName);
        RuntimeInfoItem i =
            item(e.Model, display.empty() ? e.Model : display, e.IsDefault ? "default" : "ready",
                 true, util::TrimSpaceCopy(e.Description));
        // Carries the whole catalog entry as JSON, so the receiver also gets fields that have no
        // place in the item, such as the hidden flag.
        i.Meta = util::json::RawValue::Encoding(e);
        items.push_back(std::move(i));
      }
      // Counts the items kept, not the entries received: three entries of which one is blank give
      // 2.
      msg = fmt::format("已同步 {} 个 Codex 原生模型，可用于 Flutter 侧动态选择。", items.size());
    }
  } else if (key == "claude_models") {
    auto catalog = fetchClaudeModelCatalog(opts);
    if (!catalog) {
      const std::string err = catalog.error().Message();
      msg = "Claude 模型目录拉取失败：" + err;
      unavailable = true;
      items = {item("claude_model_catalog", "unavailable", "missing", false, err)};
    } else {
      items = std::move(*catalog);
      // The count includes the configured model used as a fallback, so at least that one is
      // reported when the API and the CLI both fail.
      msg = fmt::format("已同步 {} 个 Claude 模型，可用于 Flutter 侧动态选择。", items.size());
    }
  } else if (key == "voice_api_configs") {
    // The count is separate from the number of items: with no usable configuration the list still
    // holds items explaining that, while the count of 0 makes the event unavailable.
    auto [found, count] = buildVoiceAPIConfigItems(opts.env);
    items = std::move(found);
    if (count > 0) {
      msg = fmt::format("已读取 {} 个可同步 Voice API 配置。", count);
    } else {
      msg = "没有找到可直接同步的 Codex / Claude API 配置。";
      unavailable = true;
    }
  }
  return protocol::NewRuntimeInfoResultEvent(std::string(sessionID), key, std::string(entry->Title),
                                             std::move(msg), unavailable, std::move(items));
}

}  // namespace quarvel::session
