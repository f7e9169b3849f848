#pragma once
// The six side files of a session: runtime metadata with the timeline's counts, the session
// context, the session's permission rules, diffs and review groups, raw terminal text, and
// terminal executions. Each holds one domain of the projection so that narrow requests read one
// small file instead of the whole session. Every file starts with "version" and "sessionId";
// a missing file (or one holding neither) is rebuilt from the record file and written at once.
//
// The *Locked functions run with the store's lock held by the caller.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "data/file_store.h"
#include "data/records.h"
#include "util/error.h"
#include "util/json.h"

namespace quarvel::data {

inline constexpr int64_t sessionSideDomainVersion = 1;

// <id>.runtime_meta.json
struct sessionRuntimeMetaSidecar {
  int64_t Version = 0;
  std::string SessionID;
  ControllerSnapshot Controller;
  SessionRuntime Runtime;
  data::ContextWindowUsage ContextWindowUsage;
  std::optional<SnapshotContext> CurrentStep;
  std::optional<SnapshotContext> LatestError;
  CatalogMetadata SkillCatalogMeta;
  CatalogMetadata MemoryCatalogMeta;
  SessionProjectionCounts Counts;

  bool operator==(const sessionRuntimeMetaSidecar&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using M = sessionRuntimeMetaSidecar;
    return std::tuple{Field("version", &M::Version),
                      Field("sessionId", &M::SessionID),
                      Field("controller", &M::Controller),
                      Field("runtime", &M::Runtime),
                      Field("contextWindowUsage", &M::ContextWindowUsage),
                      Field("currentStep", &M::CurrentStep, kOmitEmpty),
                      Field("latestError", &M::LatestError, kOmitEmpty),
                      Field("skillCatalogMeta", &M::SkillCatalogMeta),
                      Field("memoryCatalogMeta", &M::MemoryCatalogMeta),
                      Field("counts", &M::Counts)};
  }
};

// <id>.context.json
struct sessionContextSidecar {
  int64_t Version = 0;
  std::string SessionID;
  data::SessionContext SessionContext;
  bool SessionContextSet = false;

  bool operator==(const sessionContextSidecar&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using M = sessionContextSidecar;
    return std::tuple{Field("version", &M::Version), Field("sessionId", &M::SessionID),
                      Field("sessionContext", &M::SessionContext),
                      Field("sessionContextSet", &M::SessionContextSet, kOmitEmpty)};
  }
};

// <id>.permission.json
struct sessionPermissionSidecar {
  int64_t Version = 0;
  std::string SessionID;
  bool Enabled = false;
  std::vector<PermissionRule> Items;

  bool operator==(const sessionPermissionSidecar&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using M = sessionPermissionSidecar;
    return std::tuple{Field("version", &M::Version), Field("sessionId", &M::SessionID),
                      Field("enabled", &M::Enabled), Field("items", &M::Items, kOmitEmpty)};
  }
};

// <id>.diffs.json
struct sessionDiffSidecar {
  int64_t Version = 0;
  std::string SessionID;
  std::vector<DiffContext> Diffs;
  std::optional<DiffContext> CurrentDiff;
  std::vector<ReviewGroup> ReviewGroups;
  std::optional<ReviewGroup> ActiveReviewGroup;

  bool operator==(const sessionDiffSidecar&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using M = sessionDiffSidecar;
    return std::tuple{Field("version", &M::Version),
                      Field("sessionId", &M::SessionID),
                      Field("diffs", &M::Diffs, kOmitEmpty),
                      Field("currentDiff", &M::CurrentDiff, kOmitEmpty),
                      Field("reviewGroups", &M::ReviewGroups, kOmitEmpty),
                      Field("activeReviewGroup", &M::ActiveReviewGroup, kOmitEmpty)};
  }
};

// <id>.terminal.json
struct sessionTerminalSidecar {
  int64_t Version = 0;
  std::string SessionID;
  std::map<std::string, util::SharedText> RawTerminalByStream;

  bool operator==(const sessionTerminalSidecar&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using M = sessionTerminalSidecar;
    return std::tuple{Field("version", &M::Version), Field("sessionId", &M::SessionID),
                      Field("rawTerminalByStream", &M::RawTerminalByStream, kOmitEmpty)};
  }
};

// <id>.terminal_executions.json
struct sessionTerminalExecutionSidecar {
  int64_t Version = 0;
  std::string SessionID;
  std::vector<data::TerminalExecution> TerminalExecutions;

