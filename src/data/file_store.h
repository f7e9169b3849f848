#pragma once
// FileStore: the on-disk session store. One object owns one directory; every public operation
// takes the store's one lock for its whole run. The per-session files are named after the
// session id (see SessionFileName), the store-wide files sit beside them.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quarvel::data {

class FileStore {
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

 protected:
  std::optional<std::string> sessionFile(std::string_view id, std::string_view suffix) const;

  std::mutex mu_;
  std::string baseDir_;
  std::string indexPath_;
  std::string skillCatalogPath_;
  std::string memoryCatalogPath_;
  std::string permissionRulesPath_;
  std::string pushTokensPath_;
};

// Opens the store in baseDir, or in the default directory when baseDir is blank; creates the
// directory with its parents (0755). Creates no file.
util::Result<std::shared_ptr<FileStore>> NewFileStore(const std::string& baseDir);

// The default store directory for a home directory: <home>/.quarvel/sessions, or
// .quarvel/sessions relative to the working directory when home is unknown or blank.
std::string defaultBaseDir(std::optional<std::string_view> home);

// True when the session id can be a file name: not empty, not "." or "..", and free of "/",
// "\", NUL and every other control character.
bool IsPlainSessionFileName(std::string_view id);

}  // namespace quarvel::data
