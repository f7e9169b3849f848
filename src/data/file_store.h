#pragma once
// FileStore: the on-disk session store. One object owns one directory; every public operation
// takes the store's one lock for its whole run. The per-session files are named after the
// session id (see SessionFileName), the store-wide files sit beside them.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "data/file_records.h"
#include "data/normalize.h"
#include "data/records.h"
#include "data/save_journal.h"
#include "data/store.h"
#include "data/store_fs.h"
#include "platform/atomic_write_batch.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/text_print.h"

namespace quarvel::data {

// A terminal-execution item as the store last wrote it to its side file: every field but the
// output streams, which are kept as prints (side_files.cpp).
struct rememberedTerminalExecution {
  TerminalExecution Item;  // Stdout and Stderr empty
  util::TextPrint Stdout, Stderr;
};

class FileStore;
class storeOperation;
namespace testing {
class LockForTest;
}

// Proof that the store's lock is held. The file layer's methods (the *Locked ones) take one, and
// only taking the lock makes one: storeOperation, which every public operation opens first.
class StoreLock {
 public:
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

 private:
  friend class storeOperation;
  friend class testing::LockForTest;
  StoreLock() = default;
};

class FileStore : public Store,
                  public ProjectionOptionStore,
                  public SessionSummaryStore,
                  public NativeSessionDeletionStore,
                  public SessionLogEntryAppendStore,
                  public SessionHistoryWindowStore,
                  public SessionRuntimeMetaStore,
                  public SessionDiffPageStore,
                  public SessionTerminalRangeStore,
                  public SessionTerminalExecutionPageStore,
                  public SessionTerminalExecutionStore,
                  public SessionContextStore,
                  public SessionPermissionRuleStore,
                  public SessionRevisionStore {
 public:
  // Use NewFileStore.
  FileStore(std::string baseDir);
  FileStore(const FileStore&) = delete;
  FileStore& operator=(const FileStore&) = delete;
  virtual ~FileStore();

  // The store directory; no lock, never fails.
  const std::string& BaseDir() const { return baseDir_; }

  const std::string& indexPath() const { return indexPath_; }
  const std::string& skillCatalogPath() const { return skillCatalogPath_; }
  const std::string& memoryCatalogPath() const { return memoryCatalogPath_; }
  const std::string& permissionRulesPath() const { return permissionRulesPath_; }
  const std::string& pushTokensPath() const { return pushTokensPath_; }

  // Per-session paths; nullopt when the id is not a plain file-name component.
  std::optional<std::string> sessionPath(std::string_view id) const;
  std::optional<std::string> sessionLogEntriesPath(std::string_view id) const;
  std::optional<std::string> sessionLogEntriesIndexPath(std::string_view id) const;
  std::optional<std::string> sessionRuntimeMetaPath(std::string_view id) const;
  std::optional<std::string> sessionContextPath(std::string_view id) const;
  std::optional<std::string> sessionPermissionPath(std::string_view id) const;
  std::optional<std::string> sessionDiffsPath(std::string_view id) const;
  std::optional<std::string> sessionTerminalPath(std::string_view id) const;
  std::optional<std::string> sessionTerminalExecutionsPath(std::string_view id) const;
  // ".<id>.log_entries.tail": a committed change to the end of the log-entries files, present
  // only while it is being made (see writeSessionLogEntriesTailLocked).
  std::optional<std::string> sessionLogEntriesJournalPath(std::string_view id) const;

  // ---- The file layer: every method taking a StoreLock runs with mu_ held. ----

  // The file operations the store uses; the real file system unless a test swaps it.
  void setFileSystemForTest(platform::FileSystem* fs) { fs_ = fs ? fs : &platform::OsFS(); }
  platform::FileSystem& fs() const { return *fs_; }

  // Replaces one of the store's files atomically. While an operation batches its writes
  // (storeWriteBatch) the file is only staged and replaced when the batch commits; afterReplace
  // then runs its step after that commit (and not at all when the batch is given up), else at once.
  // A file still in the version this store last wrote is left alone when its bytes would not
  // change (see writtenFiles_).
  util::Status replaceFileLocked(const StoreLock& lock, const std::string& path, FileMode mode,
                                 const std::function<util::Status(platform::File&)>& fill);
  util::Status replaceFileLocked(const StoreLock& lock, const std::string& path,
                                 std::string_view data, FileMode mode);
  void afterReplaceLocked(const StoreLock& lock, std::function<void()> step);

  // ---- The save journal (save_journal.h). A live save (one naming the rows it kept) collects
  // its file changes and commits them as one journal record: one flush instead of one per file.
  // Files bigger than kJournalInlineLimit are still replaced through the write batch.

  // Whether the running operation's changes go to the journal.
  bool journaling() const { return journalChanges_ != nullptr; }
  // Adds a change in place of path (head over its first bytes, data at from, the file cut after
  // it) to the running journaled save.
  void journalInPlaceLocked(const StoreLock& lock, const std::string& path, int64_t from,
                            std::string head, std::string data);
  // Makes every file changed through the journal durable and removes the journal. Called before
  // any write that does not go through the journal, and when the journal grows past
  // kJournalCheckpointBytes.
  util::Status checkpointSaveJournalLocked(const StoreLock& lock);
  // checkpointSaveJournalLocked when changes are pending (to one of paths, when given: a replay
  // of the journal cannot undo a write to a file it does not hold); the journal is read and made
  // again first when its state is unknown (a new store, or a change that failed half-way).
  util::Status beforeDirectWriteLocked(const StoreLock& lock,
                                       std::initializer_list<std::string_view> paths = {});
  // Reads the journal a previous process (or a failed change) left, makes its records in order
  // and checkpoints. Runs at the first operation of the store.
  util::Status recoverSaveJournalLocked(const StoreLock& lock);
  std::string saveJournalPath() const;
  static constexpr size_t kJournalInlineLimit = 4 << 20;
  // The most a change in place may write through the journal; a bigger one is written whole.
  static constexpr size_t kJournalInPlaceLimit = 8 << 20;
  static constexpr int64_t kJournalCheckpointBytes = 16 << 20;

  // Session meta cache.
  void cacheSessionMetaLocked(const StoreLock& lock, const SessionRecord& record);
  std::pair<sessionRecordMeta, bool> sessionMetaLocked(const StoreLock& lock,
                                                       std::string_view sessionID) const;
  void forgetSessionMetaLocked(const StoreLock& lock, std::string_view sessionID);

  // Index and record files.
  util::Result<fileIndex> readIndexLocked(const StoreLock& lock);
  util::Status writeIndexLocked(const StoreLock& lock, const fileIndex& index);
  // Full decode of <id>.json, not normalised; trailing text fails.
  util::Result<SessionRecord> readSessionFileLocked(const StoreLock& lock,
                                                    std::string_view sessionID);
  // Light decode (first JSON value only, rows never built), normalised lightly. When legacy is
  // given it receives the moved keys a legacy-layout file still holds, for a later
  // writeSessionRecordOnlyLocked to put back.
  util::Result<SessionRecord> readSessionWithoutLogEntriesLocked(
      const StoreLock& lock, std::string_view sessionID, legacyProjectionKeys* legacy = nullptr);
  // Full decode, normalised fully when the file holds rows, lightly otherwise.
  util::Result<SessionRecord> readSessionIndexRecordLocked(const StoreLock& lock,
                                                           std::string_view sessionID);
  // Replaces <id>.json with the record as given, its moved keys cleared; the moved keys of keep
  // (from a light read of a legacy-layout file) are written back unchanged in their place.
  util::Status writeSessionRecordOnlyLocked(const StoreLock& lock, const SessionRecord& record,
                                            const legacyProjectionKeys* keep = nullptr);
  // The complete session: record file and rows (a legacy record's embedded rows are moved to
  // the log-entries file on the way).
  virtual util::Result<SessionRecord> readSessionLocked(const StoreLock& lock,
                                                        std::string_view sessionID);
  // Normalises and writes the complete session: record file, then the log-entries files.
  virtual util::Status writeSessionLocked(const StoreLock& lock, const SessionRecord& record);

  // Decoded files remembered by path with the identity of the file version they came from, so
  // that a narrow read of a long session (a diff page, a terminal range) decodes its side file
  // once, not on every call. Every replacement through replaceFileLocked forgets its path; a file
  // changed in any other way no longer matches its identity. At most kDecodedFileCacheSize
  // files are kept, the least recently used going first.
  template <class T>
  std::shared_ptr<const T> decodedFileLocked(const StoreLock& lock, const std::string& path,
                                             const FileIdentity& identity);
  void rememberDecodedFileLocked(const StoreLock& lock, const std::string& path,
                                 const FileIdentity& identity, std::shared_ptr<const void> value);
  void forgetDecodedFileLocked(const StoreLock& lock, std::string_view path);
  static constexpr size_t kDecodedFileCacheSize = 32;

  // Generic JSON file helpers.
  template <class T>
  util::Status readJSONFileLocked(const StoreLock& lock, const std::string& path, T& target,
                                  std::string_view readLabel, std::string_view decodeLabel);
  template <class T>
  util::Status readStrictJSONFileLocked(const StoreLock& lock, const std::string& path, T& target,
                                        std::string_view readLabel, std::string_view decodeLabel);
  template <class T>
  util::Status writeJSONFileLocked(const StoreLock& lock, const std::string& path, const T& value,
                                   std::string_view encodeLabel);

  util::Result<SkillCatalogSnapshot> readSkillCatalogSnapshotLocked(const StoreLock& lock);
  util::Result<MemoryCatalogSnapshot> readMemoryCatalogSnapshotLocked(const StoreLock& lock);
  util::Result<PermissionRuleSnapshot> readPermissionRuleSnapshotLocked(const StoreLock& lock);

  // Log-entries file and its offset index.
  util::Status writeSessionLogEntriesLocked(const StoreLock& lock, std::string_view sessionID,
                                            const std::vector<SnapshotLogEntry>& rows);
  util::Status appendSessionLogEntriesLocked(const StoreLock& lock, std::string_view sessionID,
                                             const std::vector<SnapshotLogEntry>& rows,
                                             const sessionLogEntriesIndex& index);
  // Replaces the rows from keep on by tail and leaves the first keep rows where they are, so the
  // cost follows the change, not the timeline. The files end up byte for byte as a full write of
  // the same rows makes them. The new end is committed first, as one small journal file put in
  // place by atomic replacement (inside the running write batch when there is one); only then
  // are both log-entries files changed in place and the journal removed. A process killed
  // before the journal is in place leaves the old rows, one killed after it the new ones (the
  // next read finishes the change, settleLogEntriesJournalLocked). Done only when both files
  // are the versions this store last wrote or checked and the header keeps its length; false,
  // with nothing written, otherwise (the caller then writes the rows in full).
  util::Result<bool> writeSessionLogEntriesTailLocked(const StoreLock& lock,
                                                      std::string_view sessionID, int64_t keep,
                                                      std::span<const SnapshotLogEntry> tail);
  // Finishes a change of the log-entries files whose journal a killed process left; a journal
  // of another version of the files (replaced since) is removed. Looked for once per session
  // and process, and again after a change that could not be finished.
  util::Status settleLogEntriesJournalLocked(const StoreLock& lock, std::string_view sessionID);
  util::Status rewriteSessionLogEntriesHeaderLocked(const StoreLock& lock,
                                                    std::string_view sessionID, int64_t entryCount);
  util::Result<sessionLogEntriesSidecarHeader> readSessionLogEntriesHeaderLocked(
      const StoreLock& lock, std::string_view sessionID);
  util::Status validateSessionLogEntriesHeaderCountLocked(const StoreLock& lock,
                                                          std::string_view sessionID,
                                                          int64_t expectedCount);
  util::Result<sessionLogEntriesIndex> readSessionLogEntriesIndexLocked(const StoreLock& lock,
                                                                        std::string_view sessionID);
  util::Result<std::vector<SnapshotLogEntry>> readLegacySessionLogEntriesSidecarLocked(
      const StoreLock& lock, std::string_view sessionID);
  // asWritten, when given, tells whether every row read is in the file exactly as a save of
  // the row would write it.
  util::Result<std::vector<SnapshotLogEntry>> readSessionLogEntriesRangeLocked(
      const StoreLock& lock, std::string_view sessionID, const std::vector<int64_t>& offsets,
      int64_t start, int64_t before, bool* asWritten = nullptr);
  util::Result<std::vector<SnapshotLogEntry>> readAllSessionLogEntriesIfAvailableLocked(
      const StoreLock& lock, std::string_view sessionID, bool* asWritten = nullptr);
  struct LogEntryWindow {
    std::vector<SnapshotLogEntry> Rows;
    int64_t Start = 0;
    int64_t Total = 0;
  };
  util::Result<LogEntryWindow> readSessionLogEntryWindowLocked(const StoreLock& lock,
                                                               std::string_view sessionID,
                                                               int64_t before, int64_t limit);
  std::optional<SnapshotLogEntry> readLastSessionLogEntryLocked(
      const StoreLock& lock, std::string_view sessionID, const sessionLogEntriesIndex& index);

  // ---- Public operations: each takes the lock for its whole run and, right after taking it,
  // returns the context's error when the context is already done (the push-token operations
  // make no such check). Defined in store_ops.cpp, partial_reads.cpp and catalogs.cpp.

  Result<SessionSummary> CreateSession(const ContextPtr& ctx, const std::string& title) override;
  Status DeleteSession(const ContextPtr& ctx, const std::string& sessionID) override;
  Result<MemoryCatalogSnapshot> GetMemoryCatalogSnapshot(const ContextPtr& ctx) override;
  Result<PermissionRuleSnapshot> GetPermissionRuleSnapshot(const ContextPtr& ctx) override;
  Result<PushToken> GetPushToken(const ContextPtr& ctx, const std::string& sessionID) override;
  Result<SessionRecord> GetSession(const ContextPtr& ctx, const std::string& sessionID) override;
  Result<SkillCatalogSnapshot> GetSkillCatalogSnapshot(const ContextPtr& ctx) override;
  Result<std::vector<MemoryItem>> ListMemoryCatalog(const ContextPtr& ctx) override;
  Result<std::vector<SessionSummary>> ListSessions(const ContextPtr& ctx) override;
  Result<std::vector<SkillDefinition>> ListSkillCatalog(const ContextPtr& ctx) override;
  Result<bool> MarkClientAction(const ContextPtr& ctx, const std::string& sessionID,
                                const ClientActionRecord& action, std::chrono::nanoseconds ttl,
                                int limit) override;
  Status SaveMemoryCatalog(const ContextPtr& ctx, const std::vector<MemoryItem>& items) override;
  Status SaveMemoryCatalogSnapshot(const ContextPtr& ctx,
                                   const MemoryCatalogSnapshot& snapshot) override;
  Status SavePermissionRuleSnapshot(const ContextPtr& ctx,
                                    const PermissionRuleSnapshot& snapshot) override;
  Result<SessionSummary> SaveProjection(const ContextPtr& ctx, const std::string& sessionID,
                                        const ProjectionSnapshot& projection) override;
  Status SavePushToken(const ContextPtr& ctx, const std::string& sessionID,
                       const std::string& token, const std::string& platform) override;
  Status SaveSkillCatalog(const ContextPtr& ctx,
                          const std::vector<SkillDefinition>& items) override;
  Status SaveSkillCatalogSnapshot(const ContextPtr& ctx,
                                  const SkillCatalogSnapshot& snapshot) override;
  Result<SessionSummary> UpsertSession(const ContextPtr& ctx, const SessionRecord& record) override;

  Result<SessionSummary> SaveProjectionWithOptions(
      const ContextPtr& ctx, const std::string& sessionID, const ProjectionSnapshot& projection,
      const std::vector<ProjectionSaveOption>& opts = {}) override;
  Result<SessionSummary> GetSessionSummary(const ContextPtr& ctx,
                                           const std::string& sessionID) override;
  Result<NativeSessionDeletionSet> DeletedNativeSessionIDs(const ContextPtr& ctx) override;
  Result<SessionSummary> AppendSessionLogEntries(
      const ContextPtr& ctx, const std::string& sessionID,
      const std::vector<SnapshotLogEntry>& entries,
      const std::vector<ProjectionSaveOption>& opts = {}) override;
  Result<SessionHistoryWindow> GetSessionHistoryWindow(
      const ContextPtr& ctx, const SessionHistoryWindowRequest& req) override;
  Result<SessionRuntimeMetadata> GetSessionRuntimeMetadata(const ContextPtr& ctx,
                                                           const std::string& sessionID) override;
  Result<SessionDiffPage> GetSessionDiffPage(const ContextPtr& ctx,
                                             const SessionDiffPageRequest& req) override;
  Result<SessionTerminalRange> GetSessionTerminalRange(
      const ContextPtr& ctx, const SessionTerminalRangeRequest& req) override;
  Result<SessionTerminalExecutionPage> GetSessionTerminalExecutionPage(
      const ContextPtr& ctx, const SessionTerminalExecutionPageRequest& req) override;
  Result<SessionTerminalExecutionSnapshot> GetSessionTerminalExecution(
      const ContextPtr& ctx, const SessionTerminalExecutionRequest& req) override;
  Result<SessionContextSnapshot> GetSessionContext(const ContextPtr& ctx,
                                                   const std::string& sessionID) override;
  Result<SessionSummary> SaveSessionContext(const ContextPtr& ctx,
                                            const SessionContextSnapshot& snapshot) override;
  Result<SessionPermissionRuleSnapshot> GetSessionPermissionRuleSnapshot(
      const ContextPtr& ctx, const std::string& sessionID) override;
  Result<SessionSummary> SaveSessionPermissionRuleSnapshot(
      const ContextPtr& ctx, const SessionPermissionRuleSnapshot& snapshot) override;

  uint64_t SessionRevision(const std::string& sessionID) override;
  // Moves the session's revision; every operation that may write a session calls it once.
  void bumpSessionRevisionLocked(const StoreLock& lock, std::string_view sessionID);

  // The clock the operations read "now" from; the real clock unless a test swaps it.
  void setClockForTest(const util::Clock* clock) { clock_ = clock ? clock : &util::RealClock(); }
  const util::Clock& clock() const { return *clock_; }

 protected:
  std::optional<std::string> sessionFile(std::string_view id, std::string_view suffix) const;
  // The bytes of <id>.json; "session not found: %s: %w" when it is missing.
  util::Result<std::string> readRecordFileLocked(const StoreLock& lock, std::string_view sessionID);
  // The path, or the not-exist error a missing session gets.
  util::Result<std::string> sessionFileOrMissing(std::string_view id,
                                                 std::string_view suffix) const;

  friend class storeOperation;
  friend class storeWriteBatch;
  // The batch of the running operation, if it batches its writes, and the steps waiting for its
  // commit.
  platform::AtomicWriteBatch* writeBatch_ = nullptr;
  std::vector<std::function<void()>> afterCommit_;
  // The running journaled save's changes (null when the operation does not journal), the state
  // of the journal on disk, the files changed through it since its last checkpoint and its size.
  std::vector<saveJournalChange>* journalChanges_ = nullptr;
  enum class journalState { kUnknown, kClean, kPending };
  journalState journalState_ = journalState::kUnknown;
  std::set<std::string, std::less<>> journalTargets_;
  int64_t journalBytes_ = 0;
  // Commits the collected changes: appends the record and flushes it, then makes the changes
  // in the files unflushed.
  util::Status commitSaveJournalLocked(const StoreLock& lock,
                                       const std::vector<saveJournalChange>& changes);
  // Forgets every cache that describes the files (after a journal was made again).
  void forgetFileCachesLocked(const StoreLock& lock);
  // What this store last wrote of each terminal and terminal-execution side file, per path, so
  // that a journaled save can write only their changed end (side_files.cpp).
  // The texts are kept as prints, not copies: a session's terminal text can be far larger than
  // what the store may hold in memory, and it is only compared with its next version.
  struct terminalFileState {
    FileIdentity Identity;
    util::TextPrint Stderr, Stdout;
    uint64_t LastUse = 0;
  };
  struct executionsFileState {
    FileIdentity Identity;
    std::vector<rememberedTerminalExecution> Items;
    std::vector<int64_t> Offsets;  // where each item starts in the file
    uint64_t LastUse = 0;
  };
  std::map<std::string, terminalFileState, std::less<>> terminalFiles_;
  std::map<std::string, executionsFileState, std::less<>> executionFiles_;
  uint64_t tailFileUses_ = 0;
  static constexpr size_t kTailFileStates = 8;
  friend util::Status writeTerminalSideFileLocked(
      FileStore& s, const StoreLock& lock, std::string_view sessionID,
      const std::map<std::string, util::SharedText>& streams);
  friend util::Status writeTerminalExecutionSideFileLocked(
      FileStore& s, const StoreLock& lock, std::string_view sessionID,
      const std::vector<TerminalExecution>& items);
  // Guards every file in baseDir_ (no two operations of this store touch the files at once) and
  // the in-memory state below that mirrors them: sessionMetaCache_, logIndexCache_,
  // logWriteBuffer_, decodedFileCache_. Held by each public operation for its whole run.
  std::mutex mu_;
  std::string baseDir_;
  std::string indexPath_;
  std::string skillCatalogPath_;
  std::string memoryCatalogPath_;
  std::string permissionRulesPath_;
  std::string pushTokensPath_;
  std::map<std::string, sessionRecordMeta, std::less<>> sessionMetaCache_;
  // SessionRevision per trimmed session id; kept after a delete so that a count never returns.
  // Its own lock, so that asking never waits for a running operation (the count moves as an
  // operation starts, before it writes).
  mutable std::mutex revisionMu_;
  std::map<std::string, uint64_t, std::less<>> sessionRevisions_;
  platform::FileSystem* fs_ = &platform::OsFS();
  // The last index read or written per log-entries index path, with the identity of the file it
  // came from: a window read of a long session then costs a stat instead of a parse of every
  // offset. A file changed in any way no longer matches and is read again.
  // The log-entries file's identity is kept beside it: the index was checked against that
  // version of the file.
  struct logIndexCacheEntry {
    FileIdentity Identity;
    FileIdentity LogIdentity;
    sessionLogEntriesIndex Index;
    // Every row of that version of the log-entries file is as a save writes it: this store
    // wrote the file whole, or a full read checked each row.
    bool AsWritten = false;
  };
  std::map<std::string, logIndexCacheEntry, std::less<>> logIndexCache_;
  struct decodedFileEntry {
    FileIdentity Identity;
    std::shared_ptr<const void> Value;  // the T that decodedFileLocked<T> was asked for
    uint64_t LastUse = 0;
  };
  std::map<std::string, decodedFileEntry, std::less<>> decodedFileCache_;
  uint64_t decodedFileUses_ = 0;
  std::string logWriteBuffer_;
  // Sessions whose log-entries journal is known to be absent (see settleLogEntriesJournalLocked).
  std::set<std::string, std::less<>> journalSettled_;
  // Per session, the store revision left by its last projection save that wrote the rows as
  // given (none dropped as repeats) and their number: a later save that names that revision may
  // keep a leading part of those rows (ProjectionSaveOptions::KeptLogEntries).
  struct savedRows {
    uint64_t Revision = 0;
    int64_t Rows = 0;
  };
  std::map<std::string, savedRows, std::less<>> lastRowSave_;
  // Per session, the store revision at which a full read returned the session's rows exactly
  // as its log-entries file holds them (none dropped, each row in the file as a save would
  // write it), and their number: a later save that names that revision may keep a leading
  // part of them (ProjectionSaveOptions::ReadLogEntries).
  std::map<std::string, savedRows, std::less<>> lastRowRead_;
  void dropLogEntriesJournalLocked(const StoreLock& lock, std::string_view sessionID);
  // The identity of each file right after this store replaced it: while a file keeps it, its
  // content is what this store wrote and flushed, and a replacement with the same bytes can be
  // left out. A file replaced or changed in any other way no longer matches and is written.
  std::map<std::string, FileIdentity, std::less<>> writtenFiles_;
  void rememberWrittenFileLocked(const StoreLock& lock, const std::string& path);
  // asWritten: every row of the file is as a save writes it (logIndexCacheEntry::AsWritten).
  void rememberLogIndexLocked(const StoreLock& lock, const std::string& indexPath,
                              const std::string& logPath, const sessionLogEntriesIndex& index,
                              bool asWritten);
  const util::Clock* clock_ = &util::RealClock();
};

// Header and index checks of the log-entries files.
util::Status validateSessionLogEntriesHeader(std::string_view sessionID,
                                             const sessionLogEntriesSidecarHeader& header);
util::Status validateSessionLogEntriesIndex(std::string_view sessionID,
                                            const sessionLogEntriesIndex& index);
// New rows to append after previous (the last stored row, if any), without repeats.
std::vector<SnapshotLogEntry> dedupeAppendLogEntries(
    const std::optional<SnapshotLogEntry>& previous, std::vector<SnapshotLogEntry> rows);

// ---- Template definitions ----------------------------------------------------------------------

template <class T>
util::Status FileStore::readJSONFileLocked(const StoreLock& /*lock*/, const std::string& path,
                                           T& target, std::string_view readLabel,
                                           std::string_view decodeLabel) {
  auto data = fs().ReadFile(path);
  if (!data) {
    if (util::IsNotExist(data.error())) return util::Ok();
    return util::Fail(util::Wrap(readLabel, data.error()));
  }
  if (data->empty()) return util::Ok();
  if (auto st = util::json::DecodeInto(*data, target); !st)
    return util::Fail(util::Wrap(decodeLabel, st.error()));
  return util::Ok();
}

template <class T>
util::Status FileStore::readStrictJSONFileLocked(const StoreLock& /*lock*/, const std::string& path,
                                                 T& target, std::string_view readLabel,
                                                 std::string_view decodeLabel) {
  auto data = fs().ReadFile(path);
  if (!data) return util::Fail(util::Wrap(readLabel, data.error()));
  if (data->empty()) return util::Fail(std::string(decodeLabel) + ": empty file");
  if (auto st = util::json::DecodeInto(*data, target); !st)
    return util::Fail(util::Wrap(decodeLabel, st.error()));
  return util::Ok();
}

template <class T>
util::Status FileStore::writeJSONFileLocked(const StoreLock& lock, const std::string& path,
                                            const T& value, std::string_view /*encodeLabel*/) {
  // Encoding a record cannot fail; the label stays for the callers' symmetry.
  return replaceFileLocked(lock, path, util::json::Encode(value), 0644);
}

template <class T>
std::shared_ptr<const T> FileStore::decodedFileLocked(const StoreLock& /*lock*/,
                                                      const std::string& path,
                                                      const FileIdentity& identity) {
  auto it = decodedFileCache_.find(path);
  if (it == decodedFileCache_.end()) return nullptr;
  if (!(it->second.Identity == identity)) {
    decodedFileCache_.erase(it);
    return nullptr;
  }
  it->second.LastUse = ++decodedFileUses_;
  return std::static_pointer_cast<const T>(it->second.Value);
}

// Opens the store in baseDir, or in the default directory when baseDir is blank; creates the
// directory with its parents (0755). Creates no file.
util::Result<std::shared_ptr<FileStore>> NewFileStore(const std::string& baseDir);

// The default store directory for a home directory: <home>/.quarvel/sessions, or
// .quarvel/sessions relative to the working directory when home is unknown or blank.
std::string defaultBaseDir(std::optional<std::string_view> home);

// True when the session id can be a file name: not empty, not "." or "..", free of "/", "\",
// NUL and every other control character, and naming none of the store's own files: not the
// base name of a store-wide file ("index", "push_tokens", the catalog and rule files) and not
// ending in a per-session suffix (".terminal", ".log_entries", ...), ASCII case ignored.
bool IsPlainSessionFileName(std::string_view id);

}  // namespace quarvel::data
