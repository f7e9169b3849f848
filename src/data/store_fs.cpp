#include "data/store_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/atomic_file.h"

namespace quarvel::data {

using util::Error;
using util::Fail;
using util::Ok;
using util::Result;
using util::Status;

namespace {

class OsFile final : public StoreFile {
 public:
  OsFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~OsFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Result<size_t> Read(char* buf, size_t n) override {
    while (true) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return Fail(Error::FromErrno(errno, "read", path_));
    }
  }
  Status Write(std::string_view data) override {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(fd_, data.data() + off, data.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Error::FromErrno(errno, "write", path_));
      }
      off += static_cast<size_t>(n);
    }
    return Ok();
  }
  Result<int64_t> Seek(int64_t offset, int whence) override {
    off_t pos = ::lseek(fd_, static_cast<off_t>(offset), whence);
    if (pos < 0) return Fail(Error::FromErrno(errno, "seek", path_));
    return static_cast<int64_t>(pos);
  }
  Status Truncate(int64_t size) override {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0)
      return Fail(Error::FromErrno(errno, "truncate", path_));
    return Ok();
  }
  Status Chmod(mode_t mode) override {
    if (::fchmod(fd_, mode) != 0) return Fail(Error::FromErrno(errno, "chmod", path_));
    return Ok();
  }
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

}  // namespace

Result<std::string> StoreFS::ReadFile(const std::string& path) {
  return util::ReadFile(path);
}

Result<std::unique_ptr<StoreFile>> StoreFS::Open(const std::string& path, OpenMode mode) {
  int flags = mode == OpenMode::kRead ? O_RDONLY : (O_WRONLY | O_APPEND);
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open", path));
  return std::unique_ptr<StoreFile>(std::make_unique<OsFile>(fd, path));
}

Result<std::unique_ptr<StoreFile>> StoreFS::CreateTemp(const std::string& dir,
                                                       const std::string& prefix,
                                                       std::string* path) {
  for (int attempt = 0;; ++attempt) {
    std::string p = dir + "/" + prefix + util::RandomHex(8);
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      *path = p;
      return std::unique_ptr<StoreFile>(std::make_unique<OsFile>(fd, p));
    }
    if (errno != EEXIST || attempt >= 16) return Fail(Error::FromErrno(errno, "open", p));
  }
}

Status StoreFS::Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(Error::FromErrno(errno, "rename", from + " " + to));
  }
  return Ok();
}

Status StoreFS::Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Fail(Error::FromErrno(errno, "remove", path));
  return Ok();
}

Status StoreFS::MkdirAll(const std::string& path, mode_t mode) {
  return util::MkdirAll(path, mode);
}

Result<FileIdentity> StoreFS::Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "stat", path));
  FileIdentity id;
  id.Device = static_cast<uint64_t>(st.st_dev);
  id.Inode = static_cast<uint64_t>(st.st_ino);
  id.Size = static_cast<int64_t>(st.st_size);
  id.ModUnixNS = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return id;
}

StoreFS& OsStoreFS() {
  static StoreFS fs;
  return fs;
}

std::string DirOf(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

std::string BaseOf(const std::string& path) {
  auto pos = path.find_last_of('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

Status writeJSONFileAtomic(StoreFS& fs, const std::string& path, std::string_view data,
                           mode_t mode) {
  const std::string dir = DirOf(path);
  if (auto st = fs.MkdirAll(dir, 0755); !st)
    return Fail(util::Wrap("create parent dir", st.error()));
  std::string tmp;
  auto file = fs.CreateTemp(dir, "." + BaseOf(path) + ".tmp-", &tmp);
  if (!file) return Fail(util::Wrap("create temp file", file.error()));
  auto fail = [&](std::string_view label, Error err) -> Status {
    (void)(*file)->Close();
    (void)fs.Remove(tmp);
    return Fail(util::Wrap(label, std::move(err)));
  };
  if (auto st = (*file)->Write(data); !st) return fail("write temp file", st.error());
  if (auto st = (*file)->Chmod(mode); !st) return fail("chmod temp file", st.error());
  if (auto st = (*file)->Close(); !st) return fail("close temp file", st.error());
  if (auto st = fs.Rename(tmp, path); !st) return fail("replace file", st.error());
  return Ok();
}

Result<std::string> LineReader::ReadLine() {
  std::string line;
  while (true) {
    if (pos_ < len_) {
      const char* start = buf_.data() + pos_;
      const void* nl = std::memchr(start, '\n', len_ - pos_);
      if (nl) {
        size_t n = static_cast<size_t>(static_cast<const char*>(nl) - start) + 1;
        line.append(start, n);
        pos_ += n;
        return line;
      }
      line.append(start, len_ - pos_);
      pos_ = len_;
    }
    auto got = file_.Read(buf_.data(), buf_.size());
    if (!got) return Fail(got.error());
    if (*got == 0) return line;
    pos_ = 0;
    len_ = *got;
  }
}

}  // namespace quarvel::data

namespace quarvel::data {
std::string LineReader::TakeBuffered() {
  std::string out(buf_.data() + pos_, len_ - pos_);
  pos_ = len_ = 0;
  return out;
}
}  // namespace quarvel::data
