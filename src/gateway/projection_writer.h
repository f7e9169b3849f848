#pragma once
// Background persistence of session timelines. Callers hand over whole snapshots without ever
// waiting; the worker keeps the newest snapshot of each session, saves what is pending at the
// end of a debounce interval (at once when a caller forces it), appends the session's new turns
// to its bound Claude Code transcript before each save, and reports each saved summary.
//
// Snapshots are numbered as they arrive: a snapshot put back after a failed save never replaces
// a newer one that arrived meanwhile, and a session the store does not hold is dropped (the save
// cannot succeed until the session exists, and retrying it would never end).

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "data/store.h"
#include "gateway/gateway_timings.h"
#include "gateway/native_bridge.h"
#include "session/live_projection_source.h"
#include "util/clock.h"

namespace quarvel::gateway {

class SessionTimelineLocks;

using OnPersistFunc = std::function<void(const std::string&, const data::SessionSummary&)>;

struct projectionPersistSessionMeta {
  std::string claudeSessionUUID;
  std::string cwd;
  int64_t jsonlSyncEntryCount = 0;
  bool jsonlSyncEntryCountDirty = false;
  bool operator==(const projectionPersistSessionMeta&) const = default;
};

// Saves through SaveProjectionWithOptions when the store offers it; options on a store without
// it fail and save nothing.
util::Result<data::SessionSummary> saveProjectionWithOptions(
    data::Store& store, const util::ContextPtr& ctx, const std::string& sessionID,
    const std::vector<data::ProjectionSaveOption>& options,
    const data::ProjectionSnapshot& snapshot);

using session::liveProjectionSource;
using session::StoredReadAhead;
using session::StoredRevision;

class ProjectionPersistWorker {
 public:
  ProjectionPersistWorker(std::shared_ptr<data::Store> store, OnPersistFunc onPersist,
                          const util::Clock& clock, GatewayTimings timings,
                          std::shared_ptr<NativeBridge> bridge);
  ~ProjectionPersistWorker();
  ProjectionPersistWorker(const ProjectionPersistWorker&) = delete;
  ProjectionPersistWorker& operator=(const ProjectionPersistWorker&) = delete;

  // Never waits: the snapshot becomes the session's pending one; forced, it is saved at once.
  void enqueue(std::string_view sessionID, data::ProjectionSnapshot snapshot, bool force);
  // As enqueue, with the source's snapshot at the time of the save.
  void enqueueLive(std::string_view sessionID, std::shared_ptr<liveProjectionSource> source,
                   bool force);
  void updateMeta(const data::SessionRecord& record);
  // Drops the session's pending snapshot and transcript mapping (after the session's deletion).
  void forget(std::string_view sessionID);
  // Saves the session's pending snapshot on the calling thread, then runs fn while no save of
  // that session runs, so no save of an older snapshot can land after what fn writes. A
  // snapshot handed over meanwhile waits and is saved afterwards. The caller holds no timeline
  // lock of the session: the save takes it.
  void withSessionSettled(std::string_view sessionID, const std::function<void()>& fn);
  // As withSessionSettled, with the session's timeline lock (taken by hold once no save of the
  // session runs) held from before the pending snapshot is taken until fn lets it go: nothing
  // handed over under that lock comes between the save and fn.
  using TimelineHoldFunc = std::function<std::unique_lock<std::mutex>()>;
  void withSessionSettledHolding(std::string_view sessionID, const TimelineHoldFunc& hold,
                                 const std::function<void(std::unique_lock<std::mutex>&)>& fn);
  // The sessions' timeline locks: each save's store step runs under its session's store lock
  // (SessionTimelineLocks::LockStore), which every holder of the timeline lock holds too, so a
  // load that reads, merges and stores the session under it never stores over a save made
  // between its read and its write, while the session's events go on during a save. Without
  // locks the saves take none.
  void UseTimelineLocks(SessionTimelineLocks* locks);
  // Saves what is pending on the calling thread, then stops the worker. When the worker's
  // thread does not end within the persist timeout, close returns and the thread keeps running
  // until join.
  void close();
  bool threadRunning() const;
  // Waits for the worker's thread to end.
  void join();

  const data::Store* store() const { return store_.get(); }
  std::optional<projectionPersistSessionMeta> metaFor(std::string_view sessionID) const;
  size_t pendingCount() const;

