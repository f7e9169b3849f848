#pragma once
// The one seam over the file system. Every file operation of the server goes through a
// FileSystem: OsFS() is the real one (fs_posix.cpp, fs_windows.cpp); tests wrap it
// (ForwardingFileSystem) to make any single step fail, which permission tricks cannot do when
// tests run as root.
//
//   auto& fs = platform::OsFS();
//   auto data = fs.ReadFile(path);                       // whole file
//   auto st = platform::WriteFileAtomic(fs, path, text);  // replace a file, never half-written
//   auto f = fs.Open(path, platform::OpenMode::kRead);     // a File: Read, ReadAt, Seek, Stat
//
// Errors are OS errors in Go's path-error form ("open /x/y: no such file or directory") and keep
// their identity through any wrap: util::IsNotExist(err) tells a missing file from a broken one
// on every platform. Paths are UTF-8; on Windows both "/" and "\" separate folders.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pipe.h"
#include "platform/stream.h"
#include "util/error.h"

namespace quarvel::platform {

// POSIX permission bits (0644). Windows keeps no such bits; there a mode is accepted and ignored.
using FileMode = uint32_t;

// What tells one version of a file from another: a replaced or rewritten file differs in at
// least one of these. Used to cache what was decoded from a file until the file changes.
struct FileIdentity {
  uint64_t Device = 0;
  uint64_t Inode = 0;
  int64_t Size = 0;
  int64_t ModUnixNS = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct FileInfo {
  std::string Name;  // the last element of the path
  bool IsDir = false;
  bool IsRegular = false;
  bool IsSymlink = false;  // only from Lstat
  int64_t Size = 0;
  int64_t ModUnixNS = 0;  // modification time, nanoseconds since the Unix epoch
  FileMode Mode = 0;      // permission bits
  uint64_t Device = 0;
  uint64_t Inode = 0;  // the file index on Windows

  FileIdentity Identity() const { return {Device, Inode, Size, ModUnixNS}; }
};

struct DirEntry {
  std::string Name;
  bool IsDir = false;
};

enum class OpenMode {
  kRead,            // read-only; the file must exist
  kReadNoWait,      // as kRead, but a FIFO or device opens at once instead of waiting for its
                    // other end (POSIX O_NONBLOCK): check the kind with Stat before reading
  kAppendExisting,  // write-only, every write at the end; the file must exist
  kAppendCreate,    // write-only, every write at the end; created (with the given mode) if missing
  kReadWrite,       // read and write from the start; the file must exist
  kCreate,          // write-only; created (with the given mode) or truncated
  kCreateNew,       // read and write; created (with the given mode), failing when it exists
  kCreatePrivate,   // as kCreate, but never through a symbolic link at the name (POSIX
                    // O_NOFOLLOW); an existing file must be a regular file and gets the given mode
};

enum class Whence { kStart, kCurrent, kEnd };

// An open file. Not safe for concurrent use, except ReadAt, which keeps no position.
class File : public ReadCloser, public Writer {
 public:
  // Read (up to n bytes, 0 at the end) and Write (all of data) work at the file's position.
  // Reads up to n bytes at off without moving the position; 0 at the end of the file.
  virtual util::Result<size_t> ReadAt(char* buf, size_t n, int64_t off) = 0;
  // The new position, counted from the start.
  virtual util::Result<int64_t> Seek(int64_t offset, Whence whence) = 0;
  virtual util::Status Truncate(int64_t size) = 0;
  virtual util::Status Chmod(FileMode mode) = 0;
  // Flushes the file's data to stable storage.
  virtual util::Status Sync() = 0;
  virtual util::Result<FileInfo> Stat() = 0;
  // Writes length bytes of src, starting at srcOffset (src's position is not used or moved), at
  // this file's position and advances it. The kernel copies where it can (copy_file_range), so
  // the bytes never pass through user space; otherwise a read and write loop. Fails with EOF
  // when src ends first.
  virtual util::Status CopyFrom(File& src, int64_t srcOffset, int64_t length) = 0;
  // The OS handle (a descriptor on POSIX); wrappers hand out their inner file's.
  virtual NativeHandle Handle() const = 0;
  // Close (from Closer): closing twice is harmless, the second close reports nothing.
};

// A temporary file made by CreateTemp: the open file and its path.
struct TempFile {
  std::unique_ptr<File> Stream;
  std::string Path;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual util::Result<std::unique_ptr<File>> Open(const std::string& path, OpenMode mode,
                                                   FileMode perm = 0644) = 0;
  // A new file (mode 0600, opened for reading and writing) in dir, named prefix followed by
  // random hex digits.
  virtual util::Result<TempFile> CreateTemp(const std::string& dir, const std::string& prefix) = 0;
  // The whole content of a file.
  virtual util::Result<std::string> ReadFile(const std::string& path) = 0;
  // Moves from over to, replacing a file there (atomically on POSIX).
  virtual util::Status Rename(const std::string& from, const std::string& to) = 0;
  // Removes a file or an empty folder.
  virtual util::Status Remove(const std::string& path) = 0;
  virtual util::Status Mkdir(const std::string& path, FileMode mode = 0755) = 0;
  // Creates the folder and its missing parents; an existing folder is fine.
  virtual util::Status MkdirAll(const std::string& path, FileMode mode = 0755) = 0;
  // Stat follows a symbolic link, Lstat describes the link itself.
  virtual util::Result<FileInfo> Stat(const std::string& path) = 0;
  virtual util::Result<FileInfo> Lstat(const std::string& path) = 0;
  // The entries of a folder ("." and ".." left out), sorted by name.
  virtual util::Result<std::vector<DirEntry>> ReadDir(const std::string& path) = 0;
  // Flushes a folder's entries (a rename in it) to stable storage; a no-op where folders cannot
  // be flushed (Windows).
  virtual util::Status SyncDir(const std::string& path) = 0;
};

// The real file system.
FileSystem& OsFS();

// Passes every call to another file system; derive from it to change single steps.
class ForwardingFileSystem : public FileSystem {
 public:
  explicit ForwardingFileSystem(FileSystem& inner = OsFS()) : inner_(inner) {}
  util::Result<std::unique_ptr<File>> Open(const std::string& path, OpenMode mode,
                                           FileMode perm = 0644) override {
    return inner_.Open(path, mode, perm);
  }
  util::Result<TempFile> CreateTemp(const std::string& dir, const std::string& prefix) override {
    return inner_.CreateTemp(dir, prefix);
  }
  util::Result<std::string> ReadFile(const std::string& path) override {
    return inner_.ReadFile(path);
  }
  util::Status Rename(const std::string& from, const std::string& to) override {
    return inner_.Rename(from, to);
  }
  util::Status Remove(const std::string& path) override { return inner_.Remove(path); }
  util::Status Mkdir(const std::string& path, FileMode mode = 0755) override {
    return inner_.Mkdir(path, mode);
  }
  util::Status MkdirAll(const std::string& path, FileMode mode = 0755) override {
    return inner_.MkdirAll(path, mode);
  }
  util::Result<FileInfo> Stat(const std::string& path) override { return inner_.Stat(path); }
  util::Result<FileInfo> Lstat(const std::string& path) override { return inner_.Lstat(path); }
  util::Result<std::vector<DirEntry>> ReadDir(const std::string& path) override {
    return inner_.ReadDir(path);
  }
  util::Status SyncDir(const std::string& path) override { return inner_.SyncDir(path); }

