#pragma once
// Helpers shared by the store's public operations: the lock-and-check guard, the index update,
// the native deletion markers and the list visibility rule with index repair. All *Locked
// functions run with the store's lock held.

#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "data/file_records.h"
#include "data/file_store.h"
#include "data/records.h"
#include "util/context.h"
#include "util/error.h"

namespace quarvel::data {

// Takes the store's lock for one operation and hands out its proof (lock()); Check() then
// answers the context's error when the context was already done on arrival (looked at once,
// without waiting). Tests open one to call the file layer directly.
class storeOperation {
 public:
  // A journal left by an earlier process or a failed change is made again first (see
  // FileStore::recoverSaveJournalLocked); when that fails, Check answers its error.
  explicit storeOperation(FileStore& s, const util::ContextPtr& ctx = nullptr);
  storeOperation(const storeOperation&) = delete;
  storeOperation& operator=(const storeOperation&) = delete;
  util::Status Check() const {
    if (!recovered_) return recovered_;
    if (!ctx_) return util::Ok();
    return util::ContextErr(ctx_);
  }
  const StoreLock& lock() const { return token_; }

 private:
  std::unique_lock<std::mutex> lock_;
  StoreLock token_;
  util::ContextPtr ctx_;
  util::Status recovered_;
};

// Batches the file replacements of one operation of the session (see FileStore::replaceFileLocked)
// until Commit. Given up (destroyed uncommitted, or its commit failing), it removes its staged
// files and forgets the session's cached meta, which may describe what was not written.
// With journaled set, the files of at most FileStore::kJournalInlineLimit bytes and the changes
// in place go to the store's save journal instead, committed as one record after the bigger
// files are in place (see FileStore::journaling).
class storeWriteBatch {
 public:
  storeWriteBatch(FileStore& s, const StoreLock& lock, std::string_view sessionID,
                  bool journaled = false);
  ~storeWriteBatch();
  storeWriteBatch(const storeWriteBatch&) = delete;
  storeWriteBatch& operator=(const storeWriteBatch&) = delete;
  util::Status Commit();

 private:
  void end();
  FileStore& s_;
  const StoreLock& lock_;
  std::string sessionID_;
  platform::AtomicWriteBatch batch_;
  std::vector<saveJournalChange> changes_;
  bool journaled_ = false;
  bool done_ = false;
};

// Sorts summaries by UpdatedAt, newest first.
void sortNewestFirst(std::vector<SessionSummary>& items);
// Every entry but those whose id equals id exactly.
std::vector<SessionSummary> filterOut(const std::vector<SessionSummary>& items,
                                      std::string_view id);
// Replaces the first entry whose trimmed id equals the summary's trimmed id, or appends it;
// sorts newest first and writes the index. A blank id is "session id is required".
util::Status updateSessionIndexLocked(FileStore& s, const StoreLock& lock,
                                      const SessionSummary& summary);

// ---- Native deletion markers
// ---------------------------------------------------------------------

struct nativeDeletionMarkers {
  std::vector<std::string> ClaudeSessionIDs;
  std::vector<std::string> CodexThreadIDs;
};

bool isExternalNativeSummary(const SessionSummary& s);
// The first word of the trimmed command, as its last path element ("/" or "\"), lower-cased,
// equals name or name + ".exe".
bool commandHeadIs(std::string_view command, std::string_view name);
nativeDeletionMarkers nativeDeletionMarkersForSummary(const SessionSummary& s);
// existing then added, trimmed, blanks and repeats dropped, sorted by bytes.
std::vector<std::string> mergeStringSet(const std::vector<std::string>& existing,
                                        const std::vector<std::string>& added);
fileIndex addDeletedNativeSessionMarkers(fileIndex index, const nativeDeletionMarkers& markers);
NativeSessionDeletionSet nativeDeletionSetFromIndex(const fileIndex& index);

// ---- List visibility and index repair
// ------------------------------------------------------------

bool isUntouchedAutoSessionRecord(const SessionRecord& record);
std::vector<SessionSummary> selectVisibleSessions(const std::vector<SessionSummary>& items,
                                                  const std::set<std::string>& untouched);
util::Result<fileIndex> reconcileIndexLocked(FileStore& s, const StoreLock& lock,
                                             const fileIndex& index);

}  // namespace quarvel::data
