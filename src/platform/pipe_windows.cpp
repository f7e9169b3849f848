/*
 * Creates anonymous pipes and reads and writes them through blocking Win32 calls. MakePipe hands
 * out the two ends, and a reader blocked in ReadWakeable is released from another thread by Wake,
 * which acts on the pipe handle itself, so PrepareWakeableRead has no second handle to offer. A
 * closed far end is reported as the end of the stream when reading and as kErrBrokenPipe when
 * writing.
 */
#include <windows.h>

#include "platform/pipe_native.h"
#include "platform/signals.h"
#include "platform/win_text.h"

namespace quarvel::platform {

namespace {
HANDLE asHandle(NativeHandle h) {
  return reinterpret_cast<HANDLE>(h);
}
}  // namespace

void CloseNativeHandle(NativeHandle h) {
  if (h != kInvalidHandle && h != 0) CloseHandle(asHandle(h));
}

void IgnoreSigpipe() {}

namespace native {

util::Result<size_t> Read(NativeHandle h, char* buf, size_t n) {
  DWORD got = 0;
  // ReadFile takes a 32-bit count, so a request is capped at 0x40000000 bytes. Without the cap an
  // n of 0x100000000 would be cut to 0.
  if (!ReadFile(asHandle(h), buf, static_cast<DWORD>(n > 0x40000000 ? 0x40000000 : n), &got,
                nullptr)) {
    DWORD err = GetLastError();
    // A closed write end arrives as an error on Windows; 0 bytes is how callers learn of the end.
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return size_t{0};
    return util::Fail(win::ErrorText(err));
  }
  return static_cast<size_t>(got);
}

NativeHandle PrepareWakeableRead(NativeHandle) {
  return kInvalidHandle;
}

util::Result<WakeableRead> ReadWakeable(NativeHandle h, NativeHandle, char* buf, size_t n,
                                        bool stopping) {
  if (stopping) {
    // Only what the pipe holds now.
    DWORD avail = 0;
    // Peeking reports the waiting bytes without consuming them or blocking, where ReadFile on an
    // empty pipe would wait for a writer.
    if (!PeekNamedPipe(asHandle(h), nullptr, 0, nullptr, &avail, nullptr)) {
      DWORD err = GetLastError();
      if (err == ERROR_BROKEN_PIPE) return WakeableRead{0, false};
      return util::Fail(win::ErrorText(err));
    }
    if (avail == 0) return WakeableRead{0, true};
    // With 100 bytes waiting and n at 4096, 100 are requested.
    if (n > avail) n = avail;
  }
  DWORD got = 0;
  if (!ReadFile(asHandle(h), buf, static_cast<DWORD>(n > 0x40000000 ? 0x40000000 : n), &got,
                nullptr)) {
    DWORD err = GetLastError();
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return WakeableRead{0, false};
    // This is the error a read ends with when CancelIoEx cancels it, so it counts as woken, not as
    // a failure.
    if (err == ERROR_OPERATION_ABORTED) return WakeableRead{0, true};
    return util::Fail(win::ErrorText(err));
  }
  return WakeableRead{static_cast<size_t>(got), false};
}

// Cancels a read blocked on the handle in another thread. A read that starts after this call
// checks the pipe first (stopping), so it does not block either.
void Wake(NativeHandle h, NativeHandle) {
  CancelIoEx(asHandle(h), nullptr);
}

util::Status WriteAll(NativeHandle h, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    DWORD n = 0;
    size_t left = data.size() - done;
    if (!WriteFile(asHandle(h), data.data() + done,
                   static_cast<DWORD>(left > 0x40000000 ? 0x40000000 : left), &n, nullptr)) {
      DWORD err = GetLastError();
      if (err == ERROR_BROKEN_PIPE || err == ERROR_NO_DATA) {
        return util::Fail(util::kErrBrokenPipe);
      }
      return util::Fail(win::ErrorText(err));
    }
    // WriteFile may accept less than it was offered, so the loop goes on from the count it
    // reports.
    done += n;
  }
  return util::Ok();
}

util::Result<PipeEnds> MakePipe(bool parentWrites) {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, &sa, 0)) {
    return util::Fail(util::Wrap("pipe", util::Error(win::ErrorText(GetLastError()))));
  }
  HANDLE parent = parentWrites ? w : r;
  HANDLE child = parentWrites ? r : w;
  // CreatePipe made both ends inheritable. The parent's end must not reach the child, since a
  // write end held there too would keep the reader from seeing the end of the stream.
  SetHandleInformation(parent, HANDLE_FLAG_INHERIT, 0);
  return PipeEnds{reinterpret_cast<NativeHandle>(parent), reinterpret_cast<NativeHandle>(child)};
}

uint64_t PipeID(NativeHandle) {
  return 0;
}

}  // namespace native
}  // namespace quarvel::platform
