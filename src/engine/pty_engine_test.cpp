// PtyRunner with the fake agent as claude, codex and plain programs: every way Run dispatches,
// Close on each path, input before and after the agent is ready, permission answers, the stall
// watchdog on a fake clock and the lazy Codex start. After every test the runner has left no
// thread, descriptor or child process behind.
#include "engine/pty_engine.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "engine/claude_transcript.h"
#include "engine/engine_test_util.h"
#include "fakes/fake_agent_support.h"
#include "protocol/run_events.h"
#include "protocol/session_events.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/log_preview.h"

namespace quarvel::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeAgentDir;

// What the process holds: threads, open descriptors and unreaped or live children.
struct processCounts {
  // The defaulted comparison covers the three counts together, so two snapshots match only when
  // threads, descriptors and children agree at once. TearDown polls on that match and then
  // compares the counts one by one, so that a failure names the kind that was left behind.
  int threads = 0, fds = 0, children = 0;
  bool operator==(const processCounts&) const = default;
};

// Counts the entries that do not start with a dot, and gives 0 for a folder that cannot be opened.
// For /proc/self/fd the listing holds a descriptor of its own while it runs, which is counted too;
// it is there in the snapshot before and in the one after, so it cancels out.
int countDir(const char* path) {
  int n = 0;
  if (DIR* d = ::opendir(path)) {
    while (auto* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

// Walks /proc and counts the processes whose parent id is this process. The state field is read
// past but not judged, so a dead child that has not been reaped still counts. Grandchildren do not
// count while their own parent lives; CloseEndsEveryPathWithItsChildren checks such a process by
// its pid instead.
int countChildren() {
  int n = 0;
  std::string self = std::to_string(::getpid());
  std::error_code ec;
  // The error_code forms of the iterator end the loop when listing /proc fails, where the plain
  // forms would throw out of the fixture.
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename();
    if (name.empty() || !isdigit(static_cast<unsigned char>(name[0]))) continue;
    // Other processes on the machine come and go while /proc is listed: a stat file whose
    // process has just exited fails to read (ESRCH) and is skipped, never thrown out of.
    std::string stat;
    int fd = ::open((it->path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[1024];
    // Only the first few fields are needed, so one read of the start of the file is enough and a
    // cut-off tail does no harm.
    ssize_t got = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (got <= 0) continue;
    stat.assign(buf, static_cast<size_t>(got));
    // The program name stands in parentheses and may itself hold spaces and parentheses, so the
    // search starts from the end. For "42 (a) b) S 7 1" the last ")" is the one before " S";
    // skipping it and the space leaves "S 7 1", which gives state "S" and parent "7".
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self) ++n;
  }
  return n;
}

// Braced initialisers run from left to right, so each count has given back its own descriptors
// before the next one starts.
processCounts snapshot() {
  return {countDir("/proc/self/task"), countDir("/proc/self/fd"), countChildren()};
}

// The comma is added once there is text before it: {"y", "n"} gives "y,n", and an empty list gives
// "", which shows up in a prompt's summary as two bars side by side.
std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

// Turns an event into one line, so that tests can compare whole event lists and print them on
// failure. Prompts, agent states and runtime phases get a form of their own here because the tests
// look at their extra fields: a prompt reads "prompt message|options|blocking kind|request id".
// Other kinds go to the shared testutil::Summary. Most waits match on a prefix of this line, so a
// change of the field order breaks them.
std::string summary(const protocol::EventValue& e) {
  if (const auto* p = e.Get<protocol::PromptRequestEvent>()) {
    return "prompt " + p->Message + "|" + join(p->Options) + "|" + p->Base.Meta.BlockingKind + "|" +
           p->Base.Meta.PermissionRequestID;
  }
  if (const auto* a = e.Get<protocol::AgentStateEvent>()) return "agent_state " + a->State;
  if (const auto* r = e.Get<protocol::RuntimePhaseEvent>()) {
    return "phase " + r->Phase + "|" + r->Message;
  }
  return testutil::Summary(e);
}

// Runs PtyRunner::Run on a thread of its own, so that the test can write input, answer prompts and
// close while Run blocks. The runner is held by reference and must outlive this object unless
// Result has already joined the thread.
class runTask {
 public:
  // Request, sink and context are copied into the thread, so the caller may pass temporaries.
  // Without a context the run gets the background one, which nothing cancels; such a run ends
  // through its child or through Close.
  runTask(PtyRunner& runner, ExecRequest req, EventSink sink, util::ContextPtr ctx = nullptr)
      : runner_(runner) {
    thread_ = std::thread([this, &runner, req, sink, ctx] {
      auto st = runner.Run(ctx ? ctx : util::Background(), req, sink);
      promise_.set_value(st ? std::string() : st.error().Message());
    });
    result_ = promise_.get_future();
  }
  // A test that stopped early (a failed assertion) still ends the run before it goes.
  ~runTask() {
    // Still joinable means that Result was not called or timed out. Destroying a joinable
    // std::thread would terminate the whole test program, so the run is closed and joined first.
    if (thread_.joinable()) {
      (void)runner_.Close();
      thread_.join();
    }
  }
  // The run's error text ("" for none); fails the test when Run does not return in time.
  std::string Result(std::chrono::seconds limit = 20s) {
    // A timeout leaves the thread unjoined and the future untouched, so the destructor can still
    // close the run. After success the future is used up by get: call Result once, and Done only
    // before it.
    if (result_.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "Run did not return";
      return "<still running>";
    }
    thread_.join();
    return result_.get();
  }
  // A wait of zero length only asks for the state, so the test can check that Run is still blocked
  // without blocking itself.
  bool Done() { return result_.wait_for(0s) == std::future_status::ready; }

 private:
  PtyRunner& runner_;
  std::promise<std::string> promise_;
  std::future<std::string> result_;
  std::thread thread_;
};

class PtyRunnerTest : public ::testing::Test {
 protected:
  // The baseline is taken after the shared timer service has been asked for, so whatever that
  // service keeps for the life of the process is not blamed on the first test that uses it. It
  // also comes before the test creates a runner or a fake agent.
  void SetUp() override {
    (void)util::TimerService::Shared();
    before_ = snapshot();
    tmp_ = std::make_unique<testing::TempDir>("pty-test");
    work_ = tmp_->path();
  }
  // The order matters: destroying the runner closes its run and joins its tasks, and only then may
  // the folder with the fake agents go. The work folder goes last, after the counts have been
  // compared.
  void TearDown() override {
    runner_.reset();
    agents_.reset();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    processCounts now = snapshot();
    // Threads, descriptors and children may disappear from /proc a little later than the objects
    // that owned them, so the counts get up to ten seconds of real time to return to the baseline.
    // A real leak costs the full wait and then fails.
    while (!(now == before_) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
      now = snapshot();
    }
    EXPECT_EQ(now.threads, before_.threads) << "threads left behind";
    EXPECT_EQ(now.fds, before_.fds) << "descriptors left behind";
    EXPECT_EQ(now.children, before_.children) << "children left behind";
    tmp_.reset();
  }

  // Assigning the new runner destroys the one before, which closes and joins its run; a reference
  // from an earlier call is dead afterwards. The fake clock is used only if useFakeClock_ was set
  // before this call. The home folder defaults to one inside the work folder, so a test does not
  // touch the transcripts under the real $HOME.
  PtyRunner& runner(PtyRunnerTimings t = {}) {
    if (!t.clock && useFakeClock_) t.clock = &clock_;
    if (t.homeDir.empty()) t.homeDir = (work_ / "home").string();
    runner_ = std::make_unique<PtyRunner>(t);
    return *runner_;
  }
  // Puts fake programs with these names in place for the test. A second call replaces the first
  // set, so a test keeps the returned reference and changes its behaviour through SetScenario.
  FakeAgentDir& agents(std::vector<std::string> names = {"claude", "codex", "prog"}) {
    agents_ = std::make_unique<FakeAgentDir>(std::move(names));
    return *agents_;
  }
  // The common request: session "s1", which the expected log lines name, run in the test's own
  // folder. Tests change single fields afterwards.
  ExecRequest request(std::string command) {
    ExecRequest req;
    req.SessionID = "s1";
    req.Command = std::move(command);
    req.CWD = work_.string();
    req.Mode = kModePty;
    return req;
  }
  // Polls the collected events and returns the first match in arrival order, counting from skip.
  // Events that came before the call match as well, so a test that reuses events_ for another run
  // clears it first. The deadline runs on real time even when the runner is on the fake clock. On
  // timeout the failure is recorded and nullptr comes back, so callers check the result before
  // they read it.
  protocol::EventPtr waitFor(const std::function<bool(const protocol::EventValue&)>& pred,
                             size_t skip = 0) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto evs = events_.Events();
      for (size_t i = skip; i < evs.size(); ++i) {
        if (pred(*evs[i])) return evs[i];
      }
      std::this_thread::sleep_for(2ms);
    }
    ADD_FAILURE() << "timed out; events: " << ::testing::PrintToString(summaries());
    return nullptr;
  }
  protocol::EventPtr waitSummary(const std::string& prefix) {
    return waitFor([&](const protocol::EventValue& e) { return summary(e).starts_with(prefix); });
  }
  // Reports a timeout by returning false and records no failure, so the call belongs inside
  // ASSERT_TRUE or EXPECT_TRUE. The condition is looked at before the deadline, which means one
  // that already holds returns at once.
  template <class Pred>
  bool waitUntil(Pred pred, std::chrono::seconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  std::vector<std::string> summaries() {
    std::vector<std::string> out;
    for (const auto& e : events_.Events()) out.push_back(summary(*e));
    return out;
  }
  // Adds the result of the prefix test as 0 or 1. The prefix "error " carries its space so that it
  // stands for the whole kind.
  size_t count(const std::string& prefix) {
    size_t n = 0;
    for (const auto& s : summaries()) n += s.starts_with(prefix);
    return n;
  }
  std::vector<std::string> logsWith(std::string_view part) {
    std::vector<std::string> out;
    for (const auto& l : logs_.Lines()) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  // Compares whole arguments and respects case, so "--PERMISSION-MODE" does not count as
  // "--permission-mode".
  bool hasArg(const testing::FakeRecord& rec, const std::string& arg) {
    return std::find(rec.args.begin(), rec.args.end(), arg) != rec.args.end();
  }
  // Running, not a zombie waiting for its reaper.
  static bool pidAlive(int pid) {
    // A process that is gone has no stat file; the text is then empty, no ")" is found and the
    // answer is false. For "7 (sh) Z 1" the ")" is at index 5, so index 7 holds the state "Z" and
    // a zombie counts as dead too.
    if (pid <= 0) return false;
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), {});
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  }

  // Members are destroyed in reverse order, so the clock and the event collector, which a runner
  // points to, are declared before runner_ and outlive it even if TearDown did not reset it.
  util::FakeClock clock_;
  bool useFakeClock_ = false;
  testutil::Collector events_;
  testing::LogCapture logs_;
  std::unique_ptr<testing::TempDir> tmp_;
  fs::path work_;
  std::unique_ptr<FakeAgentDir> agents_;
  std::unique_ptr<PtyRunner> runner_;
  processCounts before_;
};

// Two kinds of early failure: a request without a needed field, which gives an error and no event
// at all, and a child that cannot be started, which gives an error and exactly one error event.
// Each of the first two requests lacks a single field, so the order of the two checks is not fixed
// here.
TEST_F(PtyRunnerTest, RequiredFieldsAndStartFailures) {
  auto& r = runner();
  ExecRequest req = request("echo hi");
  req.SessionID.clear();
  auto st = r.Run(nullptr, req, events_.Sink());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "session id is required");
  req = request("");
  st = r.Run(nullptr, req, events_.Sink());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "command is required");
  EXPECT_TRUE(events_.Events().empty());

  // A working folder that does not exist fails the start of every kind of child.
  struct Row {
    // The prefix shows which way Run chose. Resuming without a print flag has a text of its own,
    // while the one-shot stream run and the interactive stream session share one.
    std::string command, prefix;
  } rows[] = {{"echo hi", "start pty command: "},
              {"claude --resume abc", "start claude resume interactive command: "},
              {"claude --resume abc --print", "start claude stream command: "},
              {"claude", "start claude stream command: "}};
  // The fake claude can be found, which leaves the working folder as the cause of the failed
  // start.
  agents({"claude"});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    testutil::Collector evs;
    PtyRunner one;
    ExecRequest bad = request(row.command);
    bad.CWD = (work_ / "missing").string();
    auto got = one.Run(util::Background(), bad, evs.Sink());
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Message().starts_with(row.prefix)) << got.error().Message();
    std::vector<std::string> errors;
    // A failed start must not look like a run: no starting phase and no session state may be sent,
    // only the one error whose text begins like the one Run returns.
    for (const auto& e : evs.Events()) {
      EXPECT_FALSE(e->Get<protocol::RuntimePhaseEvent>());
      EXPECT_FALSE(e->Get<protocol::SessionStateEvent>());
      if (const auto* er = e->Get<protocol::ErrorEvent>()) errors.push_back(er->Message);
    }
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with(row.prefix)) << errors[0];
  }
}

