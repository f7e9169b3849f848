// The service driving a real PtyRunner over the fake agent program playing Claude Code.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/pty_engine.h"
#include "fakes/fake_agent_support.h"
#include "session/service.h"
#include "session/service_test_util.h"
#include "support/temp_dir.h"

namespace quarvel::session {
namespace {

using namespace std::chrono_literals;
using namespace session::fake;

bool hasEvent(const EventLog& log, const std::function<bool(const protocol::EventValue&)>& pred) {
  for (const protocol::EventPtr& e : log.Events())
    if (pred(*e)) return true;
  return false;
}

TEST(ServicePty, ExecuteInputPermissionAnswerAndStop) {
  quarvel::testing::TempDir dir("session-pty");
  quarvel::testing::FakeAgentDir agents({"claude"});
  agents.SetScenario(
      "record\n"
      "claude-init\n"
      "claude-expect-user hello\n"
      "claude-text Hi there\n"
      "claude-permission req-1 Bash {\"command\":\"touch x\"}\n"
      "claude-result Done.\n"
      "waiteof\n");
  engine::PtyRunnerTimings timings;
  timings.homeDir = dir.File("home");
  Dependencies deps;
  deps.NewPtyRunner = [timings] { return std::make_shared<engine::PtyRunner>(timings); };
  ServicePtr service = NewService("s1", deps);
  EventLog log;
  service->SetSink(log.Sink());

  ExecuteRequest req;
  req.Command = "claude";
  req.CWD = dir.path();
  req.Mode = engine::kModePty;
  req.PermissionMode = "default";
  ASSERT_TRUE(service->Execute(util::Background(), "s1", req, log.Sink()));

  // The agent starts and asks for input.
  ASSERT_TRUE(Eventually([&] { return service->CanAcceptInteractiveInput(); }));
  ASSERT_TRUE(Eventually([&] { return service->ControllerSnapshot().State == "WAIT_INPUT"; }));
  std::string managed = service->RuntimeSnapshot().ActiveMeta.Command;
  EXPECT_THAT(managed, ::testing::StartsWith("claude --session-id "));

  InputRequest input;
  input.Data = "hello";
  ASSERT_TRUE(service->SendInput(util::Background(), "s1", input, log.Sink()));
  ASSERT_TRUE(Eventually([&] { return service->CurrentPermissionRequestID("s1") == "req-1"; }));
  ASSERT_TRUE(Eventually([&] {
    return hasEvent(log, [](const protocol::EventValue& e) {
      return e.Get<protocol::PromptRequestEvent>() && e.Meta().BlockingKind == "permission";
    });
  }));
  EXPECT_EQ(service->ControllerSnapshot().ActiveMeta.PermissionRequestID, "req-1");

  protocol::RuntimeMeta answer;
  answer.Source = "permission-decision";
  answer.TargetText = "approve";
  answer.PermissionRequestID = "req-1";
  ASSERT_TRUE(
      service->SendPermissionDecision(util::Background(), "s1", "approve", answer, log.Sink()));
  ASSERT_TRUE(Eventually([&] { return agents.Record().Values("claude-control").size() == 1; }));
  EXPECT_EQ(agents.Record().Values("claude-control")[0], "allow {\"command\":\"touch x\"}");
  EXPECT_EQ(agents.Record().Values("claude-user"), std::vector<std::string>{"hello"});

  // The managed id is the agent's session id and the resume id.
  std::string id = managed.substr(std::string("claude --session-id ").size());
  EXPECT_EQ(service->RuntimeSnapshot().ResumeSessionID, id);
  // The managed id reached Claude Code's command line.
  auto args = agents.Record().args;
  auto at = std::find(args.begin(), args.end(), "--session-id");
  ASSERT_NE(at, args.end());
  ASSERT_NE(at + 1, args.end());
  EXPECT_EQ("claude --session-id " + *(at + 1), managed);

  ASSERT_TRUE(service->StopActive("s1", log.Sink()));
  service->Cleanup();
  EXPECT_FALSE(service->IsRunning());
  Snapshot s = service->RuntimeSnapshot();
  EXPECT_EQ(s.ClaudeLifecycle, "resumable");
  EXPECT_TRUE(hasEvent(log, [](const protocol::EventValue& e) {
    auto* st = e.Get<protocol::SessionStateEvent>();
    return st && st->State == "stopped";
  }));
}

}  // namespace
}  // namespace quarvel::session
