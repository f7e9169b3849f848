#pragma once
// What the tool discovery asks of the machine: whether paths exist and are folders, program
// lookup on PATH, environment variables and 8.3 short paths. Discovery rules are pure
// functions over this probe, so the Windows rules run in tests on any host through
// FakeHostProbe.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "util/error.h"

namespace quarvel::platform {

class HostProbe {
 public:
  virtual ~HostProbe() = default;
  virtual bool Exists(const std::string& path) const = 0;
  virtual bool IsDir(const std::string& path) const = 0;
  // The path the platform would start for a program name (PATHEXT on Windows).
  virtual util::Result<std::string> LookPath(const std::string& name) const = 0;
  virtual std::optional<std::string> Getenv(const std::string& name) const = 0;
  // The server's environment as "NAME=value" entries, in order.
  virtual std::vector<std::string> Environ() const = 0;
  // The operating system's 8.3 short form of an existing path.
  virtual util::Result<std::string> ShortPath(const std::string& path) const = 0;

  // Exists and is not a folder.
  bool IsFile(const std::string& path) const { return Exists(path) && !IsDir(path); }
};

// The machine the server runs on.
const HostProbe& RealHostProbe();

// The 8.3 short form of a path: GetShortPathNameW with a buffer of 260 units on Windows; an
// empty path gives an empty result. Fails for a path that does not exist, holds a zero
// character, or whose short form does not fit; always fails on other systems.
util::Result<std::string> WindowsShortPath(const std::string& path);

// A probe over fixed tables, for tests.
class FakeHostProbe final : public HostProbe {
 public:
  std::set<std::string> files;
  std::set<std::string> dirs;
  std::map<std::string, std::string> lookPath;
  std::map<std::string, std::string> env;
  std::vector<std::string> environ;
  std::map<std::string, std::string> shortPaths;

  bool Exists(const std::string& p) const override { return files.count(p) || dirs.count(p); }
  bool IsDir(const std::string& p) const override { return dirs.count(p) > 0; }
  util::Result<std::string> LookPath(const std::string& name) const override {
    auto it = lookPath.find(name);
    if (it == lookPath.end())
      return util::Fail("exec: \"" + name + "\": executable file not found");
    return it->second;
  }
  std::optional<std::string> Getenv(const std::string& name) const override {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> Environ() const override { return environ; }
  util::Result<std::string> ShortPath(const std::string& p) const override {
    auto it = shortPaths.find(p);
    if (it == shortPaths.end()) return util::Fail("The system cannot find the file specified.");
    return it->second;
  }
};

}  // namespace quarvel::platform
