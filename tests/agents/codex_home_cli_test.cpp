// Codex's own threads read back from a Codex home that the real, pinned Codex CLI wrote: one
// thread of `codex exec` and one of the app-server (driven as the server drives it), offline
// against the fake model server on loopback. The readers list, find and replay them without
// changing a byte of Codex's state database.
//
// Only what Codex guarantees is asserted: the threads' ids, sources, prompts and replies. How
// many files Codex writes, and when, is its own affair (it keeps writing logs and side
// databases between and after turns).

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "agents/agent_harness.h"
#include "data/codexsync/threads.h"
#include "engine/codex_app_session.h"
#include "engine/engine_test_util.h"
#include "fakes/fake_codex_runner.h"
#include "platform/run_output.h"
#include "protocol/run_events.h"
#include "util/text.h"

namespace quarvel::engine {
namespace {

namespace fs = std::filesystem;
namespace codexsync = data::codexsync;
using namespace std::chrono_literals;
using quarvel::testing::AgentKind;
using quarvel::testing::AgentSandbox;

constexpr char kExecPrompt[] = "hello from exec";
constexpr char kAppServerPrompt[] = "hello from the app server";
constexpr char kReply[] = "Hello! I am a fake model on loopback.";

std::string readFile(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The texts of a thread's user rows and of its assistant rows, in order.
struct Turns {
  std::vector<std::string> users, replies;
  bool operator==(const Turns&) const = default;
};
Turns turnsOf(const codexsync::NativeThread& t) {
  Turns out;
  for (const auto& row : t.LogEntries) {
    if (row.Kind == "user") out.users.push_back(row.Message);
    if (row.Kind == "markdown") out.replies.push_back(row.Message);
  }
  return out;
}
void PrintTo(const Turns& t, std::ostream* os) {
  *os << "users " << ::testing::PrintToString(t.users) << " replies "
      << ::testing::PrintToString(t.replies);
}

class CodexHomeFromTheCLITest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(box_.Ready());
    // The readers look for the Codex home as .codex in the home directory they are given;
    // Codex itself writes where CODEX_HOME points (outside the temporary folder, see the
    // sandbox).
    readerHome_ = box_.HomeDir() + "/reader-home";
    fs::create_directories(readerHome_);
    fs::create_directory_symlink(box_.CodexHome(), readerHome_ + "/.codex");
    env_.UserHomeDir = [this]() -> util::Result<std::string> { return readerHome_; };
  }
  void TearDown() override {
    for (auto& c : cancels_) c();
  }

  // Runs `codex exec` with the prompt to its end; the id of the thread it started.
  std::string runExec(const std::string& prompt) {
    auto [ctx, cancel] = util::WithTimeout(util::Background(), 120s);
    platform::ChildOptions opts;
    opts.Path = box_.CLIPath();
    opts.Args = {"exec", "--skip-git-repo-check", "--json", prompt};
    opts.Dir = box_.ProjectDir();
    auto out = platform::RunForOutput(ctx, std::move(opts), {.IncludeStderr = false});
    cancel();
    if (!out) {
      ADD_FAILURE() << "codex exec: " << out.error().Message();
      return {};
    }
    // Its --json output begins with {"type":"thread.started","thread_id":...}.
    for (std::string_view line : util::Split(*out, "\n")) {
      boost::system::error_code ec;
      auto v = boost::json::parse(line, ec);
      if (ec || !v.is_object()) continue;
      const auto& o = v.get_object();
      const auto* type = o.if_contains("type");
      if (type && type->is_string() && type->get_string() == "thread.started")
        if (auto* id = o.if_contains("thread_id"); id && id->is_string())
          return std::string(id->get_string());
    }
    ADD_FAILURE() << "codex exec printed no thread id: " << *out;
    return {};
  }

  util::Result<std::shared_ptr<codexAppSession>> openAppServer() {
    ExecRequest req;
    req.Command = "codex";
    req.SessionID = "s1";
    req.Mode = kModePty;
    auto [ctx, cancel] = util::WithTimeout(util::Background(), 120s);
    cancels_.push_back(cancel);
    return newCodexAppSession(util::Background(), ctx, &runner_, req, box_.ProjectDir(),
                              events_.Sink(), "");
  }

  bool waitForReadyPrompt() {
    auto deadline = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& e : events_.Events()) {
        const auto* p = e->Get<protocol::PromptRequestEvent>();
        if (p && p->Base.Meta.BlockingKind == "ready") return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no ready prompt; events: " << ::testing::PrintToString(events_.Summaries());
    return false;
  }

  // Codex records a turn in its rollout and database on its own schedule, not necessarily
  // before it reports the turn complete: polls the reader (as a phone asking again would) until
  // the thread replays with its reply.
  util::Result<codexsync::NativeThread> findWhenReplayed(const std::string& id) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      auto found = codexsync::FindNativeThread(util::Background(), id, env_);
      if (found && !turnsOf(*found).replies.empty()) return found;
      if (std::chrono::steady_clock::now() > deadline) return found;
      std::this_thread::sleep_for(50ms);
    }
  }

  AgentSandbox box_{AgentKind::kCodex};
  std::string readerHome_;
  codexsync::Environment env_;
  testing::FakeCodexRunner runner_;
  testutil::Collector events_;
  std::vector<std::function<void()>> cancels_;
};

