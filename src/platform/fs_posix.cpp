#ifndef _WIN32
// The file seam on POSIX.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/fs.h"
#include "util/random.h"

namespace quarvel::platform {

using util::Error;
using util::Fail;
using util::Ok;
using util::Result;
using util::Status;

namespace {

FileInfo infoFrom(const struct stat& st, std::string_view path) {
  FileInfo fi;
  fi.Name = BaseOf(path);
  fi.IsDir = S_ISDIR(st.st_mode);
  fi.IsRegular = S_ISREG(st.st_mode);
  fi.IsSymlink = S_ISLNK(st.st_mode);
  fi.Size = static_cast<int64_t>(st.st_size);
  fi.ModUnixNS = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  fi.Mode = static_cast<FileMode>(st.st_mode & 07777);
  fi.Device = static_cast<uint64_t>(st.st_dev);
  fi.Inode = static_cast<uint64_t>(st.st_ino);
  return fi;
}

// Copies through user space: the fallback where the kernel cannot copy between the two files.
Status copyByReading(int in, int out, int64_t off, int64_t length, const std::string& path) {
  std::string buf(static_cast<size_t>(std::min<int64_t>(length, int64_t{1} << 20)), '\0');
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(buf.size())));
    ssize_t got = ::pread(in, buf.data(), want, static_cast<off_t>(off));
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "read", path));
    }
    if (got == 0) return Fail(util::Wrap("copy " + path, Error::Of(util::kErrEOF)));
    size_t done = 0;
    while (done < static_cast<size_t>(got)) {
      ssize_t n = ::write(out, buf.data() + done, static_cast<size_t>(got) - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Error::FromErrno(errno, "write", path));
      }
      done += static_cast<size_t>(n);
    }
    off += got;
    length -= got;
  }
  return Ok();
}

class OsFile final : public File {
 public:
  OsFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~OsFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  OsFile(const OsFile&) = delete;
  OsFile& operator=(const OsFile&) = delete;

  Result<size_t> Read(char* buf, size_t n) override {
    while (true) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return Fail(Error::FromErrno(errno, "read", path_));
    }
  }
  Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override {
    while (true) {
      ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(off));
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return Fail(Error::FromErrno(errno, "read", path_));
    }
  }
  Result<size_t> Write(std::string_view data) override {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(fd_, data.data() + off, data.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Error::FromErrno(errno, "write", path_));
      }
      off += static_cast<size_t>(n);
    }
    return data.size();
  }
  Result<int64_t> Seek(int64_t offset, Whence whence) override {
    int w = whence == Whence::kStart ? SEEK_SET : whence == Whence::kCurrent ? SEEK_CUR : SEEK_END;
    off_t pos = ::lseek(fd_, static_cast<off_t>(offset), w);
    if (pos < 0) return Fail(Error::FromErrno(errno, "seek", path_));
    return static_cast<int64_t>(pos);
  }
  Status Truncate(int64_t size) override {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0)
      return Fail(Error::FromErrno(errno, "truncate", path_));
    return Ok();
  }
  Status Chmod(FileMode mode) override {
    if (::fchmod(fd_, static_cast<mode_t>(mode)) != 0)
      return Fail(Error::FromErrno(errno, "chmod", path_));
    return Ok();
  }
  Status Sync() override {
    if (::fsync(fd_) != 0) return Fail(Error::FromErrno(errno, "sync", path_));
    return Ok();
  }
  Result<FileInfo> Stat() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return Fail(Error::FromErrno(errno, "stat", path_));
    return infoFrom(st, path_);
  }
  Status CopyFrom(File& src, int64_t srcOffset, int64_t length) override {
    const int in = static_cast<int>(src.Handle());
    loff_t off = static_cast<loff_t>(srcOffset);
    while (length > 0) {
      ssize_t n = ::copy_file_range(in, &off, fd_, nullptr, static_cast<size_t>(length), 0);
      if (n > 0) {
        length -= n;
        continue;
      }
      if (n == 0) return Fail(util::Wrap("copy " + path_, Error::Of(util::kErrEOF)));
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
          errno == EBADF || errno == EPERM)
        return copyByReading(in, fd_, static_cast<int64_t>(off), length, path_);
      return Fail(Error::FromErrno(errno, "copy", path_));
    }
    return Ok();
  }
  NativeHandle Handle() const override { return static_cast<NativeHandle>(fd_); }
  Status Close() override {
    if (fd_ < 0) return Ok();
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Fail(Error::FromErrno(errno, "close", path_));
    return Ok();
  }

 private:
  int fd_;
  std::string path_;
};

