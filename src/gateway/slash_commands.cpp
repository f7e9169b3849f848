/*
 * Takes a slash command typed by the user and either runs it, sends it to an agent as a skill, or
 * answers it with an event. The text is matched against a fixed catalog, and the category of the
 * matching row picks the path. Shell rows become a command line for the runtime, and skill rows
 * become a skill request whose prompt first goes to a live or resumed session and then, if nothing
 * is running, to a one-shot run. The other two categories produce an event straight away. Failures
 * come back as a status and not as an event.
 */
#include "gateway/slash_commands.h"

#include <fmt/format.h>

#include <algorithm>

#include "gateway/android_service.h"
#include "gateway/projection_snapshots.h"
#include "protocol/run_events.h"
#include "session/errors.h"
#include "session/requests.h"
#include "session/runtime_info.h"
#include "util/text.h"

namespace quarvel::gateway {

namespace {

// The optional columns are positional: a skill row passes an empty query, and an exec row leaves
// both query and skill empty.
slashCommandEntry row(std::string key, std::string category, std::string query = "",
                      std::string skill = "", std::string tmpl = "", bool requiresArgs = false,
                      bool confirmOnly = false) {
  slashCommandEntry s;
  s.key = std::move(key);
  s.category = std::move(category);
  s.runtimeQuery = std::move(query);
  s.skillName = std::move(skill);
  s.execTemplate = std::move(tmpl);
  s.requiresArgs = requiresArgs;
  s.confirmOnly = confirmOnly;
  // Derived from the category, so the flag and the category cannot disagree in the catalog.
  s.localOnly = s.category == "local";
  return s;
}

slashCommandEntry execRow(std::string key, std::string tmpl, bool requiresArgs = false,
                          bool confirmOnly = false) {
  return row(std::move(key), "exec", "", "", std::move(tmpl), requiresArgs, confirmOnly);
}

// The catalog, longest key first (keys of one length never both match a text).
const std::vector<slashCommandEntry>& sortedSlashCatalog() {
  // Sorted once, on first use, on a copy; slashCommandCatalog keeps its written order.
  // Initialisation of a static local is thread-safe.
  static const std::vector<slashCommandEntry> sorted = [] {
    auto rows = slashCommandCatalog();
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& a, const auto& b) { return a.key.size() > b.key.size(); });
    return rows;
  }();
  return sorted;
}

// Puts args in place of the first "%s"; a template without one comes back as it is and args plays
// no part. The result is not scanned again, so a "%s" inside args stays text, and args must
// already be quoted if the shell is to see one word.
std::string fillTemplate(std::string_view tmpl, std::string_view args) {
  const size_t at = tmpl.find("%s");
  if (at == std::string_view::npos) return std::string(tmpl);
  return std::string(tmpl.substr(0, at)) + std::string(args) + std::string(tmpl.substr(at + 2));
}

// Available is fixed to true here, so an item for something unavailable cannot be made with this
// helper.
protocol::RuntimeInfoItem infoItem(std::string label, std::string value, std::string status,
                                   std::string detail) {
  protocol::RuntimeInfoItem item;
  item.Label = std::move(label);
  item.Value = std::move(value);
  item.Status = std::move(status);
  item.Available = true;
  item.Detail = std::move(detail);
  return item;
}

// Puts the gateway's service behind the narrow interface the slash commands use. An absent service
// is a normal state: starting work then fails, while status queries still get an answer.
class serviceSlashRuntime final : public SlashRuntime {
 public:
  // A service without runners counts as none.
  serviceSlashRuntime(RuntimeServicePtr svc, std::shared_ptr<AndroidService> android)
      : svc_(svc && svc->HasRunners() ? std::move(svc) : nullptr) {
    options_.detectStatus = statusDetector(std::move(android));
  }
  util::Status Execute(const util::ContextPtr& ctx, const std::string& sessionID,
                       session::ExecuteRequest req, const SlashEmit& emit) override {
    // The constructor has already turned a service without runners into null, so this one test
    // covers both cases.
    if (!svc_) return util::Fail(session::ErrNoActiveRunner);
    return svc_->Execute(ctx, sessionID, std::move(req), emit);
  }
  util::Status SendInputOrResume(const util::ContextPtr& ctx, const std::string& sessionID,
                                 session::ExecuteRequest resume, session::InputRequest input,
                                 const SlashEmit& emit) override {
    if (!svc_) return util::Fail(session::ErrNoActiveRunner);
    return svc_->SendInputOrResume(ctx, sessionID, std::move(resume), std::move(input), emit);
  }
  // False without a service, which is what lets executeSkillRequest go on to its one-shot attempt.
  bool IsRunning() override { return svc_ && svc_->IsRunning(); }
  util::Result<protocol::RuntimeInfoResultEvent> RuntimeInfo(const util::ContextPtr& ctx,
                                                             const std::string& sessionID,
                                                             const std::string& query,
                                                             const std::string& cwd) override {
    // Runs without a service too; the view is then null and the options still carry the Android
    // status detector.
    return session::BuildRuntimeInfoResult(ctx, sessionID, query, cwd,
                                           svc_ ? svc_->View() : nullptr, options_);
  }

