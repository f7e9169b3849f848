#pragma once
// Tunnel frames: the small JSON frames of side streams, carried sealed on streams other than the
// application stream.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "relay/e2ee/stream_codec.h"
#include "util/error.h"

namespace quarvel::relay::e2ee {

inline constexpr int64_t TunnelVersion = 1;

inline constexpr std::string_view kTunnelPing = "ping";
inline constexpr std::string_view kTunnelPong = "pong";
inline constexpr std::string_view kTunnelStreamOpen = "stream.open";
inline constexpr std::string_view kTunnelStreamData = "stream.data";
inline constexpr std::string_view kTunnelStreamAck = "stream.ack";
inline constexpr std::string_view kTunnelStreamClose = "stream.close";
inline constexpr std::string_view kTunnelStreamError = "stream.error";
inline constexpr std::string_view kTunnelStreamReset = "stream.reset";

inline constexpr std::string_view kStreamTypeQuarvelWS = "quarvel.ws";
inline constexpr std::string_view kStreamTypeFileDownload = "file.download";

struct TunnelFrame {
  std::string Type;
  int64_t Version = 0;
  uint64_t StreamID = 0;
  std::string StreamType;
  uint64_t Seq = 0;
  uint64_t Ack = 0;
  uint32_t Window = 0;
  std::string Payload;  // bytes
  std::string ErrorCode;
  std::map<std::string, std::string> Metadata;

  bool operator==(const TunnelFrame&) const = default;
};

// The frame's JSON, keys in order type, version, streamId, streamType, seq, ack, window, payload
// (base64url without padding), errorCode, metadata (keys ascending); zero and empty values other
// than type and version left out. The frame is validated first, known stream types required.
util::Result<std::string> MarshalTunnelFrame(const TunnelFrame& frame);
// A "stream.error" frame, returned with its validation result (a zero stream id or a blank code
// fails).
std::pair<TunnelFrame, util::Status> NewTunnelErrorFrame(
    uint64_t streamID, std::string_view code, const std::map<std::string, std::string>& metadata);
// Version before type, then each field by the type's rule; "stream.open" needs a known stream
// type.
util::Status ValidateTunnelFrame(const TunnelFrame& frame);
// Parses and validates a frame without requiring a known stream type, so that a router can answer
// an unknown one itself.
util::Result<TunnelFrame> UnmarshalTunnelFrameForRouting(std::string_view raw);

// The frame sealed on its own StreamID ("ping" and "pong" have none and cannot be sent).
util::Result<RelayForwardFrame> EncodeTunnelFrame(QuarvelStreamCodec& codec,
                                                  std::string_view messageID,
                                                  const TunnelFrame& frame);
// Opens the envelope and parses its tunnel frame for routing. The frame's own streamId is not
// compared with the envelope's.
util::Result<TunnelFrame> DecodeTunnelFrameForRouting(QuarvelStreamCodec& codec,
                                                      const RelayForwardFrame& envelope);

}  // namespace quarvel::relay::e2ee
