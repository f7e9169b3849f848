#pragma once
// The WebRTC mirroring bridge of one client connection: answers the phone's offer with a peer
// that sends the Android screen's recording as H.264, restarts the recording when the phone asks
// for a key frame, runs the phone's taps, swipes and keys from the "adb-control" channel, and
// reports its progress as adb_webrtc_state events. One mirroring session at a time; a new offer
// replaces it.
//
// Threads: the stack's signals are run on the bridge's own signal executor; each mirroring
// session has one control worker that runs its control commands in order, one at a time, so a
// swipe of several seconds never holds up the stack; the video runs on a task of the bridge.
// Every handler carries its mirroring session's generation: a late call of a replaced peer may
// still report, but never stops the session that replaced it.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adb/h264.h"
#include "protocol/event.h"
#include "protocol/records.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/error.h"
#include "util/task_runner.h"
#include "webrtc/executor.h"
#include "webrtc/peer.h"

namespace quarvel::webrtc {

struct BridgeTimings {
  std::chrono::milliseconds GatherTimeout{12000};     // adbWebRTCGatherTimeout
  std::chrono::milliseconds KeyframeSpacing{800};     // between two acted-on key-frame requests
  std::chrono::milliseconds RestartAfterCancel{120};  // after a key-frame restart
  std::chrono::milliseconds RestartAfterEnd{300};     // after any other end of a recording
};

// How many control messages of one session may wait behind the one that runs.
inline constexpr size_t kControlQueueCapacity = 32;
inline constexpr std::string_view kControlQueueFullText =
    "ADB 控制消息过多，已丢弃本条：请等待上一条操作完成";

using PeerFactory = std::function<util::Result<std::shared_ptr<Peer>>(PeerConfig)>;

struct BridgeOptions {
  BridgeTimings Timings{};
  const util::Clock* Clock = nullptr;  // RealClock() when null
  PeerFactory NewPeer{};               // NewGstPeer when empty
  // Local addresses the ICE agent uses (empty: every interface's, loopback included).
  std::vector<std::string> LocalAddresses{};
};

// The bridge's recording settings.
adb::H264StreamConfig bridgeStreamConfig();

class adbWebRTCBridge {
 public:
  adbWebRTCBridge(std::function<std::string()> sessionIDFn,
                  std::function<void(protocol::EventPtr)> emit, BridgeOptions opts = {});
  // Stops the mirroring session silently and joins every thread of the bridge.
  ~adbWebRTCBridge();
  adbWebRTCBridge(const adbWebRTCBridge&) = delete;
  adbWebRTCBridge& operator=(const adbWebRTCBridge&) = delete;

  util::Status HandleOffer(util::ContextPtr ctx, std::string_view serial, std::string_view sdpType,
                           std::string_view sdp,
                           const std::vector<protocol::WebRTCIceServer>& iceServers);
  void Stop(std::string_view message);
  void requestKeyframe();

 private:
  struct Session;

  std::string sessionID() const;
  void sendState(bool running, bool connected, const std::string& serial, adb::Size size,
                 std::string msg);
  void sendError(std::string msg);
  // Stops the mirroring session of that generation, only when it is still the current one.
  void stopGeneration(uint64_t gen);
  bool isCurrent(uint64_t gen);
  PeerHandlers handlersFor(uint64_t gen, const std::string& serial, adb::Size size);
  void onConnectionState(uint64_t gen, const std::string& serial, adb::Size size,
                         const std::string& state);
  void onControlMessage(uint64_t gen, std::string payload);
  util::Status handleControlMessage(const util::ContextPtr& ctx, const std::string& serial,
                                    adb::Size screenSize, const std::string& payload);
  void streamVideo(std::shared_ptr<Session> s);
  void clearStreamCancel(uint64_t token);
  // Ends a stopped session's control worker on a task, so that a stop never waits for it.
  void retire(std::shared_ptr<Session> s);

  const std::function<std::string()> sessionIDFn_;
  const std::function<void(protocol::EventPtr)> emit_;
  const BridgeOptions opts_;
  const util::Clock& clock_;

  std::mutex mu_;
  std::shared_ptr<Session> current_;    // peer, cancel, serial, screenSize
  std::function<void()> streamCancel_;  // the running recording's, or empty
  uint64_t streamToken_ = 0;
  std::optional<std::chrono::steady_clock::time_point>
      lastKeyframeRequest_;  // none: no request yet
  uint64_t nextGeneration_ = 0;

  // Declared last: destroyed (joined) first, while everything their work touches still exists.
  util::TaskGroup tasks_;
  SerialExecutor signals_{"webrtc-signals"};
};

}  // namespace quarvel::webrtc
