/*
 * Turns requests about Android devices into runs of the SDK tools and their printed output back
 * into records. A device command goes through resolveTarget for the serial and adb path,
 * withDevice for the argument list and runTool for the child process; a failed run becomes an
 * error that keeps the run error's kind. The time limits are the one piece of state held here,
 * behind a mutex, while paths and serials are looked up again on each call. The list parsers skip
 * lines they cannot use, whereas the PNG and keycode checks refuse bad input with a message.
 */
#include "adb/driver.h"

#include <fmt/format.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "config/environment.h"
#include "platform/child.h"
#include "platform/path_style.h"
#include "util/clock.h"
#include "util/text.h"

namespace quarvel::adb {

namespace {

// Guards timings, which is read and replaced as a whole copy, so a caller sees one consistent set
// and a run already started keeps the limit it was given.
std::mutex timingsMu;
Timings timings;

// The error_code overloads report a failed lookup as false instead of throwing, so an unreadable
// path counts as no file and the search moves on to the next place.
bool isFile(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec) && !std::filesystem::is_directory(path, ec);
}

// An environment without a Getenv function reads as empty text, which the callers treat like a
// variable that was not set.
std::string getenv(std::string_view key) {
  const auto env = config::ProcessEnvironment();
  return env.Getenv ? env.Getenv(key) : std::string();
}

// Reads the pipe to its end.
void drain(platform::PipeReader& pipe, std::string& out) {
  char buf[16384];
  for (;;) {
    auto n = pipe.Read(buf, sizeof buf);
    // A read error ends the loop just as the end of the data does; what was read before it stays
    // in out.
    if (!n || *n == 0) return;
    out.append(buf, *n);
  }
}

std::string decimal(int v) {
  return std::to_string(v);
}

}  // namespace

Timings CurrentTimings() {
  std::lock_guard lock(timingsMu);
  return timings;
}

void SetTimings(const Timings& t) {
  std::lock_guard lock(timingsMu);
  timings = t;
}

bool IsOnline(const Device& d) {
  return util::EqualFold(util::TrimSpace(d.State), "device");
}

// Keeps the order of the lines and drops those with fewer than two fields. The first two fields
// are the serial and state by position; the rest are key:value pairs in whatever order they come,
// with unknown keys ignored.
std::vector<Device> parseDeviceList(std::string_view output) {
  std::vector<Device> devices;
  for (std::string_view line : util::Split(output, "\n")) {
    line = util::TrimSpace(line);
    if (line.empty() || util::HasPrefix(line, "List of devices attached")) continue;
    auto fields = util::Fields(line);
    if (fields.size() < 2) continue;
    Device d;
    d.Serial = std::string(fields[0]);
    d.State = std::string(fields[1]);
    for (size_t i = 2; i < fields.size(); ++i) {
      // Splits at the first colon, so "model:a:b" gives the value "a:b"; a field without a colon
      // is skipped and leaves its member empty.
      auto colon = fields[i].find(':');
      if (colon == std::string_view::npos) continue;
      auto key = fields[i].substr(0, colon);
      std::string value(fields[i].substr(colon + 1));
      if (key == "model") {
        d.Model = std::move(value);
      } else if (key == "device") {
        d.DeviceName = std::move(value);
      } else if (key == "product") {
        d.Product = std::move(value);
      } else if (key == "transport_id") {
        d.TransportID = std::move(value);
      }
    }
    devices.push_back(std::move(d));
  }
  return devices;
}

std::vector<std::string> parseAVDList(std::string_view output) {
  std::vector<std::string> names;
  for (std::string_view line : util::Split(output, "\n")) {
    line = util::TrimSpace(line);
    if (!line.empty()) names.emplace_back(line);
  }
  return names;
}