 private:
  struct pendingSnapshot {
    uint64_t seq = 0;
    data::ProjectionSnapshot snapshot;
    std::shared_ptr<liveProjectionSource> live;  // when set, saved in place of snapshot
  };
  void enqueuePending(std::string_view sessionID, data::ProjectionSnapshot snapshot,
                      std::shared_ptr<liveProjectionSource> live, bool force);
  void run();
  void flushAll();
  // timelineHeld: the caller holds the session's timeline lock already.
  void persist(const std::string& sessionID, pendingSnapshot pending, bool timelineHeld = false);
  void settle(const std::string& sessionID, const TimelineHoldFunc& hold,
              const std::function<void(std::unique_lock<std::mutex>&)>& fn);
  // The stored record's timeline merged with the live one, or none when the record cannot be
  // read (the live timeline is then saved as it is).
  std::optional<data::ProjectionSnapshot> mergedWithStored(const std::string& sessionID,
                                                           const data::ProjectionSnapshot& live);
  std::pair<int64_t, std::vector<data::ProjectionSaveOption>> syncClaudeJSONL(
      const std::string& sessionID, const data::ProjectionSnapshot& snapshot);
  void markJSONLSyncEntryCountDirty(const std::string& sessionID, int64_t count);
  std::vector<data::ProjectionSaveOption> dirtyJSONLSyncOptions(const std::string& sessionID);
  void requestFlush();
  void armTickLocked();
  void scheduleRetryLocked();

  const std::shared_ptr<data::Store> store_;
  const OnPersistFunc onPersist_;
  const util::Clock& clock_;
  const GatewayTimings timings_;
  const std::shared_ptr<NativeBridge> bridge_;

  mutable std::mutex mu_;  // guards every field below
  std::condition_variable cv_;
  std::map<std::string, pendingSnapshot> pending_;
  std::set<std::string> saving_;  // sessions with a save (or a settled step) under way
  std::map<std::string, projectionPersistSessionMeta> meta_;
  SessionTimelineLocks* timelineLocks_ = nullptr;
  // Per session saved from a live source: the store revision its last save left, when no other
  // writer came in between, and the fewest rows the source's timelines kept since that save.
  struct liveSave {
    std::optional<StoredRevision> saved;
    size_t kept = SIZE_MAX;
  };
  std::map<std::string, liveSave> liveSaves_;
  uint64_t nextSeq_ = 1;
  bool flushDue_ = false;
  bool stopping_ = false;
  bool done_ = false;
  bool closed_ = false;
  util::TimerService::TimerId tick_ = 0;
  util::TimerService::TimerId retry_ = 0;
  // Timer callbacks reach the worker through this guard, which close() clears.
  struct timerGuard {
    std::mutex mu;
    ProjectionPersistWorker* worker = nullptr;
  };
  std::shared_ptr<timerGuard> guard_;
  std::thread thread_;
};

// The Handler's owner of the worker, bound to the store it was last given.
class HandlerProjectionWriter {
 public:
  HandlerProjectionWriter(OnPersistFunc onPersist, const util::Clock& clock, GatewayTimings timings,
                          std::shared_ptr<NativeBridge> bridge);
  ~HandlerProjectionWriter();

  void enqueue(const std::shared_ptr<data::Store>& store, std::string_view sessionID, bool force,
               data::ProjectionSnapshot snapshot);
  void enqueueLive(const std::shared_ptr<data::Store>& store, std::string_view sessionID,
                   bool force, std::shared_ptr<liveProjectionSource> source);
  void updateMeta(const std::shared_ptr<data::Store>& store, const data::SessionRecord& record);
  void forget(std::string_view sessionID);
  // withSessionSettled of the store's worker; fn alone without a store.
  void withSessionSettled(const std::shared_ptr<data::Store>& store, std::string_view sessionID,
                          const std::function<void()>& fn);
  // withSessionSettledHolding of the store's worker; without a store, fn under the held lock.
  void withSessionSettledHolding(const std::shared_ptr<data::Store>& store,
                                 std::string_view sessionID,
                                 const ProjectionPersistWorker::TimelineHoldFunc& hold,
                                 const std::function<void(std::unique_lock<std::mutex>&)>& fn);
  // The timeline locks of every worker's saves (see ProjectionPersistWorker::UseTimelineLocks).
  void UseTimelineLocks(SessionTimelineLocks* locks);
  // The worker of that store (a new one when the store changed); none without a store.
  ProjectionPersistWorker* ensure(const std::shared_ptr<data::Store>& store);
  void close();

 private:
  ProjectionPersistWorker* ensureLocked(const std::shared_ptr<data::Store>& store);
  static void closeWorker(std::shared_ptr<ProjectionPersistWorker> worker);
  const OnPersistFunc onPersist_;
  const util::Clock& clock_;
  const GatewayTimings timings_;
  const std::shared_ptr<NativeBridge> bridge_;
  std::mutex mu_;  // guards worker_ and timelineLocks_; held while a hand-over reaches the worker
  SessionTimelineLocks* timelineLocks_ = nullptr;
  // Shared, so a caller that waits on the worker outside the lock keeps it alive over a close.
  std::shared_ptr<ProjectionPersistWorker> worker_;
};

}  // namespace quarvel::gateway
