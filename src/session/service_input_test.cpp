/*
 * Drives a service with fake runners through what happens to a run once it exists: text input,
 * stop, resume, compaction, permission, review and plan decisions, and permission modes. A test
 * queues a fake runner, starts a run so that the service's factory hands that runner out, then
 * calls the service and compares what the runner received with the events the log collected. Runs
 * live on tasks of their own, so tests wait for a runner to start before acting on it and use
 * Cleanup to wait for those tasks before final checks. Text expected in an error is the service's
 * mapped text, which can differ from what the runner returned.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "session/service.h"
#include "session/service_test_util.h"

namespace quarvel::session {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using namespace session::fake;

// Member order matters here: the log is declared after the service and so destroyed before it,
// while a run's task may still emit into the log. The destructor's Cleanup ends those tasks while
// all members are alive.
class ServiceInputTest : public ::testing::Test {
 protected:
  // The poll interval drops from 20 ms to 1 ms and the long waits to 2 s, so a passing test barely
  // waits and a broken one fails within seconds.
  ServiceInputTest() {
    ServiceOptions opts;
    opts.timings.runnerStartWait = 2s;
    opts.timings.interactiveWait = 2s;
    opts.timings.pollInterval = 1ms;
    opts.timings.resumedInputReadyTimeout = 2s;
    // The factories are matched by position to NewExecRunner and NewPtyRunner; swapped, a pty
    // request would draw from the exec queue.
    service = NewService("s1", {exec.Factory(), pty.Factory()}, opts);
  }
  ~ServiceInputTest() override {
    // Cleanup blocks until every execution task has ended, so the fakes are told to finish first.
    exec.FinishAll();
    pty.FinishAll();
    service->Cleanup();
  }

  // Starts a pty run on runner and waits until it runs.
  template <class R>
  std::shared_ptr<R> startPty(std::string command = "claude", protocol::RuntimeMeta meta = {}) {
    // Queued before Execute, because the service asks the factory for a runner during that call;
    // this way the test holds the same object the service drives.
    auto runner = pty.Add<R>();
    ExecuteRequest req;
    req.Meta = meta;
    req.Command = std::move(command);
    req.Mode = engine::kModePty;
    // EXPECT is used because a gtest ASSERT returns void and cannot stand in a function with a
    // result. No sink is set on the service, so the log given here stays the target of the run's
    // later events, even when a later call passes a null emitter.
    EXPECT_TRUE(service->Execute(ctx, "s1", req, log.Sink()));
    EXPECT_TRUE(runner->WaitStarted());
    // Execute emits the controller's start events before it returns, so clearing here leaves a
    // test with just the events its own calls cause.
    log.Clear();
    return runner;
  }

  // Declared ahead of the service so that they outlive it: the service holds factories obtained
  // from these queues.
  RunnerQueue exec, pty;
  ServicePtr service;
  EventLog log;
  util::ContextPtr ctx = util::Background();
};

// Leaves the metadata empty, which keeps such a request from changing the slot's metadata.
InputRequest input(std::string data) {
  InputRequest r;
  r.Data = std::move(data);
  return r;
}

// Taking input moves the controller to THINKING, and that event goes to the emitter given to
// SendInput.
TEST_F(ServiceInputTest, InputReachesTheRunner) {
  auto runner = startPty<FullFakeRunner>();
  ASSERT_TRUE(service->SendInput(ctx, "s1", input("hello"), log.Sink()));
  EXPECT_THAT(runner->Writes(), ElementsAre("hello"));  // no newline added
  EXPECT_THAT(log.Summary(), ElementsAre("agent_state:THINKING:思考中"));
}

// A command and an engine alone do not count as something to merge. Once the request also has a
// source and a permission mode, the whole metadata is taken over, command and engine included.
TEST_F(ServiceInputTest, InputMetadataMergesOnlyWhenItCarriesSomething) {
  auto runner = startPty<FullFakeRunner>("bash");
  std::string before = service->RuntimeSnapshot().ActiveMeta.Command;
  InputRequest onlyCommand = input("x");
  onlyCommand.Meta.Command = "other";
  onlyCommand.Meta.Engine = "codex";
  ASSERT_TRUE(service->SendInput(ctx, "s1", onlyCommand, nullptr));
  EXPECT_EQ(service->RuntimeSnapshot().ActiveMeta.Command, before);
  EXPECT_EQ(service->RuntimeSnapshot().ActiveMeta.Engine, "");

  // Copied from the refused request, so the added source and mode are the sole reason the command
  // "other" and the engine now get through.
  InputRequest withSource = onlyCommand;
  withSource.Meta.Source = "skill";
  withSource.Meta.PermissionMode = "config";
  ASSERT_TRUE(service->SendInput(ctx, "s1", withSource, nullptr));
  protocol::RuntimeMeta m = service->RuntimeSnapshot().ActiveMeta;
  EXPECT_EQ(m.Command, "other");
  EXPECT_EQ(m.Engine, "codex");
  EXPECT_EQ(m.Source, "skill");
  EXPECT_EQ(m.PermissionMode, "config");  // normalised for the Codex engine of the request
  // One entry in total: the first input, whose metadata was ignored, pushed no mode to the runner,
  // and neither did the start of the "bash" run.
  EXPECT_THAT(runner->Modes(), ElementsAre("config"));
}

// Runner errors become the fixed values by identity first, then by their texts.
TEST_F(ServiceInputTest, InputErrorMapping) {
  struct Row {
    util::Error err;
    std::string want;
  };
  std::vector<Row> rows;
  rows.push_back({util::Error::Of(engine::ErrInputNotSupported), "input not supported"});
  // The mapped error replaces the wrapped one, so the "write" prefix is gone from what the caller
  // sees.
  rows.push_back({util::Wrap("write", util::Error::Of(ErrNoActiveRunner)), "no active runner"});
  rows.push_back({util::Errorf("no active pty session: gone"), "no active runner"});
  // This text is matched by case: the capitalised form is not recognised and passes through
  // unchanged, while the lower-case row above maps even with ": gone" after it.
  rows.push_back({util::Errorf("No Active PTY Session"), "No Active PTY Session"});
  rows.push_back({util::Errorf("claude: No conversation found with session ID abc"),
                  "resume conversation not found"});
  rows.push_back({util::Wrap("x", util::Error::Of(ErrRunnerNotInteractive)),
                  "runner is not ready for interactive input"});
  rows.push_back({util::Errorf("pty: runner is not ready for interactive input yet"),
                  "runner is not ready for interactive input"});
  // An error that matches neither an identity nor a known text reaches the caller as it is.
  rows.push_back({util::Errorf("broken pipe"), "broken pipe"});
  // Identity comes first: a not-supported error that talks of a conversation stays itself.
  rows.push_back({util::Wrap("no conversation found with session id",
                             util::Error::Of(engine::ErrInputNotSupported)),
                  "input not supported"});
  auto runner = startPty<FullFakeRunner>();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.err.Message());
    runner->SetWriteHook(
        [&](util::ContextPtr, std::string_view) -> util::Status { return util::Fail(r.err); });
    util::Status st = service->SendInput(ctx, "s1", input("x"), log.Sink());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), r.want);
  }
  // A failed write must not announce THINKING, so after all rows the log is still empty.
  EXPECT_EQ(log.Size(), 0u);
}

// Separates two refusals a caller must tell apart: an empty slot gives ErrNoActiveRunner, while a
// live run that takes no input gives the runner's own "input not supported".
TEST_F(ServiceInputTest, InputWithoutARunner) {
  util::Status st = service->SendInput(ctx, "s1", input("x"), log.Sink());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNoActiveRunner));
  // A one-shot run takes no input.
  auto runner = exec.Add<PlainFakeRunner>();
  runner->SetWriteHook([](util::ContextPtr, std::string_view) -> util::Status {
    return util::Fail(engine::ErrInputNotSupported);
  });
  ExecuteRequest req;
  req.Command = "ls";
  req.Mode = engine::kModeExec;
  ASSERT_TRUE(service->Execute(ctx, "s1", req, nullptr));
  ASSERT_TRUE(runner->WaitStarted());
  st = service->SendInput(ctx, "s1", input("x"), nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "input not supported");
}

// With an empty slot, stopping fails and emits nothing. With a run, it closes the runner, frees
// the slot before returning and emits the stopped state followed by IDLE.
TEST_F(ServiceInputTest, StopActive) {
  EventLog idle;
  util::Status st = service->StopActive("s1", idle.Sink());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no active runner");
  EXPECT_EQ(idle.Size(), 0u);

  protocol::RuntimeMeta meta;
  // Given at the start so that the stop event can be checked to carry the id of the run it ended.
  meta.ExecutionID = "exec-1";
  auto runner = startPty<FullFakeRunner>("bash", meta);
  ASSERT_TRUE(service->StopActive("s1", log.Sink()));
  EXPECT_TRUE(runner->Closed());
  EXPECT_FALSE(service->IsRunning());
  EXPECT_THAT(log.Summary(), ElementsAre("session_state:stopped", "agent_state:IDLE:空闲"));
  auto stopped = log.Events()[0]->Get<protocol::SessionStateEvent>();
  EXPECT_EQ(stopped->Message, "已停止当前运行");
  EXPECT_EQ(stopped->Base.Meta.ExecutionID, "exec-1");
  // The stopped run's own task adds nothing, but a run error is still forwarded.
  service->Cleanup();
  // Cleanup has waited for the run's task, so no event can still be on its way and the count is
  // final.
  EXPECT_EQ(log.Size(), 2u);
}

TEST_F(ServiceInputTest, RunErrorAfterStopIsStillForwarded) {
  auto runner = startPty<FullFakeRunner>("bash");
  // Closing the runner makes its run end with this error, which the run's task then reports.
  runner->closeResult = util::Fail("signal: killed");
  ASSERT_TRUE(service->StopActive("s1", log.Sink()));
  service->Cleanup();
  // The error comes from the run's own task, so it may come before or after the stop events.
  std::vector<std::string> got = log.Summary();
  // The size is fixed first, then the error is taken out wherever it stands, which leaves the
  // order of the two stop events to be checked on its own.
  ASSERT_EQ(got.size(), 3u);
  auto error = std::find(got.begin(), got.end(), "error:signal: killed");
  ASSERT_NE(error, got.end());
  got.erase(error);
  EXPECT_THAT(got, ElementsAre("session_state:stopped", "agent_state:IDLE:空闲"));
}

// With no live runner, SendInputOrResume starts a new run from the resume id, waits for it to
// start and accept input, and then writes the text unchanged.
TEST_F(ServiceInputTest, ResumeThenDeliver) {
  // A stopped claude session with a known resume id.
  protocol::RuntimeMeta meta;
  meta.ResumeSessionID = "conv-1";
  auto first = startPty<FullFakeRunner>("claude", meta);
  ASSERT_TRUE(service->StopActive("s1", nullptr));
  // Waits for the stopped run's task, so that nothing of the first run overlaps with the resumed
  // one.
  service->Cleanup();

  auto resumed = pty.Add<FullFakeRunner>();
  // Ready once started: the delivery waits for the run to start first.
  resumed->onRun = [](FakeRunnerCore& r) { static_cast<FullFakeRunner&>(r).acceptsInput = true; };
  ExecuteRequest execReq;
  execReq.Command = "claude";
  execReq.Mode = engine::kModePty;
  execReq.PermissionMode = "default";
  execReq.Meta.ResumeSessionID = "conv-1";
  InputRequest in = input("continue\n");
  ASSERT_TRUE(service->SendInputOrResume(ctx, "s1", execReq, in, log.Sink()));
  EXPECT_THAT(resumed->Writes(), ElementsAre("continue\n"));
  engine::ExecRequest run = resumed->Request();
  // The plain "claude" of the request is rebuilt: the resume id goes in first, then the flags for
  // streamed JSON input and output and for permission prompts over stdio.
  EXPECT_EQ(run.Command,
            "claude --resume conv-1 --print --verbose --output-format stream-json "
            "--input-format stream-json --permission-prompt-tool stdio");
  EXPECT_EQ(run.PermissionMode, "default");
  // The resume path hands the mode to the runner twice, while a plain claude start does it once,
  // as the "auto" entry in PermissionDecisions shows.
  EXPECT_THAT(resumed->Modes(), ElementsAre("default", "default"));
  Snapshot s = service->RuntimeSnapshot();
  EXPECT_EQ(s.ActiveMeta.ResumeSessionID, "conv-1");
  EXPECT_EQ(s.ActiveMeta.PermissionMode, "default");
  // The log is not cleared after this start, so it holds an event from the start of the resumed
  // run as well as the one the delivered input causes.
  EXPECT_THAT(log.Summary(),
              ElementsAre("agent_state:THINKING:思考中", "agent_state:THINKING:思考中"));
}

// Text typed right after the agent's start was asked for, before the runner has its input open:
// the text waits for the starting runner and reaches it, instead of a resume that the held slot
// refuses with "another command is already running".
// Types "first" through SendInputOrResume while the runner refuses input as not open yet, then
// sets open; what the runner took once open is returned beside the result.
struct TypedEarly {
  util::Status st = util::Ok();
  // Proves that the text really was tried too early. Without it a test could pass merely because
  // the runner opened before the first attempt.
  bool refused = false;
  std::vector<std::string> delivered;
};
// The flag is the fake's own, passed by reference, so setting it changes at the same moment what
// the runner reports about itself and what the write hook accepts.
template <class R>
TypedEarly typeWhileTheRunnerOpens(ServicePtr& service, util::ContextPtr ctx, R& runner,
                                   const ExecuteRequest& execReq, std::atomic<bool>& open) {
  std::mutex mu;
  std::condition_variable cv;
  TypedEarly out;
  // Runs on the typing thread. The mutex covers the flag, the refusal and the delivered texts, so
  // an attempt falls wholly before or wholly after the opening.
  runner.SetWriteHook([&](util::ContextPtr, std::string_view data) -> util::Status {
    std::lock_guard lk(mu);
    if (!open) {
      out.refused = true;
      cv.notify_all();
      // SendInput maps this text to "no active runner", the same answer an empty slot gives,
      // although the slot is held; that is what could wrongly lead to a second run.
      return util::Fail("no active pty session");
    }
    out.delivered.emplace_back(data);
    return util::Ok();
  });
  // Needs a thread of its own because the call returns only after delivery or a timeout, and this
  // thread has to open the runner in the meantime.
  std::thread typing(
      [&] { out.st = service->SendInputOrResume(ctx, "s1", execReq, input("first"), nullptr); });
  {
    std::unique_lock lk(mu);
    // Bounded, so a refusal that never comes ends in a failed check by the caller and not in a
    // hang; the runner is opened either way so that the typing thread can finish.
    cv.wait_for(lk, 10s, [&] { return out.refused; });
    open = true;
  }
  // The result is written by the typing thread, so it may be read only after the join.
  typing.join();
  // The hook refers to the mutex, condition variable and result of this function, so it must be
  // gone before they go out of scope.
  runner.SetWriteHook(nullptr);
  return out;
}

TEST_F(ServiceInputTest, InputToARunnerStillStartingWaitsForIt) {
  protocol::RuntimeMeta meta;
  meta.ResumeSessionID = "conv-1";
  auto runner = startPty<FullFakeRunner>("claude", meta);
  ExecuteRequest execReq;
  execReq.Command = "claude";
  execReq.Mode = engine::kModePty;
  execReq.Meta.ResumeSessionID = "conv-1";
  auto typed = typeWhileTheRunnerOpens(service, ctx, *runner, execReq, runner->acceptsInput);
  ASSERT_TRUE(typed.refused);
  ASSERT_TRUE(typed.st) << typed.st.error().Message();
  EXPECT_THAT(typed.delivered, ElementsAre("first"));
  // The one runner made is that of startPty.
  EXPECT_EQ(pty.Made(), 1);  // no second run was tried
}

// A Codex runner starts its agent with the first input and reports no input as accepted before:
// text typed while its run is still being set up waits for the run, then starts it.
TEST_F(ServiceInputTest, InputToARunnerThatStartsOnItsFirstInputIsDeliveredOnceItIsSetUp) {
  // This fake lacks the permission and compaction sides of the full one; what opens here is its
  // readiness to start on a first input, while acceptsInput stays false to the end. A wait that
  // looked at acceptsInput alone would time out.
  auto runner = startPty<FakeRunner<FakeInteractive, FakeFirstInputStarter>>("codex");
  ExecuteRequest execReq;
  execReq.Command = "codex";
  execReq.Mode = engine::kModePty;
  auto typed = typeWhileTheRunnerOpens(service, ctx, *runner, execReq, runner->startsOnFirstInput);
  ASSERT_TRUE(typed.refused);
  ASSERT_TRUE(typed.st) << typed.st.error().Message();
  EXPECT_FALSE(runner->acceptsInput);
  EXPECT_THAT(typed.delivered, ElementsAre("first"));
  EXPECT_EQ(pty.Made(), 1);
}

// Each request misses one condition for a resume: the first has an id but the mode exec, the
// second is pty but has no id. Both fail as if there were simply no runner, and no runner is made.
TEST_F(ServiceInputTest, ResumeRefused) {
  ExecuteRequest execReq;
  execReq.Command = "claude";
  execReq.Mode = engine::kModeExec;
  execReq.Meta.ResumeSessionID = "conv-1";
  util::Status st = service->SendInputOrResume(ctx, "s1", execReq, input("x"), log.Sink());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNoActiveRunner));
  // Without a resume id.
  execReq.Mode = engine::kModePty;
  execReq.Command = "codex";
  execReq.Meta.ResumeSessionID = "";
  st = service->SendInputOrResume(ctx, "s1", execReq, input("x"), log.Sink());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNoActiveRunner));
  EXPECT_EQ(pty.Made(), 0);
}

TEST_F(ServiceInputTest, ResumedRunnerThatNeverBecomesReady) {
  ServiceOptions opts;
  // Nothing ever sets acceptsInput on this runner, so the wait runs to its end; 30 ms keeps that
  // short.
  opts.timings.interactiveWait = 30ms;
  opts.timings.pollInterval = 1ms;
  // The new service takes the same queues, so runners added to the fixture still reach it, and the
  // fixture's destructor cleans it up in place of the old one.
  service = NewService("s1", {exec.Factory(), pty.Factory()}, opts);
  auto resumed = pty.Add<FullFakeRunner>();
  ExecuteRequest execReq;
  execReq.Command = "codex";
  execReq.Mode = engine::kModePty;
  execReq.Meta.ResumeSessionID = "t1";
  util::Status st = service->SendInputOrResume(ctx, "s1", execReq, input("x"), log.Sink());
  ASSERT_TRUE(resumed->WaitStarted());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "runner is not ready for interactive input");
  // Codex takes the resume as a subcommand, unlike the --resume flag used for claude.
  EXPECT_EQ(resumed->Request().Command, "codex resume t1");
  // The run was started but the text is not written to it: a failed wait ends the delivery before
  // any write.
  EXPECT_TRUE(resumed->Writes().empty());
}

TEST_F(ServiceInputTest, WaitForInteractive) {
  util::Status st = service->waitForInteractive(ctx);  // empty slot: at once
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNoActiveRunner));
  auto runner = startPty<FullFakeRunner>();
  runner->acceptsInput = true;
  EXPECT_TRUE(service->waitForInteractive(ctx));
  EXPECT_TRUE(service->waitForRunnerStart(ctx));
}

TEST_F(ServiceInputTest, DeliveryDeadline) {
  ServiceOptions opts;
  // Limits the delivery itself, a separate wait from those for the start and for readiness, which
  // this runner passes at once.
  opts.timings.resumedInputReadyTimeout = 10ms;
  opts.timings.pollInterval = 1ms;
  service = NewService("s1", {exec.Factory(), pty.Factory()}, opts);
  auto runner = startPty<FullFakeRunner>();
  runner->acceptsInput = true;
  // A write that waits until its context ends.
  runner->SetWriteHook([](util::ContextPtr c, std::string_view) -> util::Status {
    // Blocks until the deadline of the context it was given, then returns that context's own
    // error, so the test sees which deadline the service reports and how.
    c->Wait();
    return util::Fail(*c->Err());
  });
  util::Status st = service->sendInputWhenRunnerReady(ctx, "s1", input("x"), nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "runner did not become ready before timeout");
  // The caller's own deadline is passed on as it is.
  auto [callerCtx, cancel] = util::WithTimeout(util::Background(), 5ms);
  // The caller's 5 ms end before the service's 10 ms, so the plain context error comes back and
  // not the readiness message of the first call.
  st = service->sendInputWhenRunnerReady(callerCtx, "s1", input("x"), nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "context deadline exceeded");
  cancel();
}

// Goes from an empty slot through a runner without compaction and a failing one to a success; the
// failures with a live runner leave no event behind.
TEST_F(ServiceInputTest, Compaction) {
  // No runner and no resume id.
  util::Status st = service->Compact(ctx, "s1", {}, log.Sink());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no active runner");

  // A runner without the capability.
  auto plain = exec.Add<PlainFakeRunner>();
  ExecuteRequest req;
  req.Command = "ls";
  req.Mode = engine::kModeExec;
  ASSERT_TRUE(service->Execute(ctx, "s1", req, nullptr));
  ASSERT_TRUE(plain->WaitStarted());
  st = service->Compact(ctx, "s1", {}, log.Sink());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "input not supported");
  plain->Finish();
  // The slot must be free before the next start, or Execute would refuse it with "another command
  // is already running".
  ASSERT_TRUE(Eventually([&] { return !service->IsRunning(); }));

  // A Claude run answers that it has no Codex session.
  auto claude = startPty<FullFakeRunner>();
  // This text counts as having no runner, while the "busy" error below it is passed on word for
  // word.
  claude->compactResult = [] { return util::Fail("No active Codex session"); };
  st = service->Compact(ctx, "s1", {}, log.Sink());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no active runner");
  claude->compactResult = [] { return util::Fail("compact failed: busy"); };
  st = service->Compact(ctx, "s1", {}, log.Sink());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "compact failed: busy");

  claude->compactResult = nullptr;
  ASSERT_TRUE(service->Compact(ctx, "s1", {}, log.Sink()));
  protocol::RuntimeMeta m = service->RuntimeSnapshot().ActiveMeta;
  // A successful compaction marks the slot's metadata with "compact" as source and as all three
  // target fields.
  EXPECT_EQ(m.Source, "compact");
  EXPECT_EQ(m.Target, "compact");
  EXPECT_EQ(m.TargetType, "compact");
  EXPECT_EQ(m.TargetText, "compact");
  EXPECT_EQ(m.ClaudeLifecycle, "active");
  EXPECT_THAT(log.Summary(), ElementsAre("agent_state:THINKING:思考中"));
}

TEST_F(ServiceInputTest, CompactionResumesAStoppedSession) {
  protocol::RuntimeMeta meta;
  meta.ResumeSessionID = "th-1";
  meta.Engine = "codex";
  auto first = startPty<FullFakeRunner>("codex --model o3", meta);
  ASSERT_TRUE(service->StopActive("s1", nullptr));
  service->Cleanup();
  // What a loaded session tells the service about its agent.
  protocol::RuntimeMeta stored;
  // Carries no resume id, yet the command below resumes th-1: the merge keeps the id known from
  // the first run and adds the command to rebuild.
  stored.Command = "codex --model o3";
  stored.Engine = "codex";
  service->SyncRuntimeMeta(stored);
  auto resumed = pty.Add<FullFakeRunner>();
  // Set before the run starts, so the wait for readiness passes as soon as the runner is in place.
  resumed->acceptsInput = true;
  ASSERT_TRUE(service->Compact(ctx, "s1", {}, log.Sink()));
  EXPECT_EQ(resumed->compactCalls.load(), 1);
  ASSERT_TRUE(resumed->WaitStarted());
  // The resume goes directly after the program name, and the original arguments follow: "codex
  // --model o3" becomes "codex resume th-1 --model o3".
  EXPECT_EQ(resumed->Request().Command, "codex resume th-1 --model o3");
}

// An answer is accepted only while a request is pending, and an id in its metadata must match that
// request; a decision that names no id answers whatever is pending.
TEST_F(ServiceInputTest, PermissionDecisions) {
  auto runner = startPty<FullFakeRunner>();
  // Nothing pending.
  util::Status st = service->SendPermissionDecision(ctx, "s1", "approve", {}, log.Sink());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no pending control request");
  runner->SetPending("req-1");
  EXPECT_EQ(service->CurrentPermissionRequestID(""), "req-1");
  // A blank session id stands for the active session and spaces around an id are ignored, but
  // another session's id yields an empty answer.
  EXPECT_EQ(service->CurrentPermissionRequestID(" s1 "), "req-1");
  EXPECT_EQ(service->CurrentPermissionRequestID("other"), "");
  // Another request id than the pending one.
  protocol::RuntimeMeta meta;
  meta.Source = "permission-decision";
  meta.TargetText = "approve";
  meta.PermissionRequestID = "req-2";
  st = service->SendPermissionDecision(ctx, "s1", "approve", meta, log.Sink());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no pending control request");
  // Trimmed before the comparison, so it matches the pending "req-1" where "req-2" was refused.
  meta.PermissionRequestID = " req-1 ";
  meta.PermissionMode = "bypassPermissions";
  ASSERT_TRUE(service->SendPermissionDecision(ctx, "s1", "approve", meta, log.Sink()));
  EXPECT_EQ(runner->decisions, std::vector<std::string>{"approve"});
  EXPECT_THAT(runner->Modes(), ElementsAre("auto", "bypassPermissions"));  // "auto" from the start
  EXPECT_THAT(log.Summary(), ElementsAre("agent_state:THINKING:根据权限决策继续处理中"));
  // Without a request id, whatever is pending is answered.
  runner->SetPending("req-3");
  ASSERT_TRUE(service->SendPermissionDecision(ctx, "s1", "deny", {}, nullptr));
  EXPECT_EQ(runner->decisions.back(), "deny");
  // A runner that takes no permission answers.
  service->Cleanup();
  (void)startPty<FakeRunner<FakeInteractive>>();
  st = service->SendPermissionDecision(ctx, "s1", "approve", {}, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "input not supported");
}

// After an answered prompt the slot holds that prompt's request id and target; the next prompt
// keeps its own, so the gateway neither takes it for the answered one nor matches the old target.
TEST_F(ServiceInputTest, ANewPromptKeepsItsOwnRequestIdAfterADecision) {
  auto runner = startPty<FullFakeRunner>();
  runner->SetPending("req-1");
  protocol::RuntimeMeta decision;
  decision.Source = "permission-decision";
  decision.PermissionRequestID = "req-1";
  decision.TargetPath = "/w/old.txt";
  ASSERT_TRUE(service->SendPermissionDecision(ctx, "s1", "approve", decision, nullptr));
  // Confirms the starting point: without the old id in the slot, the cases below could not show
  // that a prompt's own id wins over it.
  ASSERT_EQ(service->RuntimeSnapshot().ActiveMeta.PermissionRequestID, "req-1");

  struct Case {
    std::string requestID, targetPath;
  };
  // The second prompt has no target path, and it must arrive empty and not be filled with the
  // slot's "/w/old.txt".
  const std::vector<Case> cases = {{"req-2", "/w/new.txt"}, {"req-3", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requestID);
    log.Clear();
    auto prompt = protocol::NewPromptRequestEvent("s1", "Claude wants to run Bash", {"y", "n"});
    prompt.Base.Meta.BlockingKind = "permission";
    prompt.Base.Meta.PermissionRequestID = c.requestID;
    prompt.Base.Meta.TargetPath = c.targetPath;
    runner->Emit(std::move(prompt));
    ASSERT_TRUE(log.WaitFor(1));
    // The runner's event is forwarded before the controller's events that follow from it, so the
    // prompt is the first entry.
    const auto forwarded = log.Events().front();
    ASSERT_EQ(forwarded->Kind(), protocol::EventKind::kPromptRequest);
    EXPECT_EQ(forwarded->Meta().PermissionRequestID, c.requestID);
    EXPECT_EQ(forwarded->Meta().TargetPath, c.targetPath);
    EXPECT_EQ(forwarded->Meta().BlockingKind, "permission");
    EXPECT_EQ(forwarded->Meta().Source, "permission-decision");  // the rest is the slot's
  }
}

// Permission answers go through the same kind of mapping as input errors. The upper-case row shows
// that the text about a missing conversation is matched without regard to case.
TEST_F(ServiceInputTest, PermissionAnswerErrorMapping) {
  auto runner = startPty<FullFakeRunner>();
  runner->SetPending("r");
  struct Row {
    util::Error err;
    std::string want;
  };
  const Row rows[] = {
      {util::Wrap("write", util::Error::Of(engine::ErrNoPendingControlRequest)),
       "no pending control request"},
      {util::Errorf("no active pty session"), "no active runner"},
      {util::Errorf("NO CONVERSATION FOUND WITH SESSION ID x"), "resume conversation not found"},
      {util::Errorf("runner is not ready for interactive input"),
       "runner is not ready for interactive input"},
  };
  for (const Row& r : rows) {
    runner->permissionResult = [&] { return util::Status(util::Fail(r.err)); };
    util::Status st = service->SendPermissionDecision(ctx, "s1", "approve", {}, nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), r.want);
  }
}

// A decision is trimmed and lower-cased before it is checked against accept, revert and revise. An
// accept of a review-only change sends the runner nothing but still moves the controller to
// THINKING.
TEST_F(ServiceInputTest, ReviewDecisions) {
  auto runner = startPty<FullFakeRunner>();
  ReviewDecisionRequest review;
  review.Decision = "  ";
  EXPECT_EQ(service->ReviewDecision(ctx, "s1", review, nullptr).error().Message(),
            "review decision is required");
  review.Decision = " ACCEPT ";
  review.IsReviewOnly = true;
  ASSERT_TRUE(service->ReviewDecision(ctx, "s1", review, log.Sink()));
  EXPECT_TRUE(runner->Writes().empty());
  EXPECT_THAT(log.Summary(), ElementsAre("agent_state:THINKING:思考中"));
  // IsReviewOnly is still set from above, yet a revert is written, since the agent has to undo
  // something.
  review.Decision = "revert";
  review.Meta.TargetPath = "a.go";
  ASSERT_TRUE(service->ReviewDecision(ctx, "s1", review, nullptr));
  EXPECT_THAT(runner->Writes(),
              ElementsAre("Review decision: REVERT.\nTarget: a.go.\nPlease drop the change and "
                          "restore the previous state before proceeding.\n"));
  EXPECT_EQ(service->RuntimeSnapshot().ActiveMeta.Source, "review-decision");
  EXPECT_EQ(service->RuntimeSnapshot().ActiveMeta.TargetText, "revert");
  review.IsReviewOnly = false;
  // A valid word for permission prompts but not for reviews, so it is refused.
  review.Decision = "approve";
  EXPECT_EQ(service->ReviewDecision(ctx, "s1", review, nullptr).error().Message(),
            "review decision must be one of: accept, revert, revise");
}

// A plan decision is free text: it is trimmed, keeps its case and gets a newline, so "  Yes, Go  "
// is written as "Yes, Go" plus a line end. Blank text is refused.
TEST_F(ServiceInputTest, PlanDecisions) {
  auto runner = startPty<FullFakeRunner>();
  PlanDecisionRequest plan;
  EXPECT_EQ(service->PlanDecision(ctx, "s1", plan, nullptr).error().Message(),
            "plan decision is required");
  plan.Decision = "  Yes, Go  ";
  plan.Meta.ResumeSessionID = " r1 ";
  ASSERT_TRUE(service->PlanDecision(ctx, "s1", plan, nullptr));
  EXPECT_THAT(runner->Writes(), ElementsAre("Yes, Go\n"));
  protocol::RuntimeMeta m = service->RuntimeSnapshot().ActiveMeta;
  EXPECT_EQ(m.Source, "plan-decision");
  EXPECT_EQ(m.TargetText, "Yes, Go");
  EXPECT_EQ(m.Command, "claude");
  EXPECT_EQ(m.ResumeSessionID, "r1");
}

TEST_F(ServiceInputTest, PermissionModes) {
  // Also with no runner, visible in the slot's metadata.
  service->UpdatePermissionMode(" bypassPermissions ");
  EXPECT_EQ(service->RuntimeSnapshot().ActiveMeta.PermissionMode, "bypassPermissions");
  EXPECT_EQ(service->ControllerSnapshot().ActiveMeta.PermissionMode, "bypassPermissions");
  // A mode that is not recognised falls back to "auto".
  service->UpdatePermissionMode("plan");
  EXPECT_EQ(service->RuntimeSnapshot().ActiveMeta.PermissionMode, "auto");
  service->UpdatePermissionModeForEngine(" config ", "Codex");
  EXPECT_EQ(service->RuntimeSnapshot().ActiveMeta.PermissionMode, "config");
  // "config" is kept for Codex alone, whose name is matched in any case; for claude the same mode
  // becomes "auto".
  service->UpdatePermissionModeForEngine("config", "claude");
  EXPECT_EQ(service->RuntimeSnapshot().ActiveMeta.PermissionMode, "auto");

  auto runner = startPty<FullFakeRunner>("bash");
  service->UpdatePermissionMode("default");
  EXPECT_THAT(runner->Modes(), ElementsAre("default"));

  protocol::RuntimeMeta sync;
  sync.PermissionMode = "config";
  sync.Engine = "codex";
  sync.ResumeSessionID = " th-9 ";
  sync.CWD = "/p";
  // One sync has to reach three places: the slot's metadata, the controller's and the live runner,
  // which receives "config" after its earlier "default".
  service->SyncRuntimeMeta(sync);
  Snapshot s = service->RuntimeSnapshot();
  EXPECT_EQ(s.ActiveMeta.PermissionMode, "config");
  EXPECT_EQ(s.ActiveMeta.CWD, "/p");
  EXPECT_EQ(s.ResumeSessionID, "th-9");
  EXPECT_EQ(service->ControllerSnapshot().ActiveMeta.PermissionMode, "config");
  EXPECT_THAT(runner->Modes(), ElementsAre("default", "config"));
}

TEST_F(ServiceInputTest, Queries) {
  ExecuteRequest req;
  req.Command = "claude";
  req.Mode = "exec";
  EXPECT_FALSE(service->CanResumeAISession(req));
  // The mode is compared without trimming, so the leading space is enough to refuse it.
  req.Mode = " pty";
  EXPECT_FALSE(service->CanResumeAISession(req));
  req.Mode = "pty";
  EXPECT_TRUE(service->CanResumeAISession(req));
  req.Command = "bash";
  EXPECT_FALSE(service->CanResumeAISession(req));
  EXPECT_FALSE(service->HasResumeSession(req));
  req.Meta.ResumeSessionID = "r";
  EXPECT_TRUE(service->HasResumeSession(req));

  auto answer = service->CurrentContextWindowUsage(ctx, "");
  ASSERT_TRUE(answer);
  // No runner is not an error here: the call succeeds and says that the usage is not known.
  EXPECT_FALSE(answer->Known);
  auto runner = startPty<FullFakeRunner>("bash");
  runner->usage.Known = true;
  runner->usage.Usage.TokensUsed = 7;
  // The command is still "bash", which was refused above; the runner now in the slot makes the
  // difference.
  EXPECT_TRUE(service->CanResumeAISession(req));  // a stateful runner is an agent session
  answer = service->CurrentContextWindowUsage(ctx, "s1");
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->Known);
  EXPECT_EQ(answer->Usage.TokensUsed, 7);
  answer = service->CurrentContextWindowUsage(ctx, "other");
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->Known);
  EXPECT_EQ(service->CurrentRunner().get(), runner.get());
  // A started run is not enough: acceptsInput was never set on this runner.
  EXPECT_TRUE(service->CanAcceptInteractiveInput() == false);
}

}  // namespace
}  // namespace quarvel::session
