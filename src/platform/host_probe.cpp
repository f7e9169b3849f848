/*
 * Answers the probe's questions from the running process and its file system. Program lookup and
 * short paths are handed on to the platform functions; the rest is answered here through the
 * standard library.
 */
#include "platform/host_probe.h"

#include <cstdlib>
#include <filesystem>

#include "platform/child.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace quarvel::platform {

namespace {

class RealProbe final : public HostProbe {
 public:
  bool Exists(const std::string& path) const override {
    std::error_code ec;
    // With an error code passed, a failed query gives false instead of throwing, so a path that
    // cannot be examined counts as absent.
    return !path.empty() && std::filesystem::exists(std::filesystem::u8path(path), ec);
  }
  bool IsDir(const std::string& path) const override {
    std::error_code ec;
    return !path.empty() && std::filesystem::is_directory(std::filesystem::u8path(path), ec);
  }
  util::Result<std::string> LookPath(const std::string& name) const override {
    return platform::LookPath(name);
  }
  std::optional<std::string> Getenv(const std::string& name) const override {
    const char* v = std::getenv(name.c_str());
    // Unset gives nullopt; a variable set to nothing gives an empty string.
    if (!v) return std::nullopt;
    return std::string(v);
  }
  std::vector<std::string> Environ() const override {
    std::vector<std::string> out;
#ifdef _WIN32
    char** env = _environ;
#else
    char** env = environ;
#endif
    // The array ends with a null pointer, and the array itself may be null.
    for (char** e = env; e && *e; ++e) out.emplace_back(*e);
    return out;
  }
  util::Result<std::string> ShortPath(const std::string& path) const override {
    return WindowsShortPath(path);
  }
};

}  // namespace

const HostProbe& RealHostProbe() {
  static const RealProbe probe;
  return probe;
}

}  // namespace quarvel::platform
