/*
 * Implements the FileSystem interface with POSIX system calls and hands out one shared instance
 * through OsFS. A path holding a NUL byte is turned away before it reaches a system call, and
 * failures come back as an Error built from an errno value, an operation name and the path. Open
 * passes its descriptor to a File that owns it from then on, while ReadFile, ReadDir and SyncDir
 * close what they open before they return. The class has no fields, so calls share nothing but the
 * file system itself.
 */
#ifndef _WIN32
// The file seam on POSIX.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/fs.h"
#include "platform/fs_posix_file.h"
#include "util/random.h"

namespace quarvel::platform {

using util::Error;
using util::Fail;
using util::Ok;
using util::Result;
using util::Status;

namespace {

// A path the OS cannot take: C strings end at a NUL byte, so "a\0b" would name "a".
bool hasNul(const std::string& path) {
  return path.find('\0') != std::string::npos;
}

class OsFileSystem final : public FileSystem {
 public:
  Result<std::unique_ptr<File>> Open(const std::string& path, OpenMode mode,
                                     FileMode perm) override {
    // Set in the open call itself, so that a program started by another thread at that moment
    // cannot inherit the descriptor.
    int flags = O_CLOEXEC;
    switch (mode) {
      case OpenMode::kRead:
        flags |= O_RDONLY;
        break;
      case OpenMode::kReadNoWait:
        // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
        flags |= O_RDONLY | O_NONBLOCK;
        break;
      case OpenMode::kAppendExisting:
        flags |= O_WRONLY | O_APPEND;
        break;
      case OpenMode::kAppendCreate:
        flags |= O_WRONLY | O_APPEND | O_CREAT;
        break;
      case OpenMode::kReadWrite:
        flags |= O_RDWR;
        break;
      case OpenMode::kCreate:
        flags |= O_WRONLY | O_CREAT | O_TRUNC;
        break;
      case OpenMode::kCreateNew:
        // O_EXCL makes an existing name fail with EEXIST, which CreateTemp relies on to notice a
        // clash.
        flags |= O_RDWR | O_CREAT | O_EXCL;
        break;
      case OpenMode::kCreatePrivate:
        // O_NOFOLLOW refuses a symbolic link as the last element; links earlier in the path are
        // still followed.
        flags |= O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW;
        break;
    }
    if (hasNul(path)) return Fail(Error::FromErrno(ENOENT, "open", path));
    // perm counts only when this call creates the file, and the umask is taken off it: 0666 under
    // umask 022 gives 0644.
    int fd = ::open(path.c_str(), flags, static_cast<mode_t>(perm));
    if (fd < 0) return Fail(Error::FromErrno(errno, "open", path));
    if (mode == OpenMode::kCreatePrivate) {
      // A file left from before keeps its old mode through O_CREAT: bring it to the given one.
      struct stat st {};
      // Works on the descriptor, so it concerns the file just opened even if the path has been
      // renamed since. Whichever of the three checks fails, the caller sees EPERM.
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
          ::fchmod(fd, static_cast<mode_t>(perm)) != 0) {
        ::close(fd);
        return Fail(Error::FromErrno(EPERM, "open", path));
      }
    }
    return posix_fs::NewOsFile(fd, path);
  }

  Result<TempFile> CreateTemp(const std::string& dir, const std::string& prefix) override {
    // Only a name clash is worth another random name; other errors return at once. attempt runs
    // from 0 to 16, so the 17th clash is given back.
    for (int attempt = 0;; ++attempt) {
      std::string p = JoinPath(dir, prefix + util::RandomHex(8));
      auto f = Open(p, OpenMode::kCreateNew, 0600);
      if (f) return TempFile{std::move(*f), p};
      if (!f.error().Is(util::kErrExist) || attempt >= 16) return Fail(f.error());
    }
  }

  Result<std::string> ReadFile(const std::string& path) override {
    if (hasNul(path)) return Fail(Error::FromErrno(ENOENT, "open", path));
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(Error::FromErrno(errno, "open", path));
    std::string out;
    struct stat st {};
    size_t want = 65536;
    // The extra byte lets the final read see the end without growing the string: for 5 bytes want
    // is 6, the first read gives 5, the second 0. A size of 0 keeps the 64 KiB guess, since files
    // such as those in /proc report 0 yet have content.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) want = static_cast<size_t>(st.st_size) + 1;
    // Read straight into the string: one read for a file whose size is known.
    size_t len = 0;
    out.resize(want);
    while (true) {
      // A read into zero free bytes would return 0 and pass for the end of the file.
      if (len == out.size()) out.resize(out.size() * 2);
      ssize_t n = ::read(fd, out.data() + len, out.size() - len);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Saved first, because close may overwrite errno.
        int err = errno;
        ::close(fd);
        return Fail(Error::FromErrno(err, "read", path));
      }
      if (n == 0) break;
      len += static_cast<size_t>(n);
    }
    ::close(fd);
    out.resize(len);
    return out;
  }

