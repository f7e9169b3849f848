// The Codex session against the fake agent playing an app-server (tests/fakes).

#include "engine/codex_app_session.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "engine/engine_test_util.h"
#include "fakes/fake_agent_support.h"
#include "fakes/fake_codex_runner.h"
#include "protocol/run_events.h"

namespace quarvel::engine {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// The event as the phone receives it, without its time stamp.
std::string wire(const protocol::EventPtr& ev) {
  // Built once and reused by later calls. The pattern also eats the comma after the value, so it
  // relies on another field following the time stamp; what remains is compared character for
  // character, key order included.
  static const std::regex stamp(R"("timestamp":"[^"]*",)");
  return std::regex_replace(ev->Encode(), stamp, "");
}

// The children of this process that exist now (zombies included).
std::vector<int> childProcesses() {
  // Linux lists children per thread, under the thread that created them, so each task of this
  // process has to be read. A thread that ends during the walk leaves a stream that fails to open
  // and adds nothing.
  std::vector<int> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream f(task.path() / "children");
    int pid;
    while (f >> pid) out.push_back(pid);
  }
  return out;
}

// Polls until no child process is left (deadline 20 s).
bool noChildrenLeft() {
  // Polling is needed because a killed child stays listed until some thread has waited for it,
  // which may happen shortly after the call under test returns. The steady clock keeps the
  // deadline independent of changes to the system time.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!childProcesses().empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Blocks the timer service's thread until released, so timers queue up behind it.
class TimerGate {
 public:
  // The callback parks on the timer thread with the mutex released by the wait. The constructor
  // returns once running_ is set, so from then on timers that fall due stay queued instead of
  // running at once.
  explicit TimerGate(util::TimerService& timers) {
    timers.After(0ns, [this] {
      std::unique_lock lk(mu_);
      running_ = true;
      cv_.notify_all();
      cv_.wait(lk, [&] { return open_; });
      // Set under mu_ as the callback's last change. The callback works on this object's mutex,
      // condition variable and flags through this, so the destructor may not return before it sees
      // done_.
      done_ = true;
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return running_; });
  }
  // Releases the timer thread and waits until the gate's callback has left.
  ~TimerGate() {
    std::unique_lock lk(mu_);
    open_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return done_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
  bool open_ = false;
  bool done_ = false;
};

// Waits until every timer due within delay has run.
void drainTimers(util::TimerService& timers, std::chrono::nanoseconds delay) {
  // The marker is queued last with the given delay, so timers queued earlier with the same or a
  // shorter delay are due before it. The wait also keeps the promise alive until the callback,
  // which holds it by reference, has used it.
  std::promise<void> done;
  timers.After(delay, [&] { done.set_value(); });
  done.get_future().wait();
}

// Gives each test a private fake codex program, config directory, working directory, event
// collector and timer service. A test writes a scenario, starts a session with start or startOK,
// drives it, and then reads what the fake received (inputs, rawInputs) and which events came out
// (waitEvents, wires). Call closeAndJoin before checking exact totals, since until then the child
// and the readers may still add to them.
class CodexSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    codexHome_ = fs::path(agents_.Dir()) / "codex-home";
    fs::create_directories(codexHome_);
    // Points the session at an empty config directory, so settings of the machine's own user
    // cannot change the expected requests.
    setEnv("CODEX_HOME", codexHome_.string());
    // An empty value unsets the variable; an executable path inherited from the environment would
    // otherwise take the place of the fake program.
    setEnv("QUARVEL_CODEX_EXECUTABLE", "");
    work_ = fs::path(agents_.Dir()) / "proj";
    fs::create_directories(work_);
  }
  void TearDown() override {
    // The session goes before the check, because its child is expected to be gone only once the
    // session has been released.
    session_.reset();
    EXPECT_TRUE(noChildrenLeft()) << "a child process outlived the test";
    // Puts back each variable changed through setEnv. A saved nullopt means the variable did not
    // exist before, so it is removed and not set to an empty text.
    for (auto& [k, v] : saved_) {
      if (v)
        ::setenv(k.c_str(), v->c_str(), 1);
      else
        ::unsetenv(k.c_str());
    }
  }
  void setEnv(const std::string& k, const std::string& v) {
    // Only the first change of a key saves the old value. QUARVEL_CODEX_EXECUTABLE is set in SetUp
    // and again inside a test; saving on the second change would restore a test value instead of
    // the original.
    if (!saved_.count(k)) {
      const char* old = std::getenv(k.c_str());
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (v.empty())
      ::unsetenv(k.c_str());
    else
      ::setenv(k.c_str(), v.c_str(), 1);
  }
  void writeConfig(const std::string& text) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file, so a session started on the next line reads the whole text. Each call replaces the
    // former content.
    std::ofstream(codexHome_ / "config.toml", std::ios::trunc) << text;
  }

  // The command is a whole command line, so tests can add flags such as "codex -m flag-model". The
  // session id "s1" comes back in the expected events.
  ExecRequest request(std::string command = "codex") {
    ExecRequest req;
    req.Command = std::move(command);
    req.SessionID = "s1";
    req.Mode = kModePty;
    return req;
  }

  // Returns the result unchecked, for tests that expect a failure or pass a resume id. rpcCtx
  // bounds the handshake apart from the run's own context; without one, both are the background
  // context, which does not end.
  util::Result<std::shared_ptr<codexAppSession>> start(const std::string& scenario, ExecRequest req,
                                                       std::string resume = "",
                                                       util::ContextPtr rpcCtx = nullptr) {
    // The scenario must be in place before the session launches the fake, which acts on it from
    // its first step.
    agents_.SetScenario(scenario);
    codexSessionTimings t;
    // A short, known delay for the ready prompt; tests that drain the timers pass the same 20 ms.
    // Sharing timers_ lets TimerGate and drainTimers act on the very queue the session uses.
    t.readyPromptDelay = 20ms;
    t.timers = &timers_;
    auto ctx = util::Background();
    return newCodexAppSession(ctx, rpcCtx ? rpcCtx : ctx, &runner_, req, work_.string(),
                              events_.Sink(), resume, t);
  }
  // Starts a session that is expected to work and stores it in session_. The result is a reference
  // to that member: it is null after a failed start, hence the ASSERT_TRUE in the callers, and
  // becomes null again when session_ is reset.
  std::shared_ptr<codexAppSession>& startOK(const std::string& scenario,
                                            ExecRequest req = ExecRequest()) {
    // A default ExecRequest has an empty command and stands for "use the usual request".
    if (req.Command.empty()) req = request();
    auto s = start(scenario, req);
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(s) << s.error().Message();
    if (s) session_ = *s;
    return session_;
  }

  // The JSON lines the fake read, in order.
  std::vector<json::value> inputs() {
    // Parses each recorded line; a line that is not valid JSON throws and so fails the test.
    std::vector<json::value> out;
    for (const auto& line : agents_.Record().inputs) out.push_back(json::parse(line));
    return out;
  }
  std::vector<std::string> rawInputs() { return agents_.Record().inputs; }

  // Polls until pred holds for the events (deadline 20 s).
  std::vector<protocol::EventPtr> waitEvents(
      const std::function<bool(const std::vector<protocol::EventPtr>&)>& pred) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (true) {
      // The predicate is tested on a snapshot and that same snapshot is returned, so the caller
      // sees the list that met the condition even if more events arrive meanwhile. After a timeout
      // the test is marked as failed but goes on with what there is.
      auto evs = events_.Events();
      if (pred(evs)) return evs;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "timed out waiting for events; have " << evs.size();
        return evs;
      }
      std::this_thread::sleep_for(2ms);
    }
  }
  std::vector<protocol::EventPtr> waitCount(size_t n) {
    return waitEvents([n](const auto& evs) { return evs.size() >= n; });
  }
  // Counts events of one type but returns all events so far, so callers still have to pick out the
  // ones they want.
  std::vector<protocol::EventPtr> waitType(const std::string& type, size_t n = 1) {
    return waitEvents([&](const auto& evs) {
      size_t c = 0;
      for (const auto& e : evs) c += e->Type() == type;
      return c >= n;
    });
  }
  // Waits for the fake to have read n lines in total. The two lines of the handshake count, so the
  // first message after it is number 3. A timeout fails the test but leaves only this helper, not
  // the calling test.
  void waitInputs(size_t n) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (agents_.Record().inputs.size() < n) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "fake read too few lines";
      std::this_thread::sleep_for(2ms);
    }
  }
  std::vector<std::string> wires() {
    std::vector<std::string> out;
    for (const auto& e : events_.Events()) out.push_back(wire(e));
    return out;
  }
  // Ends the session in the order close, child gone, readers done. Afterwards the fake's record
  // and the event list are complete, which checks such as "exactly four inputs" depend on. The
  // session object itself stays in session_.
  void closeAndJoin() {
    if (!session_) return;
    session_->Close();
    // The exit status does not matter here: the child may have been killed or may have ended with
    // an error on purpose.
    if (auto c = session_->child()) (void)c->Wait();
    session_->waitReaders();
  }

  // Members are destroyed in reverse order. The session is handed &runner_, &timers_ and the sink
  // of events_, and its child works in the directory of agents_, so session_ has to stay declared
  // after all four.
  testing::FakeAgentDir agents_{{"codex"}};
  testing::FakeCodexRunner runner_;
  testutil::Collector events_;
  util::TimerService timers_;
  fs::path codexHome_, work_;
  std::shared_ptr<codexAppSession> session_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// The usual first step of a scenario. It covers two requests, initialize with id 1 and
