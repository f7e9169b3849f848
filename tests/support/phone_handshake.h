#pragma once
// The phone's side of the end-to-end handshake, as plain functions over the frames (no socket):
// what a phone client sends, how it checks the agent's hello, the proofs it makes and the codec
// it ends with. Tests drive the server's handler with it, in process or over a relay.
//
//   auto hello = PhonePairingHello({.SessionID = sid, .ClientID = "c1", .HandshakeID = "h1"});
//   auto agentHello = handler->handleClientHello(hello->Frame);          // or over the relay
//   auto proof = PhoneProof(*hello, *agentHello, {.PairingSecret = secret});
//   auto result = handler->handleClientProof(proof->Frame);
//   ASSERT_TRUE(PhoneCheckResult(*proof, result.Frame));
//   auto codec = PhoneCodec(*proof);  // seals client_to_agent, opens agent_to_client

#include <memory>
#include <string>
#include <string_view>

#include "crypto/p256.h"
#include "relay/e2ee/capabilities.h"
#include "relay/e2ee/device_trust.h"
#include "relay/e2ee/frames.h"
#include "relay/e2ee/stream_codec.h"
#include "relay/e2ee/traffic_keys.h"
#include "relay/e2ee/transcript.h"
#include "util/error.h"

namespace quarvel::testing {

// A phone's long-lived identity as a trusted device: its id, its P-256 key and its credential.
struct PhoneDevice {
  std::string ID;
  std::string DisplayName;
  crypto::P256PrivateKey Key;
  std::string Credential;

  // A new key and a random credential (43 base64url characters).
  static util::Result<PhoneDevice> Generate(std::string id, std::string displayName = "Phone");
  std::string PublicKey() const { return Key.Public().Bytes(); }
  // What the gateway's device registration hands the trust store for this phone.
  relay::e2ee::DeviceRegistration Registration(util::Time now = {}) const;
};

struct PhoneRoute {
  std::string SessionID;
  std::string ClientID;
  std::string HandshakeID;
  // The phone's capabilities; the production set unless changed.
  relay::e2ee::CapabilitySet Capabilities = relay::e2ee::ProductionCapabilities();
};

// A hello sent and the ephemeral key it carries.
struct PhoneHello {
  relay::e2ee::ClientHelloFrame Frame;
  relay::e2ee::EphemeralKeyPair Ephemeral;
  const PhoneDevice* Device = nullptr;  // "reconnect" only; must outlive the handshake
};

util::Result<PhoneHello> PhonePairingHello(const PhoneRoute& route);
util::Result<PhoneHello> PhoneReconnectHello(const PhoneRoute& route, const PhoneDevice& device);

struct PhoneSecrets {
  std::string PairingSecret;  // for a "pairing" handshake, from the pairing QR or file
  // The node identity key the phone pinned at pairing; when set, an agent hello with another key
  // is refused.
  std::string PinnedNodeIdentityKey;
};

// The agent's hello checked and answered.
struct PhoneProofResult {
  relay::e2ee::ClientProofFrame Frame;
  relay::e2ee::HandshakeInput Input;
  std::string Transcript;
  relay::e2ee::TrafficKeys Keys;
};

// Checks the agent hello as a phone must (type, version, the three ids, the agent's capability
// set, both keys valid points, the pinned identity key, the node's signature over the
// transcript), then makes the proof of the handshake's kind and the traffic keys.
util::Result<PhoneProofResult> PhoneProof(const PhoneHello& hello,
                                          const relay::e2ee::AgentHelloFrame& agentHello,
                                          const PhoneSecrets& secrets);

// The device proof and signature of a reconnect over a transcript (wire form: base64url).
std::string PhoneDeviceProof(const PhoneDevice& device, std::string_view transcript);
std::string PhoneDeviceSignature(const PhoneDevice& device, std::string_view transcript);

// Whether the agent's result accepts this proof: type, version, the ids, ok without a code.
util::Status PhoneCheckResult(const PhoneProofResult& proof,
                              const relay::e2ee::AgentResultFrame& result);

// The phone's codec: seals "client_to_agent" with ClientToAgent, opens "agent_to_client".
util::Result<std::unique_ptr<relay::e2ee::QuarvelStreamCodec>> PhoneCodec(
    const PhoneProofResult& proof);

}  // namespace quarvel::testing
