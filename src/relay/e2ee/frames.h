#pragma once
// The four handshake frames, their JSON records and the validation of the two the phone sends.
// Byte fields are base64url without padding (EncodeFrameBytes).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "relay/e2ee/capabilities.h"
#include "util/error.h"
#include "util/json.h"

namespace quarvel::relay::e2ee {

inline constexpr std::string_view kClientHelloType = "client.e2ee_hello";
inline constexpr std::string_view kAgentHelloType = "agent.e2ee_hello";
inline constexpr std::string_view kClientProofType = "client.e2ee_proof";
inline constexpr std::string_view kAgentResultType = "agent.e2ee_result";

struct ClientHelloFrame {
  std::string Type;
  int64_t Version = 0;
  std::string SessionID;
  std::string ClientID;
  std::string HandshakeID;
  std::string Kind;
  std::optional<CapabilitySet> Capabilities;
  std::string ClientEphemeralPublicKey;
  std::string DeviceID;                 // "reconnect" only
  std::string DeviceIdentityPublicKey;  // "reconnect" only

  static constexpr auto JsonFields() {
    using namespace util::json;
    using F = ClientHelloFrame;
    return std::tuple{Field("type", &F::Type),
                      Field("version", &F::Version),
                      Field("sessionId", &F::SessionID),
                      Field("clientId", &F::ClientID),
                      Field("handshakeId", &F::HandshakeID),
                      Field("kind", &F::Kind),
                      Field("capabilities", &F::Capabilities),
                      Field("clientEphemeralPublicKey", &F::ClientEphemeralPublicKey),
                      Field("deviceId", &F::DeviceID, kOmitEmpty),
                      Field("deviceIdentityPublicKey", &F::DeviceIdentityPublicKey, kOmitEmpty)};
  }
};

struct AgentHelloFrame {
  std::string Type = std::string(kAgentHelloType);
  int64_t Version = 1;
  std::string SessionID;
  std::string ClientID;
  std::string HandshakeID;
  CapabilitySet Capabilities;
  std::string NodeEphemeralPublicKey;
  std::string NodeIdentityPublicKey;
  std::string NodeSignature;

  static constexpr auto JsonFields() {
    using namespace util::json;
    using F = AgentHelloFrame;
    return std::tuple{Field("type", &F::Type),
                      Field("version", &F::Version),
                      Field("sessionId", &F::SessionID),
                      Field("clientId", &F::ClientID),
                      Field("handshakeId", &F::HandshakeID),
                      Field("capabilities", &F::Capabilities),
                      Field("nodeEphemeralPublicKey", &F::NodeEphemeralPublicKey),
                      Field("nodeIdentityPublicKey", &F::NodeIdentityPublicKey),
                      Field("nodeSignature", &F::NodeSignature)};
  }
};

struct ClientProofFrame {
  std::string Type;
  int64_t Version = 0;
  std::string SessionID;
  std::string ClientID;
  std::string HandshakeID;
  std::string Kind;
  std::string PairingProof;     // "pairing" only
  std::string DeviceProof;      // "reconnect" only
  std::string DeviceSignature;  // "reconnect" only

  static constexpr auto JsonFields() {
    using namespace util::json;
    using F = ClientProofFrame;
    return std::tuple{Field("type", &F::Type),
                      Field("version", &F::Version),
                      Field("sessionId", &F::SessionID),
                      Field("clientId", &F::ClientID),
                      Field("handshakeId", &F::HandshakeID),
                      Field("kind", &F::Kind),
                      Field("pairingProof", &F::PairingProof, kOmitEmpty),
                      Field("deviceProof", &F::DeviceProof, kOmitEmpty),
                      Field("deviceSignature", &F::DeviceSignature, kOmitEmpty)};
  }
};

struct AgentResultFrame {
  std::string Type = std::string(kAgentResultType);
  int64_t Version = 1;
  std::string SessionID;
  std::string ClientID;
  std::string HandshakeID;
  bool OK = false;
  std::string ErrorCode;  // "e2ee_handshake_failed", "device_revoked" or "device_unknown"

  static constexpr auto JsonFields() {
    using namespace util::json;
    using F = AgentResultFrame;
    return std::tuple{Field("type", &F::Type),
                      Field("version", &F::Version),
                      Field("sessionId", &F::SessionID),
                      Field("clientId", &F::ClientID),
                      Field("handshakeId", &F::HandshakeID),
                      Field("ok", &F::OK),
                      Field("errorCode", &F::ErrorCode, kOmitEmpty)};
  }
};

// The decoded contents of a validated client frame; only the fields its frame carries are set.
struct FrameMaterial {
  CapabilitySet Capabilities;
  std::string ClientEphemeralPublicKey;
  std::string NodeEphemeralPublicKey;
  std::string NodeIdentityPublicKey;
  std::string DeviceIdentityPublicKey;
  std::string NodeSignature;
  std::string PairingProof;
  std::string DeviceProof;
  std::string DeviceSignature;
};

// Bytes as a frame carries them: base64url without padding.
std::string EncodeFrameBytes(std::string_view bytes);

// Checks in the order: header, routing ids, kind, capabilities, the client's ephemeral key, then
// the device fields of the kind. Every failure wraps ErrHandshakeFailed.
util::Result<FrameMaterial> ValidateClientHelloFrame(const ClientHelloFrame& frame);
// Header, routing ids and kind, then the proof fields of the kind.
util::Result<FrameMaterial> ValidateClientProofFrame(const ClientProofFrame& frame);

}  // namespace quarvel::relay::e2ee
