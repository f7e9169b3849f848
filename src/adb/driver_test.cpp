/*
 * Checks the parsers on literal text and the tool operations against fake executables, comparing
 * exact error texts and the exact adb command lines. The tables share a pattern: a row sets the
 * fakes' switches, clears the call log where calls are counted, runs one operation and compares
 * the outcome. Success and failure are often folded into one string so that a single expectation
 * covers both. The hanging-tool test also reads /proc to see whether a helper process is really
 * gone, which ties it to Linux.
 */
#include "adb/driver.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "adb/adb_fixture_test.h"
#include "platform/child.h"
#include "support/temp_dir.h"
#include "util/context.h"

namespace quarvel::adb {
namespace {

using quarvel::testing::ReadAll;
using quarvel::testing::WriteAll;

// Success reads as "ok", so a table column can hold either the expected message or success, and a
// mismatch prints the actual error.
std::string errorText(const util::Status& st) {
  return st ? std::string("ok") : st.error().Message();
}
// The same for a Result. Its value is dropped, so a test that cares about the value looks at the
// Result itself.
template <class T>
std::string errorText(const util::Result<T>& r) {
  return r ? std::string("ok") : r.error().Message();
}

// The sample mixes in what the parser must survive: "lonely" has one field and yields no device,
// "transport_id" without a colon and the unknown key "other" are ignored, a tab separates fields
// as a blank does, and "model:a:b" keeps everything after its first colon. Three devices remain
// out of the five lines that follow the heading.
TEST(DeviceList, ParsesLinesInOrder) {
  const auto devices = parseDeviceList(
      "List of devices attached\n"
      "emulator-5554  device usb:1-1 product:sdk_phone model:Pixel_7 device:emu64 transport_id:3\n"
      "lonely\n"
      "\n"
      "  R5CT offline  model:SM_G transport_id  other:x  \n"
      "weird\tunauthorized model:a:b\n");
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0], (Device{"emulator-5554", "device", "Pixel_7", "sdk_phone", "emu64", "3"}));
  EXPECT_EQ(devices[1], (Device{"R5CT", "offline", "SM_G", "", "", ""}));
  EXPECT_EQ(devices[2], (Device{"weird", "unauthorized", "a:b", "", "", ""}));
  // The state is compared trimmed and without regard to case.
  EXPECT_TRUE(IsOnline(Device{.State = " DEVICE "}));
  EXPECT_FALSE(IsOnline(Device{.State = "offline"}));
  EXPECT_EQ(parseAVDList(" Pixel_7 \n\n\tTablet\n"), (std::vector<std::string>{"Pixel_7", "Tablet"}));
}

TEST_F(FakeToolsTest, ResolveSerialChoosesTheOnlyOnlineDevice) {
  struct Case {
    const char* devices;
    const char* requested;
    const char* want;  // the serial, or the error text
    // The number of adb runs: one "devices -l" for a blank request, none when a serial is given.
    size_t calls;
  } cases[] = {
      {"emulator-5554 device\nR5CT offline", "", "emulator-5554", 1},
      {"a device\nb device", "", "检测到多个 ADB 设备，请先选择具体序列号", 1},
      {"a offline", "", "未发现可用的 ADB 设备或模拟器", 1},
      {"", "", "未发现可用的 ADB 设备或模拟器", 1},
      {"a device\nb device", "  chosen-1 \t", "chosen-1", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.devices);
    // The log is kept between runs of the fake, so without this the counts of earlier rows would
    // add up.
    std::filesystem::remove(tmp_.File("adb.log"));
    Set("FAKE_ADB_DEVICES", c.devices);
    auto got = ResolveSerial(util::Background(), c.requested);
    EXPECT_EQ(got ? *got : got.error().Message(), c.want);
    EXPECT_EQ(Calls().size(), c.calls);
  }
}

