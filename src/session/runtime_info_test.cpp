/*
 * Checks the answers to runtime info queries from the query text down to the exact items, messages
 * and flags. Most tests go through Fixture, which fills RuntimeInfoOptions with fakes and a
 * temporary home folder, runs BuildRuntimeInfoResult and lets a test replace single fakes before
 * asking again. Parsing, model detection and command selection are called directly with tables of
 * cases. The Linux-only tests run real child processes, with fake adb, emulator and claude
 * programs in place of the tools. Expected texts are compared literally, so changing a message in
 * the implementation means changing it here too.
 */
#include "session/runtime_info.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "adb/adb_fixture_test.h"
#include "fakes/fake_agent_support.h"
#include "logx/logx.h"
#include "platform/child.h"
#include "platform/path_style.h"
#include "session/test_service.h"
#include "support/temp_dir.h"
#include "util/json_raw.h"
#include "util/text.h"

namespace quarvel::session {
namespace {

using protocol::RuntimeInfoItem;
using protocol::RuntimeInfoResultEvent;
using quarvel::testing::TempDir;
using testing::FakeService;
using Items = std::vector<RuntimeInfoItem>;

// Builds the expected item independently of the implementation's own helper. Meta stays at its
// default, so a comparison with an item that carries Meta needs it set by the test.
RuntimeInfoItem it(std::string label, std::string value, std::string status, bool available,
                   std::string detail = "") {
  RuntimeInfoItem i;
  i.Label = std::move(label);
  i.Value = std::move(value);
  i.Status = std::move(status);
  i.Available = available;
  i.Detail = std::move(detail);
  return i;
}

// Options whose every outside operation is a fake that fails the test when it is not expected.
struct Fixture {
  TempDir home{"quarvel-info"};
  RuntimeInfoOptions opts;
  // Records the model catalog fetches in order, each as the source's name followed by its
  // arguments, so a test can prove which sources were asked and which were not.
  std::vector<std::string> calls;

  // Several fakes capture this, so a Fixture has to stay at its address for as long as opts is in
  // use; a copy would go on using the original's home and calls.
  Fixture() {
    // Every variable reads as empty, which keeps settings of the machine running the tests out of
    // the results.
    opts.env.Getenv = [](std::string_view) { return std::string(); };
    opts.env.UserHomeDir = [this]() -> util::Result<std::string> { return home.path(); };
    // Only claude is found, so a single doctor query shows both the found and the not-found form
    // of a tool item.
    opts.lookPath = [](const std::string& name) -> util::Result<std::string> {
      if (name == "claude") return std::string("/bin/claude");
      return util::Fail("exec: \"" + name + "\": executable file not found in $PATH");
    };
    // Reports adb present and the emulator absent, with one message that both Android items are
    // expected to repeat.
    opts.detectStatus = [](util::ContextPtr) {
      adb::Status st;
      st.ADBAvailable = true;
      st.ADBPath = "/sdk/adb";
      st.Message = "未检测到 emulator，可先安装 Android Emulator。";
      return st;
    };
    // The catalog fakes fail by default, so the error and fallback paths are what a test gets
    // unless it installs its own answer.
    opts.fetchCodexModelCatalog =
        [this](util::ContextPtr, std::string_view command,
               std::string_view cwd) -> util::Result<std::vector<engine::CodexModelCatalogEntry>> {
      calls.push_back("codex " + std::string(command) + " @" + std::string(cwd));
      return util::Fail("codex: not found");
    };
    opts.fetchClaudeModelsFromAPI = [this](const std::string& base, const std::string& token,
                                           const std::string& model) -> util::Result<Items> {
      calls.push_back("api " + base + " " + token + " " + model);
      return util::Fail("API returned 500");
    };
    opts.fetchClaudeModelsFromNativeCLI = [this](const std::string& cwd,
                                                 const std::string& model) -> util::Result<Items> {
      calls.push_back("cli " + cwd + " " + model);
      return util::Fail("run claude /model: exit status 1");
    };
  }

