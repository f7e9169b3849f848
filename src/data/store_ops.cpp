// The operations on whole sessions: create, upsert, save a timeline, append rows, read, list,
// delete (with the markers that keep deleted native sessions from coming back).

#include "data/store_ops.h"

#include <fmt/format.h>

#include <algorithm>

#include "data/normalize.h"
#include "data/side_files.h"
#include "data/store_recovery.h"
#include "data/titles.h"
#include "logx/logx.h"
#include "util/clock.h"
#include "util/random.h"
#include "util/text.h"

namespace quarvel::data {

using util::Error;
using util::Fail;
using util::Ok;
using util::Result;
using util::Status;
using util::Wrap;

namespace {

std::string lowerTrim(std::string_view s) {
  return util::ToLower(util::TrimSpace(s));
}

// The record as the meta cache wants it: everything but the rows, whose count the summary
// already holds. Caching it costs no pass over the rows.
SessionRecord withoutRows(const SessionRecord& r) {
  SessionRecord out;
  out.Summary = r.Summary;
  out.ClientActions = r.ClientActions;
  out.Projection.Kept() = r.Projection.Kept();
  return out;
}

// Every field of the projection but its rows, terminal text and executions: the files of
// those are written from the caller's projection, which can be long.
ProjectionSnapshot copyWithoutRows(const ProjectionSnapshot& p) {
  ProjectionSnapshot q;
  q.Kept() = p.Kept();
  q.Diffs = p.Diffs;
  q.CurrentDiff = p.CurrentDiff;
  q.ReviewGroups = p.ReviewGroups;
  q.ActiveReviewGroup = p.ActiveReviewGroup;
  return q;
}

// Whether any row from row from on repeats the row before it.
bool hasAdjacentDuplicates(const std::vector<SnapshotLogEntry>& rows, size_t from = 0) {
  for (size_t i = std::max<size_t>(from, 1); i < rows.size(); ++i) {
    if (equivalentAdjacentLogEntry(rows[i - 1], rows[i])) return true;
  }
  return false;
}

void cacheFullRecord(FileStore& s, const StoreLock& lock, const SessionRecord& r) {
  s.cacheSessionMetaLocked(lock, withoutRows(r));
}

// Replaces the first entry whose id equals id exactly by the summary, or appends the summary.
void upsertExact(std::vector<SessionSummary>& items, std::string_view id,
                 const SessionSummary& summary) {
  for (auto& item : items) {
    if (item.ID == id) {
      item = summary;
      return;
    }
  }
  items.push_back(summary);
}

Status removeIgnoringMissing(FileStore& s, const StoreLock& lock,
                             const std::optional<std::string>& path, std::string_view label) {
  if (!path) return Ok();
  if (auto st = s.beforeDirectWriteLocked(lock, {*path}); !st) return st;
  auto st = s.fs().Remove(*path);
  if (!st && !util::IsNotExist(st.error())) return Fail(Wrap(label, st.error()));
  return Ok();
}

}  // namespace

// ---- Shared helpers
// ------------------------------------------------------------------------------

void sortNewestFirst(std::vector<SessionSummary>& items) {
  std::stable_sort(items.begin(), items.end(),
                   [](const SessionSummary& a, const SessionSummary& b) {
                     return a.UpdatedAt.After(b.UpdatedAt);
                   });
}

std::vector<SessionSummary> filterOut(const std::vector<SessionSummary>& items,
                                      std::string_view id) {
  std::vector<SessionSummary> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    if (item.ID != id) out.push_back(item);
  }
  return out;
}

Status updateSessionIndexLocked(FileStore& s, const StoreLock& lock,
                                const SessionSummary& summary) {
  std::string id = util::TrimSpaceCopy(summary.ID);
  if (id.empty()) return Fail("session id is required");
  QUARVEL_TRY_ASSIGN(auto index, readIndexOrRecoverLocked(s, lock));
  bool replaced = false;
  for (auto& item : index.Sessions) {
    if (util::TrimSpaceCopy(item.ID) == id) {
      item = summary;
      replaced = true;
      break;
    }
  }
  if (!replaced) index.Sessions.push_back(summary);
  sortNewestFirst(index.Sessions);
  return s.writeIndexLocked(lock, index);
}