// thread/start with id 2, so the first request a test sends itself has id 3 and stands at index 2
// of the inputs.
const char kHandshake[] = "rpc-handshake\n";

// A plain start reads the model from config.toml, sends the two handshake requests and hands the
// thread id to the runner. The reasoning effort in the config does not belong in thread/start; it
// is sent with a turn.
TEST_F(CodexSessionTest, HandshakeAndThreadStart) {
  writeConfig("model = \"cfg-model\"\nmodel_reasoning_effort = \"High\"\n");
  auto& s = startOK(std::string(kHandshake) + "rpc-drain\n");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->threadIDValue(), "thread-1");
  EXPECT_EQ(runner_.AgentSessionID(), "thread-1");
  closeAndJoin();
  auto raw = rawInputs();
  // The requests are compared as raw text, so the order of keys and the absence of further fields
  // are fixed too.
  ASSERT_EQ(raw.size(), 2u);
  EXPECT_EQ(
      raw[0],
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":null,"clientInfo":{"name":"Quarvel","version":"dev"}}})");
  EXPECT_EQ(
      raw[1],
      R"({"jsonrpc":"2.0","id":2,"method":"thread/start","params":{"approvalPolicy":"on-request","approvalsReviewer":"user","cwd":")" +
          work_.string() +
          R"(","experimentalRawEvents":false,"model":"cfg-model","sandbox":"workspace-write","serviceName":"Quarvel"}})");
  EXPECT_EQ(agents_.Record().cwd, "");  // the fake records its cwd only on "record"
}

// Resuming sends thread/resume with the old thread id in place of thread/start and leaves out
// approvalsReviewer, serviceName and experimentalRawEvents. The resume id and the sandbox mode are
// trimmed, the model flag is taken from the command line, and the bypass mode turns the approval
// policy into "never".
TEST_F(CodexSessionTest, ThreadResumeWithModeSandboxAndModelFlag) {
  runner_.SetPermissionMode("bypassPermissions");
  auto req = request("codex -m flag-model");
  req.CodexSandboxMode = " read-only ";
  // The "record" step makes the fake note its working directory and arguments, which are checked
  // at the end.
  auto s = start("record\nrpc-handshake\nrpc-drain\n", req, " thread-old ");
  ASSERT_TRUE(s) << s.error().Message();
  session_ = *s;
  EXPECT_EQ(session_->threadIDValue(), "thread-old");
  closeAndJoin();
  auto in = inputs();
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in[1].at("method"), "thread/resume");
  EXPECT_EQ(json::serialize(in[1].at("params")),
            R"({"approvalPolicy":"never","cwd":")" + work_.string() +
                R"(","model":"flag-model","sandbox":"read-only","threadId":"thread-old"})");
  auto rec = agents_.Record();
  EXPECT_EQ(rec.cwd, work_.string());
  EXPECT_EQ(rec.args, (std::vector<std::string>{agents_.ProgramPath("codex"), "app-server",
                                                "--listen", "stdio://"}));
}

// Each row breaks the start at a different point, and each time the caller must get the error and
// no child may stay behind. An error answer is trimmed and gets the method as prefix, so " no way
// " becomes "initialize: no way"; a thread id of one blank counts as empty. The sandbox row has no
// answer for thread/start, so a bad mode has to be refused without waiting for one.
TEST_F(CodexSessionTest, StartFailuresEndTheChild) {
  struct Row {
    std::string name, scenario, sandbox, want;
  } rows[] = {
      {"error answer", "record\nrpc-expect initialize\nrpc-error -32000  no way \nrpc-drain\n", "",
       "initialize: no way"},
      {"empty thread",
       "record\nrpc-answer initialize\nrpc-answer thread/start {\"thread\":{\"id\":\" "
       "\"}}\nrpc-drain\n",
       "", "codex app-server returned an empty thread id"},
      {"bad thread result",
       "record\nrpc-answer initialize\nrpc-answer thread/start {\"thread\":7}\nrpc-drain\n", "",
       "decode thread/start result: json: cannot unmarshal number into field \"thread\" of type "
       "object"},
      {"exit before answering", "record\nrpc-expect initialize\nexit 0\n", "", "EOF"},
      {"invalid sandbox", "record\nrpc-answer initialize\nrpc-drain\n", "bogus",
       "invalid Codex sandbox mode: bogus"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto req = request();
    req.CodexSandboxMode = r.sandbox;
    auto s = start(r.scenario, req);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), r.want);
    // Checked inside the loop, so that a leftover child is reported under the row that caused it.
    EXPECT_TRUE(noChildrenLeft());
  }
}