// Compares the full event list of a plain child, in order, so an extra or misplaced event fails as
// well. An exit code of 3 shows up three times: as the code in the finishing log event, as an
// error event before the closing state, and as Run's own error "exit status 3". The last row has
// no execution id and gets no started or finished log events.
TEST_F(PtyRunnerTest, PlainChildEventsExitCodesAndInput) {
  struct Row {
    std::string scenario, execID, input;
    std::vector<std::string> want;
    std::string err;
  } rows[] = {
      {"readline\nout got it\nexit 0\n",
       "exec-1",
       "secret\n",
       {"session_state active command started", "log started||prog", "log stdout|stdout|got it",
        "log finished|||0", "session_state closed command finished"},
       ""},
      {"out bad\nexit 3\n",
       "exec-2",
       "",
       {"session_state active command started", "log started||prog", "log stdout|stdout|bad",
        "log finished|||3", "error command exited with code 3",
        "session_state closed command finished with error"},
       "exit status 3"},
      {"exit 0\n",
       "",
       "",
       {"session_state active command started", "session_state closed command finished"},
       ""},
  };
  auto& fake = agents();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.scenario);
    fake.SetScenario(row.scenario);
    testutil::Collector evs;
    PtyRunner r;
    ExecRequest req = request("prog");
    req.Meta().ExecutionID = row.execID;
    // Run blocks until the child ends, and the first child ends only after it has read a line, so
    // Run needs a thread of its own while the test writes.
    std::promise<std::string> done;
    std::thread t([&] {
      auto st = r.Run(util::Background(), req, evs.Sink());
      done.set_value(st ? "" : st.error().Message());
    });
    if (!row.input.empty()) {
      // Input goes to the child as soon as it runs, unchanged; a plain child is never "ready".
      ASSERT_TRUE(waitUntil([&] { return r.Flags().hasWriter; }));
      EXPECT_FALSE(r.CanAcceptInteractiveInput());
      ASSERT_TRUE(r.Write(nullptr, row.input));
    }
    auto f = done.get_future();
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    t.join();
    EXPECT_EQ(f.get(), row.err);
    std::vector<std::string> got;
    for (const auto& e : evs.Events()) got.push_back(summary(*e));
    EXPECT_EQ(got, row.want);
    if (!row.input.empty()) {
      // The fake records the line without its newline; that the input arrives as typed is the
      // point, since the resumed text mode would turn the line end into a carriage return.
      EXPECT_EQ(fake.Record().inputs, std::vector<std::string>{"secret"});
    }
    // By the time Run has returned, its clean-up must have let go of the child and of the writer.
    auto flags = r.Flags();
    EXPECT_TRUE(flags.closed);
    EXPECT_FALSE(flags.hasWriter);
    EXPECT_FALSE(flags.hasChild);
  }
  // Typed text of a plain program is never logged, only its size.
  for (const auto& l : logsWith("runner write")) {
    // "secret" has six letters and the newline makes seven, hence the expected size.
    EXPECT_EQ(l.find("secret"), std::string::npos) << l;
    EXPECT_NE(l.find("bytes=7"), std::string::npos) << l;
  }
}