TEST_F(FakeToolsTest, ToolsAreFoundByVariableSearchPathThenSdkRoots) {
  // A variable naming a folder is passed over for the search path.
  const std::string bin = tmp_.path() + "/bin";
  std::filesystem::create_directories(bin);
  // The link gives the fake a second path, which shows that the result came from the search path
  // and not from ADB_PATH. The link's own path is expected back, not its target.
  std::filesystem::create_symlink(fakes() + "/adb", bin + "/adb");
  Set("ADB_PATH", tmp_.path());
  Set("PATH", bin + ":/usr/bin:/bin");
  EXPECT_EQ(errorText(resolveADBPath()), "ok");
  EXPECT_EQ(*resolveADBPath(), bin + "/adb");

  // Nothing on the path: the SDK roots, the same root once.
  Set("PATH", "/usr/bin:/bin");
  const std::string sdk = tmp_.path() + "/sdk";
  WriteAll(sdk + "/platform-tools/adb", "#!/bin/sh\n");
  WriteAll(sdk + "/emulator/emulator", "#!/bin/sh\n");
  // The blanks around this value and the repeat in ANDROID_SDK_ROOT check both trimming and the
  // removal of duplicates: the list below holds the folder once.
  Set("ANDROID_HOME", " " + sdk + " ");
  Set("ANDROID_SDK_ROOT", sdk);
  // An empty variable counts as unset, so the emulator too has to come from the SDK root.
  Set("EMULATOR_PATH", "");
  const std::string home = tmp_.path() + "/home";
  // The two home folders are listed although this test creates neither; sdkRoots names places to
  // look and leaves the check to its caller.
  EXPECT_EQ(sdkRoots(), (std::vector<std::string>{sdk, home + "/Library/Android/sdk", home + "/Android/Sdk"}));
  EXPECT_EQ(*resolveADBPath(), sdk + "/platform-tools/adb");
  EXPECT_EQ(*resolveEmulatorPath(), sdk + "/emulator/emulator");

  ::unsetenv("ANDROID_HOME");
  ::unsetenv("ANDROID_SDK_ROOT");
  // With both variables gone, the home folders are the remaining roots and hold no tool, so the
  // search runs out and names the variable to set.
  EXPECT_EQ(errorText(resolveADBPath()), "未找到 adb，可设置 ADB_PATH 或安装 Android SDK platform-tools");
  EXPECT_EQ(errorText(resolveEmulatorPath()),
            "未找到 emulator，可设置 EMULATOR_PATH 或安装 Android SDK platform-tools");
}