// ---- Native deletion markers
// ---------------------------------------------------------------------

bool isExternalNativeSummary(const SessionSummary& s) {
  if (s.External) return true;
  for (const std::string* v : {&s.Source, &s.Ownership, &s.Runtime.Source}) {
    std::string x = lowerTrim(*v);
    if (x == kSourceClaudeNative || x == kSourceCodexNative) return true;
  }
  return false;
}

bool commandHeadIs(std::string_view command, std::string_view name) {
  auto fields = util::Fields(util::TrimSpace(command));
  if (fields.empty()) return false;
  std::string_view first = fields.front();
  size_t cut = first.find_last_of("/\\");
  if (cut != std::string_view::npos) first.remove_prefix(cut + 1);
  std::string head = util::ToLower(first);
  return head == name || head == std::string(name) + ".exe";
}

nativeDeletionMarkers nativeDeletionMarkersForSummary(const SessionSummary& s) {
  nativeDeletionMarkers out;
  if (isExternalNativeSummary(s)) return out;
  const SessionRuntime runtime = mergeSessionRuntime(s.Runtime, SessionRuntime{});
  auto add = [](std::vector<std::string>& to, std::string_view v) {
    std::string t = util::TrimSpaceCopy(v);
    if (!t.empty()) to.push_back(std::move(t));
  };
  bool claude = !util::TrimSpace(s.ClaudeSessionUUID).empty() ||
                util::EqualFold(util::TrimSpace(runtime.Engine), "claude") ||
                util::EqualFold(util::TrimSpace(runtime.Source), kSourceClaudeNative) ||
                commandHeadIs(runtime.Command, "claude");
  if (claude) {
    add(out.ClaudeSessionIDs, s.ClaudeSessionUUID);
    add(out.ClaudeSessionIDs, runtime.ResumeSessionID);
  }
  bool codex = util::EqualFold(util::TrimSpace(runtime.Engine), "codex") ||
               util::EqualFold(util::TrimSpace(runtime.Source), kSourceCodexNative) ||
               commandHeadIs(runtime.Command, "codex");
  if (codex) add(out.CodexThreadIDs, runtime.ResumeSessionID);
  return out;
}

std::vector<std::string> mergeStringSet(const std::vector<std::string>& existing,
                                        const std::vector<std::string>& added) {
  std::set<std::string> seen;
  for (const auto* list : {&existing, &added}) {
    for (const auto& v : *list) {
      std::string t = util::TrimSpaceCopy(v);
      if (!t.empty()) seen.insert(std::move(t));
    }
  }
  return {seen.begin(), seen.end()};
}

fileIndex addDeletedNativeSessionMarkers(fileIndex index, const nativeDeletionMarkers& markers) {
  index.DeletedNativeClaude = mergeStringSet(index.DeletedNativeClaude, markers.ClaudeSessionIDs);
  index.DeletedNativeCodex = mergeStringSet(index.DeletedNativeCodex, markers.CodexThreadIDs);
  return index;
}

NativeSessionDeletionSet nativeDeletionSetFromIndex(const fileIndex& index) {
  NativeSessionDeletionSet out;
  for (const auto& v : index.DeletedNativeClaude) {
    std::string t = util::TrimSpaceCopy(v);
    if (!t.empty()) out.ClaudeSessionIDs.insert(std::move(t));
  }
  for (const auto& v : index.DeletedNativeCodex) {
    std::string t = util::TrimSpaceCopy(v);
    if (!t.empty()) out.CodexThreadIDs.insert(std::move(t));
  }
  return out;
}

// ---- Batched writes
// ------------------------------------------------------------------------------

storeOperation::storeOperation(FileStore& s, const util::ContextPtr& ctx)
    : lock_(s.mu_), ctx_(ctx) {
  if (s.journalState_ == FileStore::journalState::kUnknown)
    recovered_ = s.recoverSaveJournalLocked(token_);
}

storeWriteBatch::storeWriteBatch(FileStore& s, const StoreLock& lock, std::string_view sessionID,
                                 bool journaled)
    : s_(s),
      lock_(lock),
      sessionID_(util::TrimSpace(sessionID)),
      batch_(s.fs()),
      journaled_(journaled) {
  s_.writeBatch_ = &batch_;
  s_.journalChanges_ = journaled ? &changes_ : nullptr;
  s_.afterCommit_.clear();
}