// Close must end the child and the process the child started, and the caller must see a normal
// finish: Run without an error, no error event, and a last state of "command finished". The rows
// cover the plain, resumed text, one-shot stream, interactive stream and app-server ways.
TEST_F(PtyRunnerTest, CloseEndsEveryPathWithItsChildren) {
  // The fake records its pid, starts a grandchild that keeps the output open and sleeps.
  const std::string sleeper = "record\nspawn 60\nsleep 60000\n";
  // The app-server way needs a child that answers the handshake and the first turn before it goes
  // quiet; a plain sleeper would leave the run stuck in its start.
  const std::string codexSleeper =
      "record\nrpc-handshake\nrpc-answer turn/start\nspawn 60\n"
      "sleep 60000\n";
  struct Row {
    std::string command, scenario;
    std::string waitFor;  // an event that shows the run is up
  } rows[] = {
      {"prog", sleeper, "session_state active"},
      {"claude --resume abc", sleeper, "session_state active"},
      {"claude --resume abc --print", sleeper, "session_state active"},
      {"claude", sleeper, "prompt 等待输入"},
      {"codex say hi", codexSleeper, "session_state active"},
      // Closed while the first turn is still being started: turn/start is never answered.
      {"codex say hi", "record\nrpc-handshake\nspawn 60\nsleep 60000\n", "session_state active"},
  };
  auto& fake = agents();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    fake.SetScenario(row.scenario);
    auto& r = runner();
    // Without this, the wait below would be satisfied by the previous row's events and Close could
    // come before this row's child is up.
    events_.Clear();
    runTask run(r, request(row.command), events_.Sink());
    ASSERT_TRUE(waitSummary(row.waitFor));
    // The start event may come before the fake has started its own child. Closing that early would
    // leave no grandchild to check, and children[0] below would not exist.
    ASSERT_TRUE(waitUntil([&] { return !fake.Record().children.empty(); }));
    auto rec = fake.Record();
    if (row.command == "prog") {
      // A plain child keeps no request: its reference names the shell and its arguments.
      auto ref = r.ProcessRef();
      EXPECT_EQ(ref.Source, "pty");
      EXPECT_EQ(ref.ExecutionID, "");
      EXPECT_TRUE(ref.Command.ends_with(" prog")) << ref.Command;
      EXPECT_GT(ref.RootPID, 0);
      EXPECT_EQ(ref.CWD, work_.string());
    }
    ASSERT_TRUE(r.Close());
    EXPECT_EQ(run.Result(), "");
    // Both pids are polled because the end of a killed process can become visible a moment after
    // Run has returned.
    EXPECT_TRUE(waitUntil([&] { return !pidAlive(rec.pid) && !pidAlive(rec.children[0]); }))
        << "the child or its child survived";
    auto all = summaries();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), "session_state closed command finished");
    EXPECT_EQ(count("error "), 0u) << ::testing::PrintToString(all);
    runner_.reset();
  }
}

TEST_F(PtyRunnerTest, ACancelledRunReportsNothingAfterItReturned) {
  // The caller of Run may free what its sink points at once Run returned, so the task that
  // reports the killed child's exit must be through by then.
  struct Row {
    // Three moments for the cancel: an interactive session waiting for its first input, one in the
    // middle of an answer, and a lazy Codex run whose app-server was started by the input.
    std::string command, scenario;
    std::string afterInput;  // what shows "hello" was taken; empty: no input
  } rows[] = {
      {"claude", "record\nsleep 60000\n", ""},
      {"claude",
       "record\nclaude-init\nclaude-expect-user hello\nclaude-text Hi there\nsleep 60000\n",
       "Hi there"},
      {"codex", "record\nrpc-handshake\nrpc-answer turn/start\nsleep 60000\n",
       "session_state active command started"},
  };
  auto& fake = agents();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command + ": " + row.scenario);
    fake.SetScenario(row.scenario);
    auto& r = runner();
    std::atomic<bool> returned{false};
    std::atomic<int> late{0};
    testutil::Collector seen;
    // Wraps the collector's sink and counts what arrives after Run has returned. The flag is set
    // by the thread that called Run, directly after the call, so an event counted as late really
    // came after the return.
    EventSink sink = [&, inner = seen.Sink()](const protocol::EventPtr& ev) {
      if (returned.load()) late.fetch_add(1);
      inner(ev);
    };
    // Searches this test's own collector, which waitSummary does not look at, and accepts the text
    // anywhere in a summary because the agent's words stand in the middle of it.
    auto seenSummary = [&](const std::string& part) {
      return waitUntil([&] {
        for (const auto& e : seen.Events())
          if (summary(*e).find(part) != std::string::npos) return true;
        return false;
      });
    };
    auto [ctx, cancel] = util::WithCancel(util::Background());
    std::promise<void> ended;
    std::thread run([&, ctx = ctx] {
      (void)r.Run(ctx, request(row.command), sink);
      returned.store(true);
      ended.set_value();
    });
    // The outcome is kept in a variable instead of being asserted here: leaving the test early
    // would destroy a joinable thread and terminate the program. The run is cancelled and joined
    // first, and only then is up checked.
    bool up = seenSummary("prompt 等待输入");
    if (up && !row.afterInput.empty())
      up = r.Write(nullptr, "hello") && seenSummary(row.afterInput);
    cancel();
    auto done = ended.get_future();
    EXPECT_EQ(done.wait_for(20s), std::future_status::ready) << "Run did not return";
    run.join();
    ASSERT_TRUE(up) << ::testing::PrintToString(seen.Summaries());
    // Every task of the runner ends with it.
    runner_.reset();
    // Read after the runner is gone, since no task is left by then that could still raise the
    // count.
    EXPECT_EQ(late.load(), 0) << ::testing::PrintToString(seen.Summaries());
  }
}

