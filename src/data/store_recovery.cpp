// Repairs for a store directory left by a process that was killed between two writes: a
// log-entries file whose offset index is missing or cut short, and a session index that no
// longer decodes. Both rebuild only from files that are whole; nothing readable is dropped.

#include "data/store_recovery.h"

#include "data/store_ops.h"
#include "logx/logx.h"
#include "util/json.h"
#include "util/text.h"

namespace quarvel::data {

using util::Fail;
using util::Result;

Result<bool> rebuildSessionLogEntriesFromFileLocked(FileStore& s, const StoreLock& lock,
                                                    std::string_view sessionID,
                                                    std::string_view why, bool dropUncounted) {
  auto logPath = s.sessionLogEntriesPath(sessionID);
  if (!logPath) return false;
  auto data = s.fs().ReadFile(*logPath);
  if (!data) return false;
  std::string_view text = *data;
  size_t eol = text.find('\n');
  if (eol == std::string_view::npos) return false;
  sessionLogEntriesSidecarHeader header;
  if (!util::json::DecodeInto(util::TrimSpace(text.substr(0, eol)), header)) return false;
  if (!validateSessionLogEntriesHeader(sessionID, header)) return false;
  std::vector<SnapshotLogEntry> rows;
  size_t pos = eol + 1;
  while (static_cast<int64_t>(rows.size()) < header.EntryCount && pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) break;
    std::string_view line = util::TrimSpace(text.substr(pos, end - pos));
    pos = end + 1;
    SnapshotLogEntry row;
    if (line.empty() || !util::json::DecodeInto(line, row)) break;
    rows.push_back(std::move(row));
  }
  // The file is replaced whole by every full write, so a header whose rows are not all there
  // is not a file this repair understands. Bytes after the counted rows were never counted (an
  // append that did not finish) and are left out, but only when that is known to be all they
  // are: a header that counts fewer rows than the file holds may itself be the damaged part.
  if (static_cast<int64_t>(rows.size()) != header.EntryCount) return false;
  if (!dropUncounted && pos < text.size()) return false;
  QUARVEL_TRY(s.writeSessionLogEntriesLocked(lock, sessionID, rows));
  logx::Warn("store", "rebuilt log entries index of session {} from its {} rows: {}", sessionID,
             rows.size(), why);
  return true;
}

Result<bool> recoverSessionLogEntriesIndexLocked(FileStore& s, const StoreLock& lock,
                                                 std::string_view sessionID) {
  auto indexPath = s.sessionLogEntriesIndexPath(sessionID);
  if (!indexPath) return false;
  if (auto index = s.fs().ReadFile(*indexPath)) {
    sessionLogEntriesIndex decoded;
    if (util::json::DecodeInto(*index, decoded)) return false;  // a whole index: not ours to mend
    return rebuildSessionLogEntriesFromFileLocked(s, lock, sessionID, "the index does not decode",
                                                  false);
  } else if (!util::IsNotExist(index.error())) {
    return false;
  }
  return rebuildSessionLogEntriesFromFileLocked(s, lock, sessionID, "the index is missing", false);
}

Result<fileIndex> readIndexOrRecoverLocked(FileStore& s, const StoreLock& lock) {
  auto index = s.readIndexLocked(lock);
  if (index) return index;
  auto data = s.fs().ReadFile(s.indexPath());
  if (!data) return index;  // a read failure stays a failure
  fileIndex probe;
  if (util::json::DecodeInto(*data, probe)) return index;

  // The index does not decode: list the record files beside it instead.
  fileIndex rebuilt;
  auto entries = s.fs().ReadDir(s.BaseDir());
  if (!entries) return index;
  for (const auto& entry : *entries) {
    const std::string& name = entry.Name;
    if (name.starts_with(".") || !name.ends_with(".json")) continue;
    std::string id = name.substr(0, name.size() - 5);
    if (id.find('.') != std::string::npos || !IsPlainSessionFileName(id)) continue;
    auto record = s.readSessionWithoutLogEntriesLocked(lock, id);
    if (!record || record->Summary.ID != id) continue;
    rebuilt.Sessions.push_back(std::move(record->Summary));
  }
  sortNewestFirst(rebuilt.Sessions);
  QUARVEL_TRY(s.writeIndexLocked(lock, rebuilt));
  logx::Warn("store", "session index does not decode ({}); rebuilt it from {} record files",
             index.error().Message(), rebuilt.Sessions.size());
  return rebuilt;
}

}  // namespace quarvel::data
