#include "data/side_files.h"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>

#include "data/normalize.h"
#include "data/titles.h"
#include "util/json_raw.h"
#include "util/quote.h"
#include "util/text.h"

namespace quarvel::data {

using util::Error;
using util::Fail;
using util::Ok;
using util::Result;
using util::Status;
using util::Wrap;

namespace {

// What each side file is called in its messages, and the labels of its reads and writes.
struct sideFileKind {
  std::optional<std::string> (FileStore::*path)(std::string_view) const;
  std::string_view readLabel;
  std::string_view decodeLabel;
  std::string_view encodeLabel;
  std::string_view domain;
};

constexpr sideFileKind kRuntimeMetaFile{
    &FileStore::sessionRuntimeMetaPath, "read session runtime metadata sidecar",
    "decode session runtime metadata sidecar", "encode session runtime metadata sidecar",
    "runtime metadata"};
constexpr sideFileKind kContextFile{&FileStore::sessionContextPath, "read session context sidecar",
                                    "decode session context sidecar",
                                    "encode session context sidecar", "context"};
constexpr sideFileKind kPermissionFile{
    &FileStore::sessionPermissionPath, "read session permission sidecar",
    "decode session permission sidecar", "encode session permission sidecar", "permission"};
constexpr sideFileKind kDiffFile{&FileStore::sessionDiffsPath, "read session diff sidecar",
                                 "decode session diff sidecar", "encode session diff sidecar",
                                 "diff"};
constexpr sideFileKind kTerminalFile{
    &FileStore::sessionTerminalPath, "read session terminal sidecar",
    "decode session terminal sidecar", "encode session terminal sidecar", "terminal"};
constexpr sideFileKind kTerminalExecutionFile{
    &FileStore::sessionTerminalExecutionsPath, "read session terminal execution sidecar",
    "decode session terminal execution sidecar", "encode session terminal execution sidecar",
    "terminal execution"};

// Strict read and check of one side file, shared with the decoded-file cache: a side file read
// before and unchanged since is not decoded again, nor copied.
template <class T>
Result<std::shared_ptr<const T>> readSharedSideFile(FileStore& s, const StoreLock& lock,
                                                    std::string_view sessionID,
                                                    const sideFileKind& kind) {
  auto path = (s.*kind.path)(sessionID);
  if (!path) return Fail(Wrap(kind.readLabel, Error::Of(util::kErrNotExist)));
  auto before = s.fs().Stat(*path);
  if (before) {
    if (auto cached = s.decodedFileLocked<T>(lock, *path, before->Identity())) return cached;
  }
  auto value = std::make_shared<T>();
  if (auto st = s.readStrictJSONFileLocked(lock, *path, *value, kind.readLabel, kind.decodeLabel);
      !st)
    return Fail(st.error());
  if (auto st = validateSessionSidecar(sessionID, value->Version, value->SessionID, kind.domain);
      !st)
    return Fail(st.error());
  auto after = s.fs().Stat(*path);
  if (before && after && before->Identity() == after->Identity())
    s.rememberDecodedFileLocked(lock, *path, after->Identity(), value);
  return std::shared_ptr<const T>(std::move(value));
}

// The same as the caller's own copy.
template <class T>
Result<T> readSideFile(FileStore& s, const StoreLock& lock, std::string_view sessionID,
                       const sideFileKind& kind) {
  auto shared = readSharedSideFile<T>(s, lock, sessionID, kind);
  if (!shared) return Fail(shared.error());
  return T(**shared);
}

template <class T>
Status writeSideFile(FileStore& s, const StoreLock& lock, std::string_view sessionID,
                     const T& value, const sideFileKind& kind) {
  auto path = (s.*kind.path)(sessionID);
  if (!path) return Fail("session id is not a plain file name: " + util::Quote(sessionID));
  return s.writeJSONFileLocked(lock, *path, value, kind.encodeLabel);
}

void ensureTerminalStreams(std::map<std::string, std::string>& streams) {
  streams.try_emplace("stdout");
  streams.try_emplace("stderr");
}

template <class T>
void stamp(T& sidecar, std::string_view sessionID) {
  sidecar.Version = sessionSideDomainVersion;
  sidecar.SessionID = util::TrimSpaceCopy(sessionID);
}

// The record file holds moved keys (legacy layout) worth writing back with the record.
legacyProjectionKeys movedKeysOf(const ProjectionSnapshot& p) {
  using util::json::RawValue;
  legacyProjectionKeys k;
  if (!p.Diffs.empty()) k.Diffs = RawValue::Encoding(p.Diffs);
  if (p.CurrentDiff) k.CurrentDiff = RawValue::Encoding(*p.CurrentDiff);
  if (!p.ReviewGroups.empty()) k.ReviewGroups = RawValue::Encoding(p.ReviewGroups);
  if (p.ActiveReviewGroup) k.ActiveReviewGroup = RawValue::Encoding(*p.ActiveReviewGroup);
  if (!p.LogEntries.empty()) k.LogEntries = RawValue::Encoding(p.LogEntries);
  for (const auto& [stream, text] : p.RawTerminalByStream) {
    if (!text.empty()) {
      k.RawTerminalByStream = RawValue::Encoding(p.RawTerminalByStream);
      break;
    }
  }
  if (!p.TerminalExecutions.empty())
    k.TerminalExecutions = RawValue::Encoding(p.TerminalExecutions);
  return k;
}

}  // namespace

// ---- Plain functions
// -----------------------------------------------------------------------------

SessionProjectionCounts projectionCounts(int64_t logEntryCount, const ProjectionSnapshot& p) {
  // Normalising the projection changes none of the counted lists or texts (it only adds the
  // two stream keys, empty), so the counts are taken from it directly.
  SessionProjectionCounts c;
  c.LogEntryCount = logEntryCount < 0 ? 0 : logEntryCount;
  c.DiffCount = static_cast<int64_t>(p.Diffs.size());
  c.TerminalExecutionCount = static_cast<int64_t>(p.TerminalExecutions.size());
  if (auto it = p.RawTerminalByStream.find("stdout"); it != p.RawTerminalByStream.end())
    c.TerminalStdoutLength = static_cast<int64_t>(it->second.size());
  if (auto it = p.RawTerminalByStream.find("stderr"); it != p.RawTerminalByStream.end())
    c.TerminalStderrLength = static_cast<int64_t>(it->second.size());
  return c;
}

sessionProjectionSidecars sidecarsFromRecord(const SessionRecord& record) {
  const auto& p = record.Projection;
  const std::string& id = record.Summary.ID;
  sessionProjectionSidecars out;

  auto& meta = out.RuntimeMeta;
  meta.Version = sessionSideDomainVersion;
  meta.SessionID = id;
  meta.Controller = p.Controller;
  meta.Runtime = p.Runtime;
  meta.ContextWindowUsage = p.ContextWindowUsage;
  meta.CurrentStep = p.CurrentStep;
  meta.LatestError = p.LatestError;
  meta.SkillCatalogMeta = p.SkillCatalogMeta;
  meta.MemoryCatalogMeta = p.MemoryCatalogMeta;
  meta.Counts = projectionCounts(record.Summary.EntryCount, p);

  out.Context.Version = sessionSideDomainVersion;
  out.Context.SessionID = id;
  out.Context.SessionContext = p.SessionContext;
  out.Context.SessionContextSet = p.SessionContextSet;

  out.Permission.Version = sessionSideDomainVersion;
  out.Permission.SessionID = id;
  out.Permission.Enabled = p.PermissionRulesEnabled;
  out.Permission.Items = p.PermissionRules;

  out.Diff.Version = sessionSideDomainVersion;
  out.Diff.SessionID = id;
  out.Diff.Diffs = p.Diffs;
  out.Diff.CurrentDiff = p.CurrentDiff;
  out.Diff.ReviewGroups = p.ReviewGroups;
  out.Diff.ActiveReviewGroup = p.ActiveReviewGroup;

  out.Terminal.Version = sessionSideDomainVersion;
  out.Terminal.SessionID = id;
  out.Terminal.RawTerminalByStream = p.RawTerminalByStream;

  out.TerminalExecution.Version = sessionSideDomainVersion;
  out.TerminalExecution.SessionID = id;
  out.TerminalExecution.TerminalExecutions = p.TerminalExecutions;
  return out;
}

sessionContextSidecar sessionContextSidecarFromProjection(std::string_view sessionID,
                                                          const ProjectionSnapshot& p) {
  sessionContextSidecar out;
  stamp(out, sessionID);
  out.SessionContext = normalizeSessionContext(p.SessionContext);
  out.SessionContextSet = p.SessionContextSet || out.SessionContext.Configured;
  return out;
}

Status validateSessionSidecar(std::string_view sessionID, int64_t version,
                              std::string_view fileSessionID, std::string_view domain) {
  if (version == 0 && util::TrimSpace(fileSessionID).empty())
    return Fail(Wrap(fmt::format("session {} sidecar missing for {}", domain, sessionID),
                     Error::Of(util::kErrNotExist)));
  if (version == sessionSideDomainVersion) {
    if (util::TrimSpace(fileSessionID) == util::TrimSpace(sessionID)) return Ok();
    return Fail(
        fmt::format("session {} sidecar belongs to {}, not {}", domain, fileSessionID, sessionID));
  }
  return Fail(fmt::format("unsupported session {} sidecar version: {}", domain, version));
}

void applyRuntimeMetaSidecarToProjection(ProjectionSnapshot& p,
                                         const sessionRuntimeMetaSidecar& meta) {
  p.Controller = meta.Controller;
  p.Runtime = meta.Runtime;
  const auto& usage = meta.ContextWindowUsage;
  if (usage.TokenLimit <= 0) {
    p.ContextWindowUsage = {};
  } else {
    p.ContextWindowUsage.TokenLimit = usage.TokenLimit;
    p.ContextWindowUsage.TokensUsed = std::clamp<int64_t>(usage.TokensUsed, 0, usage.TokenLimit);
  }
  p.CurrentStep = meta.CurrentStep;
  p.LatestError = meta.LatestError;
  auto withDefaults = [](CatalogMetadata m, std::string_view domain) {
    if (m.Domain.empty()) m.Domain = domain;
    if (m.SourceOfTruth.empty()) m.SourceOfTruth = "claude";
    if (m.SyncState.empty()) m.SyncState = "idle";
    return m;
  };
  p.SkillCatalogMeta = withDefaults(meta.SkillCatalogMeta, "skill");
  p.MemoryCatalogMeta = withDefaults(meta.MemoryCatalogMeta, "memory");
}

void applyDiffSidecarToProjection(ProjectionSnapshot& p, const sessionDiffSidecar& d) {
  p.Diffs = d.Diffs;
  p.CurrentDiff = d.CurrentDiff;
  p.ReviewGroups = d.ReviewGroups;
  p.ActiveReviewGroup = d.ActiveReviewGroup;
}

void applyTerminalSidecarToProjection(ProjectionSnapshot& p, const sessionTerminalSidecar& t) {
  p.RawTerminalByStream = t.RawTerminalByStream;
}

void applyTerminalExecutionSidecarToProjection(ProjectionSnapshot& p,
                                               const sessionTerminalExecutionSidecar& e) {
  p.TerminalExecutions = e.TerminalExecutions;
}

void applySidecarsToProjection(ProjectionSnapshot& p, const sessionProjectionSidecars& s) {
  applyRuntimeMetaSidecarToProjection(p, s.RuntimeMeta);
  p.SessionContext = normalizeSessionContext(s.Context.SessionContext);
  p.SessionContextSet = s.Context.SessionContextSet;
  p.PermissionRulesEnabled = s.Permission.Enabled;
  p.PermissionRules = normalizePermissionRules(s.Permission.Items);
  applyDiffSidecarToProjection(p, s.Diff);
  applyTerminalSidecarToProjection(p, s.Terminal);
  applyTerminalExecutionSidecarToProjection(p, s.TerminalExecution);
  // The rows are left as they are; normalising them here would only repeat the full read's
  // own final normalisation.
  std::vector<SnapshotLogEntry> rows = std::move(p.LogEntries);
  p.LogEntries.clear();
  p = normalizeProjection(std::move(p));
  p.LogEntries = std::move(rows);
}

Result<std::string> normalizeTerminalStream(std::string_view stream) {
  std::string name = util::ToLower(util::TrimSpace(stream));
  if (name.empty()) return std::string("stdout");
  if (name == "stdout" || name == "stderr") return name;
  return Fail(fmt::format("unsupported terminal stream {}", util::Quote(stream)));
}

std::pair<int64_t, int64_t> terminalRangeBounds(std::string_view content, int64_t start,
                                                int64_t limit) {
  const int64_t n = static_cast<int64_t>(content.size());
  auto continuation = [&](int64_t i) {
    return (static_cast<unsigned char>(content[static_cast<size_t>(i)]) & 0xC0) == 0x80;
  };
  start = std::clamp<int64_t>(start, 0, n);
  if (limit <= 0) limit = kTerminalRangeDefaultLimit;
  if (limit > kTerminalRangeMaxLimit) limit = kTerminalRangeMaxLimit;
  int64_t end = std::min(start + limit, n);
  while (start < n && continuation(start)) ++start;
  while (end > start && end < n && continuation(end)) --end;
  if (end < start) end = start;
  if (end == start && start < n) {
    size_t len = util::ValidRuneLength(content, static_cast<size_t>(start));
    end = start + static_cast<int64_t>(len == 0 ? 1 : len);
  }
  return {start, end};
}

// ---- Writers
// -------------------------------------------------------------------------------------

Status writeSessionContextSidecarLocked(FileStore& s, const StoreLock& lock,
                                        std::string_view sessionID, sessionContextSidecar sidecar) {
  stamp(sidecar, sessionID);
  sidecar.SessionContext = normalizeSessionContext(std::move(sidecar.SessionContext));
  sidecar.SessionContextSet = sidecar.SessionContextSet || sidecar.SessionContext.Configured;
  return writeSideFile(s, lock, sessionID, sidecar, kContextFile);
}

Status writeSessionPermissionSidecarLocked(FileStore& s, const StoreLock& lock,
                                           std::string_view sessionID,
                                           sessionPermissionSidecar sidecar) {
  stamp(sidecar, sessionID);
  sidecar.Items = normalizePermissionRules(sidecar.Items);
  return writeSideFile(s, lock, sessionID, sidecar, kPermissionFile);
}

Status writeProjectionSidecarsLocked(FileStore& s, const StoreLock& lock,
                                     std::string_view sessionID,
                                     const sessionProjectionSidecars& sidecars) {
  if (auto st = writeSideFile(s, lock, sessionID, sidecars.RuntimeMeta, kRuntimeMetaFile); !st)
    return st;
  if (auto st = writeSessionContextSidecarLocked(s, lock, sessionID, sidecars.Context); !st)
    return st;
  if (auto st = writeSessionPermissionSidecarLocked(s, lock, sessionID, sidecars.Permission); !st)
    return st;
  if (auto st = writeSideFile(s, lock, sessionID, sidecars.Diff, kDiffFile); !st) return st;
  if (auto st = writeSideFile(s, lock, sessionID, sidecars.Terminal, kTerminalFile); !st) return st;
  return writeSideFile(s, lock, sessionID, sidecars.TerminalExecution, kTerminalExecutionFile);
}

// ---- Readers
// -------------------------------------------------------------------------------------

Result<sessionRuntimeMetaSidecar> readSessionRuntimeMetaSidecarLocked(FileStore& s,
                                                                      const StoreLock& lock,
                                                                      std::string_view sessionID) {
  auto v = readSideFile<sessionRuntimeMetaSidecar>(s, lock, sessionID, kRuntimeMetaFile);
  if (v && v->Counts.LogEntryCount < 0) v->Counts.LogEntryCount = 0;
  return v;
}

Result<sessionContextSidecar> readSessionContextSidecarLocked(FileStore& s, const StoreLock& lock,
                                                              std::string_view sessionID) {
  auto v = readSideFile<sessionContextSidecar>(s, lock, sessionID, kContextFile);
  if (v) v->SessionContext = normalizeSessionContext(std::move(v->SessionContext));
  return v;
}

Result<sessionPermissionSidecar> readSessionPermissionSidecarLocked(FileStore& s,
                                                                    const StoreLock& lock,
                                                                    std::string_view sessionID) {
  auto v = readSideFile<sessionPermissionSidecar>(s, lock, sessionID, kPermissionFile);
  if (v) v->Items = normalizePermissionRules(v->Items);
  return v;
}

Result<sessionDiffSidecar> readSessionDiffSidecarLocked(FileStore& s, const StoreLock& lock,
                                                        std::string_view sessionID) {
  return readSideFile<sessionDiffSidecar>(s, lock, sessionID, kDiffFile);
}

Result<sessionTerminalSidecar> readSessionTerminalSidecarLocked(FileStore& s, const StoreLock& lock,
                                                                std::string_view sessionID) {
  auto v = readSideFile<sessionTerminalSidecar>(s, lock, sessionID, kTerminalFile);
  if (v) ensureTerminalStreams(v->RawTerminalByStream);
  return v;
}

Result<sessionTerminalExecutionSidecar> readSessionTerminalExecutionSidecarLocked(
    FileStore& s, const StoreLock& lock, std::string_view sessionID) {
  return readSideFile<sessionTerminalExecutionSidecar>(s, lock, sessionID, kTerminalExecutionFile);
}

// ---- Read or rebuild
// -----------------------------------------------------------------------------

Result<sessionProjectionSidecars> sidecarsFromSessionFileLocked(FileStore& s, const StoreLock& lock,
                                                                std::string_view sessionID) {
  // A record file of the current layout holds no rows: normalising it fully would derive a row
  // count of 0 (and drop the stored preview), so such a file is normalised lightly and keeps
  // its stored count. A legacy file with embedded rows is normalised fully.
  auto record = s.readSessionIndexRecordLocked(lock, sessionID);
  if (!record) return Fail(record.error());
  return sidecarsFromRecord(*record);
}

Result<sessionRuntimeMetaSidecar> readOrRebuildSessionRuntimeMetaSidecarLocked(
    FileStore& s, const StoreLock& lock, std::string_view sessionID, const SessionRecord& record) {
  auto v = readSessionRuntimeMetaSidecarLocked(s, lock, sessionID);
  if (v || !util::IsNotExist(v.error())) return v;
  auto fromFile = sidecarsFromSessionFileLocked(s, lock, sessionID);
  sessionRuntimeMetaSidecar rebuilt =
      fromFile ? std::move(fromFile->RuntimeMeta) : sidecarsFromRecord(record).RuntimeMeta;
  if (auto st = writeSideFile(s, lock, sessionID, rebuilt, kRuntimeMetaFile); !st)
    return Fail(st.error());
  return rebuilt;
}

Result<sessionContextSidecar> readOrRebuildSessionContextSidecarLocked(
    FileStore& s, const StoreLock& lock, std::string_view sessionID, const ProjectionSnapshot& p) {
  auto v = readSessionContextSidecarLocked(s, lock, sessionID);
  if (v || !util::IsNotExist(v.error())) return v;
  sessionContextSidecar rebuilt = sessionContextSidecarFromProjection(sessionID, p);
  if (auto st = writeSessionContextSidecarLocked(s, lock, sessionID, rebuilt); !st)
    return Fail(st.error());
  return rebuilt;
}

Result<sessionPermissionSidecar> readOrRebuildSessionPermissionSidecarLocked(
    FileStore& s, const StoreLock& lock, std::string_view sessionID, const ProjectionSnapshot& p) {
  auto v = readSessionPermissionSidecarLocked(s, lock, sessionID);
  if (v || !util::IsNotExist(v.error())) return v;
  sessionPermissionSidecar rebuilt;
  stamp(rebuilt, sessionID);
  rebuilt.Enabled = p.PermissionRulesEnabled;
  rebuilt.Items = normalizePermissionRules(p.PermissionRules);
  if (auto st = writeSessionPermissionSidecarLocked(s, lock, sessionID, rebuilt); !st)
    return Fail(st.error());
  return rebuilt;
}

namespace {

// The shared rebuild of the diffs, terminal and executions files: from the full decode of the
// record file, else from the fallback.
template <class T>
Result<T> rebuildFromRecordFile(FileStore& s, const StoreLock& lock, std::string_view sessionID,
                                const T& fallback, T sessionProjectionSidecars::*member,
                                const sideFileKind& kind,
                                std::type_identity_t<void (*)(T&)> finish) {
  auto fromFile = sidecarsFromSessionFileLocked(s, lock, sessionID);
  T rebuilt = fromFile ? std::move((*fromFile).*member) : fallback;
  stamp(rebuilt, sessionID);
  if (finish) finish(rebuilt);
  if (auto st = writeSideFile(s, lock, sessionID, rebuilt, kind); !st) return Fail(st.error());
  return rebuilt;
}

}  // namespace

Result<sessionDiffSidecar> readOrRebuildSessionDiffSidecarLocked(
    FileStore& s, const StoreLock& lock, std::string_view sessionID,
    const sessionDiffSidecar& fallback) {
  auto v = readSessionDiffSidecarLocked(s, lock, sessionID);
  if (v || !util::IsNotExist(v.error())) return v;
  return rebuildFromRecordFile(s, lock, sessionID, fallback, &sessionProjectionSidecars::Diff,
                               kDiffFile, nullptr);
}

Result<std::shared_ptr<const sessionDiffSidecar>> readOrRebuildSharedSessionDiffSidecarLocked(
    FileStore& s, const StoreLock& lock, std::string_view sessionID,
    const sessionDiffSidecar& fallback) {
  auto v = readSharedSideFile<sessionDiffSidecar>(s, lock, sessionID, kDiffFile);
  if (v || !util::IsNotExist(v.error())) return v;
  auto rebuilt = readOrRebuildSessionDiffSidecarLocked(s, lock, sessionID, fallback);
  if (!rebuilt) return Fail(rebuilt.error());
  return std::shared_ptr<const sessionDiffSidecar>(
      std::make_shared<sessionDiffSidecar>(std::move(*rebuilt)));
}

Result<sessionTerminalSidecar> readOrRebuildSessionTerminalSidecarLocked(
    FileStore& s, const StoreLock& lock, std::string_view sessionID,
    const sessionTerminalSidecar& fallback) {
  auto v = readSessionTerminalSidecarLocked(s, lock, sessionID);
  if (v || !util::IsNotExist(v.error())) return v;
  return rebuildFromRecordFile(
      s, lock, sessionID, fallback, &sessionProjectionSidecars::Terminal, kTerminalFile,
      +[](sessionTerminalSidecar& t) { ensureTerminalStreams(t.RawTerminalByStream); });
}

Result<std::shared_ptr<const sessionTerminalSidecar>>
readOrRebuildSharedSessionTerminalSidecarLocked(FileStore& s, const StoreLock& lock,
                                                std::string_view sessionID,
                                                const sessionTerminalSidecar& fallback) {
  auto v = readSharedSideFile<sessionTerminalSidecar>(s, lock, sessionID, kTerminalFile);
  if (v) {
    const auto& streams = (*v)->RawTerminalByStream;
    if (streams.contains("stdout") && streams.contains("stderr")) return v;
    // A file without both streams (written by hand, or by an older server) gets them in a
    // copy of its own.
    auto fixed = std::make_shared<sessionTerminalSidecar>(**v);
    ensureTerminalStreams(fixed->RawTerminalByStream);
    return std::shared_ptr<const sessionTerminalSidecar>(std::move(fixed));
  }
  if (!util::IsNotExist(v.error())) return Fail(v.error());
  auto rebuilt = readOrRebuildSessionTerminalSidecarLocked(s, lock, sessionID, fallback);
  if (!rebuilt) return Fail(rebuilt.error());
  return std::shared_ptr<const sessionTerminalSidecar>(
      std::make_shared<sessionTerminalSidecar>(std::move(*rebuilt)));
}

Result<sessionTerminalExecutionSidecar> readOrRebuildSessionTerminalExecutionSidecarLocked(
    FileStore& s, const StoreLock& lock, std::string_view sessionID,
    const sessionTerminalExecutionSidecar& fallback) {
  auto v = readSessionTerminalExecutionSidecarLocked(s, lock, sessionID);
  if (v || !util::IsNotExist(v.error())) return v;
  return rebuildFromRecordFile(s, lock, sessionID, fallback,
                               &sessionProjectionSidecars::TerminalExecution,
                               kTerminalExecutionFile, nullptr);
}

Result<sessionProjectionSidecars> readSessionProjectionSidecarsLocked(FileStore& s,
                                                                      const StoreLock& lock,
                                                                      std::string_view sessionID) {
  auto light = s.readSessionWithoutLogEntriesLocked(lock, sessionID);
  if (!light) return Fail(light.error());
  sessionProjectionSidecars fallback = sidecarsFromRecord(*light);
  sessionProjectionSidecars out;
  auto meta = readOrRebuildSessionRuntimeMetaSidecarLocked(s, lock, sessionID, *light);
  if (!meta) return Fail(meta.error());
  out.RuntimeMeta = std::move(*meta);
  auto context = readOrRebuildSessionContextSidecarLocked(s, lock, sessionID, light->Projection);
  if (!context) return Fail(context.error());
  out.Context = std::move(*context);
  auto permission =
      readOrRebuildSessionPermissionSidecarLocked(s, lock, sessionID, light->Projection);
  if (!permission) return Fail(permission.error());
  out.Permission = std::move(*permission);
  auto diff = readOrRebuildSessionDiffSidecarLocked(s, lock, sessionID, fallback.Diff);
  if (!diff) return Fail(diff.error());
  out.Diff = std::move(*diff);
  auto terminal = readOrRebuildSessionTerminalSidecarLocked(s, lock, sessionID, fallback.Terminal);
  if (!terminal) return Fail(terminal.error());
  out.Terminal = std::move(*terminal);
  auto executions = readOrRebuildSessionTerminalExecutionSidecarLocked(s, lock, sessionID,
                                                                       fallback.TerminalExecution);
  if (!executions) return Fail(executions.error());
  out.TerminalExecution = std::move(*executions);
  return out;
}

Status writeNormalizedSessionLocked(FileStore& s, const StoreLock& lock, SessionRecord& record,
                                    const ProjectionSnapshot* timeline, int64_t keptRows) {
  const ProjectionSnapshot& rows = timeline ? *timeline : record.Projection;
  std::string preview = record.Summary.LastPreview;
  record.Summary = deriveProjectionSummary(std::move(record.Summary), rows, s.clock().Now().UTC());
  if (record.Summary.LastPreview.empty()) record.Summary.LastPreview = std::move(preview);
  sessionProjectionSidecars sidecars = sidecarsFromRecord(record);
  if (auto st = s.writeSessionRecordOnlyLocked(lock, record); !st) return st;
  bool written = false;
  if (keptRows >= 0 && keptRows <= static_cast<int64_t>(rows.LogEntries.size())) {
    auto tail = s.writeSessionLogEntriesTailLocked(
        lock, record.Summary.ID, keptRows,
        std::span(rows.LogEntries).subspan(static_cast<size_t>(keptRows)));
    if (!tail) return Fail(tail.error());
    written = *tail;
  }
  if (!written) {
    if (auto st = s.writeSessionLogEntriesLocked(lock, record.Summary.ID, rows.LogEntries); !st)
      return st;
  }
  return writeProjectionSidecarsLocked(s, lock, record.Summary.ID, sidecars);
}

Status hydrateProjectionSideDomainsLocked(FileStore& s, const StoreLock& lock,
                                          SessionRecord& record) {
  auto sidecars = readSessionProjectionSidecarsLocked(s, lock, record.Summary.ID);
  if (sidecars) {
    applySidecarsToProjection(record.Projection, *sidecars);
    return Ok();
  }
  if (!util::IsNotExist(sidecars.error())) return Fail(sidecars.error());
  std::vector<SnapshotLogEntry> rows = std::move(record.Projection.LogEntries);
  record.Projection.LogEntries.clear();
  record.Projection = normalizeProjection(std::move(record.Projection));
  record.Projection.LogEntries = std::move(rows);
  if (auto st =
          writeProjectionSidecarsLocked(s, lock, record.Summary.ID, sidecarsFromRecord(record));
      !st)
    return st;
  // Rows a legacy record file still embeds stay in it until the full read has moved them to
  // the log-entries file.
  legacyProjectionKeys keep = movedKeysOf(record.Projection);
  return s.writeSessionRecordOnlyLocked(lock, record, keep.Any() ? &keep : nullptr);
}

Result<sideDomainRecord> readProjectionSideDomainRecordLocked(FileStore& s, const StoreLock& lock,
                                                              std::string_view sessionID) {
  auto light = s.readSessionWithoutLogEntriesLocked(lock, sessionID);
  if (!light) return Fail(light.error());
  auto meta = readOrRebuildSessionRuntimeMetaSidecarLocked(s, lock, sessionID, *light);
  if (!meta) return Fail(meta.error());
  sideDomainRecord out{std::move(*light), meta->Counts};
  applyRuntimeMetaSidecarToProjection(out.Record.Projection, *meta);
  out.Record.Summary.EntryCount = meta->Counts.LogEntryCount;
  return out;
}

Status updateRuntimeMetaCountLocked(FileStore& s, const StoreLock& lock, std::string_view sessionID,
                                    int64_t logEntryCount) {
  auto meta = readSessionRuntimeMetaSidecarLocked(s, lock, sessionID);
  if (!meta) return Fail(meta.error());
  meta->Counts.LogEntryCount = logEntryCount;
  return writeSideFile(s, lock, sessionID, *meta, kRuntimeMetaFile);
}

}  // namespace quarvel::data
