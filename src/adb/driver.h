#pragma once
// Driving the Android SDK's command-line tools, adb and emulator: finding them, listing devices
// and virtual devices, starting an emulator, the status report, screenshots and input. Every
// operation is a plain function: it finds the tool, runs it as a child (argument list, never a
// shell) under a time limit and the caller's context, which kill the child's whole process
// group when they end, and turns the output into a record or an error meant for the user.

#include <chrono>
#include <string>
#include <vector>

#include "util/context.h"
#include "util/error.h"
#include "util/time.h"

namespace quarvel::adb {

struct Device {
  std::string Serial{};
  std::string State{};
  std::string Model{};
  std::string Product{};
  std::string DeviceName{};
  std::string TransportID{};

  bool operator==(const Device&) const = default;
};

struct Status {
  bool ADBAvailable = false;
  std::string ADBPath{};
  bool EmulatorAvailable = false;
  std::string EmulatorPath{};
  std::vector<Device> Devices{};
  std::vector<std::string> AvailableAVDs{};
  std::string PreferredSerial{};
  std::string PreferredAVD{};
  std::string SuggestedAction{};  // "debug", "start" or empty
  std::string Message{};
};

struct Frame {
  std::string Serial{};
  std::string Format{};  // always "png"
  std::string Data{};    // the PNG bytes as the tool printed them
  int Width = 0;
  int Height = 0;
  util::Time CapturedAt{};
};

// The time limits of the tool calls. Process-wide, since the operations keep no state; tests
// shorten them through SetTimings.
struct Timings {
  std::chrono::milliseconds Command{10000};     // every call but the screenshot and the swipe
  std::chrono::milliseconds Frame{15000};       // the screenshot
  std::chrono::milliseconds Swipe{20000};       // the swipe
  std::chrono::milliseconds EmulatorWatch{4000};  // how long a fresh emulator must stay up
};
Timings CurrentTimings();
void SetTimings(const Timings& t);

// True when the state, trimmed, is "device" in any case.
bool IsOnline(const Device& d);

std::vector<Device> parseDeviceList(std::string_view output);
std::vector<std::string> parseAVDList(std::string_view output);
std::vector<std::string> sdkRoots();
// The tool named by the variable, else on the search path, else in an SDK root.
util::Result<std::string> resolveBinaryPath(std::string_view envKey, std::string_view binaryName,
                                            std::string_view sdkDir);
util::Result<std::string> resolveADBPath();
util::Result<std::string> resolveEmulatorPath();

util::Result<std::vector<Device>> ListDevices(util::ContextPtr ctx);
util::Result<std::string> ResolveSerial(util::ContextPtr ctx, std::string_view requested);
util::Result<std::vector<std::string>> ListAVDs(util::ContextPtr ctx);
util::Result<std::string> ResolveAVD(util::ContextPtr ctx, std::string_view requested);

// Where the emulator's start-up log goes: "quarvel_emulator_start.log" in $XDG_RUNTIME_DIR, else
// in the state folder ($HOME/.quarvel), a folder only this user can write.
util::Result<std::string> emulatorLogPath();
// Starts the emulator for the AVD (the only one when blank) and watches it: success when it is
// still running after the watch, else the error its log or exit tells. The emulator keeps
// running after the call and is reaped when it ends.
util::Status StartEmulator(std::string_view avd);
// The error of an emulator that ended during its watch, from its log and its run result.
util::Error buildEmulatorStartupError(const util::Status& waitResult, std::string_view avd,
                                      const std::string& logPath);

Status DetectStatus(util::ContextPtr ctx);

// Width and height from a PNG's header.
util::Result<std::pair<int, int>> parsePNGSize(std::string_view data);
util::Result<Frame> CaptureFrame(util::ContextPtr ctx, std::string_view serial);
util::Status Tap(util::ContextPtr ctx, std::string_view serial, int x, int y);
util::Status Swipe(util::ContextPtr ctx, std::string_view serial, int startX, int startY, int endX,
                   int endY, int durationMS);
// The keycode is trimmed and must then be a key name or number ([A-Za-z0-9_]+): the device's
// shell runs the command, so anything else is refused before adb runs.
util::Status Keyevent(util::ContextPtr ctx, std::string_view serial, std::string_view keycode);
// Checks and trims a keycode as Keyevent does.
util::Result<std::string> checkKeycode(std::string_view keycode);
util::Status WarmupScreen(util::ContextPtr ctx, std::string_view serial);

// "-s" and the trimmed serial, or nothing for a blank serial.
std::vector<std::string> deviceArgs(std::string_view serial);

// A tool run to its end: its result and what it printed.
struct ToolRun {
  util::Status Result;
  std::string Output;
};
// Runs the tool under the limit and ctx; the output is standard output, followed by standard
// error when withStderr is set.
ToolRun runTool(util::ContextPtr ctx, const std::string& path, std::vector<std::string> args,
                std::chrono::milliseconds limit, bool withStderr = true);
// "<what>: <run error>: <trimmed output>", keeping the run error's identity.
util::Error toolFailure(std::string_view what, const util::Error& runError,
                        std::string_view output);

}  // namespace quarvel::adb