  // For queries that must succeed. A failure is recorded with its message and a default event is
  // returned, so the caller's checks go on without dereferencing an error. Tests of rejected
  // queries call BuildRuntimeInfoResult themselves.
  RuntimeInfoResultEvent Query(std::string_view query, ServiceView* svc = nullptr,
                               std::string_view cwd = ".", std::string_view session = "s1",
                               util::ContextPtr ctx = nullptr) {
    auto r = BuildRuntimeInfoResult(ctx, session, query, cwd, svc, opts);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return r ? *r : RuntimeInfoResultEvent{};
  }
};

// Covers how the key is normalized and what is echoed: blank queries mean context, case and outer
// spaces are ignored, and the event carries the normalized key.
TEST(RuntimeInfo, QueryKeys) {
  Fixture f;
  EXPECT_EQ(f.Query("").Query, "context");
  EXPECT_EQ(f.Query(" \t ").Title, "运行上下文");
  auto doctor = f.Query("  DOCTOR ");
  EXPECT_EQ(doctor.Query, "doctor");
  EXPECT_EQ(doctor.Title, "环境诊断");
  EXPECT_EQ(doctor.Base.Type, "runtime_info_result");
  EXPECT_EQ(doctor.Base.SessionID, "s1");
  EXPECT_EQ(doctor.Base.Meta, protocol::RuntimeMeta{});
  auto bad = BuildRuntimeInfoResult(nullptr, "s", " Nope ", ".", nullptr, f.opts);
  ASSERT_FALSE(bad);
  // Two spaces follow the colon: one belongs to the message and one to the query, which is quoted
  // exactly as sent.
  EXPECT_EQ(bad.error().Message(), "unsupported runtime_info query:  Nope ");
  EXPECT_EQ(runtimeInfoQueries.size(), 8u);
}

// These answers depend on no outside tool, so their items and messages can be compared in full.
TEST(RuntimeInfo, FixedAnswers) {
  Fixture f;
  auto help = f.Query("help");
  EXPECT_EQ(help.Message, "当前支持的 runtime info 查询与 slash command 概览。");
  // Eight query rows plus the slash command row, which comes last and is therefore at index 8.
  ASSERT_EQ(help.Items.size(), 9u);
  EXPECT_EQ(
      help.Items[2],
      it("claude_models", "查看 Claude 可用模型目录（从 settings.json 与 API）", "ready", true));
  EXPECT_EQ(help.Items[8].Label, "slash_commands");
  EXPECT_EQ(help.Items[8].Detail, "slash_command action 已支持后端解析与分发。");
  // Checks the end of a value that is joined from several string literals in the source.
  EXPECT_TRUE(util::HasSuffix(help.Items[8].Value, "/diff /doctor /fast"));

  auto cost = f.Query("cost");
  EXPECT_EQ(cost.Items, (Items{it("telemetry", "unavailable", "limited", true,
                                  "前端已有 cost 展示占位，但后端暂未接入真实 cost telemetry。")}));
  EXPECT_EQ(cost.Message, "成本统计暂未接入真实数据源。");
  // Having no cost data is a regular, limited answer, so the event itself is not marked
  // unavailable.
  EXPECT_FALSE(cost.Unavailable);

  FakeService svc;
  svc.slot.ActiveMeta.Model = "gpt-5";
  // The padding and lower case check that the effort is trimmed and upper-cased before it is
  // joined to the model.
  svc.slot.ActiveMeta.ReasoningEffort = " high ";
  auto model = f.Query("model", &svc);
  EXPECT_EQ(model.Items, (Items{it("active_ai", "gpt-5 · HIGH", "limited", true,
                                   "当前项目尚未从 Claude / Gemini "
                                   "流中稳定提取精确模型名，此处仅展示已知 AI CLI 上下文。")}));
  EXPECT_EQ(model.Message, "模型信息为有限可见状态。");
}

TEST(RuntimeInfo, ModelNamesAndCatalogCommands) {
  // The arguments follow the order in which the cases are read: model, command, engine, source,
  // resume id. The last two default to empty.
  auto meta = [](std::string model, std::string command, std::string engine,
                 std::string source = "", std::string resume = "") {
    protocol::RuntimeMeta m;
    m.Model = std::move(model);
    m.Command = std::move(command);
    m.Engine = std::move(engine);
    m.Source = std::move(source);
    m.ResumeSessionID = std::move(resume);
    return m;
  };
  // Each row isolates one rule or the precedence between two. The first has a model and a codex
  // command and must give the model; the two "Codex" rows show that the engine is compared with
  // its case, and that the source is still considered after that comparison fails.
  struct Case {
    protocol::RuntimeMeta meta;
    std::string want;
  } cases[] = {
      {meta(" opus ", "codex", ""), "opus"},
      {meta("", "codex --model x", ""), "codex"},
      {meta("", "/usr/bin/codex", ""), "codex"},
      {meta("", "C:\\bin\\codex", ""), "codex"},
      {meta("", "CODEX.EXE", ""), "codex"},
      {meta("", "codex.cmd", ""), "unknown"},
      {meta("", "claude", " codex "), "codex"},
      {meta("", "claude", "Codex"), "unknown"},
      {meta("", "claude", "Codex", "skill-center"), "claude (via skill-center)"},
      {meta("", "claude", "", "", " r1 "), "claude (resumed session)"},
      {meta("", "", ""), "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(detectModelValue(c.meta), c.want) << c.meta.Command;

  // Commands that must come back with their arguments, trimmed, next to those that must be
  // replaced by "codex". "/opt/codex.exe" is among the latter because the .exe spelling counts
  // only as the whole head.
  struct Cmd {
    std::string command, want;
  } commands[] = {
      {" codex -c model=x ", "codex -c model=x"},
      {"D:\\tools\\codex --x", "D:\\tools\\codex --x"},
      {"codex.ps1 a", "codex.ps1 a"},
      {"codex.cmd", "codex.cmd"},
      {"claude -p", "codex"},
      {"", "codex"},
      {"/opt/codex.exe", "codex"},
  };
  // A fresh snapshot for each row, with nothing but the command set, keeps the rows independent of
  // each other.
  for (const auto& c : commands) {
    Snapshot s;
    s.ActiveMeta.Command = c.command;
    EXPECT_EQ(codexCatalogCommand(s), c.want) << c.command;
  }
}

// Asks once without a service and once with a filled one, so each item is seen in its default form
// and most of them with a real value as well.
TEST(RuntimeInfo, ContextOfTheSession) {
  Fixture f;
  // The path is only named, not created. The item must say "missing" and yet stay available, with
  // the absolute path as its detail.
  const std::string missing = f.home.File("no-such-dir");
  auto ctx = f.Query("context", nullptr, missing);
  EXPECT_EQ(ctx.Message, "当前运行上下文快照。");
  EXPECT_EQ(
      ctx.Items,
      (Items{it("cwd", missing, "missing", true, missing), it("runner", "idle", "ready", true),
             it("active_session", "(none)", "missing", true),
             it("source", "command", "ready", true), it("skill", "none", "missing", true),
             it("target_path", "(none)", "missing", true),
             it("resume_session", "(none)", "missing", true),
             it("context", "(none)", "missing", true)}));

  FakeService svc;
  svc.slot.Running = true;
  svc.slot.ActiveSession = "s1";
  // The resume id is set on the slot and left empty in the active meta, so the result at index 6
  // proves the fallback from one to the other.
  svc.slot.ResumeSessionID = "r-slot";
  svc.slot.ActiveMeta.Source = "skill-center";
  svc.slot.ActiveMeta.SkillName = "review";
  svc.slot.ActiveMeta.TargetPath = "/t";
  svc.slot.ActiveMeta.ContextTitle = "title";
  // The spaces around the folder must be gone from both the value and the detail.
  ctx = f.Query("context", &svc, "  " + f.home.path() + " ");
  EXPECT_EQ(ctx.Items[0], it("cwd", f.home.path(), "ready", true, f.home.path()));
  EXPECT_EQ(ctx.Items[1], it("runner", "running", "active", true));
  EXPECT_EQ(ctx.Items[2], it("active_session", "s1", "ready", true));
  EXPECT_EQ(ctx.Items[3], it("source", "skill-center", "ready", true));
  EXPECT_EQ(ctx.Items[4], it("skill", "review", "ready", true));
  EXPECT_EQ(ctx.Items[6], it("resume_session", "r-slot", "ready", true));
  EXPECT_EQ(ctx.Items[7], it("context", "title", "ready", true));
  EXPECT_EQ(cwdDetail("."), platform::CleanPath(platform::PathStyle::Posix,
                                                std::filesystem::current_path().string()));
}

// The first query uses a missing folder and an empty session id, the second an existing folder and
// a running service. Between them, the folder, session and runner items are seen in both states.
TEST(RuntimeInfo, Doctor) {
  Fixture f;
  const std::string missing = f.home.File("gone");
  auto d = f.Query("doctor", nullptr, missing, "");
  EXPECT_EQ(d.Message, "环境诊断仅做只读检查，不会启动 runner。");
  // The text comes from the fixture's lookPath and must reach the item's detail unchanged.
  const std::string notFound = "exec: \"codex\": executable file not found in $PATH";
  EXPECT_EQ(d.Items, (Items{it("cwd_exists", missing, "missing", false, missing),
                            it("claude_cli", "/bin/claude", "ready", true, "available"),
                            it("codex_cli", "not found", "missing", false, notFound),
                            it("adb_cli", "/sdk/adb", "ready", true,
                               "未检测到 emulator，可先安装 Android Emulator。"),
                            it("emulator_cli", "not found", "missing", false,
                               "未检测到 emulator，可先安装 Android Emulator。"),
                            it("gh_cli", "not found", "missing", false,
                               "exec: \"gh\": executable file not found in $PATH"),
                            it("ws_session", "(none)", "missing", false),
                            it("active_runner", "idle", "ready", true)}));
  FakeService svc;
  svc.slot.Running = true;
  // The slot has no active session here, so "s9" in ws_session can only come from the session id
  // passed to the query.
  d = f.Query("doctor", &svc, f.home.path(), "s9");
  EXPECT_EQ(d.Items[0].Status, "ready");
  EXPECT_TRUE(d.Items[0].Available);
  EXPECT_EQ(d.Items[6], it("ws_session", "s9", "ready", true));
  EXPECT_EQ(d.Items[7], it("active_runner", "running", "active", true));
}

// Proves that the Android check gets a context that ends by its own time-out and also by the
// caller's cancellation. The cause is read back from the message that the fake puts into the
// status.
TEST(RuntimeInfo, DoctorDoesNotWaitForAHungAndroidCheck) {
  Fixture f;
  // A check that answers only when its context ends, as a wedged adb would.
  f.opts.detectStatus = [](util::ContextPtr ctx) {
    adb::Status st;
    // WaitFor gives false when the context is still alive after 20 seconds. The distinct message
    // then fails the test instead of letting it hang.
    if (!ctx->WaitFor(std::chrono::seconds(20))) {
      st.Message = "the check was not bounded";
      return st;
    }
    st.Message = "adb devices failed: " + ctx->Err()->Message();
    return st;
  };
  // Far below the fake's 20 seconds, so the deadline must be what ends the wait.
  f.opts.timings.AndroidStatus = std::chrono::milliseconds(50);
  auto d = f.Query("doctor");
  EXPECT_EQ(d.Items[3].Detail, "adb devices failed: context deadline exceeded");

  // The caller's context ends the check too.
  f.opts.timings.AndroidStatus = std::chrono::hours(1);
  // The context is cancelled before the query starts and the check's own limit is an hour by now,
  // so only the caller's context can explain the quick end.
  auto [ctx, cancel] = util::WithCancel(util::Background());
  cancel();
  d = f.Query("doctor", nullptr, ".", "s1", ctx);
  EXPECT_EQ(d.Items[3].Detail, "adb devices failed: context canceled");
}

#ifdef __linux__
// "doctor" over the Android driver itself, with the fake adb and emulator in place of the tools.
class RuntimeInfoDoctorTest : public adb::FakeToolsTest {
 protected:
  // The base class sets up the fake tools first. Clearing detectStatus then makes the doctor
  // branch call the real driver, while the fixture's other fakes stay in place.
  void SetUp() override {
    adb::FakeToolsTest::SetUp();
    f.opts.detectStatus = nullptr;  // the driver's DetectStatus
  }
  Fixture f;
};

// Runs the real status detection through combinations of tools, devices and virtual devices and
// checks the two Android items. Four of the five rows have adb, and each of those lists the
// devices once.
TEST_F(RuntimeInfoDoctorTest, AndroidItemsShowTheDriversStatus) {
  const std::string adbPath = fakes() + "/adb";
  const std::string emulatorPath = fakes() + "/emulator";
  // Kept in a named string because the case table stores plain pointers, which must stay valid
  // throughout the loop.
  const std::string noADB = "未找到 adb，可设置 ADB_PATH 或安装 Android SDK platform-tools";
  // The first two flags say which tools are configured; devices and avds are the lists the fakes
  // print. The message is expected as the detail of both items, whichever tool it speaks about.
  struct Case {
    const char* name;
    bool adb;
    bool emulator;
    const char* devices;
    const char* avds;
    const char* message;
  } cases[] = {
      {"one online device", true, true, "emu-1 device model:Pixel_7\nx offline", "Pixel_7",
       "已检测到可调试设备，可直接进入调试。"},
      {"no device, one AVD", true, true, "x offline", "Pixel_7",
       "未检测到在线设备，可先启动模拟器。"},
      {"two devices, no AVD", true, true, "a device\nb device", "", "未检测到可调试设备。"},
      {"no emulator tool", true, false, "", "", "未检测到 emulator，可先安装 Android Emulator。"},
      {"no adb", false, true, "", "Pixel_7", noADB.c_str()},
  };
  for (const auto& c : cases) {
    // Adds the row's name to every failure below, since all rows share the same checks.
    SCOPED_TRACE(c.name);
    // All four variables are set again for each row, an absent tool as an empty string, so nothing
    // carries over from the row before.
    Set("ADB_PATH", c.adb ? adbPath : "");
    Set("EMULATOR_PATH", c.emulator ? emulatorPath : "");
    Set("FAKE_ADB_DEVICES", c.devices);
    Set("FAKE_EMULATOR_AVDS", c.avds);
    if ((!c.adb && platform::LookPath("adb")) || (!c.emulator && platform::LookPath("emulator")))
      continue;  // a real tool on the search path would answer instead
    auto d = f.Query("doctor");
    ASSERT_EQ(d.Items.size(), 8u);
    EXPECT_EQ(d.Items[3], c.adb ? it("adb_cli", adbPath, "ready", true, c.message)
                                : it("adb_cli", "not found", "missing", false, c.message));
    EXPECT_EQ(d.Items[4], c.emulator
                              ? it("emulator_cli", emulatorPath, "ready", true, c.message)
                              : it("emulator_cli", "not found", "missing", false, c.message));
  }
  // The check listed the fake's devices; it started nothing on them.
  EXPECT_EQ(Calls(), std::vector<std::string>(4, "devices -l"));
}

// A hanging adb must cost no more than the check's limit. The tool was found, so adb_cli stays
// available with its path, and the time-out shows only in the detail.
TEST_F(RuntimeInfoDoctorTest, AHungAdbEndsWithTheChecksTimeOut) {
  Set("FAKE_ADB_HANG", "1");
  f.opts.timings.AndroidStatus = std::chrono::milliseconds(300);
  auto d = f.Query("doctor");
  EXPECT_EQ(d.Items[3].Value, fakes() + "/adb");
  EXPECT_TRUE(d.Items[3].Available);
  EXPECT_EQ(d.Items[3].Detail, "adb devices failed: context deadline exceeded: ");
  // Both Android items carry the one message of the status, even though only adb hung.
  EXPECT_EQ(d.Items[4].Detail, d.Items[3].Detail);
}
#endif

// Covers the failed fetch first and then a successful one, including how entries are filtered,
// labelled and counted.
TEST(RuntimeInfo, CodexCatalog) {
  Fixture f;
  FakeService svc;
  svc.slot.ActiveMeta.Command = "codex -c x=1";
  auto r = f.Query("codex_models", &svc, "/w");
  // Reads as source, command and folder: the command of the active run arrives with its arguments,
  // and "/w" is the folder of the query.
  EXPECT_EQ(f.calls, (std::vector<std::string>{"codex codex -c x=1 @/w"}));
  EXPECT_TRUE(r.Unavailable);
  EXPECT_EQ(r.Message, "Codex 原生模型目录拉取失败：codex: not found");
  EXPECT_EQ(
      r.Items,
      (Items{it("codex_model_catalog", "unavailable", "missing", false, "codex: not found")}));

  // One complete entry with padded texts, one with a blank model that must be dropped, and one
  // hidden entry without a display name that must be kept.
  std::vector<engine::CodexModelCatalogEntry> entries(3);
  entries[0].Model = "gpt-5";
  entries[0].DisplayName = " GPT-5 ";
  entries[0].Description = " fast ";
  entries[0].IsDefault = true;
  entries[1].Model = "  ";
  entries[2].Model = "o-hidden";
  entries[2].Hidden = true;
  f.opts.fetchCodexModelCatalog =
      [&](util::ContextPtr ctx, std::string_view command,
          std::string_view) -> util::Result<std::vector<engine::CodexModelCatalogEntry>> {
    // The query passes no context of its own, so the deadline seen here is the one set for the
    // catalog fetch.
    EXPECT_TRUE(ctx->Deadline().has_value());
    // No service is given this time, which leaves the command at its default.
    EXPECT_EQ(command, "codex");
    return entries;
  };
  r = f.Query("codex_models");
  EXPECT_FALSE(r.Unavailable);
  EXPECT_EQ(r.Message, "已同步 2 个 Codex 原生模型，可用于 Flutter 侧动态选择。");
  ASSERT_EQ(r.Items.size(), 2u);
  RuntimeInfoItem want = it("gpt-5", "GPT-5", "default", true, "fast");
  // The item must carry its catalog entry as encoded JSON, padding included, although the visible
  // name and description are trimmed.
  want.Meta = util::json::RawValue::Encoding(entries[0]);
  EXPECT_EQ(r.Items[0], want);
  // Without a display name the model itself becomes the value.
  EXPECT_EQ(r.Items[1].Value, "o-hidden");
  EXPECT_EQ(r.Items[1].Status, "ready");
  EXPECT_NE(r.Items[1].Meta.Text.find("\"hidden\":true"), std::string::npos);
}

// Walks down the whole chain by rewriting the settings file between queries: no file, broken file,
// no variables, empty API answer, usable API answer. That later queries see the new content also
// shows that the file is read each time.
TEST(RuntimeInfo, ClaudeCatalogFallbacks) {
  Fixture f;
  // Nothing has been written to the home folder yet, so reading the settings file is the first
  // step to fail.
  auto r = f.Query("claude_models");
  EXPECT_TRUE(r.Unavailable);
  ASSERT_EQ(r.Items.size(), 1u);
  EXPECT_EQ(r.Items[0].Label, "claude_model_catalog");
  EXPECT_TRUE(util::HasPrefix(r.Message, "Claude 模型目录拉取失败：read settings.json: open "))
      << r.Message;
  EXPECT_TRUE(util::HasPrefix(r.Items[0].Detail, "read settings.json: "));

  f.home.Write(".claude/settings.json", "{not json");
  EXPECT_TRUE(util::HasPrefix(f.Query("claude_models").Message,
                              "Claude 模型目录拉取失败：parse settings.json: "));

  // No env: straight to the CLI, in the home folder; both failing leaves the configured model.
  f.home.Write(".claude/settings.json", R"({"model":"opus"})");
  r = f.Query("claude_models");
  // The absence of an "api" entry proves that the API is not tried without an address and a token.
  EXPECT_EQ(f.calls, (std::vector<std::string>{"cli " + f.home.path() + " opus"}));
  // The CLI fake fails here, yet the configured model still makes a usable answer, so the event is
  // not unavailable.
  EXPECT_FALSE(r.Unavailable);
  EXPECT_EQ(r.Items,
            (Items{it("opus", "opus", "default", true, "当前配置模型（从 settings.json）")}));
  EXPECT_EQ(r.Message, "已同步 1 个 Claude 模型，可用于 Flutter 侧动态选择。");

  // The API is asked with the file's URL and token; an empty answer falls through to the CLI.
  f.calls.clear();
  f.home.Write(
      ".claude/settings.json",
      R"({"model":"m","env":{"ANTHROPIC_BASE_URL":"http://h/","ANTHROPIC_AUTH_TOKEN":"t"}})");
  // Succeeds with an empty list, which has to be treated like a failure. The recorded address
  // keeps its trailing slash, because the slash is removed inside fetchModelsFromAPI, which this
  // fake replaces.
  f.opts.fetchClaudeModelsFromAPI = [&](const std::string& base, const std::string& token,
                                        const std::string& model) -> util::Result<Items> {
    f.calls.push_back("api " + base + " " + token + " " + model);
    return Items{};
  };
  f.opts.fetchClaudeModelsFromNativeCLI = [&](const std::string&,
                                              const std::string&) -> util::Result<Items> {
    f.calls.push_back("cli");
    return Items{it("claude-x", "claude-x", "ready", true)};
  };
  r = f.Query("claude_models");
  EXPECT_EQ(f.calls, (std::vector<std::string>{"api http://h/ t m", "cli"}));
  EXPECT_EQ(r.Items.size(), 1u);
  EXPECT_EQ(r.Items[0].Label, "claude-x");

  f.calls.clear();
  f.opts.fetchClaudeModelsFromAPI = [&](const std::string&, const std::string&,
                                        const std::string&) -> util::Result<Items> {
    f.calls.push_back("api");
    return Items{it("claude-api", "claude-api", "ready", true)};
  };
  r = f.Query("claude_models");
  // A usable API answer ends the chain, so the CLI must not be started.
  EXPECT_EQ(f.calls, (std::vector<std::string>{"api"}));
  EXPECT_EQ(r.Items[0].Label, "claude-api");
}

// Each input line exercises one rule: a remark in parentheses, a duplicate in other case, a "•"
// line that does not count, mixed markers, an empty bullet, a name made only of a parenthesis, and
// prose without a bullet. Three of the eight lines below yield a model.
TEST(RuntimeInfo, ParsesClaudeModelOutput) {
  auto got = parseClaudeModelCLIOutput(
      "Select a model:\n"
      "  - claude-opus-4 (recommended, slower)\n"
      "  * Claude-Opus-4\n"
      "  •  not a bullet line\n"
      "  -• * claude-sonnet-4\n"
      "  -\n"
      "* (hidden note)\n"
      "plain claude-haiku\n",
      "CLAUDE-SONNET-4");
  ASSERT_TRUE(got);
  EXPECT_EQ(
      *got,
      (Items{
          it("claude-opus-4", "claude-opus-4", "ready", true, "可用模型（来自 Claude /model）"),
          it("claude-sonnet-4", "claude-sonnet-4", "default", true,
             "当前配置模型（来自 Claude /model）"),
          it("(hidden note)", "(hidden note)", "ready", true, "可用模型（来自 Claude /model）")}));
  // Non-empty output without bullets must be an error, which tells it apart from a catalog that
  // was read.
  auto none = parseClaudeModelCLIOutput("no bullets here\n", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no models parsed from claude /model output");
}

#ifdef __linux__
// Runs the fetch against a real child process: a good run, a failing exit code and a child that
// outlives its limit.
TEST(RuntimeInfo, ClaudeModelsFromTheFakeCLI) {
  quarvel::testing::FakeAgentDir agents({"claude"});
  // The second model is written to standard error on purpose; finding it in the result proves that
  // both streams are read.
  agents.SetScenario(
      "record\nout Models:\nout - claude-opus-4-1 (default)\nerr * claude-sonnet-4-5\nexit 0\n");
  TempDir cwd;
  auto got = fetchModelsFromNativeCLI(cwd.path(), "claude-sonnet-4-5");
  ASSERT_TRUE(got) << got.error().Message();
  // The "Models:" heading is no bullet line, so only the two models remain.
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Label, "claude-opus-4-1");
  EXPECT_EQ((*got)[1].Status, "default");
  auto rec = agents.Record();
  // The record holds one entry besides "/model", the single argument that the fetch passes.
  EXPECT_EQ(rec.args.size(), 2u);
  EXPECT_EQ(rec.args.back(), "/model");
  EXPECT_EQ(rec.cwd, cwd.path());

  // Prints a line that would parse, then exits with 3; the exit code must win over the output.
  agents.SetScenario("out - claude-x\nexit 3\n");
  auto failed = fetchModelsFromNativeCLI("", "");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(util::HasPrefix(failed.error().Message(), "run claude /model: exit status 3"))
      << failed.error().Message();

  agents.SetScenario("sleep 120000\n");
  // The child would sleep far longer than the 200 milliseconds allowed, so the error has to name
  // the deadline and not an exit status.
  auto slow = fetchModelsFromNativeCLI("", "", std::chrono::milliseconds(200));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().Message(), "run claude /model: context deadline exceeded");
}
#endif

// Asks first with an empty home folder and then with a settings file that holds a token but no
// base URL.
TEST(RuntimeInfo, VoiceConfigsWithoutCandidates) {
  Fixture f;
  auto r = f.Query("voice_api_configs");
  EXPECT_TRUE(r.Unavailable);
  EXPECT_EQ(r.Message, "没有找到可直接同步的 Codex / Claude API 配置。");
  // The items are present even though nothing was found, so availability has to be read from the
  // event's flag and not from the length of the list.
  ASSERT_EQ(r.Items.size(), 2u);
  f.home.Write(".claude/settings.json",
               R"({"model":"opus","env":{"ANTHROPIC_AUTH_TOKEN":"sk-ant"}})");
  // The key goes to the asking phone in the answer, and into no log line.
  std::string logged;
  // The sink refers to a local string, so it must be removed before the test returns; it is
  // installed for the one query under test only.
  logx::SetOutput([&](std::string_view entry) { logged += entry; });
  r = f.Query("voice_api_configs");
  logx::SetOutput(nullptr);
  EXPECT_EQ(logged.find("sk-ant"), std::string::npos);
  EXPECT_FALSE(r.Unavailable);
  EXPECT_EQ(r.Message, "已读取 1 个可同步 Voice API 配置。");
  // The other half of the log check: the token really was in the answer, so its absence from the
  // log is not due to it never having been read.
  EXPECT_NE(r.Items[1].Meta.Text.find("sk-ant"), std::string::npos);
}

}  // namespace
}  // namespace quarvel::session
