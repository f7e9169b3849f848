#include <windows.h>

#include <mutex>

#include "platform/pipe.h"
#include "platform/signals.h"
#include "platform/win_text.h"

namespace quarvel::platform {

namespace {
HANDLE asHandle(NativeHandle h) {
  return reinterpret_cast<HANDLE>(h);
}
}  // namespace

void CloseNativeHandle(NativeHandle h) {
  if (h != kInvalidHandle) CloseHandle(asHandle(h));
}

void IgnoreSigpipe() {}

PipeReader::~PipeReader() {
  std::lock_guard lk(mu_);
  if (!closed_) CloseNativeHandle(h_);
  closed_ = true;
}

util::Result<size_t> PipeReader::Read(char* buf, size_t n) {
  NativeHandle h;
  {
    std::lock_guard lk(mu_);
    if (closed_) return util::Fail(kErrClosed);
    ++reading_;
    h = h_;
  }
  DWORD got = 0;
  BOOL ok = ReadFile(asHandle(h), buf, static_cast<DWORD>(n > 0x40000000 ? 0x40000000 : n), &got,
                     nullptr);
  DWORD err = ok ? 0 : GetLastError();
  std::lock_guard lk(mu_);
  --reading_;
  if (closed_) {
    if (reading_ == 0 && h_ != kInvalidHandle) {
      CloseNativeHandle(h_);
      h_ = kInvalidHandle;
    }
    if (!ok || got == 0) return util::Fail(kErrClosed);
  }
  if (!ok) {
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return size_t{0};
    return util::Fail(util::Wrap("read", util::Error(win::ErrorText(err))));
  }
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
  std::lock_guard whole(writeMu_);
  NativeHandle h;
  {
    std::lock_guard lk(mu_);
    if (closed_) return util::Fail(kErrClosed);
    ++writing_;
    h = h_;
  }
  size_t done = 0;
  DWORD err = 0;
  while (done < data.size()) {
    DWORD n = 0;
    size_t left = data.size() - done;
    if (!WriteFile(asHandle(h), data.data() + done,
                   static_cast<DWORD>(left > 0x40000000 ? 0x40000000 : left), &n, nullptr)) {
      err = GetLastError();
      break;
    }
    done += n;
  }
  std::lock_guard lk(mu_);
  --writing_;
  if (closed_ && writing_ == 0 && h_ != kInvalidHandle) {
    CloseNativeHandle(h_);
    h_ = kInvalidHandle;
  }
  if (err == ERROR_BROKEN_PIPE || err == ERROR_NO_DATA) {
    return util::Fail(util::Wrap("write", util::Error::Of(util::kErrBrokenPipe)));
  }
  if (err != 0) return util::Fail(util::Wrap("write", util::Error(win::ErrorText(err))));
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

}  // namespace quarvel::platform
