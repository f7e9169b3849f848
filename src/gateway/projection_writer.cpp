#include "gateway/projection_writer.h"

#include <fmt/format.h>

#include <typeinfo>

#include "gateway/mirror_records.h"
#include "gateway/projection_snapshots.h"
#include "logx/logx.h"
#include "util/task_runner.h"
#include "util/text.h"
#include "util/thread_name.h"

namespace quarvel::gateway {

util::Result<data::SessionSummary> saveProjectionWithOptions(
    data::Store& store, const util::ContextPtr& ctx, const std::string& sessionID,
    const std::vector<data::ProjectionSaveOption>& options,
    const data::ProjectionSnapshot& snapshot) {
  if (auto* opt = data::StoreAs<data::ProjectionOptionStore>(&store)) {
    return opt->SaveProjectionWithOptions(ctx, sessionID, snapshot, options);
  }
  if (!options.empty()) {
    return util::Fail(fmt::format(
        "save projection with options requires data.ProjectionOptionStore: sessionID={} store={}",
        util::TrimSpace(sessionID), typeid(store).name()));
  }
  return store.SaveProjection(ctx, sessionID, snapshot);
}

namespace {

// fn under the lock hold takes (under none without hold).
void runHolding(const ProjectionPersistWorker::TimelineHoldFunc& hold,
                const std::function<void(std::unique_lock<std::mutex>&)>& fn) {
  std::unique_lock<std::mutex> held = hold ? hold() : std::unique_lock<std::mutex>();
  if (fn) fn(held);
}

}  // namespace

// ---- ProjectionPersistWorker
// ---------------------------------------------------------------------

ProjectionPersistWorker::ProjectionPersistWorker(std::shared_ptr<data::Store> store,
                                                 OnPersistFunc onPersist, const util::Clock& clock,
                                                 GatewayTimings timings,
                                                 std::shared_ptr<NativeBridge> bridge)
    : store_(std::move(store)),
      onPersist_(std::move(onPersist)),
      clock_(clock),
      timings_(timings),
      bridge_(bridge ? std::move(bridge) : std::make_shared<NativeBridge>()),
      guard_(std::make_shared<timerGuard>()) {
  guard_->worker = this;
  thread_ = std::thread([this] {
    util::SetCurrentThreadName("q-persist");
    run();
  });
}

ProjectionPersistWorker::~ProjectionPersistWorker() {
  close();
  // A save that outlasted close still runs on the worker's fields.
  join();
}

bool ProjectionPersistWorker::threadRunning() const {
  std::lock_guard lk(mu_);
  return thread_.joinable() && !done_;
}

void ProjectionPersistWorker::join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void ProjectionPersistWorker::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stopping_ || flushDue_; });
    if (stopping_) break;
    flushDue_ = false;
    lk.unlock();
    try {
      flushAll();
    } catch (...) {
      logx::LogCurrentException("ws", "projection persist worker panic recovered");
    }
    lk.lock();
  }
  done_ = true;
  cv_.notify_all();
}

void ProjectionPersistWorker::requestFlush() {
  std::lock_guard lk(mu_);
  flushDue_ = true;
  cv_.notify_all();
}

void ProjectionPersistWorker::armTickLocked() {
  if (tick_ != 0 || stopping_) return;
  std::weak_ptr<timerGuard> guard = guard_;
  tick_ = clock_.Timers().After(timings_.PersistFlushInterval, [guard] {
    auto g = guard.lock();
    if (!g) return;
    std::lock_guard gl(g->mu);
    if (!g->worker) return;
    std::lock_guard lk(g->worker->mu_);
    g->worker->tick_ = 0;
    g->worker->flushDue_ = true;
    g->worker->cv_.notify_all();
  });
}

void ProjectionPersistWorker::scheduleRetryLocked() {
  if (retry_ != 0 || stopping_) return;
  std::weak_ptr<timerGuard> guard = guard_;
  retry_ = clock_.Timers().After(timings_.PersistRetryDelay, [guard] {
    auto g = guard.lock();
    if (!g) return;
    std::lock_guard gl(g->mu);
    if (!g->worker) return;
    std::lock_guard lk(g->worker->mu_);
    g->worker->retry_ = 0;
    g->worker->flushDue_ = true;
    g->worker->cv_.notify_all();
  });
}