 protected:
  FileSystem& inner() { return inner_; }

 private:
  FileSystem& inner_;
};

// Passes every call to another open file; derive from it to change single steps.
class ForwardingFile : public File {
 public:
  explicit ForwardingFile(std::unique_ptr<File> inner) : inner_(std::move(inner)) {}
  util::Result<size_t> Read(char* buf, size_t n) override { return inner_->Read(buf, n); }
  util::Result<size_t> Write(std::string_view data) override { return inner_->Write(data); }
  util::Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override {
    return inner_->ReadAt(buf, n, off);
  }
  util::Result<int64_t> Seek(int64_t offset, Whence whence) override {
    return inner_->Seek(offset, whence);
  }
  util::Status Truncate(int64_t size) override { return inner_->Truncate(size); }
  util::Status Chmod(FileMode mode) override { return inner_->Chmod(mode); }
  util::Status Sync() override { return inner_->Sync(); }
  util::Result<FileInfo> Stat() override { return inner_->Stat(); }
  util::Status CopyFrom(File& src, int64_t srcOffset, int64_t length) override {
    return inner_->CopyFrom(src, srcOffset, length);
  }
  NativeHandle Handle() const override { return inner_->Handle(); }
  util::Status Close() override { return inner_->Close(); }

 protected:
  File& inner() { return *inner_; }

 private:
  std::unique_ptr<File> inner_;
};

// ---- Atomic replacement ------------------------------------------------------------------------

// The text each step's error is wrapped in ("write temp file: <cause>"); callers whose
// messages name the file they write pass their own.
struct AtomicWriteLabels {
  std::string_view Mkdir = "create parent dir";
  std::string_view Create = "create temp file";
  std::string_view Write = "write temp file";
  std::string_view Chmod = "chmod temp file";
  std::string_view Sync = "sync temp file";
  std::string_view Close = "close temp file";
  std::string_view Rename = "replace file";
};

struct AtomicWriteOptions {
  FileMode Mode = 0644;
  // MkdirAll(folder, 0755) first.
  bool CreateParents = true;
  AtomicWriteLabels Labels = {};
};

// Replaces path so that readers see the old content or the new one, never a part, also after a
// crash or a power failure: the data goes to a new temporary file ".<name>.tmp-<hex>" in path's
// folder, which gets the mode, is flushed to stable storage, closed and renamed over path; after
// the rename the folder is flushed, best effort. Without the flush a crash soon after the rename
// can leave path empty or holding a part of the new data. On any failure the temporary file is
// removed and path keeps its content.
util::Status WriteFileAtomic(FileSystem& fs, const std::string& path, std::string_view data,
                             const AtomicWriteOptions& opts = {});
// The same with the content written by fill into the open temporary file (at position 0); fill's
// error is returned as it is, so it labels its own writes.
util::Status WriteFileAtomicWith(FileSystem& fs, const std::string& path,
                                 const AtomicWriteOptions& opts,
                                 const std::function<util::Status(File&)>& fill);

// The name prefix of path's temporary files: "." + name + ".tmp-".
std::string TempPrefixFor(const std::string& path);

// ---- Paths and helpers
// ---------------------------------------------------------------------------

// The folder part of a path ("." when there is none, "/" for a file at the root).
std::string DirOf(std::string_view path);
// The last element of a path.
std::string BaseOf(std::string_view path);
// dir and name joined with one separator.
std::string JoinPath(std::string_view dir, std::string_view name);

// Removes a file or a whole tree (symbolic links are removed, never followed); a missing path
// is fine.
util::Status RemoveAll(FileSystem& fs, const std::string& path);

// Shorthands on the real file system.
util::Result<std::string> ReadFile(const std::string& path);
util::Status MkdirAll(const std::string& path, FileMode mode = 0755);

}  // namespace quarvel::platform
