#pragma once
// Payload budgets: the size test of a view event (the byte length of its exact wire JSON,
// measured by the JSON layer's counting mode without building the text), the search for the
// largest newest part of a window that fits, and the ladders of fields and bodies given up in a
// fixed order when the newest part alone is not enough.

#include <cstddef>
#include <functional>
#include <vector>

#include "data/records.h"
#include "projection/history_views.h"
#include "protocol/events.h"
#include "util/json.h"

namespace quarvel::projection {

inline constexpr std::string_view kPayloadBudgetExceeded = "payload_budget_exceeded";

// True without a budget (<= 0); otherwise the whole event, envelope included, encodes to at most
// maxPayloadBytes bytes.
template <class R>
bool fitsProtocolPayloadBudget(const R& event, int maxPayloadBytes) {
  if (maxPayloadBytes <= 0) return true;
  return util::json::EncodedSize(event) <= static_cast<size_t>(maxPayloadBytes);
}

// A cheap estimate without encoding: true as soon as the byte lengths of the rows' texts (their
// contexts' and attachments' texts included) add up to more than the budget.
bool snapshotLogWindowExceedsPayloadBudget(const snapshotLogWindow& window, int maxPayloadBytes);
// The byte lengths of the 23 text fields of a context.
size_t snapshotContextPayloadBytes(const data::SnapshotContext& ctx);

// The result of a newest-suffix search: the kept entries and the new start.
template <class T>
struct ShrunkEntries {
  std::vector<T> entries;
  int64_t start = 0;
};

// The largest count of newest entries whose candidate window fits, by binary search over 0..n
// (about log2(n) + 1 tests); an empty window is returned as it is without a test.
ShrunkEntries<data::SnapshotLogEntry> shrinkSnapshotWindowEntries(
    const snapshotLogWindow& window, const std::function<bool(const snapshotLogWindow&)>& fits);
ShrunkEntries<data::DiffContext> shrinkDiffWindowEntries(
    const snapshotDiffWindow& window, const std::function<bool(const snapshotDiffWindow&)>& fits);
ShrunkEntries<data::TerminalExecution> shrinkTerminalExecutionWindowEntries(
    const snapshotTerminalExecutionWindow& window,
    const std::function<bool(const snapshotTerminalExecutionWindow&)>& fits);

// Sets payloadLimited and the reason "payload_budget_exceeded".
void markSessionHistoryPayloadLimited(protocol::SessionHistoryEvent& event);
void markSessionHistoryPagePayloadLimited(protocol::SessionHistoryPageEvent& event);
void markSessionDiffPagePayloadLimited(protocol::SessionDiffPageEvent& event);
void markSessionTerminalExecutionPagePayloadLimited(
    protocol::SessionTerminalExecutionPageEvent& event);

// The event with the newest rows of the window that fit; logEntryTotal and the other fields
// stay.
protocol::SessionHistoryEvent shrinkSessionHistoryEntriesToPayloadBudget(
    protocol::SessionHistoryEvent event, const snapshotLogWindow& window, int maxPayloadBytes);
protocol::SessionHistoryPageEvent shrinkSessionHistoryPageEntriesToPayloadBudget(
    protocol::SessionHistoryPageEvent event, const snapshotLogWindow& window, int maxPayloadBytes);

// The ladder of the session history: rows; then without current step and latest error; then
// without usage, session context and catalog states; then without rows.
protocol::SessionHistoryEvent shrinkSessionHistoryEventToPayloadBudget(
    protocol::SessionHistoryEvent event, const snapshotLogWindow& window, int maxPayloadBytes);
// The ladder of the history page: rows; then without the resume metadata.
protocol::SessionHistoryPageEvent shrinkSessionHistoryPageEventToPayloadBudget(
    const data::SessionRecord& record, const data::ProjectionSnapshot& projection,
    const snapshotLogWindow& window, int maxPayloadBytes,
    const util::Clock& clock = util::RealClock());

// The newest diffs (executions) of the window that fit, measured on pages built from the
// projection (with diffCount diffs); diffTotal (executionTotal) and latest stay as given.
protocol::SessionDiffPageEvent shrinkSessionDiffPageToPayloadBudget(
    protocol::SessionDiffPageEvent event, const snapshotDiffWindow& window,
    const data::ProjectionSnapshot& projection, int64_t diffCount, DeltaCursorSnapshot cursor,
    int maxPayloadBytes);
protocol::SessionTerminalExecutionPageEvent shrinkSessionTerminalExecutionPageToPayloadBudget(
    protocol::SessionTerminalExecutionPageEvent event,
    const snapshotTerminalExecutionWindow& window, bool includeOutput,
    const data::ProjectionSnapshot& projection, DeltaCursorSnapshot cursor, int maxPayloadBytes);

}  // namespace quarvel::projection