void ProjectionPersistWorker::enqueue(std::string_view sessionID, data::ProjectionSnapshot snapshot,
                                      bool force) {
  enqueuePending(sessionID, std::move(snapshot), nullptr, force);
}

void ProjectionPersistWorker::enqueueLive(std::string_view sessionID,
                                          std::shared_ptr<liveProjectionSource> source,
                                          bool force) {
  if (source) enqueuePending(sessionID, {}, std::move(source), force);
}

void ProjectionPersistWorker::enqueuePending(std::string_view sessionID,
                                             data::ProjectionSnapshot snapshot,
                                             std::shared_ptr<liveProjectionSource> live,
                                             bool force) {
  const std::string id(util::TrimSpace(sessionID));
  if (id.empty() || !store_) return;
  std::lock_guard lk(mu_);
  if (stopping_) return;
  pending_[id] = pendingSnapshot{nextSeq_++, std::move(snapshot), std::move(live)};
  if (force) {
    flushDue_ = true;
    cv_.notify_all();
  } else {
    armTickLocked();
  }
}

void ProjectionPersistWorker::flushAll() {
  // One save per session at a time: a session being saved elsewhere keeps its pending snapshot,
  // and whoever saves it asks for another flush when done.
  std::map<std::string, pendingSnapshot> taken;
  {
    std::lock_guard lk(mu_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (saving_.contains(it->first)) {
        ++it;
        continue;
      }
      saving_.insert(it->first);
      taken.insert(pending_.extract(it++));
    }
  }
  for (auto& [id, p] : taken) {
    persist(id, std::move(p));
    std::lock_guard lk(mu_);
    saving_.erase(id);
    cv_.notify_all();
  }
}

void ProjectionPersistWorker::withSessionSettled(std::string_view sessionID,
                                                 const std::function<void()>& fn) {
  const std::string id(util::TrimSpace(sessionID));
  if (id.empty()) {
    if (fn) fn();
    return;
  }
  settle(id, nullptr, [&](std::unique_lock<std::mutex>&) {
    if (fn) fn();
  });
}

void ProjectionPersistWorker::withSessionSettledHolding(
    std::string_view sessionID, const TimelineHoldFunc& hold,
    const std::function<void(std::unique_lock<std::mutex>&)>& fn) {
  const std::string id(util::TrimSpace(sessionID));
  if (id.empty()) return runHolding(hold, fn);
  settle(id, hold, fn);
}

void ProjectionPersistWorker::settle(const std::string& id, const TimelineHoldFunc& hold,
                                     const std::function<void(std::unique_lock<std::mutex>&)>& fn) {
  // No timeline lock is held while this waits: a save under way takes its session's timeline
  // lock for its store step, so the order is always "no save of the session runs" first, then
  // the timeline lock.
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !saving_.contains(id); });
    saving_.insert(id);
  }
  struct settled {
    ProjectionPersistWorker* w;
    const std::string& id;
    ~settled() {
      std::lock_guard lk(w->mu_);
      w->saving_.erase(id);
      if (w->pending_.contains(id)) w->flushDue_ = true;
      w->cv_.notify_all();
    }
  } done{this, id};
  std::unique_lock<std::mutex> held = hold ? hold() : std::unique_lock<std::mutex>();
  std::optional<pendingSnapshot> taken;
  {
    std::lock_guard lk(mu_);
    if (auto node = pending_.extract(id)) taken = std::move(node.mapped());
  }
  if (taken) persist(id, std::move(*taken), held.owns_lock());
  if (fn) fn(held);
}

void ProjectionPersistWorker::UseTimelineLocks(SessionTimelineLocks* locks) {
  std::lock_guard lk(mu_);
  timelineLocks_ = locks;
}

