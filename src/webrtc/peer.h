#pragma once
// What the mirroring bridge needs of a WebRTC peer connection, answering the phone's offer with
// one send-only H.264 track and reading the data channels the phone opens. The GStreamer one is
// NewGstPeer; every handler runs through the config's Post, never on the stack's own threads.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/context.h"
#include "util/error.h"
#include "webrtc/ice_servers.h"

namespace quarvel::webrtc {

struct LocalCandidate {
  std::string Type{};      // host, srflx, prflx or relay
  std::string Protocol{};  // udp or tcp
  std::string Address{};
  int Port = 0;
};

struct SessionDescription {
  std::string Type{};  // "offer" or "answer"
  std::string SDP{};
};

struct PeerHandlers {
  // A message on the control channel (channels of other labels are never read).
  std::function<void(const std::string& label, bool binary, std::string data)> OnMessage;
  // The state names: new, connecting, connected, disconnected, failed, closed.
  std::function<void(const std::string& state)> OnConnectionState;
  // new, checking, connected, completed, disconnected, failed, closed.
  std::function<void(const std::string& state)> OnICEConnectionState;
  // new, gathering, complete.
  std::function<void(const std::string& state)> OnGatheringState;
  // Each local candidate; nothing once gathering has ended.
  std::function<void(std::optional<LocalCandidate>)> OnLocalCandidate;
  // A picture-loss or full-intra request of the phone.
  std::function<void()> OnKeyframeRequest;
};

struct H264TrackParams {
  std::string TrackID{};
  std::string StreamID{};
  int ClockRate = 90000;
  std::string FormatParameters{};  // "key=value;…" as the answer should carry them
};

struct PeerConfig {
  std::vector<ICEServer> Servers{};
  bool RelayOnly = false;
  std::string ControlChannel = "adb-control";
  // Local addresses the ICE agent gathers on. Empty: every address of every interface that is up,
  // loopback included (the ICE agent leaves loopback out on its own).
  std::vector<std::string> LocalAddresses{};
  // Runs one handler call; the caller owns the thread(s) behind it.
  std::function<void(std::function<void()>)> Post;
  PeerHandlers Handlers{};
};

enum class GatherResult { kComplete, kTimedOut, kCancelled };

class Peer {
 public:
  virtual ~Peer() = default;
  // Adds the send-only H.264 track; before SetRemoteOffer.
  virtual util::Status AddH264Track(const H264TrackParams& track, int payloadType) = 0;
  virtual util::Status SetRemoteOffer(const std::string& sdp) = 0;
  virtual util::Result<SessionDescription> CreateAnswer() = 0;
  virtual util::Status SetLocalDescription(const SessionDescription& answer) = 0;
  virtual GatherResult WaitGathering(const util::ContextPtr& ctx,
                                     std::chrono::milliseconds timeout) = 0;
  // The local description with the candidates gathered so far.
  virtual std::optional<SessionDescription> LocalDescription() = 0;
  // One whole encoded picture (Annex B) and how long it shows.
  virtual util::Status WriteSample(std::string_view data, std::chrono::nanoseconds duration) = 0;
  // Stops the peer; handlers posted before may still run. Not from a stack thread.
  virtual void Close() = 0;
};

// Whether this build has the GStreamer peer, and whether its plugins load (the reason when not).
bool WebRTCBuiltIn();
util::Status WebRTCAvailable();

util::Result<std::shared_ptr<Peer>> NewGstPeer(PeerConfig cfg);

// The local addresses of the interfaces that are up (IPv4 and IPv6, loopback included, IPv6
// link-local left out).
std::vector<std::string> interfaceAddresses();

}  // namespace quarvel::webrtc
