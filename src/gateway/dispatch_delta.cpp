/*
 * Answers a client's request for what changed in one session since the counts it reports. The
 * connection side picks the target and lets one task per key run; the task builds the event and
 * hands it to the deliverer. Sources are tried in order: live timeline, stored metadata with a
 * window of rows, full record. A source that cannot serve yields no value and control moves on,
 * while an error ends the search. Answered must follow with the same key once a result is handled:
 * until then the key stays in flight and newer requests only replace the one waiting.
 */
#include "gateway/dispatch_delta.h"

#include <fmt/format.h>

#include <algorithm>

#include "gateway/async_actions.h"
#include "gateway/conn_log.h"
#include "gateway/handler.h"
#include "gateway/native_bridge.h"
#include "gateway/projection_snapshots.h"
#include "logx/logx.h"
#include "projection/normalizer.h"
#include "projection/session_delta.h"
#include "protocol/events.h"
#include "util/quote.h"
#include "util/text.h"

namespace quarvel::gateway {

using protocol::EventPtr;
using protocol::MakeEvent;

namespace {

// Builds the full record in layers: the stored projection, then transcript rows for ids that are
// not mirrors, then the service's state and the live timeline. The runtime session comes back too,
// because the caller needs its cursor.
util::Result<std::pair<data::SessionRecord, RuntimeSessionPtr>> loadProjectionRecordForAsyncEvent(
    ConnectionRecords& records, const std::string& sessionID) {
  Handler& h = records.handler();
  QUARVEL_TRY_ASSIGN(data::SessionRecord record, records.loadSessionDeltaRecord(sessionID));
  records.updateProjectionMeta(record);
  // A copy, since record is moved from and reassigned below while id is still in use.
  const std::string id = record.Summary.ID;
  auto [rt, svc] = records.runtimeForSession(id);
  const bool mirror = isNativeMirrorSessionID(id);
  if (!mirror) {
    record = h.bridge().MergeClaudeJSONLToRecord(records.context(), h.SessionStore.get(),
                                                 std::move(record), svc.get());
    // The merge may return a changed record, so the metadata taken before it is refreshed from the
    // result.
    records.updateProjectionMeta(record);
  }
  data::ProjectionSnapshot fresh = projection::NormalizeProjectionSnapshot(record.Projection);
  // fresh is passed without a move because the mirror branch still merges it with the result.
  data::ProjectionSnapshot built = h.mergeActiveLiveProjection(
      id, finalizeProjectionSnapshotForRuntimeService(id, svc.get(), fresh));
  if (mirror) {
    built = mergeProjectionWithOptionalRuntime(std::move(fresh), std::move(built), svc.get(), id);
  }
  record.Projection = std::move(built);
  record.Summary.Runtime = record.Projection.Runtime;
  return std::pair{std::move(record), std::move(rt)};
}

// Rows to ask for to catch up from known to latest: their difference, or a default window.
int64_t sessionHistoryWindowLimit(int64_t latest, int64_t known) {
  // With latest 120 and known 100 the limit is 20; with both at 100 the difference is 0, so the
  // default window applies.
  const int64_t d = latest - known;
  return d < 1 ? kSessionResumeHistoryLimit : d;
}

using deltaAnswer = std::pair<EventPtr, std::optional<util::Error>>;

// The sources one delta can be built from. Members are borrowed references and pointers, so an
// instance must not outlive the task that owns what they refer to; it exists for a single build
// call.
struct sessionDeltaSources {
  ConnectionRecords& records;
  data::Store* store;
  NativeBridge& bridge;
  const util::ContextPtr& ctx;
  const protocol::SessionDeltaRequestEvent& req;
  const std::string& target;
  const RuntimeSessionPtr& rt;
  const RuntimeServicePtr& svc;
  const util::Clock& clock;

  // The "session delta response" line of one source: the common fields, then the source's own.
  template <class... Args>
  void logResponse(const std::string& sessionID, bool alive, bool canResume, bool fullSync,
                   int64_t logEntries, fmt::format_string<Args...> tail, Args&&... args) const {
    logx::Info("ws",
               "session delta response: {} reason={} runtimeAlive={} canResume={} "
               "requiresFullSync={} logEntries={} {}",
               ConnLog{records.connectionID(), sessionID, records.remoteAddr()},
               util::Quote(req.Reason), alive, canResume, fullSync, logEntries,
               fmt::format(tail, std::forward<Args>(args)...));
  }

