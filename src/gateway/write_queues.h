#pragma once
// The outgoing side of one client connection: two bounded queues (normal and priority) that
// every producer offers to without waiting, the classification of outgoing events into
// priority, droppable and required ones, and the coalescing of "session_updated" hints, so that
// repeated hints for one session take one priority slot until the writer picks them up.

#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "protocol/run_events.h"
#include "protocol/session_events.h"
#include "util/context.h"
#include "util/error.h"

namespace quarvel::gateway {

inline constexpr size_t gatewayWriteQueueSize = 128;
inline constexpr size_t gatewayPriorityWriteQueueSize = 32;
// Key of the pending hint of events without a session id.
inline constexpr std::string_view kUnknownSessionKey = "__unknown_session__";

class GatewayWriteQueues;

// A plain JSON object that is not an event (the heartbeat answer "pong").
struct PlainObject {
  std::string JSON;                      // the whole object as compact JSON text
  std::string Type;                      // its "type" value as text
  std::optional<std::string> SessionID;  // its "sessionId" value as text, when present
};

// A pending hint of one session, shared between the coalescing map and the queued item.
struct CoalescedSessionUpdated {
  GatewayWriteQueues* Queue = nullptr;
  std::string Key;
  std::shared_ptr<protocol::SessionUpdatedEvent> Event;
};

// An event whose sender waits for the result of its write.
struct WriteRequest {
  protocol::EventPtr Event;
  std::shared_ptr<std::promise<util::Status>> Done;
};

using OutgoingItem =
    std::variant<protocol::EventPtr, PlainObject, CoalescedSessionUpdated, WriteRequest>;

bool isGatewayHealthSnapshot(const protocol::TaskSnapshotEvent& snapshot);
bool isGatewayHealthAIStatus(const protocol::AIStatusEvent& status);
bool isPriorityGatewayEvent(const OutgoingItem& item);
bool isDroppableGatewayEvent(const OutgoingItem& item);
// The session an outgoing item is about ("" when it names none).
std::string sessionIDFromGatewayEvent(const OutgoingItem& item);
// The item's type name as log lines and errors print it ("protocol.LogEvent").
std::string gatewayItemTypeName(const OutgoingItem& item);
// The merge of two hints for one session: larger generation and cursor, later non-zero
// timestamp, later non-blank reason.
protocol::SessionUpdatedEvent latestSessionUpdatedEvent(
    const protocol::SessionUpdatedEvent& current, const protocol::SessionUpdatedEvent& next);

// What an offer did: whether the item was taken, and the queued droppable items it pushed out to
// make room (each one stands for a backpressure hint now).
struct EnqueueOutcome {
  bool taken = false;
  std::vector<OutgoingItem> evicted;
};

// Two bounded queues sharing one budget of normalCapacity + priorityCapacity items. Queued
// droppable items are the slack: a required item that finds the normal queue full, or a priority
// item that finds the priority queue full, takes the place of the oldest queued droppable item
// (a priority item then holds a normal slot until the priority queue shrinks again). Only when
// no droppable item is left to push out is an offer refused.
class GatewayWriteQueues {
 public:
  explicit GatewayWriteQueues(size_t normalCapacity = gatewayWriteQueueSize,
                              size_t priorityCapacity = gatewayPriorityWriteQueueSize);
  GatewayWriteQueues(const GatewayWriteQueues&) = delete;
  GatewayWriteQueues& operator=(const GatewayWriteQueues&) = delete;

  // Offers the item without waiting: a hint is coalesced, priority items go to the priority
  // queue, the rest to the normal queue. False when the queue is full, or once ctx has ended or
  // the queues were stopped. Never pushes a queued item out.
  bool TryEnqueue(const util::ContextPtr& ctx, OutgoingItem item);
  // The same offer, but a required or priority item that finds its queue full makes room by
  // pushing out queued droppable items, which the outcome hands back.
  EnqueueOutcome TryEnqueueMakingRoom(const util::ContextPtr& ctx, OutgoingItem item);
  bool TryEnqueueSessionUpdated(const util::ContextPtr& ctx,
                                const protocol::SessionUpdatedEvent& hint);
  EnqueueOutcome TryEnqueueSessionUpdatedMakingRoom(const util::ContextPtr& ctx,
                                                    const protocol::SessionUpdatedEvent& hint);
  // The writer's next item: a waiting priority item first, else whichever queue fills first.
  // Nothing once the queues are stopped.
  std::optional<OutgoingItem> Next();
  // The writer's next items, at most max of them: every waiting priority item first, then
  // normal items, each queue in its own order. With wait, waits for at least one; without, an
  // empty list when nothing waits. Nothing once the queues are stopped.
  std::optional<std::vector<OutgoingItem>> NextBatch(size_t max, bool wait);
  // The hint a coalesced item stands for, taken out of the map when it is still this item's;
  // nothing for a hint without a session id.
  std::optional<protocol::SessionUpdatedEvent> Payload(const CoalescedSessionUpdated& item);
  // Refuses every later offer and wakes the writer; queued items are never written.
  void Stop();

  // Whether n more items of each class would be taken now without refusing any (true once
  // stopped: nothing waits for room then).
  bool HasRoomFor(size_t n) const;

  size_t NormalSize() const;
  size_t PrioritySize() const;

 private:
  struct Queued {
    OutgoingItem item;
    bool droppable = false;  // may be pushed out to make room
  };
  EnqueueOutcome offerLocked(const util::ContextPtr& ctx, OutgoingItem item, bool makeRoom);
  EnqueueOutcome enqueueHintLocked(const util::ContextPtr& ctx,
                                   const protocol::SessionUpdatedEvent& hint, bool makeRoom);
  // Priority items beyond the priority capacity, each holding a normal slot.
  size_t borrowedLocked() const;
  bool evictOldestDroppableLocked(std::vector<OutgoingItem>& out);

  const size_t normalCap_, priorityCap_;
  mutable std::mutex mu_;  // guards the queues, the coalescing map and stopped_
  std::condition_variable cv_;
  std::deque<Queued> normal_;
  std::deque<OutgoingItem> priority_;
  size_t droppableQueued_ = 0;  // droppable items in normal_
  std::unordered_map<std::string, std::shared_ptr<protocol::SessionUpdatedEvent>> pending_;
  bool stopped_ = false;
};

}  // namespace quarvel::gateway
