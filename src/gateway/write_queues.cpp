/*
 * Holds outgoing gateway items in two bounded first-in, first-out queues, priority and normal,
 * until a writer takes them. An offer is classified by the item's form and event kind and is taken
 * or refused without waiting for room; the making-room variants may push out queued droppable
 * events. The writer gets priority items first through Next or NextBatch. Session-updated hints
 * are merged per session into one queued item, and the writer must pass that item to Payload to
 * read the merged hint and let a later hint queue anew. One mutex guards the queues, the pending
 * hints and the droppable count.
 */
#include "gateway/write_queues.h"

#include <algorithm>

#include "protocol/run_events.h"
#include "util/text.h"

namespace quarvel::gateway {

using protocol::EventKind;
using protocol::EventPtr;

namespace {

std::string lowerTrim(std::string_view s) {
  return util::ToLower(util::TrimSpace(s));
}

// Null for forms that carry no event here, and also when the event pointer itself is null, so
// callers test the result before use.
const protocol::EventValue* eventOf(const OutgoingItem& item) {
  if (const auto* e = std::get_if<EventPtr>(&item)) return e->get();
  if (const auto* r = std::get_if<WriteRequest>(&item)) return r->Event.get();
  return nullptr;
}

// Shares no kind with droppableEvent except task snapshots and AI statuses, which both functions
// split by the same health test. An event is thus never both priority and droppable, and a kind in
// neither list, such as session history, waits in the normal queue and cannot be evicted.
bool priorityEvent(const protocol::EventValue& e) {
  switch (e.Kind()) {
    case EventKind::kInteractionRequest:
    case EventKind::kClientActionAck:
    case EventKind::kSessionUpdated:
    case EventKind::kError:
    case EventKind::kPromptRequest:
      return true;
    case EventKind::kTaskSnapshot:
      return isGatewayHealthSnapshot(*e.Get<protocol::TaskSnapshotEvent>());
    case EventKind::kAIStatus:
      return isGatewayHealthAIStatus(*e.Get<protocol::AIStatusEvent>());
    default:
      return false;
  }
}

bool droppableEvent(const protocol::EventValue& e) {
  switch (e.Kind()) {
    case EventKind::kProgress:
    case EventKind::kRuntimePhase:
    case EventKind::kLog:
    case EventKind::kStepUpdate:
    case EventKind::kAgentState:
    case EventKind::kADBFrame:
    case EventKind::kFileDiff:
      return true;
    case EventKind::kTaskSnapshot:
      return !isGatewayHealthSnapshot(*e.Get<protocol::TaskSnapshotEvent>());
    case EventKind::kAIStatus:
      return !isGatewayHealthAIStatus(*e.Get<protocol::AIStatusEvent>());
    default:
      return false;
  }
}

// The records whose envelope names the session an outgoing event is about.
bool carriesSessionID(EventKind k) {
  // A kind left out of this list makes sessionIDFromGatewayEvent answer with an empty id, even if
  // its envelope has one.
  switch (k) {
    case EventKind::kSessionTerminalRange:
    case EventKind::kClientActionAck:
    case EventKind::kError:
    case EventKind::kLog:
    case EventKind::kAIStatus:
    case EventKind::kSessionHistory:
    case EventKind::kSessionDelta:
    case EventKind::kEnvelope:
    case EventKind::kSessionTerminalExecutionPage:
    case EventKind::kFileDiff:
    case EventKind::kSessionResumeNotice:
    case EventKind::kSessionHistoryPage:
    case EventKind::kAgentState:
    case EventKind::kInteractionRequest:
    case EventKind::kSessionState:
    case EventKind::kADBFrame:
    case EventKind::kProgress:
    case EventKind::kSessionDiffPage:
    case EventKind::kSessionListResult:
    case EventKind::kTaskSnapshot:
    case EventKind::kSessionCreated:
    case EventKind::kRuntimePhase:
    case EventKind::kCompaction:
    case EventKind::kContextWindowUsage:
    case EventKind::kPromptRequest:
    case EventKind::kStepUpdate:
    case EventKind::kSessionUpdated:
    case EventKind::kSessionResumeResult:
      return true;
    default:
      return false;
  }
}

// Hints with a blank session id all share one key and so one queued item, which Payload later
// discards.
std::string hintKey(const protocol::SessionUpdatedEvent& hint) {
  std::string key(util::TrimSpace(hint.Base.SessionID));
  return key.empty() ? std::string(kUnknownSessionKey) : key;
}

}  // namespace

// The bare words must be the whole message or step, while the bracketed forms may stand anywhere
// in the message: "Working (sync)" matches, "sync files" does not.
bool isGatewayHealthSnapshot(const protocol::TaskSnapshotEvent& snapshot) {
  const std::string msg = lowerTrim(snapshot.Message);
  const std::string step = lowerTrim(snapshot.Step);
  return msg == "heartbeat" || msg == "sync" || msg.find("(heartbeat)") != std::string::npos ||
         msg.find("(sync)") != std::string::npos || step == "heartbeat" || step == "sync";
}

// The label is searched for the words anywhere, unlike a snapshot's message, so "Syncing files"
// matches. The phase must be exactly "settled" after trimming and lowercasing.
bool isGatewayHealthAIStatus(const protocol::AIStatusEvent& status) {
  const std::string label = lowerTrim(status.Label);
  return lowerTrim(status.Phase) == "settled" || label.find("heartbeat") != std::string::npos ||
         label.find("sync") != std::string::npos;
}

bool isPriorityGatewayEvent(const OutgoingItem& item) {
  if (std::holds_alternative<CoalescedSessionUpdated>(item)) return true;
  if (const auto* p = std::get_if<PlainObject>(&item)) return util::TrimSpace(p->Type) == "pong";
  const auto* e = eventOf(item);
  return e && priorityEvent(*e);
}

// A write request with a droppable event also gives true here; offerLocked makes the exception for
// it.
bool isDroppableGatewayEvent(const OutgoingItem& item) {
  const auto* e = eventOf(item);
  return e && droppableEvent(*e);
}

// Coalesced hints and write requests give an empty id, as only plain objects and bare events are
// looked into.
std::string sessionIDFromGatewayEvent(const OutgoingItem& item) {
  if (const auto* p = std::get_if<PlainObject>(&item)) {
    if (!p->SessionID) return "";
    std::string id(util::TrimSpace(*p->SessionID));
    // The literal text "<nil>" counts as no id.
    return id == "<nil>" ? "" : id;
  }
  const auto* e = std::get_if<EventPtr>(&item);
  if (!e || !*e || !carriesSessionID((*e)->Kind())) return "";
  return std::string(util::TrimSpace((*e)->SessionID()));
}

std::string gatewayItemTypeName(const OutgoingItem& item) {
  if (std::holds_alternative<PlainObject>(item)) return "map[string]interface {}";
  if (std::holds_alternative<CoalescedSessionUpdated>(item)) {
    return "gateway.gatewayCoalescedSessionUpdatedWrite";
  }
  if (std::holds_alternative<WriteRequest>(item)) return "gateway.gatewayWriteRequest";
  // The other forms have returned by now; std::get would throw if the item held anything but an
  // event pointer.
  const auto& e = std::get<EventPtr>(item);
  if (!e) return "<nil>";
  return "protocol." + std::string(e->Info().Record);
}

// Starts from the current hint and lets the next one only move it forward. Generation and cursor
// are raised separately: 3 and 10 merged with 2 and 12 give 3 and 12.
protocol::SessionUpdatedEvent latestSessionUpdatedEvent(
    const protocol::SessionUpdatedEvent& current, const protocol::SessionUpdatedEvent& next) {
  // A hint without a session id gives way whole to the other, with no field merged.
  if (util::TrimSpace(current.Base.SessionID).empty()) return next;
  if (util::TrimSpace(next.Base.SessionID).empty()) return current;
  protocol::SessionUpdatedEvent out = current;
  out.Generation = std::max(current.Generation, next.Generation);
  out.EventCursor = std::max(current.EventCursor, next.EventCursor);
  // The timestamp changes only to a later one, or from zero to a set one.
  if (!next.Base.Timestamp.IsZero() &&
      (current.Base.Timestamp.IsZero() || current.Base.Timestamp.Before(next.Base.Timestamp))) {
    out.Base.Timestamp = next.Base.Timestamp;
  }
  if (!util::TrimSpace(next.Reason).empty()) out.Reason = next.Reason;
  return out;
}

GatewayWriteQueues::GatewayWriteQueues(size_t normalCapacity, size_t priorityCapacity)
    : normalCap_(normalCapacity), priorityCap_(priorityCapacity) {}

// Priority items above their own capacity occupy slots of the normal queue. With a capacity of 4
// and 6 items queued, 2 slots are borrowed.
size_t GatewayWriteQueues::borrowedLocked() const {
  return priority_.size() > priorityCap_ ? priority_.size() - priorityCap_ : 0;
}

// Scans from the front, so the oldest droppable event goes first. The evicted item is moved to the
// caller's list instead of being lost, and the count saves the scan when there is nothing to find.
bool GatewayWriteQueues::evictOldestDroppableLocked(std::vector<OutgoingItem>& out) {
  if (droppableQueued_ == 0) return false;
  auto it =
      std::find_if(normal_.begin(), normal_.end(), [](const Queued& q) { return q.droppable; });
  if (it == normal_.end()) return false;
  out.push_back(std::move(it->item));
  normal_.erase(it);
  --droppableQueued_;
  return true;
}

// The caller must hold mu_. A stopped queue or a finished context refuses the item before anything
// is evicted, and once an eviction succeeds the item is queued, so evicted items come only with a
// taken one.
EnqueueOutcome GatewayWriteQueues::offerLocked(const util::ContextPtr& ctx, OutgoingItem item,
                                               bool makeRoom) {
  EnqueueOutcome out;
  if (stopped_ || (ctx && ctx->Done())) return out;
  if (isPriorityGatewayEvent(item)) {
    // A full priority queue grows past its capacity only in exchange for a normal item. That
    // item's slot then counts as borrowed, so the total of both queues stays within the two
    // capacities.
    if (priority_.size() >= priorityCap_ && !(makeRoom && evictOldestDroppableLocked(out.evicted)))
      return out;
    priority_.push_back(std::move(item));
  } else {
    // A write request's sender waits for its write, so it is never pushed out.
    const bool droppable =
        isDroppableGatewayEvent(item) && !std::holds_alternative<WriteRequest>(item);
    // Borrowed slots count as used. A droppable newcomer never evicts another droppable event; it
    // is refused when the queue is full.
    if (normal_.size() + borrowedLocked() >= normalCap_ &&
        !(makeRoom && !droppable && evictOldestDroppableLocked(out.evicted))) {
      return out;
    }
    normal_.push_back(Queued{std::move(item), droppable});
    // The count must follow each push, eviction and removal, because HasRoomFor and the eviction
    // shortcut rely on it.
    if (droppable) ++droppableQueued_;
  }
  out.taken = true;
  cv_.notify_one();
  return out;
}

// A bare session-updated event is diverted before the lock is taken, as that path locks mu_
// itself. One inside a write request is queued as it is, without merging.
bool GatewayWriteQueues::TryEnqueue(const util::ContextPtr& ctx, OutgoingItem item) {
  if (const auto* e = std::get_if<EventPtr>(&item)) {
    if (!*e) return false;
    if (const auto* hint = (*e)->Get<protocol::SessionUpdatedEvent>()) {
      return TryEnqueueSessionUpdated(ctx, *hint);
    }
  }
  std::lock_guard lk(mu_);
  return offerLocked(ctx, std::move(item), false).taken;
}

EnqueueOutcome GatewayWriteQueues::TryEnqueueMakingRoom(const util::ContextPtr& ctx,
                                                        OutgoingItem item) {
  if (const auto* e = std::get_if<EventPtr>(&item)) {
    if (!*e) return {};
    if (const auto* hint = (*e)->Get<protocol::SessionUpdatedEvent>()) {
      return TryEnqueueSessionUpdatedMakingRoom(ctx, *hint);
    }
  }
  std::lock_guard lk(mu_);
  return offerLocked(ctx, std::move(item), true);
}

// The caller must hold mu_. An entry in pending_ means that an item for the key is queued, or
// taken but not yet read through Payload, so a new hint can still be merged into it.
EnqueueOutcome GatewayWriteQueues::enqueueHintLocked(const util::ContextPtr& ctx,
                                                     const protocol::SessionUpdatedEvent& hint,
                                                     bool makeRoom) {
  const std::string key = hintKey(hint);
  if (auto it = pending_.find(key); it != pending_.end()) {
    *it->second = latestSessionUpdatedEvent(*it->second, hint);
    // Merging needs no slot, so it succeeds even when both queues are full.
    return {true, {}};
  }
  // The map and the queued item share this one object, which is how a later merge reaches an item
  // already in the queue.
  auto shared = std::make_shared<protocol::SessionUpdatedEvent>(hint);
  pending_.emplace(key, shared);
  auto out = offerLocked(ctx, CoalescedSessionUpdated{this, key, shared}, makeRoom);
  // Without this, later hints for the session would merge into an event that was never queued and
  // be reported as taken.
  if (!out.taken) pending_.erase(key);
  return out;
}

bool GatewayWriteQueues::TryEnqueueSessionUpdated(const util::ContextPtr& ctx,
                                                  const protocol::SessionUpdatedEvent& hint) {
  std::lock_guard lk(mu_);
  return enqueueHintLocked(ctx, hint, false).taken;
}

EnqueueOutcome GatewayWriteQueues::TryEnqueueSessionUpdatedMakingRoom(
    const util::ContextPtr& ctx, const protocol::SessionUpdatedEvent& hint) {
  std::lock_guard lk(mu_);
  return enqueueHintLocked(ctx, hint, true);
}

std::optional<OutgoingItem> GatewayWriteQueues::Next() {
  auto batch = NextBatch(1, true);
  if (!batch || batch->empty()) return std::nullopt;
  return std::move(batch->front());
}

// Returns nothing once stopped, even if items are still queued. Without wait, idle queues give an
// empty batch instead, so callers can tell the two apart.
std::optional<std::vector<OutgoingItem>> GatewayWriteQueues::NextBatch(size_t max, bool wait) {
  std::unique_lock lk(mu_);
  if (wait) cv_.wait(lk, [&] { return stopped_ || !priority_.empty() || !normal_.empty(); });
  if (stopped_) return std::nullopt;
  std::vector<OutgoingItem> out;
  out.reserve(std::min(max, priority_.size() + normal_.size()));
  // Normal items fill only what priority leaves: with max 4, three priority and five normal items
  // give three and one.
  while (out.size() < max && !priority_.empty()) {
    out.push_back(std::move(priority_.front()));
    priority_.pop_front();
  }
  while (out.size() < max && !normal_.empty()) {
    if (normal_.front().droppable) --droppableQueued_;
    out.push_back(std::move(normal_.front().item));
    normal_.pop_front();
  }
  return out;
}

// Reads the hint as late as possible, with all merges up to this call, and closes it to further
// ones.
std::optional<protocol::SessionUpdatedEvent> GatewayWriteQueues::Payload(
    const CoalescedSessionUpdated& item) {
  if (!item.Event) return std::nullopt;
  protocol::SessionUpdatedEvent copy;
  {
    std::lock_guard lk(mu_);
    // Copied under the lock because enqueueHintLocked writes to the same object.
    copy = *item.Event;
    // The pointers are compared because a newer item may already be pending under the same key.
    // Erasing that entry would cut its event off from later merges.
    if (auto it = pending_.find(item.Key); it != pending_.end() && it->second == item.Event) {
      pending_.erase(it);
    }
  }
  // Checked after the entry is released, so a hint without a session id does not keep its key
  // occupied.
  if (util::TrimSpace(copy.Base.SessionID).empty()) return std::nullopt;
  return copy;
}

void GatewayWriteQueues::Stop() {
  {
    // Setting the flag under the mutex keeps a waiter from missing the wake-up between testing its
    // condition and going to sleep.
    std::lock_guard lk(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool GatewayWriteQueues::HasRoomFor(size_t n) const {
  std::lock_guard lk(mu_);
  // True here does not mean an offer would be taken: after Stop offerLocked refuses each one.
  if (stopped_) return true;
  const size_t borrowed = borrowedLocked();
  const size_t priorityFree = priority_.size() < priorityCap_ ? priorityCap_ - priority_.size() : 0;
  const size_t normalUsed = normal_.size() + borrowed;
  const size_t normalFree = normalUsed < normalCap_ ? normalCap_ - normalUsed : 0;
  // Both queues must fit n, since the items may be of either class, and evictable events count for
  // both. With no free priority slot, one free normal slot and two droppable events, the answer is
  // true up to n = 2. This holds for offers that make room and are not droppable themselves.
  return priorityFree + droppableQueued_ >= n && normalFree + droppableQueued_ >= n;
}

// Leaves out slots borrowed by priority items, so the normal queue can be full while this is below
// its capacity.
size_t GatewayWriteQueues::NormalSize() const {
  std::lock_guard lk(mu_);
  return normal_.size();
}

// May exceed the priority capacity while slots are borrowed.
size_t GatewayWriteQueues::PrioritySize() const {
  std::lock_guard lk(mu_);
  return priority_.size();
}

}  // namespace quarvel::gateway