  // The live runtime session's latest timeline, when it holds more rows than both the store and
  // the client and its delta needs no reload: a running session whose saves lag the runner is
  // answered from memory.
  EventPtr buildLiveRuntimeDeltaIfNewer(const data::SessionRuntimeMetadata& meta,
                                        bool alive) const {
    if (!rt) return nullptr;
    auto latest = rt->Live().latestProjectionSnapshot();
    if (!latest) return nullptr;
    data::ProjectionSnapshot live = projection::NormalizeProjectionSnapshot(std::move(*latest));
    const int64_t n = static_cast<int64_t>(live.LogEntries.size());
    // Equal counts are not enough: with 40 stored rows and 38 known, a live timeline of 45 is
    // used, while one of 40 leaves the answer to the stored path.
    if (n <= meta.Latest.LogEntryCount || n <= req.Known.LogEntryCount) return nullptr;
    // Works on a copy, so the caller can go on with its metadata when this attempt returns null.
    data::SessionRecord record = meta.Record;
    const std::string& id = record.Summary.ID;
    record.Projection = records.handler().mergeActiveLiveProjection(
        id, finalizeProjectionSnapshotForRuntimeService(id, svc.get(), std::move(live)));
    record.Summary.Runtime = record.Projection.Runtime;
    // The stored count may lag behind the runner; taking the larger value keeps the summary from
    // reporting fewer rows than the live timeline held.
    record.Summary.EntryCount = std::max(record.Summary.EntryCount, n);
    auto delta = projection::SessionDeltaEventFromRecordWithPayloadLimit(
        record, req.Known, {rt->Live().latestCursor()}, alive, kRelaySafePayloadBudgetBytes,
        kSessionResumeHistoryLimit, clock);
    // A delta that would make the client reload has no advantage over the stored path, so it is
    // dropped before anything is logged.
    if (delta.RequiresFullSync) return nullptr;
    logResponse(id, alive, alive, false, n, "liveRuntimeProjection=true");
    return MakeEvent(std::move(delta));
  }

  // The stored runtime metadata, with the live timeline or a window of only the new rows; no
  // answer (and no error) sends the caller to the full record.
  std::optional<deltaAnswer> buildWindowMetadataDeltaIfPossible() const {
    const protocol::SessionDeltaKnown& known = req.Known;
    // A negative count cannot serve as a position in the timeline, so no window can be derived
    // from it.
    if (known.LogEntryCount < 0) return std::nullopt;
    const bool mirror = isNativeMirrorSessionID(target);
    auto* metas = data::StoreAs<data::SessionRuntimeMetaStore>(store);
    if (!metas) {
      // A mirror session can still be served from its full record; for other sessions a store
      // without runtime metadata ends the request with an error.
      if (mirror) return std::nullopt;
      return deltaAnswer{nullptr,
                         util::Error(fmt::format(
                             "session runtime metadata store unavailable for session {}", target))};
    }
    auto meta = metas->GetSessionRuntimeMetadata(ctx, target);
    if (!meta) {
      // Only a missing entry lets a mirror fall through. Any other read failure is reported, for
      // mirrors too.
      if (mirror && util::IsNotExist(meta.error())) return std::nullopt;
      return deltaAnswer{nullptr, meta.error()};
    }
    if (!mirror) {
      // The bound transcript's new rows (appended by Claude Code itself) join the stored
      // timeline first, so the window below carries them.
      auto refreshed = bridge.AppendTranscriptRows(ctx, store, meta->Record);
      if (!refreshed) return deltaAnswer{nullptr, refreshed.error()};
      // Summary and count must change together, as the choice below rests on the count. If it
      // grows from 100 to 103 and the client knows 100, the window asks for 3 rows.
      if (*refreshed) {
        meta->Record.Summary = **refreshed;
        meta->Latest.LogEntryCount = (*refreshed)->EntryCount;
      }
    }
    const int64_t stored = meta->Latest.LogEntryCount;
    // A mirror must have a usable history window and at least as many stored rows as the client.
    // With 80 stored and 90 known it takes the full record, where another session would be told to
    // sync fully.
    if (mirror &&
        (!records.canUseLoadedSessionHistoryWindow(meta->Record) || stored < known.LogEntryCount)) {
      return std::nullopt;
    }
    // The stored state with the live service and the live timeline over it, without rows.
    data::SessionRecord& record = meta->Record;
    const std::string id = record.Summary.ID;
    record.Projection = records.handler().mergeActiveLiveProjection(
        id, finalizeProjectionSnapshotForRuntimeService(
                id, svc.get(), projection::NormalizeProjectionSnapshot(record.Projection)));
    // Cleared after the merge, so the other merged state stays. The live attempt below is
    // unaffected, because it replaces this projection with the runner's own timeline.
    record.Projection.LogEntries.clear();
    record.Summary.Runtime = record.Projection.Runtime;
    const bool alive = sessionRecordRuntimeAlive(record, svc.get());
    const bool canResume = rt && alive;
    if (EventPtr live = buildLiveRuntimeDeltaIfNewer(*meta, alive)) {
      return deltaAnswer{std::move(live), std::nullopt};
    }
    // Without a runtime session there is no live cursor, and 0 is sent instead.
    const projection::DeltaCursorSnapshot cursor{rt ? rt->Live().latestCursor() : 0};
    // Three cases follow from the counts: more stored rows than known need a window, equal counts
    // need metadata only, and fewer stored rows than known need a full sync.
    if (stored > known.LogEntryCount) {
      auto window = records.loadUsableSessionHistoryWindow(
          target, stored, sessionHistoryWindowLimit(stored, known.LogEntryCount));
      if (!window) return deltaAnswer{nullptr, window.error()};
      // The window can be unusable without an error; a mirror then falls back to its full record.
      if (!window->ok) {
        if (mirror) return std::nullopt;
        return deltaAnswer{
            nullptr, util::Error(fmt::format(
                         "session history append window unavailable for session {}", target))};
      }
      // The counts come from the metadata and the rows from the window, so both must describe the
      // same timeline. A total of 104 against a count of 103 ends in an error instead of a delta
      // that contradicts itself.
      if (window->window.LogEntryTotal != stored) {
        return deltaAnswer{
            nullptr, util::Error(fmt::format("session history window count mismatch for {}: window "
                                             "total {}, metadata count {}",
                                             target, window->window.LogEntryTotal, stored))};
      }
      auto delta = projection::SessionDeltaEventFromHistoryWindowWithCounts(
          window->window, meta->Latest, known, cursor, alive, kRelaySafePayloadBudgetBytes, clock);
      logResponse(id, alive, canResume, delta.RequiresFullSync, stored,
                  "appendWindow=true appendEntries={}", delta.AppendLogEntries.size());
      return deltaAnswer{MakeEvent(std::move(delta)), std::nullopt};
    }
    // Stored is at most known here. With 80 stored and 100 known the client holds rows the store
    // lacks, so appending cannot reconcile them.
    const bool fullSync = stored < known.LogEntryCount;
    auto delta = projection::SessionDeltaEventFromRuntimeMetadata(*meta, known, cursor, alive,
                                                                  fullSync, clock);
    if (fullSync) {
      delta.PayloadLimited = true;
      delta.PayloadLimitReason = "client_known_log_count_exceeds_latest";
    }
    logResponse(id, alive, canResume, delta.RequiresFullSync, stored, "runtimeMetaStore=true");
    return deltaAnswer{MakeEvent(std::move(delta)), std::nullopt};
  }

