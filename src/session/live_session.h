#pragma once
// The live state of one session while it is served: its timeline as the runtime's events change
// it, the replay ring of the newest stamped events with their cursors, the save cursor the
// persistence worker copies from, the client action ids seen, and the ordered hand-over of
// stamped events to whoever listens. It knows no connection: the gateway attaches listeners and
// delivers what this hands it.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "data/records.h"
#include "protocol/event.h"
#include "session/live_event_path.h"
#include "session/live_projection_source.h"
#include "util/clock.h"
#include "util/duration.h"

namespace quarvel::session {

inline constexpr size_t kLiveSessionPendingLimit = 512;
inline constexpr size_t kClientActionMemoryLimit = 2048;
inline constexpr size_t kClientActionMemoryKeep = 1024;

// The event cursor of the records that are replayed; 0 for every other record.
int64_t eventCursorFromEvent(const protocol::EventValue* event);
inline int64_t eventCursorFromEvent(const protocol::EventPtr& event) {
  return eventCursorFromEvent(event.get());
}

class LiveSession : public liveProjectionSource {
 public:
  // clientActionMemory: how long a client action id is remembered once many are.
  LiveSession(std::string sessionID, const util::Clock& clock, util::Duration clientActionMemory);
  ~LiveSession() override;
  LiveSession(const LiveSession&) = delete;
  LiveSession& operator=(const LiveSession&) = delete;

  const std::string& SessionID() const { return sessionID_; }

  // ---- Replay ring and cursors.
  // Stamps the event with the next cursor and keeps it for replay; the stamped value. An event
  // handed over that nobody else holds is stamped in place (protocol::ApplyEventCursor).
  protocol::EventPtr appendPending(protocol::EventPtr event);
  int64_t latestCursor() const;
  // Records that output went out now.
  void noteOutput();
  util::Time lastOutputTime() const;
  // The retained events with a replayed cursor above the given one, oldest first.
  std::vector<protocol::EventPtr> pendingSince(int64_t cursor) const;
  protocol::EventPtr LatestPendingPermissionPrompt(std::string_view requestID) const;
  protocol::EventPtr LatestPendingPrompt() const;

  // ---- Client messages and action ids.
  void touchClientMessage(util::Time at);
  util::Time lastClientMessageTime() const;
  // True when the id is new (a blank id always counts as new and is not recorded).
  bool markClientAction(std::string_view id, util::Time seenAt);
  size_t clientActionCount() const;

  // ---- The live timeline.
  // Normalises the projection, keeps a private copy and returns another copy of it. With a
  // store revision, the projection is known to hold everything the store held at that
  // revision (see withCurrentLiveProjection) and everything of the live projection it replaces;
  // without one, that knowledge is dropped.
  data::ProjectionSnapshot updateLatestProjection(data::ProjectionSnapshot projection,
                                                  std::optional<StoredRevision> storeRevision = {});
  // updateLatestProjection without the returned copy.
  void replaceLatestProjection(data::ProjectionSnapshot projection,
                               std::optional<StoredRevision> storeRevision);
  std::optional<data::ProjectionSnapshot> latestProjectionSnapshot() const;
  bool hasLatestProjection() const;
  // Installs a timeline read from the store at storeRevision (normalised here) when the session
  // has none yet, so that its first event is reduced in place instead of reading and normalising
  // the whole stored record while the output waits; false, with nothing changed, when a live
  // timeline exists by now.
  bool installStoredProjection(data::ProjectionSnapshot projection, StoredRevision storeRevision);
  // Calls fn with the live projection, in place and under the projection's lock, when there is
  // one and it is known to hold the store's record at storeRevision, or at a later revision the
  // store reached from there only through saves of this projection; false otherwise (fn not
  // called). fn returns how many leading rows it left as they were (the reducer's KeptRows),
  // so the copy the next save takes refreshes only the rows after them. fn must not call back
  // into this session.
  template <class Fn>
  bool withCurrentLiveProjection(const StoredRevision& storeRevision, Fn&& fn) {
    std::unique_lock lk(projectionMu_);
    if (!holdsStoreRevisionLocked(storeRevision)) return false;
    const size_t kept = fn(*latestProjection_);
    saveKeptRows_ = std::min({saveKeptRows_, kept, latestProjection_->LogEntries.size()});
    return true;
  }
  template <class Fn>
  bool readCurrentLiveProjection(const StoredRevision& storeRevision, Fn&& fn) const {
    std::shared_lock lk(projectionMu_);
    if (!holdsStoreRevisionLocked(storeRevision)) return false;
    fn(*latestProjection_);
    return true;
  }

