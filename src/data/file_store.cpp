#include "data/file_store.h"

#include <cstdlib>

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

FileStore::~FileStore() = default;

util::Status FileStore::replaceFileLocked(
    const StoreLock& lock, const std::string& path, FileMode mode,
    const std::function<util::Status(platform::File&)>& fill) {
  // A file this store wrote itself and nobody replaced since is compared as it is written
  // again: when it would get the same bytes it is left as it is, with neither a flush nor a
  // rename. Saves of a long session rewrite mostly unchanged side files, and each flush waits
  // for the disk.
  auto known = writtenFiles_.find(path);
  const FileIdentity* written = known == writtenFiles_.end() ? nullptr : &known->second;
  std::optional<platform::AtomicWriteBatch> own;
  platform::AtomicWriteBatch& batch = writeBatch_ ? *writeBatch_ : own.emplace(fs());
  auto added = batch.AddUnlessSame(path, {.Mode = mode}, written, fill);
  if (!added) return util::Fail(added.error());
  if (!*added) return util::Ok();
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