// Lists the places to search in order of preference: the two variables, then the two usual folders
// under the home folder. Nothing is checked for existence here; resolveBinaryPath tests each
// candidate file.
std::vector<std::string> sdkRoots() {
  std::vector<std::string> roots;
  auto add = [&](std::string_view root) {
    root = util::TrimSpace(root);
    if (root.empty()) return;
    // Duplicates are dropped by exact text after trimming, so " /sdk " and "/sdk" give one root,
    // while "/sdk" and "/sdk/" would stay two.
    for (const auto& r : roots) {
      if (r == root) return;
    }
    roots.emplace_back(root);
  };
  add(getenv("ANDROID_HOME"));
  add(getenv("ANDROID_SDK_ROOT"));
  const auto env = config::ProcessEnvironment();
  if (env.UserHomeDir) {
    if (auto home = env.UserHomeDir(); home && !home->empty()) {
      const auto style = platform::HostPathStyle();
      add(platform::JoinPath(style, {*home, "Library", "Android", "sdk"}));
      add(platform::JoinPath(style, {*home, "Android", "Sdk"}));
    }
  }
  return roots;
}

util::Result<std::string> resolveBinaryPath(std::string_view envKey, std::string_view binaryName,
                                            std::string_view sdkDir) {
  const std::string configured = util::TrimSpaceCopy(getenv(envKey));
  // A variable that names a folder or a missing file is not an error; the search goes on to the
  // search path and then the SDK roots.
  if (!configured.empty() && isFile(configured)) return configured;
  if (auto found = platform::LookPath(std::string(binaryName))) return *found;
  for (const auto& root : sdkRoots()) {
    std::string candidate =
        platform::JoinPath(platform::HostPathStyle(), {root, std::string(sdkDir), std::string(binaryName)});
    if (isFile(candidate)) return candidate;
  }
  return util::Fail(fmt::format("未找到 {}，可设置 {} 或安装 Android SDK platform-tools", binaryName,
                                envKey));
}

util::Result<std::string> resolveADBPath() {
  return resolveBinaryPath("ADB_PATH", "adb", "platform-tools");
}

util::Result<std::string> resolveEmulatorPath() {
  return resolveBinaryPath("EMULATOR_PATH", "emulator", "emulator");
}

ToolRun runTool(util::ContextPtr ctx, const std::string& path, std::vector<std::string> args,
                std::chrono::milliseconds limit, bool withStderr) {
  auto [timed, cancel] = util::WithTimeout(ctx ? ctx : util::Background(), limit);
  ToolRun run;
  // Ends the run on each return path: cancels the timed context, then moves the record out, so it
  // may be called just once per run. Text already gathered in Output goes with it even when the
  // run failed.
  auto finish = [&](util::Status st) {
    cancel();
    run.Result = std::move(st);
    return std::move(run);
  };
  platform::ChildOptions opts;
  opts.Path = path;
  opts.Args = std::move(args);
  platform::Child child(timed, std::move(opts));
  auto out = child.StdoutPipe();
  if (!out) return finish(util::Fail(std::move(out).error()));
  std::shared_ptr<platform::PipeReader> err;
  if (withStderr) {
    auto e = child.StderrPipe();
    if (!e) return finish(util::Fail(std::move(e).error()));
    err = *e;
  }
  if (auto st = child.Start(); !st) return finish(std::move(st));
  std::string errText;
  std::thread errReader;
  // Standard error gets its own reader because the child would block once either pipe filled up
  // while this side waited on the other. errText belongs to that thread until the join.
  if (err) errReader = std::thread([&] { drain(*err, errText); });
  // Both pipes are read to their end before Wait; waiting first could hang on a child that is
  // itself waiting for room in a pipe.
  drain(**out, run.Output);
  if (errReader.joinable()) errReader.join();
  util::Status waited = child.Wait();
  child.Close();
  run.Output += errText;
  // The context's error goes before the exit result, so a tool killed at its limit reports the
  // deadline and not the exit that the kill caused. It has to be read before finish, which cancels
  // the same context.
  if (auto cerr = timed->Err()) return finish(util::Fail(*cerr));
  return finish(std::move(waited));
}

