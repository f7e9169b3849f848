/*
 * Plain records for the session messages, each joined to a compile-time list that maps its members
 * to JSON keys. A record starts from an embedded envelope, adds its own payload, and names its
 * event kind as a static constant. The New... functions build a filled record from a session ID
 * and payload parts; a caller may then set the fields they take no argument for, and MakeEvent
 * turns the finished record into an EventPtr. Key order on the wire follows the order of the
 * tuples, not that of the members. History and delta share one block of fields through a template,
 * so a change there alters both messages.
 */
#pragma once
// Events that tell a phone what a session holds and in which state it is: history views and
// pages, deltas, diff and terminal pages, review state, task snapshot, session list and change
// hints, resume outcome and notices, enabled skills and memories, and the run's state.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "protocol/event.h"
#include "protocol/records.h"

namespace quarvel::protocol {

// The view of a session that a whole history and a delta both carry, in their key order.
template <class R>
constexpr auto sessionViewFields() {
  using namespace util::json;
  // Works on any record that has members with these exact names, since &R::X is resolved when the
  // template is instantiated; renaming a member in only one of the two users stops that one from
  // compiling. The block holds eleven fields and leaves out `latest`, which comes after it in a
  // history but before it in a delta.
  return std::tuple{Field("currentDiff", &R::CurrentDiff, kOmitEmpty),
                    Field("reviewGroups", &R::ReviewGroups, kOmitEmpty),
                    Field("activeReviewGroup", &R::ActiveReviewGroup, kOmitEmpty),
                    Field("currentStep", &R::CurrentStep, kOmitEmpty),
                    Field("latestError", &R::LatestError, kOmitEmpty),
                    Field("rawTerminalByStream", &R::RawTerminalByStream, kOmitEmpty),
                    Field("terminalExecutions", &R::TerminalExecutions, kOmitEmpty),
                    Field("contextWindowUsage", &R::ContextWindowUsage, kOmitEmpty),
                    Field("sessionContext", &R::SessionContext, kOmitEmpty),
                    Field("skillCatalogMeta", &R::SkillCatalogMeta, kOmitEmpty),
                    Field("memoryCatalogMeta", &R::MemoryCatalogMeta, kOmitEmpty)};
}

// "session_history": a session's timeline, whole or as a window of its newest rows.
struct SessionHistoryEvent {
  // A static constant tied to the type, so it takes no space in a record, plays no part in
  // equality and is not listed in JsonFields.
  static constexpr EventKind kKind = EventKind::kSessionHistory;
  // Holds the envelope as a member rather than a base class, which keeps the record an aggregate
  // whose JSON keys are merged in by Embed.
  Event Base{};
  // Written without kOmitEmpty, so the `summary` key is there even when the summary holds nothing
  // but defaults.
  SessionSummary Summary{};
  std::vector<HistoryLogEntry> LogEntries{};
  // Position of the first carried row in the whole timeline. With 500 rows and the newest 50
  // carried, start is 450 and total 500, so HasMoreBefore is true. With start 0 it is false, and
  // both keys are then left out, so a reader must take a missing start as 0.
  int64_t LogEntryStart = 0;
  int64_t LogEntryTotal = 0;
  bool HasMoreBefore = false;
  std::vector<HistoryContext> Diffs{};
  // nullopt means there is no current diff and leaves the key out. The same holds for the other
  // optional members here: absence is the only sign of "none", and no null is written for them.
  std::optional<HistoryContext> CurrentDiff{};
  std::vector<ReviewGroup> ReviewGroups{};
  std::optional<ReviewGroup> ActiveReviewGroup{};
  std::optional<HistoryContext> CurrentStep{};
  std::optional<HistoryContext> LatestError{};
  // Keyed by stream name. A std::map iterates in key order, so the order of the streams does not
  // depend on which one was inserted first.
  std::map<std::string, util::SharedText> RawTerminalByStream{};
  std::vector<TerminalExecution> TerminalExecutions{};
  // The type is qualified because the member has the same name: inside the struct, the bare name
  // would change its meaning from type to member, which C++ rejects. SessionContext below needs
  // the same spelling.
  protocol::ContextWindowUsage ContextWindowUsage{};
  protocol::SessionContext SessionContext{};
  CatalogMetadata SkillCatalogMeta{};
  CatalogMetadata MemoryCatalogMeta{};
  // The counts the client should hold after taking this history. NewSessionHistoryEvent has no
  // argument for it, so it has to be assigned on the returned record before that is passed to
  // MakeEvent.
  SessionDeltaKnown Latest{};
  bool CanResume = false;
  bool RuntimeAlive = false;
  RuntimeMeta ResumeRuntimeMeta{};
  // No constructor function in this header takes the payload-limit fields. They start as false and
  // empty, which keeps both keys off the wire until something sets them on the finished record.
  bool PayloadLimited = false;
  std::string PayloadLimitReason{};

