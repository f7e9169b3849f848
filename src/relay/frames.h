/*
 * Declares the records for relay messages together with their mapping to JSON. Each struct lists
 * its wire keys in JsonFields, and util::json uses that one list both to write and to read, so no
 * frame has parsing code of its own. The structs hold data and check nothing: a sender has to fill
 * in Type and Version, and a receiver has to look at them before relying on the rest.
 */
#pragma once
// The relay frames: one JSON object per WebSocket text message, keys in wire order. Keys marked
// kOmitEmpty are left out when empty or zero; every other key is always written. Unknown keys are
// ignored on reading. The four handshake frames are in relay/e2ee/frames.h and the forward
// envelope's record is the stream codec's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "relay/e2ee/capabilities.h"
#include "relay/e2ee/stream_codec.h"
#include "util/json.h"

namespace quarvel::relay {

// Not a default: the Version members below start at 0, so a writer has to set this value. Inside a
// frame struct the plain name Version means the member and hides this constant.
inline constexpr int64_t Version = 1;  // every frame this system writes

// Values for the Type members. No struct sets its own, so a frame built without one is written
// with an empty type.
inline constexpr std::string_view kAgentRegisterType = "agent.register";
inline constexpr std::string_view kAgentReconnectType = "agent.reconnect";
inline constexpr std::string_view kAgentRegisteredType = "agent.registered";
inline constexpr std::string_view kClientAttachedType = "client.attached";
inline constexpr std::string_view kRelayPingType = "relay.ping";
inline constexpr std::string_view kRelayPongType = "relay.pong";
inline constexpr std::string_view kRelayErrorType = "relay.error";
// Taken from the codec's constant, so the two layers cannot drift apart on the name.
inline constexpr std::string_view kRelayForwardType = e2ee::kForwardType;

// Not applied by default either: an AgentName or AgentSystem left empty drops its key from the
// frame.
inline constexpr std::string_view kAgentName = "Quarvel Backend";
inline constexpr std::string_view kAgentSystem = "windows";

// "relay.pong".
struct ControlFrame {
  std::string Type;
  int64_t Version = 0;

  // Compares member by member, which lets a test check a decoded frame against the original in one
  // step.
  bool operator==(const ControlFrame&) const = default;
  // Static, so the decoder can use the list before it has a filled frame. Each entry ties a key to
  // a member pointer, and the order of the entries is the order on the wire.
  static constexpr auto JsonFields() {
    using namespace util::json;
    return std::tuple{Field("type", &ControlFrame::Type), Field("version", &ControlFrame::Version)};
  }
};

// "relay.ping": a non-blank sessionId must name the agent's relay session.
struct RelayPingFrame {
  std::string Type;
  int64_t Version = 0;
  // Empty drops the key, so a ping without a session is just type and version.
  std::string SessionID;

  bool operator==(const RelayPingFrame&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using F = RelayPingFrame;
    return std::tuple{Field("type", &F::Type), Field("version", &F::Version),
                      Field("sessionId", &F::SessionID, kOmitEmpty)};
  }
};

// Carries the hash of the reconnect secret, while AgentReconnectFrame has a member for the secret
// itself; the two values are not interchangeable. The struct is an aggregate and can be filled by
// position, so moving a member silently shifts values between the neighbouring strings.
struct AgentRegisterFrame {
  std::string Type;
  int64_t Version = 0;
  std::string SessionID;
  std::string PairingSecretHash;
  std::string AgentReconnectSecretHash;
  // Signed, and written even when 0, so a reader has to tell an unset time from a real one by its
  // value.
  int64_t PairingExpiresAt = 0;  // whole seconds since 1970-01-01 UTC
  std::string AgentName;
  std::string AgentSystem;
  // The optional separates "not stated" from "none": nullopt drops the key, while a CapabilitySet
  // with nothing set is still written as an object.
  std::optional<e2ee::CapabilitySet> Capabilities;  // left out only when absent

  bool operator==(const AgentRegisterFrame&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using F = AgentRegisterFrame;
    return std::tuple{Field("type", &F::Type),
                      Field("version", &F::Version),
                      Field("sessionId", &F::SessionID),
                      Field("pairingSecretHash", &F::PairingSecretHash),
                      Field("agentReconnectSecretHash", &F::AgentReconnectSecretHash),
                      Field("pairingExpiresAt", &F::PairingExpiresAt),
                      Field("agentName", &F::AgentName, kOmitEmpty),
                      Field("agentSystem", &F::AgentSystem, kOmitEmpty),
                      Field("capabilities", &F::Capabilities, kOmitEmpty)};
  }
};

struct AgentReconnectFrame {
  std::string Type;
  int64_t Version = 0;
  std::string SessionID;
  std::string AgentReconnectSecret;
  std::string AgentName;
  std::string AgentSystem;

  bool operator==(const AgentReconnectFrame&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using F = AgentReconnectFrame;
    return std::tuple{Field("type", &F::Type),
                      Field("version", &F::Version),
                      Field("sessionId", &F::SessionID),
                      Field("agentReconnectSecret", &F::AgentReconnectSecret),
                      Field("agentName", &F::AgentName, kOmitEmpty),
                      Field("agentSystem", &F::AgentSystem, kOmitEmpty)};
  }
};

struct AgentRegisteredFrame {
  std::string Type;
  int64_t Version = 0;
  // Written even when empty, unlike the sessionId of RelayPingFrame.
  std::string SessionID;

  bool operator==(const AgentRegisteredFrame&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using F = AgentRegisteredFrame;
    return std::tuple{Field("type", &F::Type), Field("version", &F::Version),
                      Field("sessionId", &F::SessionID)};
  }
};

struct ClientAttachedFrame {
  std::string Type;
  int64_t Version = 0;
  std::string SessionID;
  std::string ClientID;

  bool operator==(const ClientAttachedFrame&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using F = ClientAttachedFrame;
    return std::tuple{Field("type", &F::Type), Field("version", &F::Version),
                      Field("sessionId", &F::SessionID), Field("clientId", &F::ClientID)};
  }
};

// "relay.error": "queue_full" and "target_unavailable" pass; any other code ends the connection.
struct ErrorFrame {
  std::string Type;
  int64_t Version = 0;
  std::string Code;
  std::string Message;
  // Zero means not given for both sizes: the key is dropped, and a reader cannot tell a real 0
  // from a missing key. For 9000 bytes against a limit of 4096 both keys appear.
  int64_t DecodedBytes = 0;
  int64_t MaxBytes = 0;

  bool operator==(const ErrorFrame&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using F = ErrorFrame;
    return std::tuple{Field("type", &F::Type),
                      Field("version", &F::Version),
                      Field("code", &F::Code),
                      Field("message", &F::Message),
                      Field("decodedBytes", &F::DecodedBytes, kOmitEmpty),
                      Field("maxBytes", &F::MaxBytes, kOmitEmpty)};
  }
};

// "relay.forward", plaintext ("none") or sealed by the stream codec.
using ForwardEnvelope = e2ee::RelayForwardFrame;

}  // namespace quarvel::relay
