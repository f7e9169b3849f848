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

class GatewayWriteQueues {
 public:
  explicit GatewayWriteQueues(size_t normalCapacity = gatewayWriteQueueSize,
                              size_t priorityCapacity = gatewayPriorityWriteQueueSize);
  GatewayWriteQueues(const GatewayWriteQueues&) = delete;
  GatewayWriteQueues& operator=(const GatewayWriteQueues&) = delete;

  // Offers the item without waiting: a hint is coalesced, priority items go to the priority
  // queue, the rest to the normal queue. False when the queue is full, or once ctx has ended or
  // the queues were stopped.
  bool TryEnqueue(const util::ContextPtr& ctx, OutgoingItem item);
  bool TryEnqueueSessionUpdated(const util::ContextPtr& ctx,
                                const protocol::SessionUpdatedEvent& hint);
  // The writer's next item: a waiting priority item first, else whichever queue fills first.
  // Nothing once the queues are stopped.
  std::optional<OutgoingItem> Next();
  // The hint a coalesced item stands for, taken out of the map when it is still this item's;
  // nothing for a hint without a session id.
  std::optional<protocol::SessionUpdatedEvent> Payload(const CoalescedSessionUpdated& item);
  // Refuses every later offer and wakes the writer; queued items are never written.
  void Stop();

  size_t NormalSize() const;
  size_t PrioritySize() const;

 private:
  bool offerLocked(const util::ContextPtr& ctx, OutgoingItem item);

  const size_t normalCap_, priorityCap_;
  mutable std::mutex mu_;  // guards the queues, the coalescing map and stopped_
  std::condition_variable cv_;
  std::deque<OutgoingItem> normal_, priority_;
  std::unordered_map<std::string, std::shared_ptr<protocol::SessionUpdatedEvent>> pending_;
  bool stopped_ = false;
};

}  // namespace quarvel::gateway
