/*
 * Finds the file to start for a program name. LookPath takes the real environment and a file test
 * for the host and passes them to LookPathIn, which holds the search rules and reads no global
 * state itself. A name that is already a path is tested where it points; other names are joined to
 * each PATH folder in turn, and the first hit wins.
 */
#include "platform/lookpath.h"

#include <cstdlib>
#include <filesystem>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "platform/child.h"
#include "util/quote.h"
#include "util/text.h"

namespace quarvel::platform {

namespace {

// A name such as "C:tool" has no separator but does have a volume, so it also counts as a path.
bool hasSeparator(PathStyle style, std::string_view name) {
  for (char c : name) {
    if (IsPathSeparator(style, c)) return true;
  }
  return !VolumeName(style, name).empty();
}

// Normalizes the list so that each entry can be appended directly: "EXE; .Cmd;" gives ".exe" and
// ".cmd", in that order.
std::vector<std::string> pathExts(std::string_view pathext) {
  std::vector<std::string> exts;
  for (auto part : util::Split(pathext.empty() ? ".com;.exe;.bat;.cmd" : pathext, ";")) {
    std::string e = util::ToLowerASCII(util::TrimSpace(part));
    if (e.empty()) continue;
    if (e[0] != '.') e.insert(e.begin(), '.');
    exts.push_back(e);
  }
  return exts;
}

std::optional<std::string> findExecutable(const std::string& file, PathStyle style,
                                          const std::vector<std::string>& exts,
                                          const std::function<bool(const std::string&)>& isExec) {
  if (style == PathStyle::Posix) {
    if (isExec(file)) return file;
    return std::nullopt;
  }
  // A Windows name is tried as it stands only if it has an extension. The list is still tried
  // after that, so "tool.v2" can find "tool.v2.exe".
  if (!ExtPath(style, file).empty() && isExec(file)) return file;
  for (const auto& e : exts) {
    std::string f = file + e;
    if (isExec(f)) return f;
  }
  return std::nullopt;
}

util::Error notFound(const std::string& name, PathStyle style) {
  return util::Errorf("exec: " + util::Quote(name) + ": executable file not found in " +
                      (style == PathStyle::Windows ? "%PATH%" : "$PATH"));
}

}  // namespace

util::Result<std::string> LookPathIn(const std::string& name, std::string_view pathEnv,
                                     PathStyle style, std::string_view pathext,
                                     const std::function<bool(const std::string&)>& isExecutable) {
  if (name.empty()) return util::Fail(notFound(name, style));
  auto exts = pathExts(pathext);
  if (hasSeparator(style, name)) {
    if (auto f = findExecutable(name, style, exts, isExecutable)) return *f;
    return util::Fail(notFound(name, style));
  }
  for (const auto& dir : SplitPathList(style, pathEnv)) {
    std::string d = dir;
    // Quotes around an entry are not part of the folder name, and must go before the absolute path
    // test below.
    if (style == PathStyle::Windows && d.size() >= 2 && d.front() == '"' && d.back() == '"') {
      d = d.substr(1, d.size() - 2);
    }
    // Relative entries ("" and ".") would run whatever lies in the current folder: skipped.
    if (d.empty() || !IsAbsPath(style, d)) continue;
    std::string candidate = JoinPath(style, {d, name});
    if (auto f = findExecutable(candidate, style, exts, isExecutable)) return *f;
  }
  return util::Fail(notFound(name, style));
}

util::Result<std::string> LookPath(const std::string& name) {
  const char* path = std::getenv("PATH");
#ifdef _WIN32
  const char* pathext = std::getenv("PATHEXT");
  auto isExec = [](const std::string& f) {
    std::error_code ec;
    auto st = std::filesystem::status(f, ec);
    return !ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st);
  };
  return LookPathIn(name, path ? path : "", PathStyle::Windows, pathext ? pathext : "", isExec);
#else
  auto isExec = [](const std::string& f) {
    struct stat st {};
    if (::stat(f.c_str(), &st) != 0) return false;
    // Any one execute bit is enough, whether or not it applies to this user.
    return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
  };
  return LookPathIn(name, path ? path : "", PathStyle::Posix, "", isExec);
#endif
}

}  // namespace quarvel::platform