// Tells the ways apart by what reaches the child and the sink. The stream-JSON arguments mark both
// stream ways, and the THINKING state marks the interactive one. "--resume abc --print" is the
// one-shot run, while the same line with "-p" goes to the interactive session.
TEST_F(PtyRunnerTest, DispatchByCommandLine) {
  struct Row {
    std::string command;
    bool streamFlags;  // started with the stream-JSON flags
    bool thinking;     // the interactive session's "检查环境..." agent state
    std::string mode;  // --permission-mode appended by the resumed text mode
  } rows[] = {
      {"claude --resume abc", false, false, "--permission-mode"},
      {"claude --resume abc --print", true, false, ""},
      {"claude --resume abc -p", true, true, ""},
      {"claude", true, true, ""},
      {"claude --resume abc --PERMISSION-MODE auto", false, false, ""},
  };
  auto& fake = agents();
  // This child records its arguments and ends, so Run returns by itself and can be called on the
  // test's thread.
  fake.SetScenario("record\n");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    testutil::Collector evs;
    PtyRunner r;
    ExecRequest req = request(row.command);
    req.PermissionMode = "default";
    auto st = r.Run(util::Background(), req, evs.Sink());
    EXPECT_TRUE(st) << st.error().Message();
    auto rec = fake.Record();
    EXPECT_EQ(hasArg(rec, "stream-json"), row.streamFlags);
    bool thinking = false;
    for (const auto& e : evs.Events()) {
      if (const auto* a = e->Get<protocol::AgentStateEvent>()) {
        // Each agent state event overwrites the result, so the last one decides.
        thinking = a->State == "THINKING" && a->Message == "检查环境..." &&
                   a->Base.Meta.ClaudeLifecycle == "starting" && a->Base.Meta.Engine == "claude";
      }
    }
    EXPECT_EQ(thinking, row.thinking);
    if (!row.mode.empty()) {
      // Exactly one, so the flag is neither left out nor appended twice.
      size_t n = std::count(rec.args.begin(), rec.args.end(), "--permission-mode");
      EXPECT_EQ(n, 1u);
    }
    // Only the upper-case row gets here. Its flag is recognised regardless of case, so the runner
    // adds none of its own, and the exact comparison in hasArg does not find the lower-case form.
    if (row.command.find("PERMISSION") != std::string::npos) {
      EXPECT_FALSE(hasArg(rec, "--permission-mode"));
    }
    fake.SetScenario("record\n");
  }
}

// In the resumed text mode line ends become carriage returns, and a question read from the output
// turns into a permission prompt. The fake reads two lines first, then asks without ending its
// line, and its third read takes the answer.
TEST_F(PtyRunnerTest, ResumedTextModeSendsCarriageReturnsAndAnswersTextPrompts) {
  auto& fake = agents();
  fake.SetScenario(
      "readline\n"
      "readline\n"
      "outraw Overwrite notes.txt? [y/N]\n"
      "readline\n"
      "out done\n");
  auto& r = runner();
  runTask run(r, request("claude --resume abc"), events_.Sink());
  ASSERT_TRUE(waitSummary("session_state active"));
  EXPECT_TRUE(r.CanAcceptInteractiveInput());
  ASSERT_TRUE(r.Write(nullptr, "continue\n"));
  ASSERT_TRUE(r.Write(nullptr, "again\r\n"));
  auto prompt = waitSummary("prompt Overwrite");
  ASSERT_TRUE(prompt);
  EXPECT_EQ(summary(*prompt),
            "prompt Overwrite notes.txt? [y/N]|y,n|permission|__text_permission_prompt__");
  EXPECT_TRUE(r.HasPendingPermissionRequest());
  EXPECT_EQ(r.CurrentPermissionRequestID(), "__text_permission_prompt__");
  // An unknown decision is refused without using up the prompt: the valid answer that follows
  // still finds it pending. That answer, "  Approve ", is trimmed and lower-cased before it is
  // matched and reaches the child as "y".
  auto bad = r.WritePermissionResponse(nullptr, "yes");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "permission decision must be one of: approve, deny");
  ASSERT_TRUE(r.WritePermissionResponse(nullptr, "  Approve "));
  EXPECT_FALSE(r.HasPendingPermissionRequest());
  EXPECT_EQ(run.Result(), "");
  // "continue\n" and "again\r\n" both arrive with one "\r" at the end, so an existing carriage
  // return is not doubled. The answer to the prompt is recorded as a bare "y".
  EXPECT_EQ(fake.Record().inputs, (std::vector<std::string>{"continue\r", "again\r", "y"}));
  auto all = summaries();
  EXPECT_EQ(all.back(), "session_state closed command finished");
  // The answer ends the prompt's line: the child's next output continues it.
  EXPECT_NE(std::find(all.begin(), all.end(), "log stdout|stdout|Overwrite notes.txt? [y/N]done"),
            all.end())
      << ::testing::PrintToString(all);
  // Later answers find nothing pending and nothing running.
  auto after = r.WritePermissionResponse(nullptr, "approve");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "no active pty session");
}

// What a runner that has run nothing answers. Empty input is refused before the session is looked
// for, since there is no session here either and the message is still about the data. Asking for
// the context window is no error: the answer just says that it is not known.
TEST_F(PtyRunnerTest, InputToAFinishedOrMissingRun) {
  auto& r = runner();
  auto st = r.Write(nullptr, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "input data is required");
  st = r.Write(nullptr, "hi");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no active pty session");
  auto p = r.WritePermissionResponse(nullptr, "deny");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "no active pty session");
  EXPECT_FALSE(r.Compact(nullptr));
  EXPECT_EQ(r.Compact(nullptr).error().Message(), "no active codex session");
  auto usage = r.ContextWindowUsage(nullptr);
  ASSERT_TRUE(usage);
  EXPECT_FALSE(usage->Known);
  EXPECT_EQ(r.ProcessRef(), (ProcessRef{0, "", "", "", "pty"}));
}

