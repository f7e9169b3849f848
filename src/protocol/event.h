#pragma once
// The event envelope, the registry of event kinds and the immutable, shared event value.
//
// Every server-to-client message is an event record: a struct that embeds `Event Base` first and
// adds its own fields. Producers build a record with its constructor (NewLogEvent, ...), turn it
// into an EventPtr with MakeEvent, and from then on the value is shared and never changed:
// sinks, queues, the replay ring and listeners all pass the same pointer. Stamping
// (ApplyRuntimeMeta, ApplyEventCursor) returns a new value and leaves the old one alone; only an
// event that no other holder can see is stamped in place (ApplyEventCursor of an rvalue).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "protocol/runtime_meta.h"
#include "util/json.h"
#include "util/time.h"

namespace quarvel::util {
class Clock;
}

namespace quarvel::protocol {

// One kind per event record, plus the bare envelope.
enum class EventKind : uint8_t {
  kEnvelope,
  // session views
  kSessionHistory,
  kSessionHistoryPage,
  kSessionDelta,
  kSessionDiffPage,
  kSessionTerminalRange,
  kSessionTerminalExecutionPage,
  kReviewState,
  kTaskSnapshot,
  kSessionListResult,
  kSessionCreated,
  kSessionUpdated,
  kSessionResumeResult,
  kSessionResumeNotice,
  kSessionContextResult,
  kSessionState,
  // agent runs
  kLog,
  kError,
  kThinking,
  kStepUpdate,
  kFileDiff,
  kProgress,
  kPromptRequest,
  kInteractionRequest,
  kAgentState,
  kAIStatus,
  kRuntimePhase,
  kCompaction,
  kContextWindowUsage,
  kCompactResult,
  kPermissionAutoApplied,
  kCatalogAuthoringResult,
  // catalogs, permissions, information, files, devices, relay
  kSkillCatalogResult,
  kMemoryListResult,
  kCatalogSyncStatus,
  kCatalogSyncResult,
  kSkillSyncResult,
  kPermissionRuleListResult,
  kRuntimeInfoResult,
  kRuntimeProcessListResult,
  kRuntimeProcessLogResult,
  kFSListResult,
  kFSReadResult,
  kFSWriteResult,
  kMediaPreviewResult,
  kClientActionAck,
  kADBDevicesResult,
  kADBStreamState,
  kADBFrame,
  kADBWebRTCAnswer,
  kADBWebRTCState,
  kRelayDeviceListResult,
  kRelayDeviceRegisterResult,
  kRelayDeviceRevokeResult,
  kRelayDeviceRotateResult,
};

inline constexpr size_t kEventKindCount =
    static_cast<size_t>(EventKind::kRelayDeviceRotateResult) + 1;

struct EventKindInfo {
  EventKind Kind{};
  std::string_view Type;    // the type string; empty for the bare envelope
  std::string_view Record;  // the record's name
  bool Stamped;             // takes run context and an event cursor
};

// The 54 event records, in kind order (the bare envelope is not among them).
std::span<const EventKindInfo> EventKinds();
// Any kind, the bare envelope included.
const EventKindInfo& KindInfo(EventKind kind);
// The kind of an event record by its type string.
std::optional<EventKind> FindEventKind(std::string_view type);

// The envelope of every event.
struct Event {
  static constexpr EventKind kKind = EventKind::kEnvelope;

  std::string Type{};
  util::Time Timestamp{};
  std::string SessionID{};
  int64_t EventCursor = 0;
  RuntimeMeta Meta{};

  bool operator==(const Event&) const = default;

  static constexpr auto JsonFields() {
    using namespace util::json;
    return std::tuple{Field("type", &Event::Type), Field("timestamp", &Event::Timestamp),
                      Field("sessionId", &Event::SessionID, kOmitEmpty),
                      Field("eventCursor", &Event::EventCursor, kOmitEmpty), Embed(&Event::Meta)};
  }
};

// The envelope of a new event: the type and session id as given (not trimmed), the current time
// of EventClock() in UTC, no cursor and an empty run context.
Event NewBaseEvent(std::string eventType, std::string sessionID);

// The clock that stamps new events: the real clock unless SetEventClock gave another one (a
// test's fake clock, so event times can be fixed and moved on).
const util::Clock& EventClock();
// Sets the clock that stamps new events; nullptr restores the real clock. The clock must stay
// alive until it is replaced.
void SetEventClock(const util::Clock* clock);

class EventValue;
using EventPtr = std::shared_ptr<const EventValue>;

// An event record whose type is known only at run time. Immutable once built.
class EventValue {
 public:
  virtual ~EventValue();
  EventValue(const EventValue&) = delete;
  EventValue& operator=(const EventValue&) = delete;