TEST_F(FakeToolsTest, InputCommandsRunWithTheResolvedSerial) {
  // One of the two devices is online, so a blank serial resolves to emu-1. The rows that name
  // emu-9, which is not in this list, show that a given serial is used without a check.
  Set("FAKE_ADB_DEVICES", "emu-1 device\nother offline");
  auto bg = util::Background();
  struct Case {
    const char* name;
    std::function<util::Status()> run;
    // The complete log in order, so an extra adb run fails a row just as a wrong argument does.
    // The second tap row expects the device listing before the tap.
    std::vector<std::string> calls;
  } cases[] = {
      {"tap", [&] { return Tap(bg, " emu-9 ", 10, -3); }, {"-s emu-9 shell input tap 10 -3"}},
      {"tap on the only device", [&] { return Tap(bg, "", 1, 2); },
       {"devices -l", "-s emu-1 shell input tap 1 2"}},
      {"swipe", [&] { return Swipe(bg, "emu-9", 1, 2, 3, 4, 500); },
       {"-s emu-9 shell input swipe 1 2 3 4 500"}},
      {"swipe without a duration", [&] { return Swipe(bg, "emu-9", 1, 2, 3, 4, 0); },
       {"-s emu-9 shell input swipe 1 2 3 4 220"}},
      {"swipe with a negative duration", [&] { return Swipe(bg, "emu-9", 1, 2, 3, 4, -5); },
       {"-s emu-9 shell input swipe 1 2 3 4 220"}},
      {"keyevent", [&] { return Keyevent(bg, "emu-9", "26"); }, {"-s emu-9 shell input keyevent 26"}},
      {"warmup", [&] { return WarmupScreen(bg, "emu-9"); },
       {"-s emu-9 shell input keyevent KEYCODE_WAKEUP", "-s emu-9 shell input keyevent KEYCODE_MENU"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(tmp_.File("adb.log"));
    EXPECT_EQ(errorText(c.run()), "ok");
    EXPECT_EQ(Calls(), c.calls);
  }
}

TEST_F(FakeToolsTest, FailuresCarryTheRunErrorAndTheOutput) {
  // Makes the fake's input commands fail, so the messages below show all three parts: the
  // operation, the exit status and the tool's output.
  Set("FAKE_ADB_FAIL_INPUT", "1");
  auto bg = util::Background();
  EXPECT_EQ(errorText(Tap(bg, "e", 1, 2)), "adb tap failed: exit status 1: error: device offline");
  EXPECT_EQ(errorText(Swipe(bg, "e", 1, 2, 3, 4, 0)), "adb swipe failed: exit status 1: error: device offline");
  EXPECT_EQ(errorText(Keyevent(bg, "e", "KEYCODE_HOME")),
            "adb keyevent KEYCODE_HOME failed: exit status 1: error: device offline");
  // The first warm-up key fails, so the second is never sent.
  std::filesystem::remove(tmp_.File("adb.log"));
  EXPECT_EQ(errorText(WarmupScreen(bg, "e")),
            "adb warmup keyevent KEYCODE_WAKEUP failed: exit status 1: error: device offline");
  // A single logged call means that the menu key was not attempted after the failed wake-up key.
  EXPECT_EQ(Calls().size(), 1u);
  // A device-list failure reaches the commands that need the serial.
  Set("ADB_PATH", "/bin/false");
  Set("PATH", "/nonexistent");
  auto st = Tap(bg, "", 1, 2);
  // /bin/false prints nothing, so the message ends right after the last separator.
  EXPECT_EQ(errorText(st), "adb devices failed: exit status 1: ");
  // The kind must survive the trip from runTool through toolFailure, ListDevices and ResolveSerial
  // up to Tap, and not just the text.
  EXPECT_TRUE(st.error().Is(platform::kErrExitStatus));
}

// Pairs keycodes that go through with ones a shell would act on: command separators,
// substitutions, pipes and a second word. Blank input is refused as well.
TEST_F(FakeToolsTest, KeycodesOtherThanKeyNamesOrNumbersNeverReachTheDevice) {
  struct Case {
    const char* keycode;
    const char* sent;  // the call's tail, or null when refused
  } cases[] = {
      {"KEYCODE_HOME", "keyevent KEYCODE_HOME"},
      {"26", "keyevent 26"},
      {"  KEYCODE_BACK\t", "keyevent KEYCODE_BACK"},
      {"3;rm -r /sdcard", nullptr},
      {"$(reboot)", nullptr},
      {"KEYCODE_HOME x", nullptr},
      {"`id`", nullptr},
      {"26|reboot", nullptr},
      {"", nullptr},
      {"   ", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keycode);
    std::filesystem::remove(tmp_.File("adb.log"));
    auto st = Keyevent(util::Background(), "emu-1", c.keycode);
    if (c.sent) {
      EXPECT_EQ(errorText(st), "ok");
      // The logged keycode is the trimmed one, so "  KEYCODE_BACK\t" arrives without its blanks.
      EXPECT_EQ(Calls(), std::vector<std::string>{std::string("-s emu-1 shell input ") + c.sent});
    } else {
      // An ASSERT, because the next line reads error(), which calls for a failed status.
      ASSERT_FALSE(st);
      EXPECT_TRUE(util::HasPrefix(st.error().Message(), "adb keyevent keycode "));
      // An empty log shows that the refusal came before adb was started at all.
      EXPECT_TRUE(Calls().empty());
    }
  }
  EXPECT_EQ(errorText(checkKeycode("3;rm -r /sdcard")),
            "adb keyevent keycode 无效：3;rm -r /sdcard（只接受按键名或数字，如 KEYCODE_HOME、26）");
  EXPECT_EQ(errorText(checkKeycode(" ")), "adb keyevent keycode 不能为空");
}

TEST(PngSize, ReadsTheHeaderOrSaysWhyNot) {
  const std::string sig("\x89PNG\r\n\x1a\n", 8);
  // Builds the smallest header the parser accepts: 8 bytes of signature, 8 of chunk length and
  // type, and 8 of sizes make 24. Cutting it to 23 in the table lands just under the limit.
  auto header = [&](uint32_t w, uint32_t h) {
    // The explicit length is needed because the literal starts with zero bytes, at which a plain
    // conversion from a C string would stop.
    std::string s = sig + std::string("\0\0\0\x0dIHDR", 8);
    for (uint32_t v : {w, h}) {
      // Writes the high byte first, as the parser reads it: 2400 becomes 00 00 09 60.
      for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
    return s;
  };
  struct Case {
    std::string data;
    std::string want;
  } cases[] = {
      {header(1080, 2400), "1080x2400"},
      {header(1080, 2400).substr(0, 23), "收到的截图数据不是有效 PNG"},
      {"WARNING: linker\n" + header(1, 1), "收到的截图数据不是 PNG 格式"},
      {header(0, 10), "无法解析截图尺寸"},
      {header(10, 0), "无法解析截图尺寸"},
  };
  // The row with a warning in front is 40 bytes long, so it passes the length check and fails at
  // the first signature byte. The zero rows have a good signature and fail on the size alone.
  for (const auto& c : cases) {
    auto got = parsePNGSize(c.data);
    EXPECT_EQ(got ? std::to_string(got->first) + "x" + std::to_string(got->second) : got.error().Message(),
              c.want);
  }
}

TEST_F(FakeToolsTest, CaptureFrameReadsThePngFromStandardOutput) {
  auto frame = CaptureFrame(util::Background(), "emu-1");
  ASSERT_TRUE(frame) << frame.error().Message();
  EXPECT_EQ(frame->Serial, "emu-1");
  EXPECT_EQ(frame->Format, "png");
  // Compared byte for byte, so text mixed into the image or a changed line ending would show up
  // here.
  EXPECT_EQ(frame->Data, ReadAll(fakes() + "/screen.png"));
  EXPECT_EQ(frame->Width, 4);
  EXPECT_EQ(frame->Height, 6);
  EXPECT_EQ(Calls(), std::vector<std::string>{"-s emu-1 exec-out screencap -p"});

  // The run itself succeeds in this mode, but its output does not begin with the signature;
  // CaptureFrame must return an error and not a frame holding unusable data.
  Set("FAKE_ADB_SCREENCAP", "warning");
  EXPECT_EQ(errorText(CaptureFrame(util::Background(), "emu-1")), "收到的截图数据不是 PNG 格式");
}

bool processGone(int pid) {
  // Gone, or a zombie waiting for its new parent to reap it.
  const std::string stat = quarvel::testing::ReadAll("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  // The stat line holds the command name in parentheses, and that name may itself contain blanks
  // or a ')', so the search starts from the end. The state letter is two places on: in "12 (sh) Z"
  // the parenthesis is at index 6 and the Z at 8.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// A killed process can take a moment to disappear, so this polls every 10 ms for about two seconds
// before giving up.
bool waitGone(int pid) {
  for (int i = 0; i < 200; ++i) {
    if (processGone(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(FakeToolsTest, AHangingToolIsKilledWithItsHelpersAtTheLimitOrWithTheContext) {
  Set("FAKE_ADB_HANG", "1");
  Set("FAKE_ADB_PIDFILE", tmp_.File("helper.pid"));
  Timings t;
  // Short enough for the time-limit row to finish quickly, yet the fake needs to have written its
  // helper's pid by then, since the test reads it afterwards.
  t.Command = std::chrono::milliseconds(300);
  t.Swipe = std::chrono::milliseconds(300);
  SetTimings(t);
  struct Case {
    const char* name;
    bool cancelContext;
    const char* wantPrefix;
    const util::ErrorKind* kind;
  } cases[] = {
      {"time limit", false, "adb tap failed: context deadline exceeded", &util::kErrDeadlineExceeded},
      {"caller's context", true, "adb tap failed: context canceled", &util::kErrContextCanceled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A pid left by the previous row would make the canceller fire too early and the final check
    // look at the wrong process.
    std::filesystem::remove(tmp_.File("helper.pid"));
    auto [ctx, cancel] = util::WithCancel(util::Background());
    std::thread canceller;
    if (c.cancelContext) {
      // Puts the default ten-second limit back, so the cancellation, and not the deadline, is what
      // ends this call.
      SetTimings(Timings{});
      canceller = std::thread([&, cancel = cancel] {
        // Waits until the helper has reported its pid, so the cancel hits a tool that already has
        // a child. It gives up after 500 steps of 10 ms, about five seconds, still inside the
        // ten-second limit.
        for (int i = 0; i < 500 && !quarvel::testing::Exists(tmp_.File("helper.pid")); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        cancel();
      });
    }
    auto st = Tap(ctx, "emu-1", 1, 2);
    // Joined ahead of the assertions: a failed ASSERT leaves the function, and destroying a thread
    // that is still joinable terminates the whole process.
    if (canceller.joinable()) canceller.join();
    cancel();
    ASSERT_FALSE(st);
    EXPECT_TRUE(util::HasPrefix(st.error().Message(), c.wantPrefix)) << st.error().Message();
    EXPECT_TRUE(st.error().Is(*c.kind));
    // The pid is the helper's and not the tool's, so this checks that the kill reached the whole
    // group and not just the direct child.
    const int helper = std::atoi(ReadAll(tmp_.File("helper.pid")).c_str());
    ASSERT_GT(helper, 0);
    EXPECT_TRUE(waitGone(helper)) << "helper " << helper << " still runs";
    // Restores the short limits in case this row had replaced them with the defaults.
    SetTimings(t);
  }
}

TEST_F(FakeToolsTest, DetectStatusSuggestsWhatToDo) {
  struct Case {
    const char* name;
    const char* devices;
    const char* avds;
    // Whether the emulator can be found. Without it EMULATOR_PATH is blank, and neither the
    // narrowed search path nor the SDK roots are expected to offer one.
    bool emulator;
    const char* action;
    const char* serial;
    const char* avd;
    const char* message;
  } cases[] = {
      {"one device, no emulator", "emu-1 device\nx offline", "", false, "debug", "emu-1", "",
       "已检测到可调试设备，可直接进入调试。"},
      {"one avd", "", "Pixel_7", true, "start", "", "Pixel_7", "未检测到在线设备，可先启动模拟器。"},
      {"two devices, two avds", "a device\nb device", "P1\nP2", true, "start", "", "",
       "未检测到在线设备，可先启动模拟器。"},
      {"nothing", "", "", true, "", "", "", "未检测到可调试设备。"},
      {"no emulator", "", "", false, "", "", "", "未检测到 emulator，可先安装 Android Emulator。"},
  };
  // An offline device does not count against the single online one in the first row. With two
  // devices and two AVDs, both preferred fields stay empty, as neither choice is clear.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Set("FAKE_ADB_DEVICES", c.devices);
    Set("FAKE_EMULATOR_AVDS", c.avds);
    Set("EMULATOR_PATH", c.emulator ? fakes() + "/emulator" : "");
    auto st = DetectStatus(util::Background());
    EXPECT_TRUE(st.ADBAvailable);
    EXPECT_EQ(st.ADBPath, fakes() + "/adb");
    EXPECT_EQ(st.EmulatorAvailable, c.emulator);
    EXPECT_EQ(st.SuggestedAction, c.action);
    EXPECT_EQ(st.PreferredSerial, c.serial);
    EXPECT_EQ(st.PreferredAVD, c.avd);
    EXPECT_EQ(st.Message, c.message);
  }
  Set("ADB_PATH", "");
  Set("EMULATOR_PATH", "");
  auto st = DetectStatus(util::Background());
  EXPECT_FALSE(st.ADBAvailable);
  // Both tools are missing here, and the adb message is the one kept, not the hint to install the
  // emulator.
  EXPECT_EQ(st.Message, "未找到 adb，可设置 ADB_PATH 或安装 Android SDK platform-tools");
}

TEST_F(FakeToolsTest, StartupErrorComesFromTheLogOrTheExit) {
  const std::string log = tmp_.File("start.log");
  const util::Status failed = util::Fail(util::Error("exit status 1"));
  struct Case {
    const char* log;
    bool exitFailed;
    const char* want;
  } cases[] = {
      {"ERROR a\ninfo\n  ERROR b  \ntail\n", true, "启动模拟器 P 失败：ERROR b"},
      {"error lower\ninfo\n", true, "启动模拟器 P 失败：exit status 1"},
      {"", true, "启动模拟器 P 失败：exit status 1"},
      {"one\n  two  \n\n", false, "启动模拟器 P 后立即退出：two"},
      {"  \n", false, "启动模拟器 P 后立即退出"},
  };
  // After a failed exit, the last line starting with ERROR is quoted, trimmed; lowercase "error"
  // does not count, and without such a line the exit status is given. After a normal exit, the
  // last line that is not blank is quoted, or nothing when the log is blank.
  for (const auto& c : cases) {
    WriteAll(log, c.log);
    EXPECT_EQ(buildEmulatorStartupError(c.exitFailed ? failed : util::Ok(), "P", log).Message(), c.want);
  }
  // A log that does not exist is treated like an empty one and adds no error of its own.
  EXPECT_EQ(buildEmulatorStartupError(util::Ok(), "P", tmp_.File("missing")).Message(),
            "启动模拟器 P 后立即退出");
}

TEST_F(FakeToolsTest, StartEmulatorWatchesTheFreshEmulator) {
  Timings t;
  // The "run" row has to sit through the whole watch, so one second replaces the default four.
  t.EmulatorWatch = std::chrono::milliseconds(1000);
  SetTimings(t);
  Set("FAKE_EMULATOR_AVDS", "Pixel_7");
  struct Case {
    const char* mode;
    const char* avd;
    const char* want;
  } cases[] = {
      {"errors", "", "启动模拟器 Pixel_7 失败：ERROR   | Unknown AVD name [Pixel_7]"},
      {"quiet", " Tablet ", "启动模拟器 Tablet 后立即退出"},
      {"run", "", "ok"},
  };
  // The blank name resolves to Pixel_7, the only AVD in the list, while " Tablet " is trimmed and
  // used although it is not listed. The "run" row succeeds because the emulator is still up when
  // the watch ends.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Set("FAKE_EMULATOR_MODE", c.mode);
    EXPECT_EQ(errorText(StartEmulator(c.avd)), c.want);
  }
  Set("FAKE_EMULATOR_AVDS", "A\nB");
  EXPECT_EQ(errorText(StartEmulator("")), "检测到多个 AVD，请先选择具体模拟器");
}

TEST_F(FakeToolsTest, EmulatorLogIsPrivateAndNeverFollowsALink) {
  Set("FAKE_EMULATOR_MODE", "errors");
  const std::string path = tmp_.path() + "/run/quarvel_emulator_start.log";
  ASSERT_EQ(errorText(emulatorLogPath()), "ok");
  EXPECT_EQ(*emulatorLogPath(), path);

  // A log left from before with loose permissions is truncated and made private.
  WriteAll(path, "old text\n");
  ::chmod(path.c_str(), 0666);
  // The startup error is taken from this log, so lines left from an earlier start could be
  // mistaken for the reason of this one.
  EXPECT_EQ(errorText(StartEmulator("P")), "启动模拟器 P 失败：ERROR   | Unknown AVD name [P]");
  struct stat st{};
  // lstat looks at the name itself, so a link there would be reported as a link and not as its
  // target.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadAll(path).find("old text"), std::string::npos);

  // A link planted at the name is not followed: its target keeps its content.
  std::filesystem::remove(path);
  const std::string target = tmp_.File("victim");
  WriteAll(target, "precious\n");
  std::filesystem::create_symlink(target, path);
  auto failed = StartEmulator("P");
  ASSERT_FALSE(failed);
  // The start has to fail while creating the log, which is what keeps the linked file from being
  // truncated.
  EXPECT_TRUE(util::HasPrefix(failed.error().Message(), "create emulator startup log failed: "))
      << failed.error().Message();
  EXPECT_EQ(ReadAll(target), "precious\n");

  // Without a runtime folder the log goes to the private state folder.
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(*emulatorLogPath(), tmp_.path() + "/home/.quarvel/quarvel_emulator_start.log");
  EXPECT_EQ(errorText(StartEmulator("P")), "启动模拟器 P 失败：ERROR   | Unknown AVD name [P]");
  ASSERT_EQ(::stat((tmp_.path() + "/home/.quarvel").c_str(), &st), 0);
  // Masks the group and other bits: none may be set, whatever the owner's bits are.
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

}  // namespace
}  // namespace quarvel::adb