 private:
  const RuntimeServicePtr svc_;
  session::RuntimeInfoOptions options_;
};

}  // namespace

// Adding a row is enough for the parser to accept a command, but a "local" key also needs a branch
// in handleLocalSlashCommand, or it ends there as unsupported.
const std::vector<slashCommandEntry>& slashCommandCatalog() {
  static const std::vector<slashCommandEntry> catalog = {
      row("/help", "runtime-info", "help"),
      row("/clear", "local"),
      row("/exit", "local"),
      row("/quit", "local"),
      row("/context", "runtime-info", "context"),
      row("/fast", "local"),
      row("/model", "runtime-info", "model"),
      row("/cost", "runtime-info", "cost"),
      row("/doctor", "runtime-info", "doctor"),
      row("/review", "skill", "", "review"),
      row("/analyze", "skill", "", "analyze"),
      row("/flutter-context", "skill", "", "flutter-context"),
      row("/diff", "local"),
      execRow("/init", "claude /init"),
      row("/memory", "runtime-info", "memory-panel"),
      execRow("/add-dir", "claude /add-dir %s", true),
      execRow("/plan", "claude /plan"),
      execRow("/execute", "claude /execute"),
      execRow("/compact", "claude /compact"),
      execRow("/run", "%s", true),
      execRow("/build", "go build ./..."),
      execRow("/test", "go test ./..."),
      execRow("/git status", "git status"),
      execRow("/git diff", "git diff"),
      execRow("/git commit", "git commit -m %s", true, true),
      execRow("/git push", "git push", false, true),
      execRow("/git pull", "git pull"),
      execRow("/pr create", "gh pr create", false, true),
  };
  return catalog;
}

util::Result<parsedSlashCommand> parseSlashCommand(std::string_view raw) {
  const std::string_view text = util::TrimSpace(raw);
  if (text.empty()) return util::Fail("slash command is required");
  if (!text.starts_with('/')) return util::Fail("slash command must start with /");
  for (const auto& entry : sortedSlashCatalog()) {
    // The key must be the whole text or be followed by a space, so "/run ls" matches "/run" but
    // "/runner" does not. The comparison is case-sensitive.
    if (text == entry.key || text.starts_with(entry.key + " ")) {
      // For " /git commit fix it " the raw text is "/git commit fix it" and the arguments are "fix
      // it".
      return parsedSlashCommand{entry, std::string(text),
                                std::string(util::TrimSpace(text.substr(entry.key.size())))};
    }
  }
  return util::Fail(fmt::format("unsupported slash command: {}", text));
}

std::unique_ptr<SlashRuntime> NewSlashRuntime(RuntimeServicePtr service,
                                              std::shared_ptr<AndroidService> android) {
  return std::make_unique<serviceSlashRuntime>(std::move(service), std::move(android));
}