  bool operator==(const sessionTerminalExecutionSidecar&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using M = sessionTerminalExecutionSidecar;
    return std::tuple{Field("version", &M::Version), Field("sessionId", &M::SessionID),
                      Field("terminalExecutions", &M::TerminalExecutions, kOmitEmpty)};
  }
};

// The six together.
struct sessionProjectionSidecars {
  sessionRuntimeMetaSidecar RuntimeMeta;
  sessionContextSidecar Context;
  sessionPermissionSidecar Permission;
  sessionDiffSidecar Diff;
  sessionTerminalSidecar Terminal;
  sessionTerminalExecutionSidecar TerminalExecution;

  bool operator==(const sessionProjectionSidecars&) const = default;
};

// ---- Plain functions
// -----------------------------------------------------------------------------

// With terminalFrom, the terminal text and executions (and their counts) are terminalFrom's and
// left out of the result: writeProjectionSidecarsLocked writes them from terminalFrom, uncopied.
sessionProjectionSidecars sidecarsFromRecord(const SessionRecord& record,
                                             const ProjectionSnapshot* terminalFrom = nullptr);
// Sizes of the projection with logEntryCount rows (0 when negative); the terminal lengths are
// bytes.
SessionProjectionCounts projectionCounts(int64_t logEntryCount, const ProjectionSnapshot& p);
sessionContextSidecar sessionContextSidecarFromProjection(std::string_view sessionID,
                                                          const ProjectionSnapshot& p);
util::Status validateSessionSidecar(std::string_view sessionID, int64_t version,
                                    std::string_view fileSessionID, std::string_view domain);
void applySidecarsToProjection(ProjectionSnapshot& p, const sessionProjectionSidecars& s);
void applyRuntimeMetaSidecarToProjection(ProjectionSnapshot& p,
                                         const sessionRuntimeMetaSidecar& meta);
void applyDiffSidecarToProjection(ProjectionSnapshot& p, const sessionDiffSidecar& d);
void applyTerminalSidecarToProjection(ProjectionSnapshot& p, const sessionTerminalSidecar& t);
void applyTerminalExecutionSidecarToProjection(ProjectionSnapshot& p,
                                               const sessionTerminalExecutionSidecar& e);
// "stdout" for a blank name; "stdout" and "stderr" in any case and with blanks around them;
// anything else fails with "unsupported terminal stream %q".
util::Result<std::string> normalizeTerminalStream(std::string_view stream);
// Byte bounds [start, end) of a range of content that begin and end on UTF-8 character
// boundaries; limit 0 or below is 65,536 and at most 524,288; never empty while text remains
// after start.
std::pair<int64_t, int64_t> terminalRangeBounds(std::string_view content, int64_t start,
                                                int64_t limit);
// The same for a shared text, looking only at the bytes around the bounds.
std::pair<int64_t, int64_t> terminalTextRangeBounds(const util::SharedText& content, int64_t start,
                                                    int64_t limit);

inline constexpr int64_t kTerminalRangeDefaultLimit = 65536;
inline constexpr int64_t kTerminalRangeMaxLimit = 524288;

// ---- File operations (store lock held)
// -----------------------------------------------------------

util::Status writeProjectionSidecarsLocked(FileStore& s, const StoreLock& lock,
                                           std::string_view sessionID,
                                           const sessionProjectionSidecars& sidecars,
                                           const ProjectionSnapshot* terminalFrom = nullptr);
// The terminal and terminal-execution side files. In a journaled save a file still as this
// store last wrote it gets only its changed end (output grown at the end of stdout, items added,
// changed or removed at the end), written in place through the journal; an unchanged one is
// left alone, neither encoded nor read. Otherwise the file is written whole.
util::Status writeTerminalSideFileLocked(FileStore& s, const StoreLock& lock,
                                         std::string_view sessionID,
                                         const std::map<std::string, util::SharedText>& streams);
util::Status writeTerminalExecutionSideFileLocked(FileStore& s, const StoreLock& lock,
                                                  std::string_view sessionID,
                                                  const std::vector<TerminalExecution>& items);
util::Status writeSessionContextSidecarLocked(FileStore& s, const StoreLock& lock,
                                              std::string_view sessionID,
                                              sessionContextSidecar sidecar);
util::Status writeSessionPermissionSidecarLocked(FileStore& s, const StoreLock& lock,
                                                 std::string_view sessionID,
                                                 sessionPermissionSidecar sidecar);

util::Result<sessionRuntimeMetaSidecar> readSessionRuntimeMetaSidecarLocked(
    FileStore& s, const StoreLock& lock, std::string_view sessionID);
util::Result<sessionContextSidecar> readSessionContextSidecarLocked(FileStore& s,
                                                                    const StoreLock& lock,
                                                                    std::string_view sessionID);
util::Result<sessionPermissionSidecar> readSessionPermissionSidecarLocked(
    FileStore& s, const StoreLock& lock, std::string_view sessionID);
util::Result<sessionDiffSidecar> readSessionDiffSidecarLocked(FileStore& s, const StoreLock& lock,
                                                              std::string_view sessionID);
util::Result<sessionTerminalSidecar> readSessionTerminalSidecarLocked(FileStore& s,
                                                                      const StoreLock& lock,
                                                                      std::string_view sessionID);
util::Result<sessionTerminalExecutionSidecar> readSessionTerminalExecutionSidecarLocked(
    FileStore& s, const StoreLock& lock, std::string_view sessionID);

util::Result<sessionRuntimeMetaSidecar> readOrRebuildSessionRuntimeMetaSidecarLocked(
    FileStore& s, const StoreLock& lock, std::string_view sessionID, const SessionRecord& record);
util::Result<sessionContextSidecar> readOrRebuildSessionContextSidecarLocked(
    FileStore& s, const StoreLock& lock, std::string_view sessionID, const ProjectionSnapshot& p);
util::Result<sessionPermissionSidecar> readOrRebuildSessionPermissionSidecarLocked(
    FileStore& s, const StoreLock& lock, std::string_view sessionID, const ProjectionSnapshot& p);
util::Result<sessionDiffSidecar> readOrRebuildSessionDiffSidecarLocked(
    FileStore& s, const StoreLock& lock, std::string_view sessionID,
    const sessionDiffSidecar& fallback);
// The diff side file shared with the store's cache of decoded files instead of copied (a long
// session holds many diffs, and a page needs a few).
util::Result<std::shared_ptr<const sessionDiffSidecar>> readOrRebuildSharedSessionDiffSidecarLocked(
    FileStore& s, const StoreLock& lock, std::string_view sessionID,
    const sessionDiffSidecar& fallback);
util::Result<sessionTerminalSidecar> readOrRebuildSessionTerminalSidecarLocked(
    FileStore& s, const StoreLock& lock, std::string_view sessionID,
    const sessionTerminalSidecar& fallback);
// The terminal side file shared with the store's cache of decoded files instead of copied (a
// long session's text is megabytes); both streams are present.
util::Result<std::shared_ptr<const sessionTerminalSidecar>>
readOrRebuildSharedSessionTerminalSidecarLocked(FileStore& s, const StoreLock& lock,
                                                std::string_view sessionID,
                                                const sessionTerminalSidecar& fallback);
util::Result<sessionTerminalExecutionSidecar> readOrRebuildSessionTerminalExecutionSidecarLocked(
    FileStore& s, const StoreLock& lock, std::string_view sessionID,
    const sessionTerminalExecutionSidecar& fallback);

// The six built from the full decode of the record file, normalised.
util::Result<sessionProjectionSidecars> sidecarsFromSessionFileLocked(FileStore& s,
                                                                      const StoreLock& lock,
                                                                      std::string_view sessionID);
// All six, rebuilt where missing.
util::Result<sessionProjectionSidecars> readSessionProjectionSidecarsLocked(
    FileStore& s, const StoreLock& lock, std::string_view sessionID);
// The full write of a session whose record is already normalised: the summary derived from the
// timeline (a timeline that gives no preview keeps the record's), then the record file, the
// log-entries file and its index, and the six side files. record takes the derived summary.
// When timeline is given its rows, terminal text and executions are the session's (record then
// holds none of its own).
// keptRows, when not negative, is how many leading rows the log-entries file already holds as
// they are: only the rows after them are written where the store can (see
// FileStore::writeSessionLogEntriesTailLocked).
util::Status writeNormalizedSessionLocked(FileStore& s, const StoreLock& lock,
                                          SessionRecord& record,
                                          const ProjectionSnapshot* timeline = nullptr,
                                          int64_t keptRows = -1);

// The side-file step of the full read: the six applied onto the record's projection.
util::Status hydrateProjectionSideDomainsLocked(FileStore& s, const StoreLock& lock,
                                                SessionRecord& record);

// The light record with the runtime metadata applied and the stored counts.
struct sideDomainRecord {
  SessionRecord Record;
  SessionProjectionCounts Counts;
};
util::Result<sideDomainRecord> readProjectionSideDomainRecordLocked(FileStore& s,
                                                                    const StoreLock& lock,
                                                                    std::string_view sessionID);
// Sets the runtime-meta file's row count; a missing file fails with not-exist.
util::Status updateRuntimeMetaCountLocked(FileStore& s, const StoreLock& lock,
                                          std::string_view sessionID, int64_t logEntryCount);

}  // namespace quarvel::data
