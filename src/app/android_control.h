#pragma once
// Android device control for the gateway: the adb and emulator driver, and a WebRTC mirroring
// bridge per connection on GStreamer (or, in a build without it, one that answers every offer
// with the error that says so).

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "gateway/android_service.h"

namespace quarvel::app {

// The error text of an offer in a build without WebRTC mirroring.
inline constexpr std::string_view kWebRTCNotBuiltText =
    "WebRTC 投屏未编入此服务端版本（构建时关闭了 QUARVEL_WEBRTC）";

// gatherTimeout, when set, replaces the mirroring bridge's wait for the answer's candidates (a
// test setting).
std::shared_ptr<gateway::AndroidService> NewAndroidService(
    std::optional<std::chrono::milliseconds> gatherTimeout = std::nullopt);

}  // namespace quarvel::app