TEST_F(CodexSessionTest, HandshakeWaitsForTheRPCContextOnly) {
  // The fake reads initialize and stays silent. The run's context is the background one and does
  // not expire, so only this 100 ms limit can end the wait, and the child must go away although
  // the run's context is still live.
  auto [ctx, cancel] = util::WithTimeout(util::Background(), 100ms);
  auto s = start("record\nrpc-expect initialize\nrpc-drain\n", request(), "", ctx);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "context deadline exceeded");
  cancel();
  EXPECT_TRUE(noChildrenLeft());
}

TEST_F(CodexSessionTest, StartErrorsOfTheChildAndTheConfig) {
  // A path inside the test's own directory that was not created, so starting the program fails.
  setEnv("QUARVEL_CODEX_EXECUTABLE", (fs::path(agents_.Dir()) / "missing" / "codex").string());
  auto s = start("", request());
  ASSERT_FALSE(s);
  // rfind with position 0 tests for a prefix. The rest of the message comes from the system and is
  // not compared.
  EXPECT_EQ(s.error().Message().rfind("start codex app-server: ", 0), 0u) << s.error().Message();
  setEnv("QUARVEL_CODEX_EXECUTABLE", "");

  // A directory in the place of the file makes reading fail. This differs from a missing
  // config.toml, with which other tests here start normally.
  fs::create_directories(codexHome_ / "config.toml");
  s = start("record\nrpc-drain\n", request());
  ASSERT_FALSE(s);
  EXPECT_EQ(
      s.error().Message().rfind("read Codex config " + (codexHome_ / "config.toml").string(), 0),
      0u)
      << s.error().Message();
  EXPECT_TRUE(noChildrenLeft());
}

// One whole turn: the answers to turn/start and turn/steer come first, and the fake writes its
// notifications only after it has read the steer. The checks on the active turn before that
// therefore see an id that came from the answer to turn/start, not from turn/started.
TEST_F(CodexSessionTest, TurnStreamsDeltasAndCompletes) {
  auto& s = startOK(std::string(kHandshake) + R"(rpc-answer turn/start
rpc-answer turn/steer
out {"method":"turn/started","params":{"threadId":"thread-1","turn":{"id":"turn-1","status":"inProgress"}}}
out {"method":"item/agentMessage/delta","params":{"threadId":"thread-1","turnId":"turn-1","itemId":"m1","delta":"Hel"}}
out {"method":"item/agentMessage/delta","params":{"threadId":"thread-1","turnId":"turn-1","itemId":"m1","delta":"lo! "}}
out {"method":"item/agentMessage/delta","params":{"threadId":"thread-1","turnId":"turn-1","itemId":"m1","delta":"Second line\nand"}}
out {"method":"item/completed","params":{"threadId":"thread-1","turnId":"turn-1","item":{"type":"agentMessage","id":"m1","text":"Hello! Second line\nand the rest."}}}
out {"method":"thread/tokenUsage/updated","params":{"threadId":"thread-1","turnId":"turn-1","tokenUsage":{"total":{"totalTokens":120},"last":{"totalTokens":120},"modelContextWindow":258400}}}
out {"method":"turn/completed","params":{"threadId":"thread-1","turn":{"id":"turn-1","status":"completed"}}}
rpc-drain
)");
  ASSERT_TRUE(s);
  // If blank input were sent, it would use up the scenario's answer to turn/start and the input
  // count at the end would be five instead of four.
  ASSERT_TRUE(s->SendUserInput(nullptr, "  \n "));  // blank: nothing sent
  ASSERT_TRUE(s->SendUserInput(nullptr, "  hello  "));
  EXPECT_TRUE(s->HasActiveTurn());
  EXPECT_EQ(s->activeTurn(), "turn-1");
  // The same call now steers: while a turn is active, further input goes out as turn/steer with
  // the active id as expectedTurnId.
  ASSERT_TRUE(s->SendUserInput(nullptr, "more"));
  // The ready prompt follows turn/completed after the debounce delay, so once it is here the
  // earlier notifications of the turn have been handled.
  auto evs = waitType("prompt_request");
  EXPECT_FALSE(s->HasActiveTurn());
  // The steer's answer can reach its caller after the reader handled the turn's completion: the
  // finished turn is not made active again.
  s->adoptTurnIDFromAnswer("turn-1");
  EXPECT_FALSE(s->HasActiveTurn());
  // Deltas are gathered into readable pieces. "Hel" is held back until "lo! " completes "Hello! ";
  // the next delta yields "Second line\n" and keeps "and". The completed item repeats the whole
  // text, but only the part not yet shown is added, giving "and the rest.". The final prompt has
  // no executionId because the turn is over.
  std::vector<std::string> want = {
      R"({"type":"agent_state","sessionId":"s1","resumeSessionId":"thread-1","executionId":"turn-1","claudeLifecycle":"active","state":"THINKING","msg":"处理中"})",
      R"({"type":"log","sessionId":"s1","source":"codex/assistant","resumeSessionId":"thread-1","executionId":"turn-1","claudeLifecycle":"active","msg":"Hello! ","stream":"stdout","phase":"stdout"})",
      R"({"type":"log","sessionId":"s1","source":"codex/assistant","resumeSessionId":"thread-1","executionId":"turn-1","claudeLifecycle":"active","msg":"Second line\n","stream":"stdout","phase":"stdout"})",
      R"({"type":"log","sessionId":"s1","source":"codex/assistant","resumeSessionId":"thread-1","executionId":"turn-1","claudeLifecycle":"active","msg":"and the rest.","stream":"stdout","phase":"stdout"})",
      R"({"type":"context_window_usage","sessionId":"s1","resumeSessionId":"thread-1","executionId":"turn-1","claudeLifecycle":"active","usage":{"tokensUsed":120,"tokenLimit":258400}})",
      R"({"type":"prompt_request","sessionId":"s1","resumeSessionId":"thread-1","claudeLifecycle":"waiting_input","blockingKind":"ready"})",
  };
  EXPECT_EQ(wires(), want);
  EXPECT_EQ(runner_.readyMarks.load(), 1);
  EXPECT_GE(runner_.outputSeen.load(), 9);
  closeAndJoin();
  auto in = inputs();
  // Two handshake lines, one turn/start and one turn/steer. The text "  hello  " was trimmed on
  // its way.
  ASSERT_EQ(in.size(), 4u);
  EXPECT_EQ(
      json::serialize(in[2]),
      R"({"jsonrpc":"2.0","id":3,"method":"turn/start","params":{"approvalPolicy":"on-request","input":[{"text":"hello","text_elements":[],"type":"text"}],"sandbox":"workspace-write","threadId":"thread-1"}})");
  EXPECT_EQ(
      json::serialize(in[3]),
      R"({"jsonrpc":"2.0","id":4,"method":"turn/steer","params":{"expectedTurnId":"turn-1","input":[{"text":"more","text_elements":[],"type":"text"}],"threadId":"thread-1"}})");
}

