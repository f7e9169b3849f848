/*
 * Converts text at the border to the wide-character API and turns error codes into messages. Both
 * conversions call the system function twice, first to measure and then to fill a string of that
 * size.
 */
#pragma once
// UTF-8 and UTF-16 conversions for the Windows calls (Windows only).
#ifdef _WIN32
#include <windows.h>

#include <string>
#include <string_view>

namespace quarvel::platform::win {

inline std::wstring Widen(std::string_view s) {
  // The system call rejects a length of 0, so empty text is answered here.
  if (s.empty()) return {};
  // With an explicit length no terminator is counted, so n is exactly the length of the result.
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

inline std::string Narrow(std::wstring_view s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

// The text of a Windows error code, lower-cased first letter, without the trailing line end.
inline std::string ErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system stores a new buffer's address through the cast pointer, and
  // LocalFree must release it. IGNORE_INSERTS leaves placeholders such as %1 alone, as no
  // arguments are given.
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string out = n ? Narrow(std::wstring_view(buf, n)) : "windows error " + std::to_string(code);
  if (buf) LocalFree(buf);
  // "Access is denied.\r\n" ends up as "access is denied".
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) {
    out.pop_back();
  }
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z') out[0] = static_cast<char>(out[0] + 32);
  return out;
}

}  // namespace quarvel::platform::win
#endif
