// A whole Claude Code stream-JSON session with the fake agent as Claude: the writer's lines go
// to the child's standard input, the reader turns its output into events, a permission request
// is answered with the request's own input, and --resume names the session.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/claude_control.h"
#include "engine/claude_stream_reader.h"
#include "engine/claude_stream_writer.h"
#include "engine/command_builders.h"
#include "engine/engine_test_util.h"
#include "fakes/fake_agent_support.h"
#include "platform/child.h"
#include "protocol/run_events.h"
#include "support/log_capture.h"

namespace quarvel::engine {
namespace {

// Waits (with a deadline) until an event matches.
template <class Pred>
protocol::EventPtr waitFor(const testutil::Collector& c, Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& e : c.Events()) {
      if (pred(*e)) return e;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return nullptr;
}

TEST(ClaudeStreamSession, TurnWithPermissionRoundTrip) {
  testing::LogCapture quiet;
  testing::FakeAgentDir agents({"claude"});
  agents.SetScenario(
      "claude-expect-user hello\n"
      "claude-init\n"
      "claude-text Hi there\n"
      "claude-tool Bash {\"command\":\"rm -rf build\"}\n"
      "claude-permission req-1 Bash {\"command\":\"rm -rf build\",\"n\":18446744073709551615,"
      "\"f\":2.50}\n"
      "claude-if-allow claude-text Removed.\n"
      "claude-if-deny claude-text Not removed.\n"
      "claude-result Removed.\n"
      "claude-expect-user bye\n"
      "claude-result Bye!\n");
  testutil::ShOnlyProbe probe;
  ShellHost host{&probe, platform::PathStyle::Posix};
  const std::string resume = "0e6f3a52-1111-4222-8333-444455556666";
  platform::Child child(nullptr, claudeStreamCommandOptions(host, "claude -p", resume, "default"));
  auto in = child.StdinPipe();
  auto out = child.StdoutPipe();
  ASSERT_TRUE(in && out);
  ASSERT_TRUE(child.Start());

  ClaudeStreamState state;
  FileDiffTracker diffs;
  ExecRequest req;
  req.Command = "claude -p";
  req.Meta().Engine = "claude";
  state.BeginRun(req, "", "default");
  testutil::Collector events;
  std::atomic<int> ready{0};
  ClaudeStreamReader reader(state, diffs, {nullptr, [&] { ++ready; }}, "s1", events.Sink());
  std::thread readerTask([&] { reader.Read(util::Background(), **out); });

  claudeStreamWriter writer(*in);
  ASSERT_TRUE(writer.Write(" hello \n"));
  auto prompt = waitFor(events, [](const protocol::EventValue& e) {
    return e.Get<protocol::PromptRequestEvent>() && e.Meta().BlockingKind == "permission";
  });
  ASSERT_TRUE(prompt);
  EXPECT_EQ(prompt->Get<protocol::PromptRequestEvent>()->Message,
            "Claude requested permissions to use Bash: rm -rf build");
  EXPECT_EQ(prompt->Meta().TargetPath, "build");
  auto pending = state.PendingControl();
  ASSERT_EQ(pending.ID, "req-1");
  auto body = buildClaudePermissionControlResponseBody("allow", pending.Input);
  ASSERT_TRUE(body);
  ASSERT_TRUE(writer.WriteControlResponse(buildClaudeControlResponseLine(pending.ID, *body)));
  state.ClearPendingControl(pending.ID);

  ASSERT_TRUE(waitFor(events, [](const protocol::EventValue& e) {
    const auto* p = e.Get<protocol::PromptRequestEvent>();
    return p && p->Message == "等待输入";
  }));
  ASSERT_TRUE(writer.Write("bye"));
  readerTask.join();
  ASSERT_TRUE(writer.Close());
  EXPECT_TRUE(child.Wait());

  auto rec = agents.Record();
  EXPECT_EQ(rec.Values("claude-user"), (std::vector<std::string>{"hello", "bye"}));
  // The approved input goes back with sorted keys and its number literals untouched.
  EXPECT_EQ(
      rec.Values("claude-control-line"),
      std::vector<std::string>{
          R"({"response":{"request_id":"req-1","response":{"behavior":"allow","updatedInput":{"command":"rm -rf build","f":2.50,"n":18446744073709551615}},"subtype":"success"},"type":"control_response"})"});
  EXPECT_EQ(rec.Values("claude-control").size(), 1u);
  std::vector<std::string> logs;
  for (const auto& e : events.Events()) {
    if (const auto* l = e->Get<protocol::LogEvent>()) logs.push_back(l->Message);
  }
  // The result repeating the last reply is not shown again; the second one is.
  EXPECT_EQ(logs, (std::vector<std::string>{"Hi there", "Removed.", "Bye!"}));
  EXPECT_EQ(state.ClaudeSessionID(), resume);
  EXPECT_EQ(ready.load(), 3);
}

}  // namespace
}  // namespace quarvel::engine