// A failed tap reads "adb tap failed: exit status 1: error: device offline". With no output the
// text still ends in ": ". Passing on the kind lets callers tell a timeout from a cancelled call
// or a bad exit without reading the message.
util::Error toolFailure(std::string_view what, const util::Error& runError,
                        std::string_view output) {
  // The run error stays the identity of the whole; the output follows its text.
  return util::Error(
      fmt::format("{}: {}: {}", what, runError.Message(), util::TrimSpace(output)),
      runError.Kind());
}

util::Result<std::vector<Device>> ListDevices(util::ContextPtr ctx) {
  QUARVEL_TRY_ASSIGN(auto adb, resolveADBPath());
  auto run = runTool(ctx, adb, {"devices", "-l"}, CurrentTimings().Command);
  if (!run.Result) return util::Fail(toolFailure("adb devices failed", run.Result.error(), run.Output));
  return parseDeviceList(run.Output);
}

util::Result<std::string> ResolveSerial(util::ContextPtr ctx, std::string_view requested) {
  // A given serial is trimmed and returned as it is, without running adb or checking that the
  // device is connected. A blank one is resolved only if exactly one device is online, so that a
  // command never picks among several.
  if (auto s = util::TrimSpace(requested); !s.empty()) return std::string(s);
  QUARVEL_TRY_ASSIGN(auto devices, ListDevices(ctx));
  std::vector<std::string> online;
  for (const auto& d : devices) {
    if (IsOnline(d)) online.push_back(d.Serial);
  }
  if (online.size() == 1) return online[0];
  if (online.size() > 1) return util::Fail("检测到多个 ADB 设备，请先选择具体序列号");
  return util::Fail("未发现可用的 ADB 设备或模拟器");
}

util::Result<std::vector<std::string>> ListAVDs(util::ContextPtr ctx) {
  QUARVEL_TRY_ASSIGN(auto emulator, resolveEmulatorPath());
  auto run = runTool(ctx, emulator, {"-list-avds"}, CurrentTimings().Command);
  if (!run.Result) {
    return util::Fail(toolFailure("emulator -list-avds failed", run.Result.error(), run.Output));
  }
  return parseAVDList(run.Output);
}

util::Result<std::string> ResolveAVD(util::ContextPtr ctx, std::string_view requested) {
  // As with serials, a named AVD is taken without listing, and a blank name needs exactly one AVD
  // to choose from.
  if (auto s = util::TrimSpace(requested); !s.empty()) return std::string(s);
  QUARVEL_TRY_ASSIGN(auto avds, ListAVDs(ctx));
  if (avds.size() == 1) return avds[0];
  if (avds.size() > 1) return util::Fail("检测到多个 AVD，请先选择具体模拟器");
  return util::Fail("未发现可启动的 Android AVD");
}

// Gathers what it can and returns no error: a problem with adb goes into Message, and the emulator
// is still looked up afterwards.
Status DetectStatus(util::ContextPtr ctx) {
  Status st;
  int online = 0;
  if (auto adb = resolveADBPath(); !adb) {
    st.Message = adb.error().Message();
  } else {
    st.ADBAvailable = true;
    st.ADBPath = *adb;
    if (auto devices = ListDevices(ctx); !devices) {
      st.Message = devices.error().Message();
    } else {
      st.Devices = std::move(*devices);
      for (const auto& d : st.Devices) {
        if (IsOnline(d)) {
          ++online;
          st.PreferredSerial = d.Serial;
        }
      }
      // The loop leaves the last online serial here, so with "a" and "b" both online it would hold
      // "b"; anything but a single online device clears it.
      if (online != 1) st.PreferredSerial.clear();
    }
  }
  if (auto emulator = resolveEmulatorPath()) {
    st.EmulatorAvailable = true;
    st.EmulatorPath = *emulator;
    if (auto avds = ListAVDs(ctx); !avds) {
      // An adb problem noted earlier keeps its place; the listing error is used only when there is
      // none.
      if (st.Message.empty()) st.Message = avds.error().Message();
    } else {
      st.AvailableAVDs = std::move(*avds);
      if (st.AvailableAVDs.size() == 1) st.PreferredAVD = st.AvailableAVDs[0];
    }
  }
  // One online device outranks any AVD. If neither branch applies the action stays empty.
  if (online == 1) {
    st.SuggestedAction = "debug";
  } else if (!st.AvailableAVDs.empty() && st.EmulatorAvailable) {
    st.SuggestedAction = "start";
  }
  // The hints below fill in only when no error text was stored above.
  if (st.Message.empty()) {
    if (st.SuggestedAction == "debug") {
      st.Message = "已检测到可调试设备，可直接进入调试。";
    } else if (st.SuggestedAction == "start") {
      st.Message = "未检测到在线设备，可先启动模拟器。";
    } else if (st.EmulatorAvailable) {
      st.Message = "未检测到可调试设备。";
    } else {
      st.Message = "未检测到 emulator，可先安装 Android Emulator。";
    }
  }
  return st;
}

