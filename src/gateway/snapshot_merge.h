#pragma once
// Pure merges of two versions of the same parts of a session's timeline: its rows, its raw
// terminal text by stream and its terminal executions. One version is the base, the other the
// overlay; where both say something the overlay wins, and the base's rows and executions keep
// their places. Every function returns new values and leaves its inputs unchanged.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "data/shared_records.h"
#include "util/time.h"

namespace quarvel::gateway {

// The identity of a row: kind, message, label, timestamp, stream, text, execution id and phase
// as stored, the exit code in decimal (empty when absent) and the context's id, type, message,
// path, title and timestamp (empty without a context), joined by 0x1F. Attachments take no part.
std::string snapshotLogEntryKey(const data::SnapshotLogEntry& row);
// The row's time: its trimmed timestamp, else its context's, whichever first parses as
// RFC 3339; none when neither does.
std::optional<util::Time> snapshotLogEntryTime(const data::SnapshotLogEntry& row);

// The base rows in order, then each overlay row the base lacks. Equal rows are counted: an
// overlay row is taken when the base (and the overlay rows taken before it) holds fewer rows of
// its identity than the overlay has met so far, so a reply given twice stays twice. An empty
// base gives the overlay as it is.
std::vector<data::SnapshotLogEntry> mergeSnapshotLogEntries(
    const std::vector<data::SnapshotLogEntry>& base,
    const std::vector<data::SnapshotLogEntry>& overlay);
// The rows in a stable order of their times: a row goes before another when both have a time
// and its time is earlier; otherwise the earlier input position goes first. That order is not
// consistent when untimed rows lie among timed rows out of order; the result is then the one an
// insertion sort gives: untimed rows keep their places and each run of timed rows between them
// is sorted by time, equal times in input order.
std::vector<data::SnapshotLogEntry> sortSnapshotLogEntriesByTime(
    std::vector<data::SnapshotLogEntry> rows);
// mergeSnapshotLogEntries, then sortSnapshotLogEntriesByTime.
std::vector<data::SnapshotLogEntry> mergeCodexMirrorLogEntries(
    const std::vector<data::SnapshotLogEntry>& base,
    const std::vector<data::SnapshotLogEntry>& overlay);
// Exactly "stdout" and "stderr", each the overlay's text trimmed when not blank, else the
// base's trimmed; other streams are dropped.
std::map<std::string, util::SharedText> mergeRawTerminalByStream(
    const std::map<std::string, util::SharedText>& base,
    const std::map<std::string, util::SharedText>& overlay);
// The base executions in order; an overlay execution whose trimmed id names one of them (the
// last of equal ids) merges into it field by field (overlay's trimmed value when not blank, its
// exit code when present); overlay executions without an id are appended, those with a new id
// are appended and take later overlay executions of that id.
std::vector<data::TerminalExecution> mergeTerminalExecutions(
    const std::vector<data::TerminalExecution>& base,
    const std::vector<data::TerminalExecution>& overlay);

}  // namespace quarvel::gateway