// Command line flags win over the config file: "xhigh" replaces "LOW" and "m2" replaces "cfg". The
// permission mode is read anew for each turn, so changing it between two messages changes the
// approval policy of the second.
TEST_F(CodexSessionTest, TurnParamsFollowTheModeAndTheCommand) {
  writeConfig(
      "model = \"cfg\"\nmodel_reasoning_effort = \"LOW\"\napproval_policy = \" on-failure \"\n");
  auto& s = startOK(std::string(kHandshake) +
                        "rpc-answer turn/start {\"turn\":{\"id\":\"  \"}}\n"
                        "rpc-answer turn/start\nrpc-drain\n",
                    request("codex -c model_reasoning_effort=\"xhigh\" --model m2"));
  ASSERT_TRUE(s);
  // In this mode the policy comes from the config file, trimmed from " on-failure " to
  // "on-failure".
  runner_.SetPermissionMode("config");
  ASSERT_TRUE(s->SendUserInput(nullptr, "one"));
  EXPECT_FALSE(s->HasActiveTurn());  // a blank turn id leaves the turn as it was
  runner_.SetPermissionMode("bypassPermissions");
  // No turn is active after the blank id, so this message starts a turn and does not steer; the
  // scenario has an answer for a second turn/start and none for a steer.
  ASSERT_TRUE(s->SendUserInput(nullptr, "two"));
  EXPECT_EQ(s->activeTurn(), "turn-1");
  closeAndJoin();
  auto in = inputs();
  ASSERT_EQ(in.size(), 4u);
  EXPECT_EQ(json::serialize(in[2].at("params").at("approvalPolicy")), "\"on-failure\"");
  EXPECT_EQ(json::serialize(in[2].at("params").at("effort")), "\"xhigh\"");
  EXPECT_EQ(json::serialize(in[2].at("params").at("model")), "\"m2\"");
  EXPECT_EQ(json::serialize(in[3].at("params").at("approvalPolicy")), "\"never\"");
}

TEST_F(CodexSessionTest, CloseDuringATurnEndsWaitingCallsAndTheChild) {
  auto& s = startOK(std::string(kHandshake) + "record\nrpc-answer turn/start\nrpc-drain\n");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->SendUserInput(nullptr, "work"));
  // Starts out as a success, so the failure checked below must have been written by the call
  // itself.
  util::Result<ContextWindowUsageAnswer> waiting = ContextWindowUsageAnswer{};
  std::thread caller([&] { waiting = s->ContextWindowUsage(nullptr); });
  // Two handshake lines, the turn/start and the query make four. Closing earlier could find the
  // caller not yet waiting, and the test would miss the case it is about.
  waitInputs(4);  // the query reached the child, which never answers it
  s->Close();
  // The join returns only if Close woke the waiting call, and it makes reading the result from
  // this thread free of a race.
  caller.join();
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().Message(), "codex app-server session closed");
  auto again = s->SendUserInput(nullptr, "x");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "codex app-server session closed");
  ASSERT_TRUE(s->child());
  (void)s->child()->Wait();  // killed, or ended by the closed input
  s->waitReaders();
  s->Close();  // harmless twice
  // s refers to session_, so it is null from here on and must not be used.
  session_.reset();
  EXPECT_TRUE(noChildrenLeft());
}

// The fake reads the turn/start, writes to standard error and exits without an answer. The waiting
// call gets "EOF", and so does the next one, without writing to the dead child.
TEST_F(CodexSessionTest, ChildDeathFailsWaitingAndLaterCallsWithEOF) {
  auto& s = startOK(std::string(kHandshake) + "rpc-expect turn/start\nerr going away\nexit 1\n");
  ASSERT_TRUE(s);
  auto st = s->SendUserInput(nullptr, "hi");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "EOF");
  st = s->SendUserInput(nullptr, "again");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "EOF");
  closeAndJoin();
  EXPECT_EQ(rawInputs().size(), 3u);  // nothing written after the end of the stream
  // closeAndJoin has waited for the readers, so the line from standard error is in the list. It
  // has no executionId, since no turn id was ever received.
  EXPECT_EQ(
      wires().back(),
      R"({"type":"log","sessionId":"s1","resumeSessionId":"thread-1","claudeLifecycle":"active","msg":"going away","stream":"stderr","phase":"stderr"})");
}

// Five unusable lines come before the hook notification: plain text, an array, an answer whose id
// is the string "3" and not the number 3, an answer to an unknown id, and a request with an
// unknown method. None may stop the reader or create an event. The junk line is one byte over the
// limit of 16777216 and, unlike them, ends the stream.
TEST_F(CodexSessionTest, BadOutputIsSkippedAndAHugeLineEndsTheStream) {
  auto& s = startOK(std::string(kHandshake) + R"(rpc-expect turn/start
out this is not json
out [1,2,3]
out {"id":"3","result":{"turn":{"id":"wrong-form"}}}
out {"id":99,"result":{}}
rpc-request 5 item/unknown/request {"x":1}
out {"method":"hook/started","params":{"run":{"id":"h1","eventName":"Stop"}}}
rpc-result {"turn":{"id":"turn-7"}}
rpc-expect thread/contextWindow/read
rpc-junk 16777217
rpc-drain
)");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->SendUserInput(nullptr, "hi"));
  EXPECT_EQ(s->activeTurn(), "turn-7");  // only the answer with the same id counted
  auto usage = s->ContextWindowUsage(nullptr);
  ASSERT_FALSE(usage);
  EXPECT_EQ(usage.error().Message(), "line too long: exceeded 16777216 bytes");
  // The stream stays ended after the long line, so a later call of another kind fails as well.
  auto later = s->Compact(nullptr);
  ASSERT_FALSE(later);
  closeAndJoin();
  auto evs = events_.Events();
  ASSERT_GE(evs.size(), 1u);
  // The hook's status is the first event, which shows that the lines before it produced none.
  EXPECT_EQ(evs[0]->Type(), "ai_status");
}

