#include "session/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logx/logx.h"
#include "session/service_test_util.h"

namespace quarvel::session {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using namespace session::fake;

using protocol::AgentStateEvent;
using protocol::ErrorEvent;

ServiceTimings tinyTimings() {
  ServiceTimings t;
  t.runnerStartWait = 300ms;
  t.interactiveWait = 300ms;
  t.pollInterval = 1ms;
  t.resumedInputReadyTimeout = 300ms;
  return t;
}

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() {
    ServiceOptions opts;
    opts.timings = tinyTimings();
    service = NewService("s1", {exec.Factory(), pty.Factory()}, opts);
  }
  ~ServiceTest() override {
    exec.FinishAll();
    pty.FinishAll();
    service->Cleanup();
  }

  ExecuteRequest ptyRequest(std::string command = "claude") {
    ExecuteRequest r;
    r.Command = std::move(command);
    r.Mode = engine::kModePty;
    r.CWD = "/work";
    return r;
  }
  ExecuteRequest execRequest(std::string command = "ls") {
    ExecuteRequest r;
    r.Command = std::move(command);
    r.Mode = engine::kModeExec;
    return r;
  }

  RunnerQueue exec, pty;
  ServicePtr service;
  EventLog log;
  util::ContextPtr ctx = util::Background();
};

TEST_F(ServiceTest, NewServiceIsIdle) {
  Snapshot s = service->RuntimeSnapshot();
  EXPECT_FALSE(s.Running);
  EXPECT_EQ(s.ClaudeLifecycle, "inactive");
  EXPECT_EQ(s.ResumeSessionID, "");
  AgentStateEvent e = service->InitialEvent();
  EXPECT_EQ(e.State, "IDLE");
  EXPECT_EQ(e.Message, "空闲");
  EXPECT_EQ(e.Base.SessionID, "s1");
  EXPECT_FALSE(service->IsRunning());
  service->Cleanup();  // returns at once
}

TEST_F(ServiceTest, RunEventsInOrder) {
  auto runner = pty.Add<FullFakeRunner>();
  ASSERT_TRUE(service->Execute(ctx, "s1", ptyRequest(), log.Sink()));
  // The start event is emitted before Execute returns.
  ASSERT_EQ(log.Size(), 1u);
  ASSERT_TRUE(runner->WaitStarted());
  engine::ExecRequest req = runner->Request();
  EXPECT_EQ(req.SessionID, "s1");
  EXPECT_THAT(req.Command, ::testing::StartsWith("claude --session-id "));
  EXPECT_EQ(req.Mode, "pty");

  runner->Emit(protocol::NewStepUpdateEvent("s1", "Read a.txt", "running", "a.txt", "Read", ""));
  runner->Finish(util::Fail("exit status 3"));
  ASSERT_TRUE(Eventually([&] { return !service->IsRunning(); }));
  ASSERT_TRUE(log.WaitFor(5));
  EXPECT_THAT(log.Summary(),
              ElementsAre("agent_state:THINKING:思考中", "step_update",
                          "agent_state:RUNNING_TOOL:Read a.txt", "error:exit status 3",
                          "agent_state:IDLE:会话已暂停，可继续对话"));
  auto events = log.Events();
  // Runner events carry the slot's metadata; the error carries the run's prepared metadata.
  EXPECT_EQ(events[1]->Meta().ExecutionID, req.Meta().ExecutionID);
  EXPECT_EQ(events[1]->Meta().ClaudeLifecycle, "active");
  EXPECT_EQ(events[3]->Meta().ResumeSessionID, req.Meta().ResumeSessionID);
  EXPECT_EQ(events[3]->Meta().Command, req.Command);
  // The resume id outlives the run.
  Snapshot s = service->RuntimeSnapshot();
  EXPECT_EQ(s.ClaudeLifecycle, "resumable");
  EXPECT_EQ(s.ActiveMeta.ResumeSessionID, req.Meta().ResumeSessionID);
}

TEST_F(ServiceTest, BusySlotRefusesSecondRun) {
  auto first = exec.Add<PlainFakeRunner>();
  auto second = exec.Add<PlainFakeRunner>();
  ASSERT_TRUE(service->Execute(ctx, "s1", execRequest("sleep 1"), log.Sink()));
  ASSERT_TRUE(first->WaitStarted());
  EventLog other;
  util::Status st = service->Execute(ctx, "s1", execRequest("ls"), other.Sink());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "another command is already running");
  EXPECT_EQ(other.Size(), 0u);
  EXPECT_EQ(exec.Made(), 2);  // a runner is made either way
  EXPECT_FALSE(second->Started());
  EXPECT_EQ(service->RuntimeSnapshot().ActiveMeta.Command, "sleep 1");
  first->Finish();
}

TEST_F(ServiceTest, PanickingRunnerIsRecovered) {
  auto runner = pty.Add<PlainFakeRunner>();
  runner->onRun = [](FakeRunnerCore&) { throw logx::Panic("boom"); };
  std::vector<std::string> lines;
  std::mutex linesMu;
  logx::SetOutput([&](std::string_view entry) {
    std::lock_guard lk(linesMu);
    lines.emplace_back(entry);
  });
  EventLog sink;
  service->SetSink(sink.Sink());  // the panic path ignores the sink
  ASSERT_TRUE(service->Execute(ctx, "s1", ptyRequest("bash"), log.Sink()));
  ASSERT_TRUE(Eventually([&] { return !service->IsRunning(); }));
  service->Cleanup();  // does not hang
  logx::SetOutput(nullptr);
  ASSERT_TRUE(log.WaitFor(3));
  EXPECT_THAT(log.Summary(), ElementsAre("agent_state:THINKING:思考中",
                                         "error:internal server error", "agent_state:IDLE:空闲"));
  EXPECT_FALSE(log.Events()[1]->Get<ErrorEvent>()->Stack.empty());
  EXPECT_EQ(sink.Size(), 0u);
  std::lock_guard lk(linesMu);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr("runner panic recovered: boom\nsessionID=s1\n"));
  // The service stays usable.
  service->SetSink(nullptr);
  auto next = pty.Add<PlainFakeRunner>();
  ASSERT_TRUE(service->Execute(ctx, "s1", ptyRequest("bash"), log.Sink()));
  ASSERT_TRUE(next->WaitStarted());
  next->Finish();
  service->Cleanup();
}

