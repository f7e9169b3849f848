/*
 * Builds the session events, from full history views to short state notices, out of values the
 * caller has already gathered. Each builder starts from a default event, fills Base through
 * NewBaseEvent with a fixed type string and the session ID, and then sets the fields of its own
 * kind. The history and delta builders share setViewState for their common part, and the windowed
 * history builder extends the plain one. The builders keep no state of their own, so they can be
 * called in any order. The instantiations at the end provide MakeEvent, which yields an EventPtr,
 * for each event type built here.
 */
#include "protocol/session_events.h"

#include "protocol/event_holder.h"
#include "util/text.h"

namespace quarvel::protocol {

namespace {

// The fields that a history view and a delta carry alike.
template <class View>
void setViewState(View& e, std::optional<HistoryContext> currentDiff,
                  std::vector<ReviewGroup> reviewGroups,
                  std::optional<ReviewGroup> activeReviewGroup,
                  std::optional<HistoryContext> currentStep,
                  std::optional<HistoryContext> latestError,
                  std::map<std::string, util::SharedText> rawTerminalByStream,
                  std::vector<TerminalExecution> terminalExecutions,
                  ContextWindowUsage contextWindowUsage, SessionContext sessionContext,
                  CatalogMetadata skillCatalogMeta, CatalogMetadata memoryCatalogMeta,
                  bool canResume, bool runtimeAlive, RuntimeMeta resumeRuntimeMeta) {
  // View is matched by member name at compile time, so an event type passed here must have all of
  // these members, assignable from these types. The parameters are held by value, which is why
  // they can be moved on into the event without a second copy.
  e.CurrentDiff = std::move(currentDiff);
  e.ReviewGroups = std::move(reviewGroups);
  e.ActiveReviewGroup = std::move(activeReviewGroup);
  e.CurrentStep = std::move(currentStep);
  e.LatestError = std::move(latestError);
  e.RawTerminalByStream = std::move(rawTerminalByStream);
  e.TerminalExecutions = std::move(terminalExecutions);
  // The one value that is changed on its way in. Normalizing it here, rather than in the builders,
  // gives a history view and a delta the same form of usage for the same input.
  e.ContextWindowUsage = NormalizeContextWindowUsage(contextWindowUsage);
  e.SessionContext = std::move(sessionContext);
  e.SkillCatalogMeta = std::move(skillCatalogMeta);
  e.MemoryCatalogMeta = std::move(memoryCatalogMeta);
  e.CanResume = canResume;
  e.RuntimeAlive = runtimeAlive;
  e.ResumeRuntimeMeta = std::move(resumeRuntimeMeta);
}

}  // namespace

// Builds the view without any position in the log: the start, total and HasMoreBefore fields keep
// the defaults of SessionHistoryEvent. Use NewSessionHistoryWindowEvent when logEntries is only a
// part of the log and the receiver has to know which part.
SessionHistoryEvent NewSessionHistoryEvent(
    std::string sessionID, SessionSummary summary, std::vector<HistoryLogEntry> logEntries,
    std::vector<HistoryContext> diffs, std::optional<HistoryContext> currentDiff,
    std::vector<ReviewGroup> reviewGroups, std::optional<ReviewGroup> activeReviewGroup,
    std::optional<HistoryContext> currentStep, std::optional<HistoryContext> latestError,
    std::map<std::string, util::SharedText> rawTerminalByStream,
    std::vector<TerminalExecution> terminalExecutions, ContextWindowUsage contextWindowUsage,
    SessionContext sessionContext, CatalogMetadata skillCatalogMeta,
    CatalogMetadata memoryCatalogMeta, bool canResume, bool runtimeAlive,
    RuntimeMeta resumeRuntimeMeta) {
  SessionHistoryEvent e;
  e.Base = NewBaseEvent("session_history", std::move(sessionID));
  e.Summary = std::move(summary);
  e.LogEntries = std::move(logEntries);
  e.Diffs = std::move(diffs);
  // After this call the moved arguments are spent, so anything that has to be read from them must
  // be read before it. The usage and the two flags are passed as copies.
  setViewState(e, std::move(currentDiff), std::move(reviewGroups), std::move(activeReviewGroup),
               std::move(currentStep), std::move(latestError), std::move(rawTerminalByStream),
               std::move(terminalExecutions), contextWindowUsage, std::move(sessionContext),
               std::move(skillCatalogMeta), std::move(memoryCatalogMeta), canResume, runtimeAlive,
               std::move(resumeRuntimeMeta));
  return e;
}

// Same event type and type string as the plain history view, plus the place of logEntries within
// the whole log. A field added to the plain builder therefore reaches this one only if it is also
// passed through the call below.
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
    RuntimeMeta resumeRuntimeMeta) {
  SessionHistoryEvent e = NewSessionHistoryEvent(
      std::move(sessionID), std::move(summary), std::move(logEntries), std::move(diffs),
      std::move(currentDiff), std::move(reviewGroups), std::move(activeReviewGroup),
      std::move(currentStep), std::move(latestError), std::move(rawTerminalByStream),
      std::move(terminalExecutions), contextWindowUsage, std::move(sessionContext),
      std::move(skillCatalogMeta), std::move(memoryCatalogMeta), canResume, runtimeAlive,
      std::move(resumeRuntimeMeta));
  // Both numbers come from the caller and are not worked out from the entries, which have been
  // moved away by now. The last 50 entries of a log of 200, counted from 0, would be given as
  // start 150 and total 200.
  e.LogEntryStart = logEntryStart;
  e.LogEntryTotal = logEntryTotal;
  // Derived from the start alone: 150 gives true, 0 gives false. The total plays no part, so an
  // empty window with a start above 0 still reports earlier entries.
  e.HasMoreBefore = logEntryStart > 0;
  return e;
}

