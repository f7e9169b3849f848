/*
 * Whole-file reads and atomic writes on plain POSIX calls, plus the random names they need.
 * WriteFileAtomic splits the path with dirOf and baseOf, makes the folder with MkdirAll, names its
 * temporary file with RandomHex and fills it through writeAll before the rename. File failures
 * come back as a Status or Result carrying errno, while a failing random source throws.
 */
#include "util/atomic_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quarvel::util {

namespace {

// One write may take fewer bytes than asked: if 4 of 10 are taken, the next round offers the
// remaining 6. A call interrupted by a signal is repeated.
Status writeAll(int fd, std::string_view data, const std::string& path) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "write", path));
    }
    off += static_cast<size_t>(n);
  }
  return Ok();
}

// "a/b.txt" gives "a", "b.txt" gives "." and "/b.txt" gives "/", so the result is never empty for
// such paths.
std::string dirOf(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

std::string baseOf(const std::string& path) {
  auto pos = path.find_last_of('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

}  // namespace

std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    // The OS random source failing is not recoverable in any sensible way.
    throw std::runtime_error("random source failed");
  }
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

std::string NewUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("random source failed");
  // The high half of byte 6 holds the version: 0xAB becomes 0x4B.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  // The top two bits of byte 8 are the variant, binary 10: 0xFF becomes 0xBF.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:"
      "02x}{:02x}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
      b[15]);
}

// Works from the deepest folder upwards: a missing parent is created by recursion before the
// folder itself. An empty path succeeds without doing anything.
Status MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return Ok();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::FromErrno(ENOTDIR, "mkdir", path));
  }
  std::string parent = dirOf(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto s = MkdirAll(parent, mode); !s) return s;
  }
  // EEXIST is accepted because another process may create the folder between the stat and this
  // call.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return Fail(Error::FromErrno(errno, "mkdir", path));
  }
  return Ok();
}

Status WriteFileAtomic(const std::string& path, std::string_view data,
                       const AtomicWriteOptions& opts) {
  std::string dir = dirOf(path);
  if (opts.createParents) {
    if (auto s = MkdirAll(dir); !s) return s;
  }
  // Kept in the target's folder because rename cannot cross file systems; 8 random bytes give a
  // suffix of 16 hex digits.
  std::string tmp = dir + "/." + baseOf(path) + ".tmp-" + RandomHex(8);
  // O_EXCL refuses a name that already exists, and 0600 keeps the data private until the final
  // mode is set.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open", tmp));
  auto fail = [&](Error err) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(err));
  };
  if (auto s = writeAll(fd, data, tmp); !s) return fail(s.error());
  // Unlike the mode passed to open, fchmod is not reduced by the process's umask.
  if (::fchmod(fd, opts.mode) != 0) return fail(Error::FromErrno(errno, "chmod", tmp));
  if (opts.fsync && ::fsync(fd) != 0) return fail(Error::FromErrno(errno, "sync", tmp));
  // Does not go through the fail helper, which would close the descriptor a second time. errno is
  // saved first because unlink may change it.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Error::FromErrno(err, "close", tmp));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Error::FromErrno(err, "rename", tmp));
  }
  return Ok();
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open", path));
  std::string out;
  struct stat st {};
  // The size is only a hint for reserving memory; the loop reads until end of file, so a file that
  // grows or reports size 0 is still read in full.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(Error::FromErrno(err, "read", path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace quarvel::util
