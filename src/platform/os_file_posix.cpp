/*
 * Implements File over one descriptor that the object owns, turning failed system calls into
 * errors that carry the errno and the path. Reads, writes and copies start again when a signal
 * interrupts them. CopyFrom lets the kernel move the bytes and hands what is left to copyByReading
 * when the kernel refuses.
 */
#ifndef _WIN32
// One open file on POSIX: reads, writes, positions and copies over a file descriptor.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/fs_posix_file.h"

namespace quarvel::platform::posix_fs {

using util::Error;
using util::Fail;
using util::Ok;
using util::Result;
using util::Status;

// IsSymlink can be true only if the caller's stat did not follow links. The name comes from path,
// not from the stat data.
FileInfo InfoFromStat(const struct stat& st, std::string_view path) {
  FileInfo fi;
  fi.Name = BaseOf(path);
  fi.IsDir = S_ISDIR(st.st_mode);
  fi.IsRegular = S_ISREG(st.st_mode);
  fi.IsSymlink = S_ISLNK(st.st_mode);
  fi.Size = static_cast<int64_t>(st.st_size);
  fi.ModUnixNS = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type, which the flags
  // above carry.
  fi.Mode = static_cast<FileMode>(st.st_mode & 07777);
  fi.Device = static_cast<uint64_t>(st.st_dev);
  fi.Inode = static_cast<uint64_t>(st.st_ino);
  return fi;
}

namespace {

// Copies through user space: the fallback where the kernel cannot copy between the two files.
Status copyByReading(int in, int out, int64_t off, int64_t length, const std::string& path) {
  // At most 1 MiB at a time; a shorter copy allocates just its length.
  std::string buf(static_cast<size_t>(std::min<int64_t>(length, int64_t{1} << 20)), '\0');
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(buf.size())));
    // pread leaves the source's own position alone, as the kernel copy does, while write moves the
    // destination's.
    ssize_t got = ::pread(in, buf.data(), want, static_cast<off_t>(off));
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "read", path));
    }
    // The source ended before length bytes were copied. What was already written stays in the
    // destination.
    if (got == 0) return Fail(util::Wrap("copy " + path, Error::Of(util::kErrEOF)));
    size_t done = 0;
    // write may take fewer bytes than offered, so the rest is offered again before the next read.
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
    // A close error is lost here; callers that need it must call Close first.
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice.
  OsFile(const OsFile&) = delete;
  OsFile& operator=(const OsFile&) = delete;

  // May return fewer bytes than asked for; 0 for a non-zero n means the end of the file.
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
  // Returns only when all data is written or a write fails. After a failure part of the data may
  // be in the file, and the error does not say how much.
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
    return InfoFromStat(st, path_);
  }
  Status CopyFrom(File& src, int64_t srcOffset, int64_t length) override {
    const int in = static_cast<int>(src.Handle());
    loff_t off = static_cast<loff_t>(srcOffset);
    while (length > 0) {
      // Given &off, the kernel advances off and leaves the source's position unchanged; the null
      // pointer makes it write at this file's position and move it.
      ssize_t n = ::copy_file_range(in, &off, fd_, nullptr, static_cast<size_t>(length), 0);
      if (n > 0) {
        length -= n;
        continue;
      }
      if (n == 0) return Fail(util::Wrap("copy " + path_, Error::Of(util::kErrEOF)));
      if (errno == EINTR) continue;
      // These codes can mean that the kernel cannot copy between this pair, such as EBADF for a
      // destination opened for appending. off and length already reflect what was copied: if 4 of
      // 10 MiB are done, the fallback copies the last 6. A descriptor that is really unusable
      // fails again there.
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
    // Cleared before the close, even if that fails, so a second Close or the destructor cannot
    // close a number the system may have given to another file.
    fd_ = -1;
    if (::close(fd) != 0) return Fail(Error::FromErrno(errno, "close", path_));
    return Ok();
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

// The returned object takes over fd, so the caller must not close it.
std::unique_ptr<File> NewOsFile(int fd, std::string path) {
  return std::make_unique<OsFile>(fd, std::move(path));
}

}  // namespace quarvel::platform::posix_fs
#endif