// A lighter companion to the history window: it carries log entries and their position, but no
// summary, diffs or terminal state. The resume context and the latest known position travel along
// with the page.
SessionHistoryPageEvent NewSessionHistoryPageEvent(std::string sessionID,
                                                   std::vector<HistoryLogEntry> logEntries,
                                                   int64_t logEntryStart, int64_t logEntryTotal,
                                                   RuntimeMeta resumeRuntimeMeta,
                                                   SessionDeltaKnown latest) {
  SessionHistoryPageEvent e;
  e.Base = NewBaseEvent("session_history_page", std::move(sessionID));
  e.LogEntries = std::move(logEntries);
  e.LogEntryStart = logEntryStart;
  e.LogEntryTotal = logEntryTotal;
  // Same rule as in the history window, so a receiver that pages backwards can stop once a page
  // starts at 0.
  e.HasMoreBefore = logEntryStart > 0;
  e.ResumeRuntimeMeta = std::move(resumeRuntimeMeta);
  e.Latest = latest;
  return e;
}

// Carries changes between two known positions, base and latest. Only the log entries and diffs are
// given as additions to what the receiver holds; the rest of the view state goes through
// setViewState just as for a full history view.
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
    RuntimeMeta resumeRuntimeMeta, bool requiresFullSync) {
  SessionDeltaEvent e;
  e.Base = NewBaseEvent("session_delta", std::move(sessionID));
  e.Summary = std::move(summary);
  // Stored as DeltaBase because Base already names the part that all events here share, with the
  // type string and session ID.
  e.DeltaBase = base;
  e.Latest = latest;
  e.AppendLogEntries = std::move(appendLogEntries);
  e.UpsertDiffs = std::move(upsertDiffs);
  setViewState(e, std::move(currentDiff), std::move(reviewGroups), std::move(activeReviewGroup),
               std::move(currentStep), std::move(latestError), std::move(rawTerminalByStream),
               std::move(terminalExecutions), contextWindowUsage, std::move(sessionContext),
               std::move(skillCatalogMeta), std::move(memoryCatalogMeta), canResume, runtimeAlive,
               std::move(resumeRuntimeMeta));
  // Only recorded: the entries, diffs and view state above are filled in the same way whether it
  // is true or false.
  e.RequiresFullSync = requiresFullSync;
  return e;
}

// Pages through the diffs as NewSessionHistoryPageEvent does through the log. The review groups
// and current diff are set directly, since setViewState would also demand terminal, catalog and
// resume members.
SessionDiffPageEvent NewSessionDiffPageEvent(
    std::string sessionID, std::vector<HistoryContext> diffs, int64_t diffStart, int64_t diffTotal,
    std::vector<ReviewGroup> reviewGroups, std::optional<ReviewGroup> activeReviewGroup,
    std::optional<HistoryContext> currentDiff, SessionDeltaKnown latest) {
  SessionDiffPageEvent e;
  e.Base = NewBaseEvent("session_diff_page", std::move(sessionID));
  e.Diffs = std::move(diffs);
  e.DiffStart = diffStart;
  e.DiffTotal = diffTotal;
  // With diffStart 20 and diffTotal 45 this is true; the first page, with diffStart 0, gives
  // false.
  e.HasMoreBefore = diffStart > 0;
  e.ReviewGroups = std::move(reviewGroups);
  e.ActiveReviewGroup = std::move(activeReviewGroup);
  e.CurrentDiff = std::move(currentDiff);
  e.Latest = latest;
  return e;
}

