#pragma once
// The "session_delta" answer to a phone that already holds part of a session: the rows it
// lacks, appended after the ones it holds, with the latest counts and status; or, when the gap
// cannot be bridged by appending rows, a request to reload the session (requiresFullSync), with
// a reason where there is one. Diffs, terminal text and executions are never carried, only
// counted. Pure functions that never fail.

#include <string_view>

#include "data/records.h"
#include "projection/history_views.h"
#include "protocol/events.h"
#include "util/clock.h"

namespace quarvel::projection {

inline constexpr std::string_view kPayloadLogEntryLimitExceeded =
    "payload_log_entry_limit_exceeded";
inline constexpr std::string_view kHistoryWindowOutOfRange = "history_window_out_of_range";

// From a record holding the whole timeline. maxAppendLogEntries <= 0 means no row limit.
protocol::SessionDeltaEvent SessionDeltaEventFromRecordWithPayloadLimit(
    const data::SessionRecord& record, const protocol::SessionDeltaKnown& known,
    DeltaCursorSnapshot cursor, bool runtimeAlive, int maxPayloadBytes, int maxAppendLogEntries,
    const util::Clock& clock = util::RealClock());
// From consecutive rows of the timeline (the newest, as the store read them) and the store's
// current counts. No row limit.
protocol::SessionDeltaEvent SessionDeltaEventFromHistoryWindowWithCounts(
    const data::SessionHistoryWindow& window, const data::SessionProjectionCounts& latestCounts,
    const protocol::SessionDeltaKnown& known, DeltaCursorSnapshot cursor, bool runtimeAlive,
    int maxPayloadBytes, const util::Clock& clock = util::RealClock());
// From the stored runtime metadata alone: no rows; the caller decides requiresFullSync.
protocol::SessionDeltaEvent SessionDeltaEventFromRuntimeMetadata(
    const data::SessionRuntimeMetadata& meta, const protocol::SessionDeltaKnown& known,
    DeltaCursorSnapshot cursor, bool runtimeAlive, bool requiresFullSync,
    const util::Clock& clock = util::RealClock());

// The reload request: summary, base, latest, resume state and requiresFullSync; payloadLimited
// with the trimmed reason when one is given.
protocol::SessionDeltaEvent sessionDeltaFullSyncEvent(const data::SessionRecord& record,
                                                      const protocol::SessionDeltaKnown& known,
                                                      const protocol::SessionDeltaKnown& latest,
                                                      const protocol::RuntimeMeta& resumeMeta,
                                                      bool runtimeAlive,
                                                      std::string_view payloadLimitReason,
                                                      const util::Clock& clock = util::RealClock());
// More appended rows than the row limit (when set), or an encoding over the byte budget.
bool deltaPayloadExceedsBudget(const protocol::SessionDeltaEvent& event, int maxPayloadBytes,
                               int maxAppendLogEntries);
// Every field of known is zero.
bool deltaKnownEmpty(const protocol::SessionDeltaKnown& known);

}  // namespace quarvel::projection
