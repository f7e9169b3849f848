#include "data/file_store.h"

#include <cstdlib>

#include "data/store_ops.h"
#include "logx/logx.h"
#include "platform/fs.h"
#include "util/text.h"

namespace quarvel::data {

namespace {

std::string joinPath(std::string_view dir, std::string_view name) {
  return platform::JoinPath(dir, name);
}

}  // namespace

namespace {

// The store-wide files and the per-session suffixes, each without its ".json": a session id
// equal to one of the first, or ending in one of the second, would have its files land on
// another file of the store (the id "index" on index.json, "s.terminal" on the terminal file
// of session s). Compared without ASCII case, as Windows and macOS name files.
constexpr std::string_view kStoreFileBaseNames[] = {
    "index", "push_tokens", "skills.catalog", "memory.catalog", "permissions.rules",
};
constexpr std::string_view kSessionFileSuffixes[] = {
    ".log_entries", ".log_entries.idx", ".runtime_meta", ".context",
    ".permission",  ".diffs",           ".terminal",     ".terminal_executions",
};

bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

bool namesStoreFile(std::string_view id) {
  for (std::string_view name : kStoreFileBaseNames) {
    if (asciiEqualFold(id, name)) return true;
  }
  for (std::string_view suffix : kSessionFileSuffixes) {
    if (id.size() >= suffix.size() && asciiEqualFold(id.substr(id.size() - suffix.size()), suffix))
      return true;
  }
  return false;
}

}  // namespace

bool IsPlainSessionFileName(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (unsigned char c : id) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
  }
  return !namesStoreFile(id);
}

std::string defaultBaseDir(std::optional<std::string_view> home) {
  if (!home || util::TrimSpace(*home).empty()) return joinPath(".quarvel", "sessions");
  return joinPath(joinPath(*home, ".quarvel"), "sessions");
}

FileStore::FileStore(std::string baseDir)
    : baseDir_(std::move(baseDir)),
      indexPath_(joinPath(baseDir_, "index.json")),
      skillCatalogPath_(joinPath(baseDir_, "skills.catalog.json")),
      memoryCatalogPath_(joinPath(baseDir_, "memory.catalog.json")),
      permissionRulesPath_(joinPath(baseDir_, "permissions.rules.json")),
      pushTokensPath_(joinPath(baseDir_, "push_tokens.json")) {}

FileStore::~FileStore() {
  // Changes left to the journal are made durable in their files; a journal in an unknown state
  // stays for the next store to make again.
  if (journalState_ != journalState::kPending) return;
  storeOperation op(*this);
  if (auto st = checkpointSaveJournalLocked(op.lock()); !st)
    logx::Warn("store", "{}", st.error().Message());
}