// One session through two turns, the first approved and the second denied. An approval sends the
// tool's own input back to the agent unchanged; a denial sends a fixed text. The session id and
// the closing state are then checked again after Close.
TEST_F(PtyRunnerTest, InteractiveStreamSessionTakesInputAndAnswersControlRequests) {
  auto& fake = agents();
  fake.SetScenario(
      "record\n"
      "claude-init\n"
      "claude-expect-user hello\n"
      "claude-text Hi there\n"
      "claude-permission req-1 Bash {\"command\":\"touch x\"}\n"
      "claude-result Done.\n"
      "claude-expect-user second\n"
      "claude-permission req-2 Write {\"file_path\":\"y\"}\n"
      "claude-result Refused.\n"
      "waiteof\n");
  auto& r = runner();
  ExecRequest req = request("claude");
  req.PermissionMode = "default";
  runTask run(r, req, events_.Sink());
  auto ready = waitSummary("prompt 等待输入");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->Meta().BlockingKind, "ready");
  EXPECT_EQ(ready->Meta().ClaudeLifecycle, "waiting_input");
  EXPECT_TRUE(r.CanAcceptInteractiveInput());
  ASSERT_TRUE(r.Write(nullptr, "hello"));
  ASSERT_TRUE(waitFor([](const protocol::EventValue& e) {
    return e.Get<protocol::PromptRequestEvent>() && e.Meta().BlockingKind == "permission";
  }));
  EXPECT_EQ(r.CurrentPermissionRequestID(), "req-1");
  ASSERT_TRUE(r.WritePermissionResponse(nullptr, "approve"));
  EXPECT_FALSE(r.HasPendingPermissionRequest());
  // Waits until the agent has taken the first answer before the second input is written, so the
  // fake meets the lines in the order its scenario expects.
  ASSERT_TRUE(waitUntil([&] { return fake.Record().Values("claude-control").size() == 1; }));
  ASSERT_TRUE(r.Write(nullptr, "second"));
  // Polls the pending id instead of waiting for a prompt event, because the first permission
  // prompt is still in events_ and would match at once.
  ASSERT_TRUE(waitUntil([&] { return r.CurrentPermissionRequestID() == "req-2"; }));
  ASSERT_TRUE(r.WritePermissionResponse(nullptr, "deny"));
  ASSERT_TRUE(waitUntil([&] { return fake.Record().Values("claude-control").size() == 2; }));
  auto controls = fake.Record().Values("claude-control");
  EXPECT_EQ(controls[0], "allow {\"command\":\"touch x\"}");
  EXPECT_EQ(controls[1], "deny Permission denied by user");
  EXPECT_EQ(r.ClaudeSessionID(), "fake-claude-session");
  auto ref = r.ProcessRef();
  EXPECT_EQ(ref.Source, "claude");
  EXPECT_EQ(ref.Command, "claude");
  EXPECT_GT(ref.RootPID, 0);
  auto rec = fake.Record();
  for (const char* a : {"--print", "--verbose", "--input-format", "--permission-prompt-tool"}) {
    EXPECT_TRUE(hasArg(rec, a)) << a;
  }
  ASSERT_TRUE(r.Close());
  EXPECT_EQ(run.Result(), "");
  EXPECT_EQ(summaries().back(), "session_state closed command finished");
  EXPECT_EQ(r.ClaudeSessionID(), "fake-claude-session");  // kept after the clean-up
  EXPECT_EQ(count("phase engine_starting|正在启动 Claude..."), 1u);
}

// What the user types reaches the log only masked: the secret-looking parts of input to an
// agent, input typed at a password prompt as a whole, and output that repeats them.
TEST_F(PtyRunnerTest, LogLinesMaskWhatTheUserTypes) {
  auto& fake = agents();
  const std::string typed =
      "use --token tok-1 and password=pw-2, Authorization: Bearer b-3, api_key: k-4 "
      "--password=pw-5 secret=s-6";
  // The first six are parts of the typed line, each in another notation; the last one is typed at
  // the password prompt and has no marker that could give it away.
  const std::vector<std::string> secrets = {"tok-1", "pw-2", "b-3",    "k-4",
                                            "pw-5",  "s-6",  "hunter2"};
  // The two scenarios are bound to program names, so that one fake folder serves the claude run
  // and the plain one.
  fake.SetScenario("claude-init\nclaude-expect-user\nclaude-result ok\nwaiteof\n", "claude");
  fake.SetScenario(
      "out login --token tok-1 password=pw-2\noutraw Password: \nreadline\nout welcome\n"
      "exit 0\n",
      "prog");
  {
    auto& r = runner();
    runTask run(r, request("claude"), events_.Sink());
    ASSERT_TRUE(waitSummary("prompt 等待输入"));
    ASSERT_TRUE(r.Write(nullptr, typed));
    ASSERT_TRUE(waitUntil([&] { return fake.Record().Values("claude-user").size() == 1; }));
    EXPECT_EQ(fake.Record().Values("claude-user")[0], typed);  // the agent gets it whole
    ASSERT_TRUE(r.Close());
  }
  {
    auto& r = runner();
    ExecRequest req = request("prog");
    // The waiting-for-a-secret state is kept by session id, so this run takes an id of its own and
    // does not mix with "s1" above.
    req.SessionID = "s-prompt";
    runTask run(r, req, events_.Sink());
    ASSERT_TRUE(waitUntil([] { return util::SessionAwaitsSecret("s-prompt"); }));
    // At a password prompt the whole input is hidden, since "hunter2" shows no sign of being a
    // secret. Input to the agent keeps its harmless words and loses only the marked parts.
    EXPECT_EQ(util::InputLogPreview("s-prompt", "hunter2\n"), "<redacted>");
    ASSERT_TRUE(r.Write(nullptr, "hunter2\n"));
    // Nothing echoed the answer: the rest of the prompt's line follows.
    ASSERT_TRUE(waitSummary("log stdout|stdout|Password: welcome"));
    EXPECT_FALSE(util::SessionAwaitsSecret("s-prompt"));  // the prompt has been answered
    EXPECT_EQ(run.Result(), "");
  }
  EXPECT_EQ(fake.Record().inputs, std::vector<std::string>{"hunter2"});
  // Guards against passing for the wrong reason: if one of these lines were no longer logged, the
  // search for secrets below would find nothing and still succeed. Each kind must therefore
  // appear, and at least one of its lines must carry the mask.
  for (const char* line :
       {"claude stream writer received input", "runner write requested: sessionID=s1",
        "runner writing to active session: sessionID=s1",
        "read output chunk: sessionID=s-prompt"}) {
    auto lines = logsWith(line);
    ASSERT_FALSE(lines.empty()) << line;
    size_t masked = 0;
    for (const auto& l : lines) masked += l.find("<redacted>") != std::string::npos;
    EXPECT_GT(masked, 0u) << line;
  }
  for (const auto& l : logs_.Lines()) {
    for (const auto& secret : secrets) EXPECT_EQ(l.find(secret), std::string::npos) << l;
  }
}

// With an initial input the session does not announce that it waits, because the agent is busy at
// once. The single ready prompt expected here comes from the reader after the first result; a
// second one would mean that Run announced too.
TEST_F(PtyRunnerTest, InitialInputIsSentInPlaceOfTheReadyPrompt) {
  auto& fake = agents();
  fake.SetScenario("claude-expect-user first words\nclaude-result ok\nwaiteof\n");
  auto& r = runner();
  ExecRequest req = request("claude");
  req.InitialInput = "first words";
  runTask run(r, req, events_.Sink());
  ASSERT_TRUE(waitUntil([&] { return fake.Record().Values("claude-user").size() == 1; }));
  ASSERT_TRUE(waitSummary("prompt 等待输入"));  // the reader's prompt after the result
  ASSERT_TRUE(r.Close());
  EXPECT_EQ(run.Result(), "");
  // Only the reader's ready prompt (after the result); Run sent none of its own.
  EXPECT_EQ(count("prompt 等待输入"), 1u);
  EXPECT_EQ(summaries().front(), "agent_state THINKING");
}