void ProjectionPersistWorker::persist(const std::string& sessionID, pendingSnapshot pending,
                                      bool timelineHeld) {
  if (!store_ || util::TrimSpace(sessionID).empty()) return;
  // A live source's timeline is saved where it is, without a copy of its own.
  const data::ProjectionSnapshot* snapshot = &pending.snapshot;
  size_t kept = 0;
  auto* revisions = data::StoreAs<data::SessionRevisionStore>(store_.get());
  // A live timeline that another writer's save has left behind is merged into the stored
  // record, as an event merges it, so that the save keeps what that writer stored; the merged
  // copy is no state of the timeline and counts as a plain snapshot.
  std::optional<data::ProjectionSnapshot> merged;
  std::optional<StoredRevision> readAt;
  if (pending.live) {
    snapshot = pending.live->snapshotForSave();
    if (!snapshot) return;
    kept = pending.live->keptRowsOfLastSnapshot();
    readAt = pending.live->readRevisionOfLastSnapshot();
    if (revisions &&
        pending.live->behindStore({store_.get(), revisions->SessionRevision(sessionID)})) {
      merged = mergedWithStored(sessionID, *snapshot);
      if (merged) snapshot = &*merged;
    }
  }
  liveProjectionSource* liveSource = merged ? nullptr : pending.live.get();
  auto [written, options] = syncClaudeJSONL(sessionID, *snapshot);
  const uint64_t before = revisions ? revisions->SessionRevision(sessionID) : 0;
  struct saveEnd {
    liveProjectionSource* live;
    ~saveEnd() {
      if (live) live->saveEnded();
    }
  } ended{revisions ? liveSource : nullptr};
  if (ended.live) ended.live->saveStarted({store_.get(), before});
  {
    // The rows the source kept since its last save that nobody else followed: the store then
    // writes only the rows after them (and checks the revision itself).
    std::lock_guard lk(mu_);
    if (!liveSource) {
      liveSaves_.erase(sessionID);
    } else {
      auto& live = liveSaves_[sessionID];
      live.kept = std::min(live.kept, kept);
      const bool hints = revisions && data::StoreAs<data::ProjectionOptionStore>(store_.get());
      if (live.saved && hints) {
        options.push_back(
            data::WithKeptLogEntries(live.saved->Revision, static_cast<int64_t>(live.kept)));
      } else if (readAt && readAt->Store == store_.get() && hints) {
        // The first save of a timeline read from the store: its kept rows are those of that
        // read, which the store may keep in place as well.
        options.push_back(
            data::WithReadLogEntries(readAt->Revision, static_cast<int64_t>(live.kept)));
      }
    }
  }
  auto [ctx, cancel] =
      util::WithTimeout(util::WithClock(util::Background(), clock_), timings_.PersistTimeout);
  util::Result<data::SessionSummary> saved = util::Fail("unset");
  uint64_t after = 0;
  {
    // The store step runs under the session's store lock, and only it: whoever reads, merges
    // and stores the session under its timeline lock holds that lock too, while the session's
    // events, which never write the store themselves, go on meanwhile. The transcript
    // write-back, the live source's calls and onPersist run without it. A caller holding the
    // timeline lock keeps every other writer of the session out already.
    SessionTimelineLocks* locks = nullptr;
    if (!timelineHeld) {
      std::lock_guard lk(mu_);
      locks = timelineLocks_;
    }
    SessionTimelineLocks::Guard storeStep;
    if (locks) storeStep = locks->LockStore(sessionID);
    saved = saveProjectionWithOptions(*store_, ctx, sessionID, options, *snapshot);
    if (revisions) after = revisions->SessionRevision(sessionID);
  }
  cancel();
  if (saved && liveSource) {
    std::optional<StoredRevision> at;
    // One step means no other writer came between: the stored record is this copy.
    if (revisions && after == before + 1) {
      liveSource->savedAtRevision({store_.get(), before}, {store_.get(), after});
      at = StoredRevision{store_.get(), after};
    }
    std::lock_guard lk(mu_);
    liveSaves_[sessionID] = liveSave{at, SIZE_MAX};
  }
  // A retry takes the source's timeline again.
  if (!saved) {
    if (util::IsNotExist(saved.error())) {
      // The session is gone (or never existed): no later attempt can succeed.
      logx::Warn("ws",
                 "drop session projection for a session the store does not hold: "
                 "sessionID={} err={}",
                 sessionID, saved.error().Message());
      return;
    }
    logx::Error("ws", "save session projection failed: sessionID={} err={}", sessionID,
                saved.error().Message());
    std::lock_guard lk(mu_);
    // A snapshot that arrived during the save is newer: it stays, this one goes. The retry is
    // armed with the put-back, so whoever sees the snapshot pending again sees its retry armed.
    pending_.try_emplace(sessionID, std::move(pending));
    scheduleRetryLocked();
    return;
  }
  {
    std::lock_guard lk(mu_);
    auto& m = meta_[sessionID];
    m.claudeSessionUUID = std::string(util::TrimSpace(saved->ClaudeSessionUUID));
    if (std::string_view cwd = util::TrimSpace(saved->Runtime.CWD); !cwd.empty()) {
      m.cwd = std::string(cwd);
    }
    m.jsonlSyncEntryCount = written > 0 ? written : saved->JSONLSyncEntryCount;
    m.jsonlSyncEntryCountDirty = false;
  }
  if (onPersist_) onPersist_(sessionID, *saved);
}