util::Status FileStore::replaceFileLocked(
    const StoreLock& lock, const std::string& path, FileMode mode,
    const std::function<util::Status(platform::File&)>& fill) {
  // A file this store wrote itself and nobody replaced since is compared as it is written
  // again: when it would get the same bytes it is left as it is, with neither a flush nor a
  // rename. Saves of a long session rewrite mostly unchanged side files, and each flush waits
  // for the disk.
  auto known = writtenFiles_.find(path);
  const FileIdentity* written = known == writtenFiles_.end() ? nullptr : &known->second;
  if (journalChanges_) {
    // The content is collected in memory, up to the journal's limit for one file.
    struct collecting final : platform::File {
      util::Result<size_t> Write(std::string_view data) override {
        if (text.size() + data.size() > kJournalInlineLimit) return no();
        text.append(data);
        return data.size();
      }
      util::Result<size_t> Read(char*, size_t) override { return no(); }
      util::Result<size_t> ReadAt(char*, size_t, int64_t) override { return no(); }
      util::Result<int64_t> Seek(int64_t, platform::Whence) override { return no(); }
      util::Status Truncate(int64_t) override { return no(); }
      util::Status Chmod(FileMode) override { return util::Ok(); }
      util::Status Sync() override { return util::Ok(); }
      util::Result<platform::FileInfo> Stat() override { return no(); }
      util::Status CopyFrom(platform::File&, int64_t, int64_t) override { return no(); }
      platform::NativeHandle Handle() const override { return {}; }
      util::Status Close() override { return util::Ok(); }
      // Anything but plain writes, or more bytes than the journal takes for one file, sends the
      // file through the write batch instead.
      static std::unexpected<util::Error> no() {
        return util::Fail(util::Error("not for the journal"));
      }
      std::string text;
    } collected;
    if (fill(collected)) {
      if (written) {
        auto info = fs().Stat(path);
        if (info && info->IsRegular && info->Identity() == *written &&
            info->Size == static_cast<int64_t>(collected.text.size())) {
          auto old = fs().ReadFile(path);
          if (old && *old == collected.text) return util::Ok();
        }
      }
      auto& changes = *journalChanges_;
      const std::string name = platform::BaseOf(path);
      std::erase_if(changes, [&](const saveJournalChange& c) { return c.Name == name; });
      changes.push_back(
          {name, false, 0, static_cast<int64_t>(mode), {}, std::move(collected.text)});
      forgetDecodedFileLocked(lock, path);
      afterReplaceLocked(lock, [this, &lock, path] { rememberWrittenFileLocked(lock, path); });
      return util::Ok();
    }
    // Too big for the journal: replaced through the batch as below, after the earlier journaled
    // changes are made durable (a replay of them must not come after this file's new content).
  }
  if (auto st = beforeDirectWriteLocked(lock, {path}); !st) return st;
  std::optional<platform::AtomicWriteBatch> own;
  platform::AtomicWriteBatch& batch = writeBatch_ ? *writeBatch_ : own.emplace(fs());
  QUARVEL_TRY_ASSIGN(auto added, batch.AddUnlessSame(path, {.Mode = mode}, written, fill));
  if (!added) return util::Ok();
  forgetDecodedFileLocked(lock, path);
  if (own) {
    if (auto st = own->Commit(); !st) {
      writtenFiles_.erase(path);
      return st;
    }
    rememberWrittenFileLocked(lock, path);
    return util::Ok();
  }
  afterReplaceLocked(lock, [this, &lock, path] { rememberWrittenFileLocked(lock, path); });
  return util::Ok();
}

util::Status FileStore::replaceFileLocked(const StoreLock& lock, const std::string& path,
                                          std::string_view data, FileMode mode) {
  return replaceFileLocked(lock, path, mode, [&](platform::File& f) -> util::Status {
    if (auto st = f.Write(data); !st) return util::Fail(util::Wrap("write temp file", st.error()));
    return util::Ok();
  });
}

// ---- Save journal
// --------------------------------------------------------------------------------

std::string FileStore::saveJournalPath() const {
  return platform::JoinPath(baseDir_, kSaveJournalName);
}

void FileStore::journalInPlaceLocked(const StoreLock& lock, const std::string& path, int64_t from,
                                     std::string head, std::string data) {
  const std::string name = platform::BaseOf(path);
  journalChanges_->push_back({name, true, from, 0644, std::move(head), std::move(data)});
  writtenFiles_.erase(path);
  forgetDecodedFileLocked(lock, path);
}

util::Status FileStore::commitSaveJournalLocked(const StoreLock& /*lock*/,
                                                const std::vector<saveJournalChange>& changes) {
  const std::string path = saveJournalPath();
  const std::string record = encodeSaveJournalRecord(changes);
  auto before = fs().Stat(path);
  const bool existed = static_cast<bool>(before);
  const int64_t oldSize = existed ? before->Size : 0;
  // 1. The record, flushed (with the folder when the journal is new): the save is durable.
  auto out = fs().Open(path, platform::OpenMode::kAppendCreate, 0644);
  if (!out) return util::Fail(util::Wrap("open save journal", out.error()));
  auto st = [&]() -> util::Status {
    QUARVEL_TRY((*out)->Write(record));
    return (*out)->Sync();
  }();
  auto closed = (*out)->Close();
  if (st && !closed) st = util::Fail(closed.error());
  if (st && !existed) st = fs().SyncDir(baseDir_);
  if (!st) {
    // A record cut short must not stay in front of the next one.
    auto undo = [&]() -> util::Status {
      if (!existed) return fs().Remove(path);
      QUARVEL_TRY_ASSIGN(auto f, fs().Open(path, platform::OpenMode::kReadWrite));
      auto t = f->Truncate(oldSize);
      if (t) t = f->Sync();
      (void)f->Close();
      return t;
    }();
    if (!undo) journalState_ = journalState::kUnknown;
    return util::Fail(util::Wrap("write save journal", st.error()));
  }
  journalBytes_ += static_cast<int64_t>(record.size());
  journalState_ = journalState::kPending;
  // 2. The changes, unflushed: until the checkpoint the journal holds them.
  for (const auto& change : changes) {
    journalTargets_.insert(change.Name);
    if (auto applied = applySaveJournalChange(fs(), baseDir_, change, false); !applied) {
      logx::Warn("store", "save journal: {} left to the journal: {}", change.Name,
                 applied.error().Message());
      journalState_ = journalState::kUnknown;
      return util::Ok();
    }
  }
  return util::Ok();
}

