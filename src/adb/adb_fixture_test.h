/*
 * Gives a test a process environment of its own: SetUp records and clears the listed variables,
 * then points the lookups at the fakes and a temporary folder, and TearDown puts the recorded
 * values back. A test steers the fakes through Set and learns what adb was asked to do through
 * Calls. A variable missing from SetUp's list is neither cleared nor restored, so a new switch has
 * to be added there too.
 */
#pragma once
// The environment of a test over the fake adb and emulator: the tools found through ADB_PATH
// and EMULATOR_PATH, a temporary home and runtime folder, and the fakes' switches cleared.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "adb/driver.h"
#include "support/temp_dir.h"
#include "util/text.h"

namespace quarvel::adb {

class FakeToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"ADB_PATH", "EMULATOR_PATH", "ANDROID_HOME", "ANDROID_SDK_ROOT", "HOME",
          "XDG_RUNTIME_DIR", "PATH", "FAKE_ADB_LOG", "FAKE_ADB_DEVICES", "FAKE_ADB_WM_SIZE",
          "FAKE_ADB_SCREENCAP", "FAKE_ADB_SCREENRECORD", "FAKE_ADB_HANG", "FAKE_ADB_PIDFILE",
          "FAKE_ADB_FAIL_INPUT", "FAKE_ADB_INPUT_DELAY", "FAKE_EMULATOR_AVDS", "FAKE_EMULATOR_MODE",
          "FAKE_EMULATOR_LOG"}) {
      const char* v = std::getenv(name);
      // An unset variable is kept as nullopt, apart from one set to empty text, so TearDown knows
      // whether to set or unset it.
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
      ::unsetenv(name);
    }
    Set("PATH", "/usr/bin:/bin");
    Set("ADB_PATH", fakes() + "/adb");
    Set("EMULATOR_PATH", fakes() + "/emulator");
    Set("HOME", tmp_.path() + "/home");
    ::mkdir((tmp_.path() + "/run").c_str(), 0700);
    Set("XDG_RUNTIME_DIR", tmp_.path() + "/run");
    Set("FAKE_ADB_LOG", tmp_.File("adb.log"));
    SetTimings(Timings{});
  }
  void TearDown() override {
    for (const auto& [name, v] : saved_) {
      if (v) {
        ::setenv(name.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    // The limits are process-wide, so shortened ones would otherwise carry over into the next
    // test.
    SetTimings(Timings{});
  }

  static std::string fakes() { return std::string(QUARVEL_ADB_FAKES) + "/android"; }
  static void Set(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  // The fake adb's calls, one line of arguments each.
  std::vector<std::string> Calls() const {
    std::vector<std::string> lines;
    const std::string log = quarvel::testing::ReadAll(tmp_.File("adb.log"));
    for (auto line : util::Split(log, "\n")) {
      // The piece after the log's final newline is empty and is not a call.
      if (!line.empty()) lines.emplace_back(line);
    }
    return lines;
  }

  quarvel::testing::TempDir tmp_{"quarvel-adb"};

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace quarvel::adb