  // Compares member by member, the envelope included, so two histories with the same content but
  // different envelopes are unequal. Each member type needs its own ==; adding one without it
  // makes this operator deleted, and the error shows up only where records are compared.
  bool operator==(const SessionHistoryEvent&) const = default;
  // Maps members to wire keys. A new member is not sent until it is listed here, yet it takes part
  // in == at once, so the two can drift apart unnoticed.
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = SessionHistoryEvent;
    // Joins three tuples into one flat list of 24 entries: 7 leading, the 11 shared view fields
    // and 6 trailing. tuple_cat keeps their order, so moving an entry from one tuple to another
    // changes the key order of the message.
    return std::tuple_cat(
        std::tuple{Embed(&R::Base), Field("summary", &R::Summary),
                   Field("logEntries", &R::LogEntries, kOmitEmpty),
                   Field("logEntryStart", &R::LogEntryStart, kOmitEmpty),
                   Field("logEntryTotal", &R::LogEntryTotal, kOmitEmpty),
                   Field("hasMoreBefore", &R::HasMoreBefore, kOmitEmpty),
                   Field("diffs", &R::Diffs, kOmitEmpty)},
        sessionViewFields<R>(),
        std::tuple{Field("latest", &R::Latest, kOmitEmpty),
                   Field("canResume", &R::CanResume, kOmitEmpty),
                   Field("runtimeAlive", &R::RuntimeAlive, kOmitEmpty),
                   Field("resumeRuntimeMeta", &R::ResumeRuntimeMeta, kOmitEmpty),
                   Field("payloadLimited", &R::PayloadLimited, kOmitEmpty),
                   Field("payloadLimitReason", &R::PayloadLimitReason, kOmitEmpty)});
  }
};

// "session_history_page": a page of older timeline rows.
struct SessionHistoryPageEvent {
  // A kind of its own lets a client tell older rows, to be put before what it has, from a history
  // that describes the session as a whole.
  static constexpr EventKind kKind = EventKind::kSessionHistoryPage;
  Event Base{};
  std::vector<HistoryLogEntry> LogEntries{};
  // Position of the page's first row, on the same scale as in a history. A client that holds rows
  // from 450 on and gets a page starting at 400 still has more to ask for; the page that starts at
  // 0 is the last one.
  int64_t LogEntryStart = 0;
  int64_t LogEntryTotal = 0;
  bool HasMoreBefore = false;
  // Carried with the page, although the rest of the session view is not: a page has no summary,
  // diffs, review groups or terminal text.
  RuntimeMeta ResumeRuntimeMeta{};
  // Filled from the constructor function's argument, unlike the field of the same name in a whole
  // history, which the caller sets later.
  SessionDeltaKnown Latest{};
  bool PayloadLimited = false;
  std::string PayloadLimitReason{};

  bool operator==(const SessionHistoryPageEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = SessionHistoryPageEvent;
    // A single tuple is enough here because the record lacks the shared view members; calling
    // sessionViewFields with this type would not compile. Apart from the embedded envelope, each
    // entry can be left out, so an empty page may carry nothing beyond the envelope's keys.
    return std::tuple{Embed(&R::Base),
                      Field("logEntries", &R::LogEntries, kOmitEmpty),
                      Field("logEntryStart", &R::LogEntryStart, kOmitEmpty),
                      Field("logEntryTotal", &R::LogEntryTotal, kOmitEmpty),
                      Field("hasMoreBefore", &R::HasMoreBefore, kOmitEmpty),
                      Field("resumeRuntimeMeta", &R::ResumeRuntimeMeta, kOmitEmpty),
                      Field("latest", &R::Latest, kOmitEmpty),
                      Field("payloadLimited", &R::PayloadLimited, kOmitEmpty),
                      Field("payloadLimitReason", &R::PayloadLimitReason, kOmitEmpty)};
  }
};

