/*
 * Lets one thread close a pipe end while another is still inside a call on it. Read and Write copy
 * the handle and raise a count under mu_, make the system call without that mutex, then lock again
 * to lower the count. Close only marks the end closed while the count is above zero, and the last
 * call to return releases the handle.
 */
#include "platform/pipe.h"

#include "platform/pipe_native.h"
#include "platform/signals.h"

namespace quarvel::platform {

const util::ErrorKind kErrClosed{"file already closed"};

// Both ends count the calls in progress, so that Close releases the handle only when the last
// of them has returned.

PipeReader::PipeReader(NativeHandle h) : h_(h), wake_(native::PrepareWakeableRead(h)) {}

PipeReader::~PipeReader() {
  std::lock_guard lk(mu_);
  if (!closed_) CloseNativeHandle(h_);
  closed_ = true;
  CloseNativeHandle(wake_);
}

util::Result<size_t> PipeReader::Read(char* buf, size_t n) {
  while (true) {
    NativeHandle h;
    bool stopping;
    {
      std::lock_guard lk(mu_);
      if (closed_) return util::Fail(kErrClosed);
      ++reading_;
      h = h_;
      stopping = stop_;
    }
    // Called without mu_, since Close and StopWaiting need that mutex to wake a read blocked here.
    auto got = native::ReadWakeable(h, wake_, buf, n, stopping);
    std::lock_guard lk(mu_);
    --reading_;
    if (closed_) {
      if (reading_ == 0 && h_ != kInvalidHandle) {
        CloseNativeHandle(h_);
        h_ = kInvalidHandle;
      }
      // Bytes that did arrive before the close are still handed out below.
      if (!got || got->woken || got->n == 0) return util::Fail(kErrClosed);
    }
    if (!got) return util::Fail(util::Wrap("read", got.error()));
    if (!got->woken) return got->n;
    if (stop_) return size_t{0};  // nothing left that was already written
  }
}

util::Status PipeReader::Close() {
  std::lock_guard lk(mu_);
  if (closed_) return util::Fail(kErrClosed);
  closed_ = true;
  if (reading_ == 0) {
    CloseNativeHandle(h_);
    h_ = kInvalidHandle;
  } else {
    // The handle stays open for the read in progress, which closes it on its way out.
    native::Wake(h_, wake_);
  }
  return util::Ok();
}

void PipeReader::StopWaiting() {
  std::lock_guard lk(mu_);
  if (closed_ || stop_) return;
  stop_ = true;
  native::Wake(h_, wake_);
}

PipeWriter::~PipeWriter() {
  std::lock_guard lk(mu_);
  if (!closed_) CloseNativeHandle(h_);
  closed_ = true;
}

util::Result<size_t> PipeWriter::Write(std::string_view data) {
  IgnoreSigpipe();
  // Taken before mu_ and held for the whole write; Close needs only mu_, so it does not wait for a
  // blocked write.
  std::lock_guard whole(writeMu_);
  NativeHandle h;
  {
    std::lock_guard lk(mu_);
    if (closed_) return util::Fail(kErrClosed);
    ++writing_;
    h = h_;
  }
  auto st = native::WriteAll(h, data);
  std::lock_guard lk(mu_);
  --writing_;
  if (closed_ && writing_ == 0 && h_ != kInvalidHandle) {
    CloseNativeHandle(h_);
    h_ = kInvalidHandle;
  }
  if (!st) return util::Fail(util::Wrap("write", st.error()));
  return data.size();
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

}  // namespace quarvel::platform
