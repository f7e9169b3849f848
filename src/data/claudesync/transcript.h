#pragma once
// An own Claude Code session kept in step with Claude Code's transcript of it, both ways:
// write-back appends the session's new turns to the transcript; the count-based read-back
// returns the transcript rows that follow the ones already imported; the content merge returns
// the transcript rows whose text the stored timeline lacks.
//
// Every one of them holds the transcript's path lock (platform::PathLock) while it reads or
// appends, as the runner's rewrite of the transcript does, so an append never lands in a file
// that a rewrite is about to replace. Lines are appended through one append-mode handle with
// one write per whole line, so Claude Code's own appends never interleave inside a line. A
// session id that is not one plain path element names no file: write-back fails with a WARN
// line and the readers see a missing transcript.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "data/claudesync/env.h"
#include "data/shared_records.h"
#include "util/error.h"

namespace quarvel::data::claudesync {

// One turn to append: "user", "assistant", "ai-title" or "last-prompt".
struct JSONLEvent {
  std::string Type;
  std::string Text;
  std::string Timestamp;  // RFC 3339; may be empty
  bool operator==(const JSONLEvent&) const = default;
};

// The turns of the rows from start on (a negative start counts as 0): a "user" row gives a
// "user" event, a "markdown" row an "assistant" event, each with the trimmed Message (or Text)
// and the row's Timestamp; rows without text and of other kinds are skipped. The second value
// is the number of rows. With an end, only the rows before it count (and the second value is
// the end, at most the number of rows).
std::pair<std::vector<JSONLEvent>, int64_t> ExtractJSONLEvents(
    const std::vector<SnapshotLogEntry>& rows, int64_t start);
std::pair<std::vector<JSONLEvent>, int64_t> ExtractJSONLEvents(
    const std::vector<SnapshotLogEntry>& rows, int64_t start, int64_t end);

// Appends one line per event of a known type to the session's transcript, creating the
// project folder (0755) and the file (0644) when missing; the first line's parent is the uuid
// of the file's last line. Blank cwd or id, or no events: nothing to do. The first failing line
// ends the call; the lines before it stay.
util::Status WriteSessionToJSONL(std::string_view cwd, std::string_view sessionID,
                                 const std::vector<JSONLEvent>& events,
                                 const Env& env = ProcessEnv());

struct JSONLRows {
  std::vector<SnapshotLogEntry> Rows;
  int64_t Count = 0;
};

// The transcript's rows after the first `known` (a negative count counts as 0) and the number
// of rows it holds. A missing transcript, a blank cwd or id: no rows, count 0.
util::Result<JSONLRows> ReadJSONLAppendEntries(std::string_view cwd, std::string_view sessionID,
                                               int64_t known, const Env& env = ProcessEnv());
// The transcript rows whose key (entryDedupKey) neither an existing row nor an earlier kept row
// has, and the count of existing plus kept rows; no rows and count 0 when nothing is new.
util::Result<JSONLRows> MergeJSONLToSession(std::string_view cwd, std::string_view sessionID,
                                            const std::vector<SnapshotLogEntry>& existing,
                                            const Env& env = ProcessEnv());

// ---- Inner steps, used by tests -----------------------------------------------------------

// The uuid of the file's last line (looked for in its last 4096 bytes); empty when there is
// none or anything fails.
std::string readLastUUID(const std::string& path, const Env& env = ProcessEnv());
// The row's kind, ":" and its trimmed Message (or Text) with every run of white space made one
// blank; empty for a row without text.
std::string entryDedupKey(const SnapshotLogEntry& row);
// The 36 characters a message id is drawn from.
inline constexpr std::string_view kMessageIDAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
// "msg_" and 20 characters each drawn uniformly from kMessageIDAlphabet (random bytes of 252
// and above are drawn again, so no character is more likely than another).
std::string newMessageID(const Env& env);

}  // namespace quarvel::data::claudesync
