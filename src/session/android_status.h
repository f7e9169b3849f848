#pragma once
// Whether the Android tools (adb and the emulator) are present, as the runtime's environment
// check reports them. The Android driver owns the full device handling; this is the part of its
// status that the check reads, found the same way (ADB_PATH / EMULATOR_PATH, the search path,
// the SDK folders) and asked under the caller's context.

#include <functional>
#include <string>

#include "config/environment.h"
#include "util/context.h"

namespace quarvel::session {

struct AndroidToolsStatus {
  bool ADBAvailable = false;
  std::string ADBPath{};
  bool EmulatorAvailable = false;
  std::string EmulatorPath{};
  // Why a tool or the device list is unavailable, or a summary of the state.
  std::string Message{};

  bool operator==(const AndroidToolsStatus&) const = default;
};

// Finds the tools and reports them; never fails. Listing devices and emulator images runs the
// tools as children under ctx.
using AndroidStatusDetector = std::function<AndroidToolsStatus(util::ContextPtr ctx)>;

AndroidToolsStatus DetectStatus(util::ContextPtr ctx,
                                const config::Environment& env = config::ProcessEnvironment());

}  // namespace quarvel::session
