#pragma once
// The file operations the store uses, behind one small interface so that tests can make any
// single step fail (permission tricks do not work when tests run as root). OsStoreFS() is the
// real file system.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quarvel::data {

class StoreFile {
 public:
  virtual ~StoreFile() = default;
  // Up to n bytes; 0 at the end of the file.
  virtual util::Result<size_t> Read(char* buf, size_t n) = 0;
  // All of data.
  virtual util::Status Write(std::string_view data) = 0;
  // SEEK_SET, SEEK_CUR or SEEK_END; the new position.
  virtual util::Result<int64_t> Seek(int64_t offset, int whence) = 0;
  virtual util::Status Truncate(int64_t size) = 0;
  virtual util::Status Chmod(mode_t mode) = 0;
  // Closing twice is harmless; the second close reports nothing.
  virtual util::Status Close() = 0;
};

// What tells one version of a file from another: a replaced or rewritten file differs in at
// least one of these.
struct FileIdentity {
  uint64_t Device = 0;
  uint64_t Inode = 0;
  int64_t Size = 0;
  int64_t ModUnixNS = 0;
  bool operator==(const FileIdentity&) const = default;
};

enum class OpenMode {
  kRead,            // read-only
  kAppendExisting,  // write-only, appending, never created
};

class StoreFS {
 public:
  virtual ~StoreFS() = default;
  virtual util::Result<std::string> ReadFile(const std::string& path);
  virtual util::Result<std::unique_ptr<StoreFile>> Open(const std::string& path, OpenMode mode);
  // A new file (0600) in dir named prefix followed by a random suffix; its path in *path.
  virtual util::Result<std::unique_ptr<StoreFile>> CreateTemp(const std::string& dir,
                                                              const std::string& prefix,
                                                              std::string* path);
  virtual util::Status Rename(const std::string& from, const std::string& to);
  virtual util::Status Remove(const std::string& path);
  virtual util::Status MkdirAll(const std::string& path, mode_t mode);
  virtual util::Result<FileIdentity> Stat(const std::string& path);
};

// The real file system.
StoreFS& OsStoreFS();

// The folder part and the name part of a path.
std::string DirOf(const std::string& path);
std::string BaseOf(const std::string& path);

// Replaces path atomically: "." + name + ".tmp-" + random in the same folder, write, chmod,
// close, rename; the temporary file is removed on failure and the target keeps its content.
// Errors: "create parent dir: %w", "create temp file: %w", "write temp file: %w",
// "chmod temp file: %w", "close temp file: %w", "replace file: %w".
util::Status writeJSONFileAtomic(StoreFS& fs, const std::string& path, std::string_view data,
                                 mode_t mode);

// Reads one line (through the line feed, which is kept) from a file through a buffer of
// bufSize bytes; a line may be longer than the buffer.
class LineReader {
 public:
  LineReader(StoreFile& file, size_t bufSize = 4096) : file_(file), buf_(bufSize, '\0') {}
  // The next line with its line feed; at the end of the file the rest without one (empty when
  // nothing is left).
  util::Result<std::string> ReadLine();
  // The bytes read ahead of the last line and not yet returned; they are handed over.
  std::string TakeBuffered();

 private:
  StoreFile& file_;
  std::string buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
};

}  // namespace quarvel::data