std::optional<data::ProjectionSnapshot> ProjectionPersistWorker::mergedWithStored(
    const std::string& sessionID, const data::ProjectionSnapshot& live) {
  auto [ctx, cancel] =
      util::WithTimeout(util::WithClock(util::Background(), clock_), timings_.PersistTimeout);
  auto rec = store_->GetSession(ctx, sessionID);
  cancel();
  if (!rec) {
    logx::Warn("ws", "read stored projection before a live save failed: sessionID={} err={}",
               sessionID, rec.error().Message());
    return std::nullopt;
  }
  return mergeProjectionSnapshotsForCache(std::move(rec->Projection), live);
}

std::pair<int64_t, std::vector<data::ProjectionSaveOption>>
ProjectionPersistWorker::syncClaudeJSONL(const std::string& sessionID,
                                         const data::ProjectionSnapshot& snapshot) {
  projectionPersistSessionMeta m;
  {
    std::lock_guard lk(mu_);
    if (auto it = meta_.find(sessionID); it != meta_.end()) m = it->second;
  }
  const std::string uuid(util::TrimSpace(m.claudeSessionUUID));
  const std::string dir = firstNonEmptyString({m.cwd, snapshot.Runtime.CWD});
  if (bridge_->WritesTranscripts() && !uuid.empty() && !dir.empty()) {
    // A reply that ends the timeline may still grow in place (the reducer merges the next piece
    // of the same reply into it), and a transcript line once written stays: it is written when
    // another row follows it, so its line holds the whole reply.
    const auto& rows = snapshot.LogEntries;
    const int64_t settled = static_cast<int64_t>(rows.size()) -
                            (!rows.empty() && rows.back().Kind == "markdown" ? 1 : 0);
    auto [events, total] = ExtractJSONLEvents(rows, m.jsonlSyncEntryCount, settled);
    if (!events.empty()) {
      if (auto st = bridge_->WriteSessionToJSONL(dir, uuid, events); st) {
        markJSONLSyncEntryCountDirty(sessionID, total);
        return {total, {data::WithJSONLSyncEntryCount(total)}};
      } else {
        logx::Error("ws", "sync claude jsonl failed: sessionID={} err={}", sessionID,
                    st.error().Message());
      }
    }
  }
  return {0, dirtyJSONLSyncOptions(sessionID)};
}

void ProjectionPersistWorker::markJSONLSyncEntryCountDirty(const std::string& sessionID,
                                                           int64_t count) {
  if (count <= 0 || util::TrimSpace(sessionID).empty()) return;
  std::lock_guard lk(mu_);
  auto& m = meta_[sessionID];
  m.jsonlSyncEntryCount = std::max(m.jsonlSyncEntryCount, count);
  m.jsonlSyncEntryCountDirty = true;
}

