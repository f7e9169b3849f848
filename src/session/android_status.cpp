/*
 * Looks for adb and the emulator, runs each one found, and condenses the outcome into one status
 * with a single message. DetectStatus drives it: resolveBinaryPath picks a path from the
 * environment, the search path or the SDK folders, then runTool runs it under a time limit. The
 * adb step comes first and a message once set is kept, so a failure there is what the caller reads
 * even if the emulator step fails as well.
 */
#include "session/android_status.h"

#include <filesystem>

#include "platform/child.h"
#include "platform/path_style.h"
#include "platform/run_output.h"
#include "util/text.h"

namespace quarvel::session {

namespace {

// The error_code overloads turn a path that cannot be examined into false where the others would
// throw. Whether the file is executable is not asked.
bool isFile(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec) && !std::filesystem::is_directory(path, ec);
}

// Candidate SDK folders in order of preference, the two variables before the usual places under
// the home folder. Blank values are dropped and repeats keep their first position. The comparison
// is by exact text, so "/sdk" and "/sdk/" are both kept.
std::vector<std::string> sdkRoots(const config::Environment& env) {
  std::vector<std::string> roots;
  auto add = [&](std::string root) {
    root = std::string(util::TrimSpace(root));
    if (root.empty()) return;
    for (const auto& r : roots) {
      if (r == root) return;
    }
    roots.push_back(std::move(root));
  };
  add(env.Getenv ? env.Getenv("ANDROID_HOME") : "");
  add(env.Getenv ? env.Getenv("ANDROID_SDK_ROOT") : "");
  if (env.UserHomeDir) {
    if (auto home = env.UserHomeDir(); home && !home->empty()) {
      const auto style = platform::HostPathStyle();
      add(platform::JoinPath(style, {*home, "Library", "Android", "sdk"}));
      add(platform::JoinPath(style, {*home, "Android", "Sdk"}));
    }
  }
  return roots;
}

// A configured path that is not a file does not end the search; the later places are still tried.
// With root "/opt/sdk" the last step tests "/opt/sdk/platform-tools/adb" for adb.
util::Result<std::string> resolveBinaryPath(const config::Environment& env, std::string_view envKey,
                                            std::string_view name, std::string_view sdkDir) {
  const std::string configured(util::TrimSpace(env.Getenv ? env.Getenv(envKey) : std::string()));
  if (!configured.empty() && isFile(configured)) return configured;
  if (auto found = platform::LookPath(std::string(name))) return *found;
  for (const auto& root : sdkRoots(env)) {
    std::string candidate = platform::JoinPath(platform::HostPathStyle(), {root, sdkDir, name});
    if (isFile(candidate)) return candidate;
  }
  return util::Fail("未找到 " + std::string(name) + "，可设置 " + std::string(envKey) +
                    " 或安装 Android SDK platform-tools");
}

util::Result<std::string> runTool(util::ContextPtr ctx, const std::string& path,
                                  std::vector<std::string> args, std::string_view what) {
  // The ten seconds apply to each tool run separately and sit inside the caller's context; a null
  // context leaves them as the only limit.
  auto [timed, cancel] =
      util::WithTimeout(ctx ? ctx : util::Background(), std::chrono::seconds(10));
  platform::ChildOptions opts;
  opts.Path = path;
  opts.Args = std::move(args);
  auto out = platform::RunForOutput(timed, std::move(opts), {.IncludeStderr = true});
  cancel();
  if (!out) return util::Fail(util::Wrap(what, std::move(out).error()));
  return out;
}

}  // namespace

AndroidToolsStatus DetectStatus(util::ContextPtr ctx, const config::Environment& env) {
  AndroidToolsStatus st;
  int online = 0;
  if (auto adb = resolveBinaryPath(env, "ADB_PATH", "adb", "platform-tools"); !adb) {
    st.Message = adb.error().Message();
  } else {
    st.ADBAvailable = true;
    st.ADBPath = *adb;
    if (auto out = runTool(ctx, *adb, {"devices", "-l"}, "adb devices failed"); !out) {
      st.Message = out.error().Message();
    } else {
      for (std::string_view line : util::Split(*out, "\n")) {
        line = util::TrimSpace(line);
        if (line.empty() || util::HasPrefix(line, "List of devices attached")) continue;
        auto fields = util::Fields(line);
        // adb prints "emulator-5554 device product:..." for a usable device; one listed as
        // "offline" or "unauthorized" has another second word and is not counted.
        if (fields.size() >= 2 && util::EqualFold(util::TrimSpace(fields[1]), "device")) ++online;
      }
    }
  }
  int avds = 0;
  if (auto emulator = resolveBinaryPath(env, "EMULATOR_PATH", "emulator", "emulator")) {
    st.EmulatorAvailable = true;
    st.EmulatorPath = *emulator;
    if (auto out = runTool(ctx, *emulator, {"-list-avds"}, "emulator -list-avds failed"); !out) {
      if (st.Message.empty()) st.Message = out.error().Message();
    } else {
      for (std::string_view line : util::Split(*out, "\n")) {
        if (!util::TrimSpace(line).empty()) ++avds;
      }
    }
  }
  // An empty message here means that adb was found and listed its devices. An emulator that was
  // not found has left no message of its own, which is why the last branch reports it.
  if (st.Message.empty()) {
    if (online == 1) {
      st.Message = "已检测到可调试设备，可直接进入调试。";
    } else if (avds > 0 && st.EmulatorAvailable) {
      st.Message = "未检测到在线设备，可先启动模拟器。";
    } else if (st.EmulatorAvailable) {
      st.Message = "未检测到可调试设备。";
    } else {
      st.Message = "未检测到 emulator，可先安装 Android Emulator。";
    }
  }
  return st;
}

}  // namespace quarvel::session
