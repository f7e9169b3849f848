/*
 * Forwards the gateway's device operations to the adb driver and hands out WebRTC mirroring
 * bridges. A service from NewAndroidService has one piece of state, an optional timeout fixed at
 * construction; device calls go straight through and return whatever the driver returns. NewBridge
 * builds a new bridge for each call and gives ownership to the caller. Whether mirroring is built
 * in is tested per offer, not when the bridge is made.
 */
#include "app/android_control.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "adb/driver.h"
#include "webrtc/bridge.h"
#include "webrtc/peer.h"

namespace quarvel::app {

namespace {

class webrtcMirroringBridge final : public gateway::MirroringBridge {
 public:
  // The lambda adapts the callback: it accepts the event by value and passes it on to emit, which
  // is moved in and so lives as long as the lambda.
  webrtcMirroringBridge(std::function<std::string()> sessionID,
                        std::function<void(const protocol::EventPtr&)> emit,
                        webrtc::BridgeOptions opts)
      : bridge_(
            std::move(sessionID), [emit = std::move(emit)](protocol::EventPtr e) { emit(e); },
            std::move(opts)) {}

  util::Status HandleOffer(util::ContextPtr ctx, std::string_view serial, std::string_view sdpType,
                           std::string_view sdp,
                           const std::vector<protocol::WebRTCIceServer>& iceServers) override {
    // Tested here rather than in the constructor, so a build without mirroring still creates
    // bridges and reports the reason as a failed Status, before bridge_ sees the offer.
    if (!webrtc::WebRTCBuiltIn()) return util::Fail(std::string(kWebRTCNotBuiltText));
    return bridge_.HandleOffer(std::move(ctx), serial, sdpType, sdp, iceServers);
  }
  void Stop(std::string_view message) override { bridge_.Stop(message); }

 private:
  webrtc::adbWebRTCBridge bridge_;
};

class driverAndroidService final : public gateway::AndroidService {
 public:
  explicit driverAndroidService(std::optional<std::chrono::milliseconds> gatherTimeout)
      : gatherTimeout_(gatherTimeout) {}
  util::Result<std::string> ResolveSerial(util::ContextPtr ctx,
                                          std::string_view requested) override {
    return adb::ResolveSerial(std::move(ctx), requested);
  }
  util::Result<adb::Frame> CaptureFrame(util::ContextPtr ctx, std::string_view serial) override {
    return adb::CaptureFrame(std::move(ctx), serial);
  }
  util::Status Tap(util::ContextPtr ctx, std::string_view serial, int x, int y) override {
    return adb::Tap(std::move(ctx), serial, x, y);
  }
  util::Status Swipe(util::ContextPtr ctx, std::string_view serial, int startX, int startY,
                     int endX, int endY, int durationMS) override {
    return adb::Swipe(std::move(ctx), serial, startX, startY, endX, endY, durationMS);
  }
  util::Status Keyevent(util::ContextPtr ctx, std::string_view serial,
                        std::string_view keycode) override {
    return adb::Keyevent(std::move(ctx), serial, keycode);
  }
  adb::Status DetectStatus(util::ContextPtr ctx) override {
    return adb::DetectStatus(std::move(ctx));
  }
  util::Status StartEmulator(std::string_view avd) override { return adb::StartEmulator(avd); }
  std::unique_ptr<gateway::MirroringBridge> NewBridge(
      std::function<std::string()> sessionID,
      std::function<void(const protocol::EventPtr&)> emit) override {
    webrtc::BridgeOptions opts;
    // Tests presence, not the number: an unset timeout leaves the default from BridgeOptions,
    // while a set one replaces it even when it is zero.
    if (gatherTimeout_) opts.Timings.GatherTimeout = *gatherTimeout_;
    return std::make_unique<webrtcMirroringBridge>(std::move(sessionID), std::move(emit),
                                                   std::move(opts));
  }

 private:
  const std::optional<std::chrono::milliseconds> gatherTimeout_;
};

}  // namespace

std::shared_ptr<gateway::AndroidService> NewAndroidService(
    std::optional<std::chrono::milliseconds> gatherTimeout) {
  return std::make_shared<driverAndroidService>(gatherTimeout);
}

}  // namespace quarvel::app
