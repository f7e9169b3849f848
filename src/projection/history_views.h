#pragma once
// The events that carry a stored session's timeline to the phone a window at a time: the
// session history (newest rows with the session's status), older history pages, terminal text
// ranges, diff pages and terminal execution pages. Every builder takes what the store returned,
// the live runtime's latest event cursor and a payload budget in bytes (0 or less: no budget);
// an event that would not fit gives up rows, fields or bodies by fixed steps and says so with
// payloadLimited. Pure functions: no state, no locks, no failure.

#include <cstdint>
#include <vector>

#include "data/records.h"
#include "protocol/events.h"
#include "util/clock.h"

namespace quarvel::projection {

// What the gateway knows of a session's live event stream: the newest event cursor it sent, 0
// when the session has no live runtime.
struct DeltaCursorSnapshot {
  int64_t LatestCursor = 0;
};

// Timeline rows of a window, oldest first: start is the index of the first row within the whole
// timeline, total the number of rows in it.
struct snapshotLogWindow {
  std::vector<data::SnapshotLogEntry> entries;
  int64_t start = 0;
  int64_t total = 0;
};
struct snapshotDiffWindow {
  std::vector<data::DiffContext> entries;
  int64_t start = 0;
};
struct snapshotTerminalExecutionWindow {
  std::vector<data::TerminalExecution> entries;
  int64_t start = 0;
};

// ---- Public builders (the gateway's) -----------------------------------------------------------
// The clock only dates the event's envelope.

// For a whole stored record: the newest limit rows (all rows when limit <= 0 or not smaller than
// their number), always in the lightweight form (no diffs, review groups, terminal text or
// executions; `latest` still counts them).
protocol::SessionHistoryEvent SessionHistoryWindowEventFromRecordWithCursorAndPayloadLimit(
    const data::SessionRecord& record, bool runtimeAlive, int limit, DeltaCursorSnapshot cursor,
    int maxPayloadBytes, const util::Clock& clock = util::RealClock());
// For a window the store already cut.
protocol::SessionHistoryEvent SessionHistoryWindowEventFromWindowWithCursorAndPayloadLimit(
    const data::SessionHistoryWindow& window, bool runtimeAlive, DeltaCursorSnapshot cursor,
    int maxPayloadBytes, const util::Clock& clock = util::RealClock());
// Older rows; `latest.eventCursor` is 0.
protocol::SessionHistoryPageEvent SessionHistoryPageEventFromWindowWithPayloadLimit(
    const data::SessionHistoryWindow& window, int maxPayloadBytes,
    const util::Clock& clock = util::RealClock());
// Over budget, the content goes and the phone is told a smaller limit to ask with.
protocol::SessionTerminalRangeEvent SessionTerminalRangeEventFromRangeWithPayloadLimit(
    const data::SessionTerminalRange& item, DeltaCursorSnapshot cursor, int maxPayloadBytes,
    const util::Clock& clock = util::RealClock());
protocol::SessionDiffPageEvent SessionDiffPageEventFromPageWithPayloadLimit(
    const data::SessionDiffPage& page, DeltaCursorSnapshot cursor, int maxPayloadBytes,
    const util::Clock& clock = util::RealClock());
protocol::SessionTerminalExecutionPageEvent
SessionTerminalExecutionPageEventFromPageWithPayloadLimit(
    const data::SessionTerminalExecutionPage& page, DeltaCursorSnapshot cursor, int maxPayloadBytes,
    const util::Clock& clock = util::RealClock());

// ---- Shared with the deltas and the budget ladders ---------------------------------------------

inline constexpr int64_t terminalRangeDefaultLimit = 65536;
inline constexpr int64_t terminalRangeMaxLimit = 524288;
// 65536 without a budget; else half the budget, at least 1 and at most 524288.
int64_t suggestedTerminalRangeLimit(int maxPayloadBytes);

// The last limit rows when 0 < limit < rows, else all rows from 0.
snapshotLogWindow snapshotLogEntryWindow(const std::vector<data::SnapshotLogEntry>& rows,
                                         int limit);

struct ProjectionAndWindow {
  data::SessionRecord Record;  // carries Projection, normalised and without rows
  snapshotLogWindow Window;
};
// The store's window split into its record (projection normalised, rows removed, summary
// EntryCount = total) and its rows, with start and total raised to 0 and total at least
// start + rows.
ProjectionAndWindow projectionAndSnapshotWindowFromSessionHistoryWindow(
    const data::SessionHistoryWindow& window);

// The counts of a projection with the given row count (raised to 0); the cursor is 0.
protocol::SessionDeltaKnown sessionDeltaKnownFromProjectionWithLogCount(
    const data::ProjectionSnapshot& projection, int64_t logEntryCount);
protocol::SessionDeltaKnown sessionDeltaKnownFromProjection(
    const data::ProjectionSnapshot& projection);
protocol::SessionDeltaKnown sessionDeltaKnownFromCounts(const data::SessionProjectionCounts& c);

// The full "session_history" event of a projection and a window of its rows.
protocol::SessionHistoryEvent sessionHistoryWindowEventFromProjection(
    const data::SessionRecord& record, const data::ProjectionSnapshot& projection,
    const snapshotLogWindow& window, bool runtimeAlive, DeltaCursorSnapshot cursor);
// The same without diffs, current diff, review groups, terminal text and executions.
protocol::SessionHistoryEvent lightweightSessionHistoryWindowEventFromProjection(
    const data::SessionRecord& record, const data::ProjectionSnapshot& projection,
    const snapshotLogWindow& window, bool runtimeAlive, DeltaCursorSnapshot cursor);
protocol::SessionHistoryPageEvent sessionHistoryPageEventFromProjection(
    const data::SessionRecord& record, const data::ProjectionSnapshot& projection,
    const snapshotLogWindow& window);
protocol::SessionDiffPageEvent sessionDiffPageEventFromProjection(
    const data::SessionRecord& record, const data::ProjectionSnapshot& projection,
    const snapshotDiffWindow& window, DeltaCursorSnapshot cursor);
// The same with the projection's diff count given apart (its diff list may be held beside it).
protocol::SessionDiffPageEvent sessionDiffPageEventWithDiffCount(
    const data::SessionRecord& record, const data::ProjectionSnapshot& projection,
    int64_t diffCount, const snapshotDiffWindow& window, DeltaCursorSnapshot cursor);
protocol::SessionTerminalExecutionPageEvent sessionTerminalExecutionPageEventFromProjection(
    const data::SessionRecord& record, const data::ProjectionSnapshot& projection,
    const snapshotTerminalExecutionWindow& window, bool includeOutput, DeltaCursorSnapshot cursor);

std::vector<protocol::TerminalExecution> protocolTerminalExecutions(
    const std::vector<data::TerminalExecution>& items);
// Empties stdout and stderr of each execution.
void stripTerminalExecutionOutput(std::vector<protocol::TerminalExecution>& items);
// Empties diff, stack and code of each context.
void stripHistoryContextBodies(std::vector<protocol::HistoryContext>& items);
// Empties the diff of every file of every group.
void stripReviewGroupBodies(std::vector<protocol::ReviewGroup>& groups);

protocol::ContextWindowUsage ToProtocolContextWindowUsage(const data::ContextWindowUsage& usage);
protocol::SessionContext ToProtocolSessionContext(const data::SessionContext& ctx);

}  // namespace quarvel::projection
