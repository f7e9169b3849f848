/*
 * Builds the history events the phone reads: the session window, log pages, terminal ranges, diff
 * pages and terminal execution pages. The limited builders make an event, stamp it and measure it
 * against the payload budget; one that is too large is shrunk or, for a terminal range, emptied.
 * The counts in Latest describe the whole session and not the part sent. For diff and execution
 * pages they come from the stored page and are set again after a shrink.
 */
#include "projection/history_views.h"

#include <algorithm>
#include <utility>

#include "projection/normalizer.h"
#include "projection/payload_budget.h"
#include "projection/review.h"
#include "projection/view_common.h"
#include "util/json_convert.h"
#include "util/text.h"

namespace quarvel::projection {

namespace {

int64_t atLeastZero(int64_t v) {
  return v < 0 ? 0 : v;
}

int64_t terminalLength(const data::ProjectionSnapshot& p, const char* stream) {
  auto it = p.RawTerminalByStream.find(stream);
  return it == p.RawTerminalByStream.end() ? 0 : static_cast<int64_t>(it->second.size());
}

// With full false the diffs, review groups, raw terminal text and executions stay empty, while the
// summary, log rows, current step, latest error and the counts in Latest are still filled. The
// phone can thus see from the counts that there is more to ask for.
protocol::SessionHistoryEvent historyWindowEvent(const data::SessionRecord& record,
                                                 const data::ProjectionSnapshot& projection,
                                                 const snapshotLogWindow& window, bool runtimeAlive,
                                                 DeltaCursorSnapshot cursor, bool full) {
  protocol::RuntimeMeta resume = runtimeMetaFromProjection(projection);
  // Worked out before resume is moved into the event; a session ID made of blanks counts as none.
  bool canResume = !util::TrimSpace(resume.ResumeSessionID).empty();
  std::vector<protocol::HistoryContext> diffs;
  std::optional<protocol::HistoryContext> currentDiff;
  std::vector<protocol::ReviewGroup> groups;
  std::optional<protocol::ReviewGroup> activeGroup;
  std::map<std::string, util::SharedText> raw;
  std::vector<protocol::TerminalExecution> executions;
  if (full) {
    diffs = ProtocolDiffContexts(projection.Diffs);
    currentDiff = ProtocolDiffContext(projection.CurrentDiff);
    groups = ProtocolReviewGroups(projection.ReviewGroups);
    activeGroup = ProtocolReviewGroup(projection.ActiveReviewGroup);
    raw = projection.RawTerminalByStream;
    executions = protocolTerminalExecutions(projection.TerminalExecutions);
  }
  protocol::SessionHistoryEvent e = protocol::NewSessionHistoryWindowEvent(
      record.Summary.ID, ToProtocolSummary(record.Summary), protocolLogEntries(window.entries),
      window.start, window.total, std::move(diffs), std::move(currentDiff), std::move(groups),
      std::move(activeGroup), HistoryContextFromSnapshot(projection.CurrentStep),
      HistoryContextFromSnapshot(projection.LatestError), std::move(raw), std::move(executions),
      ToProtocolContextWindowUsage(projection.ContextWindowUsage),
      ToProtocolSessionContext(projection.SessionContext),
      ToProtocolCatalogMetadata(projection.SkillCatalogMeta),
      ToProtocolCatalogMetadata(projection.MemoryCatalogMeta), canResume, runtimeAlive,
      std::move(resume));
  // The log count comes from the window and not from the projection, whose rows the callers may
  // have left out.
  e.Latest = sessionDeltaKnownFromProjectionWithLogCount(projection, window.total);
  e.Latest.EventCursor = cursor.LatestCursor;
  return e;
}

// Starts from the light event whatever the budget, so diffs and terminal output are left to their
// own pages and ranges.
protocol::SessionHistoryEvent historyWindowEventWithinBudget(
    const data::SessionRecord& record, const data::ProjectionSnapshot& p,
    const snapshotLogWindow& window, bool runtimeAlive, DeltaCursorSnapshot cursor,
    int maxPayloadBytes, const util::Clock& clock) {
  protocol::SessionHistoryEvent e =
      lightweightSessionHistoryWindowEventFromProjection(record, p, window, runtimeAlive, cursor);
  // Stamped before it is measured, so that whatever the stamp adds counts towards the budget.
  stampView(e.Base, clock);
  if (fitsProtocolPayloadBudget(e, maxPayloadBytes)) return e;
  return shrinkSessionHistoryEventToPayloadBudget(std::move(e), window, maxPayloadBytes);
}

}  // namespace

// Half the budget leaves room for the rest of the event. A budget of 1000 gives 500 unless the
// maximum is lower; a budget of 1 halves to 0 and is raised to 1, so the phone is not told to ask
// for nothing. A budget of zero or less gives the default limit.
int64_t suggestedTerminalRangeLimit(int maxPayloadBytes) {
  if (maxPayloadBytes <= 0) return terminalRangeDefaultLimit;
  int64_t limit = maxPayloadBytes / 2;
  if (limit == 0) limit = 1;
  return std::min(limit, terminalRangeMaxLimit);
}

// Takes the newest rows, from the end of the list: 10 rows with limit 3 give start 7, the rows 7
// to 9 and total 10. A limit of zero or less, or one that covers the list, takes all rows and
// leaves start at its initial value.
snapshotLogWindow snapshotLogEntryWindow(const std::vector<data::SnapshotLogEntry>& rows,
                                         int limit) {
  snapshotLogWindow w;
  auto n = static_cast<int64_t>(rows.size());
  w.total = n;
  if (limit > 0 && limit < n) {
    w.start = n - limit;
    w.entries.assign(rows.begin() + w.start, rows.end());
  } else {
    w.entries = rows;
  }
  return w;
}

// Rebuilds a record and its log window from a stored window. The rows go to the window only and
// the projection is normalized without them, so later code must take the log count from
// Window.total and not from the projection.
ProjectionAndWindow projectionAndSnapshotWindowFromSessionHistoryWindow(
    const data::SessionHistoryWindow& window) {
  ProjectionAndWindow out;
  out.Record.Summary = window.Record.Summary;
  out.Record.ClientActions = window.Record.ClientActions;
  out.Record.Projection =
      NormalizeProjectionSnapshot(projectionWithoutRows(window.Record.Projection));
  out.Window.entries = window.LogEntries;
  out.Window.start = atLeastZero(window.LogEntryStart);
  out.Window.total = atLeastZero(window.LogEntryTotal);
  // The total may not lie before the end of the rows: start 40 with 10 entries needs at least 50,
  // so a stored total of 45 is raised to 50.
  int64_t end = out.Window.start + static_cast<int64_t>(out.Window.entries.size());
  if (out.Window.total < end) out.Window.total = end;
  // The summary is made to agree with the window, or the event would carry two different log
  // counts.
  out.Record.Summary.EntryCount = out.Window.total;
  return out;
}

protocol::SessionDeltaKnown sessionDeltaKnownFromProjectionWithLogCount(
    const data::ProjectionSnapshot& p, int64_t logEntryCount) {
  protocol::SessionDeltaKnown k;
  k.LogEntryCount = atLeastZero(logEntryCount);
  k.DiffCount = static_cast<int64_t>(p.Diffs.size());
  k.TerminalExecutionCount = static_cast<int64_t>(p.TerminalExecutions.size());
  k.TerminalStdoutLength = terminalLength(p, "stdout");
  k.TerminalStderrLength = terminalLength(p, "stderr");
  return k;
}

// Right only for a projection that still holds its log rows, since they are counted here.
protocol::SessionDeltaKnown sessionDeltaKnownFromProjection(const data::ProjectionSnapshot& p) {
  return sessionDeltaKnownFromProjectionWithLogCount(p, static_cast<int64_t>(p.LogEntries.size()));
}

protocol::SessionDeltaKnown sessionDeltaKnownFromCounts(const data::SessionProjectionCounts& c) {
  protocol::SessionDeltaKnown k;
  k.LogEntryCount = atLeastZero(c.LogEntryCount);
  k.DiffCount = c.DiffCount;
  k.TerminalExecutionCount = c.TerminalExecutionCount;
  k.TerminalStdoutLength = c.TerminalStdoutLength;
  k.TerminalStderrLength = c.TerminalStderrLength;
  return k;
}

protocol::SessionHistoryEvent sessionHistoryWindowEventFromProjection(
    const data::SessionRecord& record, const data::ProjectionSnapshot& projection,
    const snapshotLogWindow& window, bool runtimeAlive, DeltaCursorSnapshot cursor) {
  return historyWindowEvent(record, projection, window, runtimeAlive, cursor, true);
}

protocol::SessionHistoryEvent lightweightSessionHistoryWindowEventFromProjection(
    const data::SessionRecord& record, const data::ProjectionSnapshot& projection,
    const snapshotLogWindow& window, bool runtimeAlive, DeltaCursorSnapshot cursor) {
  // The left-out parts are never built: the result equals the full event with them emptied.
  return historyWindowEvent(record, projection, window, runtimeAlive, cursor, false);
}

protocol::SessionHistoryEvent SessionHistoryWindowEventFromRecordWithCursorAndPayloadLimit(
    const data::SessionRecord& record, bool runtimeAlive, int limit, DeltaCursorSnapshot cursor,
    int maxPayloadBytes, const util::Clock& clock) {
  // Only the window's rows are copied: the cost does not grow with the timeline.
  data::ProjectionSnapshot p =
      NormalizeProjectionSnapshot(projectionWithoutRows(record.Projection));
  // Read from the record and not from p, which was built without its rows.
  snapshotLogWindow window = snapshotLogEntryWindow(record.Projection.LogEntries, limit);
  return historyWindowEventWithinBudget(record, p, window, runtimeAlive, cursor, maxPayloadBytes,
                                        clock);
}

protocol::SessionHistoryEvent SessionHistoryWindowEventFromWindowWithCursorAndPayloadLimit(
    const data::SessionHistoryWindow& window, bool runtimeAlive, DeltaCursorSnapshot cursor,
    int maxPayloadBytes, const util::Clock& clock) {
  ProjectionAndWindow pw = projectionAndSnapshotWindowFromSessionHistoryWindow(window);
  return historyWindowEventWithinBudget(pw.Record, pw.Record.Projection, pw.Window, runtimeAlive,
                                        cursor, maxPayloadBytes, clock);
}

protocol::SessionHistoryPageEvent sessionHistoryPageEventFromProjection(
    const data::SessionRecord& record, const data::ProjectionSnapshot& projection,
    const snapshotLogWindow& window) {
  return protocol::NewSessionHistoryPageEvent(
      record.Summary.ID, protocolLogEntries(window.entries), window.start, window.total,
      runtimeMetaFromProjection(projection),
      sessionDeltaKnownFromProjectionWithLogCount(projection, window.total));
}

protocol::SessionHistoryPageEvent SessionHistoryPageEventFromWindowWithPayloadLimit(
    const data::SessionHistoryWindow& window, int maxPayloadBytes, const util::Clock& clock) {
  ProjectionAndWindow pw = projectionAndSnapshotWindowFromSessionHistoryWindow(window);
  const data::ProjectionSnapshot& p = pw.Record.Projection;
  // Checks the rows first: when they alone are over budget, the full event need not be built just
  // to be thrown away.
  if (snapshotLogWindowExceedsPayloadBudget(pw.Window, maxPayloadBytes))
    return shrinkSessionHistoryPageEventToPayloadBudget(pw.Record, p, pw.Window, maxPayloadBytes,
                                                        clock);
  protocol::SessionHistoryPageEvent e =
      sessionHistoryPageEventFromProjection(pw.Record, p, pw.Window);
  stampView(e.Base, clock);
  if (fitsProtocolPayloadBudget(e, maxPayloadBytes)) return e;
  return shrinkSessionHistoryPageEventToPayloadBudget(pw.Record, p, pw.Window, maxPayloadBytes,
                                                      clock);
}

protocol::SessionTerminalRangeEvent SessionTerminalRangeEventFromRangeWithPayloadLimit(
    const data::SessionTerminalRange& item, DeltaCursorSnapshot cursor, int maxPayloadBytes,
    const util::Clock& clock) {
  protocol::SessionDeltaKnown latest = sessionDeltaKnownFromCounts(item.Latest);
  latest.EventCursor = cursor.LatestCursor;
  protocol::SessionTerminalRangeEvent e = protocol::NewSessionTerminalRangeEvent(
      item.Record.Summary.ID, item.Stream, item.Start, item.End, item.Total, item.Content, latest);
  stampView(e.Base, clock);
  if (fitsProtocolPayloadBudget(e, maxPayloadBytes)) return e;
  // The range is not shortened here: the phone asks again with the suggested limit.
  e.Content.clear();
  // An empty range ends where it starts, to match the cleared content. Start and Total stay, so
  // the phone can repeat the request from the same place with the suggested limit.
  e.End = item.Start;
  e.PayloadLimited = true;
  e.PayloadLimitReason = std::string(kPayloadBudgetExceeded);
  e.SuggestedLimit = suggestedTerminalRangeLimit(maxPayloadBytes);
  return e;
}

protocol::SessionDiffPageEvent sessionDiffPageEventFromProjection(
    const data::SessionRecord& record, const data::ProjectionSnapshot& projection,
    const snapshotDiffWindow& window, DeltaCursorSnapshot cursor) {
  return sessionDiffPageEventWithDiffCount(
      record, projection, static_cast<int64_t>(projection.Diffs.size()), window, cursor);
}

// The count is a parameter because the projection may come without its diffs, which then lie
// beside it in one shared list.
protocol::SessionDiffPageEvent sessionDiffPageEventWithDiffCount(
    const data::SessionRecord& record, const data::ProjectionSnapshot& projection,
    int64_t diffCount, const snapshotDiffWindow& window, DeltaCursorSnapshot cursor) {
  std::vector<protocol::ReviewGroup> groups = protocolReviewGroupsFromDiffs(window.entries);
  // Must run before groups is moved into the event below, because the active group is worked out
  // from the page's groups.
  std::optional<protocol::ReviewGroup> active =
      protocolActiveReviewGroupForPage(projection.ActiveReviewGroup, groups);
  protocol::SessionDeltaKnown latest = sessionDeltaKnownFromProjection(projection);
  latest.DiffCount = diffCount;
  latest.EventCursor = cursor.LatestCursor;
  return protocol::NewSessionDiffPageEvent(
      record.Summary.ID, protocolDiffContextsFromDiffs(window.entries), window.start, diffCount,
      std::move(groups), std::move(active),
      protocolCurrentDiffForPage(projection.CurrentDiff, window.entries), latest);
}

protocol::SessionDiffPageEvent SessionDiffPageEventFromPageWithPayloadLimit(
    const data::SessionDiffPage& page, DeltaCursorSnapshot cursor, int maxPayloadBytes,
    const util::Clock& clock) {
  // A page whose diffs come shared beside the record reads them in place: only the page's own
  // diffs are copied, however long the session.
  data::ProjectionSnapshot p;
  int64_t diffCount = 0;
  if (page.AllDiffs) {
    p = page.Record.Projection;
    // Normalizes the projection against the shared diffs without copying them into it, and returns
    // the count to use, as p.Diffs cannot be relied on for it in this case.
    diffCount = NormalizeProjectionSnapshotBesideDiffs(p, *page.AllDiffs);
  } else {
    p = NormalizeProjectionSnapshot(page.Record.Projection);
    diffCount = static_cast<int64_t>(p.Diffs.size());
  }
  snapshotDiffWindow window{page.Diffs, page.DiffStart};
  // Replaces what the builder worked out from the projection with the totals stored with the page.
  // The shrink step hands back an event of its own making, so this runs after it too; otherwise
  // the phone could get totals counted from the projection.
  auto fromPage = [&](protocol::SessionDiffPageEvent& e) {
    e.DiffTotal = page.DiffTotal;
    e.Latest = sessionDeltaKnownFromCounts(page.Latest);
    e.Latest.EventCursor = cursor.LatestCursor;
  };
  protocol::SessionDiffPageEvent e =
      sessionDiffPageEventWithDiffCount(page.Record, p, diffCount, window, cursor);
  stampView(e.Base, clock);
  fromPage(e);
  // Earlier diffs exist unless the page starts at index 0: a start of 20 gives true.
  e.HasMoreBefore = page.DiffStart > 0;
  if (fitsProtocolPayloadBudget(e, maxPayloadBytes)) return e;
  markSessionDiffPagePayloadLimited(e);
  e = shrinkSessionDiffPageToPayloadBudget(std::move(e), window, p, diffCount, cursor,
                                           maxPayloadBytes);
  fromPage(e);
  if (fitsProtocolPayloadBudget(e, maxPayloadBytes)) return e;
  // Last resort: paths, titles and statuses stay, the bodies go.
  stripHistoryContextBodies(e.Diffs);
  if (e.CurrentDiff) {
    // The helper works on a list, so the single diff is moved into a list of one and back, without
    // a copy of its text.
    std::vector<protocol::HistoryContext> one{std::move(*e.CurrentDiff)};
    stripHistoryContextBodies(one);
    e.CurrentDiff = std::move(one.front());
  }
  stripReviewGroupBodies(e.ReviewGroups);
  // The active group is a separate object from those in ReviewGroups and must be stripped on its
  // own.
  if (e.ActiveReviewGroup) {
    std::vector<protocol::ReviewGroup> one{std::move(*e.ActiveReviewGroup)};
    stripReviewGroupBodies(one);
    e.ActiveReviewGroup = std::move(one.front());
  }
  // Returned without another measurement: with the bodies gone there is no smaller form to fall
  // back to here.
  return e;
}

protocol::SessionTerminalExecutionPageEvent sessionTerminalExecutionPageEventFromProjection(
    const data::SessionRecord& record, const data::ProjectionSnapshot& projection,
    const snapshotTerminalExecutionWindow& window, bool includeOutput, DeltaCursorSnapshot cursor) {
  std::vector<protocol::TerminalExecution> items = protocolTerminalExecutions(window.entries);
  // Works on the copied items, so the stored executions keep their output.
  if (!includeOutput) stripTerminalExecutionOutput(items);
  protocol::SessionDeltaKnown latest = sessionDeltaKnownFromProjection(projection);
  latest.EventCursor = cursor.LatestCursor;
  return protocol::NewSessionTerminalExecutionPageEvent(
      record.Summary.ID, std::move(items), window.start,
      static_cast<int64_t>(projection.TerminalExecutions.size()), includeOutput, latest);
}

protocol::SessionTerminalExecutionPageEvent
SessionTerminalExecutionPageEventFromPageWithPayloadLimit(
    const data::SessionTerminalExecutionPage& page, DeltaCursorSnapshot cursor, int maxPayloadBytes,
    const util::Clock& clock) {
  data::ProjectionSnapshot p = NormalizeProjectionSnapshot(page.Record.Projection);
  snapshotTerminalExecutionWindow window{page.TerminalExecutions, page.ExecutionStart};
  // Same rule as for diff pages: the page's stored totals win over those counted from the
  // projection, and are set again after the shrink.
  auto fromPage = [&](protocol::SessionTerminalExecutionPageEvent& e) {
    e.ExecutionTotal = page.ExecutionTotal;
    e.Latest = sessionDeltaKnownFromCounts(page.Latest);
    e.Latest.EventCursor = cursor.LatestCursor;
  };
  protocol::SessionTerminalExecutionPageEvent e = sessionTerminalExecutionPageEventFromProjection(
      page.Record, p, window, page.IncludeOutput, cursor);
  stampView(e.Base, clock);
  fromPage(e);
  e.HasMoreBefore = page.ExecutionStart > 0;
  if (fitsProtocolPayloadBudget(e, maxPayloadBytes)) return e;
  markSessionTerminalExecutionPagePayloadLimited(e);
  e = shrinkSessionTerminalExecutionPageToPayloadBudget(std::move(e), window, page.IncludeOutput, p,
                                                        cursor, maxPayloadBytes);
  fromPage(e);
  if (fitsProtocolPayloadBudget(e, maxPayloadBytes)) return e;
  stripTerminalExecutionOutput(e.TerminalExecutions);
  // Must go with the stripping above, or the empty output would read as a command that printed
  // nothing.
  e.IncludeOutput = false;
  return e;
}

// Returns a copy the caller may strip or change. It compiles only while both names mean the same
// type; if they part, a real conversion is needed here.
std::vector<protocol::TerminalExecution> protocolTerminalExecutions(
    const std::vector<data::TerminalExecution>& items) {
  // The stored and the wire execution are one record: field by field is a copy.
  return items;
}

void stripTerminalExecutionOutput(std::vector<protocol::TerminalExecution>& items) {
  for (auto& x : items) {
    x.Stdout.clear();
    x.Stderr.clear();
  }
}

// Clears the fields that can hold long text and leaves the rest of each item, so the list keeps
// its length and order.
void stripHistoryContextBodies(std::vector<protocol::HistoryContext>& items) {
  for (auto& c : items) {
    c.Diff.clear();
    c.Stack.clear();
    c.Code.clear();
  }
}

void stripReviewGroupBodies(std::vector<protocol::ReviewGroup>& groups) {
  for (auto& g : groups)
    for (auto& f : g.Files) f.Diff.clear();
}

protocol::ContextWindowUsage ToProtocolContextWindowUsage(const data::ContextWindowUsage& usage) {
  return protocol::NormalizeContextWindowUsage(usage);
}

protocol::SessionContext ToProtocolSessionContext(const data::SessionContext& ctx) {
  return util::json::Convert<protocol::SessionContext>(ctx);
}

}  // namespace quarvel::projection