// "session_delta": what changed since the counts the client holds. The record's own `base`
// counts are the field DeltaBase, since `Base` is the envelope in every event record.
struct SessionDeltaEvent {
  // Tells the client to merge into what it holds rather than to replace it.
  static constexpr EventKind kKind = EventKind::kSessionDelta;
  Event Base{};
  SessionSummary Summary{};
  // The counts this delta starts from. Its JSON key is `base` even though the member is DeltaBase,
  // so a search for the wire name will not lead to the member's name.
  SessionDeltaKnown DeltaBase{};
  // The counts reached once the delta is applied, so DeltaBase and Latest together mark both ends
  // of the step.
  SessionDeltaKnown Latest{};
  // Rows to add after those the client has. Rows already held are not changed through this field,
  // whereas UpsertDiffs may replace an entry as well as add one.
  std::vector<HistoryLogEntry> AppendLogEntries{};
  std::vector<HistoryContext> UpsertDiffs{};
  // From here to MemoryCatalogMeta the members feed the shared view block, so their names must
  // stay the same as in SessionHistoryEvent. The types may differ as far as the template is
  // concerned, since Field gets each pointer to member as it is.
  std::optional<HistoryContext> CurrentDiff{};
  std::vector<ReviewGroup> ReviewGroups{};
  std::optional<ReviewGroup> ActiveReviewGroup{};
  std::optional<HistoryContext> CurrentStep{};
  std::optional<HistoryContext> LatestError{};
  std::map<std::string, util::SharedText> RawTerminalByStream{};
  std::vector<TerminalExecution> TerminalExecutions{};
  protocol::ContextWindowUsage ContextWindowUsage{};
  protocol::SessionContext SessionContext{};
  CatalogMetadata SkillCatalogMeta{};
  CatalogMetadata MemoryCatalogMeta{};
  bool CanResume = false;
  bool RuntimeAlive = false;
  RuntimeMeta ResumeRuntimeMeta{};
  // Set when the delta is not enough and the client has to fetch the whole history. It is an
  // argument of NewSessionDeltaEvent, unlike the payload-limit fields next to it. False leaves the
  // key out, so a missing key means the delta can be applied.
  bool RequiresFullSync = false;
  bool PayloadLimited = false;
  std::string PayloadLimitReason{};

  // DeltaBase and Latest count too: two deltas with the same rows but different starting counts
  // are not equal.
  bool operator==(const SessionDeltaEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = SessionDeltaEvent;
    // Gives 23 entries: 6 leading, 11 shared and 6 trailing. `base` and `latest` stand ahead of
    // the changes, so `latest` cannot move into the shared block without changing the key order of
    // one of the two messages.
    return std::tuple_cat(
        std::tuple{Embed(&R::Base), Field("summary", &R::Summary),
                   Field("base", &R::DeltaBase, kOmitEmpty),
                   Field("latest", &R::Latest, kOmitEmpty),
                   Field("appendLogEntries", &R::AppendLogEntries, kOmitEmpty),
                   Field("upsertDiffs", &R::UpsertDiffs, kOmitEmpty)},
        sessionViewFields<R>(),
        std::tuple{Field("canResume", &R::CanResume, kOmitEmpty),
                   Field("runtimeAlive", &R::RuntimeAlive, kOmitEmpty),
                   Field("resumeRuntimeMeta", &R::ResumeRuntimeMeta, kOmitEmpty),
                   Field("requiresFullSync", &R::RequiresFullSync, kOmitEmpty),
                   Field("payloadLimited", &R::PayloadLimited, kOmitEmpty),
                   Field("payloadLimitReason", &R::PayloadLimitReason, kOmitEmpty)});
  }
};

// "session_diff_page": a page of older file changes.
struct SessionDiffPageEvent {
  // Separate from the history page because file changes are counted and paged on their own:
  // DiffStart says nothing about a position in the log.
  static constexpr EventKind kKind = EventKind::kSessionDiffPage;
  Event Base{};
  std::vector<HistoryContext> Diffs{};
  // Position of the first diff in the full list. For 30 diffs paged by ten, the newest page has
  // start 20 and HasMoreBefore true, and the oldest has start 0 and HasMoreBefore false.
  int64_t DiffStart = 0;
  int64_t DiffTotal = 0;
  bool HasMoreBefore = false;
  // Review groups and the current diff travel with the page, so a client can place the older
  // changes in their groups without asking for the history again.
  std::vector<ReviewGroup> ReviewGroups{};
  std::optional<ReviewGroup> ActiveReviewGroup{};
  std::optional<HistoryContext> CurrentDiff{};
  SessionDeltaKnown Latest{};
  bool PayloadLimited = false;
  std::string PayloadLimitReason{};