TEST_F(PtyRunnerTest, InputTypedWhileClaudeStartsIsDelivered) {
  // On a fake clock the settling pause never ends unless the test moves the clock, so input
  // typed before the child starts waits in the starting window; the child then starts, and the
  // writer it installs must take the waiting input.
  useFakeClock_ = true;
  auto& fake = agents();
  fake.SetScenario("claude-expect-user early\nclaude-result ok\nwaiteof\n");
  auto& r = runner();
  std::promise<std::string> written;
  std::thread writerTask;
  std::atomic<bool> started{false};
  EventSink sink = [&](const protocol::EventPtr& e) {
    events_.Sink()(e);
    // This event is sent before the child starts. The sink holds up Run's thread until the other
    // thread's write has set its two timers, so the write is certain to be waiting when the start
    // goes on. The exchange lets only the first such event start the thread.
    if (e->Get<protocol::AgentStateEvent>() && !started.exchange(true)) {
      writerTask = std::thread([&] {
        auto st = r.Write(nullptr, "early");
        written.set_value(st ? "" : st.error().Message());
      });
      // The write waits for readiness: its deadline and its tick are set on the clock.
      ASSERT_TRUE(testing::WaitForTimers(clock_, 2));
    }
  };
  runTask run(r, request("claude"), sink);
  // The child started: its writer is in place, the 50 ms pause has not passed.
  ASSERT_TRUE(waitUntil([&] { return r.Flags().hasWriter && !r.Flags().awaitingReadyPrompt; }));
  // The writer exists, but the settling pause is still open, and until it ends the session does
  // not count as ready for input.
  EXPECT_FALSE(r.CanAcceptInteractiveInput());
  // One tick of the waiting write is 20 ms and the settling pause is 50 ms, so this wakes the
  // write and leaves the pause unfinished. It thus shows that a waiting write needs only the
  // writer, not the full readiness.
  clock_.Advance(20ms);  // the waiting write looks again
  auto f = written.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(f.get(), "");
  ASSERT_TRUE(waitUntil([&] { return fake.Record().Values("claude-user").size() == 1; }));
  EXPECT_EQ(fake.Record().Values("claude-user")[0], "early");
  // Stopped within the settling pause: the run ends with the context's error and never
  // announced "command started".
  ASSERT_TRUE(r.Close());
  EXPECT_EQ(run.Result(), "context canceled");
  EXPECT_EQ(count("session_state active command started"), 0u);
  // Joined after Result on purpose: writerTask was assigned on Run's thread, and that thread has
  // been joined by then.
  writerTask.join();
}

// The one-shot stream run on the test's own thread. A clean end closes normally; exit code 2 gives
// an error event, an error state and the error "exit status 2".
TEST_F(PtyRunnerTest, StreamRunEndsAndExitCodes) {
  struct Row {
    std::string scenario, err;
    std::vector<std::string> tail;
  } rows[] = {
      {"record\nclaude-init\nclaude-result fine\n", "", {"session_state closed command finished"}},
      {"claude-init\nexit 2\n",
       "exit status 2",
       {"error command exited with code 2", "session_state closed command finished with error"}},
  };
  auto& fake = agents();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.scenario);
    fake.SetScenario(row.scenario);
    testutil::Collector evs;
    PtyRunner r;
    auto st = r.Run(util::Background(), request("claude --resume abc --print"), evs.Sink());
    EXPECT_EQ(st ? "" : st.error().Message(), row.err);
    std::vector<std::string> all;
    for (const auto& e : evs.Events()) all.push_back(summary(*e));
    // Makes sure that the tail can be cut off the end of the list, and that further events besides
    // the first phase came before it.
    ASSERT_GE(all.size(), row.tail.size() + 2);
    EXPECT_EQ(all[0], "phase engine_starting|正在启动 Claude...");
    EXPECT_EQ(std::vector<std::string>(all.end() - row.tail.size(), all.end()), row.tail);
    // A second run of the same runner resumes the agent's own session.
    if (row.err.empty()) {
      testutil::Collector again;
      // This command line names no session. The runner kept the id from the first run, adds
      // "--resume" with it and announces a resumption instead of a start.
      auto st2 = r.Run(util::Background(), request("claude -p go"), again.Sink());
      EXPECT_TRUE(st2);
      size_t phases = 0;
      for (const auto& e : again.Events()) {
        phases += summary(*e) == "phase engine_starting|正在恢复 Claude 会话...";
      }
      EXPECT_EQ(phases, 1u);
      auto rec = fake.Record();
      auto it = std::find(rec.args.begin(), rec.args.end(), "--resume");
      ASSERT_NE(it, rec.args.end());
      EXPECT_EQ(*(it + 1), "abc");  // the id the agent reported in the first run
    }
  }
}

// First the four ways to start the app-server at once, then the lazy start, then a lazy run that
// is closed before it got input.
TEST_F(PtyRunnerTest, CodexPathsAndTheLazyStart) {
  auto& fake = agents();
  struct Row {
    // The first prompt can come from the command line or from the initial input, which is trimmed;
    // the thread to resume can come from the command line or from the request's metadata.
    std::string command, initialInput, resume;
    std::string wantFirstMethod;  // thread/start or thread/resume
    std::string wantTurnText;     // "" when no turn is started at once
    std::string wantThread;       // the thread resumed
  } rows[] = {
      {"codex fix the bug", "", "", "thread/start", "fix the bug", ""},
      {"codex", "  from input  ", "", "thread/start", "from input", ""},
      {"codex resume t-9", "", "", "thread/resume", "", "t-9"},
      {"codex", "", "t-7", "thread/resume", "", "t-7"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command + "|" + row.initialInput + "|" + row.resume);
    fake.SetScenario(row.wantTurnText.empty() ? "rpc-handshake\nrpc-drain\n"
                                              : "rpc-handshake\nrpc-answer turn/start\n"
                                                "rpc-drain\n");
    events_.Clear();
    auto& r = runner();
    ExecRequest req = request(row.command);
    req.InitialInput = row.initialInput;
    req.Meta().ResumeSessionID = row.resume;
    runTask run(r, req, events_.Sink());
    ASSERT_TRUE(waitSummary("session_state active"));
    // The wait is for one message fewer than want: 2 when only a thread is opened, 3 when a turn
    // follows. That is just enough for inputs[1], the thread call, and inputs[2], the turn, to
    // exist when they are parsed.
    size_t want = row.wantTurnText.empty() ? 3 : 4;
    ASSERT_TRUE(waitUntil([&] { return fake.Record().inputs.size() >= want - 1; }));
    auto inputs = fake.Record().inputs;
    auto second = boost::json::parse(inputs[1]);
    EXPECT_EQ(second.at("method").as_string(), row.wantFirstMethod);
    if (!row.wantThread.empty()) {
      EXPECT_EQ(second.at("params").at("threadId").as_string(), row.wantThread);
    }
    if (!row.wantTurnText.empty()) {
      auto turn = boost::json::parse(inputs[2]);
      EXPECT_EQ(turn.at("method").as_string(), "turn/start");
      EXPECT_EQ(turn.at("params").at("input").at(0).at("text").as_string(), row.wantTurnText);
    }
    EXPECT_TRUE(r.CanAcceptInteractiveInput());
    EXPECT_EQ(r.ProcessRef().Source, "codex");
    if (!row.wantTurnText.empty()) {
      ASSERT_TRUE(waitUntil([&] { return r.HasActiveTurn(); }));
    }
    ASSERT_TRUE(r.Close());
    EXPECT_EQ(run.Result(), "");
    EXPECT_EQ(summaries().back(), "session_state closed command finished");
    EXPECT_EQ(count("error "), 0u);
  }

  // codex alone: "等待输入" at once, blank input starts nothing, the first text starts Codex.
  fake.SetScenario("rpc-handshake\nrpc-answer turn/start\nrpc-drain\n");
  events_.Clear();
  auto& r = runner();
  auto [ctx, cancel] = util::WithCancel(util::Background());
  runTask run(r, request("codex"), events_.Sink(), ctx);
  auto prompt = waitSummary("prompt 等待输入");
  ASSERT_TRUE(prompt);
  EXPECT_EQ(prompt->Meta().Engine, "codex");
  EXPECT_EQ(prompt->Meta().BlockingKind, "ready");
  EXPECT_TRUE(r.Flags().lazyStart);
  EXPECT_TRUE(r.StartsOnFirstInput());
  EXPECT_FALSE(r.CanAcceptInteractiveInput());
  // Blank input is accepted without an error but starts nothing: the run stays lazy and the fake
  // has received no message.
  ASSERT_TRUE(r.Write(nullptr, "  \n "));
  EXPECT_TRUE(r.Flags().lazyStart);
  EXPECT_TRUE(fake.Record().inputs.empty());
  ASSERT_TRUE(r.Write(nullptr, "hello codex"));
  // Write returns only after the lazy state has ended, so the flags can be checked without
  // polling.
  EXPECT_FALSE(r.Flags().lazyStart);
  EXPECT_FALSE(r.StartsOnFirstInput());
  EXPECT_TRUE(r.Flags().hasCodexSession);
  // Three messages: the first of the handshake, the one that opens the thread, and the turn that
  // carries the typed text.
  ASSERT_TRUE(waitUntil([&] { return fake.Record().inputs.size() >= 3; }));
  auto turn = boost::json::parse(fake.Record().inputs[2]);
  EXPECT_EQ(turn.at("params").at("input").at(0).at("text").as_string(), "hello codex");
  ASSERT_TRUE(r.Close());
  EXPECT_EQ(run.Result(), "");
  cancel();

  // Closed before its first input, the lazy run waits for its context.
  events_.Clear();
  auto& lazy = runner();
  auto [ctx2, cancel2] = util::WithCancel(util::Background());
  runTask waiting(lazy, request("codex"), events_.Sink(), ctx2);
  ASSERT_TRUE(waitSummary("prompt 等待输入"));
  ASSERT_TRUE(lazy.Close());
  // Close has no process to end here, so Run goes on waiting. The context has to be cancelled, and
  // the run then ends with the context's error instead of the normal finish of a started one.
  EXPECT_FALSE(waiting.Done());
  cancel2();
  EXPECT_EQ(waiting.Result(), "context canceled");
}