std::vector<data::ProjectionSaveOption> ProjectionPersistWorker::dirtyJSONLSyncOptions(
    const std::string& sessionID) {
  std::lock_guard lk(mu_);
  auto it = meta_.find(sessionID);
  if (it == meta_.end() || !it->second.jsonlSyncEntryCountDirty ||
      it->second.jsonlSyncEntryCount <= 0) {
    return {};
  }
  return {data::WithJSONLSyncEntryCount(it->second.jsonlSyncEntryCount)};
}

void ProjectionPersistWorker::updateMeta(const data::SessionRecord& record) {
  const std::string key(util::TrimSpace(record.Summary.ID));
  if (key.empty()) return;
  std::string dir(util::TrimSpace(record.Summary.Runtime.CWD));
  if (dir.empty()) dir = std::string(util::TrimSpace(record.Projection.Runtime.CWD));
  std::lock_guard lk(mu_);
  projectionPersistSessionMeta next;
  next.claudeSessionUUID = std::string(util::TrimSpace(record.Summary.ClaudeSessionUUID));
  next.cwd = dir;
  auto it = meta_.find(key);
  if (it != meta_.end() && it->second.jsonlSyncEntryCountDirty &&
      it->second.jsonlSyncEntryCount > record.Summary.JSONLSyncEntryCount) {
    next.jsonlSyncEntryCount = it->second.jsonlSyncEntryCount;
    next.jsonlSyncEntryCountDirty = true;
  } else {
    next.jsonlSyncEntryCount = record.Summary.JSONLSyncEntryCount;
  }
  meta_[key] = next;
}

void ProjectionPersistWorker::forget(std::string_view sessionID) {
  const std::string id(util::TrimSpace(sessionID));
  if (id.empty()) return;
  std::lock_guard lk(mu_);
  pending_.erase(id);
  meta_.erase(id);
  liveSaves_.erase(id);
}

void ProjectionPersistWorker::close() {
  {
    std::unique_lock lk(mu_);
    if (closed_) return;
    closed_ = true;
    // A save under way elsewhere would keep its session's newer snapshot from this last flush.
    cv_.wait_for(lk, timings_.PersistTimeout, [&] { return saving_.empty(); });
  }
  flushAll();
  util::TimerService::TimerId tick = 0, retry = 0;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    tick = std::exchange(tick_, 0);
    retry = std::exchange(retry_, 0);
    cv_.notify_all();
  }
  {
    std::lock_guard gl(guard_->mu);
    guard_->worker = nullptr;
  }
  if (tick) (void)clock_.Timers().Stop(tick);
  if (retry) (void)clock_.Timers().Stop(retry);
  if (!thread_.joinable()) return;
  bool ended;
  {
    std::unique_lock lk(mu_);
    ended = cv_.wait_for(lk, timings_.PersistTimeout, [&] { return done_; });
  }
  if (ended) {
    thread_.join();
  } else {
    // The thread is left to its owner: the worker is joined before it is freed.
    logx::Warn("ws", "projection persist worker close timed out");
  }
}

std::optional<projectionPersistSessionMeta> ProjectionPersistWorker::metaFor(
    std::string_view sessionID) const {
  std::lock_guard lk(mu_);
  auto it = meta_.find(std::string(util::TrimSpace(sessionID)));
  if (it == meta_.end()) return std::nullopt;
  return it->second;
}

size_t ProjectionPersistWorker::pendingCount() const {
  std::lock_guard lk(mu_);
  return pending_.size();
}

// ---- HandlerProjectionWriter
// ---------------------------------------------------------------------

HandlerProjectionWriter::HandlerProjectionWriter(OnPersistFunc onPersist, const util::Clock& clock,
                                                 GatewayTimings timings,
                                                 std::shared_ptr<NativeBridge> bridge)
    : onPersist_(std::move(onPersist)),
      clock_(clock),
      timings_(timings),
      bridge_(std::move(bridge)) {}

HandlerProjectionWriter::~HandlerProjectionWriter() {
  close();
}

