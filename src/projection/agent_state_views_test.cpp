/*
 * Pins the views' results against literal states, messages and meta values, with no session
 * runtime involved. FakeService serves the snapshots the views read from plain public fields, and
 * Stored builds a minimal session record, so a test sets just what its case depends on and leaves
 * the rest at defaults. Tables cover the state choices of restored and task-snapshot events. The
 * longer tests change one record or service between expectations, so the order of their statements
 * matters. Calls that omit the clock run on the real one, and those expectations compare no times.
 */
#include "projection/agent_state_views.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "projection/test_views.h"

namespace quarvel::projection {
namespace {

using testing::FixedClock;

// Snapshots are returned by value, so changing a field affects the next view call and no result
// already taken.
class FakeService final : public LiveSessionService {
 public:
  RunnerSlotSnapshot slot;
  data::ControllerSnapshot controller;
  RunnerSlotSnapshot RuntimeSnapshot() const override { return slot; }
  data::ControllerSnapshot ControllerSnapshot() const override { return controller; }
  // Derived from the slot, so IsRunning() and RuntimeSnapshot().Running cannot disagree in a test.
  bool IsRunning() const override { return slot.Running; }
};

// The id is fixed at "s1", which is what a live service's ActiveSession has to match. An argument
// left empty stands for a value that was never stored.
data::SessionRecord Stored(std::string state, std::string resumeID = "",
                           std::string lifecycle = "") {
  data::SessionRecord rec;
  rec.Summary.ID = "s1";
  rec.Projection.Controller.State = std::move(state);
  rec.Projection.Runtime.ResumeSessionID = std::move(resumeID);
  rec.Projection.Runtime.ClaudeLifecycle = std::move(lifecycle);
  return rec;
}

// A row is a stored record, two activity flags and the expected event. "THINKING" with "rid" and
// both flags false is stale and comes back as "WAIT_INPUT"; without the id there is nothing to
// continue, so no event is expected.
TEST(RestoredAgentState, Cases) {
  struct Case {
    const char* name;
    data::SessionRecord rec;
    // Either flag keeps a stored busy state from counting as stale: one row pairs the first with
    // "THINKING", another the second with "RUNNING_TOOL".
    bool activeRunner, externalActive;
    std::optional<std::string> state;  // none: no event
    // Left empty and not compared in rows that expect no event.
    std::string message, lifecycle;
  } cases[] = {
      {"stale thinking with a resume id", Stored("THINKING", "rid"), false, false, "WAIT_INPUT",
       "等待输入", "waiting_input"},
      {"stale thinking without a resume id", Stored("THINKING"), false, false, std::nullopt, "",
       ""},
      {"stale running tool with a resume id", Stored("RUNNING_TOOL", "rid"), false, false,
       "WAIT_INPUT", "等待输入", "waiting_input"},
      {"thinking while the runner runs", Stored("THINKING", "rid", "active"), true, false,
       "THINKING", "思考中", "active"},
      {"running tool of an agent active elsewhere", Stored("RUNNING_TOOL"), false, true,
       "RUNNING_TOOL", "执行工具中", ""},
      {"running is not lowered, no message", Stored("RUNNING", "rid"), false, false, std::nullopt,
       "", ""},
      {"resumable without a state", Stored("", "rid", "resumable"), false, false, "IDLE",
       "会话已暂停，可继续对话", "resumable"},
      {"starting with a resume id reads resumable", Stored("", "rid", "starting"), false, false,
       "IDLE", "会话已暂停，可继续对话", "resumable"},
      {"waiting without a state", Stored("", "rid", "waiting_input"), false, false, "WAIT_INPUT",
       "等待输入", "waiting_input"},
      {"active without anything to resume", Stored("", "", "active"), false, false, std::nullopt,
       "", ""},
      {"idle with a resume id and no lifecycle", Stored("IDLE", "rid"), false, false, "IDLE",
       "会话已暂停，可继续对话", "waiting_input"},
      {"idle with nothing", Stored("IDLE"), false, false, std::nullopt, "", ""},
      {"lifecycle compared exactly", Stored("", "rid", "Resumable"), false, false, std::nullopt, "",
       ""},
      {"another state without a message", Stored("PAUSED", "rid"), false, false, std::nullopt, "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e =
        RestoredAgentStateEventFromRecord(c.rec, c.activeRunner, c.externalActive, FixedClock());
    // ASSERT leaves the test body, so a mismatch also skips the later rows. Going on with an
    // unexpected event would dereference the empty c.state below.
    ASSERT_EQ(e.has_value(), c.state.has_value());
    if (!e) continue;
    EXPECT_EQ(e->State, *c.state);
    EXPECT_EQ(e->Message, c.message);
    // AwaitInput needs no column of its own: it must be true exactly when the expected state is
    // "WAIT_INPUT".
    EXPECT_EQ(e->AwaitInput, *c.state == "WAIT_INPUT");
    // This is the effective lifecycle, not always the stored one: "starting" with "rid" is
    // expected as "resumable", and "IDLE" with "rid" and no lifecycle as "waiting_input".
    EXPECT_EQ(e->Base.Meta.ClaudeLifecycle, c.lifecycle);
    EXPECT_EQ(e->Base.Type, "agent_state");
    EXPECT_EQ(e->Base.SessionID, "s1");
  }
}

TEST(RestoredAgentState, MessagesAndMeta) {
  // A last step, then an open step message, win over the default text.
  auto rec = Stored("THINKING", "rid");
  rec.Projection.Controller.LastStep = "Reading a.txt";
  rec.Projection.Controller.LastTool = "Read";
  // Set on the controller alone, yet expected below both as the event's command and in its meta.
  rec.Projection.Controller.CurrentCommand = "claude -p";
  auto e = RestoredAgentStateEventFromRecord(rec, false, false);
  EXPECT_EQ(e->Message, "Reading a.txt");
  EXPECT_EQ(e->Step, "Reading a.txt");
  EXPECT_EQ(e->Tool, "Read");
  EXPECT_EQ(e->Command, "claude -p");
  EXPECT_EQ(e->Base.Meta.Command, "claude -p");
  EXPECT_EQ(e->Base.Meta.ResumeSessionID, "rid");
  EXPECT_EQ(e->Base.Meta.PermissionMode, "auto");  // nothing stored

  // While a last step is present it hides the current step's message, so it has to go before the
  // next source can show.
  rec.Projection.Controller.LastStep.clear();
  rec.Projection.CurrentStep.emplace();
  rec.Projection.CurrentStep->Message = "Editing b.txt";
  EXPECT_EQ(RestoredAgentStateEventFromRecord(rec, false, false)->Message, "Editing b.txt");
  // A "done" step is no longer open: its message is still stored but passed over, and the default
  // text for "WAIT_INPUT" returns.
  rec.Projection.CurrentStep->Status = "done";
  EXPECT_EQ(RestoredAgentStateEventFromRecord(rec, false, false)->Message, "等待输入");

  // A stored RUNNING with a step message is restored as it is.
  auto running = Stored("RUNNING");
  // This step text is what makes the event appear. "RUNNING" has no default message, and the table
  // above expects no event for it without one.
  running.Projection.Controller.LastStep = "Building";
  running.Projection.Runtime.PermissionMode = "default";
  auto r = RestoredAgentStateEventFromRecord(running, false, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->State, "RUNNING");
  EXPECT_EQ(r->Message, "Building");
  EXPECT_EQ(r->Base.Meta.PermissionMode, "default");
}

// The live service counts when it runs this very session; the stored state and lifecycle count
// only when the last argument is true.
TEST(LiveViews, RuntimeAlive) {
  FakeService svc;
  svc.slot.Running = true;
  // The padding shows that the id is trimmed before it is compared with "s1".
  svc.slot.ActiveSession = " s1 ";
  EXPECT_TRUE(SessionRecordRuntimeAlive(Stored(""), &svc, false));
  // The runner still runs, but for another session, and the stored "RUNNING" may not stand in for
  // it while the last argument is false.
  svc.slot.ActiveSession = "s2";
  EXPECT_FALSE(SessionRecordRuntimeAlive(Stored("RUNNING"), &svc, false));
  EXPECT_FALSE(SessionRecordRuntimeAlive(Stored("RUNNING"), nullptr, false));
  EXPECT_TRUE(SessionRecordRuntimeAlive(Stored(" running "), nullptr, true));
  EXPECT_TRUE(SessionRecordRuntimeAlive(Stored("", "", "active"), nullptr, true));
  EXPECT_TRUE(SessionRecordRuntimeAlive(Stored("", "", "starting"), nullptr, true));
  // Unlike the state, which matched as " running " above, the lifecycle must match exactly,
  // including its case.
  EXPECT_FALSE(SessionRecordRuntimeAlive(Stored("", "", "Active"), nullptr, true));
  EXPECT_FALSE(SessionRecordRuntimeAlive(Stored("WAIT_INPUT", "", "waiting_input"), nullptr, true));
}

// First the cases where the stored runtime passes through untouched, then a rebuild from live
// values, then a rebuild where almost everything falls back to the stored ones.
TEST(LiveViews, WithRuntimeSnapshot) {
  data::ProjectionSnapshot stored;
  // The path, size and entry count tell the two outcomes apart: they survive when nothing is live
  // and are blank or zero after a rebuild.
  stored.Runtime.SourcePath = "/h/.claude/x.jsonl";
  stored.Runtime.SourceSize = 1234;
  stored.Runtime.SourceEntryCount = 9;
  stored.Runtime.Source = "claude-native";
  stored.Runtime.CWD = "/stored";
  stored.Runtime.ResumeSessionID = "old";
  stored.Runtime.ClaudeLifecycle = "resumable";

  FakeService idle;  // nothing live
  auto same = WithRuntimeSnapshot(stored, &idle);
  EXPECT_EQ(same.Runtime.SourcePath, "/h/.claude/x.jsonl");
  EXPECT_EQ(same.Runtime.SourceSize, 1234);
  // A bare "IDLE" controller is not live information, so no rebuild happens and the size stays
  // 1234.
  idle.controller.State = "IDLE";
  EXPECT_EQ(WithRuntimeSnapshot(stored, &idle).Runtime.SourceSize, 1234);
  EXPECT_EQ(WithRuntimeSnapshot(stored, nullptr).Runtime.SourcePath, "/h/.claude/x.jsonl");

  FakeService live;
  live.slot.Running = true;
  live.slot.ResumeSessionID = "slot-rid";
  // CWD is set on both slot and controller, Command on the slot alone, which shows that the metas
  // are merged field by field.
  live.slot.ActiveMeta.CWD = "/slot";
  live.slot.ActiveMeta.Command = "slot cmd";
  live.controller.State = "THINKING";
  live.controller.ActiveMeta.CWD = "/ctl";
  live.controller.ClaudeLifecycle = "starting";
  auto s = WithRuntimeSnapshot(stored, &live);
  EXPECT_EQ(s.Controller.State, "THINKING");
  EXPECT_EQ(s.Runtime.SourcePath, "");
  EXPECT_EQ(s.Runtime.SourceSize, 0);
  EXPECT_EQ(s.Runtime.SourceEntryCount, 0);
  // Source outlives the rebuild although the other source fields are cleared; "quarvel" is filled
  // in only when the stored value is blank, as checked below.
  EXPECT_EQ(s.Runtime.Source, "claude-native");
  EXPECT_EQ(s.Runtime.CWD, "/ctl");  // the controller's meta wins here
  EXPECT_EQ(s.Runtime.Command, "slot cmd");
  EXPECT_EQ(s.Runtime.ResumeSessionID, "slot-rid");
  EXPECT_EQ(s.Runtime.ClaudeLifecycle, "resumable");  // starting with an id to resume by
  stored.Runtime.Source = "";
  EXPECT_EQ(WithRuntimeSnapshot(stored, &live).Runtime.Source, "quarvel");
  // Both snapshots are reset so that the lifecycle set next is the only live value left.
  live.slot = {};
  live.controller = {};
  live.controller.ClaudeLifecycle = "active";  // a lifecycle alone is live information
  auto l = WithRuntimeSnapshot(stored, &live);
  EXPECT_EQ(l.Runtime.ClaudeLifecycle, "active");
  // Blank live values fall back to the stored ones. An id to resume by does not turn "active" into
  // "resumable", as it did with "starting".
  EXPECT_EQ(l.Runtime.ResumeSessionID, "old");
  EXPECT_EQ(l.Runtime.CWD, "/stored");
}

// Each row asks about session "s1". In the first, the runner belongs to "s2", so its "THINKING"
// and "active" are ignored and the task reads "IDLE". "RUNNING_TOOL" is kept even when the slot
// accepts input, whereas "THINKING" without an active lifecycle gives way to "WAIT_INPUT" or
// "RUNNING".
TEST(TaskSnapshot, States) {
  struct Case {
    const char* name;
    bool running, activeTurn, interactive;
    // lifecycle goes to the controller and slotLifecycle to the slot, because either can decide
    // the state: "Waiting_Input" on the slot alone gives "WAIT_INPUT".
    std::string activeSession, controllerState, lifecycle, slotLifecycle;
    std::string state, message;
    bool alive, await;
  } cases[] = {
      {"runner runs another session", true, true, false, "s2", "THINKING", "active", "", "IDLE",
       "Task idle", false, false},
      {"thinking kept while active", true, false, false, "s1", "thinking", "Active", "", "THINKING",
       "Task running on desktop", true, false},
      {"thinking not active, a turn runs", true, true, false, "s1", "THINKING", "", "", "RUNNING",
       "Task running on desktop", true, false},
      {"thinking not active, waits", true, false, true, "s1", "THINKING", "", "", "WAIT_INPUT",
       "Task waiting for input", true, true},
      {"slot lifecycle waiting", true, false, false, "s1", "", "", "Waiting_Input", "WAIT_INPUT",
       "Task waiting for input", true, true},
      {"running tool kept", true, false, true, "s1", " running_tool ", "", "", "RUNNING_TOOL",
       "Task running on desktop", true, false},
      {"alive otherwise", true, false, false, "s1", "IDLE", "", "", "RUNNING",
       "Task running on desktop", true, false},
      {"not running, resumable slot", false, false, false, "s1", "", "", "resumable", "IDLE",
       "Task resumable", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service per row keeps values of one row from leaking into the next.
    FakeService svc;
    svc.slot.Running = c.running;
    svc.slot.HasActiveTurn = c.activeTurn;
    svc.slot.CanAcceptInteractiveInput = c.interactive;
    svc.slot.ActiveSession = c.activeSession;
    svc.slot.ClaudeLifecycle = c.slotLifecycle;
    svc.controller.State = c.controllerState;
    svc.controller.ClaudeLifecycle = c.lifecycle;
    // The empty reason keeps the message free of a suffix in parentheses, so the table can hold
    // the bare texts.
    auto e = BuildTaskSnapshotEvent(&svc, "s1", {}, "", false, FixedClock());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->State, c.state);
    EXPECT_EQ(e->Message, c.message);
    EXPECT_EQ(e->RuntimeAlive, c.alive);
    EXPECT_EQ(e->AwaitInput, c.await);
  }
}

TEST(TaskSnapshot, MetaReasonAndCursor) {
  FakeService svc;
  svc.slot.Running = true;
  svc.slot.ActiveSession = "s1";
  svc.slot.HasActiveTurn = true;
  svc.slot.ActiveMeta.Command = "slot cmd";
  // The spaces must survive into the meta: a non-blank value is copied as it is, while the session
  // id and the reason are trimmed.
  svc.slot.ActiveMeta.CWD = " /slot ";
  svc.controller.ActiveMeta.Command = "ctl cmd";
  svc.controller.ActiveMeta.CWD = "/ctl";
  // The slot has no id to resume by, so the controller's is expected in the meta.
  svc.controller.ResumeSession = "rid";
  svc.controller.LastStep = "step";
  svc.controller.LastTool = "Bash";
  TaskCursorSnapshot cursor{42, util::Time::Unix(1767259800)};
  auto e = BuildTaskSnapshotEvent(&svc, " s1 ", cursor, "  sync ", true, FixedClock());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Base.SessionID, "s1");
  EXPECT_EQ(e->Message, "Task running on desktop (sync)");
  // The slot's values win over the controller's here.
  EXPECT_EQ(e->Command, "slot cmd");
  EXPECT_EQ(e->Base.Meta.CWD, " /slot ");
  EXPECT_EQ(e->Base.Meta.ResumeSessionID, "rid");
  EXPECT_EQ(e->Step, "step");
  EXPECT_EQ(e->Tool, "Bash");
  EXPECT_EQ(e->LatestCursor, 42);
  EXPECT_TRUE(e->LastOutputAt.Equal(cursor.LastOutputAt));
  EXPECT_TRUE(e->Syncing);
  // A reason of nothing but whitespace counts as none and adds no empty parentheses.
  EXPECT_EQ(BuildTaskSnapshotEvent(&svc, "s1", cursor, " \t", false)->Message,
            "Task running on desktop");

  // With the runner stopped the task is no longer alive, but "rid" is still set on the controller,
  // so the message says resumable and not idle.
  svc.slot.Running = false;
  EXPECT_EQ(BuildTaskSnapshotEvent(&svc, "s1", {}, "heartbeat", false)->Message,
            "Task resumable (heartbeat)");
  EXPECT_FALSE(BuildTaskSnapshotEvent(nullptr, "s1", {}, "", false));
  EXPECT_FALSE(BuildTaskSnapshotEvent(&svc, "  ", {}, "", false));
}

// The last known state, trimmed and compared without regard to case, picks the message: a busy one
// gives "恢复执行中", "IDLE" gives "恢复会话中".
TEST(ResumeRecovery, EventAndWhetherToShowIt) {
  data::ProjectionSnapshot p;
  p.Runtime.ResumeSessionID = "stored-rid";
  p.Runtime.CWD = "/stored";
  p.Controller.LastStep = "old step";
  auto e = BuildResumeRecoveryStateEvent("s1", nullptr, p, "running", FixedClock());
  EXPECT_EQ(e.State, "RECOVERING");
  EXPECT_EQ(e.Message, "恢复执行中");
  EXPECT_FALSE(e.AwaitInput);
  EXPECT_EQ(e.Step, "old step");
  EXPECT_EQ(e.Base.Meta.ClaudeLifecycle, "active");  // none known
  EXPECT_EQ(e.Base.Meta.Source, "quarvel");
  EXPECT_EQ(e.Base.Meta.ResumeSessionID, "stored-rid");
  EXPECT_EQ(BuildResumeRecoveryStateEvent("s1", nullptr, p, "IDLE").Message, "恢复会话中");
  EXPECT_EQ(BuildResumeRecoveryStateEvent("s1", nullptr, {}, "").Base.Meta.ClaudeLifecycle,
            "active");

  // This service is not running, yet its non-blank values still replace the stored id, directory
  // and step.
  FakeService svc;
  svc.slot.ResumeSessionID = "live-rid";
  svc.slot.ActiveMeta.CWD = "/live";
  svc.controller.LastStep = "live step";
  svc.controller.CurrentCommand = "claude";
  auto live = BuildResumeRecoveryStateEvent("s1", &svc, p, " Thinking ");
  EXPECT_EQ(live.Message, "恢复执行中");
  EXPECT_EQ(live.Base.Meta.ResumeSessionID, "live-rid");
  EXPECT_EQ(live.Base.Meta.CWD, "/live");
  EXPECT_EQ(live.Command, "claude");
  EXPECT_EQ(live.Step, "live step");

  // Whether to show it.
  EXPECT_TRUE(ShouldEmitResumeRecoveryStateEvent(nullptr, {}, "running"));
  EXPECT_FALSE(ShouldEmitResumeRecoveryStateEvent(nullptr, {}, "IDLE"));
  data::ProjectionSnapshot active;
  active.Runtime.ClaudeLifecycle = "active";
  // A stored "active" lifecycle is enough by itself, with no service and no last known state.
  EXPECT_TRUE(ShouldEmitResumeRecoveryStateEvent(nullptr, active, ""));
  FakeService waiting;
  waiting.controller.State = "wait_input";
  // A live wait overrules every sign of activity: here the stored lifecycle is "active" and the
  // last known state "RUNNING".
  EXPECT_FALSE(ShouldEmitResumeRecoveryStateEvent(&waiting, active, "RUNNING"));
  FakeService waitingLifecycle;
  waitingLifecycle.controller.ClaudeLifecycle = "Waiting_Input";
  EXPECT_FALSE(ShouldEmitResumeRecoveryStateEvent(&waitingLifecycle, {}, "THINKING"));
  FakeService busy;
  busy.controller.State = "running_tool";
  // The reverse case: a live busy state is enough when nothing is stored or last known.
  EXPECT_TRUE(ShouldEmitResumeRecoveryStateEvent(&busy, {}, ""));
}

TEST(ResumeRecovery, ResolvedRuntimeState) {
  FakeService svc;
  svc.slot.Running = true;
  // A restored state is returned untrimmed, whereas the stored controller state further down loses
  // its spaces.
  EXPECT_EQ(ResolvedResumeRuntimeState("  THINKING ", Stored("IDLE"), &svc), "  THINKING ");
  // A single space counts as no restored state. Neither controller has one either, so the running
  // service decides; the next line has no service and gets an empty string.
  EXPECT_EQ(ResolvedResumeRuntimeState(" ", Stored(""), &svc), "RECOVERING");
  EXPECT_EQ(ResolvedResumeRuntimeState("", Stored(""), nullptr), "");
  EXPECT_EQ(ResolvedResumeRuntimeState("", Stored(" WAIT_INPUT "), nullptr), "WAIT_INPUT");
  // The live controller replaces the stored one when the service has something live.
  svc.controller.State = "RUNNING_TOOL";
  EXPECT_EQ(ResolvedResumeRuntimeState("", Stored("IDLE"), &svc), "RUNNING_TOOL");
}

// The template reads only Mode itself and hands the request on, so no real request type is needed.
struct FakeRequest {
  std::string Mode;
};
// Matches the template's Service by shape, without a base class. The defaults describe the one
// situation that yields true, so a check needs to change just the condition it is about.
struct FakeResumer {
  bool running = false, canResume = true, hasSession = true;
  bool IsRunning() const { return running; }
  bool CanResumeAISession(const FakeRequest&) const { return canResume; }
  bool HasResumeSession(const FakeRequest&) const { return hasSession; }
};

TEST(ResumeRecovery, TransientThinking) {
  FakeResumer svc;
  EXPECT_TRUE(ShouldEmitTransientResumeThinkingEvent(&svc, FakeRequest{"pty"}));
  EXPECT_FALSE(ShouldEmitTransientResumeThinkingEvent(&svc, FakeRequest{"exec"}));
  // Mode is compared exactly, without trimming.
  EXPECT_FALSE(ShouldEmitTransientResumeThinkingEvent(&svc, FakeRequest{" pty"}));
  // The service type is spelled out because it cannot be deduced from nullptr.
  EXPECT_FALSE(ShouldEmitTransientResumeThinkingEvent<FakeResumer>(nullptr, FakeRequest{"pty"}));
  svc.hasSession = false;
  EXPECT_FALSE(ShouldEmitTransientResumeThinkingEvent(&svc, FakeRequest{"pty"}));
  // Restores hasSession to true, so that the running flag alone explains the next result.
  svc = {};
  svc.running = true;
  EXPECT_FALSE(ShouldEmitTransientResumeThinkingEvent(&svc, FakeRequest{"pty"}));
}

}  // namespace
}  // namespace quarvel::projection
