#pragma once
// The live runtime sessions of the gateway: one entry per session id for as long as the session
// has attached connections or a running agent, and for the release delay after the last
// connection left. An entry owns the session's service, its listeners, the buffered event queue
// between the runtime and the gateway with its drain task (running only while events come), the
// replay ring of the newest stamped
// events, the client action ids seen, and the newest live projection.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "data/records.h"
#include "gateway/gateway_timings.h"
#include "gateway/projection_writer.h"
#include "gateway/runtime_service.h"
#include "protocol/event.h"
#include "util/bounded_queue.h"
#include "util/clock.h"
#include "util/wait_group.h"

namespace quarvel::gateway {

inline constexpr size_t defaultRuntimeSessionPendingLimit = 512;
inline constexpr size_t defaultRuntimeSessionSinkBufferSize = 1024;
inline constexpr size_t kClientActionMemoryLimit = 2048;
inline constexpr size_t kClientActionMemoryKeep = 1024;

using EventFunc = std::function<void(const protocol::EventPtr&)>;

// The event cursor of the records that are replayed; 0 for every other record.
int64_t eventCursorFromEvent(const protocol::EventValue* event);
inline int64_t eventCursorFromEvent(const protocol::EventPtr& event) {
  return eventCursorFromEvent(event.get());
}

class RuntimeSessionRegistry;

class RuntimeSession : public std::enable_shared_from_this<RuntimeSession>,
                       public liveProjectionSource {
 public:
  RuntimeSession(std::string sessionID, RuntimeServicePtr service, const util::Clock& clock,
                 const GatewayTimings& timings);
  ~RuntimeSession();
  RuntimeSession(const RuntimeSession&) = delete;
  RuntimeSession& operator=(const RuntimeSession&) = delete;

  const std::string& SessionID() const { return sessionID_; }
  const RuntimeServicePtr& Service() const { return service_; }

  void setListener(const std::string& id, EventFunc fn);
  void removeListener(const std::string& id);
  size_t listenerCount() const;
  // Records the output time, then calls every listener with the event (no lock held).
  void emit(const protocol::EventPtr& event);
  void emitToListeners(const protocol::EventPtr& event);

  // The entry's buffered sink; the processor, when given, replaces the current one. After
  // shutdownSink the returned sink ignores every event.
  EventFunc EnsureBufferedSinkWithProcessor(EventFunc processor);
  // Closes the sink for good: queued events are discarded; waits a while for the drain task.
  void shutdownSink();
  // True while an event handed to the sink has not been handled yet.
  bool sinkBusy() const { return sinkUnhandled_.load() > 0; }
  // True while a drain task runs. It ends after the queue stayed empty for SinkDrainIdle.
  bool sinkDraining() const;

  // Stamps the event with the next cursor and keeps it for replay; the stamped value.
  protocol::EventPtr appendPending(const protocol::EventPtr& event);
  int64_t latestCursor() const;
  util::Time lastOutputTime() const;
  // The retained events with a replayed cursor above the given one, oldest first.
  std::vector<protocol::EventPtr> pendingSince(int64_t cursor) const;
  protocol::EventPtr LatestPendingPermissionPrompt(std::string_view requestID) const;
  protocol::EventPtr LatestPendingPrompt() const;

  void touchClientMessage(util::Time at);
  util::Time lastClientMessageTime() const;
  // True when the id is new (a blank id always counts as new and is not recorded).
  bool markClientAction(std::string_view id, util::Time seenAt);
  size_t clientActionCount() const;

  // Normalises the projection, keeps a private copy and returns another copy of it. With a
  // store revision, the projection is known to hold everything the store held at that
  // revision (see withCurrentLiveProjection); without one, that knowledge is dropped.
  data::ProjectionSnapshot updateLatestProjection(data::ProjectionSnapshot projection,
                                                  std::optional<StoredRevision> storeRevision = {});
  // updateLatestProjection without the returned copy.
  void replaceLatestProjection(data::ProjectionSnapshot projection,
                               std::optional<StoredRevision> storeRevision);
  std::optional<data::ProjectionSnapshot> latestProjectionSnapshot() const;
  // Calls fn with the live projection, in place and under the projection's lock, when there is
  // one and it is known to hold the store's record at storeRevision; false otherwise (fn not
  // called). fn returns how many leading rows it left as they were (the reducer's KeptRows),
  // so the copy the next save takes refreshes only the rows after them. fn must not call back
  // into this entry.
  template <class Fn>
  bool withCurrentLiveProjection(const StoredRevision& storeRevision, Fn&& fn) {
    std::unique_lock lk(projectionMu_);
    if (!latestProjection_ || liveStoreRevision_ != storeRevision) return false;
    const size_t kept = fn(*latestProjection_);
    saveKeptRows_ = std::min({saveKeptRows_, kept, latestProjection_->LogEntries.size()});
    return true;
  }
  template <class Fn>
  bool readCurrentLiveProjection(const StoredRevision& storeRevision, Fn&& fn) const {
    std::shared_lock lk(projectionMu_);
    if (!latestProjection_ || liveStoreRevision_ != storeRevision) return false;
    fn(*latestProjection_);
    return true;
  }
  // liveProjectionSource: the live projection as it is now, for the persistence worker. The
  // entry keeps the copy it hands out and brings it up to date on each call: the rows the live
  // projection kept since the last call stay, only the rows after them and the rest of the
  // timeline are taken again. The copy stays valid until the next call; the worker saves one
  // snapshot of a session at a time.
  const data::ProjectionSnapshot* snapshotForSave() override;
  size_t keptRowsOfLastSnapshot() override;
  void savedAtRevision(const StoredRevision& before, const StoredRevision& after) override;

  void markPersisted(int64_t cursor) { persistedCursor_.store(cursor); }
  int64_t persistedCursor() const { return persistedCursor_.load(); }

  // Serialises the changes of this session's timeline: the event path holds it from stamping
  // to the status event, so no writer loses another's change. Nothing is delivered under it:
  // events stamped under it are queued (queueDelivery) and delivered after it was released.
  std::mutex& timelineMutex() { return timelineMu_; }

  // A stamped event to deliver to the listeners (and, when push is set, to the push trigger).
  struct Delivery {
    protocol::EventPtr event;
    bool push = false;
  };
  // Queues a delivery; called under timelineMutex(), so the queue holds cursor order.
  void queueDelivery(protocol::EventPtr event, bool push);
  // Delivers everything queued, in order, through deliver, with no lock of this entry held.
  // One thread delivers at a time; a caller that finds another delivering waits until what it
  // queued was delivered, so a sink call returns after its events reached the listeners. A
  // call made from inside deliver (on the delivering thread) returns at once: the running loop
  // delivers what it queued.
  void deliverQueued(const std::function<void(const Delivery&)>& deliver);

  // The user's rows of texts whose delivery to the agent runs: the first reply reduced before a
  // delivery ends writes its row first, so a reply never lands before the turn that prompted it
  // nor joins the previous turn's reply. All four under timelineMutex().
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
  friend class RuntimeSessionRegistry;
  struct doneSignal;
  // Starts the drain task unless one runs or the sink is closed.
  void startDrain();
  void drain(std::shared_ptr<util::BoundedQueue<protocol::EventPtr>> queue,
             std::shared_ptr<doneSignal> done);
  void emitBufferedEvent(const protocol::EventPtr& event);

  const std::string sessionID_;
  const RuntimeServicePtr service_;
  const util::Clock& clock_;
  const GatewayTimings timings_;

  mutable std::shared_mutex mu_;  // guards the fields down to clientActions_
  std::map<std::string, EventFunc> listeners_;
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

  std::mutex saveMu_;  // guards saveCopy_ and saveCopyKeptRows_; taken before projectionMu_
  std::optional<data::ProjectionSnapshot> saveCopy_;
  size_t saveCopyKeptRows_ = 0;  // rows the last refresh of saveCopy_ left as they were

  std::atomic<int64_t> persistedCursor_{0};
  std::mutex timelineMu_;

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

  // The buffered sink. sinkMu_ is never held while an event is queued, handled or delivered.
  // At most one drain task runs at a time; the one that runs ends only after it saw the queue
  // empty under sinkMu_, so an event queued before a producer checks draining_ is never left.
  mutable std::mutex sinkMu_;  // guards the five fields below
  std::shared_ptr<util::BoundedQueue<protocol::EventPtr>> sinkCh_;
  EventFunc sinkFn_;
  struct doneSignal {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  std::shared_ptr<doneSignal> sinkDone_;  // of the running drain task
  bool sinkClosed_ = false;
  bool draining_ = false;
  std::atomic<int64_t> sinkUnhandled_{0};  // queued or being handled

  // Guarded by the registry's lock: the armed release timer and the generation that a firing
  // timer must match.
  util::TimerService::TimerId releaseTimer_ = 0;
  uint64_t releaseGeneration_ = 0;
};

using RuntimeSessionPtr = std::shared_ptr<RuntimeSession>;

class RuntimeSessionRegistry {
 public:
  RuntimeSessionRegistry(ServiceFactory newService, const util::Clock& clock,
                         GatewayTimings timings,
                         std::function<void(const std::string&)> onCleanup = nullptr);
  ~RuntimeSessionRegistry();
  RuntimeSessionRegistry(const RuntimeSessionRegistry&) = delete;
  RuntimeSessionRegistry& operator=(const RuntimeSessionRegistry&) = delete;

  // The entry, created when missing. A new entry without listeners has its release timer armed,
  // so an entry nobody attaches to is not kept for ever.
  RuntimeSessionPtr Ensure(std::string_view sessionID);
  RuntimeSessionPtr Get(std::string_view sessionID) const;
  RuntimeSessionPtr Attach(std::string_view sessionID, const std::string& listenerID,
                           EventFunc listener);
  void Release(std::string_view sessionID, const std::string& listenerID);
  void CleanupSession(std::string_view sessionID);
  // Cleans every entry up, then waits for the clean-ups of released entries still running, so
  // none of them calls onCleanup after this returned.
  void CleanupAll();
  bool HasActiveConnection(std::string_view sessionID) const;
  std::pair<std::string, RuntimeSessionPtr> FindByResumeSessionID(
      std::string_view resumeSessionID) const;

  size_t Size() const;
  const GatewayTimings& Timings() const { return timings_; }
  // The release timer's handler: a timer whose generation is no longer the entry's does nothing.
  void releaseTimerFired(const std::string& id, uint64_t generation);
  // The generation of the entry's armed release timer; 0 when none is armed.
  uint64_t releaseGeneration(std::string_view sessionID) const;

 private:
  RuntimeSessionPtr ensureLocked(const std::string& id, bool* created);
  void armReleaseLocked(const std::string& id, RuntimeSession& entry);
  void stopReleaseLocked(RuntimeSession& entry);
  static void cleanup(const std::string& id, const RuntimeSessionPtr& entry,
                      const std::function<void(const std::string&)>& onCleanup);

  const ServiceFactory newService_;
  const util::Clock& clock_;
  const GatewayTimings timings_;
  const std::function<void(const std::string&)> onCleanup_;

  mutable std::mutex mu_;  // guards sessions_, every entry's release timer, closed_
  std::unordered_map<std::string, RuntimeSessionPtr> sessions_;
  uint64_t nextGeneration_ = 1;
  // Shared with the release timers' callbacks, which may fire while the registry goes away.
  struct timerGuard {
    std::mutex mu;  // held while a callback uses reg
    RuntimeSessionRegistry* reg = nullptr;
  };
  std::shared_ptr<timerGuard> guard_;
  // The running clean-ups of released entries, shared with their tasks.
  const std::shared_ptr<util::WaitGroup> releases_ = std::make_shared<util::WaitGroup>();
};

}  // namespace quarvel::gateway