  // ---- The save cursor (liveProjectionSource): the live projection as it is now, for the
  // persistence worker. The session keeps the copy it hands out and brings it up to date on
  // each call: the rows the live projection kept since the last call stay, only the rows after
  // them and the rest of the timeline are taken again. The copy stays valid until the next
  // call; the worker saves one snapshot of a session at a time.
  const data::ProjectionSnapshot* snapshotForSave() override;
  size_t keptRowsOfLastSnapshot() override;
  std::optional<StoredRevision> readRevisionOfLastSnapshot() override;
  void savedAtRevision(const StoredRevision& before, const StoredRevision& after) override;
  void saveStarted(const StoredRevision& before) override;
  void saveEnded() override;
  bool behindStore(const StoredRevision& now) override;

  void markPersisted(int64_t cursor) { persistedCursor_.store(cursor); }
  int64_t persistedCursor() const { return persistedCursor_.load(); }

  // ---- Ordered hand-over of stamped events.
  // Serialises the changes of this session's timeline: the event path holds it from stamping
  // to the status event, so no writer loses another's change. Nothing is delivered under it:
  // events stamped under it are queued (queueDelivery) and delivered after it was released.
  std::mutex& timelineMutex() { return timelineMu_; }
  // Serialises the writes of this session's stored record: a save's store step holds it alone,
  // so events keep being reduced and delivered while a save writes (the revisions tell the
  // event path what the save changed). Whoever reads, merges and stores the record takes it
  // after timelineMutex(), so no save lands between its read and its write.
  std::mutex& storeMutex() { return storeMu_; }

  // A stamped event to deliver to the listeners (and, when push is set, to the push trigger).
  struct Delivery {
    protocol::EventPtr event;
    bool push = false;
  };
  // Queues a delivery; called under timelineMutex(), so the queue holds cursor order.
  void queueDelivery(protocol::EventPtr event, bool push);
  // Delivers everything queued, in order, through deliver, with no lock of this session held.
  // One thread delivers at a time; a caller that finds another delivering waits until what it
  // queued was delivered, so a sink call returns after its events reached the listeners. A
  // call made from inside deliver (on the delivering thread) returns at once: the running loop
  // delivers what it queued.
  void deliverQueued(const std::function<void(const Delivery&)>& deliver);

  // ---- The runtime event path.
  // Marks agent start-up chatter, stamps and retains the event, adds a resume notice while
  // nobody listens; the event to deliver.
  protocol::EventPtr stampForResume(protocol::EventPtr event, size_t listenerCount);
  // One runtime event: stamped and queued under the timeline lock, reduced into the timeline
  // and saved when buildProjection is set (persist: through the live timeline the store's
  // revision is checked against), its status event queued behind it; everything queued is
  // delivered through the host after the lock was released.
  void applyRuntimeEvent(LiveEventHost& host, protocol::EventPtr event, bool buildProjection,
                         bool persist);

  // ---- The user's rows of texts whose delivery to the agent runs: the first reply reduced
  // before a delivery ends writes its row first, so a reply never lands before the turn that
  // prompted it nor joins the previous turn's reply. All four under timelineMutex().
  uint64_t armUserRow(std::function<void()> write) {
    armedUserRows_.emplace_back(++armedUserRowSeq_, std::move(write));
    return armedUserRowSeq_;
  }
  // Writes every armed row, oldest first, and disarms them.
  void writeArmedUserRows() {
    auto rows = std::exchange(armedUserRows_, {});
    for (auto& [id, write] : rows) write();
  }
  // Writes the armed row, if it was not written yet, and disarms it.
  void writeArmedUserRow(uint64_t id) {
    if (auto write = disarmUserRow(id)) write();
  }
  // Disarms the row; its writer when it had not been written.
  std::function<void()> disarmUserRow(uint64_t id) {
    for (auto it = armedUserRows_.begin(); it != armedUserRows_.end(); ++it) {
      if (it->first != id) continue;
      auto write = std::move(it->second);
      armedUserRows_.erase(it);
      return write;
    }
    return nullptr;
  }

 private:
  // The steps of applyRuntimeEvent from the reduction on, under the timeline lock.
  void reduceAndPersist(LiveEventHost& host, const protocol::EventPtr& event, bool persist,
                        std::optional<StoredReadAhead> ahead);
  // The event reduced into the live timeline in place; false, with nothing changed, when the
  // live timeline is not known to hold the stored record at storeRevision.
  bool reduceInPlace(LiveEventHost& host, const protocol::EventPtr& event,
                     const StoredRevision& storeRevision);
  // Stamps a status event and queues it behind the event it follows.
  void queueStatus(const LiveEventHost& host, protocol::EventPtr status);