TEST_F(CodexHomeFromTheCLITest, ExecAndAppServerThreadsAreListedFoundAndReplayed) {
  const std::string execThread = runExec(kExecPrompt);
  ASSERT_FALSE(execThread.empty());

  auto session = openAppServer();
  ASSERT_TRUE(session) << session.error().Message();
  const std::string appThread = (*session)->threadIDValue();
  ASSERT_FALSE(appThread.empty());
  ASSERT_NE(appThread, execThread);
  ASSERT_TRUE((*session)->SendUserInput(nullptr, kAppServerPrompt));
  ASSERT_TRUE(waitForReadyPrompt());
  auto whileRunning = findWhenReplayed(appThread);
  // The app-server ends the way the server ends it: stdin closed, the process group killed.
  (*session)->Close();
  if (auto c = (*session)->child()) (void)c->Wait();
  (*session)->waitReaders();
  session->reset();
  // Read while Codex still ran: its database is read as it is being written.
  ASSERT_TRUE(whileRunning) << whileRunning.error().Message();
  EXPECT_EQ(turnsOf(*whileRunning), (Turns{{kAppServerPrompt}, {kReply}}));

  // Codex has ended: its state database stays as it left it through every read below.
  const fs::path db = fs::path(box_.CodexHome()) / "state_5.sqlite";
  const fs::path wal = fs::path(box_.CodexHome()) / "state_5.sqlite-wal";
  ASSERT_TRUE(fs::exists(db));
  const std::string dbBefore = readFile(db), walBefore = readFile(wal);

  const std::string cwd = fs::canonical(box_.ProjectDir()).string();
  for (const std::string& filter : {box_.ProjectDir(), std::string()}) {
    SCOPED_TRACE("filter \"" + filter + "\"");
    // The app-server's thread is listed; the exec thread is hidden, as exec threads are.
    auto listed = codexsync::ListNativeThreads(util::Background(), filter, env_);
    ASSERT_TRUE(listed) << listed.error().Message();
    std::vector<std::string> ids;
    for (const auto& t : *listed) ids.push_back(t.ThreadID);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), appThread), 1) << ::testing::PrintToString(ids);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), execThread), 0) << ::testing::PrintToString(ids);
    auto hidden = codexsync::ListNativeHiddenThreadIDs(util::Background(), filter, env_);
    ASSERT_TRUE(hidden) << hidden.error().Message();
    EXPECT_TRUE(hidden->count(execThread));
    EXPECT_FALSE(hidden->count(appThread));

    for (const auto& t : *listed) {
      if (t.ThreadID != appThread) continue;
      EXPECT_TRUE(util::EqualFold(t.Source, "vscode")) << t.Source;
      EXPECT_EQ(fs::weakly_canonical(t.CWD).string(), cwd);
      EXPECT_TRUE(t.LogEntries.empty());  // a listed thread is not replayed
      const data::SessionRecord r = codexsync::MirrorRecord(t);
      EXPECT_EQ(r.Summary.ID, codexsync::MirrorSessionID(appThread));
      EXPECT_EQ(r.Summary.Title, kAppServerPrompt);
    }
  }

  // Found by thread id and by mirror id, each replayed from its rollout: the prompt and the
  // reply, without the context block Codex puts before every turn.
  struct {
    std::string id, thread, prompt, source;
  } finds[] = {{execThread, execThread, kExecPrompt, "exec"},
               {codexsync::MirrorSessionID(appThread), appThread, kAppServerPrompt, "vscode"}};
  for (const auto& c : finds) {
    SCOPED_TRACE(c.id);
    auto t = codexsync::FindNativeThread(util::Background(), c.id, env_);
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(t->ThreadID, c.thread);
    EXPECT_TRUE(util::EqualFold(t->Source, c.source)) << t->Source;
    EXPECT_EQ(turnsOf(*t), (Turns{{c.prompt}, {kReply}}));
    for (const auto& row : t->LogEntries)
      EXPECT_EQ(row.Message.find("<environment_context>"), std::string::npos) << row.Message;
    EXPECT_EQ(t->ControllerState, "IDLE");
    EXPECT_EQ(t->ClaudeLifecycle, "resumable");
    // The rollout examined is Codex's file of this thread, fingerprinted as it is now.
    const fs::path rollout(t->RolloutPath);
    EXPECT_TRUE(util::HasSuffix(rollout.filename().string(), c.thread + ".jsonl")) << rollout;
    EXPECT_EQ(t->RolloutSize, static_cast<int64_t>(fs::file_size(rollout)));
    EXPECT_FALSE(t->RolloutModTime.IsZero());

    const data::SessionRecord r = codexsync::MirrorRecord(*t);
    EXPECT_EQ(r.Summary.ID, codexsync::MirrorSessionID(c.thread));
    EXPECT_EQ(r.Summary.Title, c.prompt);
    EXPECT_EQ(r.Projection.LogEntries, t->LogEntries);
  }

  EXPECT_TRUE(readFile(db) == dbBefore) << "the reads changed " << db;
  EXPECT_TRUE(readFile(wal) == walBefore) << "the reads changed " << wal;
}

}  // namespace
}  // namespace quarvel::engine
