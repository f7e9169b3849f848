// Session load: the connection moves to a stored, live or mirrored session and gets its history
// window, its restored state and its context-window usage. The history is read on a background
// task; the loop applies it unless a newer switch was asked for meanwhile.

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "gateway/async_action_options.h"
#include "gateway/dispatch.h"
#include "gateway/dispatch_pages.h"
#include "gateway/native_bridge.h"
#include "gateway/projection_snapshots.h"
#include "gateway/session_actions.h"
#include "logx/logx.h"
#include "projection/agent_state_views.h"
#include "projection/ai_status.h"
#include "projection/history_views.h"
#include "projection/normalizer.h"
#include "protocol/events.h"
#include "util/quote.h"
#include "util/text.h"

namespace quarvel::gateway {

using protocol::EventPtr;
using protocol::MakeEvent;

namespace {

// The cap is 1,048,576, which fits in an int, so the narrowing cast in switchHistoryLimit cannot
// overflow.
constexpr int64_t kMaxSwitchHistoryLimit = 1 << 20;

// Spacing and letter case do not matter here: " thinking " counts as busy. An empty state, or one
// outside these four, counts as idle.
bool busyState(std::string_view state) {
  const std::string s = util::ToUpper(util::TrimSpace(state));
  return s == "RUNNING" || s == "THINKING" || s == "RECOVERING" || s == "RUNNING_TOOL";
}

// Counts the replies in a timeline, so shownSwitchProjection can notice a rebuild that lost some
// of them even when its total row count did not drop.
size_t markdownRows(const data::ProjectionSnapshot& p) {
  return static_cast<size_t>(std::count_if(p.LogEntries.begin(), p.LogEntries.end(),
                                           [](const auto& e) { return e.Kind == "markdown"; }));
}

}  // namespace

// Whether an external or mirrored session's stored state says its agent is at work.
bool isExternalNativeActiveRecord(const data::SessionRecord& record) {
  if (!isNativeMirrorSessionID(record.Summary.ID) && !record.Summary.External) return false;
  const data::ProjectionSnapshot p = projection::NormalizeProjectionSnapshot(record.Projection);
  // The order sets the priority: the controller's own lifecycle wins, and the record's summary is
  // asked last, when the projection names none.
  const std::string lifecycle =
      firstNonEmptyString({p.Controller.ClaudeLifecycle, p.Controller.ActiveMeta.ClaudeLifecycle,
                           p.Runtime.ClaudeLifecycle, record.Summary.Runtime.ClaudeLifecycle});
  // Either sign is enough: an idle controller state still counts as active when the lifecycle is
  // "starting". The lifecycle is compared exactly, unlike the state.
  return busyState(p.Controller.State) || lifecycle == "active" || lifecycle == "starting";
}

// Zero and negative requests get the default limit, 200 stays 200, and 5000000 becomes 1048576.
// The minimum is taken in 64 bits before the cast, so a huge request cannot wrap to a small or
// negative number.
int SessionActions::switchHistoryLimit(int64_t requested) {
  return requested < 1 ? kSessionResumeHistoryLimit
                       : static_cast<int>(std::min<int64_t>(requested, kMaxSwitchHistoryLimit));
}

// Only these seven fields are carried over; the others keep their defaults. Resume also uses the
// result as the base onto which it merges the client's metadata.
protocol::RuntimeMeta runtimeMetaOfProjection(const data::SessionRuntime& r) {
  protocol::RuntimeMeta meta;
  meta.Command = r.Command;
  meta.Engine = r.Engine;
  meta.CodexSandboxMode = r.CodexSandboxMode;
  meta.CWD = r.CWD;
  meta.PermissionMode = r.PermissionMode;
  meta.ResumeSessionID = r.ResumeSessionID;
  meta.ClaudeLifecycle = r.ClaudeLifecycle;
  return meta;
}

// With a window, the timeline starts from the stored projection, is completed from the service and
// then merged with the live one. Without a window, the records build it from the ID and service,
// and the stored argument goes unused.
data::ProjectionSnapshot SessionActions::buildSwitchProjection(
    const std::string& id, const RuntimeServicePtr& svc, const data::ProjectionSnapshot& stored,
    bool window) {
  return window
             ? d_.mergeLive(id, finalizeProjectionSnapshotForRuntimeService(id, svc.get(), stored))
             : d_.records->buildProjectionSnapshotForService(id, svc);
}

data::ProjectionSnapshot SessionActions::shownSwitchProjection(
    const std::string& id, const RuntimeServicePtr& svc, const data::ProjectionSnapshot& stored,
    data::ProjectionSnapshot built) {
  // A mirrored session returns here, so the row comparison below does not apply to it.
  if (isNativeMirrorSessionID(id)) {
    return mergeProjectionWithOptionalRuntime(stored, std::move(built), svc.get(), id);
  }
  // A rebuilt timeline never shows fewer rows (or fewer replies) than the stored one.
  if (built.LogEntries.size() < stored.LogEntries.size() ||
      markdownRows(built) < markdownRows(stored)) {
    // Only the rows are swapped; the controller and runtime of the built projection stay. With 10
    // stored rows holding 4 replies and 12 built rows holding 3, the stored 10 are shown.
    built.LogEntries = stored.LogEntries;
  }
  return built;
}

// Moves the window out of the read result, so call it once per result. It returns the number of
// rows in the window, or 0 when the history came from a whole record.
size_t SessionActions::emitSwitchHistory(switchHistoryRead& read, const data::SessionRecord& record,
                                         bool runtimeAlive, int limit, int64_t latestCursor) {
  const projection::DeltaCursorSnapshot cursor{latestCursor};
  // The limit is passed on only here, because a window was already cut to it when it was read.
  if (!read.historyWindowOK) {
    ctx_.EmitEvent(projection::SessionHistoryWindowEventFromRecordWithCursorAndPayloadLimit(
        record, runtimeAlive, limit, cursor, kRelaySafePayloadBudgetBytes, *d_.clock));
    return 0;
  }
  data::SessionHistoryWindow w = std::move(read.historyWindow);
  const size_t rows = w.LogEntries.size();
  // The window goes out with the caller's merged record instead of the one it was read with. That
  // record's rows are cleared, so the timeline travels in the window's own entries alone.
  w.Record = record;
  w.Record.Projection.LogEntries.clear();
  ctx_.EmitEvent(projection::SessionHistoryWindowEventFromWindowWithCursorAndPayloadLimit(
      w, runtimeAlive, cursor, kRelaySafePayloadBudgetBytes, *d_.clock));
  return rows;
}

// Fills the result with a window, a whole record or an error. It works only through its arguments,
// so both Load and Resume can run it on a background task.
void readSwitchHistory(ConnectionRecords& records, const std::string& id, int limit,
                       bool wholeRecordAllowed, switchHistoryRead& into) {
  auto window = records.loadUsableSessionHistoryWindow(id, 0, limit);
  if (!window) {
    // A failed read ends the attempt, while a window that is merely not ok leaves the error unset
    // and lets the whole record be tried below.
    into.err = window.error();
  } else if (window->ok) {
    // The record is copied out first, because the next line moves the window away.
    into.record = window->window.Record;
    into.historyWindow = std::move(window->window);
    into.historyWindowOK = true;
  }
  if (into.err || !into.record.Summary.ID.empty()) return;
  // Only a session with an active runtime, as the callers determine it, or a mirrored one may fall
  // back to the whole record.
  if (!wholeRecordAllowed && !isNativeMirrorSessionID(id)) {
    into.err = util::Error(fmt::format("session history window unavailable for session {}", id));
    return;
  }
  auto record = records.loadSessionRecordForRequest(id);
  if (record) {
    into.record = std::move(*record);
  } else {
    into.err = record.error();
  }
}

// Checks the request and books the switch, then leaves the reading to a background task. The
// selected session does not change until applyLoad accepts the result.
void SessionActions::Load(const protocol::SessionLoadRequestEvent& req) {
  const std::string id(util::TrimSpace(req.SessionID));
  const int limit = switchHistoryLimit(req.Limit);
  logx::Info("ws",
             "incoming session_load: {} "
             "requestedSessionID={} cwd={} reason={} limit={}",
             ctx_.Log(), req.SessionID, util::Quote(req.CWD), util::Quote(req.Reason), limit);
  // An automatic bind may only fill an empty selection; it must not move a connection away from
  // the session it already shows.
  if (util::TrimSpace(req.Reason) == "auto_bind" && !ctx_.SelectedTrimmed().empty()) {
    logx::Info("ws", "ignore auto_bind session_load because session already selected: {}",
               ctx_.Log().Field("requestedSessionID", req.SessionID));
    RefreshList();
    return;
  }
  if (!d_.store) {
    logx::Error("ws",
                "session store unavailable for session_load: {}"
                " requestedSessionID={}",
                ctx_.Log(), req.SessionID);
    ctx_.EmitError(id, "session store unavailable", "session_load_failed");
    return;
  }
  auto trace = std::make_shared<sessionLoadTrace>(ctx_.ConnectionID(), ctx_.SelectedSessionID(),
                                                  req.SessionID, ctx_.RemoteAddr(), req.Reason,
                                                  d_.timerClock);
  const bool activeRuntimeLoad = d_.records->activeRuntimeRecord(id);
  trace->Step("active_runtime_check");
  // For connection c1 and session s9 the key is "c1:s9", so one connection can load two different
  // sessions at once but not the same one twice.
  const std::string key = ctx_.ConnectionID() + ":" + id;
  // This refusal comes before the sequence number is raised, so it does not make the load already
  // running stale.
  if (loadInFlight_.contains(key)) {
    ctx_.EmitError(id, "session load is already running for this connection",
                   "session_load_failed");
    trace->Finish("", false, {});
    return;
  }
  // Resume draws from the same counter. If a load takes 7 and a resume then takes 8, the load's
  // result is dropped when it arrives.
  const uint64_t sequence = ++latestSwitchSequence_;
  pendingSwitchTarget_ = id;
  loadInFlight_.insert(key);

  // Run and OnPanic each start from a copy of this, so success and failure alike carry the key and
  // sequence that applyLoad needs.
  sessionLoadResult base;
  base.actionKey = key;
  base.sequence = sequence;
  base.previousSessionID = ctx_.SelectedSessionID();
  base.sessionID = id;
  base.limit = limit;
  base.trace = trace;
  base.activeRuntimeLoad = activeRuntimeLoad;
  gatewayAsyncActionOptions options;
  options.Action = "session_load";
  options.SessionID = key;
  options.ConnectionID = ctx_.ConnectionID();
  options.RemoteAddr = ctx_.RemoteAddr();
  // The background action's key is free before its result goes out, so a request that the
  // result prompts is not refused as already running.
  auto send = freeingKeyFirst(attachFreeKey(options), loadCh_.Sender(ctx_.Context()));
  // Undoes the booking made above. The sequence number is not given back, so an earlier load still
  // under way stays stale.
  options.OnBusy = [this, key, id, trace] {
    loadInFlight_.erase(key);
    clearPendingSwitch(id);
    ctx_.EmitError(id, "session load is already running for this connection",
                   "session_load_failed");
    trace->Finish("", false, {});
  };
  // The connection details are captured by value, so the handler does not have to reach into this
  // object.
  options.OnPanic = [send, base, connectionID = ctx_.ConnectionID(),
                     remoteAddr = ctx_.RemoteAddr()](const std::string& value,
                                                     const std::string& stack) {
    logx::Error("ws", "session_load panic: {} panic={}\n{}",
                ConnLog{connectionID, base.previousSessionID, remoteAddr}.Field(
                    "requestedSessionID", base.sessionID),
                value, stack);
    sessionLoadResult result = base;
    // The client gets this general message; the panic text and stack go to the log only.
    result.err = util::Error("internal server error");
    send(std::move(result));
  };
  options.Run = [send, base, records = d_.records] {
    sessionLoadResult result = base;
    readSwitchHistory(*records, result.sessionID, result.limit, result.activeRuntimeLoad, result);
    send(std::move(result));
  };
  // The read is detached from the connection's cancellation. If the task does not start, the key
  // must be released here, or later loads of this session on this connection would be refused.
  if (!d_.startAsync(util::WithoutCancel(ctx_.Context()), std::move(options))) {
    loadInFlight_.erase(key);
    clearPendingSwitch(id);
  }
}

void SessionActions::applyLoad(sessionLoadResult result) {
  // Released before any check, so stale and failed results free the key too.
  loadInFlight_.erase(result.actionKey);
  const sessionLoadTracePtr& trace = result.trace;
  // The pending target is left alone here, since it now belongs to the newer request.
  if (result.sequence != latestSwitchSequence_) {
    logx::Info("ws", "ignore stale session_load result: {} sequence={} latestSequence={}",
               ctx_.Log().Field("requestedSessionID", result.sessionID), result.sequence,
               latestSwitchSequence_);
    traceFinish(trace, "", false, {});
    return;
  }
  if (result.err) {
    // SwitchSession has not run yet, so after a failure the connection stays on the session it
    // had.
    clearPendingSwitch(result.sessionID);
    logx::Warn("ws", "load session failed: {} err={}",
               ctx_.Log().Field("requestedSessionID", result.sessionID), result.err->Message());
    traceFinish(trace, "", false, {});
    ctx_.EmitError(result.sessionID, result.err->Message(), "session_load_failed");
    return;
  }
  data::SessionRecord& record = result.record;
  const bool window = result.historyWindowOK;
  traceStep(trace, "load_record");
  // A window's record lacks the stored rows, so it is kept out of the projection metadata here and
  // out of the cache below.
  if (!window) d_.records->updateProjectionMeta(record);

  const std::string id(util::TrimSpace(record.Summary.ID));
  ctx_.SwitchSession(id);
  // The stored record's ID may differ from the requested one, so the pending switch is cleared
  // under both.
  clearPendingSwitch(id);
  clearPendingSwitch(result.sessionID);
  traceStep(trace, "switch_runtime");
  // Read after SwitchSession, so that it is the service selected for the new session.
  const RuntimeServicePtr svc = d_.records->selection().Service;

  const bool mirror = isNativeMirrorSessionID(id);
  if (!result.activeRuntimeLoad && !mirror && !window) {
    record = d_.bridge.MergeClaudeJSONLToRecord(ctx_.Context(), d_.store.get(), std::move(record),
                                                svc.get());
    d_.records->updateProjectionMeta(record);
    ctx_.SessionListChanged();
  }
  traceStep(trace, "merge_claude_jsonl");

  data::ProjectionSnapshot stored = projection::NormalizeProjectionSnapshot(record.Projection);
  data::ProjectionSnapshot built = buildSwitchProjection(id, svc, stored, window);
  traceStep(trace, "build_projection");
  record.Projection = shownSwitchProjection(id, svc, stored, std::move(built));
  // Keeps the summary's runtime equal to that of the projection about to be shown.
  record.Summary.Runtime = record.Projection.Runtime;
  if (!window) {
    d_.records->updateProjectionMeta(record);
    (void)d_.records->cacheProjection(id, record.Projection, false);
  }
  svc->SyncRuntimeMeta(runtimeMetaOfProjection(record.Projection.Runtime));
  const bool runtimeAlive = sessionRecordRuntimeAlive(record, svc.get());
  traceStep(trace, "merge_projection");

  auto [cursorRuntime, cursorService] = d_.records->runtimeForSession(id);
  (void)cursorService;
  // Without a live session there are no live events to count from, so the cursor is 0.
  const int64_t cursor = cursorRuntime ? cursorRuntime->Live().latestCursor() : 0;
  const size_t windowRows = emitSwitchHistory(result, record, runtimeAlive, result.limit, cursor);
  traceStep(trace, "emit_history");

  pages_.EmitContextWindowUsageIfAvailable(id, svc);
  if (auto restored = projection::RestoredAgentStateEventFromRecord(
          record, runtimeAlive, isExternalNativeActiveRecord(record), *d_.clock)) {
    // The event is held in a variable because the status derived from it below needs it after it
    // was emitted.
    EventPtr state = MakeEvent(std::move(*restored));
    ctx_.Emit(state);
    const data::ControllerSnapshot live = svc->ControllerSnapshot();
    if (auto status =
            projection::AIStatusEventForBackendEvent(id, &live, record.Projection, state.get())) {
      ctx_.EmitEvent(std::move(*status));
    }
  }
  traceStep(trace, "emit_review_state");
  // Sent last, after the history, usage and restored state, and also when there was no state to
  // restore.
  ctx_.EmitEvent(
      protocol::NewSessionStateEvent(ctx_.SelectedSessionID(), "active", "history loaded"));
  traceStep(trace, "emit_session_state");
  projectionTraceMetrics metrics = projectionMetrics(record.Projection);
  // The record's projection does not hold the window's rows, so the trace takes the count of rows
  // read for the window.
  if (window) metrics.logEntries = static_cast<int64_t>(windowRows);
  traceFinish(trace, id, result.activeRuntimeLoad, metrics);
}

}  // namespace quarvel::gateway