  bool operator==(const SessionDiffPageEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = SessionDiffPageEvent;
    // Spelled out instead of reusing sessionViewFields, because the record has just three of its
    // members and writes them in another order: here `currentDiff` follows the review groups,
    // there it comes first.
    return std::tuple{Embed(&R::Base),
                      Field("diffs", &R::Diffs, kOmitEmpty),
                      Field("diffStart", &R::DiffStart, kOmitEmpty),
                      Field("diffTotal", &R::DiffTotal, kOmitEmpty),
                      Field("hasMoreBefore", &R::HasMoreBefore, kOmitEmpty),
                      Field("reviewGroups", &R::ReviewGroups, kOmitEmpty),
                      Field("activeReviewGroup", &R::ActiveReviewGroup, kOmitEmpty),
                      Field("currentDiff", &R::CurrentDiff, kOmitEmpty),
                      Field("latest", &R::Latest, kOmitEmpty),
                      Field("payloadLimited", &R::PayloadLimited, kOmitEmpty),
                      Field("payloadLimitReason", &R::PayloadLimitReason, kOmitEmpty)};
  }
};

// "session_terminal_range": a stretch of one terminal stream's text.
struct SessionTerminalRangeEvent {
  // The one paged message here whose payload is a piece of text instead of a list of records.
  static constexpr EventKind kKind = EventKind::kSessionTerminalRange;
  Event Base{};
  // Names the stream the text belongs to, with the same kind of key as RawTerminalByStream. The
  // record owns its copy, so the view passed to the constructor function need not outlive the
  // call.
  std::string Stream{};
  // Start, End and Total place the text within the stream. There is no HasMoreBefore here, so a
  // client works out from these numbers what is left to fetch; a missing `start` has to be read as
  // 0.
  int64_t Start = 0;
  int64_t End = 0;
  int64_t Total = 0;
  std::string Content{};
  SessionDeltaKnown Latest{};
  bool PayloadLimited = false;
  std::string PayloadLimitReason{};
  // A size for the client to ask for next time. Zero means no suggestion and leaves the key out.
  // NewSessionTerminalRangeEvent takes no argument for it, so it is set on the returned record.
  int64_t SuggestedLimit = 0;

  bool operator==(const SessionTerminalRangeEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = SessionTerminalRangeEvent;
    // An empty stretch loses its `content` key altogether, so a reader must treat missing content
    // as empty text and not as a broken message.
    return std::tuple{Embed(&R::Base),
                      Field("stream", &R::Stream, kOmitEmpty),
                      Field("start", &R::Start, kOmitEmpty),
                      Field("end", &R::End, kOmitEmpty),
                      Field("total", &R::Total, kOmitEmpty),
                      Field("content", &R::Content, kOmitEmpty),
                      Field("latest", &R::Latest, kOmitEmpty),
                      Field("payloadLimited", &R::PayloadLimited, kOmitEmpty),
                      Field("payloadLimitReason", &R::PayloadLimitReason, kOmitEmpty),
                      Field("suggestedLimit", &R::SuggestedLimit, kOmitEmpty)};
  }
};

// "session_terminal_execution_page": a page of older command executions.
struct SessionTerminalExecutionPageEvent {
  // Pages whole command executions by their number, where the terminal range pages raw text by
  // position within one stream.
  static constexpr EventKind kKind = EventKind::kSessionTerminalExecutionPage;
  Event Base{};
  std::vector<TerminalExecution> TerminalExecutions{};
  // Position of the first execution in the full list, and the source of HasMoreBefore: 40 gives
  // true, 0 gives false.
  int64_t ExecutionStart = 0;
  int64_t ExecutionTotal = 0;
  bool HasMoreBefore = false;
  // Tells the client whether the executions were sent with their output, so that empty output can
  // be told from output that was held back. False is written by leaving the key out.
  bool IncludeOutput = false;
  SessionDeltaKnown Latest{};
  bool PayloadLimited = false;
  std::string PayloadLimitReason{};

  bool operator==(const SessionTerminalExecutionPageEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = SessionTerminalExecutionPageEvent;
    // `includeOutput` and `hasMoreBefore` are dropped when false, so a client must default both to
    // false rather than to unknown.
    return std::tuple{Embed(&R::Base),
                      Field("terminalExecutions", &R::TerminalExecutions, kOmitEmpty),
                      Field("executionStart", &R::ExecutionStart, kOmitEmpty),
                      Field("executionTotal", &R::ExecutionTotal, kOmitEmpty),
                      Field("hasMoreBefore", &R::HasMoreBefore, kOmitEmpty),
                      Field("includeOutput", &R::IncludeOutput, kOmitEmpty),
                      Field("latest", &R::Latest, kOmitEmpty),
                      Field("payloadLimited", &R::PayloadLimited, kOmitEmpty),
                      Field("payloadLimitReason", &R::PayloadLimitReason, kOmitEmpty)};
  }
};

// "review_state": the review state of a session's pending file changes.
struct ReviewStateEvent {
  // Carries the review part alone, so a change of review state can be sent without a delta or a
  // history.
  static constexpr EventKind kKind = EventKind::kReviewState;
  Event Base{};
  std::vector<ReviewGroup> Groups{};
  // Held apart from Groups as a full group, not as an index, so it stays readable when Groups is
  // empty or in another order. Nothing in the record checks that it is also in Groups.
  std::optional<ReviewGroup> ActiveGroup{};

  bool operator==(const ReviewStateEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = ReviewStateEvent;
    // With no groups and no active group both keys vanish. That message still has a meaning:
    // nothing is left to review, and the client should clear what it shows.
    return std::tuple{Embed(&R::Base), Field("groups", &R::Groups, kOmitEmpty),
                      Field("activeGroup", &R::ActiveGroup, kOmitEmpty)};
  }
};

// "task_snapshot": the session's task, sent with heartbeats, on sync and on resume. Its own
// command hides the run context's; lastOutputAt is always written.
struct TaskSnapshotEvent {
  // Can be sent again and again for one session, so each snapshot has to be complete in itself: a
  // client replaces the previous one and does not merge.
  static constexpr EventKind kKind = EventKind::kTaskSnapshot;
  Event Base{};
  std::string State{};
  std::string Message{};
  // Written even when false, unlike in history and delta, so a snapshot states outright that the
  // runtime is gone.
  bool RuntimeAlive = false;
  bool AwaitInput = false;
  std::string Command{};
  std::string Step{};
  std::string Tool{};
  // Zero is left out, so a client cannot tell "no events yet" from "not given" and should treat
  // both as no cursor.
  int64_t LatestCursor = 0;
  util::Time LastOutputAt{};
  // Has no argument in NewTaskSnapshotEvent, so it is false unless the caller sets it on the
  // returned record.
  bool Syncing = false;

  bool operator==(const TaskSnapshotEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = TaskSnapshotEvent;
    // `state` and `runtimeAlive` have no kOmitEmpty and are written with any value. The envelope
    // comes first and `command` is listed again on purpose: the record's own entry has to stay in
    // this list to win over the embedded one.
    return std::tuple{Embed(&R::Base),
                      Field("state", &R::State),
                      Field("msg", &R::Message, kOmitEmpty),
                      Field("runtimeAlive", &R::RuntimeAlive),
                      Field("awaitInput", &R::AwaitInput, kOmitEmpty),
                      Field("command", &R::Command, kOmitEmpty),
                      Field("step", &R::Step, kOmitEmpty),
                      Field("tool", &R::Tool, kOmitEmpty),
                      Field("latestCursor", &R::LatestCursor, kOmitEmpty),
                      Field("lastOutputAt", &R::LastOutputAt, kOmitEmpty),
                      Field("syncing", &R::Syncing, kOmitEmpty)};
  }
};

// "session_list_result": the session list; `items` is null when no list was passed.
struct SessionListResultEvent {
  // Describes many sessions, while its envelope still carries the one session ID it was built
  // with.
  static constexpr EventKind kKind = EventKind::kSessionListResult;
  Event Base{};
  // The optional keeps two cases apart that a plain vector would merge: nullopt is "no list" and
  // an engaged empty vector is "a list with no sessions".
  std::optional<std::vector<SessionSummary>> Items{};

  bool operator==(const SessionListResultEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = SessionListResultEvent;
    // Must stay without kOmitEmpty: with it, the difference between null and [] could be lost, as
    // the key might be missing for either.
    return std::tuple{Embed(&R::Base), Field("items", &R::Items)};
  }
};