TEST_F(ServiceTest, CleanupDuringRunWaitsForTheTask) {
  auto runner = pty.Add<PlainFakeRunner>();
  ASSERT_TRUE(service->Execute(ctx, "s1", ptyRequest("bash"), log.Sink()));
  ASSERT_TRUE(runner->WaitStarted());
  service->Cleanup();
  EXPECT_TRUE(runner->Closed());
  EXPECT_TRUE(runner->ran);  // Run has returned
  EXPECT_TRUE(runner->runCtx->Done());
  EXPECT_FALSE(service->IsRunning());
  // The stopped run's task emits no finishing events of its own.
  EXPECT_THAT(log.Summary(), ElementsAre("agent_state:THINKING:思考中"));
}

// The run holds its service: dropped by everyone else, the service is freed once the run ends,
// its execution task joined by another thread.
TEST_F(ServiceTest, AServiceOnlyItsRunHoldsIsFreedWhenTheRunEnds) {
  ServicePtr own = NewService("s2", {exec.Factory(), pty.Factory()});
  auto runner = exec.Add<PlainFakeRunner>();
  ASSERT_TRUE(own->Execute(ctx, "s2", execRequest(), log.Sink()));
  ASSERT_TRUE(runner->WaitStarted());
  std::weak_ptr<Service> weak = own;
  own.reset();
  EXPECT_FALSE(weak.expired());
  runner->Finish();
  ASSERT_TRUE(Eventually([&] { return weak.expired(); }));
  EXPECT_TRUE(util::TaskRunner::Default().WaitIdle(10s));
}

TEST_F(ServiceTest, SetSinkTakesEffectAtTheNextEvent) {
  auto runner = pty.Add<FullFakeRunner>();
  ASSERT_TRUE(service->Execute(ctx, "s1", ptyRequest("bash"), log.Sink()));
  ASSERT_TRUE(runner->WaitStarted());
  runner->Emit(protocol::NewLogEvent("s1", "one", "stdout"));
  EventLog sink;
  service->SetSink(sink.Sink());
  runner->Emit(protocol::NewLogEvent("s1", "two", "stdout"));
  service->SetSink(nullptr);
  runner->Emit(protocol::NewLogEvent("s1", "three", "stdout"));
  runner->Finish();
  ASSERT_TRUE(Eventually([&] { return !service->IsRunning(); }));
  service->Cleanup();
  EXPECT_THAT(log.Summary(), ElementsAre("agent_state:THINKING:思考中", "log:one", "log:three",
                                         "agent_state:IDLE:空闲"));
  EXPECT_THAT(sink.Summary(), ElementsAre("log:two"));
}

TEST_F(ServiceTest, StaleRunnerEventsLeaveTheNewRunAlone) {
  auto old = pty.Add<FullFakeRunner>();
  old->returnOnClose = false;
  old->SetClaudeSessionID("old-claude-session");
  ExecuteRequest first = ptyRequest("bash");
  first.Meta.ExecutionID = "exec-old";
  ASSERT_TRUE(service->Execute(ctx, "s1", first, log.Sink()));
  ASSERT_TRUE(old->WaitStarted());
  ASSERT_TRUE(service->StopActive("s1", log.Sink()));

  auto fresh = pty.Add<FullFakeRunner>();
  ExecuteRequest second = ptyRequest("bash");
  second.Meta.ExecutionID = "exec-new";
  second.Meta.ResumeSessionID = "new-session";
  ASSERT_TRUE(service->Execute(ctx, "s1", second, log.Sink()));
  ASSERT_TRUE(fresh->WaitStarted());
  log.Clear();

  // The stopped runner still delivers events: one carrying its own resume id and phase.
  auto phase = protocol::NewRuntimePhaseEvent("s1", "thinking", "", "");
  phase.Base.Meta.ResumeSessionID = "old-claude-session";
  old->Emit(phase);
  old->Emit(protocol::NewPromptRequestEvent("s1", "Allow?", {"y", "n"}));

  Snapshot s = service->RuntimeSnapshot();
  EXPECT_EQ(s.ResumeSessionID, "new-session");
  EXPECT_EQ(s.ActiveMeta.ResumeSessionID, "new-session");
  EXPECT_EQ(s.ActiveMeta.ExecutionID, "exec-new");
  EXPECT_NE(s.ClaudeLifecycle, "waiting_input");
  EXPECT_EQ(service->ControllerSnapshot().State, "THINKING");
  // Forwarded, stamped with their own run's metadata, with no controller events.
  ASSERT_EQ(log.Size(), 2u);
  EXPECT_EQ(log.Events()[0]->Meta().ExecutionID, "exec-old");
  EXPECT_EQ(log.Events()[1]->Meta().ExecutionID, "exec-old");
  old->Finish();
  fresh->Finish();
}

}  // namespace
}  // namespace quarvel::session