storeWriteBatch::~storeWriteBatch() {
  if (done_) return;
  end();
  s_.afterCommit_.clear();
  s_.forgetSessionMetaLocked(lock_, sessionID_);
}

void storeWriteBatch::end() {
  done_ = true;
  s_.writeBatch_ = nullptr;
  s_.journalChanges_ = nullptr;
}

Status storeWriteBatch::Commit() {
  end();
  auto steps = std::move(s_.afterCommit_);
  s_.afterCommit_.clear();
  // The bigger files first: the journal's record, once flushed, stands for the save, and a
  // replay of it must find every file it does not hold already in place.
  if (auto st = batch_.Commit(); !st) {
    s_.forgetSessionMetaLocked(lock_, sessionID_);
    return st;
  }
  if (journaled_ && !changes_.empty()) {
    if (auto st = s_.commitSaveJournalLocked(lock_, changes_); !st) {
      s_.forgetSessionMetaLocked(lock_, sessionID_);
      return st;
    }
    // A change that could not be made is made again from the journal by the next operation,
    // which forgets every cache; the steps would describe files not yet as the save left them.
    if (s_.journalState_ == FileStore::journalState::kUnknown) return Ok();
  }
  for (auto& step : steps) step();
  if (journaled_ && s_.journalBytes_ > FileStore::kJournalCheckpointBytes) {
    if (auto st = s_.checkpointSaveJournalLocked(lock_); !st)
      logx::Warn("store", "save journal checkpoint failed: {}", st.error().Message());
  }
  return Ok();
}

// ---- Operations
// ----------------------------------------------------------------------------------

uint64_t FileStore::SessionRevision(const std::string& sessionID) {
  std::lock_guard lk(revisionMu_);
  auto it = sessionRevisions_.find(util::TrimSpace(sessionID));
  return it == sessionRevisions_.end() ? 0 : it->second;
}

void FileStore::bumpSessionRevisionLocked(const StoreLock&, std::string_view sessionID) {
  std::string_view id = util::TrimSpace(sessionID);
  if (id.empty()) return;
  std::lock_guard lk(revisionMu_);
  auto it = sessionRevisions_.find(id);
  if (it == sessionRevisions_.end()) it = sessionRevisions_.emplace(std::string(id), 0).first;
  ++it->second;
}

Result<SessionSummary> FileStore::CreateSession(const ContextPtr& ctx, const std::string& title) {
  storeOperation op(*this, ctx);
  const StoreLock& lock = op.lock();
  QUARVEL_TRY(op.Check());
  // Strictly increasing, so two sessions created in the same clock tick still get two ids.
  const Time now = Time::UnixNano(clock().UniqueUnixNano());
  SessionSummary summary;
  summary.ID = fmt::format("session-{}", now.UnixNanos());
  summary.Title = fallbackTitle(title, now);
  summary.CreatedAt = now;
  summary.UpdatedAt = now;
  summary.ClaudeSessionUUID = util::NewUUID();
  bumpSessionRevisionLocked(lock, summary.ID);

  SessionRecord record;
  record.Summary = summary;
  record.Projection.RawTerminalByStream = {{"stdout", ""}, {"stderr", ""}};
  record.Projection = normalizeProjection(std::move(record.Projection));

  QUARVEL_TRY_ASSIGN(auto index, readIndexOrRecoverLocked(*this, lock));
  std::vector<SessionSummary> sessions{summary};
  for (auto& item : filterOut(index.Sessions, summary.ID)) sessions.push_back(std::move(item));
  index.Sessions = std::move(sessions);

  QUARVEL_TRY(writeSessionLocked(lock, record));
  cacheSessionMetaLocked(lock, record);
  QUARVEL_TRY(writeIndexLocked(lock, index));
  return summary;
}