// "session_created": a new session was created.
struct SessionCreatedEvent {
  // Carries the full summary, so a client can add the session to its list without fetching the
  // list again.
  static constexpr EventKind kKind = EventKind::kSessionCreated;
  Event Base{};
  SessionSummary Summary{};

  bool operator==(const SessionCreatedEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = SessionCreatedEvent;
    return std::tuple{Embed(&R::Base), Field("summary", &R::Summary)};
  }
};

// "session_updated": a hint that the session list or one session changed. Its own
// eventCursor hides the envelope's and takes the stamped sequence number.
struct SessionUpdatedEvent {
  // Carries no summary or items. A client that gets it has to fetch whatever it wants to refresh.
  static constexpr EventKind kKind = EventKind::kSessionUpdated;
  Event Base{};
  // Unsigned, unlike the cursors and counts in this header, so take care when comparing it with
  // them. Zero leaves the key out.
  uint64_t Generation = 0;
  int64_t EventCursor = 0;
  std::string Reason{};

  bool operator==(const SessionUpdatedEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = SessionUpdatedEvent;
    // `eventCursor` has to remain in this list even though the envelope has a key of that name;
    // without it the embedded value would be the one sent.
    return std::tuple{Embed(&R::Base), Field("generation", &R::Generation, kOmitEmpty),
                      Field("eventCursor", &R::EventCursor, kOmitEmpty),
                      Field("reason", &R::Reason, kOmitEmpty)};
  }
};

// "session_resume_result": the outcome of a resume request.
struct SessionResumeResultEvent {
  // Answers the request itself; things missed in the meantime are told by separate resume notices.
  static constexpr EventKind kKind = EventKind::kSessionResumeResult;
  Event Base{};
  int64_t LatestCursor = 0;
  bool RuntimeAlive = false;
  std::string RuntimeState{};
  bool Reattaching = false;
  // How many events were replayed for the client. Zero is left out, so a missing key means that
  // nothing was replayed.
  int64_t ReplayedCount = 0;
  std::string Message{};

  bool operator==(const SessionResumeResultEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = SessionResumeResultEvent;
    // `runtimeAlive` is the only payload key written with any value, so even a failed resume says
    // clearly whether something is still running.
    return std::tuple{Embed(&R::Base),
                      Field("latestCursor", &R::LatestCursor, kOmitEmpty),
                      Field("runtimeAlive", &R::RuntimeAlive),
                      Field("runtimeState", &R::RuntimeState, kOmitEmpty),
                      Field("reattaching", &R::Reattaching, kOmitEmpty),
                      Field("replayedCount", &R::ReplayedCount, kOmitEmpty),
                      Field("msg", &R::Message, kOmitEmpty)};
  }
};

// "session_resume_notice": something that happened while no connection listened.
struct SessionResumeNoticeEvent {
  // Meant for display: its payload is four pieces of text with no cursor or count, so it does not
  // move the client's position in the event stream.
  static constexpr EventKind kKind = EventKind::kSessionResumeNotice;
  Event Base{};
  std::string NoticeType{};
  std::string Level{};
  std::string Title{};
  std::string Message{};

  bool operator==(const SessionResumeNoticeEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = SessionResumeNoticeEvent;
    return std::tuple{Embed(&R::Base), Field("noticeType", &R::NoticeType, kOmitEmpty),
                      Field("level", &R::Level, kOmitEmpty), Field("title", &R::Title, kOmitEmpty),
                      Field("msg", &R::Message, kOmitEmpty)};
  }
};

// "session_context_result": the session's enabled skills and memories.
struct SessionContextResultEvent {
  // Sends the same structure that history and delta hold under `sessionContext`, so a client can
  // use one reader for all three.
  static constexpr EventKind kKind = EventKind::kSessionContextResult;
  Event Base{};
  protocol::SessionContext SessionContext{};

  bool operator==(const SessionContextResultEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = SessionContextResultEvent;
    // No kOmitEmpty here, unlike in the shared view block: this is the whole answer, so an empty
    // context must still arrive as a value.
    return std::tuple{Embed(&R::Base), Field("sessionContext", &R::SessionContext)};
  }
};

// "session_state": a change of the connection's or the run's state.
struct SessionStateEvent {
  // Lighter than a task snapshot: a state and a text, with no cursor, tool or runtime flag.
  static constexpr EventKind kKind = EventKind::kSessionState;
  Event Base{};
  std::string State{};
  std::string Message{};

