#pragma once
// Repairs of what a killed process can leave behind; run with the store's lock held.

#include <string_view>

#include "data/file_records.h"
#include "data/file_store.h"
#include "util/error.h"

namespace quarvel::data {

// Rewrites both log-entries files from the rows the log-entries file's header counts, when the
// file holds all of them whole; logs a WARN line naming why. Bytes after the counted rows (left
// by an append that did not finish) are dropped when dropUncounted is true; otherwise such a
// file is left alone. True when it rebuilt; false when it wrote nothing.
util::Result<bool> rebuildSessionLogEntriesFromFileLocked(FileStore& s, const StoreLock& lock,
                                                          std::string_view sessionID,
                                                          std::string_view why, bool dropUncounted);

// A log-entries file of the current layout whose index is missing or does not decode gets its
// index back (both files rewritten from the file's rows). True when it rebuilt; false when there
// was nothing to mend or the file is not whole.
util::Result<bool> recoverSessionLogEntriesIndexLocked(FileStore& s, const StoreLock& lock,
                                                       std::string_view sessionID);

// The session index; when index.json does not decode, one rebuilt from the record files in the
// store directory and written in its place.
util::Result<fileIndex> readIndexOrRecoverLocked(FileStore& s, const StoreLock& lock);

// Runs read (a read of the session's rows); when it fails and the log-entries index could be
// rebuilt, runs it once more.
template <class F>
auto withLogEntriesRecoveryLocked(FileStore& s, const StoreLock& lock, std::string_view sessionID,
                                  F read) {
  auto result = read();
  if (result) return result;
  auto recovered = recoverSessionLogEntriesIndexLocked(s, lock, sessionID);
  if (recovered && *recovered) return read();
  return result;
}

}  // namespace quarvel::data