Result<SessionSummary> FileStore::UpsertSession(const ContextPtr& ctx, const SessionRecord& input) {
  storeOperation op(*this, ctx);
  const StoreLock& lock = op.lock();
  QUARVEL_TRY(op.Check());
  if (util::TrimSpace(input.Summary.ID).empty()) return Fail("session id is required");
  bumpSessionRevisionLocked(lock, input.Summary.ID);

  QUARVEL_TRY_ASSIGN(auto index, readIndexOrRecoverLocked(*this, lock));
  // A stored session keeps its creation time and its Claude session id when the record has
  // none: a caller that upserts what it knows of a session does not make it new again or cut
  // its transcript binding.
  SessionRecord kept = input;
  std::string storedPreview;
  auto stored = readSessionWithoutLogEntriesLocked(lock, input.Summary.ID);
  if (stored) {
    storedPreview = stored->Summary.LastPreview;
    if (util::TrimSpace(kept.Summary.ClaudeSessionUUID).empty())
      kept.Summary.ClaudeSessionUUID = stored->Summary.ClaudeSessionUUID;
    if (kept.Summary.CreatedAt.IsZero()) kept.Summary.CreatedAt = stored->Summary.CreatedAt;
  } else if (!util::IsNotExist(stored.error())) {
    return Fail(stored.error());
  }
  SessionRecord record = normalizeSessionRecord(std::move(kept), clock().Now().UTC());
  if (record.Summary.CreatedAt.IsZero()) record.Summary.CreatedAt = clock().Now().UTC();
  if (record.Summary.UpdatedAt.IsZero()) record.Summary.UpdatedAt = record.Summary.CreatedAt;
  // A record whose rows give no preview keeps the stored one.
  if (record.Summary.LastPreview.empty()) record.Summary.LastPreview = storedPreview;
  QUARVEL_TRY(writeNormalizedSessionLocked(*this, lock, record));
  cacheFullRecord(*this, lock, record);
  upsertExact(index.Sessions, record.Summary.ID, record.Summary);
  sortNewestFirst(index.Sessions);
  QUARVEL_TRY(writeIndexLocked(lock, index));
  return record.Summary;
}

Result<SessionSummary> FileStore::SaveProjection(const ContextPtr& ctx,
                                                 const std::string& sessionID,
                                                 const ProjectionSnapshot& projection) {
  return SaveProjectionWithOptions(ctx, sessionID, projection, {});
}