// Carries one piece of a stream's text. Start, end and total are stored as given and not checked
// against the length of content, so the caller has to keep them consistent.
SessionTerminalRangeEvent NewSessionTerminalRangeEvent(std::string sessionID,
                                                       std::string_view stream, int64_t start,
                                                       int64_t end, int64_t total,
                                                       std::string content,
                                                       SessionDeltaKnown latest) {
  SessionTerminalRangeEvent e;
  e.Base = NewBaseEvent("session_terminal_range", std::move(sessionID));
  // Blanks around the name are dropped, so " stdout " is stored as "stdout", and a name of blanks
  // only becomes empty. The parameter is a view; the event gets a string of its own.
  e.Stream = std::string(util::TrimSpace(stream));
  e.Start = start;
  e.End = end;
  e.Total = total;
  e.Content = std::move(content);
  e.Latest = latest;
  return e;
}

// Pages through terminal executions with the same start and total scheme as the log and diff
// pages.
SessionTerminalExecutionPageEvent NewSessionTerminalExecutionPageEvent(
    std::string sessionID, std::vector<TerminalExecution> terminalExecutions,
    int64_t executionStart, int64_t executionTotal, bool includeOutput, SessionDeltaKnown latest) {
  SessionTerminalExecutionPageEvent e;
  e.Base = NewBaseEvent("session_terminal_execution_page", std::move(sessionID));
  e.TerminalExecutions = std::move(terminalExecutions);
  e.ExecutionStart = executionStart;
  e.ExecutionTotal = executionTotal;
  e.HasMoreBefore = executionStart > 0;
  // Tells the receiver how the page was asked for. It does not filter here: the executions are
  // stored as passed, whatever the flag says.
  e.IncludeOutput = includeOutput;
  e.Latest = latest;
  return e;
}

// Sends the review groups on their own, without the rest of a history view. An absent activeGroup
// is kept as absent, which differs from a group with empty fields.
ReviewStateEvent NewReviewStateEvent(std::string sessionID, std::vector<ReviewGroup> groups,
                                     std::optional<ReviewGroup> activeGroup) {
  ReviewStateEvent e;
  e.Base = NewBaseEvent("review_state", std::move(sessionID));
  e.Groups = std::move(groups);
  e.ActiveGroup = std::move(activeGroup);
  return e;
}

// The one builder here that puts a run context into Base itself; the history, page and delta
// events with a context hold it in ResumeRuntimeMeta instead.
TaskSnapshotEvent NewTaskSnapshotEvent(std::string sessionID, std::string state,
                                       std::string message, bool runtimeAlive, bool awaitInput,
                                       std::string command, std::string step, std::string tool,
                                       int64_t latestCursor, util::Time lastOutputAt,
                                       const RuntimeMeta& meta) {
  TaskSnapshotEvent e;
  e.Base = NewBaseEvent("task_snapshot", std::move(sessionID));
  // Must follow the assignment of Base, which replaces the whole object and would wipe a Meta set
  // earlier.
  e.Base.Meta = meta;
  e.State = std::move(state);
  e.Message = std::move(message);
  e.RuntimeAlive = runtimeAlive;
  e.AwaitInput = awaitInput;
  e.Command = std::move(command);
  e.Step = std::move(step);
  e.Tool = std::move(tool);
  e.LatestCursor = latestCursor;
  // Shown in the server's zone. The zero time stays as it is: in a zone west of UTC it would
  // otherwise print as a day of year 0.
  e.LastOutputAt = lastOutputAt.IsZero() ? lastOutputAt : lastOutputAt.Local();
  return e;
}

SessionListResultEvent NewSessionListResultEvent(std::string sessionID,
                                                 std::optional<std::vector<SessionSummary>> items) {
  SessionListResultEvent e;
  e.Base = NewBaseEvent("session_list_result", std::move(sessionID));
  // The optional is passed on untouched, so a missing list and an empty list stay two different
  // values in the event.
  e.Items = std::move(items);
  return e;
}

SessionCreatedEvent NewSessionCreatedEvent(std::string sessionID, SessionSummary summary) {
  SessionCreatedEvent e;
  e.Base = NewBaseEvent("session_created", std::move(sessionID));
  e.Summary = std::move(summary);
  return e;
}