TEST_F(CodexSessionTest, CompactionManualAndAutomatic) {
  auto& s = startOK(std::string(kHandshake) + R"(rpc-answer thread/compact/start
rpc-answer thread/contextWindow/read
out {"method":"item/started","params":{"threadId":"thread-1","turnId":"compact-1","item":{"type":"contextCompaction","id":"c1"}}}
out {"method":"item/completed","params":{"threadId":"thread-1","turnId":"compact-1","item":{"type":"contextCompaction","id":"c1"}}}
out {"method":"turn/completed","params":{"threadId":"thread-1","turn":{"id":"compact-1","status":"completed"}}}
rpc-expect thread/compact/start
rpc-error -32603 compaction refused
rpc-drain
)");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Compact(nullptr));
  // The fake writes the compaction's notifications only after the context query below, so at this
  // point the id can only come from the answer to the compact request.
  EXPECT_EQ(s->activeTurn(), "compact-1");
  // Refused because the compaction is itself the active turn. The scenario's next step is the
  // context query, so this call has to fail without an answer from the child.
  auto busy = s->Compact(nullptr);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Message(), "a foreground turn is already active");
  ASSERT_TRUE(s->ContextWindowUsage(nullptr));  // the fake goes on after this answer
  waitType("prompt_request");
  // With the turn completed, a new compaction may be asked for. The child's refusal reaches the
  // caller and also ends the "loading" shown to the phone with a "failed" event.
  auto refused = s->Compact(nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "thread/compact/start: compaction refused");
  auto evs = waitType("compaction", 4);
  std::vector<std::string> got;
  std::string firstID;
  for (const auto& e : evs) {
    if (const auto* c = e->Get<protocol::CompactionEvent>()) {
      // Source, Target and TargetType are joined without a separator, so "compactcompactcompact"
      // stands for three fields that each hold "compact".
      got.push_back(c->Status + "|" + c->Trigger + "|" + c->Message + "|" +
                    c->Base.Meta.ClaudeLifecycle + "|" + c->Base.Meta.Source + c->Base.Meta.Target +
                    c->Base.Meta.TargetType + "|" + c->Base.Meta.ContextTitle);
      if (firstID.empty()) firstID = c->ContextID;
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "loading|manual||active|compactcompactcompact|Context compaction",
                     "completed|manual||waiting_input|compactcompactcompact|Context compaction",
                     "loading|manual||active|compactcompactcompact|Context compaction",
                     "failed|manual|thread/compact/start: compaction "
                     "refused|waiting_input|compactcompactcompact|Context compaction",
                 }));
  // Only the prefix of a manual compaction's context id is fixed, so the rest is not compared.
  EXPECT_EQ(firstID.rfind("compaction:", 0), 0u);
  closeAndJoin();
}

// No Compact call is made here, so the notifications alone drive the events. The repeated start
// adds no second "loading" and the second completion after "failed" is dropped. The next
// compaction is reported under turn-9 although its items name turn-10. Its error appears as the
// compaction's failure " boom " trimmed, not as a separate error event, and the completed turn
// then adds only the prompt.
TEST_F(CodexSessionTest, AutomaticCompactionAndErrorsOfTheCompactionTurn) {
  auto& s = startOK(
      std::string(kHandshake) +
      R"(out {"method":"item/started","params":{"threadId":"thread-1","turnId":"turn-9","item":{"type":"contextCompaction","id":"c1"}}}
out {"method":"item/started","params":{"threadId":"thread-1","turnId":"turn-9","item":{"type":"contextCompaction","id":"c1"}}}
out {"method":"item/completed","params":{"threadId":"thread-1","turnId":"turn-9","item":{"type":"contextCompaction","status":"failed","message":" too big "}}}
out {"method":"item/completed","params":{"threadId":"thread-1","turnId":"turn-9","item":{"type":"contextCompaction"}}}
out {"method":"item/started","params":{"threadId":"thread-1","turnId":"turn-10","item":{"type":"contextCompaction"}}}
out {"method":"error","params":{"threadId":"thread-1","turnId":"turn-10","willRetry":false,"error":{"message":" boom ","additionalDetails":"d"}}}
out {"method":"turn/completed","params":{"threadId":"thread-1","turn":{"id":"turn-10"}}}
rpc-drain
)");
  ASSERT_TRUE(s);
  auto evs = waitType("prompt_request");
  std::vector<std::string> got;
  for (const auto& e : evs) {
    if (const auto* c = e->Get<protocol::CompactionEvent>()) {
      got.push_back(c->ContextID + "|" + c->Status + "|" + c->Message);
    } else {
      got.push_back(e->Type());
    }
  }
  // The automatic compaction takes its turn as id; a terminal status is not followed by
  // another terminal one, and "loading" again waits for a new status.
  EXPECT_EQ(got,
            (std::vector<std::string>{"turn-9|loading|", "turn-9|failed|too big", "turn-9|loading|",
                                      "turn-9|failed|boom", "prompt_request"}));
  closeAndJoin();
}

// Separates three outcomes of the query: a known usage, an unknown one without an error, and a
// failure. An "unknown variant" refusal counts as unknown and is remembered, while "storage busy"
// is returned as an error and the next call asks again.
TEST_F(CodexSessionTest, ContextWindowSupportedRefusedAndFailing) {
  auto& s = startOK(std::string(kHandshake) + R"(rpc-answer thread/contextWindow/read
rpc-answer thread/contextWindow/read {"usage":{"modelContextWindow":0,"last":{"totalTokens":5}}}
rpc-expect thread/contextWindow/read
rpc-error -32603 storage busy
rpc-expect thread/contextWindow/read
rpc-error -32600 Invalid request: unknown variant `thread/contextWindow/read`, expected one of `initialize`
rpc-drain
)");
  ASSERT_TRUE(s);
  auto u = s->ContextWindowUsage(nullptr);
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->Known);
  EXPECT_EQ(u->Usage, (protocol::ContextWindowUsage{250, 1000}));
  // A window size of 0 gives no usable limit, so the usage is reported as not known although the
  // request succeeded.
  u = s->ContextWindowUsage(nullptr);
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->Known);
  u = s->ContextWindowUsage(nullptr);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Message(), "thread/contextWindow/read: storage busy");
  u = s->ContextWindowUsage(nullptr);
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_FALSE(u->Known);
  u = s->ContextWindowUsage(nullptr);  // refused once: not asked again
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->Known);
  closeAndJoin();
  // Two handshake lines and four queries; the fifth call was answered without asking the child.
  EXPECT_EQ(rawInputs().size(), 6u);
}