Result<SessionSummary> FileStore::SaveProjectionWithOptions(
    const ContextPtr& ctx, const std::string& sessionID, const ProjectionSnapshot& input,
    const std::vector<ProjectionSaveOption>& opts) {
  storeOperation op(*this, ctx);
  const StoreLock& lock = op.lock();
  QUARVEL_TRY(op.Check());
  bumpSessionRevisionLocked(lock, sessionID);
  const std::string id = util::TrimSpaceCopy(sessionID);
  const uint64_t revision = SessionRevision(id);
  ProjectionSaveOptions options = ApplyProjectionSaveOptions(opts);
  // The record, its rows, its side files and the index are replaced together. A live save (one
  // naming the rows it kept) commits them through the save journal: saved every few hundred
  // milliseconds, it then costs one flush instead of one per file.
  storeWriteBatch batch(*this, lock, sessionID,
                        options.KeptLogEntries.has_value() || options.ReadLogEntries.has_value());
  // Leading rows the caller knows unchanged since this store's last save of them, when nothing
  // else changed the session since (that save left the revision before this one). Those rows
  // went in as given, so they hold no repeats and the file holds them as they are.
  int64_t keptRows = -1;
  if (const auto& kept = options.KeptLogEntries) {
    auto last = lastRowSave_.find(id);
    if (last != lastRowSave_.end() && last->second.Revision == kept->Revision &&
        kept->Revision + 1 == revision && kept->Rows >= 0)
      keptRows =
          std::min({kept->Rows, last->second.Rows, static_cast<int64_t>(input.LogEntries.size())});
  }
  // Or leading rows the caller keeps as a read of the whole session returned them, when that
  // read found them in the file as a save would write them and nothing changed since.
  if (const auto& read = options.ReadLogEntries; read && keptRows < 0) {
    auto last = lastRowRead_.find(id);
    if (last != lastRowRead_.end() && last->second.Revision == read->Revision &&
        read->Revision + 1 == revision && read->Rows >= 0)
      keptRows =
          std::min({read->Rows, last->second.Rows, static_cast<int64_t>(input.LogEntries.size())});
  }
  lastRowSave_.erase(id);
  lastRowRead_.erase(id);

  auto [meta, cached] = sessionMetaLocked(lock, sessionID);
  if (!cached) {
    QUARVEL_TRY_ASSIGN(auto stored, readSessionWithoutLogEntriesLocked(lock, sessionID));
    const bool light = stored.Projection.LogEntries.empty() && stored.Summary.EntryCount > 0;
    meta = light ? sessionMetaFromLightweightRecord(stored)
                 : sessionMetaFromRecord(stored, clock().Now().UTC());
  }
  const Time now = clock().Now().UTC();

  // Rows without adjacent repeats are what normalisation would make of them: they are then
  // written and summarised from the caller's timeline instead of from a copy.
  const bool ownRows =
      hasAdjacentDuplicates(input.LogEntries, keptRows > 0 ? static_cast<size_t>(keptRows) : 0);
  SessionRecord record;
  record.Projection = ownRows ? input : copyWithoutRows(input);
  auto& p = record.Projection;
  if (!p.SessionContextSet) {
    p.SessionContextSet = p.SessionContext.Configured ||
                          !p.SessionContext.EnabledSkillNames.empty() ||
                          !p.SessionContext.EnabledMemoryIDs.empty();
  }
  if (!p.SessionContextSet) {
    p.SessionContext = meta.SessionContext;
    p.SessionContextSet = meta.SessionContextSet;
  }
  // The session's permission rules change only through SaveSessionPermissionRuleSnapshot. A
  // timeline save keeps the stored set: the snapshot may have been taken before a rule was
  // remembered, and saving it must not take the rule away again.
  if (auto rules = readSessionPermissionSidecarLocked(*this, lock, sessionID)) {
    p.PermissionRulesEnabled = rules->Enabled;
    p.PermissionRules = std::move(rules->Items);
  }

  const bool keepRows = input.LogEntries.empty() && meta.Summary.EntryCount > 0;
  int64_t keptCount = 0;
  if (keepRows) {
    QUARVEL_TRY_ASSIGN(auto logIndex, withLogEntriesRecoveryLocked(*this, lock, sessionID, [&] {
                         return readSessionLogEntriesIndexLocked(lock, sessionID);
                       }));
    keptCount = logIndex.EntryCount;
  }

  record.Summary = meta.Summary;
  record.Projection = normalizeProjection(std::move(record.Projection));
  record.ClientActions = meta.ClientActions;
  if (ownRows) {
    record = normalizeSessionRecord(std::move(record), now);
  } else {
    record = normalizeSessionRecordLightweight(std::move(record));
    record.Summary = deriveProjectionSummary(std::move(record.Summary), input, now);
  }
  record.Summary.UpdatedAt = now;
  if (options.JSONLSyncEntryCount)
    record.Summary.JSONLSyncEntryCount = *options.JSONLSyncEntryCount;

  if (keepRows) {
    record.Summary.EntryCount = keptCount;
    record.Summary.Title = meta.Summary.Title;
    record.Summary.LastPreview = meta.Summary.LastPreview;
    sessionProjectionSidecars sidecars = sidecarsFromRecord(record, &input);
    QUARVEL_TRY(writeSessionRecordOnlyLocked(lock, record));
    if (auto st = writeProjectionSidecarsLocked(*this, lock, record.Summary.ID, sidecars, &input);
        !st)
      return Fail(st.error());
  } else {
    // The record is normalised already; the full write only derives its summary again.
    if (auto st = writeNormalizedSessionLocked(*this, lock, record, ownRows ? nullptr : &input,
                                               ownRows ? -1 : keptRows);
        !st)
      return Fail(st.error());
  }
  cacheFullRecord(*this, lock, record);

  QUARVEL_TRY_ASSIGN(auto index, readIndexOrRecoverLocked(*this, lock));
  upsertExact(index.Sessions, sessionID, record.Summary);
  sortNewestFirst(index.Sessions);
  QUARVEL_TRY(writeIndexLocked(lock, index));
  QUARVEL_TRY(batch.Commit());
  if (!keepRows && !ownRows)
    lastRowSave_[id] = {revision, static_cast<int64_t>(input.LogEntries.size())};
  return record.Summary;
}