std::vector<std::string> deviceArgs(std::string_view serial) {
  if (auto s = util::TrimSpace(serial); !s.empty()) return {"-s", std::string(s)};
  return {};
}

namespace {

// The resolved serial and the adb path, as every device command needs them.
struct Target {
  std::string serial;
  std::string adb;
};

// Resolves the serial first, so a blank one costs a "devices -l" run before the command itself,
// while a given one costs none.
util::Result<Target> resolveTarget(util::ContextPtr ctx, std::string_view serial) {
  Target t;
  QUARVEL_TRY_ASSIGN(t.serial, ResolveSerial(ctx, serial));
  QUARVEL_TRY_ASSIGN(t.adb, resolveADBPath());
  return t;
}

// Puts the device choice in front of the subcommand, where adb expects its global options: serial
// "emu-1" with {"shell", "input"} gives {"-s", "emu-1", "shell", "input"}.
std::vector<std::string> withDevice(const std::string& serial, std::vector<std::string> args) {
  auto all = deviceArgs(serial);
  all.insert(all.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return all;
}

// Passes keycode on unchecked. Keyevent hands it the result of checkKeycode and WarmupScreen hands
// it constants; a new caller must do one or the other, because the device's shell reads the text.
util::Status sendKey(util::ContextPtr ctx, const Target& t, const std::string& keycode,
                     std::string_view failurePrefix) {
  auto run = runTool(ctx, t.adb, withDevice(t.serial, {"shell", "input", "keyevent", keycode}),
                     CurrentTimings().Command);
  if (!run.Result) {
    return util::Fail(
        toolFailure(fmt::format("{} {} failed", failurePrefix, keycode), run.Result.error(), run.Output));
  }
  return util::Ok();
}

// Spelled out as ASCII ranges so that the answer does not depend on the locale. Blanks and shell
// characters such as ';', '$' and '|' fall outside.
bool isKeycodeChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

util::Result<std::pair<int, int>> parsePNGSize(std::string_view data) {
  // The 24 bytes are the 8-byte signature, 4 of chunk length, 4 of chunk type, then 4 each for
  // width and height, which puts the two sizes at offsets 16 and 20.
  if (data.size() < 24) return util::Fail("收到的截图数据不是有效 PNG");
  static constexpr unsigned char kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  for (size_t i = 0; i < 8; ++i) {
    if (static_cast<unsigned char>(data[i]) != kSignature[i]) {
      return util::Fail("收到的截图数据不是 PNG 格式");
    }
  }
  auto be32 = [&](size_t at) {
    uint32_t v = 0;
    // Builds the number from the high byte down: 00 00 04 38 becomes 4 * 256 + 56 = 1080. The cast
    // to unsigned char keeps a byte of 0x80 or more from being sign-extended over the bits already
    // gathered.
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(data[at + i]);
    return v;
  };
  const uint32_t w = be32(16);
  const uint32_t h = be32(20);
  // The upper bound keeps the casts to int below in range; a zero side is refused as well.
  if (w == 0 || h == 0 || w > INT32_MAX || h > INT32_MAX) return util::Fail("无法解析截图尺寸");
  return std::pair<int, int>{static_cast<int>(w), static_cast<int>(h)};
}

util::Result<Frame> CaptureFrame(util::ContextPtr ctx, std::string_view serial) {
  QUARVEL_TRY_ASSIGN(auto t, resolveTarget(ctx, serial));
  // The output here is the image itself. exec-out passes the bytes through unaltered, and standard
  // error is left out because runTool would append it to the PNG data.
  auto run = runTool(ctx, t.adb, withDevice(t.serial, {"exec-out", "screencap", "-p"}),
                     CurrentTimings().Frame, /*withStderr=*/false);
  // Uses Wrap and not toolFailure, which would copy possibly binary output into the message.
  if (!run.Result) return util::Fail(util::Wrap("adb screencap failed", run.Result.error()));
  QUARVEL_TRY_ASSIGN(auto size, parsePNGSize(run.Output));
  Frame f;
  f.Serial = t.serial;
  f.Format = "png";
  // Moves the image without copying it; the size has to be parsed before this, as run.Output is no
  // longer usable afterwards.
  f.Data = std::move(run.Output);
  f.Width = size.first;
  f.Height = size.second;
  f.CapturedAt = util::RealClock().Now().UTC();
  return f;
}

util::Status Tap(util::ContextPtr ctx, std::string_view serial, int x, int y) {
  QUARVEL_TRY_ASSIGN(auto t, resolveTarget(ctx, serial));
  auto run = runTool(ctx, t.adb, withDevice(t.serial, {"shell", "input", "tap", decimal(x), decimal(y)}),
                     CurrentTimings().Command);
  if (!run.Result) return util::Fail(toolFailure("adb tap failed", run.Result.error(), run.Output));
  return util::Ok();
}

util::Status Swipe(util::ContextPtr ctx, std::string_view serial, int startX, int startY, int endX,
                   int endY, int durationMS) {
  QUARVEL_TRY_ASSIGN(auto t, resolveTarget(ctx, serial));
  // Zero or a negative duration means "not given" and becomes 220 ms.
  if (durationMS <= 0) durationMS = 220;
  auto run = runTool(ctx, t.adb,
                     withDevice(t.serial, {"shell", "input", "swipe", decimal(startX), decimal(startY),
                                           decimal(endX), decimal(endY), decimal(durationMS)}),
                     CurrentTimings().Swipe);
  if (!run.Result) return util::Fail(toolFailure("adb swipe failed", run.Result.error(), run.Output));
  return util::Ok();
}

util::Result<std::string> checkKeycode(std::string_view keycode) {
  auto k = util::TrimSpace(keycode);
  if (k.empty()) return util::Fail("adb keyevent keycode 不能为空");
  // A single character outside the allowed set refuses the whole keycode; nothing is stripped or
  // escaped, so "26|reboot" does not turn into "26".
  for (char c : k) {
    if (!isKeycodeChar(c)) {
      return util::Fail(fmt::format(
          "adb keyevent keycode 无效：{}（只接受按键名或数字，如 KEYCODE_HOME、26）", k));
    }
  }
  return std::string(k);
}

util::Status Keyevent(util::ContextPtr ctx, std::string_view serial, std::string_view keycode) {
  // Checked before anything runs: the device's shell would run whatever follows a ';' or '$('.
  QUARVEL_TRY_ASSIGN(auto key, checkKeycode(keycode));
  QUARVEL_TRY_ASSIGN(auto t, resolveTarget(ctx, serial));
  return sendKey(ctx, t, key, "adb keyevent");
}

// Resolves the target once so that both keys go to the same device. If the wake-up key fails, its
// error is returned and the menu key is not sent.
util::Status WarmupScreen(util::ContextPtr ctx, std::string_view serial) {
  QUARVEL_TRY_ASSIGN(auto t, resolveTarget(ctx, serial));
  QUARVEL_TRY(sendKey(ctx, t, "KEYCODE_WAKEUP", "adb warmup keyevent"));
  return sendKey(ctx, t, "KEYCODE_MENU", "adb warmup keyevent");
}

}  // namespace quarvel::adb
