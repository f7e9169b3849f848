// PtyRunner driving the real, pinned Claude Code CLI, offline: the CLI talks to the fake model
// server on loopback inside a network namespace without other links, with a fresh HOME per
// test. The runner starts it exactly as the server does: through the shell, with the
// stream-JSON flags, found on PATH.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "agents/agent_harness.h"
#include "engine/claude_transcript.h"
#include "engine/engine_test_util.h"
#include "engine/pty_engine.h"
#include "protocol/run_events.h"
#include "protocol/session_events.h"

namespace quarvel::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarvel::testing::AgentKind;
using quarvel::testing::AgentSandbox;

// A missing file reads as "", so a test comparing the content fails with a readable difference.
std::string readFile(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// One run of a runner on a task of its own.
class runTask {
 public:
  // The request and the sink are copied into the thread, but the runner is held by reference and
  // must outlive this object. The tests declare the runner before the runTask, so the task is
  // destroyed, and its thread joined, first.
  runTask(PtyRunner& runner, ExecRequest req, EventSink sink) {
    thread_ = std::thread([this, &runner, req, sink] {
      auto st = runner.Run(util::Background(), req, sink);
      // An empty string stands for a Run that returned without an error; otherwise the result is
      // the error's message.
      promise_.set_value(st ? std::string() : st.error().Message());
    });
    result_ = promise_.get_future();
  }
  // A std::thread that is still joinable when destroyed ends the program, so a test that leaves
  // early without calling Result must be joined here.
  ~runTask() {
    if (thread_.joinable()) thread_.join();
  }
  // After a timeout the thread is left running and Result may be called again. Once it has
  // returned the real result it may not, because the thread is joined and the future is used up.
  std::string Result(std::chrono::seconds limit) {
    if (result_.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "Run did not return";
      return "<still running>";
    }
    thread_.join();
    return result_.get();
  }

 private:
  std::promise<std::string> promise_;
  std::future<std::string> result_;
  std::thread thread_;
};

class ClaudeCLITest : public ::testing::Test {
 protected:
  // Puts the folder of the pinned CLI in front of PATH, so the plain command "claude" finds that
  // one before any other installed copy. Without a ready sandbox there is no CLI path, and
  // TearDown leaves PATH alone under the same condition.
  void SetUp() override {
    if (!box_.Ready()) return;
    const char* path = std::getenv("PATH");
    savedPath_ = path ? path : "";
    std::string bin = fs::path(box_.CLIPath()).parent_path().string();
    ::setenv("PATH", (bin + ":" + savedPath_).c_str(), 1);
  }
  void TearDown() override {
    if (box_.Ready()) ::setenv("PATH", savedPath_.c_str(), 1);
  }

  std::unique_ptr<PtyRunner> newRunner() {
    PtyRunnerTimings t;
    // The runner gets the sandbox's home, the same folder the last test uses to work out the
    // transcript path.
    t.homeDir = box_.HomeDir();
    return std::make_unique<PtyRunner>(t);
  }
  ExecRequest request(std::string command) {
    ExecRequest req;
    req.SessionID = "s1";
    req.Command = std::move(command);
    req.CWD = box_.ProjectDir();
    req.Mode = kModePty;
    req.PermissionMode = "default";
    return req;
  }
  // Polls the collected events from index skip on and returns the first match, or null with a test
  // failure after 90 seconds. Callers take the event count before they trigger something and pass
  // it as skip, so that an older prompt of the same kind is not taken for the new one.
  protocol::EventPtr waitFor(size_t skip,
                             const std::function<bool(const protocol::EventValue&)>& pred) {
    auto deadline = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < deadline) {
      // A fresh copy of the list is taken on each round, since the run's thread keeps adding
      // events while this one waits.
      auto evs = events_.Events();
      for (size_t i = skip; i < evs.size(); ++i) {
        if (pred(*evs[i])) return evs[i];
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "timed out; events: " << ::testing::PrintToString(events_.Summaries());
    return nullptr;
  }
  // Get gives null for an event of another type, so every event can be passed in. The kinds the
  // tests look for are "ready" and "permission".
  static bool isPrompt(const protocol::EventValue& e, const char* kind) {
    const auto* p = e.Get<protocol::PromptRequestEvent>();
    return p && p->Base.Meta.BlockingKind == kind;
  }
  // Joins the assistant's log messages from index from on, one per line. Passing the count taken
  // before a turn keeps the text of earlier turns out of the checks.
  std::string assistantText(size_t from = 0) {
    std::string out;
    auto evs = events_.Events();
    for (size_t i = from; i < evs.size(); ++i) {
      const auto* l = evs[i]->Get<protocol::LogEvent>();
      if (l && l->Base.Meta.Source == "claude/assistant") out += l->Message + "\n";
    }
    return out;
  }
  // Starts an interactive session and waits until it asks for input.
  void start(PtyRunner& runner, std::unique_ptr<runTask>& run, std::string command = "claude") {
    run = std::make_unique<runTask>(runner, request(std::move(command)), events_.Sink());
    ASSERT_TRUE(waitFor(0, [](const auto& e) { return isPrompt(e, "ready"); }));
  }
  // Sends a message and waits for the turn's end (the ready prompt after the result).
  void turn(PtyRunner& runner, const std::string& text, size_t* seen = nullptr) {
    // The count has to be taken before Write: the ready prompt of the previous turn is still in
    // the list and would end the wait at once.
    size_t from = events_.Events().size();
    if (seen) *seen = from;
    ASSERT_TRUE(runner.Write(nullptr, text));
    ASSERT_TRUE(waitFor(from, [](const auto& e) { return isPrompt(e, "ready"); }));
  }
  void stop(PtyRunner& runner, runTask& run) {
    // Close comes first, as it is what makes Run return; Result then waits for the thread. Only
    // after that join is the last event final and can be compared with the closing state.
    ASSERT_TRUE(runner.Close());
    EXPECT_EQ(run.Result(60s), "");
    EXPECT_EQ(events_.Summaries().back(), "session_state closed command finished");
  }

  // Declared first and so destroyed last: the server and the folders outlive the collected events,
  // and the environment is restored after TearDown has put PATH back.
  AgentSandbox box_{AgentKind::kClaude};
  testutil::Collector events_;
  std::string savedPath_;
};

TEST_F(ClaudeCLITest, AnInteractiveSessionGetsATextReply) {
  ASSERT_TRUE(box_.Ready());
  auto runner = newRunner();
  std::unique_ptr<runTask> run;
  start(*runner, run);
  EXPECT_TRUE(runner->CanAcceptInteractiveInput());
  size_t seen = 0;
  turn(*runner, "hello", &seen);
  EXPECT_NE(assistantText(seen).find("Hello!"), std::string::npos) << assistantText(seen);
  EXPECT_FALSE(runner->ClaudeSessionID().empty());
  EXPECT_EQ(runner->ProcessRef().Source, "claude");
  stop(*runner, *run);
}

TEST_F(ClaudeCLITest, ABashRequestIsApprovedAndRuns) {
  ASSERT_TRUE(box_.Ready());
  auto runner = newRunner();
  std::unique_ptr<runTask> run;
  start(*runner, run);
  size_t from = events_.Events().size();
  ASSERT_TRUE(runner->Write(nullptr, "run a bash command"));
  // The turn stops at a permission prompt here, so the helper turn, which waits for a ready
  // prompt, would not fit.
  auto prompt = waitFor(from, [](const auto& e) { return isPrompt(e, "permission"); });
  ASSERT_TRUE(prompt);
  EXPECT_TRUE(runner->HasPendingPermissionRequest());
  EXPECT_FALSE(runner->CurrentPermissionRequestID().empty());
  // Taken before the answer is sent, so the later wait and the text check see only what the
  // approval led to.
  size_t answered = events_.Events().size();
  ASSERT_TRUE(runner->WritePermissionResponse(nullptr, "approve"));
  ASSERT_TRUE(waitFor(answered, [](const auto& e) { return isPrompt(e, "ready"); }));
  // The file shows that the command really ran in the project folder, not only that the model was
  // told so.
  EXPECT_EQ(readFile(box_.ProjectDir() + "/bash-out.txt"), "hi\n");
  EXPECT_NE(assistantText(answered).find("Tool finished (ok)"), std::string::npos)
      << assistantText(answered);
  EXPECT_FALSE(runner->HasPendingPermissionRequest());
  stop(*runner, *run);
}

TEST_F(ClaudeCLITest, AWriteIsDeniedAndTheAgentReportsTheRefusal) {
  ASSERT_TRUE(box_.Ready());
  auto runner = newRunner();
  std::unique_ptr<runTask> run;
  start(*runner, run);
  size_t from = events_.Events().size();
  ASSERT_TRUE(runner->Write(nullptr, "write a file"));
  ASSERT_TRUE(waitFor(from, [](const auto& e) { return isPrompt(e, "permission"); }));
  size_t answered = events_.Events().size();
  ASSERT_TRUE(runner->WritePermissionResponse(nullptr, "deny"));
  ASSERT_TRUE(waitFor(answered, [](const auto& e) { return isPrompt(e, "ready"); }));
  // A denied write must leave no file behind, and the checks below make sure the refusal and its
  // reason got back to the model, whose reply repeats them.
  EXPECT_FALSE(fs::exists(box_.ProjectDir() + "/hello.txt"));
  std::string text = assistantText(answered);
  EXPECT_NE(text.find("Tool finished (error)"), std::string::npos) << text;
  EXPECT_NE(text.find("Permission denied by user"), std::string::npos) << text;
  stop(*runner, *run);
}

TEST_F(ClaudeCLITest, CloseDuringASlowTurnEndsTheChild) {
  ASSERT_TRUE(box_.Ready());
  auto runner = newRunner();
  std::unique_ptr<runTask> run;
  start(*runner, run);
  // Read while the child is running, because the check after the stop needs the number of a
  // process that is gone by then.
  int pid = runner->ProcessRef().RootPID;
  ASSERT_GT(pid, 0);
  size_t asked = box_.Requests().size();
  ASSERT_TRUE(runner->Write(nullptr, "a slow answer please"));
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // Waits until the model server has logged the new request. Closing earlier could stop the
  // session before the slow turn had begun, and the test would then prove nothing about it.
  while (box_.Requests().size() == asked && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(box_.Requests().size(), asked) << "the model was never asked";
  stop(*runner, *run);
  // A process that has ended but was not waited for still has its /proc entry, so this also fails
  // when the child is left as a zombie.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "the child survived Close";
  EXPECT_EQ(assistantText().find("done after a long pause"), std::string::npos);
}

TEST_F(ClaudeCLITest, ASecondRunResumesTheFirstAndTheTranscriptStaysValid) {
  ASSERT_TRUE(box_.Ready());
  std::string id;
  {
    auto runner = newRunner();
    std::unique_ptr<runTask> run;
    start(*runner, run);
    turn(*runner, "hello there, remember the word pineapple");
    id = runner->ClaudeSessionID();
    stop(*runner, *run);
  }
  ASSERT_FALSE(id.empty());
  // The first run's ready prompts must go, since start searches from index 0 and would take one of
  // them for the second run's.
  events_.Clear();
  {
    auto runner = newRunner();
    std::unique_ptr<runTask> run;
    start(*runner, run, "claude --resume " + id + " -p");
    // Counts the requests already logged, so that the history check below looks only at those made
    // for the resumed turn.
    size_t asked = box_.Requests().size();
    turn(*runner, "and now again");
    EXPECT_EQ(runner->ClaudeSessionID(), id);
    stop(*runner, *run);
    auto requests = box_.Requests();
    ASSERT_GT(requests.size(), asked);
    bool sawHistory = false;
    for (size_t i = asked; i < requests.size(); ++i) {
      // Both texts must be in the same request: the new message alone would also be there if the
      // session had started afresh, without its history.
      if (requests[i].find("and now again") != std::string::npos &&
          requests[i].find("pineapple") != std::string::npos) {
        sawHistory = true;
      }
    }
    EXPECT_TRUE(sawHistory) << "the model did not get the earlier history";
  }
  // Claude Code's transcript: every line is JSON, with the header lines of the last run on top.
  std::string path =
      claudeTranscriptPath(box_.HomeDir(), resolveClaudeWorkingDir(box_.ProjectDir()), id);
  std::ifstream f(path);
  ASSERT_TRUE(f) << path;
  std::string line;
  std::vector<std::string> types;
  while (std::getline(f, line)) {
    ASSERT_FALSE(line.empty());
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    ASSERT_FALSE(ec) << line;
    ASSERT_TRUE(v.is_object()) << line;
    const auto* t = v.as_object().if_contains("type");
    // A missing or non-text type is kept as "", so the positions in types still match the lines of
    // the file.
    types.push_back(t && t->is_string() ? std::string(t->as_string()) : "");
  }
  // Guards the two index reads below; four is also the least that two pairs of header lines make.
  ASSERT_GE(types.size(), 4u);
  EXPECT_EQ(types[0], "permission-mode");
  EXPECT_EQ(types[1], "file-history-snapshot");
  // Two runs, two pairs of header lines (Claude Code writes lines of that type itself too).
  EXPECT_GE(std::count(types.begin(), types.end(), "file-history-snapshot"), 2);
}

}  // namespace
}  // namespace quarvel::engine
