/*
 * Turns what a phone reports it holds into the event that closes the gap. The record and window
 * builders pick a start row from that report, convert the rows from there on and check the result
 * against the byte budget; the metadata builder sends status alone. All three fill the event
 * through deltaEvent, while the record builder falls back to the bare reload form when appending
 * will not do. No state is kept between calls.
 */
#include "projection/session_delta.h"

#include <utility>

#include "projection/normalizer.h"
#include "projection/payload_budget.h"
#include "projection/review.h"
#include "projection/view_common.h"
#include "util/text.h"

namespace quarvel::projection {

namespace {

// An ID made only of whitespace counts as no ID, so such a session is reported as not resumable.
bool canResume(const protocol::RuntimeMeta& resume) {
  return !util::TrimSpace(resume.ResumeSessionID).empty();
}

// The event with the status keys every builder fills; rows and requiresFullSync as given.
protocol::SessionDeltaEvent deltaEvent(const data::SessionRecord& record,
                                       const data::ProjectionSnapshot& p,
                                       const protocol::SessionDeltaKnown& known,
                                       const protocol::SessionDeltaKnown& latest,
                                       std::vector<protocol::HistoryLogEntry> rows,
                                       bool runtimeAlive, bool requiresFullSync,
                                       const util::Clock& clock) {
  protocol::RuntimeMeta resume = runtimeMetaFromProjection(p);
  // Worked out before the call below, which moves resume away; argument evaluation order is
  // unspecified, so testing it inside the call could read a moved-from value.
  bool resumable = canResume(resume);
  protocol::SessionDeltaEvent e = protocol::NewSessionDeltaEvent(
      record.Summary.ID, ToProtocolSummary(record.Summary), known, latest, std::move(rows), {},
      std::nullopt, {}, std::nullopt, HistoryContextFromSnapshot(p.CurrentStep),
      HistoryContextFromSnapshot(p.LatestError), {}, {},
      ToProtocolContextWindowUsage(p.ContextWindowUsage),
      ToProtocolSessionContext(p.SessionContext), ToProtocolCatalogMetadata(p.SkillCatalogMeta),
      ToProtocolCatalogMetadata(p.MemoryCatalogMeta), resumable, runtimeAlive, std::move(resume),
      requiresFullSync);
  stampView(e.Base, clock);
  return e;
}

std::vector<protocol::HistoryLogEntry> wireRowsFrom(const std::vector<data::SnapshotLogEntry>& rows,
                                                    size_t from) {
  std::vector<protocol::HistoryLogEntry> out;
  // Also keeps the unsigned subtraction below from wrapping. With 15 rows, from 10 yields 5 rows
  // and from 15 yields none.
  if (from >= rows.size()) return out;
  out.reserve(rows.size() - from);
  for (size_t i = from; i < rows.size(); ++i) out.push_back(protocolLogEntry(rows[i]));
  return out;
}

}  // namespace

bool deltaKnownEmpty(const protocol::SessionDeltaKnown& k) {
  return k == protocol::SessionDeltaKnown{};
}

protocol::SessionDeltaEvent sessionDeltaFullSyncEvent(
    const data::SessionRecord& record, const protocol::SessionDeltaKnown& known,
    const protocol::SessionDeltaKnown& latest, const protocol::RuntimeMeta& resumeMeta,
    bool runtimeAlive, std::string_view payloadLimitReason, const util::Clock& clock) {
  // Filled field by field instead of through deltaEvent, so the current step, latest error,
  // context and catalog parts keep their defaults and the reload request stays small.
  protocol::SessionDeltaEvent e;
  e.Base = protocol::NewBaseEvent("session_delta", record.Summary.ID);
  stampView(e.Base, clock);
  e.Summary = ToProtocolSummary(record.Summary);
  e.DeltaBase = known;
  e.Latest = latest;
  e.CanResume = canResume(resumeMeta);
  e.RuntimeAlive = runtimeAlive;
  e.ResumeRuntimeMeta = resumeMeta;
  e.RequiresFullSync = true;
  // A blank reason leaves PayloadLimited false, which tells a plain count mismatch apart from a
  // size limit.
  std::string_view reason = util::TrimSpace(payloadLimitReason);
  if (!reason.empty()) {
    e.PayloadLimited = true;
    e.PayloadLimitReason = std::string(reason);
  }
  return e;
}

bool deltaPayloadExceedsBudget(const protocol::SessionDeltaEvent& event, int maxPayloadBytes,
                               int maxAppendLogEntries) {
  // The row count is compared first because it is cheap; exactly the limit still passes. The byte
  // check has to measure the encoded event.
  if (maxAppendLogEntries > 0 &&
      event.AppendLogEntries.size() > static_cast<size_t>(maxAppendLogEntries))
    return true;
  if (maxPayloadBytes <= 0) return false;
  return !fitsProtocolPayloadBudget(event, maxPayloadBytes);
}

protocol::SessionDeltaEvent SessionDeltaEventFromRecordWithPayloadLimit(
    const data::SessionRecord& record, const protocol::SessionDeltaKnown& known,
    DeltaCursorSnapshot cursor, bool runtimeAlive, int maxPayloadBytes, int maxAppendLogEntries,
    const util::Clock& clock) {
  // Only the rows the phone lacks are converted and copied.
  const std::vector<data::SnapshotLogEntry>& rows = record.Projection.LogEntries;
  auto n = static_cast<int64_t>(rows.size());
  // The rows are stripped before normalizing, so p cannot tell how many there were; n is handed
  // separately to the latest counts.
  data::ProjectionSnapshot p =
      NormalizeProjectionSnapshot(projectionWithoutRows(record.Projection));
  protocol::SessionDeltaKnown latest = sessionDeltaKnownFromProjectionWithLogCount(p, n);
  latest.EventCursor = cursor.LatestCursor;
  protocol::RuntimeMeta resume = runtimeMetaFromProjection(p);

  // A phone that knows nothing gets its own reason here: 121 rows against a limit of 120 end in
  // this branch. A zero row count with a nonzero cursor is not empty and falls to the later limit
  // check.
  if (deltaKnownEmpty(known) && maxAppendLogEntries > 0 && n > maxAppendLogEntries)
    return sessionDeltaFullSyncEvent(record, known, latest, resume, runtimeAlive,
                                     kPayloadLogEntryLimitExceeded, clock);

  int64_t start = known.LogEntryCount;
  // Cursors restart at 1 with every new runtime entry of a session (after a release or a
  // restart), so only an equal cursor says the phone saw every event of this runtime; a larger
  // one is stale and the row count decides.
  if (cursor.LatestCursor > 0 && known.EventCursor == cursor.LatestCursor) start = n;
  // Must come before the cast to size_t, where a negative count would turn into a huge index. A
  // phone claiming 20 of 15 rows holds something else than this timeline, so it reloads, without a
  // reason.
  if (start < 0 || start > n)
    return sessionDeltaFullSyncEvent(record, known, latest, resume, runtimeAlive, "", clock);

  // Tested before any row is converted, so an oversized gap costs no copying. Knowing 1 of 200
  // rows leaves 199, over a limit of 120.
  if (maxAppendLogEntries > 0 && n - start > maxAppendLogEntries)
    return sessionDeltaFullSyncEvent(record, known, latest, resume, runtimeAlive,
                                     kPayloadBudgetExceeded, clock);
  protocol::SessionDeltaEvent e =
      deltaEvent(record, p, known, latest, wireRowsFrom(rows, static_cast<size_t>(start)),
                 runtimeAlive, false, clock);
  // The gap already passed the row limit, so what can still fail here is the byte budget. The
  // built event is then dropped for the bare form.
  if (deltaPayloadExceedsBudget(e, maxPayloadBytes, maxAppendLogEntries))
    return sessionDeltaFullSyncEvent(record, known, latest, resume, runtimeAlive,
                                     kPayloadBudgetExceeded, clock);
  return e;
}

protocol::SessionDeltaEvent SessionDeltaEventFromHistoryWindowWithCounts(
    const data::SessionHistoryWindow& window, const data::SessionProjectionCounts& latestCounts,
    const protocol::SessionDeltaKnown& known, DeltaCursorSnapshot cursor, bool runtimeAlive,
    int maxPayloadBytes, const util::Clock& clock) {
  ProjectionAndWindow pw = projectionAndSnapshotWindowFromSessionHistoryWindow(window);
  const snapshotLogWindow& w = pw.Window;
  protocol::SessionDeltaKnown latest = sessionDeltaKnownFromCounts(latestCounts);
  latest.EventCursor = cursor.LatestCursor;

  int64_t k = known.LogEntryCount;
  // Below w.start there would be a hole between the phone's last row and the window's first; above
  // w.total the phone claims rows that do not exist. With a window from 8 to 40, counts 8 to 40
  // can be bridged.
  bool outOfRange = k < 0 || k > w.total || k < w.start;
  std::vector<protocol::HistoryLogEntry> rows;
  if (!outOfRange) {
    int64_t offset = k - w.start;
    auto count = static_cast<int64_t>(w.entries.size());
    // The total may reach past the rows the window holds, so the offset is capped at their number
    // and yields an empty list.
    if (offset > count) offset = count;
    rows = wireRowsFrom(w.entries, static_cast<size_t>(offset));
  }
  protocol::SessionDeltaEvent e = deltaEvent(pw.Record, pw.Record.Projection, known, latest,
                                             std::move(rows), runtimeAlive, outOfRange, clock);
  if (outOfRange) {
    e.PayloadLimited = true;
    e.PayloadLimitReason = std::string(kHistoryWindowOutOfRange);
    return e;
  }
  // Only the rows are dropped; unlike the record builder's fallback, the event keeps its step,
  // error and context status.
  if (!fitsProtocolPayloadBudget(e, maxPayloadBytes)) {
    e.AppendLogEntries.clear();
    e.RequiresFullSync = true;
    e.PayloadLimited = true;
    e.PayloadLimitReason = std::string(kPayloadBudgetExceeded);
  }
  return e;
}

protocol::SessionDeltaEvent SessionDeltaEventFromRuntimeMetadata(
    const data::SessionRuntimeMetadata& meta, const protocol::SessionDeltaKnown& known,
    DeltaCursorSnapshot cursor, bool runtimeAlive, bool requiresFullSync,
    const util::Clock& clock) {
  data::ProjectionSnapshot p =
      NormalizeProjectionSnapshot(projectionWithoutRows(meta.Record.Projection));
  // The counts come from the stored metadata, not from the projection. The phone's count is not
  // compared with them, and no size limit applies.
  protocol::SessionDeltaKnown latest = sessionDeltaKnownFromCounts(meta.Latest);
  latest.EventCursor = cursor.LatestCursor;
  return deltaEvent(meta.Record, p, known, latest, {}, runtimeAlive, requiresFullSync, clock);
}

}  // namespace quarvel::projection