  bool operator==(const SessionStateEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = SessionStateEvent;
    // `state` is written even when empty, while an empty message leaves `msg` out.
    return std::tuple{Embed(&R::Base), Field("state", &R::State),
                      Field("msg", &R::Message, kOmitEmpty)};
  }
};

// contextWindowUsage is normalised; `latest` and the payload fields stay empty.
SessionHistoryEvent NewSessionHistoryEvent(
    std::string sessionID, SessionSummary summary, std::vector<HistoryLogEntry> logEntries,
    std::vector<HistoryContext> diffs, std::optional<HistoryContext> currentDiff,
    std::vector<ReviewGroup> reviewGroups, std::optional<ReviewGroup> activeReviewGroup,
    std::optional<HistoryContext> currentStep, std::optional<HistoryContext> latestError,
    std::map<std::string, util::SharedText> rawTerminalByStream,
    std::vector<TerminalExecution> terminalExecutions, ContextWindowUsage contextWindowUsage,
    SessionContext sessionContext, CatalogMetadata skillCatalogMeta,
    CatalogMetadata memoryCatalogMeta, bool canResume, bool runtimeAlive,
    RuntimeMeta resumeRuntimeMeta);
// NewSessionHistoryEvent with the window's position; hasMoreBefore = logEntryStart > 0.
SessionHistoryEvent NewSessionHistoryWindowEvent(
    std::string sessionID, SessionSummary summary, std::vector<HistoryLogEntry> logEntries,
    int64_t logEntryStart, int64_t logEntryTotal, std::vector<HistoryContext> diffs,
    std::optional<HistoryContext> currentDiff, std::vector<ReviewGroup> reviewGroups,
    std::optional<ReviewGroup> activeReviewGroup, std::optional<HistoryContext> currentStep,
    std::optional<HistoryContext> latestError,
    std::map<std::string, util::SharedText> rawTerminalByStream,
    std::vector<TerminalExecution> terminalExecutions, ContextWindowUsage contextWindowUsage,
    SessionContext sessionContext, CatalogMetadata skillCatalogMeta,
    CatalogMetadata memoryCatalogMeta, bool canResume, bool runtimeAlive,
    RuntimeMeta resumeRuntimeMeta);
// hasMoreBefore = logEntryStart > 0.
SessionHistoryPageEvent NewSessionHistoryPageEvent(std::string sessionID,
                                                   std::vector<HistoryLogEntry> logEntries,
                                                   int64_t logEntryStart, int64_t logEntryTotal,
                                                   RuntimeMeta resumeRuntimeMeta,
                                                   SessionDeltaKnown latest);
// contextWindowUsage is normalised.
SessionDeltaEvent NewSessionDeltaEvent(
    std::string sessionID, SessionSummary summary, SessionDeltaKnown base, SessionDeltaKnown latest,
    std::vector<HistoryLogEntry> appendLogEntries, std::vector<HistoryContext> upsertDiffs,
    std::optional<HistoryContext> currentDiff, std::vector<ReviewGroup> reviewGroups,
    std::optional<ReviewGroup> activeReviewGroup, std::optional<HistoryContext> currentStep,
    std::optional<HistoryContext> latestError,
    std::map<std::string, util::SharedText> rawTerminalByStream,
    std::vector<TerminalExecution> terminalExecutions, ContextWindowUsage contextWindowUsage,
    SessionContext sessionContext, CatalogMetadata skillCatalogMeta,
    CatalogMetadata memoryCatalogMeta, bool canResume, bool runtimeAlive,
    RuntimeMeta resumeRuntimeMeta, bool requiresFullSync);
// hasMoreBefore = diffStart > 0.
SessionDiffPageEvent NewSessionDiffPageEvent(
    std::string sessionID, std::vector<HistoryContext> diffs, int64_t diffStart, int64_t diffTotal,
    std::vector<ReviewGroup> reviewGroups, std::optional<ReviewGroup> activeReviewGroup,
    std::optional<HistoryContext> currentDiff, SessionDeltaKnown latest);
// stream is trimmed.
SessionTerminalRangeEvent NewSessionTerminalRangeEvent(std::string sessionID,
                                                       std::string_view stream, int64_t start,
                                                       int64_t end, int64_t total,
                                                       std::string content,
                                                       SessionDeltaKnown latest);
