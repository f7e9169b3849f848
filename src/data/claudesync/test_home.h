#pragma once
// A temporary home folder holding Claude Code project transcripts, and an Env that points the
// mirror at it with a fixed clock, fixed UUIDs and a fixed random byte sequence.

#include <fcntl.h>
#include <sys/stat.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "data/claudesync/env.h"
#include "support/temp_dir.h"
#include "util/clock.h"

namespace quarvel::data::claudesync::testing {

using quarvel::testing::ReadAll;
using quarvel::testing::TempDir;

class TestHome {
 public:
  TestHome() {
    env.UserHomeDir = [this]() -> util::Result<std::string> { return home.path(); };
    env.Clock = &clock;
    env.NewUUID = [this] {
      std::lock_guard lk(mu);
      return "00000000-0000-4000-8000-" + pad(++uuids);
    };
    env.RandomByte = [this]() -> uint8_t {
      std::lock_guard lk(mu);
      if (bytes.empty()) return 0;
      uint8_t b = bytes.front();
      bytes.pop_front();
      return b;
    };
  }

  // projects/<folder>
  std::string ProjectDir(const std::string& folder) const {
    return home.path() + "/.claude/projects/" + folder;
  }
  // Writes projects/<folder>/<name> with the lines (each followed by a line feed) and sets its
  // modification time to the Unix second mtime when given.
  std::string Transcript(const std::string& folder, const std::string& name,
                         const std::vector<std::string>& lines, int64_t mtime = 0) const {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    return Raw(folder, name, text, mtime);
  }
  std::string Raw(const std::string& folder, const std::string& name, const std::string& text,
                  int64_t mtime = 0) const {
    std::string path = home.Write(".claude/projects/" + folder + "/" + name, text);
    if (mtime != 0) {
      struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
      ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
    return path;
  }

  // The UUID NewUUID hands out n-th (from 1).
  static std::string UUIDNo(int n) { return "00000000-0000-4000-8000-" + pad(n); }

  TempDir home{"quarvel-claude-home"};
  util::FakeClock clock{util::Time::Unix(1'772'359'200)};  // 2026-03-01T10:00:00Z
  Env env;
  std::mutex mu;
  int uuids = 0;
  std::deque<uint8_t> bytes;

 private:
  static std::string pad(int n) {
    std::string s = std::to_string(n);
    return std::string(12 - s.size(), '0') + s;
  }
};

}  // namespace quarvel::data::claudesync::testing
