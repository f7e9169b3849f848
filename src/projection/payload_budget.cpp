/*
 * Cuts history, diff and terminal execution events down until their encoded size fits a byte
 * budget, keeping the newest entries. A binary search over the number of trailing entries drives
 * the cutting, with fitsProtocolPayloadBudget as the size test for whole events. The start
 * position moves forward by the number of entries dropped, so a reader can ask for the older ones
 * next. Events should be marked as limited before the search, because the mark takes up bytes too.
 * If dropping rows isn't enough for a history event or history page, optional fields are emptied
 * and the search runs again over the full window.
 */
#include "projection/payload_budget.h"

#include <utility>

#include "projection/review.h"
#include "projection/view_common.h"
#include "util/text.h"

namespace quarvel::projection {

namespace {

// The largest count in 0..n for which fits holds, assuming fewer entries never make a larger
// event: about log2(n) + 1 tests.
template <class Fits>
size_t largestFittingCount(size_t n, Fits&& fits) {
  // The bounds are signed because high drops to -1 when even a count of 0 doesn't fit. With n = 10
  // and 6 as the largest fit, the counts tried are 5, 8, 6 and 7, and best goes from 5 to 6.
  int64_t low = 0;
  auto high = static_cast<int64_t>(n);
  size_t best = 0;
  while (low <= high) {
    int64_t count = (low + high) / 2;
    if (fits(static_cast<size_t>(count))) {
      best = static_cast<size_t>(count);
      low = count + 1;
    } else {
      high = count - 1;
    }
  }
  // A result of 0 can mean that zero entries fit or that nothing does. Callers that care must test
  // the finished event again.
  return best;
}

// Copies the tail of the list; count must not exceed the number of entries, or the start iterator
// would lie before the beginning.
template <class T>
std::vector<T> lastEntries(const std::vector<T>& entries, size_t count) {
  return std::vector<T>(entries.end() - static_cast<std::ptrdiff_t>(count), entries.end());
}

// The search over a window's entries with candidate windows as copies.
template <class T, class Window, class Fits>
ShrunkEntries<T> shrinkWindow(const Window& window, Fits&& fits) {
  size_t n = window.entries.size();
  // An empty window is returned with its start unchanged and without a call to fits.
  if (n == 0) return {{}, window.start};
  auto nn = static_cast<int64_t>(n);
  size_t best = largestFittingCount(n, [&](size_t count) {
    // Copying the window keeps its other fields, so fits sees a complete window. Entries and start
    // must change together, since the start is the position of the first entry kept.
    Window candidate = window;
    candidate.entries = lastEntries(window.entries, count);
    candidate.start = window.start + nn - static_cast<int64_t>(count);
    return fits(candidate);
  });
  // A window that starts at 100 with 10 entries, 4 of which fit, comes back with the last 4 and
  // start 106.
  return {lastEntries(window.entries, best), window.start + nn - static_cast<int64_t>(best)};
}

// The newest-rows search for an event that carries rows in a list field. The wire rows are
// made once and moved into the event for each size test and back out after it, so a test
// copies nothing; the position fields follow the candidate's start.
template <class Ev, class Row, class SetPosition>
Ev shrinkRowsOfEvent(Ev event, std::vector<Row> Ev::*field, std::vector<Row> rows,
                     int64_t windowStart, int maxPayloadBytes, SetPosition&& setPosition) {
  // The event is taken by value and its list field is refilled from rows, so rows already in that
  // field are dropped. The field pointer and setPosition let events with different types share
  // this search.
  size_t n = rows.size();
  auto nn = static_cast<int64_t>(n);
  auto startFor = [&](size_t count) { return windowStart + nn - static_cast<int64_t>(count); };
  if (n == 0) {
    (event.*field).clear();
    setPosition(event, windowStart);
    return event;
  }
  (event.*field).clear();
  // Each test borrows the last count rows. They have to be back in their old slots before the next
  // test, which may need a longer or shorter tail of the same vector.
  size_t best = largestFittingCount(n, [&](size_t count) {
    auto first = rows.begin() + static_cast<std::ptrdiff_t>(n - count);
    auto& list = event.*field;
    list.assign(std::make_move_iterator(first), std::make_move_iterator(rows.end()));
    // The position is set before measuring, because its digits and the has-more flag are part of
    // the encoded event.
    setPosition(event, startFor(count));
    bool ok = fitsProtocolPayloadBudget(event, maxPayloadBytes);
    // The rows go back to the place they came from, and the size result is held in ok meanwhile.
    // Without this step later tests would measure moved-from rows and the final event could carry
    // emptied ones.
    std::move(list.begin(), list.end(), first);
    list.clear();
    return ok;
  });
  auto first = rows.begin() + static_cast<std::ptrdiff_t>(n - best);
  (event.*field).assign(std::make_move_iterator(first), std::make_move_iterator(rows.end()));
  // The last test may have tried a different count from best, so the position is set once more to
  // match the rows now in the event.
  setPosition(event, startFor(best));
  return event;
}

// Sets the flag and the reason together, so that a limited event says why it was cut.
void markLimited(bool& flag, std::string& reason) {
  flag = true;
  reason = std::string(util::TrimSpace(kPayloadBudgetExceeded));
}

// Adds up raw text lengths without encoding anything. Keys, quotes, escapes and numbers aren't
// counted, so the sum is an estimate and not the encoded size.
size_t rowPayloadBytes(const data::SnapshotLogEntry& r) {
  size_t sum = r.Kind.size() + r.Message.size() + r.Label.size() + r.Timestamp.size() +
               r.Stream.size() + r.Text.size() + r.ExecutionID.size() + r.Phase.size();
  // The context is optional, and a row without one adds nothing for it.
  if (r.Context) sum += snapshotContextPayloadBytes(*r.Context);
  for (const auto& a : r.Attachments)
    sum += a.ID.size() + a.Kind.size() + a.Name.size() + a.MIMEType.size() + a.Path.size() +
           a.PreviewStatus.size() + a.Source.size();
  return sum;
}

}  // namespace

// Counts the context's text by the same raw measure as the rows, the whole diff text included.
size_t snapshotContextPayloadBytes(const data::SnapshotContext& c) {
  return c.ID.size() + c.Type.size() + c.Message.size() + c.Status.size() + c.Trigger.size() +
         c.Target.size() + c.TargetPath.size() + c.Tool.size() + c.Command.size() +
         c.Timestamp.size() + c.Title.size() + c.Stack.size() + c.Code.size() +
         c.RelatedStep.size() + c.Path.size() + c.Diff.size() + c.Lang.size() + c.Source.size() +
         c.SkillName.size() + c.ExecutionID.size() + c.GroupID.size() + c.GroupTitle.size() +
         c.ReviewStatus.size();
}

bool snapshotLogWindowExceedsPayloadBudget(const snapshotLogWindow& window, int maxPayloadBytes) {
  // A budget of zero or less means there is no limit here, and the check also keeps a negative
  // number from turning into a huge size_t.
  if (maxPayloadBytes <= 0) return false;
  auto budget = static_cast<size_t>(maxPayloadBytes);
  size_t sum = 0;
  for (const auto& r : window.entries) {
    sum += rowPayloadBytes(r);
    // Stops at the first row that passes the budget, so a very long window isn't read to its end.
    // Reaching the budget exactly isn't exceeding it: rows of 60 and 40 bytes against 100 give
    // false. A false result doesn't prove that the encoded event fits.
    if (sum > budget) return true;
  }
  return false;
}

ShrunkEntries<data::SnapshotLogEntry> shrinkSnapshotWindowEntries(
    const snapshotLogWindow& window, const std::function<bool(const snapshotLogWindow&)>& fits) {
  // The entry type has to be named because it appears only in the return type of shrinkWindow and
  // can't be deduced from the arguments.
  return shrinkWindow<data::SnapshotLogEntry>(window, fits);
}

ShrunkEntries<data::DiffContext> shrinkDiffWindowEntries(
    const snapshotDiffWindow& window, const std::function<bool(const snapshotDiffWindow&)>& fits) {
  return shrinkWindow<data::DiffContext>(window, fits);
}

ShrunkEntries<data::TerminalExecution> shrinkTerminalExecutionWindowEntries(
    const snapshotTerminalExecutionWindow& window,
    const std::function<bool(const snapshotTerminalExecutionWindow&)>& fits) {
  return shrinkWindow<data::TerminalExecution>(window, fits);
}

void markSessionHistoryPayloadLimited(protocol::SessionHistoryEvent& e) {
  markLimited(e.PayloadLimited, e.PayloadLimitReason);
}
void markSessionHistoryPagePayloadLimited(protocol::SessionHistoryPageEvent& e) {
  markLimited(e.PayloadLimited, e.PayloadLimitReason);
}
void markSessionDiffPagePayloadLimited(protocol::SessionDiffPageEvent& e) {
  markLimited(e.PayloadLimited, e.PayloadLimitReason);
}
void markSessionTerminalExecutionPagePayloadLimited(
    protocol::SessionTerminalExecutionPageEvent& e) {
  markLimited(e.PayloadLimited, e.PayloadLimitReason);
}

protocol::SessionHistoryEvent shrinkSessionHistoryEntriesToPayloadBudget(
    protocol::SessionHistoryEvent event, const snapshotLogWindow& window, int maxPayloadBytes) {
  // The rows are converted to their wire form once, before the search. A start of 0 means the page
  // reaches back to the first row, so nothing more lies before it.
  return shrinkRowsOfEvent(std::move(event), &protocol::SessionHistoryEvent::LogEntries,
                           protocolLogEntries(window.entries), window.start, maxPayloadBytes,
                           [](protocol::SessionHistoryEvent& e, int64_t start) {
                             e.LogEntryStart = start;
                             e.HasMoreBefore = start > 0;
                           });
}

protocol::SessionHistoryPageEvent shrinkSessionHistoryPageEntriesToPayloadBudget(
    protocol::SessionHistoryPageEvent event, const snapshotLogWindow& window, int maxPayloadBytes) {
  return shrinkRowsOfEvent(std::move(event), &protocol::SessionHistoryPageEvent::LogEntries,
                           protocolLogEntries(window.entries), window.start, maxPayloadBytes,
                           [](protocol::SessionHistoryPageEvent& e, int64_t start) {
                             e.LogEntryStart = start;
                             e.HasMoreBefore = start > 0;
                           });
}

// Gives up content in stages, least drastic first, and returns as soon as the event fits. Each
// stage searches the full window again, because the room freed by emptied fields may let rows back
// in that the stage before had to drop.
protocol::SessionHistoryEvent shrinkSessionHistoryEventToPayloadBudget(
    protocol::SessionHistoryEvent event, const snapshotLogWindow& window, int maxPayloadBytes) {
  markSessionHistoryPayloadLimited(event);
  event = shrinkSessionHistoryEntriesToPayloadBudget(std::move(event), window, maxPayloadBytes);
  // The search returns zero rows both when zero is the best fit and when even that is too large;
  // this test tells the two apart.
  if (fitsProtocolPayloadBudget(event, maxPayloadBytes)) return event;