  // The delta from the cheapest source that can serve it, else the full stored record.
  deltaAnswer build() const {
    // Any answer, including one that holds just an error, is final; only an empty optional leads
    // to the full load.
    if (auto answer = buildWindowMetadataDeltaIfPossible()) return std::move(*answer);
    // The full path: the whole record, which also becomes the connection's cached timeline.
    auto loaded = loadProjectionRecordForAsyncEvent(records, target);
    if (!loaded) return {nullptr, loaded.error()};
    auto& [record, recordRuntime] = *loaded;
    // The loader returns the session but not its service, which the liveness test needs, so it is
    // looked up again.
    auto [_, recordService] = records.runtimeForSession(record.Summary.ID);
    (void)records.cacheProjection(record.Summary.ID, record.Projection, false);
    const bool alive = sessionRecordRuntimeAlive(record, recordService.get());
    auto delta = projection::SessionDeltaEventFromRecordWithPayloadLimit(
        record, req.Known, {recordRuntime ? recordRuntime->Live().latestCursor() : 0}, alive,
        kRelaySafePayloadBudgetBytes, kSessionResumeHistoryLimit, clock);
    const projectionTraceMetrics m = projectionMetrics(record.Projection);
    logResponse(record.Summary.ID, alive, recordRuntime && alive, delta.RequiresFullSync,
                m.logEntries, "diffs={} stdoutBytes={} stderrBytes={}", m.diffs, m.stdoutBytes,
                m.stderrBytes);
    return {MakeEvent(std::move(delta)), std::nullopt};
  }
};

}  // namespace

void DeltaQueries::SessionDelta(const protocol::SessionDeltaRequestEvent& req) {
  if (!d_.store) {
    ctx_.EmitSelectedError("session store unavailable");
    return;
  }
  std::string target(util::TrimSpace(req.SessionID));
  if (target.empty()) target = ctx_.SelectedTrimmed();
  if (target.empty()) {
    ctx_.EmitSelectedError("session ID is required");
    return;
  }
  const std::string pendingSwitch = ctx_.PendingSwitchTarget();
  // While a switch is pending only its target may proceed. Other requests get no event at all,
  // unlike the case below, which sends an unchanged delta.
  if (!pendingSwitch.empty() && target != pendingSwitch) {
    logx::Info(
        "ws", "ignore session delta while session switch is pending: {} reason={}",
        ctx_.Log().Field("pendingSessionID", pendingSwitch).Field("requestedSessionID", target),
        util::Quote(req.Reason));
    return;
  }
  if (target != ctx_.SelectedTrimmed() && target != pendingSwitch) {
    logx::Info("ws", "ignore session delta for non-selected target: {} reason={}",
               ctx_.Log().Field("requestedSessionID", target), util::Quote(req.Reason));
    // The client's counts are passed for both sides of the comparison, so the event reports no
    // difference and the request still gets an answer.
    protocol::SessionSummary summary;
    summary.ID = target;
    auto unchanged = protocol::NewSessionDeltaEvent(
        target, summary, req.Known, req.Known, {}, {}, std::nullopt, {}, std::nullopt, std::nullopt,
        std::nullopt, {}, {}, {}, {}, {}, {}, false, false, {}, false);
    ctx_.EmitEvent(std::move(unchanged));
    return;
  }
  // The key holds the connection and the target, so different sessions can run side by side while
  // repeats for one session coalesce.
  start(target, ctx_.ConnectionID() + ":session_delta_get:" + target, req);
}

void DeltaQueries::start(const std::string& target, const std::string& key,
                         protocol::SessionDeltaRequestEvent req) {
  if (inFlight_.contains(key)) {
    logx::Info("ws", "coalesce in-flight session_delta_get: {} reason={}",
               ctx_.Log().Field("requestedSessionID", target), util::Quote(req.Reason));
    // Overwrites an earlier waiter: if A runs while B and then C arrive, B is dropped and C runs
    // after A.
    pending_[key] = {target, std::move(req)};
    return;
  }
  inFlight_.insert(key);
  // Resolved before the task starts, so the whole build works with the runtime found at request
  // time. Without a session runtime the selection's service is used.
  RuntimeSessionPtr rt = d_.runtimes.Get(target);
  RuntimeServicePtr svc = rt ? rt->Service() : d_.records->selection().Service;
  // Its own task: the in-flight key of this connection is the only single flight of deltas.
  ctx_.SpawnTask(
      {"ws", "session_delta_get task"},
      [deliver = d_.async.Deliverer(), records = d_.records, store = d_.store, bridge = &bridge_,
       ctx = util::WithoutCancel(ctx_.Context()), req, target, key, rt, svc, clock = d_.clock,
       connectionID = ctx_.ConnectionID(), remoteAddr = ctx_.RemoteAddr()] {
        // The key travels with the result, since it is what Answered needs to release the slot.
        gatewayAsyncEventResult result{key, "session_delta_get", target, nullptr, {}, std::nullopt};
        try {
          auto [event, err] =
              sessionDeltaSources{*records, store.get(), *bridge, ctx, req, target, rt, svc, *clock}
                  .build();
          result.event = std::move(event);
          result.err = std::move(err);
        } catch (...) {
          logx::Error("ws",
                      "session_delta_get panic recovered: {}"
                      " panic={}\n{}",
                      ConnLog{connectionID, target, remoteAddr}, logx::CurrentExceptionText(),
                      logx::StackTrace());
          // An event assigned before the exception is discarded, so the client gets the error
          // alone.
          result.event = nullptr;
          result.err = util::Error("internal server error");
        }
        // Outside the try block, so a build that threw is delivered as well; otherwise its key
        // would stay in flight and block later deltas of this session.
        deliver(std::move(result));
      });
}

void DeltaQueries::Answered(const std::string& key) {
  // Must precede start, which would otherwise find the key in flight and put the request back to
  // wait.
  inFlight_.erase(key);
  auto it = pending_.find(key);
  if (it == pending_.end()) return;
  // Moved out before the erase, which destroys the map entry.
  auto [target, req] = std::move(it->second);
  pending_.erase(it);
  target = std::string(util::TrimSpace(target));
  // The selection may have changed while the delta ran; a waiting request for a session that is no
  // longer current is dropped.
  if (!target.empty() && ctx_.TargetIsCurrentSession(target, "session_delta_get pending")) {
    start(target, key, std::move(req));
  }
}

}  // namespace quarvel::gateway