// The answer depends on the kind of request, the decision and the mode at the time of answering.
// Approving a command gives "accept" in default mode and "acceptForSession" in auto mode;
// approving permissions returns the requested ones, and denying returns an empty set. Without a
// reason, the file request falls back to a fixed text.
TEST_F(CodexSessionTest, ApprovalsOfEveryKindWithEveryAnswer) {
  const std::string cmd =
      R"({"threadId":"thread-1","turnId":"turn-1","itemId":"i1","reason":"Allow writing?","command":"echo hi > f","cwd":"/p"})";
  const std::string file =
      R"({"threadId":"thread-1","turnId":"turn-1","itemId":"i2","grantRoot":"/p"})";
  const std::string perms =
      R"({"threadId":"thread-1","turnId":"turn-1","itemId":"i3","reason":"net","permissions":{"network":true}})";
  struct Row {
    std::string id, method, params, mode, decision, prompt, answer;
  } rows[] = {
      {"0", "item/commandExecution/requestApproval", cmd, "default", "approve",
       "Allow writing?\n\n命令：echo hi > f", R"({"decision":"accept"})"},
      {"1", "item/commandExecution/requestApproval", cmd, "auto", " APPROVE ",
       "Allow writing?\n\n命令：echo hi > f", R"({"decision":"acceptForSession"})"},
      {"\"c-2\"", "item/commandExecution/requestApproval", cmd, "auto", "deny",
       "Allow writing?\n\n命令：echo hi > f", R"({"decision":"decline"})"},
      {"3", "item/fileChange/requestApproval", file, "default", "approve", "Codex 请求修改文件",
       R"({"decision":"accept"})"},
      {"4", "item/fileChange/requestApproval", file, "bypassPermissions", "deny",
       "Codex 请求修改文件", R"({"decision":"decline"})"},
      {"5", "item/permissions/requestApproval", perms, "auto", "approve", "net",
       R"({"permissions":{"network":true},"scope":"session"})"},
      {"6", "item/permissions/requestApproval", perms, "default", "deny", "net",
       R"({"permissions":{},"scope":"turn"})"},
  };
  std::string scenario = std::string(kHandshake) +
                         R"(out {"method":"thread/started","params":{"thread":{"id":"thread-1"}}})"
                         "\n";
  // The fake waits for each answer before it sends the next request, so at most one approval is
  // open and the newest event is the prompt of the current row.
  for (const auto& r : rows) {
    scenario += "rpc-request " + r.id + " " + r.method + " " + r.params + "\n";
    scenario += "rpc-expect-answer " + r.id + "\n";
  }
  scenario += "rpc-drain\n";
  auto& s = startOK(scenario);
  ASSERT_TRUE(s);
  size_t n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.id);
    ++n;
    auto evs = waitType("prompt_request", n);
    const auto* p = evs.back()->Get<protocol::PromptRequestEvent>();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Message, r.prompt);
    EXPECT_EQ(p->Options, (std::vector<std::string>{"approve", "deny"}));
    EXPECT_EQ(p->Base.Meta.BlockingKind, "permission");
    EXPECT_EQ(p->Base.Meta.ClaudeLifecycle, "waiting_input");
    EXPECT_EQ(p->Base.Meta.ResumeSessionID, "thread-1");
    EXPECT_TRUE(s->HasPendingPermissionRequest());
    // The id is kept as JSON text: the string id "c-2" keeps its quotes here and in the answer,
    // while the numeric ids stay numbers.
    EXPECT_EQ(s->CurrentPermissionRequestID(), r.id);
    // Set after the request has arrived, which shows that the mode counts when the answer is
    // written, not when the prompt is shown.
    runner_.SetPermissionMode(r.mode);
    ASSERT_TRUE(s->WritePermissionResponse(nullptr, r.decision));
    // Two handshake lines plus one answer per row so far: for the first row three lines are
    // awaited and the answer is at index 2.
    waitInputs(2 + n);
    auto answer = json::parse(rawInputs()[1 + n]);
    EXPECT_EQ(json::serialize(answer.at("id")), r.id);
    EXPECT_EQ(answer.at("result"), json::parse(r.answer));
  }
  // The last request is resolved: a further answer has nothing to answer.
  EXPECT_FALSE(s->HasPendingPermissionRequest());
  EXPECT_EQ(s->CurrentPermissionRequestID(), "");
  auto again = s->WritePermissionResponse(nullptr, "approve");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrNoPendingControlRequest));
  closeAndJoin();
  EXPECT_EQ(rawInputs().size(), 2 + std::size(rows));  // each answer exactly once
  std::vector<std::string> calls = runner_.WatchdogCalls();
  // One pause and one restart per request, so 14 calls for the 7 rows: the watchdog rests while a
  // person is being asked.
  EXPECT_EQ(calls.size(), 2 * std::size(rows));
  EXPECT_EQ(calls.front(), "pause");
  EXPECT_EQ(calls.back(), "restart");
}

// Request 8 replaces 7 as the one to answer. Request 9 has a number as reason and 10 has no
// params, so neither yields an event nor takes the place of 8. Request 11 asks for structured
// input, which the session answers by itself with empty answers while the phone gets an error
// event.
TEST_F(CodexSessionTest, ApprovalReplacedRacedUndecodableAndUserInput) {
  auto& s = startOK(std::string(kHandshake) +
                    R"(out {"method":"thread/started","params":{"thread":{"id":"thread-1"}}}
rpc-request 7 item/commandExecution/requestApproval {"reason":"first"}
rpc-request 8 item/fileChange/requestApproval {"reason":" second "}
rpc-request 9 item/fileChange/requestApproval {"reason":5}
out {"id":10,"method":"item/fileChange/requestApproval"}
rpc-request 11 item/tool/requestUserInput {"questions":[]}
rpc-expect-answer 11
rpc-expect-answer 8
rpc-drain
)");
  ASSERT_TRUE(s);
  auto evs = waitType("error");
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[0]->Get<protocol::PromptRequestEvent>()->Message, "first");
  EXPECT_EQ(evs[1]->Get<protocol::PromptRequestEvent>()->Message, "second");
  EXPECT_EQ(
      wire(evs[2]),
      R"({"type":"error","sessionId":"s1","resumeSessionId":"thread-1","claudeLifecycle":"waiting_input","blockingKind":"ready","msg":"Codex 请求了结构化用户输入，当前 Quarvel 版本暂未完成该通路"})");
  waitInputs(3);
  // Compared as parsed values, so the order of the keys does not matter here.
  EXPECT_EQ(json::parse(rawInputs()[2]),
            json::parse(R"({"jsonrpc":"2.0","id":11,"result":{"answers":{}}})"));
  EXPECT_EQ(s->CurrentPermissionRequestID(), "8");  // the undecodable ones changed nothing
  // Two answers at once: the child gets one.
  util::Status a, b;
  std::thread t1([&] { a = s->WritePermissionResponse(nullptr, "approve"); });
  std::thread t2([&] { b = s->WritePermissionResponse(nullptr, "deny"); });
  t1.join();
  t2.join();
  // Exactly one of the two threads may succeed; which one is left open. The loser must get an
  // error and write nothing, which the final count of four inputs confirms: two for the handshake,
  // the reply to 11 and one approval.
  EXPECT_NE(a.has_value(), b.has_value());
  waitInputs(4);
  closeAndJoin();
  EXPECT_EQ(rawInputs().size(), 4u);
}