// hasMoreBefore = executionStart > 0.
SessionTerminalExecutionPageEvent NewSessionTerminalExecutionPageEvent(
    std::string sessionID, std::vector<TerminalExecution> terminalExecutions,
    int64_t executionStart, int64_t executionTotal, bool includeOutput, SessionDeltaKnown latest);
// An empty vector together with nullopt is a valid call and gives the message that clears the
// review state. Both arguments are taken by value, so pass them with std::move when the caller no
// longer needs them.
ReviewStateEvent NewReviewStateEvent(std::string sessionID, std::vector<ReviewGroup> groups,
                                     std::optional<ReviewGroup> activeGroup);
// The run context is meta. lastOutputAt is shown in the server's local zone; the zero time
// stays the zero time.
TaskSnapshotEvent NewTaskSnapshotEvent(std::string sessionID, std::string state,
                                       std::string message, bool runtimeAlive, bool awaitInput,
                                       std::string command, std::string step, std::string tool,
                                       int64_t latestCursor, util::Time lastOutputAt,
                                       const RuntimeMeta& meta);
// No list (nullopt) is written as null, an empty one as [].
SessionListResultEvent NewSessionListResultEvent(std::string sessionID,
                                                 std::optional<std::vector<SessionSummary>> items);
// Takes the summary by value; the session ID is passed separately and is not checked here against
// the one in the summary.
SessionCreatedEvent NewSessionCreatedEvent(std::string sessionID, SessionSummary summary);
// reason is trimmed; eventCursor goes into the record's own field.
SessionUpdatedEvent NewSessionUpdatedEvent(std::string sessionID, uint64_t generation,
                                           int64_t eventCursor, std::string_view reason);
// Numbers and bools convert into each other silently, so swapping latestCursor with runtimeAlive,
// or reattaching with replayedCount, would still compile. Check the order at each call.
SessionResumeResultEvent NewSessionResumeResultEvent(std::string sessionID, int64_t latestCursor,
                                                     bool runtimeAlive, std::string runtimeState,
                                                     bool reattaching, int64_t replayedCount,
                                                     std::string message);
// Five strings in a row: the compiler cannot notice a swapped level and title, so keep to the
// order ID, type, level, title, message.
SessionResumeNoticeEvent NewSessionResumeNoticeEvent(std::string sessionID, std::string noticeType,
                                                     std::string level, std::string title,
                                                     std::string message);
// A default-constructed context is a valid argument and stands for a session with nothing enabled.
SessionContextResultEvent NewSessionContextResultEvent(std::string sessionID,
                                                       SessionContext sessionContext);
// state comes before message; both are plain strings, so a swap would compile and put the display
// text under the `state` key.
SessionStateEvent NewSessionStateEvent(std::string sessionID, std::string state,
                                       std::string message);

// These declarations stop each including source file from instantiating MakeEvent for itself,
// which saves build time. Each needs one matching explicit instantiation in a source file, or
// linking can fail. A new event record in this header needs a line here and its counterpart there.
extern template EventPtr MakeEvent<SessionHistoryEvent>(SessionHistoryEvent);
extern template EventPtr MakeEvent<SessionHistoryPageEvent>(SessionHistoryPageEvent);
extern template EventPtr MakeEvent<SessionDeltaEvent>(SessionDeltaEvent);
extern template EventPtr MakeEvent<SessionDiffPageEvent>(SessionDiffPageEvent);
extern template EventPtr MakeEvent<SessionTerminalRangeEvent>(SessionTerminalRangeEvent);
extern template EventPtr MakeEvent<SessionTerminalExecutionPageEvent>(
    SessionTerminalExecutionPageEvent);
extern template EventPtr MakeEvent<ReviewStateEvent>(ReviewStateEvent);
extern template EventPtr MakeEvent<TaskSnapshotEvent>(TaskSnapshotEvent);
extern template EventPtr MakeEvent<SessionListResultEvent>(SessionListResultEvent);
extern template EventPtr MakeEvent<SessionCreatedEvent>(SessionCreatedEvent);
extern template EventPtr MakeEvent<SessionUpdatedEvent>(SessionUpdatedEvent);
extern template EventPtr MakeEvent<SessionResumeResultEvent>(SessionResumeResultEvent);
extern template EventPtr MakeEvent<SessionResumeNoticeEvent>(SessionResumeNoticeEvent);
extern template EventPtr MakeEvent<SessionContextResultEvent>(SessionContextResultEvent);
extern template EventPtr MakeEvent<SessionStateEvent>(SessionStateEvent);

}  // namespace quarvel::protocol