util::Status FileStore::checkpointSaveJournalLocked(const StoreLock& /*lock*/) {
  if (journalState_ == journalState::kClean) return util::Ok();
  auto fail = [&](util::Error err) {
    journalState_ = journalState::kUnknown;
    return util::Fail(util::Wrap("save journal checkpoint", std::move(err)));
  };
  // The files first, then the folder (their renames), then the journal goes.
  for (const auto& name : journalTargets_) {
    auto f = fs().Open(platform::JoinPath(baseDir_, name), platform::OpenMode::kReadWrite);
    if (!f) {
      if (util::IsNotExist(f.error())) continue;
      return fail(f.error());
    }
    auto synced = (*f)->Sync();
    (void)(*f)->Close();
    if (!synced) return fail(synced.error());
  }
  if (!journalTargets_.empty()) {
    if (auto st = fs().SyncDir(baseDir_); !st) return fail(st.error());
  }
  if (auto st = fs().Remove(saveJournalPath()); !st) {
    if (!util::IsNotExist(st.error())) return fail(st.error());
  } else if (auto synced = fs().SyncDir(baseDir_); !synced) {
    return fail(synced.error());
  }
  journalTargets_.clear();
  journalBytes_ = 0;
  journalState_ = journalState::kClean;
  return util::Ok();
}

util::Status FileStore::beforeDirectWriteLocked(const StoreLock& lock,
                                                std::initializer_list<std::string_view> paths) {
  switch (journalState_) {
    case journalState::kClean:
      return util::Ok();
    case journalState::kPending:
      if (paths.size() > 0 && std::none_of(paths.begin(), paths.end(), [&](std::string_view p) {
            return journalTargets_.contains(platform::BaseOf(p));
          }))
        return util::Ok();
      return checkpointSaveJournalLocked(lock);
    case journalState::kUnknown:
      return recoverSaveJournalLocked(lock);
  }
  return util::Ok();
}

util::Status FileStore::recoverSaveJournalLocked(const StoreLock& lock) {
  auto data = fs().ReadFile(saveJournalPath());
  if (!data) {
    if (!util::IsNotExist(data.error()))
      return util::Fail(util::Wrap("read save journal", data.error()));
    if (journalState_ == journalState::kUnknown && !journalTargets_.empty())
      return checkpointSaveJournalLocked(lock);
    journalState_ = journalState::kClean;
    return util::Ok();
  }
  bool cut = false;
  auto records = decodeSaveJournal(*data, &cut);
  forgetFileCachesLocked(lock);
  // Each file's content after all its changes, written (flushed) only where the file does not
  // hold it already: a file left as it is keeps its identity.
  std::map<std::string, std::vector<const saveJournalChange*>> byFile;
  for (const auto& record : records)
    for (const auto& change : record) byFile[change.Name].push_back(&change);
  for (const auto& [name, changes] : byFile) {
    const std::string path = platform::JoinPath(baseDir_, name);
    auto held = fs().ReadFile(path);
    if (!held && !util::IsNotExist(held.error()))
      return util::Fail(util::Wrap("make save journal again", held.error()));
    std::string content = contentAfter(held ? *held : std::string(), changes);
    if (!held || *held != content) {
      if (auto st = writeJSONFileAtomic(fs(), path, content, 0644); !st)
        return util::Fail(util::Wrap("make save journal again", st.error()));
    }
    journalTargets_.insert(name);
  }
  journalState_ = journalState::kPending;
  if (auto st = checkpointSaveJournalLocked(lock); !st) return st;
  if (!records.empty() || cut)
    logx::Warn("store", "save journal: made {} saves again{}", records.size(),
               cut ? ", dropped the cut end of the last one" : "");
  return util::Ok();
}

