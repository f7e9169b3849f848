/*
 * Asks Windows for the short form of a path, converting to UTF-16 and back.
 */
#include <windows.h>

#include "platform/host_probe.h"
#include "platform/win_text.h"

namespace quarvel::platform {

util::Result<std::string> WindowsShortPath(const std::string& path) {
  if (path.empty()) return std::string();
  // c_str() would end at an embedded NUL and a different path would be looked up.
  if (path.find('\0') != std::string::npos) return util::Fail("invalid argument");
  std::wstring wide = win::Widen(path);
  wchar_t buf[260];
  DWORD n = GetShortPathNameW(wide.c_str(), buf, 260);
  if (n == 0) {
    DWORD err = GetLastError();
    if (err == 0) return util::Fail("invalid argument");
    return util::Fail(win::ErrorText(err));
  }
  // When the buffer is too small, the call returns the size it needs and buf holds no path.
  if (n > 260) return util::Fail("short path does not fit in 260 characters");
  return win::Narrow(std::wstring_view(buf, n));
}

}  // namespace quarvel::platform