// Parses first, so an unknown command fails before the runtime or launcher is touched. A row whose
// category has no branch below falls through to the last error.
util::Status handleSlashCommand(const util::ContextPtr& ctx, const std::string& sessionID,
                                const protocol::SlashCommandRequestEvent& req,
                                const data::SessionContext& sessionContext,
                                const SlashEnvironment& env) {
  QUARVEL_TRY_ASSIGN(const parsedSlashCommand parsed, parseSlashCommand(req.Command));
  const std::string& category = parsed.entry.category;
  if (category == "exec") {
    // The line is built completely before the runtime is called, so missing arguments start
    // nothing.
    QUARVEL_TRY_ASSIGN(auto run, buildExecRequestFromSlash(parsed, req, env.shell));
    return env.runtime.Execute(ctx, sessionID, std::move(run), env.emit);
  }
  if (category == "local") return handleLocalSlashCommand(sessionID, parsed, req, env.emit);
  if (category == "skill") {
    // Tested before the request is built, so a missing launcher is reported ahead of missing
    // target context.
    if (!env.launcher) return util::Fail("skill launcher is unavailable");
    QUARVEL_TRY_ASSIGN(auto skill, buildSkillRequestFromSlash(parsed, req));
    return executeSkillRequest(ctx, sessionID, skill, sessionContext, env);
  }
  if (category == "runtime-info") {
    // Answered here without asking the runtime: the memories are managed in the front end, so the
    // reply just points to that panel.
    if (parsed.entry.runtimeQuery == "memory-panel") {
      env.emit(protocol::MakeEvent(protocol::NewRuntimeInfoResultEvent(
          sessionID, "memory-panel", "Memory 面板",
          "这是 Quarvel 内部记忆层，不是 Claude 隐式 /memory；请在前端 Memory 面板中管理。", false,
          {infoItem("entry", "Memory", "ui-panel",
                    "在 Memory 面板中新增、编辑并勾选会话级记忆。")})));
      return util::Ok();
    }
    QUARVEL_TRY_ASSIGN(auto info, env.runtime.RuntimeInfo(ctx, sessionID, parsed.entry.runtimeQuery,
                                                          fallback(req.CWD, ".")));
    env.emit(protocol::MakeEvent(std::move(info)));
    return util::Ok();
  }
  return util::Fail(fmt::format("unsupported slash command category: {}", category));
}

// The back end carries out none of these commands. It sends the diff the request brought along, or
// a note that the front end must act.
util::Status handleLocalSlashCommand(const std::string& sessionID, const parsedSlashCommand& parsed,
                                     const protocol::SlashCommandRequestEvent& req,
                                     const SlashEmit& emit) {
  const std::string& key = parsed.entry.key;
  if (key == "/diff") {
    // Trimming is used for the test alone; the diff itself is sent with its white space intact.
    if (util::TrimSpace(req.TargetDiff).empty())
      return util::Fail("/diff requires targetDiff context");
    auto diff = protocol::NewFileDiffEvent(sessionID, req.TargetPath,
                                           fallback(req.TargetTitle, "最近 Diff"), req.TargetDiff,
                                           guessLangFromPath(req.TargetPath));
    protocol::RuntimeMeta meta;
    meta.Source = "slash-command";
    meta.TargetType = "diff";
    meta.TargetPath = req.TargetPath;
    meta.ContextID = req.ContextID;
    meta.ContextTitle = fallback(req.ContextTitle, req.TargetTitle);
    // Set before the event is wrapped and emitted, so the receiver can tie the diff to the context
    // the request named.
    diff.Base.Meta = std::move(meta);
    emit(protocol::MakeEvent(std::move(diff)));
    return util::Ok();
  }
  // The four keys share one reply, titled with the key without its slash: "/clear" gives "clear".
  if (key == "/clear" || key == "/exit" || key == "/quit" || key == "/fast") {
    emit(protocol::MakeEvent(protocol::NewRuntimeInfoResultEvent(
        sessionID, key.substr(1), "前端本地命令",
        "该命令应由前端本地处理，后端不会代替执行破坏性或 UI 行为。", false,
        {infoItem("command", key, "local-only",
                  "请由前端自行清屏、断开 WebSocket 或切换 fast 标记。")})));
    return util::Ok();
  }
  return util::Fail(fmt::format("unsupported local slash command: {}", key));
}