// A path the OS cannot take: C strings end at a NUL byte, so "a\0b" would name "a".
bool hasNul(const std::string& path) {
  return path.find('\0') != std::string::npos;
}

class OsFileSystem final : public FileSystem {
 public:
  Result<std::unique_ptr<File>> Open(const std::string& path, OpenMode mode,
                                     FileMode perm) override {
    int flags = O_CLOEXEC;
    switch (mode) {
      case OpenMode::kRead:
        flags |= O_RDONLY;
        break;
      case OpenMode::kReadNoWait:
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
        flags |= O_RDWR | O_CREAT | O_EXCL;
        break;
      case OpenMode::kCreatePrivate:
        flags |= O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW;
        break;
    }
    if (hasNul(path)) return Fail(Error::FromErrno(ENOENT, "open", path));
    int fd = ::open(path.c_str(), flags, static_cast<mode_t>(perm));
    if (fd < 0) return Fail(Error::FromErrno(errno, "open", path));
    if (mode == OpenMode::kCreatePrivate) {
      // A file left from before keeps its old mode through O_CREAT: bring it to the given one.
      struct stat st {};
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
          ::fchmod(fd, static_cast<mode_t>(perm)) != 0) {
        ::close(fd);
        return Fail(Error::FromErrno(EPERM, "open", path));
      }
    }
    return std::unique_ptr<File>(std::make_unique<OsFile>(fd, path));
  }

  Result<TempFile> CreateTemp(const std::string& dir, const std::string& prefix) override {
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
    if (::fstat(fd, &st) == 0 && st.st_size > 0) want = static_cast<size_t>(st.st_size) + 1;
    // Read straight into the string: one read for a file whose size is known.
    size_t len = 0;
    out.resize(want);
    while (true) {
      if (len == out.size()) out.resize(out.size() * 2);
      ssize_t n = ::read(fd, out.data() + len, out.size() - len);
      if (n < 0) {
        if (errno == EINTR) continue;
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

  Status Remove(const std::string& path) override {
    if (hasNul(path)) return Fail(Error::FromErrno(ENOENT, "remove", path));
    if (::unlink(path.c_str()) == 0) return Ok();
    int err = errno;
    if (err == EISDIR || err == EPERM) {
      if (::rmdir(path.c_str()) == 0) return Ok();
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
    if (parent != path && parent != "." && parent != "/") {
      if (auto st = MkdirAll(parent, mode); !st) return st;
    }
    auto st = Mkdir(path, mode);
    if (!st && !st.error().Is(util::kErrExist)) return st;
    return Ok();
  }

  Result<FileInfo> Stat(const std::string& path) override {
    struct stat st {};
    if (hasNul(path)) return Fail(Error::FromErrno(ENOENT, "stat", path));
    if (::stat(path.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "stat", path));
    return infoFrom(st, path);
  }

  Result<FileInfo> Lstat(const std::string& path) override {
    struct stat st {};
    if (hasNul(path)) return Fail(Error::FromErrno(ENOENT, "lstat", path));
    if (::lstat(path.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "lstat", path));
    return infoFrom(st, path);
  }

  Result<std::vector<DirEntry>> ReadDir(const std::string& path) override {
    if (hasNul(path)) return Fail(Error::FromErrno(ENOENT, "open", path));
    DIR* d = ::opendir(path.c_str());
    if (!d) return Fail(Error::FromErrno(errno, "open", path));
    std::vector<DirEntry> out;
    while (true) {
      errno = 0;
      struct dirent* e = ::readdir(d);
      if (!e) break;
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      DirEntry entry{std::string(name), e->d_type == DT_DIR};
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
  static OsFileSystem fs;
  return fs;
}

}  // namespace quarvel::platform
#endif