// Says that a session has changed, by generation and cursor, without carrying the changed content.
SessionUpdatedEvent NewSessionUpdatedEvent(std::string sessionID, uint64_t generation,
                                           int64_t eventCursor, std::string_view reason) {
  SessionUpdatedEvent e;
  e.Base = NewBaseEvent("session_updated", std::move(sessionID));
  e.Generation = generation;
  e.EventCursor = eventCursor;
  // Trimmed like the stream name of a terminal range, so a reason of blanks only ends up as the
  // empty string.
  e.Reason = std::string(util::TrimSpace(reason));
  return e;
}

// Reports the outcome of a resume. The flags and counts are independent inputs: nothing here
// derives reattaching from runtimeAlive or checks replayedCount against latestCursor.
SessionResumeResultEvent NewSessionResumeResultEvent(std::string sessionID, int64_t latestCursor,
                                                     bool runtimeAlive, std::string runtimeState,
                                                     bool reattaching, int64_t replayedCount,
                                                     std::string message) {
  SessionResumeResultEvent e;
  e.Base = NewBaseEvent("session_resume_result", std::move(sessionID));
  e.LatestCursor = latestCursor;
  e.RuntimeAlive = runtimeAlive;
  e.RuntimeState = std::move(runtimeState);
  e.Reattaching = reattaching;
  e.ReplayedCount = replayedCount;
  e.Message = std::move(message);
  return e;
}

// Level and notice type are free strings at this point, stored without trimming or a check against
// a fixed set.
SessionResumeNoticeEvent NewSessionResumeNoticeEvent(std::string sessionID, std::string noticeType,
                                                     std::string level, std::string title,
                                                     std::string message) {
  SessionResumeNoticeEvent e;
  e.Base = NewBaseEvent("session_resume_notice", std::move(sessionID));
  e.NoticeType = std::move(noticeType);
  e.Level = std::move(level);
  e.Title = std::move(title);
  e.Message = std::move(message);
  return e;
}

SessionContextResultEvent NewSessionContextResultEvent(std::string sessionID,
                                                       SessionContext sessionContext) {
  SessionContextResultEvent e;
  e.Base = NewBaseEvent("session_context_result", std::move(sessionID));
  e.SessionContext = std::move(sessionContext);
  return e;
}

// The short form of a state report: just state and message, where NewTaskSnapshotEvent adds the
// command, step, tool, cursor and time of last output.
SessionStateEvent NewSessionStateEvent(std::string sessionID, std::string state,
                                       std::string message) {
  SessionStateEvent e;
  e.Base = NewBaseEvent("session_state", std::move(sessionID));
  e.State = std::move(state);
  e.Message = std::move(message);
  return e;
}

// Explicit instantiations emit the code of MakeEvent for these types in this one object file, so
// callers that see only its declaration can still link. An event type added above needs its own
// line here for the same to hold.
template EventPtr MakeEvent<SessionHistoryEvent>(SessionHistoryEvent);
template EventPtr MakeEvent<SessionHistoryPageEvent>(SessionHistoryPageEvent);
template EventPtr MakeEvent<SessionDeltaEvent>(SessionDeltaEvent);
template EventPtr MakeEvent<SessionDiffPageEvent>(SessionDiffPageEvent);
template EventPtr MakeEvent<SessionTerminalRangeEvent>(SessionTerminalRangeEvent);
template EventPtr MakeEvent<SessionTerminalExecutionPageEvent>(SessionTerminalExecutionPageEvent);
template EventPtr MakeEvent<ReviewStateEvent>(ReviewStateEvent);
template EventPtr MakeEvent<TaskSnapshotEvent>(TaskSnapshotEvent);
template EventPtr MakeEvent<SessionListResultEvent>(SessionListResultEvent);
template EventPtr MakeEvent<SessionCreatedEvent>(SessionCreatedEvent);
template EventPtr MakeEvent<SessionUpdatedEvent>(SessionUpdatedEvent);
template EventPtr MakeEvent<SessionResumeResultEvent>(SessionResumeResultEvent);
template EventPtr MakeEvent<SessionResumeNoticeEvent>(SessionResumeNoticeEvent);
template EventPtr MakeEvent<SessionContextResultEvent>(SessionContextResultEvent);
template EventPtr MakeEvent<SessionStateEvent>(SessionStateEvent);

}  // namespace quarvel::protocol
