// The index, the record files, the catalog and rule files, and the session meta cache.

#include <fmt/format.h>

#include <cerrno>

#include "data/file_store.h"
#include "data/side_files.h"
#include "data/store_recovery.h"
#include "data/titles.h"
#include "util/json.h"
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

// Only the write path reports a refused id this way; the read path goes through
// sessionFileOrMissing and answers "not found" for the same id.
Error invalidSessionFileName(std::string_view id) {
  return Error("session id is not a plain file name: " + util::Quote(id));
}

}  // namespace

// Turns an id that cannot name a file into ENOENT, so a caller testing util::IsNotExist handles
// "../s" just like a session that was never stored.
Result<std::string> FileStore::sessionFileOrMissing(std::string_view id,
                                                    std::string_view suffix) const {
  auto path = sessionFile(id, suffix);
  if (!path) return Fail(Error::FromErrno(ENOENT));
  return *path;
}

// ---- Meta cache
// ----------------------------------------------------------------------------------

void FileStore::cacheSessionMetaLocked(const StoreLock& /*lock*/, const SessionRecord& record) {
  // The key is trimmed here, in the lookup and in the removal alike; if one of them stopped
  // trimming, " s " and "s" would become different entries.
  std::string id(util::TrimSpace(record.Summary.ID));
  if (id.empty()) return;
  // A record that counts rows but carries none was read without them, so its meta is built the
  // lightweight way. EntryCount 2 with no LogEntries is light; EntryCount 0 with no LogEntries is
  // simply an empty session and takes the full way.
  bool light = record.Projection.LogEntries.empty() && record.Summary.EntryCount > 0;
  sessionMetaCache_[id] = light ? sessionMetaFromLightweightRecord(record)
                                : sessionMetaFromRecord(record, clock().Now().UTC());
}

// The bool is what separates a hit from a miss, as a blank or uncached id also returns a default
// meta. The meta is a copy, so later cache changes do not reach the caller.
std::pair<sessionRecordMeta, bool> FileStore::sessionMetaLocked(const StoreLock& /*lock*/,
                                                                std::string_view sessionID) const {
  std::string_view id = util::TrimSpace(sessionID);
  if (id.empty()) return {sessionRecordMeta{}, false};
  auto it = sessionMetaCache_.find(id);
  if (it == sessionMetaCache_.end()) return {sessionRecordMeta{}, false};
  return {it->second, true};
}

// Forgetting an id that is not cached does nothing.
void FileStore::forgetSessionMetaLocked(const StoreLock& /*lock*/, std::string_view sessionID) {
  auto it = sessionMetaCache_.find(util::TrimSpace(sessionID));
  if (it != sessionMetaCache_.end()) sessionMetaCache_.erase(it);
}

// ---- Index
// ---------------------------------------------------------------------------------------

Result<fileIndex> FileStore::readIndexLocked(const StoreLock& /*lock*/) {
  fileIndex index;
  auto data = fs().ReadFile(indexPath_);
  if (!data) {
    // A store without an index file yet has no sessions; any other read failure is reported, so it
    // can't pass for an empty list.
    if (util::IsNotExist(data.error())) return index;
    return Fail(Wrap("read session index", data.error()));
  }
  // Zero bytes are not valid JSON and would fail in the decoder, so they are taken as an empty
  // index before it runs.
  if (data->empty()) return index;
  if (auto st = util::json::DecodeInto(*data, index); !st)
    return Fail(Wrap("decode session index", st.error()));
  return index;
}

// The given index replaces the whole file without merging, so the caller must pass in every entry
// that should survive, normally by changing what readIndexLocked returned.
Status FileStore::writeIndexLocked(const StoreLock& lock, const fileIndex& index) {
  return replaceFileLocked(lock, indexPath_, util::json::Encode(index), 0644);
}

// ---- Record files
// --------------------------------------------------------------------------------

Result<std::string> FileStore::readRecordFileLocked(const StoreLock& /*lock*/,
                                                    std::string_view sessionID) {
  // A refused id and a failed read end up in the same Result, so one check below covers both.
  auto path = sessionFileOrMissing(sessionID, ".json");
  Result<std::string> data = path ? fs().ReadFile(*path) : Result<std::string>(Fail(path.error()));
  if (data) return data;
  // Wrapping adds the session id to the message while util::IsNotExist still recognises the error,
  // which callers use to tell an absent session from a failing disk.
  if (util::IsNotExist(data.error()))
    return Fail(Wrap(fmt::format("session not found: {}", sessionID), data.error()));
  return Fail(Wrap("read session record", data.error()));
}