// Sends one notification after another and compares the complete event list, so lines that must
// stay silent are covered as well: the finished command, the user message, the item without a
// type, the unknown method and the reasoning after the turn. thread/started arrives before the
// answer to turn/start, which is why the events carry thread-2.
TEST_F(CodexSessionTest, NotificationsToTheirEvents) {
  auto& s = startOK(std::string(kHandshake) + R"(rpc-expect turn/start
out {"method":"thread/started","params":{"thread":{"id":"thread-2"}}}
rpc-result {"turn":{"id":"t1"}}
out {"method":"turn/started","params":{"threadId":"thread-2","turn":{"id":"t1"}}}
out {"method":"item/started","params":{"turnId":"t1","item":{"type":"commandExecution","command":" ls -la "}}}
out {"method":"item/completed","params":{"turnId":"t1","item":{"type":"commandExecution","command":"ls"}}}
out {"method":"item/started","params":{"turnId":"t1","item":{"type":"fileChange"}}}
out {"method":"item/started","params":{"turnId":"t1","item":{"type":"mcpToolCall","tool":"search"}}}
out {"method":"item/started","params":{"turnId":"t1","item":{"type":"webSearch","query":"q"}}}
out {"method":"item/started","params":{"turnId":"t1","item":{"type":"userMessage"}}}
out {"method":"item/started","params":{"turnId":"t1","item":{"id":"no-type"}}}
out {"method":"hook/started","params":{"turnId":"t1","run":{"id":"h1","eventName":"PreToolUse"}}}
out {"method":"hook/completed","params":{"turnId":"t1","run":{"id":"h1"}}}
out {"method":"turn/diff/updated","params":{"turnId":"t1","diff":"diff --git a/src/a.ts b/src/b.ts\n+x\n"}}
out {"method":"turn/diff/updated","params":{"turnId":"t1","diff":"  diff --git a/src/a.ts b/src/b.ts\n+x\n\n"}}
out {"method":"turn/diff/updated","params":{"turnId":"t1","diff":"@@ -1 +1 @@\n-a\n+b"}}
out {"method":"thread/tokenUsage/updated","params":{"turnId":"t1","tokenUsage":{"modelContextWindow":100,"last":{"totalTokens":500}}}}
out {"method":"thread/tokenUsage/updated","params":{"turnId":"t1","tokenUsage":{"last":{"totalTokens":5}}}}
out {"method":"error","params":{"turnId":"t1","willRetry":true,"error":{"message":" retrying "}}}
out {"method":"error","params":{"turnId":"t1","error":{"message":" failed ","additionalDetails":" details "}}}
out {"method":"thread/status/changed","params":{"status":{"type":"Idle"}}}
out {"method":"item/reasoning/summaryPartAdded","params":{"turnId":"t1","itemId":"r1","summaryIndex":1}}
out {"method":"item/reasoning/summaryTextDelta","params":{"turnId":"t1","itemId":"r1","summaryIndex":1,"delta":"Thinking"}}
out {"method":"item/reasoning/summaryTextDelta","params":{"turnId":"t1","itemId":"r1","summaryIndex":0,"delta":"First"}}
out {"method":"item/completed","params":{"turnId":"t1","item":{"type":"reasoning","id":"r1","summary":["First","Thinking"]}}}
out {"method":"rawResponseItem/completed","params":{"turnId":"t1","item":{"type":"reasoning","id":"r2","summary":[{"text":"Raw"}]}}}
out {"method":"rawResponseItem/completed","params":{"turnId":"t1","item":{"type":"message","content":[{"type":"output_text","text":"Raw text"}]}}}
out {"method":"item/reasoning/summaryTextDelta","params":{"itemId":"r3","summaryIndex":0,"delta":"no turn"}}
out {"method":"deprecationNotice","params":{"summary":"old"}}
out {"method":"some/new/thing","params":{}}
out {"method":"turn/completed","params":{"turn":{"id":"t1","status":"failed","error":{"message":" turn failed ","additionalDetails":" more "}}}}
out {"method":"item/reasoning/summaryTextDelta","params":{"itemId":"r4","summaryIndex":0,"delta":"after the turn"}}
rpc-drain
)");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->SendUserInput(nullptr, "go"));
  waitType("prompt_request");
  EXPECT_EQ(runner_.AgentSessionID(), "thread-2");
  // The fields most events share. The log event has its source between the session id and the
  // rest, so there substr(17) cuts off the leading "sessionId":"s1", which is 17 characters long
  // with its comma.
  const std::string meta =
      R"("sessionId":"s1","resumeSessionId":"thread-2","executionId":"t1","claudeLifecycle":"active")";
  // Some values are derived. 500 tokens in a window of 100 are reported as 100. A diff that
  // differs only in outer white space is not sent twice, and its path is taken from the b/ side.
  // Reasoning parts are joined by index, not by arrival, so "Thinking" (1) followed by "First" (0)
  // gives "First\n\nThinking". Reasoning without a turn id is put under the active turn.
  std::vector<std::string> want = {
      R"({"type":"agent_state",)" + meta + R"(,"state":"THINKING","msg":"处理中"})",
      R"({"type":"step_update",)" + meta +
          R"(,"msg":"Running command","status":"running","target":"ls -la","tool":"commandExecution"})",
      R"({"type":"step_update",)" + meta +
          R"(,"msg":"Applying file changes","status":"running","tool":"fileChange"})",
      R"({"type":"step_update",)" + meta +
          R"(,"msg":"Running tool call","status":"running","target":"search","tool":"mcpToolCall"})",
      R"({"type":"step_update",)" + meta +
          R"(,"msg":"Running web search","status":"running","target":"q","tool":"webSearch"})",
      R"({"type":"ai_status","sessionId":"s1","resumeSessionId":"thread-2","executionId":"t1","contextId":"codex-hook:h1","claudeLifecycle":"active","visible":true,"label":"Running hook: PreToolUse","phase":"running_hook"})",
      R"({"type":"ai_status","sessionId":"s1","resumeSessionId":"thread-2","executionId":"t1","contextId":"codex-hook:h1","claudeLifecycle":"active","visible":false,"label":"Hook completed: hook","phase":"running_hook"})",
      R"({"type":"file_diff","sessionId":"s1","targetPath":"src/b.ts","resumeSessionId":"thread-2","executionId":"t1","contextId":"codex-turn:t1","contextTitle":"Updating src/b.ts","claudeLifecycle":"active","path":"src/b.ts","title":"Updating src/b.ts","diff":"diff --git a/src/a.ts b/src/b.ts\n+x","lang":"javascript"})",
      R"({"type":"file_diff","sessionId":"s1","resumeSessionId":"thread-2","executionId":"t1","contextId":"codex-turn:t1","contextTitle":"Codex changes","claudeLifecycle":"active","title":"Codex changes","diff":"@@ -1 +1 @@\n-a\n+b"})",
      R"({"type":"context_window_usage",)" + meta +
          R"(,"usage":{"tokensUsed":100,"tokenLimit":100}})",
      R"({"type":"log",)" + meta + R"(,"msg":"retrying","stream":"stderr","phase":"stderr"})",
      R"({"type":"error",)" + meta + R"(,"msg":"failed","stack":"details"})",
      R"({"type":"thinking","sessionId":"s1","source":"codex/reasoning-summary","resumeSessionId":"thread-2","executionId":"t1","contextId":"codex-reasoning:t1:r1","contextTitle":"Codex reasoning summary","engine":"codex","claudeLifecycle":"active","content":"Thinking"})",
      R"({"type":"thinking","sessionId":"s1","source":"codex/reasoning-summary","resumeSessionId":"thread-2","executionId":"t1","contextId":"codex-reasoning:t1:r1","contextTitle":"Codex reasoning summary","engine":"codex","claudeLifecycle":"active","content":"First\n\nThinking"})",
      R"({"type":"thinking","sessionId":"s1","source":"codex/reasoning-summary","resumeSessionId":"thread-2","executionId":"t1","contextId":"codex-reasoning:t1:r2","contextTitle":"Codex reasoning summary","engine":"codex","claudeLifecycle":"active","content":"Raw"})",
      R"({"type":"log","sessionId":"s1","source":"codex/assistant",)" + meta.substr(17) +
          R"(,"msg":"Raw text","stream":"stdout","phase":"stdout"})",
      R"({"type":"thinking","sessionId":"s1","source":"codex/reasoning-summary","resumeSessionId":"thread-2","executionId":"t1","contextId":"codex-reasoning:t1:r3","contextTitle":"Codex reasoning summary","engine":"codex","claudeLifecycle":"active","content":"no turn"})",
      R"({"type":"error","sessionId":"s1","resumeSessionId":"thread-2","claudeLifecycle":"active","msg":"turn failed","stack":"more"})",
      R"({"type":"prompt_request","sessionId":"s1","resumeSessionId":"thread-2","claudeLifecycle":"waiting_input","blockingKind":"ready"})",
  };
  auto got = wires();
  EXPECT_EQ(got, want);
  // The full comparison above prints both lists, which are long. This loop names the first index
  // that differs, with "-" where one list is shorter.
  for (size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
    if (i >= got.size() || i >= want.size() || got[i] != want[i]) {
      ADD_FAILURE() << "first difference at " << i << "\n got: " << (i < got.size() ? got[i] : "-")
                    << "\nwant: " << (i < want.size() ? want[i] : "-");
      break;
    }
  }
  closeAndJoin();
}

