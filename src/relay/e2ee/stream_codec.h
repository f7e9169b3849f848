#pragma once
// The per-connection sealing of client messages into encrypted "relay.forward" envelopes: a send
// counter per stream, and replay refusal with a bounded window per stream.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "relay/e2ee/sealing.h"
#include "relay/e2ee/traffic_keys.h"
#include "util/error.h"
#include "util/json.h"

namespace quarvel::relay::e2ee {

inline constexpr uint64_t QuarvelStreamID = 1;  // the application stream
inline constexpr std::string_view kForwardType = "relay.forward";
inline constexpr std::string_view kContentTypeQuarvelWS = "quarvel.ws.v1";
inline constexpr std::string_view kPayloadEncodingBase64URL = "base64url";
inline constexpr std::string_view kEncryptionNone = "none";

// One "relay.forward" envelope, keys in wire order. `counter` is always written (also 0);
// `streamId` and `handshakeId` are left out when empty.
struct RelayForwardFrame {
  std::string Type;
  int64_t Version = 0;
  std::string SessionID;
  std::string ClientID;
  std::string Direction;
  std::string MessageID;
  std::string ContentType;
  std::string Encryption;
  std::string PayloadEncoding;
  std::string Payload;
  uint64_t StreamID = 0;
  uint64_t Counter = 0;
  std::string HandshakeID;

  bool operator==(const RelayForwardFrame&) const = default;

  static constexpr auto JsonFields() {
    using namespace util::json;
    using F = RelayForwardFrame;
    return std::tuple{Field("type", &F::Type),
                      Field("version", &F::Version),
                      Field("sessionId", &F::SessionID),
                      Field("clientId", &F::ClientID),
                      Field("direction", &F::Direction),
                      Field("messageId", &F::MessageID),
                      Field("contentType", &F::ContentType),
                      Field("encryption", &F::Encryption),
                      Field("payloadEncoding", &F::PayloadEncoding),
                      Field("payload", &F::Payload),
                      Field("streamId", &F::StreamID, kOmitEmpty),
                      Field("counter", &F::Counter),
                      Field("handshakeId", &F::HandshakeID, kOmitEmpty)};
  }
};

// The counters accepted on one stream: the highest one and a bitmap of the kWindow counters at
// and below it. A counter above the highest, or inside the window and not yet marked, is new;
// one at or below highest - kWindow is refused as a replay, so no counter is accepted twice while
// moderate reordering still passes. Memory is fixed per stream.
class ReplayWindow {
 public:
  static constexpr uint64_t kWindow = 65536;

  // True when the counter has not been accepted (and is not too old to tell).
  bool Fresh(uint64_t counter) const;
  // Marks a fresh counter as accepted.
  void Accept(uint64_t counter);
  // The memory this window holds.
  size_t Bytes() const { return sizeof(*this); }

 private:
  static constexpr size_t kWords = kWindow / 64;
  bool bit(uint64_t counter) const {
    return (bits_[(counter % kWindow) / 64] >> (counter % 64)) & 1;
  }
  bool any_ = false;
  uint64_t highest_ = 0;
  std::array<uint64_t, kWords> bits_{};
};

class QuarvelStreamCodec {
 public:
  // The most streams whose counters one codec keeps; a further stream is refused.
  static constexpr size_t kMaxReceiveStreams = 1024;

  // sendDir "agent_to_client" or "client_to_agent" (ErrInvalidDirection), keys of 32 bytes
  // (ErrInvalidLength), and non-blank ids, in this order.
  static util::Result<std::unique_ptr<QuarvelStreamCodec>> New(
      std::string sessionID, std::string clientID, std::string handshakeID,
      std::string_view sendKey, std::string_view receiveKey, std::string_view sendDir);

  // Seals plaintext on the stream with the stream's next counter; the counter advances only
  // when sealing succeeds.
  util::Result<RelayForwardFrame> EncodeStream(uint64_t streamID, std::string_view messageID,
                                               std::string_view plaintext);
  util::Result<RelayForwardFrame> Encode(std::string_view messageID, std::string_view plaintext) {
    return EncodeStream(QuarvelStreamID, messageID, plaintext);
  }
  // Checks frame, routing, content, stream and payload fields, then the replay window, then
  // decodes and opens; only an envelope that opens is recorded.
  util::Result<std::string> DecodeStream(const RelayForwardFrame& envelope);
  // DecodeStream into plain, which keeps its capacity: a reader that hands the same string to
  // message after message allocates no buffer per message. plain is empty after a failure.
  util::Status DecodeStreamInto(const RelayForwardFrame& envelope, std::string& plain);
  // DecodeStream for the application stream only.
  util::Result<std::string> Decode(const RelayForwardFrame& envelope);
  // Decode, then the plaintext's JSON into target.
  template <class T>
  util::Status DecodeJSON(T& target, const RelayForwardFrame& envelope) {
    QUARVEL_TRY_ASSIGN(std::string plain, Decode(envelope));
    return util::json::DecodeInto(plain, target);
  }

  const std::string& SessionID() const { return sessionID_; }
  const std::string& ClientID() const { return clientID_; }
  const std::string& HandshakeID() const { return handshakeID_; }
  const std::string& SendDir() const { return sendDir_; }
  const std::string& ReceiveDir() const { return receiveDir_; }
  // The number of streams whose counters are kept, and the bytes of that bookkeeping.
  size_t ReceiveStreamCount() const;
  size_t ReplayStateBytes() const;

 private:
  QuarvelStreamCodec() = default;
  util::Status validateFrame(const RelayForwardFrame& envelope) const;

  // A sealed message's buffer up to this size is kept for the next one; a larger one is given
  // back after its message.
  static constexpr size_t kKeptBufferBytes = 1 << 20;

  std::string sessionID_, clientID_, handshakeID_;
  std::string sendDir_, receiveDir_;
  mutable std::mutex mu_;
  // Built once per direction; when the fields cannot make one (an id too long for the
  // associated data), every message fails with that error.
  std::optional<DirectionCipher> send_, receive_;
  util::Error sendErr_, receiveErr_;
  std::string sealed_;  // the last sealed message, reused
  std::unordered_map<uint64_t, uint64_t> sendCounter_;
  std::unordered_map<uint64_t, std::unique_ptr<ReplayWindow>> seen_;
};

util::Result<std::unique_ptr<QuarvelStreamCodec>> NewQuarvelStreamCodec(
    std::string sessionID, std::string clientID, std::string handshakeID, std::string_view sendKey,
    std::string_view receiveKey, std::string_view sendDir);
// The server's codec: sends with AgentToClient in "agent_to_client", receives with
// ClientToAgent. Null keys fail with "quarvel e2ee stream keys are required".
util::Result<std::unique_ptr<QuarvelStreamCodec>> NewAgentQuarvelStreamCodec(
    std::string sessionID, std::string clientID, std::string handshakeID, const TrafficKeys* keys);

}  // namespace quarvel::relay::e2ee
