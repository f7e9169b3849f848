#pragma once
// The live runtime sessions of the gateway: one entry per session id for as long as the session
// has attached connections or a running agent, and for the release delay after the last
// connection left. An entry holds what belongs to the connections: the session's listeners, the
// buffered event queue between the runtime and the gateway with its drain task (running only
// while events come) and the release timer; next to the session's service it holds the
// session's live state (session::LiveSession: timeline, replay ring, cursors, save cursor,
// client action ids).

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

#include "data/shared_records.h"
#include "gateway/gateway_timings.h"
#include "gateway/projection_writer.h"
#include "gateway/runtime_service.h"
#include "protocol/event.h"
#include "session/live_session.h"
#include "util/bounded_queue.h"
#include "util/clock.h"
#include "util/wait_group.h"

namespace quarvel::gateway {

inline constexpr size_t defaultRuntimeSessionPendingLimit = session::kLiveSessionPendingLimit;
inline constexpr size_t defaultRuntimeSessionSinkBufferSize = 1024;
using session::kClientActionMemoryKeep;
using session::kClientActionMemoryLimit;

using EventFunc = std::function<void(const protocol::EventPtr&)>;

using session::eventCursorFromEvent;

class RuntimeSessionRegistry;

class RuntimeSession : public std::enable_shared_from_this<RuntimeSession> {
 public:
  RuntimeSession(std::string sessionID, RuntimeServicePtr service, const util::Clock& clock,
                 const GatewayTimings& timings);
  ~RuntimeSession();
  RuntimeSession(const RuntimeSession&) = delete;
  RuntimeSession& operator=(const RuntimeSession&) = delete;

  const std::string& SessionID() const { return sessionID_; }
  const RuntimeServicePtr& Service() const { return service_; }
  // The session's live state; shared with the persistence worker, which saves from it.
  session::LiveSession& Live() const { return *live_; }
  const session::LiveSessionPtr& LiveShared() const { return live_; }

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

  const session::LiveSessionPtr live_;

  mutable std::shared_mutex mu_;  // guards listeners_
  std::map<std::string, EventFunc> listeners_;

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
  // Raised under the registry's lock by every holder of the timeline lock taken through the
  // registry, and by a clean-up under way; the entry is not released while it is above zero.
  // Changed under the registry's retired-entry lock.
  std::atomic<int> timelineHolders_{0};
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
  // The session's timeline lock, taken (the entry is made when missing). Until hold goes the
  // entry stays in the registry, so every later holder of the session's timeline finds the
  // same mutex. An entry cleaned up while held, or still being cleaned up, stays the one whose
  // mutex is taken until its last holder and its clean-up are gone, so a delete never gives two
  // holders different mutexes and the clean-up's own store step makes no new entry. Empty for
  // a blank id.
  // The timeline lock comes with the session's store lock (LiveSession::storeMutex), taken
  // after it: whoever reads, merges and stores the session under the timeline lock excludes a
  // save's store step as well.
  struct TimelineHold {
    std::shared_ptr<void> hold;  // declared first: the locks end before the hold
    std::unique_lock<std::mutex> lock;
    std::unique_lock<std::mutex> store;  // ends before lock
  };
  TimelineHold LockTimeline(std::string_view sessionID);
  // The session's store lock alone (lock stays empty), as LockTimeline finds the entry: what a
  // save's store step holds, so the session's events are reduced and delivered meanwhile.
  TimelineHold LockStore(std::string_view sessionID);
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
  // Entries taken out of sessions_ whose timeline is still held or still being cleaned up, per
  // session id, oldest first; shared with the holds, which may end after the registry.
  struct retiredEntries {
    std::mutex mu;  // after the registry's lock; guards byID and every entry's holder count
    std::unordered_map<std::string, std::vector<RuntimeSessionPtr>> byID;
  };
  // One more holder of the entry's timeline; the hold ends it (and a retired entry's stay).
  std::shared_ptr<void> holdTimelineLocked(const RuntimeSessionPtr& entry);
  // The entry whose locks the session's holders take, held in out.hold; none for a blank id.
  RuntimeSessionPtr holdEntry(std::string_view sessionID, TimelineHold& out);
  // Keeps the entry, just taken out of sessions_, for its clean-up and its holders; the
  // clean-up's hold.
  std::shared_ptr<void> retireLocked(const std::string& id, const RuntimeSessionPtr& entry);

  const ServiceFactory newService_;
  const util::Clock& clock_;
  const GatewayTimings timings_;
  const std::function<void(const std::string&)> onCleanup_;

  mutable std::mutex mu_;  // guards sessions_, every entry's release timer, closed_
  std::unordered_map<std::string, RuntimeSessionPtr> sessions_;
  const std::shared_ptr<retiredEntries> retired_ = std::make_shared<retiredEntries>();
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