// Turns a parsed exec row into a request for a terminal run. Some keys build their line here
// because the agent or the quoting depends on the request; the rest use the row's template.
util::Result<session::ExecuteRequest> buildExecRequestFromSlash(
    const parsedSlashCommand& parsed, const protocol::SlashCommandRequestEvent& req,
    CommandShell shell) {
  const std::string& key = parsed.entry.key;
  const std::string args(util::TrimSpace(parsed.args));
  // Checked before any line is built: "/run" alone would otherwise give an empty command.
  if (parsed.entry.requiresArgs && args.empty())
    return util::Fail(fmt::format("{} requires arguments", key));
  // Maps the engine to one of three fixed words, so the text of the request's engine field does
  // not itself reach the command line.
  const std::string aiCmd = resolveAICommand(req.Engine);
  std::string line;
  if (key == "/run") {
    line = args;  // a shell command line by design
  } else if (key == "/init" || key == "/plan" || key == "/compact" || key == "/execute") {
    // The agent's own command, sent through the requested agent: engine "codex" with "/compact"
    // gives "codex /compact".
    line = aiCmd + " " + key;
  } else if (key == "/add-dir") {
    line = fmt::format("{} /add-dir {}", aiCmd, args);
  } else if (key == "/test") {
    line = "go test ./...";
  } else if (key == "/git commit") {
    // The message is one word for the shell: $(...), backticks and $VAR in it stay text. A
    // message the user quoted already is used as written.
    line = fillTemplate(parsed.entry.execTemplate,
                        isQuotedArgument(args) ? args : QuoteForCommandShell(shell, args));
  } else {
    // The remaining rows have no "%s", so text after the key does not change the line: "/git pull
    // x" still runs "git pull".
    line = fillTemplate(parsed.entry.execTemplate, args);
  }
  const std::string permissionMode = normalizePermissionModeForClaude(req.PermissionMode);
  protocol::RuntimeMeta meta;
  meta.Source = "slash-command";
  // Records what the user typed, not the line that runs; for "/build" the two differ.
  meta.Target = parsed.raw;
  meta.TargetType = "slash-command";
  meta.TargetText = parsed.raw;
  meta.PermissionMode = permissionMode;
  // The permission mode goes in twice, as a field of the request and inside the metadata, both
  // from the same normalised value.
  return session::NewExecuteRequest(std::move(line), fallback(req.CWD, "."), engine::kModePty,
                                    permissionMode, std::move(meta));
}

// Copies the context of the request into a skill request and takes the skill name from the catalog
// row, so a typed name cannot choose another skill.
util::Result<protocol::SkillRequestEvent> buildSkillRequestFromSlash(
    const parsedSlashCommand& parsed, const protocol::SlashCommandRequestEvent& req) {
  // Stricter than the launcher, which would fall back to the skill's own type: "/review" without a
  // target type fails here, even when a diff came with it.
  if (util::TrimSpace(req.TargetType).empty())
    return util::Fail(fmt::format("{} requires targetType context", parsed.entry.key));
  protocol::SkillRequestEvent skill;
  skill.Base.Action = "skill_exec";
  skill.Name = parsed.entry.skillName;
  skill.Engine = req.Engine;
  skill.CWD = fallback(req.CWD, ".");
  skill.TargetType = req.TargetType;
  skill.TargetPath = req.TargetPath;
  skill.TargetDiff = req.TargetDiff;
  skill.TargetTitle = req.TargetTitle;
  skill.ContextID = req.ContextID;
  skill.ContextTitle = req.ContextTitle;
  skill.TargetText = req.TargetText;
  skill.TargetStack = req.TargetStack;
  return skill;
}