Result<SessionSummary> FileStore::AppendSessionLogEntries(
    const ContextPtr& ctx, const std::string& sessionID,
    const std::vector<SnapshotLogEntry>& entries, const std::vector<ProjectionSaveOption>& opts) {
  storeOperation op(*this, ctx);
  const StoreLock& lock = op.lock();
  QUARVEL_TRY(op.Check());
  const std::string id = util::TrimSpaceCopy(sessionID);
  if (id.empty()) return Fail("session id is required");
  bumpSessionRevisionLocked(lock, id);

  legacyProjectionKeys legacy;
  QUARVEL_TRY_ASSIGN(auto stored, readSessionWithoutLogEntriesLocked(lock, id, &legacy));
  const legacyProjectionKeys* keep = legacy.Any() ? &legacy : nullptr;
  QUARVEL_TRY_ASSIGN(auto logIndex, withLogEntriesRecoveryLocked(*this, lock, id, [&] {
                       return readSessionLogEntriesIndexLocked(lock, id);
                     }));

  std::vector<SnapshotLogEntry> rows =
      dedupeAppendLogEntries(readLastSessionLogEntryLocked(lock, id, logIndex), entries);
  ProjectionSaveOptions options = ApplyProjectionSaveOptions(opts);
  SessionRecord record = std::move(stored);

  if (!rows.empty()) {
    QUARVEL_TRY(appendSessionLogEntriesLocked(lock, id, rows, logIndex));
    const int64_t total = logIndex.EntryCount + static_cast<int64_t>(rows.size());
    record.Summary.UpdatedAt = clock().Now().UTC();
    const std::string storedPreview = record.Summary.LastPreview;
    ProjectionSnapshot appended;
    appended.LogEntries = std::move(rows);
    record.Summary =
        deriveProjectionSummary(std::move(record.Summary), appended, clock().Now().UTC());
    // Rows that give no preview (terminal output, say) leave the stored preview in place: the
    // timeline still holds the row it came from.
    if (record.Summary.LastPreview.empty()) record.Summary.LastPreview = storedPreview;
    record.Summary.EntryCount = total;
    if (options.JSONLSyncEntryCount)
      record.Summary.JSONLSyncEntryCount = *options.JSONLSyncEntryCount;
    QUARVEL_TRY(updateRuntimeMetaCountLocked(*this, lock, id, total));
    QUARVEL_TRY(writeSessionRecordOnlyLocked(lock, record, keep));
    cacheSessionMetaLocked(lock, record);
    QUARVEL_TRY(updateSessionIndexLocked(*this, lock, record.Summary));
    return record.Summary;
  }
  if (options.JSONLSyncEntryCount) {
    record.Summary.JSONLSyncEntryCount = *options.JSONLSyncEntryCount;
    QUARVEL_TRY(writeSessionRecordOnlyLocked(lock, record, keep));
    cacheSessionMetaLocked(lock, record);
    QUARVEL_TRY(updateSessionIndexLocked(*this, lock, record.Summary));
  }
  return record.Summary;
}

Result<SessionRecord> FileStore::GetSession(const ContextPtr& ctx, const std::string& sessionID) {
  storeOperation op(*this, ctx);
  const StoreLock& lock = op.lock();
  QUARVEL_TRY(op.Check());
  auto record = readSessionLocked(lock, sessionID);
  if (!record) return record;
  cacheFullRecord(*this, lock, *record);
  return record;
}

Result<SessionSummary> FileStore::GetSessionSummary(const ContextPtr& ctx,
                                                    const std::string& sessionID) {
  storeOperation op(*this, ctx);
  const StoreLock& lock = op.lock();
  QUARVEL_TRY(op.Check());
  QUARVEL_TRY_ASSIGN(auto record, readSessionWithoutLogEntriesLocked(lock, sessionID));
  cacheSessionMetaLocked(lock, record);
  return record.Summary;
}

Result<std::vector<SessionSummary>> FileStore::ListSessions(const ContextPtr& ctx) {
  storeOperation op(*this, ctx);
  const StoreLock& lock = op.lock();
  QUARVEL_TRY(op.Check());
  QUARVEL_TRY_ASSIGN(auto index, readIndexOrRecoverLocked(*this, lock));
  QUARVEL_TRY_ASSIGN(auto repaired, reconcileIndexLocked(*this, lock, index));
  std::vector<SessionSummary> out = repaired.Sessions;
  sortNewestFirst(out);
  return out;
}