  EventKind Kind() const { return kind_; }
  const EventKindInfo& Info() const { return KindInfo(kind_); }
  // The type string written on the wire (the envelope's `type`).
  const std::string& Type() const { return envelope_->Type; }
  const Event& Envelope() const { return *envelope_; }
  const std::string& SessionID() const { return envelope_->SessionID; }
  const RuntimeMeta& Meta() const { return envelope_->Meta; }
  // The event's sequence number as written: the record's own field for "session_updated".
  int64_t EventCursor() const { return cursor(); }
  bool Stamped() const { return Info().Stamped; }

  // The record itself when it is an R, else nullptr.
  template <class R>
  const R* Get() const {
    if (kind_ != R::kKind) return nullptr;
    return static_cast<const R*>(record());
  }

  // JSON form of the record.
  virtual void Write(util::json::Writer& w) const = 0;
  std::string Encode() const;
  void EncodeTo(std::string& out) const;
  size_t EncodedSize() const;

 protected:
  EventValue(EventKind kind, const Event* envelope) : kind_(kind), envelope_(envelope) {}
  void rebind(const Event* envelope) { envelope_ = envelope; }
  virtual const void* record() const = 0;
  virtual int64_t cursor() const = 0;

 private:
  friend EventPtr ApplyRuntimeMeta(const EventPtr& event, const RuntimeMeta& meta);
  friend EventPtr ApplyEventCursor(const EventPtr& event, int64_t cursor);
  friend EventPtr ApplyEventCursor(EventPtr&& event, int64_t cursor);
  // A copy whose envelope (and own cursor) the stamping operations may change before sharing.
  virtual std::unique_ptr<EventValue> clone() const = 0;
  virtual Event& mutableEnvelope() = 0;
  virtual void setCursor(int64_t cursor) = 0;

  EventKind kind_;
  const Event* envelope_;
};

// Wraps an event record (or the bare envelope) as a shared event value. An empty envelope type
// is filled with the record's type string. Defined for every event record.
template <class R>
EventPtr MakeEvent(R record);
extern template EventPtr MakeEvent<Event>(Event record);

// For the stamped kinds, a new value whose run context is the event's overlaid by meta
// (MergeRuntimeMeta, the event's own context as base); also where a record's own key hides the
// run-context key in JSON. Other kinds and null are returned as they are, and so is an event
// that the overlay would not change.
EventPtr ApplyRuntimeMeta(const EventPtr& event, const RuntimeMeta& meta);
// For the stamped kinds and a cursor above 0, a new value with that sequence number
// ("session_updated" takes it in its own field). Anything else is returned as it is.
EventPtr ApplyEventCursor(const EventPtr& event, int64_t cursor);
// The same, taking the caller's reference: an event that nobody else holds (or whose only other
// holder is this thread's EventHandOff) gets the cursor in place, without a copy of its record.
// Whoever else holds the event gets a new value as above, and the event stays as it was.
EventPtr ApplyEventCursor(EventPtr&& event, int64_t cursor);

// Marks, for its lifetime on the calling thread, the reference held as the one that only keeps
// the event alive for the calls made under it: its holder reads nothing of the event once they
// return. The first stamping operation below it that holds the only other reference may then
// change the event in place (a queue's consumer handing the event it popped to its processor);
// any later one copies it as usual.
class EventHandOff {
 public:
  explicit EventHandOff(const EventPtr& held);
  ~EventHandOff();
  EventHandOff(const EventHandOff&) = delete;
  EventHandOff& operator=(const EventHandOff&) = delete;

 private:
  const EventPtr* previous_;
};

// The run context of the four carriers ("ai_status", "compaction", "context_window_usage",
// "runtime_phase"); nothing for other events.
std::optional<RuntimeMeta> GetRuntimeMeta(const EventValue& event);

}  // namespace quarvel::protocol
