/*
 * Feeds hand-made events to AIStatusEventForBackendEvent and compares visibility, label and phase
 * with the expected values. Of() boils the optional result down to a Status, and Agent() builds
 * agent-state events that run under a Claude command unless a case says otherwise. The first test
 * walks through states, tools and commands plus two label helpers. The second checks how prompts,
 * replies, session states and task snapshots combine with the live controller and the projection.
 */
#include "projection/ai_status.h"

#include <gtest/gtest.h>

#include "projection/test_events.h"

namespace quarvel::projection {
namespace {

using namespace testing;

// The compared part of the result. A default Status{} has ok false and stands for "the event does
// not affect the indicator", which differs from {true, false, ...}, an event that hides it.
struct Status {
  bool ok = false;
  bool visible = false;
  std::string label, phase;
  bool operator==(const Status&) const = default;
};
// Lives in the same namespace as Status so that GoogleTest finds it by argument-dependent lookup
// and prints readable values when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Status& s) {
  return os << (s.ok ? "ok " : "none ") << s.visible << " '" << s.label << "' " << s.phase;
}

// With the defaults there is neither a projection nor a live controller, so the result rests on
// the event alone.
Status Of(const protocol::EventPtr& e, const data::ProjectionSnapshot& p = {},
          const data::ControllerSnapshot* live = nullptr) {
  auto s = AIStatusEventForBackendEvent("s1", live, p, e.get());
  if (!s) return {};
  return {true, s->Visible, s->Label, s->Phase};
}

// The default command names Claude, so a case that gives just a state still counts as agent work;
// the "ls -la" case overrides it to show that other commands yield nothing.
protocol::EventPtr Agent(std::string state, std::string step = "", std::string tool = "",
                         std::string command = "claude -p hi", protocol::RuntimeMeta meta = {},
                         bool await = false) {
  return Ev(protocol::AgentStateEvent{.State = std::move(state),
                                      .AwaitInput = await,
                                      .Command = std::move(command),
                                      .Step = std::move(step),
                                      .Tool = std::move(tool)},
            At(0), std::move(meta));
}

TEST(AIStatus, AgentStates) {
  protocol::RuntimeMeta target;
  target.TargetPath = "C:\\repo\\app.ts";
  struct Case {
    protocol::EventPtr event;
    Status want;
  };
  // A useful step text becomes the label, but "tool completed" gives way to the state's own
  // wording. A tool without a verb is shown by name, and without a tool the label falls back to
  // the engine. AwaitInput beats a busy state: THINKING with it set gives a hidden
  // "waiting_input".
  for (const Case& c : {
           Case{Agent("RUNNING_TOOL", "", "Read", "claude -p hi", target),
                {true, true, "正在读取 · app.ts", "running_tool"}},
           Case{Agent("THINKING", "Planning the change"),
                {true, true, "Planning the change", "thinking"}},
           Case{Agent("thinking", "tool completed"), {true, true, "思考中", "thinking"}},
           Case{Agent("RUNNING_TOOL", "", "mcp__github__create_issue"),
                {true, true, "执行中 · mcp__github__create_issue", "running_tool"}},
           Case{Agent("RUNNING_TOOL"), {true, true, "执行中 · claude", "running_tool"}},
           Case{Agent("RUNNING_TOOL", "", "", "codex", {}),
                {true, true, "执行中 · codex", "running_tool"}},
           Case{Agent("RUNNING_TOOL", "", " Web-Fetch "),
                {true, true, "正在抓取网页", "running_tool"}},
           Case{Agent("RUNNING"), {true, true, "运行中", "running"}},
           Case{Agent(" recovering "), {true, true, "恢复中", "recovering"}},
           Case{Agent("IDLE"), {true, false, "", "idle"}},
           Case{Agent(""), {true, false, "", "idle"}},
           Case{Agent("WAIT_INPUT"), {true, false, "", "waiting_input"}},
           Case{Agent("THINKING", "", "", "claude", {}, true), {true, false, "", "waiting_input"}},
           Case{Agent("RUNNING", "", "", "ls -la"), {}},
           Case{Agent("RUNNING", "", "", "/usr/bin/gemini"), {true, true, "运行中", "running"}},
       }) {
    // The encoded event goes into the failure message, since the loop gives no other hint which
    // case failed.
    EXPECT_EQ(Of(c.event), c.want) << c.event->Encode();
  }
  // An empty verb means the tool has no wording of its own.
  EXPECT_EQ(aiStatusVerbForTool("MultiEdit"), "");
  EXPECT_EQ(aiStatusVerbForTool("TodoWrite"), "");
  EXPECT_EQ(aiStatusVerbForTool("web_fetch"), "正在抓取网页");
  // Nothing follows the last backslash, so the base is empty. The outer blanks must go first, or
  // the result would be a single blank.
  EXPECT_EQ(pathBase(" C:\\a\\b\\ "), "");
  EXPECT_EQ(pathBase("a\\b.ts"), "b.ts");
}

TEST(AIStatus, PromptsRepliesSessionStatesAndSnapshots) {
  EXPECT_EQ(Of(Ev(protocol::PromptRequestEvent{})), (Status{true, false, "", "waiting_input"}));
  EXPECT_EQ(Of(Ev(protocol::InteractionRequestEvent{})),
            (Status{true, false, "", "waiting_input"}));
  EXPECT_EQ(Of(Ev(protocol::ThinkingEvent{})), Status{});

  auto reply = Log("Done.", ClaudeMeta());
  EXPECT_EQ(Of(reply), (Status{true, false, "", "settled"}));
  // A reply settles the indicator only when nothing is running: a busy live controller suppresses
  // the event, and so does a busy projection without one.
  data::ControllerSnapshot running;
  running.State = "RUNNING";
  EXPECT_EQ(Of(reply, {}, &running), Status{});
  data::ProjectionSnapshot busy;
  busy.Controller.State = "THINKING";
  EXPECT_EQ(Of(reply, busy), Status{});
  // Here the engine is known but the text starts with "$ ", which marks terminal output, so it
  // must not settle the indicator.
  EXPECT_EQ(Of(Log("$ ls",
                   [] {
                     protocol::RuntimeMeta m;
                     m.Engine = "claude";
                     return m;
                   }())),
            Status{});

  // The event carries no command, so the projection's engine is what makes this a Claude session.
  // The live RUNNING_TOOL state then wins over the event's THINKING.
  data::ProjectionSnapshot claude;
  claude.Runtime.Engine = "claude";
  auto state = Ev(protocol::SessionStateEvent{.State = "THINKING"});
  data::ControllerSnapshot liveTool;
  liveTool.State = "RUNNING_TOOL";
  liveTool.LastTool = "Bash";
  EXPECT_EQ(Of(state, claude, &liveTool), (Status{true, true, "正在执行命令", "running_tool"}));
  EXPECT_EQ(Of(state, claude), (Status{true, true, "思考中", "thinking"}));
  EXPECT_EQ(Of(state), Status{});

  // An IDLE snapshot does not hide the indicator while the projection's controller is still
  // thinking; the label comes from its last step.
  data::ProjectionSnapshot thinking;
  thinking.Controller.State = "THINKING";
  thinking.Controller.LastStep = "Reading files";
  thinking.Controller.CurrentCommand = "claude -p x";
  auto snap = Ev(protocol::TaskSnapshotEvent{.State = "IDLE", .Command = "claude"});
  EXPECT_EQ(Of(snap, thinking), (Status{true, true, "Reading files", "thinking"}));
  auto waiting =
      Ev(protocol::TaskSnapshotEvent{.State = "IDLE", .AwaitInput = true, .Command = "claude"});
  // Waiting for input outranks that busy controller.
  EXPECT_EQ(Of(waiting, thinking), (Status{true, false, "", "waiting_input"}));
  EXPECT_EQ(Of(Ev(protocol::TaskSnapshotEvent{.State = "IDLE", .Command = "bash"})), Status{});
}

}  // namespace
}  // namespace quarvel::projection