// Decodes everything, including rows and other moved keys embedded in a legacy file, and does not
// normalise; the callers do that once they know which rows count.
Result<SessionRecord> FileStore::readSessionFileLocked(const StoreLock& lock,
                                                       std::string_view sessionID) {
  QUARVEL_TRY_ASSIGN(auto data, readRecordFileLocked(lock, sessionID));
  SessionRecord record;
  if (auto st = util::json::DecodeInto(data, record); !st)
    return Fail(Wrap("decode session record", st.error()));
  return record;
}

// Reads the record without its rows. When the caller passes legacy, it receives the moved keys
// still in the file and must hand them to writeSessionRecordOnlyLocked, or that write drops them.
Result<SessionRecord> FileStore::readSessionWithoutLogEntriesLocked(const StoreLock& lock,
                                                                    std::string_view sessionID,
                                                                    legacyProjectionKeys* legacy) {
  QUARVEL_TRY_ASSIGN(auto data, readRecordFileLocked(lock, sessionID));
  sessionRecordLightweight light;
  // Decoding stops after the first JSON value, so text after the record is tolerated here, while
  // readSessionFileLocked refuses the same file.
  if (auto st = util::json::DecodeFirstInto(data, light); !st)
    return Fail(Wrap("decode session record", st.error()));
  SessionRecord record;
  record.Summary = std::move(light.Summary);
  // Assigns just the base part of the projection; rows, diffs, review groups and terminal data
  // keep their empty defaults.
  record.Projection.Kept() = light.Projection.Kept();
  record.ClientActions = std::move(light.ClientActions);
  if (legacy) *legacy = light.Projection.Moved();
  return normalizeSessionRecordLightweight(std::move(record));
}

Result<SessionRecord> FileStore::readSessionIndexRecordLocked(const StoreLock& lock,
                                                              std::string_view sessionID) {
  auto record = readSessionFileLocked(lock, sessionID);
  if (!record) return record;
  // Embedded rows allow a full normalisation; without them the lightweight one is used, so a count
  // in the summary isn't judged against an empty list.
  if (!record->Projection.LogEntries.empty())
    return normalizeSessionRecord(std::move(*record), clock().Now().UTC());
  return normalizeSessionRecordLightweight(std::move(*record));
}

// Writes the record file and no side file. Moved keys held in record itself are ignored: they
// reach the file only through keep, and without it they vanish from the file.
Status FileStore::writeSessionRecordOnlyLocked(const StoreLock& lock, const SessionRecord& record,
                                               const legacyProjectionKeys* keep) {
  auto path = sessionFile(record.Summary.ID, ".json");
  if (!path) return Fail(invalidSessionFileName(record.Summary.ID));
  sessionRecordLightweight file;
  file.Summary = record.Summary;
  auto& f = file.Projection;
  f.Kept() = record.Projection.Kept();
  if (keep) f.Moved() = *keep;
  file.ClientActions = record.ClientActions;
  return replaceFileLocked(lock, *path, util::json::Encode(file), 0644);
}

// ---- Whole sessions
// ------------------------------------------------------------------------------

Status FileStore::writeSessionLocked(const StoreLock& lock, const SessionRecord& input) {
  // Normalising works on a copy, which leaves the input's preview available for the fallback
  // below.
  SessionRecord record = normalizeSessionRecord(input, clock().Now().UTC());
  // Rows that give no preview leave the preview the record came with (an upsert without rows
  // keeps the stored one).
  if (record.Summary.LastPreview.empty()) record.Summary.LastPreview = input.Summary.LastPreview;
  return writeNormalizedSessionLocked(*this, lock, record);
}

