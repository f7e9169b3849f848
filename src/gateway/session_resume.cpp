// Session resume: a phone that lost its connection or its place reattaches to a session. It gets
// the session's history, the runtime events it missed (by cursor, from the live session's replay
// ring), a permission prompt that still waits, the restored state and a task snapshot, and last
// a summary of what was replayed.

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "gateway/action_targets.h"
#include "gateway/async_action_options.h"
#include "gateway/dispatch.h"
#include "gateway/dispatch_pages.h"
#include "gateway/native_bridge.h"
#include "gateway/projection_snapshots.h"
#include "gateway/projection_writer.h"
#include "gateway/session_actions.h"
#include "logx/logx.h"
#include "projection/agent_state_views.h"
#include "projection/ai_status.h"
#include "projection/history_views.h"
#include "projection/normalizer.h"
#include "protocol/events.h"
#include "session/permission_prompts.h"
#include "session/service.h"
#include "util/quote.h"
#include "util/text.h"

namespace quarvel::gateway {

using protocol::EventPtr;
using protocol::MakeEvent;

namespace {

// Whether the service's runner runs this session's agent.
bool liveRunnerRuns(const RuntimeService* svc, std::string_view id) {
  if (!svc) return false;
  const RuntimeSlotSnapshot slot = svc->RuntimeSnapshot();
  return slot.Running && util::TrimSpace(slot.ActiveSession) == util::TrimSpace(id);
}

bool isWaitingPermissionPrompt(const EventPtr& e, std::string_view requestID) {
  if (!e || e->Kind() != protocol::EventKind::kPromptRequest) return false;
  return util::TrimSpace(e->Meta().BlockingKind) == "permission" &&
         util::TrimSpace(e->Meta().PermissionRequestID) == requestID;
}

// The history and the cursor the replay starts after, taken at one moment, so replaying the
// events after that cursor loses none and repeats none. The cursor of the newest event handed
// to persistence is taken; then the session's pending save lands and, while no save of it runs,
// the history is read, unless an event was handed over since the cursor was taken (the store
// may or may not hold it): then again. The event path hands an event over and moves the cursor
// under the session's timeline lock, so reading the cursor under it sees every hand-over done.
// When events keep coming, the last try takes that lock once no save of the session runs and
// holds it until the pending save landed, so no event is handed over in between (a save's
// store step takes only the session's store lock, so holding the timeline lock while waiting
// for a save never holds that save up).
// Reading the cursor later than the history (when the result is applied) lets a save in
// between carry it past rows the history lacks.
void readResumeHistory(RuntimeSessionRegistry& runtimes, HandlerProjectionWriter& writer,
                       const std::shared_ptr<data::Store>& store, ConnectionRecords& records,
                       sessionResumeResult& into) {
  const std::string& id = into.req.SessionID;
  auto read = [&] {
    readSwitchHistory(records, id, into.resumeHistoryLimit, into.activeRuntimeResume, into);
  };
  RuntimeSessionPtr runtime = runtimes.Get(id);
  if (!runtime) return read();
  auto handedOver = [&] {
    std::lock_guard timeline(runtime->Live().timelineMutex());
    return runtime->Live().persistedCursor();
  };
  constexpr int kTries = 4;
  for (int attempt = 1; attempt < kTries; ++attempt) {
    const int64_t cursor = handedOver();
    bool done = false;
    writer.withSessionSettled(store, id, [&] {
      if (handedOver() != cursor) return;
      read();
      done = true;
    });
    if (done) {
      into.historyCursor = cursor;
      into.historyRuntime = std::move(runtime);
      return;
    }
  }
  writer.withSessionSettledHolding(
      store, id, [&] { return std::unique_lock(runtime->Live().timelineMutex()); },
      [&](std::unique_lock<std::mutex>& timeline) {
        into.historyCursor = runtime->Live().persistedCursor();
        timeline.unlock();
        read();
      });
  into.historyRuntime = std::move(runtime);
}

}  // namespace

void SessionActions::Resume(const protocol::SessionResumeRequestEvent& req) {
  const int limit = switchHistoryLimit(req.Limit);
  logx::Info("ws",
             "incoming session_resume: {} "
             "requestedSessionID={} cwd={} reason={} lastSeenEventCursor={} "
             "lastKnownRuntimeState={} limit={}",
             ctx_.Log(), req.SessionID, util::Quote(req.CWD), util::Quote(req.Reason),
             req.LastSeenEventCursor, util::Quote(req.LastKnownRuntimeState), limit);
  const std::string requested(util::TrimSpace(req.SessionID));
  if (!d_.store) {
    logx::Error("ws",
                "session store unavailable for session_resume: {}"
                " requestedSessionID={}",
                ctx_.Log(), req.SessionID);
    ctx_.EmitError(requested.empty() ? ctx_.SelectedTrimmed() : requested,
                   "session store unavailable", "session_resume_failed");
    return;
  }
  const std::string target = requested.empty() ? ctx_.SelectedTrimmed() : requested;
  if (target.empty()) {
    ctx_.EmitSelectedError("session ID is required");
    return;
  }
  const std::string key = ctx_.ConnectionID() + ":session_resume:" + target;
  if (resumeInFlight_.contains(key)) {
    ctx_.EmitError(target, "session resume is already running for this connection",
                   "session_resume_failed");
    return;
  }
  sessionResumeResult base;
  base.actionKey = key;
  base.sequence = ++latestSwitchSequence_;
  base.previousSessionID = ctx_.SelectedTrimmed();
  base.req = req;
  base.req.SessionID = target;
  base.resumeHistoryLimit = limit;
  pendingSwitchTarget_ = target;
  resumeInFlight_.insert(key);
  base.activeRuntimeResume = d_.records->activeRuntimeRecord(target);
  gatewayAsyncActionOptions options;
  options.Action = "session_resume";
  options.SessionID = key;
  options.ConnectionID = ctx_.ConnectionID();
  options.RemoteAddr = ctx_.RemoteAddr();
  // The background action's key is free before its result goes out, so a request that the
  // result prompts is not refused as already running.
  auto send = freeingKeyFirst(attachFreeKey(options), resumeCh_.Sender(ctx_.Context()));
  // Runs on this loop's task: the failure is applied here, never queued behind another result.
  options.OnBusy = [this, base] {
    sessionResumeResult failed = base;
    failed.err = util::Error("session resume is already running for this connection");
    applyResume(std::move(failed));
  };
  options.OnPanic = [send, base, selected = d_.selectedSessionID,
                     connectionID = ctx_.ConnectionID(), remoteAddr = ctx_.RemoteAddr()](
                        const std::string& value, const std::string& stack) {
    logx::Error("ws", "session_resume panic: {} panic={}\n{}",
                ConnLog{connectionID, selected(), remoteAddr}.Field("requestedSessionID",
                                                                    base.req.SessionID),
                value, stack);
    sessionResumeResult result = base;
    result.err = util::Error("internal server error");
    send(std::move(result));
  };
  options.Run = [send, base, records = d_.records, runtimes = &d_.runtimes, writer = &d_.writer,
                 store = d_.store] {
    sessionResumeResult result = base;
    readResumeHistory(*runtimes, *writer, store, *records, result);
    send(std::move(result));
  };
  if (!d_.startAsync(util::WithoutCancel(ctx_.Context()), std::move(options))) {
    resumeInFlight_.erase(key);
    clearPendingSwitch(target);
  }
}

void SessionActions::applyResume(sessionResumeResult result) {
  resumeInFlight_.erase(result.actionKey);
  const std::string target(util::TrimSpace(result.req.SessionID));
  if (result.sequence != latestSwitchSequence_) {
    logx::Info("ws", "ignore stale session_resume result: {} sequence={} latestSequence={}",
               ctx_.Log().Field("requestedSessionID", target), result.sequence,
               latestSwitchSequence_);
    return;
  }
  if (result.err) {
    clearPendingSwitch(target);
    logx::Warn("ws", "resume session failed: {} err={}",
               ctx_.Log().Field("requestedSessionID", target), result.err->Message());
    ctx_.EmitError(target, result.err->Message(), "session_resume_failed");
    return;
  }
  data::SessionRecord& record = result.record;
  const bool window = result.historyWindowOK;
  if (!window) d_.records->updateProjectionMeta(record);

  const std::string id(util::TrimSpace(record.Summary.ID));
  ctx_.SwitchSession(id);
  clearPendingSwitch(id);
  clearPendingSwitch(target);

  // From here on the session's runner events flow through this session's event path.
  RuntimeSessionPtr runtime = d_.runtimes.Ensure(id);
  const RuntimeServicePtr svc = d_.records->selection().Service;
  targets_.InstallRuntimeSink(
      ActionTarget{id, runtime, svc, ctx_.RuntimeEventSink(ctx_.SelectedSessionID())});

  const bool mirror = isNativeMirrorSessionID(id);
  if (!mirror && !window) {
    record = d_.bridge.MergeClaudeJSONLToRecord(ctx_.Context(), d_.store.get(), std::move(record),
                                                svc.get());
    d_.records->updateProjectionMeta(record);
  }

  data::ProjectionSnapshot stored = projection::NormalizeProjectionSnapshot(record.Projection);
  data::ProjectionSnapshot shown =
      shownSwitchProjection(id, svc, stored, buildSwitchProjection(id, svc, stored, window));
  // While the session's agent runs, its live controller and runtime say what it does now; the
  // stored timeline, and the live projection merged from it, may still hold an earlier moment
  // of the run (a paused session's state, say), which would override them in the merge.
  const bool runnerAlive = liveRunnerRuns(svc.get(), id);
  if (runnerAlive) {
    shown = finalizeProjectionSnapshotForRuntimeService(id, svc.get(), std::move(shown));
  }
  record.Projection = shown;
  record.Summary.Runtime = shown.Runtime;
  if (!window) {
    d_.records->updateProjectionMeta(record);
    (void)d_.records->cacheProjection(id, shown, false);
  }

  // The runtime metadata the client still knows wins over the stored one. A running agent keeps
  // its own lifecycle: a timeline's lifecycle (stored, and normalised for a stored session)
  // would stick in the runner's metadata and misstate the run from then on.
  protocol::RuntimeMeta fromTimeline = runtimeMetaOfProjection(shown.Runtime);
  if (runnerAlive) fromTimeline.ClaudeLifecycle.clear();
  const protocol::RuntimeMeta meta = protocol::MergeRuntimeMeta(fromTimeline, result.req.Meta);
  if (svc) svc->SyncRuntimeMeta(meta);
  if (auto [next, changed] = projectionWithResumeRuntimeMeta(shown, meta); changed) {
    shown = std::move(next);
    record.Projection = shown;
    record.Summary.Runtime = shown.Runtime;
    if (window) {
      // A window's record holds none of the stored rows: the change is saved over the whole
      // stored timeline, so saving it never drops the rows outside the window.
      auto [full, fullChanged] = projectionWithResumeRuntimeMeta(
          d_.records->buildRawProjectionSnapshotForService(id, svc), meta);
      (void)fullChanged;
      d_.records->persistProjectionNow(id, std::move(full));
    } else {
      d_.records->persistProjectionNow(id, shown);
      d_.records->updateProjectionMeta(record);
      (void)d_.records->cacheProjection(id, shown, false);
    }
  }

  liveServiceView view(svc.get());
  const bool runtimeAlive = sessionRecordRuntimeAlive(record, svc.get());
  auto emitWithStatus = [&](protocol::EventPtr event) {
    ctx_.Emit(event);
    const data::ControllerSnapshot live =
        svc ? svc->ControllerSnapshot() : data::ControllerSnapshot{};
    if (auto status = projection::AIStatusEventForBackendEvent(id, &live, shown, event.get())) {
      ctx_.EmitEvent(std::move(*status));
    }
  };
  if (runtimeAlive && projection::ShouldEmitResumeRecoveryStateEvent(
                          &view, shown, result.req.LastKnownRuntimeState)) {
    emitWithStatus(MakeEvent(projection::BuildResumeRecoveryStateEvent(
        id, &view, shown, result.req.LastKnownRuntimeState, *d_.clock)));
  }

  const int64_t cursor = runtime ? runtime->Live().latestCursor() : 0;
  (void)emitSwitchHistory(result, record, runtimeAlive, result.resumeHistoryLimit, cursor);
  pages_.EmitContextWindowUsageIfAvailable(id, svc);
  logx::Info("ws", "session history emitted: sessionID={} runtimeAlive={} ownership={} limit={}",
             id, runtimeAlive, record.Summary.Ownership, result.resumeHistoryLimit);

  auto restored = projection::RestoredAgentStateEventFromRecord(
      record, runtimeAlive, isExternalNativeActiveRecord(record), *d_.clock);
  const std::string restoredState = restored ? restored->State : "";

  // Replay what the client missed and the store does not hold yet.
  session::ServiceView* sessionView = svc ? svc->View() : nullptr;
  const std::string currentPermissionID =
      sessionView ? std::string(util::TrimSpace(sessionView->CurrentPermissionRequestID(id))) : "";
  // The cursor of what the history holds; a live session made after the read holds nothing
  // the history has.
  const int64_t historyCursor =
      runtime && runtime == result.historyRuntime ? result.historyCursor : 0;
  const int64_t from = std::max(result.req.LastSeenEventCursor, historyCursor);
  int64_t replayedCount = 0;
  bool promptReplayed = false;
  if (runtime) {
    for (const EventPtr& e : runtime->Live().pendingSince(from)) {
      ctx_.Emit(e);
      ++replayedCount;
      if (!currentPermissionID.empty() && isWaitingPermissionPrompt(e, currentPermissionID)) {
        promptReplayed = true;
      }
    }
  }
  const int64_t latestCursor = runtime ? runtime->Live().latestCursor() : 0;

  // A permission prompt the agent still waits on, when the replay did not carry it.
  if (!currentPermissionID.empty() && !promptReplayed) {
    EventPtr prompt =
        runtime ? runtime->Live().LatestPendingPermissionPrompt(currentPermissionID) : nullptr;
    if (!prompt) {
      protocol::PermissionDecisionRequestEvent request;
      request.PromptMessage = "当前操作需要你的授权";
      request.PermissionMode = shown.Runtime.PermissionMode;
      request.PermissionRequestID = currentPermissionID;
      request.ResumeSessionID = firstNonEmptyString(
          {shown.Runtime.ResumeSessionID, svc ? svc->RuntimeSnapshot().ResumeSessionID : ""});
      request.FallbackCommand = shown.Runtime.Command;
      request.FallbackCWD = shown.Runtime.CWD;
      request.FallbackEngine = shown.Runtime.Engine;
      if (auto rebuilt = session::RefreshedPermissionPromptEventWithID(id, request, sessionView,
                                                                       currentPermissionID)) {
        prompt = MakeEvent(std::move(*rebuilt));
      }
    }
    if (prompt) {
      logx::Info("ws",
                 "session resume refreshed pending permission prompt: sessionID={} requestID={}",
                 id, currentPermissionID);
      ctx_.Emit(prompt);
    }
  }

  if (restored) emitWithStatus(MakeEvent(std::move(*restored)));
  const TaskCursorSnapshot tasks = taskCursorSnapshot(runtime.get());
  if (auto snapshot = projection::BuildTaskSnapshotEvent(
          &view, id, projection::TaskCursorSnapshot{tasks.LatestCursor, tasks.LastOutputAt},
          "resume", true, *d_.clock)) {
    emitWithStatus(MakeEvent(std::move(*snapshot)));
  }
  ctx_.EmitEvent(protocol::NewSessionResumeResultEvent(
      id, latestCursor, runtimeAlive,
      projection::ResolvedResumeRuntimeState(restoredState, record, &view), runtimeAlive,
      replayedCount, "session resumed"));
}

}  // namespace quarvel::gateway
