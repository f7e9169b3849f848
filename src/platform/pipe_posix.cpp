#ifndef _WIN32
#include <fcntl.h>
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

util::Result<size_t> Read(NativeHandle h, char* buf, size_t n) {
  ssize_t got;
  do {
    got = ::read(static_cast<int>(h), buf, n);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return util::Fail(util::Error::FromErrno(errno));
  return static_cast<size_t>(got);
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
  return PipeEnds{fds[0], fds[1]};
}

}  // namespace native
}  // namespace quarvel::platform
#endif