// Colour codes are ignored when a line is judged, so the coloured codex_app_server line is
// dropped, as are the two known messages and the blank line. Output of other tools is kept and
// trimmed. The "err" step does not turn \e into an escape character, so that line arrives with a
// literal backslash and keeps it.
TEST_F(CodexSessionTest, StandardErrorFilter) {
  auto& s = startOK(
      std::string(kHandshake) +
      R"(errraw \e[2m2026-12-15T20:53:24.158379Z\e[0m \e[31mERROR\e[0m \e[2mcodex_app_server\e[0m\e[2m:\e[0m no bubblewrap\n
err 2026-12-15T20:53:24Z WARN other_tool: kept
err   \e[1mcoloured\e[0m
err could not update PATH
err Failed to record rollout items
err    
rpc-drain
)");
  ASSERT_TRUE(s);
  auto evs = waitCount(2);
  // Dropped lines follow the second kept one, so the list is compared only after the readers have
  // finished; a line let through late would then show up.
  closeAndJoin();
  std::vector<std::string> msgs;
  for (const auto& e : events_.Events()) msgs.push_back(e->Get<protocol::LogEvent>()->Message);
  EXPECT_EQ(msgs, (std::vector<std::string>{"2026-12-15T20:53:24Z WARN other_tool: kept",
                                            "\\e[1mcoloured\\e[0m"}));
}

// Covers two rules of the ready prompt: several idle signals within the delay give one prompt, and
// a prompt whose timer fires after the run's context was cancelled is not sent. The hook markers
// stand behind the signals in the output, so seeing a marker's event means the signals before it
// were read.
TEST_F(CodexSessionTest, ReadyPromptDebouncedAndDroppedAfterTheRunContext) {
  auto [ctx, cancel] = util::WithCancel(util::Background());
  runner_.SetCommandContext(ctx);
  auto& s = startOK(std::string(kHandshake) + R"(rpc-expect turn/start
out {"method":"thread/status/changed","params":{"status":{"type":"idle"}}}
out {"method":"thread/status/changed","params":{"status":{"type":"idle"}}}
out {"method":"hook/started","params":{"run":{"id":"marker-1"}}}
rpc-result {"turn":{"id":"turn-1"}}
rpc-answer turn/steer
out {"method":"turn/completed","params":{"turn":{"id":"turn-1"}}}
out {"method":"hook/started","params":{"run":{"id":"marker-2"}}}
rpc-drain
)");
  ASSERT_TRUE(s);
  {
    // With the timer thread held, neither idle signal can lead to a prompt before both have been
    // handled. Otherwise a slow reader could let the first timer fire alone and give two prompts.
    TimerGate gate(timers_);
    ASSERT_TRUE(s->SendUserInput(nullptr, "go"));
    waitType("ai_status", 1);  // both idle schedulings are queued behind the gate
  }
  // The same delay as readyPromptDelay: the ready timers were queued before this one, so they have
  // run when it returns, and a second prompt would be visible by now.
  drainTimers(timers_, 20ms);
  auto evs = waitType("prompt_request", 1);
  size_t prompts = 0;
  for (const auto& e : events_.Events()) prompts += e->Type() == "prompt_request";
  EXPECT_EQ(prompts, 1u);
  EXPECT_EQ(runner_.readyMarks.load(), 1);
  {
    TimerGate gate(timers_);
    // turn-1 is still active, so this goes out as a steer. Its answer releases the turn's
    // completion, which schedules the prompt, and then the second marker.
    ASSERT_TRUE(s->SendUserInput(nullptr, "next"));
    waitType("ai_status", 2);  // the turn's scheduling is queued
    // Cancelled while the timer thread is still held, so the scheduled prompt is certain to find
    // the context ended when it runs. Both the event count and readyMarks must then stay at 1.
    cancel();
  }
  drainTimers(timers_, 20ms);
  prompts = 0;
  for (const auto& e : events_.Events()) prompts += e->Type() == "prompt_request";
  EXPECT_EQ(prompts, 1u);
  EXPECT_EQ(runner_.readyMarks.load(), 1);
  closeAndJoin();
}

// A writer built without a session reports an error on Write but closes successfully, so callers
// can close it without checking first.
TEST(CodexAppWriter, WithoutASession) {
  codexAppWriter w(nullptr);
  auto n = w.Write("hi");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "codex app session is unavailable");
  EXPECT_TRUE(w.Close());
}

}  // namespace
}  // namespace quarvel::engine
