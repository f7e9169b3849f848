/*
 * Maps event kinds to their wire names and record names, fills in base events, encodes event
 * values as JSON and stamps shared events with runtime meta or a cursor. Events are passed around
 * as shared pointers and treated as immutable, so stamping clones the value and returns a new
 * pointer. The exception is the cursor overload taking an rvalue, which writes in place once the
 * reference count, together with a per-thread hand-off record, shows that no other holder exists.
 * The process-wide clock behind new timestamps is the other piece of mutable state.
 */
#include "protocol/event.h"

#include <array>
#include <atomic>
#include <unordered_map>
#include <utility>

#include "protocol/event_holder.h"
#include "protocol/events.h"
#include "util/clock.h"

namespace quarvel::protocol {

namespace {

using K = EventKind;

// Index = kind. The bare envelope comes first and is not one of the 54 records.
constexpr std::array<EventKindInfo, kEventKindCount> kKinds{{
    {K::kEnvelope, "", "Event", true},
    {K::kSessionHistory, "session_history", "SessionHistoryEvent", true},
    {K::kSessionHistoryPage, "session_history_page", "SessionHistoryPageEvent", true},
    {K::kSessionDelta, "session_delta", "SessionDeltaEvent", true},
    {K::kSessionDiffPage, "session_diff_page", "SessionDiffPageEvent", true},
    {K::kSessionTerminalRange, "session_terminal_range", "SessionTerminalRangeEvent", true},
    {K::kSessionTerminalExecutionPage, "session_terminal_execution_page",
     "SessionTerminalExecutionPageEvent", true},
    {K::kReviewState, "review_state", "ReviewStateEvent", true},
    {K::kTaskSnapshot, "task_snapshot", "TaskSnapshotEvent", true},
    {K::kSessionListResult, "session_list_result", "SessionListResultEvent", true},
    {K::kSessionCreated, "session_created", "SessionCreatedEvent", true},
    {K::kSessionUpdated, "session_updated", "SessionUpdatedEvent", true},
    {K::kSessionResumeResult, "session_resume_result", "SessionResumeResultEvent", true},
    {K::kSessionResumeNotice, "session_resume_notice", "SessionResumeNoticeEvent", true},
    {K::kSessionContextResult, "session_context_result", "SessionContextResultEvent", true},
    {K::kSessionState, "session_state", "SessionStateEvent", true},
    {K::kLog, "log", "LogEvent", true},
    {K::kError, "error", "ErrorEvent", true},
    {K::kThinking, "thinking", "ThinkingEvent", true},
    {K::kStepUpdate, "step_update", "StepUpdateEvent", true},
    {K::kFileDiff, "file_diff", "FileDiffEvent", true},
    {K::kProgress, "progress", "ProgressEvent", true},
    {K::kPromptRequest, "prompt_request", "PromptRequestEvent", true},
    {K::kInteractionRequest, "interaction_request", "InteractionRequestEvent", true},
    {K::kAgentState, "agent_state", "AgentStateEvent", true},
    {K::kAIStatus, "ai_status", "AIStatusEvent", true},
    {K::kRuntimePhase, "runtime_phase", "RuntimePhaseEvent", true},
    {K::kCompaction, "compaction", "CompactionEvent", true},
    {K::kContextWindowUsage, "context_window_usage", "ContextWindowUsageEvent", true},
    {K::kCompactResult, "compact_result", "CompactResultEvent", false},
    {K::kPermissionAutoApplied, "permission_auto_applied", "PermissionAutoAppliedEvent", true},
    {K::kCatalogAuthoringResult, "catalog_authoring_result", "CatalogAuthoringResultEvent", true},
    {K::kSkillCatalogResult, "skill_catalog_result", "SkillCatalogResultEvent", true},
    {K::kMemoryListResult, "memory_list_result", "MemoryListResultEvent", true},
    {K::kCatalogSyncStatus, "catalog_sync_status", "CatalogSyncStatusEvent", true},
    {K::kCatalogSyncResult, "catalog_sync_result", "CatalogSyncResultEvent", true},
    {K::kSkillSyncResult, "skill_sync_result", "SkillSyncResultEvent", true},
    {K::kPermissionRuleListResult, "permission_rule_list_result", "PermissionRuleListResultEvent",
     true},
    {K::kRuntimeInfoResult, "runtime_info_result", "RuntimeInfoResultEvent", true},
    {K::kRuntimeProcessListResult, "runtime_process_list_result", "RuntimeProcessListResultEvent",
     true},
    {K::kRuntimeProcessLogResult, "runtime_process_log_result", "RuntimeProcessLogResultEvent",
     true},
    {K::kFSListResult, "fs_list_result", "FSListResultEvent", true},
    {K::kFSReadResult, "fs_read_result", "FSReadResultEvent", true},
    {K::kFSWriteResult, "fs_write_result", "FSWriteResultEvent", false},
    {K::kMediaPreviewResult, "media_preview_result", "MediaPreviewResultEvent", false},
    {K::kClientActionAck, "client_action_ack", "ClientActionAckEvent", false},
    {K::kADBDevicesResult, "adb_devices_result", "ADBDevicesResultEvent", false},
    {K::kADBStreamState, "adb_stream_state", "ADBStreamStateEvent", false},
    {K::kADBFrame, "adb_frame", "ADBFrameEvent", false},
    {K::kADBWebRTCAnswer, "adb_webrtc_answer", "ADBWebRTCAnswerEvent", false},
    {K::kADBWebRTCState, "adb_webrtc_state", "ADBWebRTCStateEvent", false},
    {K::kRelayDeviceListResult, "relay_device_list_result", "RelayDeviceListResultEvent", false},
    {K::kRelayDeviceRegisterResult, "relay_device_register_result",
     "RelayDeviceRegisterResultEvent", false},
    {K::kRelayDeviceRevokeResult, "relay_device_revoke_result", "RelayDeviceRevokeResultEvent",
     false},
    {K::kRelayDeviceRotateResult, "relay_device_rotate_result", "RelayDeviceRotateResultEvent",
     false},
}};

// Runs at compile time through the assertion below. Swapping rows 3 and 4, for example, makes i =
// 3 meet kind 4 and stops the build, where KindInfo would otherwise return another kind's row.
constexpr bool kindsInOrder() {
  for (size_t i = 0; i < kKinds.size(); ++i) {
    if (static_cast<size_t>(kKinds[i].Kind) != i) return false;
  }
  return true;
}
static_assert(kindsInOrder(), "the kind table must be indexed by kind");

}  // namespace

// Skips row 0, the envelope, so positions are shifted by one against the kind: element 0 is the
// row of kind 1. The span views static storage and stays valid for the whole run.
std::span<const EventKindInfo> EventKinds() {
  return std::span<const EventKindInfo>(kKinds).subspan(1);
}

// Plain indexing without a range check: the kind must be a real enumerator, not a number cast from
// input. Text from outside goes through FindEventKind first.
const EventKindInfo& KindInfo(EventKind kind) {
  return kKinds[static_cast<size_t>(kind)];
}

std::optional<EventKind> FindEventKind(std::string_view type) {
  // Built once on the first call, with concurrent first callers waiting for it, and deliberately
  // not freed, so lookups still work while other statics are being destroyed. The envelope is not
  // in EventKinds, so it can't be found by type.
  static const auto* byType = [] {
    auto* m = new std::unordered_map<std::string_view, EventKind>();
    for (const auto& k : EventKinds()) m->emplace(k.Type, k.Kind);
    return m;
  }();
  auto it = byType->find(type);
  if (it == byType->end()) return std::nullopt;
  return it->second;
}

namespace {
// Null stands for the real clock. The pointer is not owned.
std::atomic<const util::Clock*> eventClock{nullptr};
}  // namespace

const util::Clock& EventClock() {
  const util::Clock* c = eventClock.load(std::memory_order_acquire);
  return c ? *c : util::RealClock();
}

// The clock must outlive its use by every thread, since EventClock hands out a plain reference to
// it. Passing null goes back to the real clock. The release store pairs with the acquire load, so
// a reader sees a fully built clock.
void SetEventClock(const util::Clock* clock) {
  eventClock.store(clock, std::memory_order_release);
}

Event NewBaseEvent(std::string eventType, std::string sessionID) {
  Event e;
  e.Type = std::move(eventType);
  e.SessionID = std::move(sessionID);
  e.Timestamp = EventClock().Now().UTC();
  return e;
}

EventValue::~EventValue() = default;

std::string EventValue::Encode() const {
  std::string out;
  // Only spares the first few reallocations; longer output still grows the string.
  out.reserve(256);
  EncodeTo(out);
  return out;
}

void EventValue::EncodeTo(std::string& out) const {
  util::json::Writer w(out);
  Write(w);
}

// Runs the same Write as the encoders but gives the writer no output string and asks it for its
// count. It costs a full pass over the event.
size_t EventValue::EncodedSize() const {
  util::json::Writer w;
  Write(w);
  return w.Count();
}

// A null or unstamped event comes back as the same pointer, so callers can't assume they got a new
// object.
EventPtr ApplyRuntimeMeta(const EventPtr& event, const RuntimeMeta& meta) {
  if (!event || !event->Stamped()) return event;
  RuntimeMeta merged = MergeRuntimeMeta(event->Meta(), meta);
  // Values never change, so an overlay that changes nothing may hand back the same value.
  if (merged == event->Meta()) return event;
  // Other holders may be reading the original, so the merged meta goes into a clone.
  auto copy = event->clone();
  copy->mutableEnvelope().Meta = std::move(merged);
  return EventPtr(std::move(copy));
}

// Cursors of zero or below mean no stamping: 0 returns the same pointer, 7 returns a clone
// carrying 7.
EventPtr ApplyEventCursor(const EventPtr& event, int64_t cursor) {
  if (!event || cursor <= 0 || !event->Stamped()) return event;
  auto copy = event->clone();
  copy->setCursor(cursor);
  return EventPtr(std::move(copy));
}

namespace {

// Address of the pointer variable that this thread has offered up, not a counted reference, so it
// adds nothing to use_count.
thread_local const EventPtr* handedOff = nullptr;

// True when the reference is the event's only one but for this thread's hand-off: nobody else
// can read the event, nor get a reference to it (events are never held weakly).
bool heldOnlyBy(const EventPtr& event) {
  const long holders = event.use_count();
  // Two holders are acceptable only if one is the handed-off pointer and the other is this
  // separate reference. If both were the same variable, the second count would belong to somebody
  // unknown. With three holders the answer is false and the hand-off stays available.
  if (holders == 2 && handedOff && handedOff != &event && handedOff->get() == event.get()) {
    // One stamping takes the hand-off over: whatever stamps the event again copies it.
    handedOff = nullptr;
  } else if (holders != 1) {
    return false;
  }
  // Pairs with the release of the references that other threads dropped: what they read of
  // the event happened before it changes here.
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
}

}  // namespace

// Keeps the address, so the held pointer must outlive this object. Within the scope an in-place
// stamp is visible through that pointer too, so its owner must not rely on the old cursor.
EventHandOff::EventHandOff(const EventPtr& held) : previous_(handedOff) {
  handedOff = &held;
}

EventHandOff::~EventHandOff() {
  // Restores the enclosing hand-off, which lets scopes nest as long as they end in reverse order
  // on the same thread.
  handedOff = previous_;
}

EventPtr ApplyEventCursor(EventPtr&& event, int64_t cursor) {
  if (!event || cursor <= 0 || !event->Stamped()) return std::move(event);
  // Asked only after the early returns, because a yes may use up the hand-off. The const argument
  // selects the copying overload.
  if (!heldOnlyBy(event)) return ApplyEventCursor(std::as_const(event), cursor);
  // Every event value is built as a non-const object (MakeEvent, clone).
  const_cast<EventValue&>(*event).setCursor(cursor);
  return std::move(event);
}

// Tries the four record types that are asked for runtime meta of their own; other events give
// nullopt, even if their envelope carries meta. A further such type needs its own line here.
std::optional<RuntimeMeta> GetRuntimeMeta(const EventValue& event) {
  if (const auto* e = event.Get<AIStatusEvent>()) return e->GetRuntimeMeta();
  if (const auto* e = event.Get<CompactionEvent>()) return e->GetRuntimeMeta();
  if (const auto* e = event.Get<ContextWindowUsageEvent>()) return e->GetRuntimeMeta();
  if (const auto* e = event.Get<RuntimePhaseEvent>()) return e->GetRuntimeMeta();
  return std::nullopt;
}

// Emits this instantiation here, so other translation units can link against it.
template EventPtr MakeEvent<Event>(Event record);

}  // namespace quarvel::protocol
