#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>

#include "platform/pipe_native.h"
#include "platform/signals.h"

namespace quarvel::platform {

void CloseNativeHandle(NativeHandle h) {
  if (h >= 0) ::close(static_cast<int>(h));
}

void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

namespace native {

namespace {
constexpr int kOutputPipeBytes = 1 << 20;
}  // namespace

util::Result<size_t> Read(NativeHandle h, char* buf, size_t n) {
  ssize_t got;
  do {
    got = ::read(static_cast<int>(h), buf, n);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return util::Fail(util::Error::FromErrno(errno));
  return static_cast<size_t>(got);
}

NativeHandle PrepareWakeableRead(NativeHandle h) {
  int fd = static_cast<int>(h);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return kInvalidHandle;
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    ::fcntl(fd, F_SETFL, flags);
    return kInvalidHandle;
  }
  return wake;
}

util::Result<WakeableRead> ReadWakeable(NativeHandle h, NativeHandle wake, char* buf, size_t n,
                                        bool) {
  if (wake == kInvalidHandle) {
    QUARVEL_TRY_ASSIGN(auto got, Read(h, buf, n));
    return WakeableRead{got, false};
  }
  const int fd = static_cast<int>(h);
  while (true) {
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return WakeableRead{static_cast<size_t>(got), false};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return util::Fail(util::Error::FromErrno(errno));
    // Nothing there yet: wait for data, the end, or a wake. The wake event is never consumed,
    // so once set every later wait returns at once.
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {static_cast<int>(wake), POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno != EINTR) return util::Fail(util::Error::FromErrno(errno));
    if (rc > 0 && (fds[1].revents & POLLIN) && !(fds[0].revents & (POLLIN | POLLHUP))) {
      return WakeableRead{0, true};
    }
  }
}

void Wake(NativeHandle, NativeHandle wake) {
  if (wake == kInvalidHandle) return;
  uint64_t one = 1;
  (void)!::write(static_cast<int>(wake), &one, sizeof one);
}

util::Status WriteAll(NativeHandle h, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(static_cast<int>(h), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::Fail(util::Error::FromErrno(errno));
    }
    done += static_cast<size_t>(n);
  }
  return util::Ok();
}

util::Result<PipeEnds> MakePipe(bool parentWrites) {
  int fds[2];  // fds[0] reads
  if (::pipe2(fds, O_CLOEXEC) != 0) return util::Fail(util::Error::FromErrno(errno, "pipe", ""));
  if (parentWrites) return PipeEnds{fds[1], fds[0]};
#ifdef F_SETPIPE_SZ
  // Room for a child's output burst while its reader is busy turning lines into events, so the
  // two take turns less often (best effort: the system may cap the size).
  (void)::fcntl(fds[0], F_SETPIPE_SZ, kOutputPipeBytes);
#endif
  return PipeEnds{fds[0], fds[1]};
}

uint64_t PipeID(NativeHandle h) {
  struct stat st {};
  if (::fstat(static_cast<int>(h), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_ino);
}

}  // namespace native
}  // namespace quarvel::platform
#endif