ProjectionPersistWorker* HandlerProjectionWriter::ensureLocked(
    const std::shared_ptr<data::Store>& store) {
  if (!store) return nullptr;
  if (worker_ && worker_->store() == store.get()) return worker_.get();
  if (worker_) closeWorker(std::move(worker_));
  worker_ = std::make_shared<ProjectionPersistWorker>(store, onPersist_, clock_, timings_, bridge_);
  worker_->UseTimelineLocks(timelineLocks_);
  return worker_.get();
}

ProjectionPersistWorker* HandlerProjectionWriter::ensure(
    const std::shared_ptr<data::Store>& store) {
  std::lock_guard lk(mu_);
  return ensureLocked(store);
}

// The writer's lock is held for the whole hand-over, which never waits, so a concurrent close
// cannot free the worker under it.
void HandlerProjectionWriter::enqueue(const std::shared_ptr<data::Store>& store,
                                      std::string_view sessionID, bool force,
                                      data::ProjectionSnapshot snapshot) {
  if (!store || util::TrimSpace(sessionID).empty()) return;
  std::lock_guard lk(mu_);
  if (auto* w = ensureLocked(store)) w->enqueue(sessionID, std::move(snapshot), force);
}

void HandlerProjectionWriter::enqueueLive(const std::shared_ptr<data::Store>& store,
                                          std::string_view sessionID, bool force,
                                          std::shared_ptr<liveProjectionSource> source) {
  if (!store || util::TrimSpace(sessionID).empty()) return;
  std::lock_guard lk(mu_);
  if (auto* w = ensureLocked(store)) w->enqueueLive(sessionID, std::move(source), force);
}

void HandlerProjectionWriter::updateMeta(const std::shared_ptr<data::Store>& store,
                                         const data::SessionRecord& record) {
  if (!store) return;
  std::lock_guard lk(mu_);
  if (auto* w = ensureLocked(store)) w->updateMeta(record);
}

void HandlerProjectionWriter::forget(std::string_view sessionID) {
  std::lock_guard lk(mu_);
  if (worker_) worker_->forget(sessionID);
}

void HandlerProjectionWriter::withSessionSettled(const std::shared_ptr<data::Store>& store,
                                                 std::string_view sessionID,
                                                 const std::function<void()>& fn) {
  std::shared_ptr<ProjectionPersistWorker> w;
  if (store) {
    std::lock_guard lk(mu_);
    if (ensureLocked(store)) w = worker_;
  }
  if (w) {
    w->withSessionSettled(sessionID, fn);
  } else if (fn) {
    fn();
  }
}

void HandlerProjectionWriter::withSessionSettledHolding(
    const std::shared_ptr<data::Store>& store, std::string_view sessionID,
    const ProjectionPersistWorker::TimelineHoldFunc& hold,
    const std::function<void(std::unique_lock<std::mutex>&)>& fn) {
  std::shared_ptr<ProjectionPersistWorker> w;
  if (store) {
    std::lock_guard lk(mu_);
    if (ensureLocked(store)) w = worker_;
  }
  if (w) return w->withSessionSettledHolding(sessionID, hold, fn);
  runHolding(hold, fn);
}

void HandlerProjectionWriter::UseTimelineLocks(SessionTimelineLocks* locks) {
  std::lock_guard lk(mu_);
  timelineLocks_ = locks;
  if (worker_) worker_->UseTimelineLocks(locks);
}

void HandlerProjectionWriter::close() {
  std::shared_ptr<ProjectionPersistWorker> taken;
  {
    std::lock_guard lk(mu_);
    taken = std::move(worker_);
  }
  if (taken) closeWorker(std::move(taken));
}

// A worker whose save outlasts its close is joined and freed by a task of its own, so the close
// stays prompt.
void HandlerProjectionWriter::closeWorker(std::shared_ptr<ProjectionPersistWorker> worker) {
  worker->close();
  if (!worker->threadRunning()) return;
  try {
    util::TaskRunner::Default().Spawn(
        util::TaskRunner::Options{"ws", "projection persist worker join"},
        [worker = std::move(worker)] { worker->join(); });
  } catch (const std::exception&) {
    worker->join();
  }
}

}  // namespace quarvel::gateway
