/*
 * Answers page and context queries by settling the target session in the call, then handing a
 * closure to the async helper, which yields either one event or an error. The closures capture
 * copies of the handles, request fields and connection identifiers instead of this object, so they
 * do not rely on it while they run. Context-window usage and task snapshots take another path:
 * they are built from the running service and emitted before the call returns.
 */
#include "gateway/dispatch_pages.h"

#include <fmt/format.h>

#include "gateway/async_actions.h"
#include "gateway/conn_log.h"
#include "gateway/projection_snapshots.h"
#include "logx/logx.h"
#include "projection/agent_state_views.h"
#include "projection/ai_status.h"
#include "projection/history_views.h"
#include "protocol/events.h"
#include "util/text.h"

namespace quarvel::gateway {

using protocol::EventPtr;
using protocol::MakeEvent;

// An empty return means the request is finished, so callers just return. storeFirst decides which
// failure is reported when several apply: with neither a store nor a session, true answers
// "session store unavailable" and false "session ID is required".
std::string PageQueries::pageTarget(std::string_view action, const std::string& requested,
                                    bool storeFirst) {
  auto storeMissing = [&] {
    if (d_.store) return false;
    ctx_.EmitSelectedError("session store unavailable");
    return true;
  };
  if (storeFirst && storeMissing()) return "";
  std::string target(util::TrimSpace(requested));
  if (target.empty()) target = ctx_.SelectedTrimmed();
  if (target.empty()) {
    ctx_.EmitSelectedError("session ID is required");
    return "";
  }
  // The action name is the label for the context's check. A refusal ends the request with no error
  // sent from here.
  if (!ctx_.TargetIsCurrentSession(target, action)) return "";
  if (!storeFirst && storeMissing()) return "";
  return target;
}

void PageQueries::HistoryPage(const protocol::SessionHistoryPageRequestEvent& req) {
  const std::string target = pageTarget("session_history_page", req.SessionID, false);
  if (target.empty()) return;
  // Requests that differ in connection, target or bounds get different keys. The limit is the one
  // asked for, so 0 and 120 make two keys although both read up to 120 rows.
  const std::string key = fmt::format("{}:session_history_page:{}:{}:{}", ctx_.ConnectionID(),
                                      target, req.Before, req.Limit);
  const int64_t limit = req.Limit > 0 ? req.Limit : kSessionResumeHistoryLimit;
  // The read uses a context detached from the connection's cancellation. The shared pointer keeps
  // the store alive for the task, but the clock is a bare pointer and must outlive it.
  d_.async.startAsyncSingleEventAction(
      "session_history_page", key, target,
      [store = d_.store, ctx = util::WithoutCancel(ctx_.Context()), target, before = req.Before,
       limit, clock = d_.clock, connectionID = ctx_.ConnectionID(),
       remoteAddr = ctx_.RemoteAddr()]() -> std::pair<EventPtr, std::optional<util::Error>> {
        // A store that offers history windows does the cutting itself; with any other, the whole
        // session is loaded and cut below to the same shape.
        auto* windows = data::StoreAs<data::SessionHistoryWindowStore>(store.get());
        data::SessionHistoryWindow window;
        if (windows) {
          auto got = windows->GetSessionHistoryWindow(ctx, {target, before, limit});
          if (!got) return {nullptr, got.error()};
          window = std::move(*got);
        } else {
          auto record = store->GetSession(ctx, target);
          if (!record) return {nullptr, record.error()};
          // The rows before `before` (all for none or one beyond the end), newest limit.
          auto& rows = record->Projection.LogEntries;
          const int64_t total = static_cast<int64_t>(rows.size());
          // With 300 rows, limit 120 and before 200, the window is rows 80 to 199. Before 0 or 500
          // gives rows 180 to 299, and before 50 gives rows 0 to 49, because start is held at 0.
          // An empty log gives an empty window.
          const int64_t end = before <= 0 || before > total ? total : before;
          const int64_t start = std::max<int64_t>(0, end - limit);
          window.LogEntries.assign(rows.begin() + start, rows.begin() + end);
          window.LogEntryStart = start;
          window.LogEntryTotal = total;
          // The window has its copy by now, so the record moves on without the full log. This must
          // precede the move, since rows refers into the record.
          rows.clear();
          window.Record = std::move(*record);
        }
        // The builder gets the relay budget of 6291456 bytes, which is 6 MiB. The log line below
        // reads the built event, so it has to run before the event is moved out.
        auto event = projection::SessionHistoryPageEventFromWindowWithPayloadLimit(
            window, kRelaySafePayloadBudgetBytes, *clock);
        logx::Info("ws",
                   "session history page response: {} "
                   "before={} limit={} start={} total={} entries={} windowStore={}",
                   ConnLog{connectionID, window.Record.Summary.ID, remoteAddr}, before, limit,
                   event.LogEntryStart, event.LogEntryTotal, event.LogEntries.size(),
                   windows != nullptr);
        return {MakeEvent(std::move(event)), std::nullopt};
      });
}

// Unlike history, this checks for the store before the session and passes the limit on as
// requested, with no default put in here.
void PageQueries::DiffPage(const protocol::SessionDiffPageRequestEvent& req) {
  const std::string target = pageTarget("session_diff_page_get", req.SessionID, true);
  if (target.empty()) return;
  const std::string key = fmt::format("{}:session_diff_page_get:{}:{}:{}", ctx_.ConnectionID(),
                                      target, req.Before, req.Limit);
  // The runtime is looked up in the call and its handle captured, but its cursor is read only when
  // the event is built, after the store read. A session with no runtime gets cursor 0.
  auto rt = d_.runtimes.Get(target);
  d_.async.startAsyncSingleEventAction(
      "session_diff_page_get", key, target,
      [store = d_.store, ctx = util::WithoutCancel(ctx_.Context()), target, rt, before = req.Before,
       limit = req.Limit, clock = d_.clock, connectionID = ctx_.ConnectionID(),
       remoteAddr = ctx_.RemoteAddr()]() -> std::pair<EventPtr, std::optional<util::Error>> {
        auto* pages = data::StoreAs<data::SessionDiffPageStore>(store.get());
        // There is no fallback to loading the whole session here: a store without this interface
        // makes the request fail with an error.
        if (!pages) return {nullptr, util::Error("session diff page store unavailable")};
        auto page = pages->GetSessionDiffPage(ctx, {target, before, limit});
        if (!page) return {nullptr, page.error()};
        auto event = projection::SessionDiffPageEventFromPageWithPayloadLimit(
            *page, {rt ? rt->Live().latestCursor() : 0}, kRelaySafePayloadBudgetBytes, *clock);
        logx::Info("ws",
                   "session diff page response: {} "
                   "before={} limit={} start={} total={} diffs={} payloadLimited={} "
                   "lightweightStore=true",
                   ConnLog{connectionID, page->Record.Summary.ID, remoteAddr}, before, limit,
                   event.DiffStart, event.DiffTotal, event.Diffs.size(), event.PayloadLimited);
        return {MakeEvent(std::move(event)), std::nullopt};
      });
}

void PageQueries::TerminalRange(const protocol::SessionTerminalRangeRequestEvent& req) {
  const std::string target = pageTarget("session_terminal_range_get", req.SessionID, true);
  if (target.empty()) return;
  // The stream is trimmed for the key, so requests that differ only in its outer spaces share one.
  const std::string key =
      fmt::format("{}:session_terminal_range_get:{}:{}:{}:{}", ctx_.ConnectionID(), target,
                  util::TrimSpace(req.Stream), req.Start, req.Limit);
  auto rt = d_.runtimes.Get(target);
  d_.async.startAsyncSingleEventAction(
      "session_terminal_range_get", key, target,
      [store = d_.store, ctx = util::WithoutCancel(ctx_.Context()), target, rt, stream = req.Stream,
       start = req.Start, limit = req.Limit, clock = d_.clock, connectionID = ctx_.ConnectionID(),
       remoteAddr = ctx_.RemoteAddr()]() -> std::pair<EventPtr, std::optional<util::Error>> {
        auto* ranges = data::StoreAs<data::SessionTerminalRangeStore>(store.get());
        if (!ranges) return {nullptr, util::Error("session terminal range store unavailable")};
        auto range = ranges->GetSessionTerminalRange(ctx, {target, stream, start, limit});
        if (!range) return {nullptr, range.error()};
        auto event = projection::SessionTerminalRangeEventFromRangeWithPayloadLimit(
            *range, {rt ? rt->Live().latestCursor() : 0}, kRelaySafePayloadBudgetBytes, *clock);
        // Stream and bounds come from the built event, so the log shows what is being answered and
        // not what was asked for.
        logx::Info("ws",
                   "session terminal range response: {} "
                   "stream={} start={} end={} total={} payloadLimited={} lightweightStore=true",
                   ConnLog{connectionID, range->Record.Summary.ID, remoteAddr}, event.Stream,
                   event.Start, event.End, event.Total, event.PayloadLimited);
        return {MakeEvent(std::move(event)), std::nullopt};
      });
}

void PageQueries::TerminalExecutionPage(
    const protocol::SessionTerminalExecutionPageRequestEvent& req) {
  const std::string target = pageTarget("session_terminal_execution_page_get", req.SessionID, true);
  if (target.empty()) return;
  // IncludeOutput belongs in the key because the same page with and without output is two
  // different answers.
  const std::string key =
      fmt::format("{}:session_terminal_execution_page_get:{}:{}:{}:{}", ctx_.ConnectionID(), target,
                  req.Before, req.Limit, req.IncludeOutput);
  auto rt = d_.runtimes.Get(target);
  d_.async.startAsyncSingleEventAction(
      "session_terminal_execution_page_get", key, target,
      [store = d_.store, ctx = util::WithoutCancel(ctx_.Context()), target, rt, before = req.Before,
       limit = req.Limit, includeOutput = req.IncludeOutput, clock = d_.clock,
       connectionID = ctx_.ConnectionID(),
       remoteAddr = ctx_.RemoteAddr()]() -> std::pair<EventPtr, std::optional<util::Error>> {
        auto* pages = data::StoreAs<data::SessionTerminalExecutionPageStore>(store.get());
        if (!pages) {
          return {nullptr, util::Error("session terminal execution page store unavailable")};
        }
        auto page =
            pages->GetSessionTerminalExecutionPage(ctx, {target, before, limit, includeOutput});
        if (!page) return {nullptr, page.error()};
        auto event = projection::SessionTerminalExecutionPageEventFromPageWithPayloadLimit(
            *page, {rt ? rt->Live().latestCursor() : 0}, kRelaySafePayloadBudgetBytes, *clock);
        logx::Info("ws",
                   "session terminal execution page response: {}"
                   " before={} limit={} start={} total={} executions={} "
                   "includeOutput={} payloadLimited={} lightweightStore=true",
                   ConnLog{connectionID, page->Record.Summary.ID, remoteAddr}, before, limit,
                   event.ExecutionStart, event.ExecutionTotal, event.TerminalExecutions.size(),
                   includeOutput, event.PayloadLimited);
        return {MakeEvent(std::move(event)), std::nullopt};
      });
}

void PageQueries::ContextGet() {
  const std::string target = ctx_.SelectedTrimmed();
  if (target.empty()) {
    // Having no selected session is not an error here: the client gets an empty context at once,
    // without a background task.
    ctx_.EmitEvent(protocol::NewSessionContextResultEvent("", {}));
    return;
  }
  if (!ctx_.TargetIsCurrentSession(target, "session_context_get")) return;
  // With no bounds in the key, repeated requests for one session on this connection share it. The
  // task holds the records by shared pointer, so they stay alive until it ends.
  d_.async.startAsyncSingleEventAction(
      "session_context_get", ctx_.ConnectionID() + ":session_context_get:" + target, target,
      [records = d_.records, target]() -> std::pair<EventPtr, std::optional<util::Error>> {
        auto got = records->readSessionContextForAction("session_context_get", target);
        if (!got) return {nullptr, got.error()};
        return {MakeEvent(protocol::NewSessionContextResultEvent(
                    target, {got->EnabledSkillNames, got->EnabledMemoryIDs})),
                std::nullopt};
      });
}

void PageQueries::ContextWindowUsage(const protocol::ContextWindowUsageRequestEvent& req) {
  std::string target(util::TrimSpace(req.SessionID));
  if (target.empty()) target = ctx_.SelectedTrimmed();
  // The target is not checked against the current session, unlike in the page queries. Only the
  // service matters here; when there is none, the request ends without an answer.
  auto [rt, svc] = d_.records->runtimeForSession(target);
  (void)rt;
  EmitContextWindowUsageIfAvailable(target, svc);
}

void PageQueries::EmitContextWindowUsageIfAvailable(const std::string& sessionID,
                                                    const RuntimeServicePtr& service) {
  if (!service) return;
  // The query runs inside this call with the configured timeout as its deadline. Its context
  // starts from the background one, so cancelling the connection does not reach it.
  auto [ctx, cancel] =
      util::WithTimeout(util::WithClock(util::Background(), timerClock_), usageQueryTimeout_);
  auto usage = service->CurrentContextWindowUsage(ctx, sessionID);
  // Cancelled before the result is examined, so that success and failure both release the timeout.
  cancel();
  if (!usage) {
    logx::Warn("ws",
               "load context window usage failed: {} "
               "err={}",
               ctx_.Log(sessionID), usage.error().Message());
    return;
  }
  // Unknown usage, or a token limit of zero or less, sends nothing and logs nothing.
  if (!usage->Known || usage->Usage.TokenLimit <= 0) return;
  EventPtr event =
      MakeEvent(protocol::NewContextWindowUsageEvent(sessionID, std::move(usage->Usage)));
  // The service's active metadata is read after the query, just before the event goes out.
  ctx_.Emit(protocol::ApplyRuntimeMeta(event, service->RuntimeSnapshot().ActiveMeta));
}

void PageQueries::EmitTaskSnapshotAndStatus(std::string_view reason, bool syncing) {
  const std::string sel = ctx_.SelectedSessionID();
  ConnectionSelection selection = d_.records->selection();
  // This refers into the local selection, which must stay in scope as long as the view, because
  // the view is given a bare pointer to the service.
  const RuntimeServicePtr& svc = selection.Service;
  if (!svc) return;
  liveServiceView view(svc.get());
  const auto cursor = taskCursorSnapshot(selection.Runtime.get());
  auto snapshot = projection::BuildTaskSnapshotEvent(
      &view, sel, projection::TaskCursorSnapshot{cursor.LatestCursor, cursor.LastOutputAt}, reason,
      syncing, *d_.clock);
  if (!snapshot) return;
  // The event is kept after sending because the status below is derived from it; the client is
  // therefore sent the snapshot first and the status, if there is one, second.
  EventPtr event = MakeEvent(std::move(*snapshot));
  ctx_.Emit(event);
  const data::ControllerSnapshot live = svc->ControllerSnapshot();
  auto status = projection::AIStatusEventForBackendEvent(
      sel, &live, d_.records->buildMetadataProjectionSnapshotForService(sel, svc), event.get());
  if (status) ctx_.EmitEvent(std::move(*status));
}

void PageQueries::TaskSnapshotGet() {
  // The snapshot is built from the current selection, not from the session being switched to, so
  // during a switch the request is logged and dropped without an answer.
  if (const std::string pending = ctx_.PendingSwitchTarget(); !pending.empty()) {
    logx::Info("ws", "ignore task_snapshot_get while session switch is pending: {}",
               ctx_.Log().Field("pendingSessionID", pending));
    return;
  }
  EmitTaskSnapshotAndStatus("sync", true);
}

}  // namespace quarvel::gateway