// An app-server that exits with code 2 must be reported alike whether Run started it or the first
// input did. In the lazy case the write itself succeeds, and the exit reaches the caller through
// Run.
TEST_F(PtyRunnerTest, CodexChildExitingWithCode2) {
  auto& fake = agents();
  fake.SetScenario("rpc-handshake\nrpc-answer turn/start\nexit 2\n");
  auto& r = runner();
  auto st = r.Run(util::Background(), request("codex go"), events_.Sink());
  ASSERT_FALSE(st);
  auto all = summaries();
  auto err = std::find(all.begin(), all.end(), "error command exited with code 2");
  ASSERT_NE(err, all.end()) << ::testing::PrintToString(all);
  // The search starts at the error event, so the closing state has to come after it.
  EXPECT_NE(std::find(err, all.end(), "session_state closed command finished with error"),
            all.end());

  // Started lazily by the first input, the same end: Run returns the exit.
  events_.Clear();
  auto& lazy = runner();
  runTask run(lazy, request("codex"), events_.Sink());
  ASSERT_TRUE(waitSummary("prompt 等待输入"));
  ASSERT_TRUE(lazy.Write(nullptr, "go"));
  EXPECT_EQ(run.Result(), "exit status 2");
  all = summaries();
  err = std::find(all.begin(), all.end(), "error command exited with code 2");
  ASSERT_NE(err, all.end()) << ::testing::PrintToString(all);
  EXPECT_NE(std::find(err, all.end(), "session_state closed command finished with error"),
            all.end());
}

TEST_F(PtyRunnerTest, TranscriptRewrittenAfterAStreamRunOnlyForASafeID) {
  auto& fake = agents();
  const fs::path home = work_ / "home";
  const fs::path projects = home / ".claude" / "projects" /
                            claudeProjectFolderName(resolveClaudeWorkingDir(work_.string()));
  fs::create_directories(projects);
  const std::string line = "{\"type\":\"user\",\"message\":\"hi\"}\n";
  // The transcript holds a queue record, a blank line and a user message. The rewrite drops the
  // first two, puts a permission-mode and a file-history-snapshot record in front and keeps the
  // user message as it was, which makes three lines again.
  std::ofstream(projects / "abc.jsonl") << "{\"type\":\"queue-operation\"}\n\n" << line;
  // Seen from the project's folder, "../../outside" climbs over the folder and over "projects" and
  // lands on this file. It must stay unchanged in the second half of the test.
  std::ofstream(home / ".claude" / "outside.jsonl") << line;

  fake.SetScenario("claude-init\nclaude-result ok\n");  // reports the session id "abc"
  ASSERT_TRUE(
      runner().Run(util::Background(), request("claude --resume abc --print"), events_.Sink()));
  std::ifstream f(projects / "abc.jsonl");
  std::vector<std::string> got;
  for (std::string l; std::getline(f, l);) got.push_back(l);
  // Counted before indexing, since the checks below read got[0] to got[2].
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0].starts_with("{\"type\":\"permission-mode\""));
  EXPECT_TRUE(got[1].starts_with("{\"type\":\"file-history-snapshot\""));
  EXPECT_EQ(got[2] + "\n", line);

  // An agent that names its session "../../outside" gets no file rewritten.
  fake.SetScenario(
      "claude-out {\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"../../outside\"}\n"
      "claude-out {\"type\":\"result\",\"subtype\":\"success\",\"result\":\"ok\","
      "\"session_id\":\"../../outside\"}\n");
  ASSERT_TRUE(
      runner().Run(util::Background(), request("claude --resume abc --print"), events_.Sink()));
  // The odd id is still reported to callers as the agent gave it; it is just not used to name a
  // file, and one log line says that the rewrite was skipped.
  EXPECT_EQ(runner_->ClaudeSessionID(), "../../outside");
  std::ifstream o(home / ".claude" / "outside.jsonl");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(o), {}), line);
  EXPECT_EQ(logsWith("normalize jsonl skipped").size(), 1u);
}

// ---- the stall watchdog on a fake clock ---------------------------------------------------

class StallWatchdogTest : public PtyRunnerTest {
 protected:
  // Set before the test calls runner(), because that is where the clock is chosen. The fixture's
  // own deadlines stay on real time.
  void SetUp() override {
    PtyRunnerTest::SetUp();
    useFakeClock_ = true;
  }
  // Moves the clock in 10 s ticks, waiting after each until the watchdog is waiting again.
  void ticks(int n) {
    // Advancing before the watchdog has set its first timer would move the time without firing it,
    // and the count of ticks would be off by one.
    ASSERT_TRUE(waitUntil([&] { return runner_->Flags().stallWatchdogArmed > 0; }));
    for (int i = 0; i < n; ++i) {
      // The counter is read before the clock moves, so a higher value proves that the watchdog has
      // handled this tick and set the next one. Both fields come from one Flags call, which shows
      // them at the same moment. A closed runner sets no more ticks, so closing ends the wait too.
      uint64_t armed = runner_->Flags().stallWatchdogArmed;
      clock_.Advance(10s);
      ASSERT_TRUE(waitUntil([&] {
        auto f = runner_->Flags();
        return f.stallWatchdogArmed > armed || f.closed;
      }));
      if (runner_->Flags().closed) return;
    }
  }
  // The text of the first error event, or "" when none was sent.
  std::string abortMessage() {
    for (const auto& e : events_.Events()) {
      if (const auto* er = e->Get<protocol::ErrorEvent>()) return er->Message;
    }
    return "";
  }
};

