/*
 * Combines the stored projection of a session with what a LiveSessionService reports now, and
 * derives the events and state strings that describe the session to a client. Functions that start
 * from a stored projection normalize it first, then fill fields by precedence: firstNonEmptyString
 * takes its candidates from left to right, and MergeRuntimeMeta lets its second argument win. The
 * service pointer may be null, which leaves the stored data or, for the task snapshot, no event.
 * Events are stamped with the caller's clock just before they are returned.
 */
#include "projection/agent_state_views.h"

#include <utility>

#include "projection/command_rules.h"
#include "projection/normalizer.h"
#include "projection/view_common.h"
#include "util/text.h"

namespace quarvel::projection {

namespace {

using util::EqualFold;
using util::TrimSpace;

// The service has something live to lay over the stored timeline.
bool hasLiveInformation(const RunnerSlotSnapshot& slot, const data::ControllerSnapshot& live) {
  // One non-blank field among those tested is enough. A working directory or a permission mode is
  // not tested, so neither makes the service count as live by itself.
  const auto& sm = slot.ActiveMeta;
  const auto& lm = live.ActiveMeta;
  if (slot.Running || !util::IsBlank(slot.ResumeSessionID)) return true;
  if (!util::IsBlank(sm.ResumeSessionID) || !util::IsBlank(sm.Command) ||
      !util::IsBlank(sm.Engine) || !util::IsBlank(sm.CodexSandboxMode))
    return true;
  // IDLE is what a service with nothing to do reports, so it must not displace the stored runtime.
  if (!util::IsBlank(live.State) && live.State != "IDLE") return true;
  return !util::IsBlank(live.ResumeSession) || !util::IsBlank(live.CurrentCommand) ||
         !util::IsBlank(lm.Command) || !util::IsBlank(lm.Engine) ||
         !util::IsBlank(lm.CodexSandboxMode) || !util::IsBlank(live.ClaudeLifecycle);
}

}  // namespace

// Without a service, or with one that has nothing live, the result is just the normalized
// projection. Otherwise Runtime is rebuilt field by field, with stored values filling the gaps,
// while Controller is replaced as a whole.
data::ProjectionSnapshot WithRuntimeSnapshot(data::ProjectionSnapshot snapshot,
                                             const LiveSessionService* svc) {
  data::ProjectionSnapshot s = NormalizeProjectionSnapshot(std::move(snapshot));
  if (svc == nullptr) return s;
  data::ControllerSnapshot live = svc->ControllerSnapshot();
  RunnerSlotSnapshot slot = svc->RuntimeSnapshot();
  if (!hasLiveInformation(slot, live)) return s;

  // The controller's metadata is second and so wins over the slot's.
  protocol::RuntimeMeta merged = protocol::MergeRuntimeMeta(slot.ActiveMeta, live.ActiveMeta);
  data::SessionRuntime stored = std::move(s.Runtime);
  data::SessionRuntime rt;
  rt.ResumeSessionID = firstNonEmptyString(
      {live.ResumeSession, merged.ResumeSessionID, slot.ResumeSessionID, stored.ResumeSessionID});
  rt.Command = firstNonEmptyString({live.CurrentCommand, merged.Command, stored.Command});
  // A skill name stands in for a missing live engine before the stored engine is considered.
  rt.Engine = firstNonEmptyString({merged.Engine, merged.SkillName, stored.Engine});
  rt.PermissionMode = firstNonEmptyString({merged.PermissionMode, stored.PermissionMode});
  rt.CodexSandboxMode = firstNonEmptyString({merged.CodexSandboxMode, stored.CodexSandboxMode});
  rt.CWD = firstNonEmptyString({merged.CWD, stored.CWD});
  // The stored lifecycle and session ID are left out of the candidates on purpose of freshness: an
  // old "active" must not look like a live one.
  rt.ClaudeLifecycle = NormalizeProjectionLifecycle(
      firstNonEmptyString({live.ClaudeLifecycle, merged.ClaudeLifecycle, slot.ClaudeLifecycle}),
      firstNonEmptyString({live.ResumeSession, merged.ResumeSessionID, slot.ResumeSessionID}));
  rt.Source = firstNonEmptyString({stored.Source, data::kSourceQuarvel});
  s.Runtime = std::move(rt);
  // The fields above still read live, so it is moved last.
  s.Controller = std::move(live);
  return s;
}

// A running slot proves life if it holds this very session. If it runs another one, or none, the
// answer rests on the stored state, and that is consulted just when the caller allows it.
bool SessionRecordRuntimeAlive(const data::SessionRecord& record, const LiveSessionService* svc,
                               bool allowStoredRuntime) {
  if (svc != nullptr) {
    RunnerSlotSnapshot slot = svc->RuntimeSnapshot();
    if (slot.Running && TrimSpace(slot.ActiveSession) == TrimSpace(record.Summary.ID)) return true;
  }
  if (!allowStoredRuntime) return false;
  data::ProjectionSnapshot p =
      NormalizeProjectionSnapshot(projectionWithoutRows(record.Projection));
  if (IsBusyRuntimeState(TrimSpace(p.Controller.State))) return true;
  std::string_view lifecycle = TrimSpace(p.Runtime.ClaudeLifecycle);
  return lifecycle == "active" || lifecycle == "starting";
}

// Works in stages: merge the metadata, find a state, correct a busy state that nothing backs up,
// then choose a message. The order matters because the correction changes both the state and the
// lifecycle that the later stages read. Returns nothing when the record holds no state worth
// showing.
std::optional<protocol::AgentStateEvent> RestoredAgentStateEventFromRecord(
    const data::SessionRecord& record, bool hasActiveRunner, bool externalNativeActive,
    const util::Clock& clock) {
  data::ProjectionSnapshot p =
      NormalizeProjectionSnapshot(projectionWithoutRows(record.Projection));
  const data::ControllerSnapshot& c = p.Controller;
  const protocol::RuntimeMeta& a = c.ActiveMeta;
  const data::SessionRuntime& r = p.Runtime;

  protocol::RuntimeMeta overlay;
  // The controller's own fields come first, then its metadata, then the stored runtime.
  overlay.ResumeSessionID =
      firstNonEmptyString({c.ResumeSession, a.ResumeSessionID, r.ResumeSessionID});
  overlay.Command = firstNonEmptyString({c.CurrentCommand, a.Command, r.Command});
  overlay.Engine = firstNonEmptyString({a.Engine, r.Engine});
  overlay.CodexSandboxMode = firstNonEmptyString({a.CodexSandboxMode, r.CodexSandboxMode});
  overlay.CWD = firstNonEmptyString({a.CWD, r.CWD});
  overlay.PermissionMode = firstNonEmptyString({a.PermissionMode, r.PermissionMode, "auto"});
  overlay.ClaudeLifecycle = NormalizeProjectionLifecycle(
      firstNonEmptyString({c.ClaudeLifecycle, a.ClaudeLifecycle, r.ClaudeLifecycle}),
      overlay.ResumeSessionID);
  protocol::RuntimeMeta meta = protocol::MergeRuntimeMeta(a, overlay);

  std::string state = c.State;
  // The lifecycle is a fallback for a missing controller state. If it is none of the four values
  // below, state stays empty and no event results.
  if (state.empty()) {
    std::string_view lifecycle = TrimSpace(meta.ClaudeLifecycle);
    if (lifecycle == "active" || lifecycle == "starting")
      state = "THINKING";
    else if (lifecycle == "resumable")
      state = "IDLE";
    else if (lifecycle == "waiting_input")
      state = "WAIT_INPUT";
  }

  // A busy state stored by a run that no longer runs anywhere.
  if (!hasActiveRunner && !externalNativeActive &&
      (state == "THINKING" || state == "RUNNING_TOOL")) {
    // A session ID means the conversation can be continued. With one, a stored THINKING becomes
    // WAIT_INPUT; without one it becomes IDLE with no lifecycle, which the IDLE branch below turns
    // into no event.
    if (!util::IsBlank(meta.ResumeSessionID)) {
      state = "WAIT_INPUT";
      meta.ClaudeLifecycle = "waiting_input";
    } else {
      state = "IDLE";
      meta.ClaudeLifecycle.clear();
    }
  }
  if (state.empty()) return std::nullopt;
  // Taken after the correction above, so a busy state turned into WAIT_INPUT counts as waiting
  // too.
  bool awaitInput = state == "WAIT_INPUT";

  std::string_view stepMessage;
  // The message of a finished step would describe work that is over, so it is passed over.
  if (p.CurrentStep && !isTerminalStepStatus(p.CurrentStep->Status) &&
      !isTerminalStepMessage(p.CurrentStep->Message))
    stepMessage = p.CurrentStep->Message;
  std::string message = firstNonEmptyString({c.LastStep, stepMessage});

  if (state == "IDLE") {
    // Neither a session to resume nor a lifecycle: there is nothing to restore.
    if (util::IsBlank(meta.ResumeSessionID) && util::IsBlank(meta.ClaudeLifecycle))
      return std::nullopt;
    if (util::IsBlank(meta.ClaudeLifecycle)) meta.ClaudeLifecycle = "waiting_input";
    message = firstNonEmptyString({message, "会话已暂停，可继续对话"});
  } else if (state == "THINKING") {
    message = firstNonEmptyString({message, "思考中"});
  } else if (state == "WAIT_INPUT") {
    message = firstNonEmptyString({message, "等待输入"});
  } else if (state == "RUNNING_TOOL") {
    message = firstNonEmptyString({message, "执行工具中"});
  } else if (util::IsBlank(message)) {
    // Other states have no default text, so without a step message there is nothing to show.
    return std::nullopt;
  }

  // meta.Command is read here, so meta may be moved into the event only afterwards.
  protocol::AgentStateEvent e =
      protocol::NewAgentStateEvent(record.Summary.ID, std::move(state), std::move(message),
                                   awaitInput, meta.Command, c.LastStep, c.LastTool);
  e.Base.Meta = std::move(meta);
  stampView(e.Base, clock);
  return e;
}

// Builds a RECOVERING event in every case; whether it should be sent is decided by
// ShouldEmitResumeRecoveryStateEvent. Stored data is the base, and a service adds its slot to the
// runtime and replaces the controller.
protocol::AgentStateEvent BuildResumeRecoveryStateEvent(std::string_view sessionID,
                                                        const LiveSessionService* svc,
                                                        const data::ProjectionSnapshot& projection,
                                                        std::string_view lastKnownRuntimeState,
                                                        const util::Clock& clock) {
  data::ProjectionSnapshot p = NormalizeProjectionSnapshot(projectionWithoutRows(projection));
  data::ControllerSnapshot ctl = std::move(p.Controller);
  data::SessionRuntime rt = std::move(p.Runtime);
  if (svc != nullptr) {
    RunnerSlotSnapshot slot = svc->RuntimeSnapshot();
    data::SessionRuntime live;
    live.ResumeSessionID = slot.ResumeSessionID;
    live.Command = slot.ActiveMeta.Command;
    live.Engine = slot.ActiveMeta.Engine;
    live.PermissionMode = slot.ActiveMeta.PermissionMode;
    live.CodexSandboxMode = slot.ActiveMeta.CodexSandboxMode;
    live.CWD = slot.ActiveMeta.CWD;
    live.ClaudeLifecycle = slot.ClaudeLifecycle;
    rt = MergeStoreSessionRuntime(rt, live);
    // From here on the last step, last tool and active metadata come from the service, even where
    // they are empty and the stored ones were not.
    ctl = svc->ControllerSnapshot();
  }
  protocol::RuntimeMeta overlay;
  overlay.Source = firstNonEmptyString({rt.Source, data::kSourceQuarvel});
  overlay.ResumeSessionID = rt.ResumeSessionID;
  overlay.Engine = rt.Engine;
  overlay.CWD = rt.CWD;
  overlay.PermissionMode = rt.PermissionMode;
  // The runtime's command goes before the controller's current one, the reverse of
  // WithRuntimeSnapshot.
  overlay.Command = firstNonEmptyString({rt.Command, ctl.CurrentCommand});
  overlay.ClaudeLifecycle = firstNonEmptyString({rt.ClaudeLifecycle, "active"});
  protocol::RuntimeMeta meta = protocol::MergeRuntimeMeta(ctl.ActiveMeta, overlay);

  // The last known state affects the wording alone: "resuming execution" after a busy state,
  // otherwise "resuming the session".
  std::string message = IsBusyRuntimeState(lastKnownRuntimeState) ? "恢复执行中" : "恢复会话中";
  protocol::AgentStateEvent e =
      protocol::NewAgentStateEvent(std::string(sessionID), "RECOVERING", std::move(message), false,
                                   meta.Command, ctl.LastStep, ctl.LastTool);
  e.Base.Meta = std::move(meta);
  stampView(e.Base, clock);
  return e;
}

// A live lifecycle falls back to the stored one when empty, but the state does not: with a service
// present the stored state is ignored, even if the live state is blank.
bool ShouldEmitResumeRecoveryStateEvent(const LiveSessionService* svc,
                                        const data::ProjectionSnapshot& projection,
                                        std::string_view lastKnownRuntimeState) {
  data::ProjectionSnapshot p = NormalizeProjectionSnapshot(projectionWithoutRows(projection));
  std::string lifecycle =
      firstNonEmptyString({p.Controller.ClaudeLifecycle, p.Controller.ActiveMeta.ClaudeLifecycle,
                           p.Runtime.ClaudeLifecycle});
  std::string state;
  if (svc != nullptr) {
    data::ControllerSnapshot live = svc->ControllerSnapshot();
    lifecycle =
        firstNonEmptyString({live.ClaudeLifecycle, live.ActiveMeta.ClaudeLifecycle, lifecycle});
    state = util::ToUpper(TrimSpace(live.State));
  } else {
    state = util::ToUpper(TrimSpace(p.Controller.State));
  }
  // Waiting for input overrules the busy signs below. A last known THINKING with a live WAIT_INPUT
  // gives false, since the turn has already ended.
  if (state == "WAIT_INPUT" || EqualFold(lifecycle, "waiting_input")) return false;
  return IsBusyRuntimeState(lastKnownRuntimeState) || IsBusyRuntimeState(state) ||
         EqualFold(lifecycle, "active") || EqualFold(lifecycle, "starting");
}

// Tries the restored state first, returned as it stands, then the controller state, and last
// whether the service is running. An empty result means that no state is known.
std::string ResolvedResumeRuntimeState(std::string_view restoredState,
                                       const data::SessionRecord& record,
                                       const LiveSessionService* svc) {
  if (!util::IsBlank(restoredState)) return std::string(restoredState);
  data::ProjectionSnapshot p =
      NormalizeProjectionSnapshot(projectionWithoutRows(record.Projection));
  // If the service has live information, its controller replaces the stored one, so a blank live
  // state hides the stored state and leads to the fallback at the end.
  if (svc != nullptr) p = WithRuntimeSnapshot(std::move(p), svc);
  std::string_view state = TrimSpace(p.Controller.State);
  if (!state.empty()) return std::string(state);
  return svc != nullptr && svc->IsRunning() ? "RECOVERING" : "";
}

// Decides whether a live busy state is specific enough to be shown unchanged. THINKING needs an
// "active" lifecycle to back it; with just "waiting_input" given it yields false, while another
// busy state such as RUNNING_TOOL passes without that check.
bool shouldPreserveBusyTaskSnapshotState(std::string_view state,
                                         std::initializer_list<std::string_view> lifecycles) {
  std::string s = util::ToUpper(TrimSpace(state));
  if (!IsBusyRuntimeState(s)) return false;
  if (s != "THINKING") return true;
  for (std::string_view lc : lifecycles)
    if (EqualFold(TrimSpace(lc), "active")) return true;
  return false;
}

// Describes one session as the service sees it now, without stored data. The slot decides whether
// the session is alive, and the first matching branch then sets state and message. A blank session
// ID or a null service gives no event.
std::optional<protocol::TaskSnapshotEvent> BuildTaskSnapshotEvent(
    const LiveSessionService* svc, std::string_view sessionID, const TaskCursorSnapshot& cursor,
    std::string_view reason, bool syncing, const util::Clock& clock) {
  std::string_view id = TrimSpace(sessionID);
  if (id.empty() || svc == nullptr) return std::nullopt;
  RunnerSlotSnapshot slot = svc->RuntimeSnapshot();
  data::ControllerSnapshot live = svc->ControllerSnapshot();
  // A slot that is running a different session does not make this one alive.
  bool alive = slot.Running && TrimSpace(slot.ActiveSession) == id;

  // Here the slot's values win over the controller's.
  protocol::RuntimeMeta meta = protocol::MergeRuntimeMeta(live.ActiveMeta, slot.ActiveMeta);
  // These fallbacks fill what the merge left blank and do not overrule it.
  if (util::IsBlank(meta.Command))
    meta.Command = firstNonEmptyString({live.CurrentCommand, slot.ActiveMeta.Command});
  if (util::IsBlank(meta.CWD)) meta.CWD = std::string(TrimSpace(slot.ActiveMeta.CWD));
  if (util::IsBlank(meta.ResumeSessionID))
    meta.ResumeSessionID = firstNonEmptyString({live.ResumeSession, slot.ResumeSessionID});
  if (util::IsBlank(meta.ClaudeLifecycle))
    meta.ClaudeLifecycle = firstNonEmptyString({live.ClaudeLifecycle, slot.ClaudeLifecycle});

  std::string_view slotLifecycle = TrimSpace(slot.ClaudeLifecycle);
  std::string state;
  std::string message;
  bool awaitInput = false;
  // The order of the branches sets the precedence. A busy controller state comes first because it
  // says more than the plain RUNNING below, and an active turn is tested before readiness for
  // input, so a slot that accepts input in the middle of a turn still shows as running.
  if (alive && shouldPreserveBusyTaskSnapshotState(live.State,
                                                   {meta.ClaudeLifecycle, slot.ClaudeLifecycle})) {
    state = util::ToUpper(TrimSpace(live.State));
    message = "Task running on desktop";
  } else if (alive && slot.HasActiveTurn) {
    state = "RUNNING";
    message = "Task running on desktop";
  } else if (alive &&
             (EqualFold(slotLifecycle, "waiting_input") || slot.CanAcceptInteractiveInput)) {
    state = "WAIT_INPUT";
    message = "Task waiting for input";
    awaitInput = true;
  } else if (alive) {
    state = "RUNNING";
    message = "Task running on desktop";
  } else {
    // The controller's state is ignored here, as it does not belong to a live run of this session.
    state = "IDLE";
    message = !util::IsBlank(meta.ResumeSessionID) || EqualFold(slotLifecycle, "resumable")
                  ? "Task resumable"
                  : "Task idle";
  }
  std::string_view why = TrimSpace(reason);
  // A reason of "reconnect" gives "Task idle (reconnect)".
  if (!why.empty()) message += " (" + std::string(why) + ")";

  protocol::TaskSnapshotEvent e = protocol::NewTaskSnapshotEvent(
      std::string(id), std::move(state), std::move(message), alive, awaitInput, meta.Command,
      live.LastStep, live.LastTool, cursor.LatestCursor, cursor.LastOutputAt, meta);
  stampView(e.Base, clock);
  e.Syncing = syncing;
  return e;
}

}  // namespace quarvel::projection
