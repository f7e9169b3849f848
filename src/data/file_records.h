#pragma once
// The shapes of the store's own files: the index, the record file's projection (which holds
// only the keys that do not live in other files), the log-entries header and index, and the
// legacy single-object log-entries file.

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "data/records.h"
#include "util/json.h"
#include "util/json_raw.h"

namespace quarvel::data {

using util::json::RawValue;

// index.json
struct fileIndex {
  std::vector<SessionSummary> Sessions;
  std::vector<std::string> DeletedNativeClaude;
  std::vector<std::string> DeletedNativeCodex;

  bool operator==(const fileIndex&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using M = fileIndex;
    return std::tuple{Field("sessions", &M::Sessions),
                      Field("deletedNativeClaude", &M::DeletedNativeClaude, kOmitEmpty),
                      Field("deletedNativeCodex", &M::DeletedNativeCodex, kOmitEmpty)};
  }
};

// The projection keys that live in other files, as found in a record file of the legacy
// layout. They are kept as JSON text, never decoded into rows, so that a write of the record
// file alone can put them back unchanged until the session is migrated.
struct legacyProjectionKeys {
  RawValue Diffs;
  RawValue CurrentDiff;
  RawValue ReviewGroups;
  RawValue ActiveReviewGroup;
  RawValue LogEntries;
  RawValue RawTerminalByStream;
  RawValue TerminalExecutions;

  bool Any() const {
    return !Diffs.Empty() || !CurrentDiff.Empty() || !ReviewGroups.Empty() ||
           !ActiveReviewGroup.Empty() || !LogEntries.Empty() || !RawTerminalByStream.Empty() ||
           !TerminalExecutions.Empty();
  }
  bool operator==(const legacyProjectionKeys&) const = default;
};

// The projection as the record file holds it: the kept keys, and in the projection's key order
// among them the moved ones as raw JSON (absent in the current layout).
struct projectionLightweightJSON : ProjectionKeptKeys, legacyProjectionKeys {
  legacyProjectionKeys& Moved() { return *this; }
  const legacyProjectionKeys& Moved() const { return *this; }
  static constexpr auto JsonFields() { return projectionFields<projectionLightweightJSON>(); }
};

// The record file read without its rows.
struct sessionRecordLightweight {
  SessionSummary Summary;
  projectionLightweightJSON Projection;
  std::vector<ClientActionRecord> ClientActions;

  static constexpr auto JsonFields() {
    using namespace util::json;
    using M = sessionRecordLightweight;
    return std::tuple{Field("summary", &M::Summary), Field("projection", &M::Projection),
                      Field("clientActions", &M::ClientActions, kOmitEmpty)};
  }
};

inline constexpr int64_t sessionLogEntriesSidecarVersion = 1;

// Line 1 of <id>.log_entries.json.
struct sessionLogEntriesSidecarHeader {
  int64_t Version = 0;
  std::string SessionID;
  int64_t EntryCount = 0;

  static constexpr auto JsonFields() {
    using namespace util::json;
    using M = sessionLogEntriesSidecarHeader;
    return std::tuple{Field("version", &M::Version), Field("sessionId", &M::SessionID),
                      Field("entryCount", &M::EntryCount)};
  }
};

// <id>.log_entries.idx.json
struct sessionLogEntriesIndex {
  int64_t Version = 0;
  std::string SessionID;
  int64_t EntryCount = 0;
  std::vector<int64_t> Offsets;

  bool operator==(const sessionLogEntriesIndex&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using M = sessionLogEntriesIndex;
    return std::tuple{Field("version", &M::Version), Field("sessionId", &M::SessionID),
                      Field("entryCount", &M::EntryCount), Field("offsets", &M::Offsets)};
  }
};

// .<id>.log_entries.tail: a change to the end of the log-entries file, committed before it is
// made in place. This line is followed by the TailLength bytes that replace everything from From
// on; the header then counts EntryCount rows. Device and Inode name the version of the
// log-entries file the change belongs to (a file replaced since makes it stale).
struct logEntriesTailJournal {
  int64_t Version = 0;
  std::string SessionID;
  uint64_t Device = 0;
  uint64_t Inode = 0;
  int64_t From = 0;
  int64_t EntryCount = 0;
  int64_t TailLength = 0;

  static constexpr auto JsonFields() {
    using namespace util::json;
    using M = logEntriesTailJournal;
    return std::tuple{Field("version", &M::Version),
                      Field("sessionId", &M::SessionID),
                      Field("device", &M::Device),
                      Field("inode", &M::Inode),
                      Field("from", &M::From),
                      Field("entryCount", &M::EntryCount),
                      Field("tailLength", &M::TailLength)};
  }
};

// The legacy single-object <id>.log_entries.json; read only to be converted.
struct sessionLogEntriesSidecar {
  std::string SessionID;
  int64_t EntryCount = 0;
  std::vector<SnapshotLogEntry> LogEntries;

  static constexpr auto JsonFields() {
    using namespace util::json;
    using M = sessionLogEntriesSidecar;
    return std::tuple{Field("sessionId", &M::SessionID), Field("entryCount", &M::EntryCount),
                      Field("logEntries", &M::LogEntries, kOmitEmpty)};
  }
};

}  // namespace quarvel::data
