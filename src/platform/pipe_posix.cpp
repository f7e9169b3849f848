#ifndef _WIN32
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>

#include "platform/pipe.h"
#include "platform/signals.h"

namespace quarvel::platform {

void CloseNativeHandle(NativeHandle h) {
  if (h >= 0) ::close(static_cast<int>(h));
}

PipeReader::~PipeReader() {
  std::lock_guard lk(mu_);
  if (!closed_) CloseNativeHandle(h_);
  closed_ = true;
}

util::Result<size_t> PipeReader::Read(char* buf, size_t n) {
  int fd;
  {
    std::lock_guard lk(mu_);
    if (closed_) return util::Fail(kErrClosed);
    ++reading_;
    fd = static_cast<int>(h_);
  }
  ssize_t got;
  do {
    got = ::read(fd, buf, n);
  } while (got < 0 && errno == EINTR);
  int err = errno;
  std::lock_guard lk(mu_);
  --reading_;
  if (closed_) {
    if (reading_ == 0 && h_ != kInvalidHandle) {
      CloseNativeHandle(h_);
      h_ = kInvalidHandle;
    }
    if (got <= 0) return util::Fail(kErrClosed);
  }
  if (got < 0) return util::Fail(util::Wrap("read", util::Error::FromErrno(err)));
  return static_cast<size_t>(got);
}

util::Status PipeReader::Close() {
  std::lock_guard lk(mu_);
  if (closed_) return util::Fail(kErrClosed);
  closed_ = true;
  if (reading_ == 0) {
    CloseNativeHandle(h_);
    h_ = kInvalidHandle;
  }
  return util::Ok();
}

PipeWriter::~PipeWriter() {
  std::lock_guard lk(mu_);
  if (!closed_) CloseNativeHandle(h_);
  closed_ = true;
}

util::Result<size_t> PipeWriter::Write(std::string_view data) {
  IgnoreSigpipe();
  std::lock_guard whole(writeMu_);
  int fd;
  {
    std::lock_guard lk(mu_);
    if (closed_) return util::Fail(kErrClosed);
    ++writing_;
    fd = static_cast<int>(h_);
  }
  size_t done = 0;
  int err = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  std::lock_guard lk(mu_);
  --writing_;
  if (closed_ && writing_ == 0 && h_ != kInvalidHandle) {
    CloseNativeHandle(h_);
    h_ = kInvalidHandle;
  }
  if (err != 0) return util::Fail(util::Wrap("write", util::Error::FromErrno(err)));
  return done;
}

util::Status PipeWriter::Close() {
  std::lock_guard lk(mu_);
  if (closed_) return util::Fail(kErrClosed);
  closed_ = true;
  if (writing_ == 0) {
    CloseNativeHandle(h_);
    h_ = kInvalidHandle;
  }
  return util::Ok();
}

void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace quarvel::platform
#endif