  Status Rename(const std::string& from, const std::string& to) override {
    if (hasNul(from) || hasNul(to))
      return Fail(Error::FromErrno(ENOENT, "rename", from + " " + to));
    if (::rename(from.c_str(), to.c_str()) != 0)
      return Fail(Error::FromErrno(errno, "rename", from + " " + to));
    return Ok();
  }

  // Tries unlink first and rmdir only when the error may mean a folder: EISDIR on Linux, EPERM by
  // POSIX.
  Status Remove(const std::string& path) override {
    if (hasNul(path)) return Fail(Error::FromErrno(ENOENT, "remove", path));
    if (::unlink(path.c_str()) == 0) return Ok();
    int err = errno;
    if (err == EISDIR || err == EPERM) {
      if (::rmdir(path.c_str()) == 0) return Ok();
      // ENOTDIR means the path was no folder after all, so the error of unlink is the telling one.
      // Otherwise that of rmdir is, such as ENOTEMPTY.
      if (errno != ENOTDIR) err = errno;
    }
    return Fail(Error::FromErrno(err, "remove", path));
  }

  Status Mkdir(const std::string& path, FileMode mode) override {
    if (hasNul(path)) return Fail(Error::FromErrno(ENOENT, "mkdir", path));
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0)
      return Fail(Error::FromErrno(errno, "mkdir", path));
    return Ok();
  }

  Status MkdirAll(const std::string& path, FileMode mode) override {
    if (path.empty()) return Ok();
    if (auto info = Stat(path)) {
      if (info->IsDir) return Ok();
      return Fail(Error::FromErrno(ENOTDIR, "mkdir", path));
    }
    std::string parent = DirOf(path);
    // The recursion ends at an existing folder, at "." or "/", or where DirOf has nothing left to
    // take off.
    if (parent != path && parent != "." && parent != "/") {
      if (auto st = MkdirAll(parent, mode); !st) return st;
    }
    auto st = Mkdir(path, mode);
    // Another process may create the folder between Stat and Mkdir, so an existing name is no
    // failure here.
    if (!st && !st.error().Is(util::kErrExist)) return st;
    return Ok();
  }

  Result<FileInfo> Stat(const std::string& path) override {
    struct stat st {};
    if (hasNul(path)) return Fail(Error::FromErrno(ENOENT, "stat", path));
    if (::stat(path.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "stat", path));
    return posix_fs::InfoFromStat(st, path);
  }

  Result<FileInfo> Lstat(const std::string& path) override {
    struct stat st {};
    if (hasNul(path)) return Fail(Error::FromErrno(ENOENT, "lstat", path));
    if (::lstat(path.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "lstat", path));
    return posix_fs::InfoFromStat(st, path);
  }

  Result<std::vector<DirEntry>> ReadDir(const std::string& path) override {
    if (hasNul(path)) return Fail(Error::FromErrno(ENOENT, "open", path));
    DIR* d = ::opendir(path.c_str());
    if (!d) return Fail(Error::FromErrno(errno, "open", path));
    std::vector<DirEntry> out;
    while (true) {
      // readdir returns null both at the end and on an error, and only errno tells them apart. It
      // is cleared in each round because the lstat below may set it.
      errno = 0;
      struct dirent* e = ::readdir(d);
      if (!e) break;
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      DirEntry entry{std::string(name), e->d_type == DT_DIR};
      // Some file systems do not fill in d_type. lstat then gives the same answer DT_DIR would: a
      // link to a folder is not a folder.
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        std::string full = JoinPath(path, name);
        entry.IsDir = ::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      out.push_back(std::move(entry));
    }
    int err = errno;
    ::closedir(d);
    if (err != 0) return Fail(Error::FromErrno(err, "readdirent", path));
    std::sort(out.begin(), out.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.Name < b.Name; });
    return out;
  }

  // Flushes the entries of the folder itself, without which a finished rename may be lost in a
  // crash.
  Status SyncDir(const std::string& path) override {
    if (hasNul(path)) return Fail(Error::FromErrno(ENOENT, "open", path));
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail(Error::FromErrno(errno, "open", path));
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    if (rc != 0) return Fail(Error::FromErrno(err, "sync", path));
    return Ok();
  }
};

}  // namespace

FileSystem& OsFS() {
  // Built on the first call, which the language makes thread-safe, and kept until the program
  // ends.
  static OsFileSystem fs;
  return fs;
}

}  // namespace quarvel::platform
#endif
