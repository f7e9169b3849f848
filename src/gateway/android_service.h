#pragma once
// What the gateway uses of Android device control and screen mirroring: the tool driver's
// operations and one WebRTC mirroring bridge per connection. Start-up fills it with the real
// driver and bridge; tests give the gateway fakes. Every operation may be called from any task.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adb/driver.h"
#include "protocol/event.h"
#include "protocol/records.h"
#include "util/context.h"
#include "util/error.h"

namespace quarvel::gateway {

// The WebRTC mirroring of one connection: one mirroring session at a time.
class MirroringBridge {
 public:
  virtual ~MirroringBridge() = default;
  // Answers the phone's offer; its answer and progress go out as events of their own.
  virtual util::Status HandleOffer(util::ContextPtr ctx, std::string_view serial,
                                   std::string_view sdpType, std::string_view sdp,
                                   const std::vector<protocol::WebRTCIceServer>& iceServers) = 0;
  // Ends the mirroring session; a message that is not blank is reported in a state event.
  virtual void Stop(std::string_view message) = 0;
};

class AndroidService {
 public:
  virtual ~AndroidService() = default;

  virtual util::Result<std::string> ResolveSerial(util::ContextPtr ctx,
                                                  std::string_view requested) = 0;
  virtual util::Result<adb::Frame> CaptureFrame(util::ContextPtr ctx, std::string_view serial) = 0;
  virtual util::Status Tap(util::ContextPtr ctx, std::string_view serial, int x, int y) = 0;
  virtual util::Status Swipe(util::ContextPtr ctx, std::string_view serial, int startX, int startY,
                             int endX, int endY, int durationMS) = 0;
  virtual util::Status Keyevent(util::ContextPtr ctx, std::string_view serial,
                                std::string_view keycode) = 0;
  virtual adb::Status DetectStatus(util::ContextPtr ctx) = 0;
  virtual util::Status StartEmulator(std::string_view avd) = 0;

  // A bridge for one connection: sessionID gives the connection's selected session at the
  // moment of each event, emit queues an event to it; both are safe from any task.
  virtual std::unique_ptr<MirroringBridge> NewBridge(
      std::function<std::string()> sessionID,
      std::function<void(const protocol::EventPtr&)> emit) = 0;
};

// The doctor answer's Android check through the service's DetectStatus; empty without a
// service, which leaves the runtime to ask the driver itself.
inline std::function<adb::Status(util::ContextPtr)> statusDetector(
    std::shared_ptr<AndroidService> android) {
  if (!android) return {};
  return [android = std::move(android)](util::ContextPtr ctx) {
    return android->DetectStatus(std::move(ctx));
  };
}

}  // namespace quarvel::gateway
