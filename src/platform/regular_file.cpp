/*
 * Reads a whole file into memory under a size limit, with one body for Windows and one for POSIX.
 * Both refuse what is not a regular file, compare the reported size with the limit before reading,
 * and count the bytes again afterwards because a file can grow meanwhile. The result starts as
 * kFailed, so an error path that sets just ErrorText already carries the right status.
 */
#include "platform/regular_file.h"

#include <algorithm>

#include "util/error.h"

#ifdef _WIN32
#include <filesystem>
#include <fstream>
#include <iterator>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#endif

namespace quarvel::platform {

RegularFileRead ReadRegularFile(const std::string& path, size_t maxBytes) {
  RegularFileRead r;
#ifdef _WIN32
  std::error_code ec;
  auto st = std::filesystem::status(std::filesystem::u8path(path), ec);
  // This has to come before the test of ec, because status() can set ec for a missing path too.
  if (st.type() == std::filesystem::file_type::not_found) {
    r.Status = RegularFileStatus::kMissing;
    r.ErrorText = "stat " + path + ": " + ec.message();
    return r;
  }
  if (ec) {
    r.ErrorText = "stat " + path + ": " + ec.message();
    return r;
  }
  if (!std::filesystem::is_regular_file(st)) {
    r.Status = RegularFileStatus::kNotRegular;
    return r;
  }
  auto size = std::filesystem::file_size(std::filesystem::u8path(path), ec);
  if (ec) {
    r.ErrorText = "stat " + path + ": " + ec.message();
    return r;
  }
  if (size > maxBytes) {
    r.Status = RegularFileStatus::kTooLarge;
    return r;
  }
  std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
  if (!in) {
    r.ErrorText = "open " + path + ": cannot open file";
    return r;
  }
  r.Content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    r.Content.clear();
    r.ErrorText = "read " + path + ": read failed";
    return r;
  }
  // The size taken earlier may be out of date by now, so the limit is applied to what was actually
  // read.
  if (r.Content.size() > maxBytes) {
    r.Content.clear();
    r.Status = RegularFileStatus::kTooLarge;
    return r;
  }
  r.Status = RegularFileStatus::kOk;
  return r;
#else
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // ENOTDIR means that a parent in the path is a file, so nothing can exist below it.
    if (err == ENOENT || err == ENOTDIR) r.Status = RegularFileStatus::kMissing;
    r.ErrorText = util::Error::FromErrno(err, "open", path).Message();
    return r;
  }
  struct stat st {};
  // Asking the descriptor and not the path ties the checks to the file that is read, even if the
  // path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    r.ErrorText = util::Error::FromErrno(errno, "stat", path).Message();
    ::close(fd);
    return r;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    r.Status = RegularFileStatus::kNotRegular;
    return r;
  }
  if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    ::close(fd);
    r.Status = RegularFileStatus::kTooLarge;
    return r;
  }
  // One byte more than the size, so a file that grew while being read is noticed.
  r.Content.resize(static_cast<size_t>(st.st_size) + 1);
  size_t got = 0;
  while (true) {
    // A full buffer means the end has not been seen yet. With maxBytes 10 and a file of 5 bytes
    // the buffer starts at 6, grows to min(12, 11) = 11, and once those 11 are filled the file is
    // too large.
    if (got == r.Content.size()) {
      if (r.Content.size() > maxBytes) {
        ::close(fd);
        r.Content.clear();
        r.Status = RegularFileStatus::kTooLarge;
        return r;
      }
      r.Content.resize(std::min(r.Content.size() * 2, maxBytes + 1));
    }
    ssize_t n = ::read(fd, r.Content.data() + got, r.Content.size() - got);
    if (n < 0) {
      // A signal interrupted the call before it read anything, so it is repeated.
      if (errno == EINTR) continue;
      r.ErrorText = util::Error::FromErrno(errno, "read", path).Message();
      ::close(fd);
      r.Content.clear();
      return r;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // Cuts off the spare byte, and more if the file shrank.
  r.Content.resize(got);
  r.Status = RegularFileStatus::kOk;
  return r;
#endif
}

}  // namespace quarvel::platform
