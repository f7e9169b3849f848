// The envelope, the run context, the kind registry and stamping.

#include "protocol/event.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include "protocol/events.h"
#include "util/clock.h"
#include "util/text.h"

namespace quarvel::protocol {
namespace {

using util::Time;

// 2026-03-01T08:15:02Z
constexpr int64_t kSec = 1772352902;

// Gives each field a value numbered by its position, "s1" to "s25" and then 26, -27 and 28, so a
// swapped, dropped or misplaced field shows up in a comparison. The negative number checks that a
// value below zero is written too. A field added here needs its key at the same place in
// kFullMetaJSON.
RuntimeMeta fullMeta() {
  RuntimeMeta m;
  m.Source = "s1";
  m.SkillName = "s2";
  m.Target = "s3";
  m.TargetType = "s4";
  m.TargetPath = "s5";
  m.ResultView = "s6";
  m.ResumeSessionID = "s7";
  m.ExecutionID = "s8";
  m.GroupID = "s9";
  m.GroupTitle = "s10";
  m.ContextID = "s11";
  m.ContextTitle = "s12";
  m.TargetText = "s13";
  m.Command = "s14";
  m.Engine = "s15";
  m.Model = "s16";
  m.ReasoningEffort = "s17";
  m.CodexSandboxMode = "s18";
  m.CWD = "s19";
  m.PermissionMode = "s20";
  m.PermissionRequestID = "s21";
  m.ClaudeSessionUUID = "s22";
  m.ClaudeLifecycle = "s23";
  m.BlockingKind = "s24";
  m.SourcePath = "s25";
  m.SourceSize = 26;
  m.SourceModUnixNS = -27;
  m.SourceEntryCount = 28;
  return m;
}

// The JSON of fullMeta() without braces or outer commas, so that a test can splice it between the
// envelope's own keys and the record's fields.
constexpr std::string_view kFullMetaJSON =
    R"("source":"s1","skillName":"s2","target":"s3","targetType":"s4","targetPath":"s5",)"
    R"("resultView":"s6","resumeSessionId":"s7","executionId":"s8","groupId":"s9",)"
    R"("groupTitle":"s10","contextId":"s11","contextTitle":"s12","targetText":"s13",)"
    R"("command":"s14","engine":"s15","model":"s16","reasoningEffort":"s17",)"
    R"("codexSandboxMode":"s18","cwd":"s19","permissionMode":"s20","permissionRequestId":"s21",)"
    R"("claudeSessionUUID":"s22","claudeLifecycle":"s23","blockingKind":"s24",)"
    R"("sourcePath":"s25","sourceSize":26,"sourceModUnixNs":-27,"sourceEntryCount":28)";

// The prefix and the suffix check meet around the time: since the text must end right after the
// timestamp, an empty session id, a zero cursor and an empty run context can have left no key
// behind.
TEST(EventEnvelope, NewBaseEventHasTypeUtcTimeAndNothingElse) {
  Event e = NewBaseEvent("log", "");
  std::string json = util::json::Encode(e);
  EXPECT_TRUE(util::HasPrefix(json, R"({"type":"log","timestamp":")")) << json;
  EXPECT_TRUE(util::HasSuffix(json, R"(Z"})")) << json;
  EXPECT_EQ(e.Timestamp.Offset(), 0);
  EXPECT_EQ(e.EventCursor, 0);
  EXPECT_EQ(e.Meta, RuntimeMeta{});
  // Type and session id are kept as given.
  EXPECT_EQ(NewBaseEvent(" log ", " s ").SessionID, " s ");
  EXPECT_EQ(NewBaseEvent(" log ", " s ").Type, " log ");
}

// The fake clock runs one hour ahead of UTC, so the expected texts also prove the conversion:
// 1772719620 is 14:07:00 in UTC, and 90 seconds later gives 14:08:30Z, without the extra hour.
TEST(EventEnvelope, StampsComeFromTheEventClock) {
  util::FakeClock clock(util::Time::Unix(1'772'719'620, 0, 3600));
  SetEventClock(&clock);
  EXPECT_EQ(NewLogEvent("s", "hello", "").Base.Timestamp, clock.Now().UTC());
  clock.Advance(std::chrono::seconds(90));
  EXPECT_EQ(util::json::Encode(NewBaseEvent("log", "")),
            R"({"type":"log","timestamp":"2026-03-05T14:08:30Z"})");
  // The event clock points at the local variable above, so it has to be reset before this function
  // returns, or later tests would read a dead object. The checks before it are EXPECT and not
  // ASSERT, because a failed ASSERT would return early and skip the reset.
  SetEventClock(nullptr);
  EXPECT_NE(NewBaseEvent("log", "").Timestamp, clock.Now().UTC());
}

// The order under test is envelope, run context, then the record's own fields. An exit code that
// was set to 0 is still written, unlike a cursor of 0, which is left out.
TEST(EventEnvelope, KeyOrderWithAllRunContextKeys) {
  LogEvent e;
  e.Base.Type = "log";
  e.Base.Timestamp = Time::Unix(kSec, 500000000);
  e.Base.SessionID = "sess";
  e.Base.EventCursor = 9;
  e.Base.Meta = fullMeta();
  e.Message = "hi";
  e.Stream = "stdout";
  e.Phase = "finished";
  e.ExitCode = 0;
  std::string want = std::string(R"({"type":"log","timestamp":"2026-03-01T08:15:02.5Z",)") +
                     R"("sessionId":"sess","eventCursor":9,)" + std::string(kFullMetaJSON) +
                     R"(,"msg":"hi","stream":"stdout","phase":"finished","exitCode":0})";
  EXPECT_EQ(util::json::Encode(e), want);
  // MakeEvent takes its record by value, so e is copied here and stays whole for the comparison
  // after decoding.
  EXPECT_EQ(MakeEvent(e)->Encode(), want);
  EXPECT_EQ(MakeEvent(e)->EncodedSize(), want.size());

  // Decoding the expected text, and not the encoder's output, ties the reader to the same fixed
  // form. The ASSERT guards the dereference below it.
  auto back = util::json::Decode<LogEvent>(want);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, e);
}

TEST(EventEnvelope, TimestampForms) {
  struct Case {
    Time t;
    std::string_view want;
  } cases[] = {
      {Time(), "0001-01-01T00:00:00Z"},
      {Time::Unix(kSec, 500000000), "2026-03-01T08:15:02.5Z"},
      {Time::Unix(kSec), "2026-03-01T08:15:02Z"},
      {Time::Unix(kSec, 1), "2026-03-01T08:15:02.000000001Z"},
      {Time::Unix(kSec, 120000000), "2026-03-01T08:15:02.12Z"},
  };
  // The fraction loses its trailing zeros, and its point when nothing is left: 500000000 ns gives
  // ".5", 120000000 gives ".12", 1 keeps all nine digits and 0 gives no fraction. With no session
  // id, cursor or run context the timestamp is the last key, so the closing brace follows it
  // directly.
  for (const auto& c : cases) {
    Event e;
    e.Type = "x";
    e.Timestamp = c.t;
    EXPECT_EQ(util::json::Encode(e),
              std::string(R"({"type":"x","timestamp":")") + std::string(c.want) + R"("})");
  }
}

// In an overlay, an empty string or a zero means "not given" and keeps the base value. Anything
// else wins, even a single space or -1, so an overlay can replace a field but cannot clear it.
TEST(RuntimeMetaMerge, OverlayRules) {
  RuntimeMeta base;
  base.CWD = "/a";
  base.Model = "m";
  base.SourceSize = 10;
  base.SourceEntryCount = 4;

  RuntimeMeta empty;
  EXPECT_EQ(MergeRuntimeMeta(base, empty), base);

  RuntimeMeta blank;
  blank.CWD = " ";
  blank.SourceSize = -1;
  RuntimeMeta got = MergeRuntimeMeta(base, blank);
  EXPECT_EQ(got.CWD, " ");
  EXPECT_EQ(got.SourceSize, -1);
  // Model and SourceEntryCount were not given in the overlay, so both come through from the base.
  EXPECT_EQ(got.Model, "m");
  EXPECT_EQ(got.SourceEntryCount, 4);

  // Every field takes part in the merge.
  EXPECT_EQ(MergeRuntimeMeta(RuntimeMeta{}, fullMeta()), fullMeta());
  EXPECT_EQ(MergeRuntimeMeta(fullMeta(), RuntimeMeta{}), fullMeta());
}

// Every record and the bare envelope.
using AllKinds = std::tuple<
    Event, SessionHistoryEvent, SessionHistoryPageEvent, SessionDeltaEvent, SessionDiffPageEvent,
    SessionTerminalRangeEvent, SessionTerminalExecutionPageEvent, ReviewStateEvent,
    TaskSnapshotEvent, SessionListResultEvent, SessionCreatedEvent, SessionUpdatedEvent,
    SessionResumeResultEvent, SessionResumeNoticeEvent, SessionContextResultEvent,
    SessionStateEvent, LogEvent, ErrorEvent, ThinkingEvent, StepUpdateEvent, FileDiffEvent,
    ProgressEvent, PromptRequestEvent, InteractionRequestEvent, AgentStateEvent, AIStatusEvent,
    RuntimePhaseEvent, CompactionEvent, ContextWindowUsageEvent, CompactResultEvent,
    PermissionAutoAppliedEvent, CatalogAuthoringResultEvent, SkillCatalogResultEvent,
    MemoryListResultEvent, CatalogSyncStatusEvent, CatalogSyncResultEvent, SkillSyncResultEvent,
    PermissionRuleListResultEvent, RuntimeInfoResultEvent, RuntimeProcessListResultEvent,
    RuntimeProcessLogResultEvent, FSListResultEvent, FSReadResultEvent, FSWriteResultEvent,
    MediaPreviewResultEvent, ClientActionAckEvent, ADBDevicesResultEvent, ADBStreamStateEvent,
    ADBFrameEvent, ADBWebRTCAnswerEvent, ADBWebRTCStateEvent, RelayDeviceListResultEvent,
    RelayDeviceRegisterResultEvent, RelayDeviceRevokeResultEvent, RelayDeviceRotateResultEvent>;
// Compares numbers only: a new kind without an entry in the tuple stops the build here. A record
// listed twice in place of another passes this line and is caught by the size of the seen set in
// StampingPerKind.
static_assert(std::tuple_size_v<AllKinds> == kEventKindCount);

// Counts overlapping matches as well, since each search resumes one character after the last hit:
// "aa" occurs twice in "aaa".
size_t count(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string_view::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// Runs the same checks for one record type and notes its kind in seen. It returns void because the
// ASSERT macros need that; a failed one leaves this call only, and the caller goes on with the
// next type.
template <class R>
void checkStamping(std::set<EventKind>& seen) {
  // All instantiations share the same source lines, so the record's name is what tells a reader
  // which kind failed.
  SCOPED_TRACE(std::string(KindInfo(R::kKind).Record));
  seen.insert(R::kKind);
  EventPtr ev = MakeEvent(R{});
  ASSERT_EQ(ev->Kind(), R::kKind);
  ASSERT_NE(ev->Get<R>(), nullptr);
  // Holds for the bare envelope too: MakeEvent leaves its empty type alone, and the registry's
  // type string for it is empty as well.
  EXPECT_EQ(ev->Type(), KindInfo(R::kKind).Type);
  EXPECT_EQ(count(ev->Encode(), "eventCursor"), 0u);

  RuntimeMeta meta;
  meta.Model = "opus";
  // Here and in the next call ev is an lvalue, which selects the overloads taking a const
  // reference. The event is therefore copied even though nobody else holds it, and ev can be
  // checked for changes afterwards.
  EventPtr withMeta = ApplyRuntimeMeta(ev, meta);
  EventPtr withCursor = ApplyEventCursor(ev, 7);
  if (KindInfo(R::kKind).Stamped) {
    // Comparing two EventPtr compares addresses, so this asks for a new object and not merely for
    // different content.
    EXPECT_NE(withMeta, ev);
    EXPECT_EQ(withMeta->Meta().Model, "opus");
    EXPECT_EQ(withMeta->Kind(), R::kKind);
    EXPECT_NE(withCursor, ev);
    EXPECT_EQ(withCursor->EventCursor(), 7);
    std::string json = withCursor->Encode();
    // Exactly one match: the number appears either as the envelope's key or as the record's own
    // field, not as both.
    EXPECT_EQ(count(json, R"("eventCursor":7)"), 1u) << json;
    // The originals are untouched.
    EXPECT_EQ(ev->Meta().Model, "");
    EXPECT_EQ(ev->EventCursor(), 0);
  } else {
    EXPECT_EQ(withMeta, ev);
    EXPECT_EQ(withCursor, ev);
    EXPECT_EQ(ev->Meta().Model, "");
  }
  // An overlay that changes nothing, and non-positive cursors, give back the same value.
  EXPECT_EQ(ApplyRuntimeMeta(ev, RuntimeMeta{}), ev);
  EXPECT_EQ(ApplyEventCursor(ev, 0), ev);
  EXPECT_EQ(ApplyEventCursor(ev, -3), ev);
}

TEST(EventValue, StampingPerKind) {
  std::set<EventKind> seen;
  // The default-built records serve only to carry their types; taking them by value makes
  // decltype(r) the plain record type, without a reference.
  std::apply([&](auto... r) { (checkStamping<decltype(r)>(seen), ...); }, AllKinds{});
  EXPECT_EQ(seen.size(), kEventKindCount);
  EXPECT_EQ(ApplyRuntimeMeta(nullptr, RuntimeMeta{}), nullptr);
  // The temporary made from nullptr binds to the rvalue overload, so this is the null check of the
  // variant that may stamp in place.
  EXPECT_EQ(ApplyEventCursor(nullptr, 3), nullptr);
}

TEST(EventValue, GetReturnsOnlyTheHeldRecord) {
  EventPtr ev = MakeEvent(NewLogEvent("s", "hello", "stdout"));
  ASSERT_NE(ev->Get<LogEvent>(), nullptr);
  EXPECT_EQ(ev->Get<LogEvent>()->Message, "hello");
  EXPECT_EQ(ev->Get<ErrorEvent>(), nullptr);
  // Get matches the kind that is held, not what is embedded in it: a log record contains an
  // envelope, yet asking for Event gives null. Envelope() is the way to reach it.
  EXPECT_EQ(ev->Get<Event>(), nullptr);
  EXPECT_EQ(ev->SessionID(), "s");
  EXPECT_EQ(&ev->Envelope(), &ev->Get<LogEvent>()->Base);

  // A bare envelope may carry any type string, as MakeEvent fills in a type only for the other
  // kinds.
  EventPtr bare = MakeEvent(NewBaseEvent("custom", "s"));
  EXPECT_EQ(bare->Kind(), EventKind::kEnvelope);
  EXPECT_EQ(bare->Type(), "custom");
  ASSERT_NE(bare->Get<Event>(), nullptr);

  // A record built from NewBaseEvent keeps its type; an empty one gets the kind's.
  ProgressEvent p;
  p.Base = NewBaseEvent("progress", "s");
  p.Percent = 0;
  EXPECT_EQ(MakeEvent(p)->Type(), "progress");
  EXPECT_EQ(MakeEvent(ProgressEvent{})->Type(), "progress");
}

TEST(EventValue, StampedCopyIsIndependentAndKeepsTheEnvelopeBinding) {
  EventPtr ev = MakeEvent(NewStepUpdateEvent("s", "m", "running", "", "Bash", ""));
  RuntimeMeta meta;
  meta.CWD = "/w";
  EventPtr a = ApplyRuntimeMeta(ev, meta);
  EventPtr b = ApplyEventCursor(a, 3);
  EXPECT_EQ(a->Meta().CWD, "/w");
  EXPECT_EQ(a->EventCursor(), 0);
  EXPECT_EQ(b->Meta().CWD, "/w");
  EXPECT_EQ(b->EventCursor(), 3);
  // The envelope view points into the copy's own record.
  EXPECT_EQ(&b->Envelope(), &b->Get<StepUpdateEvent>()->Base);
  // Reads the cursor through the record instead of the envelope view. The holder's copy
  // constructor binds the view to its own record; a view copied from a would still show a's
  // envelope.
  EXPECT_EQ(b->Get<StepUpdateEvent>()->Base.EventCursor, 3);
}

// ApplyEventCursor of an rvalue changes the event in place only when no other holder can see it:
// the caller's reference is the only one, or the only other one is this thread's hand-off.
TEST(EventValue, ACursorIsStampedInPlaceOnlyWhenNobodyElseSeesTheEvent) {
  enum class Other {
    kNone,
    kHolder,
    kHandOff,
    kHandOffAndHolder,
    kHandOffOfAnother,
    kEndedHandOff
  };
  // Decided by who holds the event besides the caller. One marked reference is allowed. A second
  // holder next to it, a mark on some other event, or a mark whose lifetime is over all force a
  // copy.
  const std::pair<Other, bool> cases[] = {
      {Other::kNone, true},
      {Other::kHolder, false},
      {Other::kHandOff, true},
      {Other::kHandOffAndHolder, false},
      {Other::kHandOffOfAnother, false},
      {Other::kEndedHandOff, false},
  };
  for (const auto& [other, inPlace] : cases) {
    SCOPED_TRACE(static_cast<int>(other));
    EventPtr ev = MakeEvent(NewLogEvent("s", "line", "stdout"));
    // Kept as a raw pointer so that it does not count as a holder. It stays valid: either stamped
    // is this very object, or holder or slot keeps it alive.
    const EventValue* original = ev.get();
    const std::string unstamped = ev->Encode();
    EventPtr holder, slot;
    EventPtr another = MakeEvent(NewLogEvent("s", "another", "stdout"));
    // Optional, so that a case of the switch can start the hand-off and it still lives during the
    // stamping below. It is declared after the pointers it may mark and so is destroyed before
    // them.
    std::optional<EventHandOff> handOff;
    switch (other) {
      case Other::kNone:
        break;
      case Other::kHolder:
        holder = ev;
        break;
      case Other::kHandOff:
        slot = ev;
        handOff.emplace(slot);
        break;
      case Other::kHandOffAndHolder:
        slot = holder = ev;
        handOff.emplace(slot);
        break;
      case Other::kHandOffOfAnother:
        holder = ev;
        handOff.emplace(another);
        break;
      // The braces end the local hand-off before the stamping, while slot goes on holding the
      // event as an ordinary second reference.
      case Other::kEndedHandOff: {
        slot = ev;
        EventHandOff ended(slot);
        break;
      }
    }
    // The move selects the rvalue overload; passing ev as an lvalue would copy in every case. ev
    // is not used after this.
    EventPtr stamped = ApplyEventCursor(std::move(ev), 9);
    EXPECT_EQ(stamped.get() == original, inPlace);
    EXPECT_EQ(stamped->EventCursor(), 9);
    EXPECT_EQ(stamped->Get<LogEvent>()->Message, "line");
    EXPECT_EQ(&stamped->Envelope(), &stamped->Get<LogEvent>()->Base);
    // Whoever else holds the event still sees it as it was.
    if (!inPlace) {
      EXPECT_EQ(original->Encode(), unstamped);
      EXPECT_EQ(original->EventCursor(), 0);
    }
    EXPECT_EQ(another->EventCursor(), 0);
    if (other == Other::kHandOff) {
      // The hand-off served one stamping: stamping the event again copies it.
      EventPtr again = ApplyEventCursor(std::move(stamped), 10);
      EXPECT_NE(again.get(), original);
      EXPECT_EQ(again->EventCursor(), 10);
      // slot saw the first stamping, which was done in place, and not the second: it reads 9, not
      // 10.
      EXPECT_EQ(slot->EventCursor(), 9);
    }
  }

  // The record's own cursor field, nested hand-offs, and a cursor that stamps nothing.
  EventPtr updated = MakeEvent(NewSessionUpdatedEvent("s", 4, 0, "projection_persisted"));
  const EventValue* original = updated.get();
  EventPtr outer = MakeEvent(NewLogEvent("s", "outer", "stdout"));
  EventHandOff outerHandOff(outer);
  {
    EventPtr slot = updated;
    EventHandOff inner(slot);
    // slot is the only other holder and is marked by the inner hand-off, which hides the outer one
    // until the block ends. The result is assigned back to updated only after the call has
    // returned.
    updated = ApplyEventCursor(std::move(updated), 5);
  }
  EXPECT_EQ(updated.get(), original);
  EXPECT_EQ(updated->Get<SessionUpdatedEvent>()->EventCursor, 5);
  EXPECT_EQ(updated->Envelope().EventCursor, 0);
  EventPtr outerCopy = outer;  // the outer hand-off is this thread's again
  const EventValue* outerValue = outer.get();
  // Two references exist, outer and outerCopy, so stamping in place requires that the end of the
  // inner hand-off brought the outer mark back. Without that the result would be a new object.
  EXPECT_EQ(ApplyEventCursor(std::move(outerCopy), 3).get(), outerValue);
  EXPECT_EQ(ApplyEventCursor(MakeEvent(NewLogEvent("s", "x", "stdout")), 0)->EventCursor(), 0);
}

// The error record has its own command key, which hides the one of the run context in JSON. The
// overlay still reaches Meta(), so the two read differently: "claude" there and "own" in the text.
TEST(EventValue, MergeIntoHiddenKeyChangesOnlyTheRunContext) {
  ErrorEvent e = NewErrorEvent("s", "boom", "");
  e.Command = "own";
  e.Base.Timestamp = Time::Unix(kSec);
  RuntimeMeta meta;
  meta.Command = "claude";
  EventPtr stamped = ApplyRuntimeMeta(MakeEvent(e), meta);
  EXPECT_EQ(stamped->Meta().Command, "claude");
  EXPECT_EQ(stamped->Encode(),
            R"({"type":"error","timestamp":"2026-03-01T08:15:02Z","sessionId":"s",)"
            R"("msg":"boom","command":"own"})");
}

TEST(EventValue, SessionUpdatedTakesTheCursorInItsOwnField) {
  // The spaces around the reason are deliberate: the expected JSON below has it without them.
  SessionUpdatedEvent e = NewSessionUpdatedEvent("s", 4, 0, "  projection_persisted ");
  e.Base.Timestamp = Time::Unix(kSec);
  EventPtr stamped = ApplyEventCursor(MakeEvent(e), 7);
  EXPECT_EQ(stamped->Get<SessionUpdatedEvent>()->EventCursor, 7);
  EXPECT_EQ(stamped->Envelope().EventCursor, 0);
  EXPECT_EQ(stamped->EventCursor(), 7);
  EXPECT_EQ(stamped->Encode(),
            R"({"type":"session_updated","timestamp":"2026-03-01T08:15:02Z","sessionId":"s",)"
            R"("generation":4,"eventCursor":7,"reason":"projection_persisted"})");
  // Even an envelope cursor set by hand is never written for this record.
  SessionUpdatedEvent hand = e;
  hand.Base.EventCursor = 99;
  // The search for the bare digits works because the timestamp was fixed above; the current time
  // could contain "99" in its fraction.
  EXPECT_EQ(count(util::json::Encode(hand), "99"), 0u);
}

// The first carrier gets its run context through its constructor and the other three through
// stamping; GetRuntimeMeta must find it either way.
TEST(EventValue, RunContextCarriers) {
  RuntimeMeta meta;
  meta.Engine = "codex";
  std::vector<EventPtr> carriers = {
      MakeEvent(NewAIStatusEvent("s", true, "", "", meta)),
      ApplyRuntimeMeta(MakeEvent(NewCompactionEvent("s", "c", "", "", "")), meta),
      ApplyRuntimeMeta(MakeEvent(NewContextWindowUsageEvent("s", {})), meta),
      ApplyRuntimeMeta(MakeEvent(NewRuntimePhaseEvent("s", "engine_ready", "", "")), meta),
  };
  for (const auto& c : carriers) {
    auto got = GetRuntimeMeta(*c);
    ASSERT_TRUE(got.has_value()) << c->Type();
    EXPECT_EQ(got->Engine, "codex");
  }
  // This log event does hold the run context, yet nothing comes back: the kind decides, not
  // whether the context is filled.
  EXPECT_FALSE(GetRuntimeMeta(*ApplyRuntimeMeta(MakeEvent(NewLogEvent("s", "", "")), meta)));
  EXPECT_FALSE(GetRuntimeMeta(*MakeEvent(NewBaseEvent("x", "s"))));
}

// The type strings of the event records and whether each is stamped.
TEST(EventRegistry, AllTypeStrings) {
  // Written out by hand instead of read from the registry, so a changed type string, record name
  // or stamping flag fails here.
  struct Row {
    std::string_view type, record;
    bool stamped;
  } rows[] = {
      {"session_history", "SessionHistoryEvent", true},
      {"session_history_page", "SessionHistoryPageEvent", true},
      {"session_delta", "SessionDeltaEvent", true},
      {"session_diff_page", "SessionDiffPageEvent", true},
      {"session_terminal_range", "SessionTerminalRangeEvent", true},
      {"session_terminal_execution_page", "SessionTerminalExecutionPageEvent", true},
      {"review_state", "ReviewStateEvent", true},
      {"task_snapshot", "TaskSnapshotEvent", true},
      {"session_list_result", "SessionListResultEvent", true},
      {"session_created", "SessionCreatedEvent", true},
      {"session_updated", "SessionUpdatedEvent", true},
      {"session_resume_result", "SessionResumeResultEvent", true},
      {"session_resume_notice", "SessionResumeNoticeEvent", true},
      {"session_context_result", "SessionContextResultEvent", true},
      {"session_state", "SessionStateEvent", true},
      {"log", "LogEvent", true},
      {"error", "ErrorEvent", true},
      {"thinking", "ThinkingEvent", true},
      {"step_update", "StepUpdateEvent", true},
      {"file_diff", "FileDiffEvent", true},
      {"progress", "ProgressEvent", true},
      {"prompt_request", "PromptRequestEvent", true},
      {"interaction_request", "InteractionRequestEvent", true},
      {"agent_state", "AgentStateEvent", true},
      {"ai_status", "AIStatusEvent", true},
      {"runtime_phase", "RuntimePhaseEvent", true},
      {"compaction", "CompactionEvent", true},
      {"context_window_usage", "ContextWindowUsageEvent", true},
      {"compact_result", "CompactResultEvent", false},
      {"permission_auto_applied", "PermissionAutoAppliedEvent", true},
      {"catalog_authoring_result", "CatalogAuthoringResultEvent", true},
      {"skill_catalog_result", "SkillCatalogResultEvent", true},
      {"memory_list_result", "MemoryListResultEvent", true},
      {"catalog_sync_status", "CatalogSyncStatusEvent", true},
      {"catalog_sync_result", "CatalogSyncResultEvent", true},
      {"skill_sync_result", "SkillSyncResultEvent", true},
      {"permission_rule_list_result", "PermissionRuleListResultEvent", true},
      {"runtime_info_result", "RuntimeInfoResultEvent", true},
      {"runtime_process_list_result", "RuntimeProcessListResultEvent", true},
      {"runtime_process_log_result", "RuntimeProcessLogResultEvent", true},
      {"fs_list_result", "FSListResultEvent", true},
      {"fs_read_result", "FSReadResultEvent", true},
      {"fs_write_result", "FSWriteResultEvent", false},
      {"media_preview_result", "MediaPreviewResultEvent", false},
      {"client_action_ack", "ClientActionAckEvent", false},
      {"adb_devices_result", "ADBDevicesResultEvent", false},
      {"adb_stream_state", "ADBStreamStateEvent", false},
      {"adb_frame", "ADBFrameEvent", false},
      {"adb_webrtc_answer", "ADBWebRTCAnswerEvent", false},
      {"adb_webrtc_state", "ADBWebRTCStateEvent", false},
      {"relay_device_list_result", "RelayDeviceListResultEvent", false},
      {"relay_device_register_result", "RelayDeviceRegisterResultEvent", false},
      {"relay_device_revoke_result", "RelayDeviceRevokeResultEvent", false},
      {"relay_device_rotate_result", "RelayDeviceRotateResultEvent", false},
  };
  ASSERT_EQ(std::size(rows), 54u);
  ASSERT_EQ(EventKinds().size(), 54u);
  size_t stamped = 0;
  std::set<std::string_view> types;
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.type));
    auto kind = FindEventKind(row.type);
    ASSERT_TRUE(kind.has_value());
    EXPECT_EQ(KindInfo(*kind).Type, row.type);
    EXPECT_EQ(KindInfo(*kind).Record, row.record);
    EXPECT_EQ(KindInfo(*kind).Stamped, row.stamped);
    stamped += row.stamped;
    types.insert(row.type);
  }
  // 54 different types, each found in a registry of 54 entries, means that the table leaves no
  // kind out.
  EXPECT_EQ(types.size(), 54u);
  // 13 of the 54 rows are not stamped, which leaves 41, and the envelope makes 42.
  EXPECT_EQ(stamped + 1, 42u);  // with the bare envelope
  // Each type string is the record's name without "Event" in snake case, an acronym as one word.
  auto snake = [](std::string_view record) {
    // The loop below does not stop at a match, so a later word would win; the order is free
    // because no word here begins another.
    static constexpr std::string_view kWords[] = {"WebRTC", "ADB", "AI", "FS"};
    std::string out;
    // Cuts the five letters of "Event" off the end, so every record name must end with it.
    std::string_view rest = record.substr(0, record.size() - 5);
    while (!rest.empty()) {
      size_t n = 1;
      for (auto w : kWords) {
        if (rest.starts_with(w)) n = w.size();
      }
      // Still 1 means that no acronym matched, so the word is a capital and the lower-case letters
      // after it. ADBWebRTCAnswerEvent splits into ADB, WebRTC and Answer, giving
      // "adb_webrtc_answer". As n is at least 1, each round shortens rest and the loop ends.
      if (n == 1) {
        while (n < rest.size() && std::islower(static_cast<unsigned char>(rest[n]))) ++n;
      }
      if (!out.empty()) out.push_back('_');
      for (char c : rest.substr(0, n)) out.push_back(static_cast<char>(std::tolower(c)));
      rest.remove_prefix(n);
    }
    return out;
  };
  for (const auto& k : EventKinds()) EXPECT_EQ(snake(k.Record), k.Type);
  // The envelope is not in EventKinds(), so it is looked up by its kind.
  EXPECT_TRUE(KindInfo(EventKind::kEnvelope).Stamped);
  EXPECT_FALSE(FindEventKind("Log"));
  // The empty string finds nothing, although it is the envelope's type string in the registry; the
  // lookup covers event records only. The line before shows that case matters.
  EXPECT_FALSE(FindEventKind(""));
}

}  // namespace
}  // namespace quarvel::protocol