// Reads the record file, then the rows file, settles which rows win, adds the side files, and
// writes the session back if the rows had to move or change.
Result<SessionRecord> FileStore::readSessionLocked(const StoreLock& lock,
                                                   std::string_view sessionID) {
  auto record = readSessionFileLocked(lock, sessionID);
  if (!record) return record;
  std::vector<SnapshotLogEntry> embedded = record->Projection.LogEntries;
  const bool rowsFromFileAlone = embedded.empty();
  bool asWritten = false;
  auto rows = withLogEntriesRecoveryLocked(*this, lock, sessionID, [&] {
    return readAllSessionLogEntriesIfAvailableLocked(lock, sessionID, &asWritten);
  });
  const std::string id = util::TrimSpaceCopy(sessionID);
  // Dropped before the checks that can fail, so a failed read leaves no stale note of the last row
  // read for this id.
  lastRowRead_.erase(id);
  bool rewrite = false;
  if (!rows) {
    if (!util::IsNotExist(rows.error())) return Fail(rows.error());
    // The summary promises rows that neither file holds. With EntryCount 3 this is an error, not
    // an empty timeline; with EntryCount 0 the session goes on with no rows.
    if (embedded.empty() && record->Summary.EntryCount > 0)
      return Fail(
          Wrap(fmt::format("session log entries sidecar missing for {}", sessionID), rows.error()));
    rows = dedupeAdjacentLogEntries(std::move(embedded));
    rewrite = true;
  } else if (!embedded.empty()) {
    auto deduped = dedupeAdjacentLogEntries(std::move(embedded));
    // Only the counts are compared. Three embedded rows against five in the file means the
    // embedded ones win and are saved; five against five keeps the file's rows and writes nothing.
    if (deduped.size() != rows->size()) {
      rows = std::move(deduped);
      rewrite = true;
    }
  }
  // The side files, after the row checks so that a session whose rows are missing fails
  // without writing anything; their values replace the record file's.
  QUARVEL_TRY(hydrateProjectionSideDomainsLocked(*this, lock, *record));
  record->Projection.LogEntries = std::move(*rows);
  // The writer saves the whole record, so it runs after both the rows and the side-file values are
  // in place.
  if (rewrite) {
    QUARVEL_TRY(writeSessionLocked(lock, *record));
  }
  // Counted before the record is moved from on the next line. If normalising turns 5 rows into 4,
  // the sizes differ and lastRowRead_ stays unset.
  const size_t fileRows = record->Projection.LogEntries.size();
  SessionRecord out = normalizeSessionRecord(std::move(*record), clock().Now().UTC());
  // The rows handed out are the file's, as a save would write them, when the file gave them
  // all as they were (normalising only drops adjacent repeats).
  if (asWritten && !rewrite && rowsFromFileAlone && out.Projection.LogEntries.size() == fileRows)
    lastRowRead_[id] = {SessionRevision(id), static_cast<int64_t>(fileRows)};
  return out;
}

// ---- Catalogs and rules
// --------------------------------------------------------------------------

Result<SkillCatalogSnapshot> FileStore::readSkillCatalogSnapshotLocked(const StoreLock& /*lock*/) {
  SkillCatalogSnapshot snapshot;
  auto data = fs().ReadFile(skillCatalogPath_);
  if (!data) {
    if (!util::IsNotExist(data.error())) return Fail(Wrap("read skill catalog", data.error()));
    return normalizeSkillCatalogSnapshot(std::move(snapshot));
  }
  if (data->empty()) return normalizeSkillCatalogSnapshot(std::move(snapshot));
  // A file may also be a bare list of skills. If that fails too, the error of the first attempt is
  // reported, since the object is the main form.
  if (auto st = util::json::DecodeInto(*data, snapshot); !st) {
    std::vector<SkillDefinition> items;
    if (!util::json::DecodeInto(*data, items))
      return Fail(Wrap("decode skill catalog", st.error()));
    // Discards whatever the failed decode left behind before the list is put in.
    snapshot = SkillCatalogSnapshot{};
    snapshot.Items = std::move(items);
  }
  return normalizeSkillCatalogSnapshot(std::move(snapshot));
}

// Unlike the skill catalog, a bare list is a decode error here. A missing or empty file leaves the
// default snapshot, which is still normalised.
Result<MemoryCatalogSnapshot> FileStore::readMemoryCatalogSnapshotLocked(const StoreLock& lock) {
  MemoryCatalogSnapshot snapshot;
  if (auto st = readJSONFileLocked(lock, memoryCatalogPath_, snapshot, "read memory catalog",
                                   "decode memory catalog");
      !st)
    return Fail(st.error());
  return normalizeMemoryCatalogSnapshot(std::move(snapshot));
}

// With no file the rules are off and the list is empty. Items are normalised on each read, so
// "Claude" as an engine comes back as "claude".
Result<PermissionRuleSnapshot> FileStore::readPermissionRuleSnapshotLocked(const StoreLock& lock) {
  PermissionRuleSnapshot snapshot;
  if (auto st = readJSONFileLocked(lock, permissionRulesPath_, snapshot, "read permission rules",
                                   "decode permission rules");
      !st)
    return Fail(st.error());
  snapshot.Items = normalizePermissionRules(snapshot.Items);
  return snapshot;
}

}  // namespace quarvel::data