  event.CurrentStep.reset();
  event.LatestError.reset();
  event = shrinkSessionHistoryEntriesToPayloadBudget(std::move(event), window, maxPayloadBytes);
  if (fitsProtocolPayloadBudget(event, maxPayloadBytes)) return event;

  event.ContextWindowUsage = {};
  event.SessionContext = {};
  event.SkillCatalogMeta = {};
  event.MemoryCatalogMeta = {};
  event = shrinkSessionHistoryEntriesToPayloadBudget(std::move(event), window, maxPayloadBytes);
  if (fitsProtocolPayloadBudget(event, maxPayloadBytes)) return event;

  // No rows at all; summary, counts, total and resume state survive.
  event.LogEntries.clear();
  // With no rows kept, the position moves to the end of the window. A window from 40 with 10 rows
  // gives 50, so a reader paging backwards from there still gets those 10 rows.
  event.LogEntryStart = window.start + static_cast<int64_t>(window.entries.size());
  event.HasMoreBefore = event.LogEntryStart > 0;
  event.Diffs.clear();
  event.CurrentDiff.reset();
  event.ReviewGroups.clear();
  event.ActiveReviewGroup.reset();
  event.CurrentStep.reset();
  event.LatestError.reset();
  event.RawTerminalByStream.clear();
  event.TerminalExecutions.clear();
  event.ContextWindowUsage = {};
  event.SessionContext = {};
  event.SkillCatalogMeta = {};
  event.MemoryCatalogMeta = {};
  return event;
}

protocol::SessionHistoryPageEvent shrinkSessionHistoryPageEventToPayloadBudget(
    const data::SessionRecord& record, const data::ProjectionSnapshot& projection,
    const snapshotLogWindow& window, int maxPayloadBytes, const util::Clock& clock) {
  // Built without rows: the search below puts in the ones that fit.
  snapshotLogWindow position{{}, window.start, window.total};
  protocol::SessionHistoryPageEvent page =
      sessionHistoryPageEventFromProjection(record, projection, position);
  // Stamping and marking come before the search, so their bytes are measured and both attempts
  // below start from the same stamped page.
  stampView(page.Base, clock);
  markSessionHistoryPagePayloadLimited(page);
  // The page is passed as a copy here, since the second attempt needs it again; that attempt can
  // then move it.
  protocol::SessionHistoryPageEvent shrunk =
      shrinkSessionHistoryPageEntriesToPayloadBudget(page, window, maxPayloadBytes);
  if (fitsProtocolPayloadBudget(shrunk, maxPayloadBytes)) return shrunk;
  // The resume metadata is the one thing given up on a page. The second search then runs over the
  // whole window again, so it may keep rows that the first one dropped.
  page.ResumeRuntimeMeta = {};
  return shrinkSessionHistoryPageEntriesToPayloadBudget(std::move(page), window, maxPayloadBytes);
}

protocol::SessionDiffPageEvent shrinkSessionDiffPageToPayloadBudget(
    protocol::SessionDiffPageEvent event, const snapshotDiffWindow& window,
    const data::ProjectionSnapshot& projection, int64_t diffCount, DeltaCursorSnapshot cursor,
    int maxPayloadBytes) {
  // The page builder takes a record, so one with just the session id stands in for it. The Base
  // built from it is replaced by the event's own before measuring.
  data::SessionRecord idOnly;
  idOnly.Summary.ID = event.Base.SessionID;
  ShrunkEntries<data::DiffContext> kept =
      shrinkDiffWindowEntries(window, [&](const snapshotDiffWindow& candidate) {
        // The whole page is rebuilt for each candidate, because its groups and current diff depend
        // on which diffs are kept and would change the size.
        protocol::SessionDiffPageEvent c =
            sessionDiffPageEventWithDiffCount(idOnly, projection, diffCount, candidate, cursor);
        c.Base = event.Base;
        // The limit marks are copied from the event so that their bytes count. They have to be set
        // on the event before this call to be measured.
        c.PayloadLimited = event.PayloadLimited;
        c.PayloadLimitReason = event.PayloadLimitReason;
        return fitsProtocolPayloadBudget(c, maxPayloadBytes);
      });
  event.Diffs = protocolDiffContextsFromDiffs(kept.entries);
  event.DiffStart = kept.start;
  event.HasMoreBefore = kept.start > 0;
  // Groups, active group and current diff are derived again from the diffs that were kept, so the
  // page doesn't describe its groups by entries that were cut. The start and has-more flag follow
  // the same kept window.
  event.ReviewGroups = protocolReviewGroupsFromDiffs(kept.entries);
  event.ActiveReviewGroup =
      protocolActiveReviewGroupForPage(projection.ActiveReviewGroup, event.ReviewGroups);
  event.CurrentDiff = protocolCurrentDiffForPage(projection.CurrentDiff, kept.entries);
  return event;
}

protocol::SessionTerminalExecutionPageEvent shrinkSessionTerminalExecutionPageToPayloadBudget(
    protocol::SessionTerminalExecutionPageEvent event,
    const snapshotTerminalExecutionWindow& window, bool includeOutput,
    const data::ProjectionSnapshot& projection, DeltaCursorSnapshot cursor, int maxPayloadBytes) {
  data::SessionRecord idOnly;
  idOnly.Summary.ID = event.Base.SessionID;
  ShrunkEntries<data::TerminalExecution> kept = shrinkTerminalExecutionWindowEntries(
      window, [&](const snapshotTerminalExecutionWindow& candidate) {
        // The candidate is built with the same includeOutput choice as the final page. Measuring
        // with output when it is going to be stripped would drop executions that fit without it.
        protocol::SessionTerminalExecutionPageEvent c =
            sessionTerminalExecutionPageEventFromProjection(idOnly, projection, candidate,
                                                            includeOutput, cursor);
        c.Base = event.Base;
        c.PayloadLimited = event.PayloadLimited;
        c.PayloadLimitReason = event.PayloadLimitReason;
        return fitsProtocolPayloadBudget(c, maxPayloadBytes);
      });
  event.TerminalExecutions = protocolTerminalExecutions(kept.entries);
  // The kept entries come from the stored window, so the conversion above has to be followed by
  // this strip when the caller asked for no output.
  if (!includeOutput) stripTerminalExecutionOutput(event.TerminalExecutions);
  event.ExecutionStart = kept.start;
  event.HasMoreBefore = kept.start > 0;
  return event;
}

}  // namespace quarvel::projection
