/*
 * Asks the system for the path behind an open handle, growing the buffer until the answer fits,
 * then turns the raw answer into an ordinary path or an error.
 */
#include "platform/open_path.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/win_text.h"
#else
#include <unistd.h>

#include <cerrno>
#include <string>
#endif

namespace quarvel::platform {

#ifdef _WIN32

util::Result<std::string> PathOfOpenFile(const File& file) {
  HANDLE h = reinterpret_cast<HANDLE>(file.Handle());
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0)
      return util::Fail(util::Error("path of open file: " + win::ErrorText(GetLastError())));
    // On success the count leaves out the terminating zero; when the buffer is too small it is the
    // size needed with it. So only a smaller count means a complete path.
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n);
  }
  std::string out = win::Narrow(buf);
  // "\\?\C:\dir\file" names the same file as "C:\dir\file".
  if (out.rfind("\\\\?\\UNC\\", 0) == 0) return "\\\\" + out.substr(8);
  // Must follow the UNC test, whose prefix starts with these same characters.
  if (out.rfind("\\\\?\\", 0) == 0) return out.substr(4);
  return out;
}

#else

util::Result<std::string> PathOfOpenFile(const File& file) {
  const std::string link = "/proc/self/fd/" + std::to_string(file.Handle());
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return util::Fail(util::Error::FromErrno(errno, "readlink", link));
    // readlink cuts a long target without an error, so a full buffer may be incomplete and is
    // doubled: 256, then 512.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  // A file removed since it was opened reads "<path> (deleted)"; that path names nothing now.
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.size() > kDeleted.size() &&
      buf.compare(buf.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    return util::Fail(util::Error::FromErrno(ENOENT, "readlink", link));
  return buf;
}

#endif

}  // namespace quarvel::platform
