#pragma once
// The parent's ends of a child's standard pipes. Both ends are close-on-exec, so no other child
// inherits them. A write to a pipe whose reader is gone fails with "broken pipe" (SIGPIPE is
// ignored by the process); whole writes are serialised, so concurrent writers never interleave.
// Closing a read end while another thread is blocked reading it is safe: that read returns
// "file already closed" at once, and the descriptor is released when it has returned.

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/stream.h"

namespace quarvel::platform {

// "file already closed": a read or write on a pipe end after its Close.
extern const util::ErrorKind kErrClosed;

// An OS handle: a file descriptor on POSIX, a HANDLE on Windows.
using NativeHandle = intptr_t;
inline constexpr NativeHandle kInvalidHandle = -1;

class PipeReader final : public ReadCloser {
 public:
  explicit PipeReader(NativeHandle h);
  ~PipeReader() override;
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  util::Result<size_t> Read(char* buf, size_t n) override;
  util::Status Close() override;
  // Stops waiting for writers: from now on reads hand out what the pipe already holds and then
  // report the end of the stream, even while other processes keep the write end open. A read
  // blocked at the time wakes up.
  void StopWaiting();

 private:
  std::mutex mu_;
  NativeHandle h_;
  NativeHandle wake_;  // wakes a blocked read (POSIX), or kInvalidHandle
  bool closed_ = false;
  bool stop_ = false;
  int reading_ = 0;
};

class PipeWriter final : public WriteCloser {
 public:
  explicit PipeWriter(NativeHandle h) : h_(h) {}
  ~PipeWriter() override;
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;

  util::Result<size_t> Write(std::string_view data) override;
  util::Status Close() override;

 private:
  std::mutex writeMu_;  // one whole write at a time
  std::mutex mu_;
  NativeHandle h_;
  bool closed_ = false;
  int writing_ = 0;
};

// Closes an OS handle (ignoring failures).
void CloseNativeHandle(NativeHandle h);

}  // namespace quarvel::platform