// Follows a silence in ticks of 10 s: 5 ticks are 50 s and bring nothing, the 6th reaches the 60 s
// warning, the 9th the 90 s one, the 11th at 110 s leaves the run open and the 12th closes it at
// 120 s. No tool is running, so the longer limit of 600 s does not apply. The caller sees an error
// event but a normal end of Run.
TEST_F(StallWatchdogTest, WarnsTwiceThenClosesTheSilentAgent) {
  auto& fake = agents();
  fake.SetScenario("sleep 60000\n");
  auto& r = runner();
  runTask run(r, request("claude --resume abc"), events_.Sink());
  ASSERT_TRUE(waitSummary("session_state active"));
  ticks(5);
  EXPECT_TRUE(logsWith("(warn1)").empty());
  ticks(1);  // 60 s
  EXPECT_EQ(logsWith("stall watchdog: silence 1m0s (warn1) sessionID=s1").size(), 1u);
  ticks(3);  // 90 s
  EXPECT_EQ(logsWith("(warn2)").size(), 1u);
  EXPECT_EQ(logsWith("stall watchdog: silence 1m30s (warn2) sessionID=s1").size(), 1u);
  ticks(2);
  EXPECT_FALSE(r.Flags().closed);
  ticks(1);  // 120 s
  EXPECT_EQ(run.Result(), "");
  EXPECT_EQ(abortMessage(), "AI 长时间无响应（120 秒），已自动停止。请重新发送请求。");
  EXPECT_EQ(
      logsWith("aborting runner due to 2m0s of silence: sessionID=s1 toolRunning=false").size(),
      1u);
  EXPECT_EQ(summaries().back(), "session_state closed command finished");
  EXPECT_EQ(logsWith("(warn1)").size(), 1u);
}

TEST_F(StallWatchdogTest, OutputResetsAndAWaitingAgentIsNeverCut) {
  auto& fake = agents();
  // Output, then a prompt (the agent waits for the user), then silence after the user's input.
  fake.SetScenario("readline\nout working\nreadline\noutraw ❯ \nreadline\nsleep 60000\n");
  auto& r = runner();
  runTask run(r, request("claude --resume abc"), events_.Sink());
  ASSERT_TRUE(waitSummary("session_state active"));
  ticks(7);  // 70 s: warn1 given
  EXPECT_EQ(logsWith("(warn1)").size(), 1u);
  ASSERT_TRUE(r.Write(nullptr, "go\n"));
  ASSERT_TRUE(waitSummary("log stdout|stdout|working"));
  // The output came at the 70 s mark, so the silence counts from there and six more ticks make 60
  // s. The first warning is given a second time, which shows that output also resets which
  // warnings have been sent.
  ticks(6);  // a new silence of 60 s warns again
  EXPECT_EQ(logsWith("(warn1)").size(), 2u);
  ASSERT_TRUE(r.Write(nullptr, "more\n"));
  ASSERT_TRUE(waitUntil([&] { return r.Flags().stallWatchdogPaused; }));
  // 360 ticks of 10 s are 3600 s, far beyond the 120 s limit. A paused watchdog keeps setting its
  // timer, which is why ticks can still count on it, but it neither warns nor closes.
  ticks(360);  // an hour of waiting for the user
  EXPECT_FALSE(r.Flags().closed);
  EXPECT_EQ(logsWith("(warn2)").size(), 0u);
  ASSERT_TRUE(r.Write(nullptr, "last\n"));  // the clock starts again at 0
  EXPECT_FALSE(r.Flags().stallWatchdogPaused);
  // Counted from the last input, 11 ticks are 110 s and the 12th reaches the limit. If the hour of
  // waiting counted, the first of them would already close the run.
  ticks(11);
  EXPECT_FALSE(r.Flags().closed);
  ticks(1);
  EXPECT_EQ(run.Result(), "");
  // Matches any length from 120 to 129 seconds, so the exact second is left open here.
  EXPECT_TRUE(abortMessage().starts_with("AI 长时间无响应（12"));
}

TEST_F(StallWatchdogTest, CodexApprovalPausesTheWatchdogUntilAnswered) {
  auto& fake = agents();
  fake.SetScenario(
      "rpc-handshake\nrpc-answer turn/start\n"
      "rpc-request 0 item/commandExecution/requestApproval "
      "{\"threadId\":\"thread-1\",\"turnId\":\"turn-1\",\"itemId\":\"i1\",\"reason\":\"ok?\","
      "\"command\":\"touch f\",\"cwd\":\"/p\"}\n"
      "rpc-expect-answer 0\n"
      "rpc-drain\n");
  auto& r = runner();
  runTask run(r, request("codex do it"), events_.Sink());
  ASSERT_TRUE(waitFor([](const protocol::EventValue& e) {
    return e.Get<protocol::PromptRequestEvent>() && e.Meta().BlockingKind == "permission";
  }));
  EXPECT_TRUE(r.HasPendingPermissionRequest());
  // The id of the server's request is the number 0, which must come through as the text "0" and
  // not be taken for an absent id.
  EXPECT_EQ(r.CurrentPermissionRequestID(), "0");
  // 30 ticks are 300 s, well over the limit, so the run survives only because the open approval
  // pauses the watchdog.
  ticks(30);  // five minutes of deciding
  EXPECT_FALSE(r.Flags().closed) << "the run was closed while the user decided";
  EXPECT_TRUE(abortMessage().empty());
  ASSERT_TRUE(r.WritePermissionResponse(nullptr, "approve"));
  // The fourth message is the answer to the approval, after the handshake, the thread and the
  // turn. Once it is sent, the silence counts from zero again: 110 s pass, 120 s close the run.
  ASSERT_TRUE(waitUntil([&] { return fake.Record().inputs.size() >= 4; }));
  EXPECT_FALSE(r.HasPendingPermissionRequest());
  ticks(11);
  EXPECT_FALSE(r.Flags().closed);
  ticks(1);  // 120 s after the answer
  EXPECT_EQ(run.Result(), "");
  EXPECT_EQ(abortMessage(), "AI 长时间无响应（120 秒），已自动停止。请重新发送请求。");
}

TEST(PtyRunnerHelpers, MultiCloserClosesAllAndReportsTheFirstFailure) {
  struct rec final : platform::Closer {
    // Notes its id when closed and fails on request, so the test sees the order of the calls and
    // which failure is passed on.
    rec(std::vector<int>* o, int i, bool f) : order(o), id(i), fail(f) {}
    std::vector<int>* order;
    int id;
    bool fail;
    util::Status Close() override {
      order->push_back(id);
      if (fail) return util::Fail("close " + std::to_string(id));
      return util::Ok();
    }
  };
  EXPECT_EQ(multiCloser({nullptr, nullptr}), nullptr);
  std::vector<int> order;
  // Closers 2 and 3 both fail. The result must name 2, the first failure, and the order 1, 2, 3
  // shows that closing went on after it; the nullptr in between is passed over.
  auto c =
      multiCloser({std::make_shared<rec>(&order, 1, false), nullptr,
                   std::make_shared<rec>(&order, 2, true), std::make_shared<rec>(&order, 3, true)});
  ASSERT_TRUE(c);
  auto st = c->Close();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "close 2");
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace quarvel::engine