Status FileStore::DeleteSession(const ContextPtr& ctx, const std::string& sessionID) {
  storeOperation op(*this, ctx);
  const StoreLock& lock = op.lock();
  QUARVEL_TRY(op.Check());
  bumpSessionRevisionLocked(lock, sessionID);

  SessionSummary summary;
  std::optional<fileIndex> index;
  bool recordMissing = false;
  auto stored = readSessionWithoutLogEntriesLocked(lock, sessionID);
  if (stored) {
    summary = stored->Summary;
  } else {
    if (!util::IsNotExist(stored.error())) return Fail(stored.error());
    // A session whose record file is gone but which the index still lists (a delete that
    // failed half-way, or a file removed by hand) is deleted from what the index holds, so
    // that it does not stay listed for ever. An id in neither is not found.
    QUARVEL_TRY_ASSIGN(auto read, readIndexOrRecoverLocked(*this, lock));
    auto it = std::find_if(read.Sessions.begin(), read.Sessions.end(),
                           [&](const SessionSummary& s) { return s.ID == sessionID; });
    if (it == read.Sessions.end()) return Fail(stored.error());
    summary = *it;
    index = std::move(read);
    recordMissing = true;
  }

  if (auto st = beforeDirectWriteLocked(lock, {sessionPath(sessionID).value_or("")}); !st)
    return st;
  if (auto path = sessionPath(sessionID)) {
    auto st = fs().Remove(*path);
    if (!st) {
      if (!util::IsNotExist(st.error())) return Fail(Wrap("delete session record", st.error()));
      if (!recordMissing)
        return Fail(Wrap(fmt::format("session not found: {}", sessionID), st.error()));
    }
  }
  const std::pair<std::optional<std::string>, std::string_view> sideFiles[] = {
      {sessionLogEntriesPath(sessionID), "delete session log entries sidecar"},
      {sessionLogEntriesIndexPath(sessionID), "delete session log entries index"},
      {sessionRuntimeMetaPath(sessionID), "delete session runtime metadata sidecar"},
      {sessionContextPath(sessionID), "delete session context sidecar"},
      {sessionPermissionPath(sessionID), "delete session permission sidecar"},
      {sessionDiffsPath(sessionID), "delete session diff sidecar"},
      {sessionTerminalPath(sessionID), "delete session terminal sidecar"},
      {sessionTerminalExecutionsPath(sessionID), "delete session terminal execution sidecar"},
  };
  for (const auto& [path, label] : sideFiles) {
    if (path) forgetDecodedFileLocked(lock, *path);
    if (auto st = removeIgnoringMissing(*this, lock, path, label); !st) return st;
  }
  if (auto st = removeIgnoringMissing(*this, lock, sessionLogEntriesJournalPath(sessionID),
                                      "delete session log entries journal");
      !st)
    return st;
  journalSettled_.erase(std::string(util::TrimSpace(sessionID)));
  lastRowSave_.erase(std::string(util::TrimSpace(sessionID)));
  lastRowRead_.erase(std::string(util::TrimSpace(sessionID)));
  if (auto path = sessionTerminalPath(sessionID)) terminalFiles_.erase(*path);
  if (auto path = sessionTerminalExecutionsPath(sessionID)) executionFiles_.erase(*path);

  if (!index) {
    QUARVEL_TRY_ASSIGN(auto read, readIndexOrRecoverLocked(*this, lock));
    index = std::move(read);
  }
  index->Sessions = filterOut(index->Sessions, sessionID);
  fileIndex updated =
      addDeletedNativeSessionMarkers(std::move(*index), nativeDeletionMarkersForSummary(summary));
  if (auto st = writeIndexLocked(lock, updated); !st) return st;
  forgetSessionMetaLocked(lock, sessionID);
  return Ok();
}

Result<NativeSessionDeletionSet> FileStore::DeletedNativeSessionIDs(const ContextPtr& ctx) {
  storeOperation op(*this, ctx);
  const StoreLock& lock = op.lock();
  QUARVEL_TRY(op.Check());
  QUARVEL_TRY_ASSIGN(auto index, readIndexOrRecoverLocked(*this, lock));
  return nativeDeletionSetFromIndex(index);
}

}  // namespace quarvel::data