void FileStore::forgetFileCachesLocked(const StoreLock& /*lock*/) {
  sessionMetaCache_.clear();
  logIndexCache_.clear();
  decodedFileCache_.clear();
  writtenFiles_.clear();
  lastRowSave_.clear();
  lastRowRead_.clear();
  journalSettled_.clear();
  terminalFiles_.clear();
  executionFiles_.clear();
}

void FileStore::rememberWrittenFileLocked(const StoreLock& /*lock*/, const std::string& path) {
  auto info = fs().Stat(path);
  if (info && info->IsRegular) {
    writtenFiles_[path] = info->Identity();
  } else {
    writtenFiles_.erase(path);
  }
}

void FileStore::afterReplaceLocked(const StoreLock& /*lock*/, std::function<void()> step) {
  if (writeBatch_) {
    afterCommit_.push_back(std::move(step));
  } else {
    step();
  }
}

std::optional<std::string> FileStore::sessionFile(std::string_view id,
                                                  std::string_view suffix) const {
  if (!IsPlainSessionFileName(id)) return std::nullopt;
  std::string name(id);
  name.append(suffix);
  return joinPath(baseDir_, name);
}

std::optional<std::string> FileStore::sessionPath(std::string_view id) const {
  return sessionFile(id, ".json");
}
std::optional<std::string> FileStore::sessionLogEntriesPath(std::string_view id) const {
  return sessionFile(id, ".log_entries.json");
}
std::optional<std::string> FileStore::sessionLogEntriesIndexPath(std::string_view id) const {
  return sessionFile(id, ".log_entries.idx.json");
}
std::optional<std::string> FileStore::sessionRuntimeMetaPath(std::string_view id) const {
  return sessionFile(id, ".runtime_meta.json");
}
std::optional<std::string> FileStore::sessionContextPath(std::string_view id) const {
  return sessionFile(id, ".context.json");
}
std::optional<std::string> FileStore::sessionPermissionPath(std::string_view id) const {
  return sessionFile(id, ".permission.json");
}
std::optional<std::string> FileStore::sessionDiffsPath(std::string_view id) const {
  return sessionFile(id, ".diffs.json");
}
std::optional<std::string> FileStore::sessionTerminalPath(std::string_view id) const {
  return sessionFile(id, ".terminal.json");
}
std::optional<std::string> FileStore::sessionTerminalExecutionsPath(std::string_view id) const {
  return sessionFile(id, ".terminal_executions.json");
}

void FileStore::rememberDecodedFileLocked(const StoreLock& /*lock*/, const std::string& path,
                                          const FileIdentity& identity,
                                          std::shared_ptr<const void> value) {
  decodedFileCache_[path] = decodedFileEntry{identity, std::move(value), ++decodedFileUses_};
  if (decodedFileCache_.size() <= kDecodedFileCacheSize) return;
  auto oldest = decodedFileCache_.begin();
  for (auto it = decodedFileCache_.begin(); it != decodedFileCache_.end(); ++it) {
    if (it->second.LastUse < oldest->second.LastUse) oldest = it;
  }
  decodedFileCache_.erase(oldest);
}

void FileStore::forgetDecodedFileLocked(const StoreLock& /*lock*/, std::string_view path) {
  if (auto it = decodedFileCache_.find(path); it != decodedFileCache_.end())
    decodedFileCache_.erase(it);
}

util::Result<std::shared_ptr<FileStore>> NewFileStore(const std::string& baseDir) {
  std::string dir = baseDir;
  if (util::TrimSpace(dir).empty()) {
    const char* home = std::getenv("HOME");
    dir = defaultBaseDir(home ? std::optional<std::string_view>(home) : std::nullopt);
  }
  if (auto st = platform::OsFS().MkdirAll(dir, 0755); !st) {
    return util::Fail(util::Wrap("create session dir", st.error()));
  }
  return std::make_shared<FileStore>(dir);
}

}  // namespace quarvel::data