// Works out two ways to deliver one prompt: as typed input to an agent that is live or can be
// resumed, and as a one-shot command line. The first is tried first, so that the skill joins the
// conversation already going on.
util::Status executeSkillRequest(const util::ContextPtr& ctx, const std::string& sessionID,
                                 const protocol::SkillRequestEvent& skill,
                                 const data::SessionContext& sessionContext,
                                 const SlashEnvironment& env) {
  // Repeated from handleSlashCommand because this function can be reached with a skill request
  // that did not pass through it.
  if (!env.launcher) return util::Fail("skill launcher is unavailable");
  SkillTarget target;
  target.TargetType = skill.TargetType;
  target.TargetPath = skill.TargetPath;
  target.TargetTitle = skill.TargetTitle;
  target.TargetDiff = skill.TargetDiff;
  target.ContextID = skill.ContextID;
  target.ContextTitle = skill.ContextTitle;
  target.TargetText = skill.TargetText;
  target.TargetStack = skill.TargetStack;
  QUARVEL_TRY_ASSIGN(auto invocation,
                     env.launcher->BuildInvocation(skill.Name, skill.Engine,
                                                   fallback(skill.CWD, "."), target, sessionContext));
  // Built up front because it serves three times: as the source of the prompt fallback, as the
  // base of the resume request, and as the one-shot run at the end.
  session::ExecuteRequest execReq = buildSkillExecuteRequest(invocation, env.shell);

  std::string prompt(util::TrimSpace(invocation.Prompt));
  // The command line holds the prompt quoted for the session's shell: read back by that form.
  if (prompt.empty()) prompt = ExtractPrompt(execReq.Command, env.shell);
  if (prompt.empty()) return util::Fail("无法执行 skill：prompt 为空");

  session::InputRequest input;
  // The newline submits the text; the prompt was trimmed, so there is exactly one at the end.
  input.Data = prompt + "\n";
  protocol::RuntimeMeta source;
  source.Source = "skill-center";
  input.Meta = protocol::MergeRuntimeMeta(execReq.Meta, source);

  std::string resumeCmd = resolveAICommand(skill.Engine);
  // The launcher may have settled on codex whatever the request's engine said. The command line
  // starts with the agent's name, so its first letters show which agent must be resumed.
  if (util::ToLower(util::TrimSpace(execReq.Command)).starts_with("codex")) resumeCmd = "codex";
  // A copy, not a move: execReq must stay whole for the one-shot run below.
  session::ExecuteRequest resume = execReq;
  resume.Mode = engine::kModePty;
  // The agent's bare name, without the quoted prompt. The prompt travels in input, and leaving it
  // in the command as well would hand it over twice.
  resume.Command = resumeCmd;
  protocol::RuntimeMeta overlay;
  overlay.Command = resumeCmd;
  overlay.PermissionMode = execReq.PermissionMode;
  resume.Meta = protocol::MergeRuntimeMeta(execReq.Meta, overlay);

  auto sent =
      env.runtime.SendInputOrResume(ctx, sessionID, std::move(resume), std::move(input), env.emit);
  if (sent) return util::Ok();
  // With a run still going, the error is returned, because a one-shot command now would start a
  // second run beside it. When nothing runs, that error is dropped and the one-shot run's status
  // counts instead.
  if (env.runtime.IsRunning()) return sent;
  return env.runtime.Execute(ctx, sessionID, std::move(execReq), env.emit);
}

// Gives a line such as codex followed by the quoted prompt, in one-shot mode with an empty
// permission mode. executeSkillRequest depends on the agent's name coming first.
session::ExecuteRequest buildSkillExecuteRequest(const SkillInvocation& invocation,
                                                 CommandShell shell) {
  const std::string cmd = resolveAICommand(invocation.Engine);
  protocol::RuntimeMeta overlay;
  // Command holds just the agent's name, not the full line, which keeps the long prompt out of
  // this metadata field.
  overlay.Command = cmd;
  overlay.Engine = cmd;
  overlay.CWD = invocation.CWD;
  // The prompt is one word for the shell that runs the line: nothing in it expands.
  return session::NewExecuteRequest(cmd + " " + QuoteForCommandShell(shell, invocation.Prompt),
                                    invocation.CWD, engine::kModeExec, "",
                                    protocol::MergeRuntimeMeta(invocation.RuntimeMeta, overlay));
}

// Trims and ignores case: " Codex " gives "codex". An empty or unknown engine gives "claude", so
// the result can be used as a program name without another check.
std::string resolveAICommand(std::string_view engine) {
  const std::string e = util::ToLower(util::TrimSpace(engine));
  return e == "codex" || e == "gemini" ? e : "claude";
}

// Compares the last three bytes, case-sensitively: "a.go" gives "go", while "x.tsx" ends in "tsx"
// and gives "text".
std::string guessLangFromPath(std::string_view path) {
  // Without this test the subtraction below would wrap around for a shorter path, and substr would
  // throw.
  if (path.size() < 3) return "text";
  const std::string_view tail = path.substr(path.size() - 3);
  if (tail == ".go") return "go";
  if (tail == ".js" || tail == ".ts") return "javascript";
  if (tail == ".py") return "python";
  return "text";
}

bool isQuotedArgument(std::string_view value) {
  if (value.size() < 2) return false;
  const char first = value.front(), last = value.back();
  return first == last && (first == '"' || first == '\'');
}

// Lets two modes through, trimmed but in their exact case; an empty mode or some other word such
// as "plan" becomes "auto".
std::string normalizePermissionModeForClaude(std::string_view mode) {
  const std::string_view m = util::TrimSpace(mode);
  return m == "default" || m == "bypassPermissions" ? std::string(m) : "auto";
}

}  // namespace quarvel::gateway