  // What the last in-place reduction made of the live projection's front (all but its rows,
  // terminal text and executions) and the live service's state: the merged front and the
  // service's controller. The merge is a function of those two alone, so while the service's
  // key and the front stay the same, a long output's lines reuse it instead of taking the
  // service's snapshots and merging again per line. Guarded by timelineMu_.
  struct mergedFront {
    LiveServiceKey key;
    data::ProjectionSnapshot input;
    data::ProjectionSnapshot merged;
    std::optional<data::ControllerSnapshot> controller;
  };
  std::optional<mergedFront> mergedFront_;

  const std::string sessionID_;
  const util::Clock& clock_;
  const util::Duration clientActionMemory_;

  mutable std::shared_mutex mu_;  // guards the fields down to clientActions_
  int64_t pendingCursor_ = 0;
  std::deque<protocol::EventPtr> pendingEvents_;
  util::Time lastOutputAt_;
  util::Time lastClientMessageAt_;
  std::unordered_map<std::string, util::Time> clientActions_;

  mutable std::shared_mutex projectionMu_;  // guards the four fields below
  std::optional<data::ProjectionSnapshot> latestProjection_;
  // The store revision whose record the live projection is known to hold, if any.
  std::optional<StoredRevision> liveStoreRevision_;
  // How many leading rows of the live projection are still those of the save copy, and whether
  // the live projection was replaced as a whole since the copy was taken.
  size_t saveKeptRows_ = 0;
  bool saveReplaced_ = true;
  // The store revisions From..To that the store went through only by saves of this projection's
  // states, one step each (savedAtRevision): a projection that holds the record at any of them
  // holds it at To as well. Saves run while events keep coming, so an event often reads the
  // revision before a save lands and reaches the projection after it.
  struct ownSaves {
    const data::Store* Store = nullptr;
    uint64_t From = 0, To = 0;
    bool covers(const StoredRevision& r) const {
      return r.Store == Store && From <= r.Revision && r.Revision <= To;
    }
  };
  std::optional<ownSaves> ownSaves_;
  // The projection was replaced, since the save copy was taken, by one not known to hold it:
  // the next save then writes states the projection may no longer hold.
  bool replacedUnknown_ = false;
  // The revision a running save of this projection started from: the store counts the next
  // revision from the start of a save, and what that save writes is a state of this projection.
  std::optional<StoredRevision> savingFrom_;
  bool holdsStoreRevisionLocked(const StoredRevision& r) const {
    if (!latestProjection_ || !liveStoreRevision_) return false;
    if (*liveStoreRevision_ == r) return true;
    if (savingFrom_ && savingFrom_->Store == r.Store && savingFrom_->Revision + 1 == r.Revision &&
        (*liveStoreRevision_ == *savingFrom_ ||
         (ownSaves_ && liveStoreRevision_->Revision == ownSaves_->To &&
          ownSaves_->covers(*savingFrom_))))
      return true;
    return ownSaves_ && liveStoreRevision_->Store == ownSaves_->Store &&
           liveStoreRevision_->Revision == ownSaves_->To && ownSaves_->covers(r);
  }
  void setLiveStoreRevisionLocked(std::optional<StoredRevision> r);

  std::mutex saveMu_;  // guards the four fields below; taken before projectionMu_
  std::optional<data::ProjectionSnapshot> saveCopy_;
  size_t saveCopyKeptRows_ = 0;  // rows the last refresh of saveCopy_ left as they were
  // The revision of the store read that saveCopy_'s rows came from, until the first snapshot
  // after installStoredProjection takes it; that snapshot's, while it is the last one.
  std::optional<StoredRevision> installedRead_;
  std::optional<StoredRevision> snapshotRead_;

  std::atomic<int64_t> persistedCursor_{0};
  std::mutex timelineMu_;
  std::mutex storeMu_;

  std::mutex deliveryMu_;  // guards the fields down to deliveringThread_
  std::condition_variable deliveryCv_;
  std::deque<std::pair<uint64_t, Delivery>> deliveries_;
  uint64_t deliveryQueuedSeq_ = 0;
  uint64_t deliveredSeq_ = 0;
  bool delivering_ = false;
  std::thread::id deliveringThread_;

  // Guarded by timelineMu_.
  std::vector<std::pair<uint64_t, std::function<void()>>> armedUserRows_;
  uint64_t armedUserRowSeq_ = 0;
};

using LiveSessionPtr = std::shared_ptr<LiveSession>;

}  // namespace quarvel::session
