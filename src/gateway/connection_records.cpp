/*
 * Decides where one connection gets a session's record or timeline from, and sends changed
 * timelines on to be saved. The timeline builders share one pattern: take the cached copy if there
 * is one, otherwise a stored source, then run the result through liveCompletion. A change comes
 * back through persistProjection, which merges it into the cache, offers it to the live entry and
 * queues the outcome for the projection writer. Selection and cache have a mutex each, and no
 * method holds both at once. Metadata, context and window reads are detached from the connection's
 * cancellation, while record loads use the connection's own context.
 */
#include "gateway/connection_records.h"

#include <fmt/format.h>

#include "gateway/conn_log.h"
#include "gateway/handler.h"
#include "gateway/native_bridge.h"
#include "gateway/projection_snapshots.h"
#include "logx/logx.h"
#include "projection/normalizer.h"
#include "util/text.h"

namespace quarvel::gateway {

using data::ProjectionSnapshot;
using projection::NormalizeProjectionSnapshot;

namespace {

bool isClaudeMirror(std::string_view id) {
  return util::TrimSpace(id).starts_with(data::kClaudeSessionIDPrefix);
}

bool isCodexMirror(std::string_view id) {
  return util::TrimSpace(id).starts_with(data::kCodexThreadIDPrefix);
}

// The thread id of a Codex mirror id (the trimmed id itself without the prefix).
std::string threadIDFromMirror(std::string_view id) {
  // The first trim exposes the prefix and the last one drops blanks behind it: " codex-thread: t1
  // " gives "t1". An id that is only the prefix gives an empty string.
  std::string_view t = util::TrimSpace(id);
  if (t.starts_with(data::kCodexThreadIDPrefix)) t.remove_prefix(data::kCodexThreadIDPrefix.size());
  return util::TrimSpaceCopy(t);
}

}  // namespace

ConnectionRecords::ConnectionRecords(Handler& h, util::ContextPtr connectionCtx,
                                     std::string connectionID, std::string remoteAddr,
                                     platform::FileSystem& fs)
    : h_(h),
      ctx_(std::move(connectionCtx)),
      connectionID_(std::move(connectionID)),
      remoteAddr_(std::move(remoteAddr)),
      fs_(fs) {}

ConnectionSelection ConnectionRecords::selection() const {
  std::lock_guard lk(selMu_);
  return sel_;
}

void ConnectionRecords::select(std::string_view idRaw, RuntimeServicePtr service,
                               RuntimeSessionPtr runtime) {
  std::string id = util::TrimSpaceCopy(idRaw);
  std::string previous;
  {
    std::lock_guard lk(selMu_);
    previous = util::TrimSpaceCopy(sel_.SessionID);
    sel_ = ConnectionSelection{std::move(id), std::move(service), std::move(runtime)};
    // Selecting the same session again blanks previous, and evictProjection ignores a blank id, so
    // the cached timeline survives: s1 to " s1 " evicts nothing, s1 to s2 evicts s1. The eviction
    // waits until selMu_ is released, so the two locks never nest.
    if (previous == sel_.SessionID) previous.clear();
  }
  evictProjection(previous);
}

// ---- Projection cache
// ----------------------------------------------------------------------------------

ProjectionSnapshot ConnectionRecords::cacheProjection(std::string_view idRaw,
                                                      ProjectionSnapshot projection, bool merge) {
  const std::string id = util::TrimSpaceCopy(idRaw);
  // Normalising comes before the blank-id check, so a projection that can't be cached is still
  // returned in normal form.
  projection = NormalizeProjectionSnapshot(std::move(projection));
  if (id.empty()) return projection;
  {
    // Lookup, merge and store share one lock. Releasing it in between would let two tasks merge
    // onto the same old entry and lose the rows of whichever stored first.
    std::lock_guard lk(cacheMu_);
    auto it = cache_.find(id);
    if (merge && it != cache_.end()) {
      // The cached copy is the base: cached A, B with incoming B, C becomes A, B, C.
      projection = mergeProjectionSnapshotsForCache(it->second, std::move(projection));
    }
    cache_.insert_or_assign(id, projection);
  }
  // A merging call leaves the live entry alone, because persistProjection updates it afterwards
  // with the merged result. Get, unlike Ensure, creates no entry.
  if (!merge) {
    if (auto rt = h_.runtimeSessions().Get(id)) (void)rt->Live().updateLatestProjection(projection);
  }
  return projection;
}

std::pair<ProjectionSnapshot, bool> ConnectionRecords::cachedProjection(
    std::string_view idRaw) const {
  const std::string id = util::TrimSpaceCopy(idRaw);
  if (id.empty()) return {ProjectionSnapshot{}, false};
  std::lock_guard lk(cacheMu_);
  auto it = cache_.find(id);
  if (it == cache_.end()) return {ProjectionSnapshot{}, false};
  return {it->second, true};
}

void ConnectionRecords::evictProjection(std::string_view idRaw) {
  const std::string id = util::TrimSpaceCopy(idRaw);
  if (id.empty()) return;
  std::lock_guard lk(cacheMu_);
  cache_.erase(id);
}

size_t ConnectionRecords::cachedProjectionCount() const {
  std::lock_guard lk(cacheMu_);
  return cache_.size();
}

// The steps run in a fixed order, each on the result of the one before: cache, live entry, queue.
// Without a store it stops before the cache or the live entry changes.
void ConnectionRecords::persistProjection(std::string_view idRaw, ProjectionSnapshot projection,
                                          bool force) {
  if (!h_.SessionStore) {
    logx::Warn("ws", "skip projection persistence because session store is unavailable: {}",
               ConnLog{connectionID_, std::string(idRaw), remoteAddr_});
    return;
  }
  const std::string id = util::TrimSpaceCopy(idRaw);
  if (id.empty()) return;
  ProjectionSnapshot merged = cacheProjection(id, std::move(projection), true);
  // What the live entry returns replaces merged and is what gets queued; without an entry the
  // cache's result is queued.
  if (auto rt = h_.runtimeSessions().Get(id))
    merged = rt->Live().updateLatestProjection(std::move(merged));
  h_.projectionWriter().enqueue(h_.SessionStore, id, force, std::move(merged));
}

// ---- Timelines
// -----------------------------------------------------------------------------------------

std::pair<util::ContextPtr, std::function<void()>> ConnectionRecords::sessionProjectionContext()
    const {
  // Built from a background context, so a closing connection doesn't cut the read short. The
  // caller must run the returned function when done, to release the context.
  return util::WithTimeout(util::WithClock(util::Background(), h_.TimerClock()),
                           h_.Timings().ProjectionStoreRead);
}

ProjectionSnapshot ConnectionRecords::finalizeProjectionSnapshotForService(
    std::string_view id, const RuntimeService* service, ProjectionSnapshot loaded) {
  return finalizeProjectionSnapshotForRuntimeService(id, service, std::move(loaded));
}

std::pair<ProjectionSnapshot, bool> ConnectionRecords::readProjectionFromRuntimeMetadata(
    std::string_view id) {
  auto* metas = data::StoreAs<data::SessionRuntimeMetaStore>(h_.SessionStore.get());
  if (!metas) {
    logx::Warn("ws",
               "runtime metadata projection unavailable because store does not implement "
               "SessionRuntimeMetaStore: {}",
               ConnLog{connectionID_, std::string(id), remoteAddr_});
    return {ProjectionSnapshot{}, false};
  }
  auto meta = metas->GetSessionRuntimeMetadata(detached(), std::string(id));
  if (!meta) {
    logx::Warn("ws", "runtime metadata projection read failed: {} err={}",
               ConnLog{connectionID_, std::string(id), remoteAddr_}, meta.error().Message());
    return {ProjectionSnapshot{}, false};
  }
  return {std::move(meta->Record.Projection), true};
}

ProjectionSnapshot ConnectionRecords::liveCompletion(std::string_view id,
                                                     const RuntimeService* service,
                                                     ProjectionSnapshot loaded) {
  // The inner call runs first, so the live timeline is merged over the finalised projection.
  // Cached copies pass through here as well and still pick up live rows.
  return h_.mergeActiveLiveProjection(
      std::string(id), finalizeProjectionSnapshotForService(id, service, std::move(loaded)));
}

// A null service is allowed: it yields an empty slot, and the condition tests service again, so
// the full stored record is read. A failed metadata read leaves loaded empty, and the live
// completion can still supply the rows.
ProjectionSnapshot ConnectionRecords::buildProjectionSnapshotForService(
    std::string_view id, const RuntimeServicePtr& service) {
  auto [ctx, cancel] = sessionProjectionContext();
  ProjectionSnapshot loaded;
  // The cached copy wins over the store because it may hold changes whose save is still queued.
  if (auto [cached, found] = cachedProjection(id); found) {
    loaded = std::move(cached);
  } else if (RuntimeSlotSnapshot slot =
                 service ? service->RuntimeSnapshot() : RuntimeSlotSnapshot{};
             service && slot.Running &&
             util::TrimSpace(slot.ActiveSession) == util::TrimSpace(id)) {
    // The running session's rows come from the live timeline, not from the store.
    loaded = readProjectionFromRuntimeMetadata(id).first;
  } else {
    loaded =
        readProjectionFromSessionStore(h_.SessionStore.get(), h_.bridge(), ctx, id, connectionID_,
                                       remoteAddr_, h_.Timings().StoreRetryRead, h_.TimerClock());
  }
  ProjectionSnapshot out = liveCompletion(id, service.get(), std::move(loaded));
  cancel();
  return out;
}

// The cache is checked again even when ahead is given, since an entry may have appeared after the
// early read. Rows read ahead count only if storedIfCurrent accepts them; otherwise the store is
// read here.
ProjectionSnapshot ConnectionRecords::buildRawProjectionSnapshotForService(
    std::string_view id, const RuntimeServicePtr& service, std::optional<StoredReadAhead> ahead) {
  auto [ctx, cancel] = sessionProjectionContext();
  ProjectionSnapshot loaded;
  if (auto [cached, found] = cachedProjection(id); found) {
    loaded = std::move(cached);
  } else if (auto current = storedIfCurrent(std::move(ahead), h_.SessionStore.get(), id)) {
    loaded = std::move(*current);
  } else {
    loaded = readProjectionFromSessionStoreRaw(h_.SessionStore.get(), ctx, id, connectionID_,
                                               remoteAddr_, h_.Timings().StoreRetryRead,
                                               h_.TimerClock());
  }
  ProjectionSnapshot out = liveCompletion(id, service.get(), std::move(loaded));
  cancel();
  return out;
}

std::optional<StoredReadAhead> ConnectionRecords::readRawProjectionAhead(std::string_view id) {
  if (util::TrimSpace(id).empty()) return std::nullopt;
  {
    std::lock_guard lk(cacheMu_);
    // The lock covers only this lookup and is gone before the store is read, so a slow read
    // doesn't block other users of the cache.
    if (cache_.contains(util::TrimSpace(id))) return std::nullopt;
  }
  // The revision is taken before the rows. A save landing between the two leaves an old revision
  // beside newer rows, which at worst looks outdated; the reverse order could pair a new revision
  // with old rows.
  auto revision = currentStoredRevision(h_.SessionStore.get(), id);
  if (!revision) return std::nullopt;
  auto [ctx, cancel] = sessionProjectionContext();
  StoredReadAhead ahead{*revision, readProjectionFromSessionStoreRaw(
                                       h_.SessionStore.get(), ctx, id, connectionID_, remoteAddr_,
                                       h_.Timings().StoreRetryRead, h_.TimerClock())};
  cancel();
  return ahead;
}

ProjectionSnapshot ConnectionRecords::buildMetadataProjectionSnapshotForService(
    std::string_view id, const RuntimeServicePtr& service) {
  auto [loaded, found] = cachedProjection(id);
  if (!found) loaded = readProjectionFromRuntimeMetadata(id).first;
  return liveCompletion(id, service.get(), std::move(loaded));
}

// The selected session uses the service held in the selection, even a null one. Another id goes
// through Ensure, which can create a registry entry for a session that is merely read. A blank id
// reaches the builder with a null service.
ProjectionSnapshot ConnectionRecords::buildProjectionSnapshotFor(std::string_view idRaw) {
  const std::string id = util::TrimSpaceCopy(idRaw);
  RuntimeServicePtr service;
  if (!id.empty()) {
    ConnectionSelection sel = selection();
    if (id == util::TrimSpace(sel.SessionID)) {
      service = sel.Service;
    } else if (auto rt = h_.runtimeSessions().Ensure(id)) {
      service = rt->Service();
    }
  }
  return buildProjectionSnapshotForService(id, service);
}

ProjectionSnapshot ConnectionRecords::buildProjectionSnapshotForMutation(std::string_view action,
                                                                         std::string_view id) {
  logx::Info("ws", "full projection load for interactive mutation: {} action={}",
             ConnLog{connectionID_, std::string(id), remoteAddr_}, action);
  return buildProjectionSnapshotFor(id);
}

// ---- Runtime handles
// -----------------------------------------------------------------------------------

std::pair<RuntimeSessionPtr, RuntimeServicePtr> ConnectionRecords::runtimeForSession(
    std::string_view idRaw) {
  const std::string id = util::TrimSpaceCopy(idRaw);
  ConnectionSelection sel = selection();
  if (id.empty()) return {nullptr, sel.Service};
  // The selection answers only when it holds a runtime. A session selected with just a service
  // goes on to Ensure, so the returned service can differ from sel.Service.
  if (id == util::TrimSpace(sel.SessionID) && sel.Runtime) {
    return {sel.Runtime, sel.Runtime->Service()};
  }
  if (auto rt = h_.runtimeSessions().Ensure(id)) return {rt, rt->Service()};
  return {nullptr, sel.Service};
}

bool ConnectionRecords::activeRuntimeRecord(std::string_view idRaw) const {
  const std::string id = util::TrimSpaceCopy(idRaw);
  if (id.empty() || isClaudeMirror(id)) return false;
  auto rt = h_.runtimeSessions().Get(id);
  if (!rt || !rt->Service()) return false;
  const RuntimeSlotSnapshot slot = rt->Service()->RuntimeSnapshot();
  if (!slot.Running) return false;
  if (util::TrimSpace(slot.ActiveSession) == id) return true;
  // A Codex mirror can run under a different active session id, so it is matched by thread: with
  // ActiveSession session-9 and ResumeSessionID t1, codex-thread:t1 counts as running.
  if (!isCodexMirror(id)) return false;
  const std::string thread = threadIDFromMirror(id);
  // Without this check, an id that is only the prefix would equal a blank resume id and pass as
  // active.
  if (thread.empty()) return false;
  const std::string_view resume = util::TrimSpace(slot.ResumeSessionID);
  // The slot's own resume id decides when it is set, and ActiveMeta is only the fallback. For
  // thread t1, a slot saying t2 gives false even if ActiveMeta says t1.
  if (!resume.empty()) return resume == thread;
  return util::TrimSpace(slot.ActiveMeta.ResumeSessionID) == thread;
}

// ---- Stored records
// ------------------------------------------------------------------------------------

util::Result<data::SessionRecord> ConnectionRecords::loadStoredSessionRecordForRequest(
    std::string_view idRaw) {
  if (!h_.SessionStore) return util::Fail("session store unavailable");
  const std::string id = util::TrimSpaceCopy(idRaw);
  if (id.empty()) return util::Fail("session ID is required");
  return h_.SessionStore->GetSession(ctx_, id);
}

// A session that is running is read straight from the store, others through the bridge.
// activeRuntimeRecord is false for Claude mirrors, so they take the bridge even while running.
util::Result<data::SessionRecord> ConnectionRecords::loadSessionRecordForRequest(
    std::string_view id) {
  if (activeRuntimeRecord(id)) return loadStoredSessionRecordForRequest(id);
  if (!h_.SessionStore) return util::Fail("session store unavailable");
  return h_.bridge().LoadSessionRecord(ctx_, h_.SessionStore.get(), std::string(id));
}

util::Result<data::SessionRecord> ConnectionRecords::loadSessionDeltaRecord(
    std::string_view idRaw) {
  const std::string id = util::TrimSpaceCopy(idRaw);
  if (id.empty()) return util::Fail("session ID is required");
  // Mirrors go through the bridge here even while they run, unlike a running Codex mirror in
  // loadSessionRecordForRequest.
  if (isNativeMirrorSessionID(id)) {
    if (!h_.SessionStore) return util::Fail("session store unavailable");
    return h_.bridge().LoadSessionRecord(ctx_, h_.SessionStore.get(), id);
  }
  return loadStoredSessionRecordForRequest(id);
}

// ---- History windows
// -----------------------------------------------------------------------------------

ConnectionRecords::historyWindowRead ConnectionRecords::loadSessionHistoryWindow(
    std::string_view idRaw, int64_t before, int64_t limit) {
  const std::string id = util::TrimSpaceCopy(idRaw);
  // present stays false here and when the store offers no windows; it is true once the window
  // store was asked, even if that read failed.
  if (id.empty()) return {{}, false, util::Error("session ID is required")};
  auto* windows = data::StoreAs<data::SessionHistoryWindowStore>(h_.SessionStore.get());
  if (!windows) {
    return {
        {},
        false,
        util::Error(fmt::format("session history window store unavailable for session {}", id))};
  }
  auto window = windows->GetSessionHistoryWindow(detached(), {id, before, limit});
  if (!window) return {{}, true, window.error()};
  return {std::move(*window), true, std::nullopt};
}

// The source check applies to mirrors only. It refuses a window taken from a stored copy that no
// longer matches the mirror's source file.
bool ConnectionRecords::canUseLoadedSessionHistoryWindow(const data::SessionRecord& record) const {
  if (!isNativeMirrorSessionID(record.Summary.ID)) return true;
  return codexMirrorCacheMatchesSource(record, fs_);
}

// Has three outcomes: a window with ok set, an empty result with ok false, or an error. Callers
// must test ok as well as the result.
util::Result<loadedSessionHistoryWindow> ConnectionRecords::loadUsableSessionHistoryWindow(
    std::string_view idRaw, int64_t before, int64_t limit) {
  historyWindowRead read = loadSessionHistoryWindow(idRaw, before, limit);
  const bool mirror = isNativeMirrorSessionID(idRaw);
  if (read.err) {
    // A mirror window that doesn't exist is a plain miss. Other errors, a missing window store
    // among them, fail for mirrors too.
    if (mirror && util::IsNotExist(*read.err)) return loadedSessionHistoryWindow{};
    return util::Fail(*read.err);
  }
  if (read.present && canUseLoadedSessionHistoryWindow(read.window.Record)) {
    return loadedSessionHistoryWindow{std::move(read.window), true};
  }
  if (mirror) return loadedSessionHistoryWindow{};
  // A read without an error has present set, so an own session gets here only if the record read
  // back carries a mirror id that failed the source check.
  return util::Fail(fmt::format("session history window unavailable for session {}", idRaw));
}

// ---- Session context and metadata
// ----------------------------------------------------------------------

util::Result<data::SessionContext> ConnectionRecords::readSessionContextForAction(
    std::string_view action, std::string_view idRaw) {
  const std::string id = util::TrimSpaceCopy(idRaw);
  // Blank ids are answered before the store is looked at, so they succeed with a default context
  // even without a store.
  if (id.empty()) return data::SessionContext{};
  if (!h_.SessionStore) return util::Fail("session store unavailable");
  auto* contexts = data::StoreAs<data::SessionContextStore>(h_.SessionStore.get());
  if (!contexts) {
    return util::Fail(fmt::format("{} requires session context store for session {}", action, id));
  }
  QUARVEL_TRY_ASSIGN(auto got, contexts->GetSessionContext(detached(), id));
  return std::move(got.SessionContext);
}

// Failures come back as an empty string, the same answer as for a record without a UUID. A missing
// store or blank id is silent; a missing metadata store or a failed read leaves a WARN line.
std::string ConnectionRecords::lookupClaudeSessionUUID(std::string_view id) {
  if (!h_.SessionStore || util::TrimSpace(id).empty()) return "";
  auto* metas = data::StoreAs<data::SessionRuntimeMetaStore>(h_.SessionStore.get());
  if (!metas) {
    logx::Warn("ws",
               "claude session uuid lookup skipped because runtime metadata store unavailable: {}",
               ConnLog{connectionID_, std::string(id), remoteAddr_});
    return "";
  }
  auto meta = metas->GetSessionRuntimeMetadata(detached(), std::string(id));
  if (!meta) {
    logx::Warn("ws", "claude session uuid lookup failed: {} err={}",
               ConnLog{connectionID_, std::string(id), remoteAddr_}, meta.error().Message());
    return "";
  }
  return util::TrimSpaceCopy(meta->Record.Summary.ClaudeSessionUUID);
}

void ConnectionRecords::updateProjectionMeta(const data::SessionRecord& record) {
  h_.projectionWriter().updateMeta(h_.SessionStore, record);
}

}  // namespace quarvel::gateway
