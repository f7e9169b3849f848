/*
 * Builds the phone's handshake messages and checks the agent's, with no socket involved. A hello
 * carries a fresh ephemeral key whose private half stays in PhoneHello. PhoneProof takes that
 * hello and the agent's answer, rebuilds the transcript, verifies the node's signature over it,
 * and derives the traffic keys and the proof. PhoneCheckResult then matches the agent's verdict to
 * that proof, and PhoneCodec turns the keys into a stream codec. The same PhoneHello must be used
 * from start to finish, because the ids, the kind and the ephemeral key are all read from it.
 */
#include "support/phone_handshake.h"

#include <fmt/format.h>

#include "crypto/base64.h"
#include "crypto/hash.h"
#include "relay/e2ee/constants.h"
#include "relay/e2ee/node_identity.h"
#include "relay/e2ee/proofs.h"
#include "util/text.h"

namespace quarvel::testing {

namespace e2ee = relay::e2ee;
using util::Fail;
using util::Result;

util::Result<PhoneDevice> PhoneDevice::Generate(std::string id, std::string displayName) {
  QUARVEL_TRY_ASSIGN(auto key, crypto::GenerateP256Key());
  QUARVEL_TRY_ASSIGN(std::string random, crypto::RandomBytes(32));
  // Unpadded base64 holds 6 bits per character, so the 256 random bits take 43 characters.
  return PhoneDevice{std::move(id), std::move(displayName), std::move(key),
                     crypto::Base64Encode(crypto::Base64::kRawURL, random)};
}

e2ee::DeviceRegistration PhoneDevice::Registration(util::Time now) const {
  return {ID, DisplayName, PublicKey(), Credential, now};
}

namespace {

// A null device means pairing: the hello then names no device id and no identity key.
Result<PhoneHello> startHello(const PhoneRoute& route, std::string_view kind,
                              const PhoneDevice* device) {
  QUARVEL_TRY_ASSIGN(auto ephemeral, e2ee::NewEphemeralKeyPair());
  PhoneHello h;
  h.Frame.Type = std::string(e2ee::kClientHelloType);
  h.Frame.Version = e2ee::Version;
  h.Frame.SessionID = route.SessionID;
  h.Frame.ClientID = route.ClientID;
  h.Frame.HandshakeID = route.HandshakeID;
  h.Frame.Kind = std::string(kind);
  h.Frame.Capabilities = route.Capabilities;
  h.Frame.ClientEphemeralPublicKey = e2ee::EncodeFrameBytes(ephemeral.PublicKey);
  if (device) {
    h.Frame.DeviceID = device->ID;
    h.Frame.DeviceIdentityPublicKey = e2ee::EncodeFrameBytes(device->PublicKey());
  }
  // Moved only after the public half was encoded above. PhoneProof needs the private scalar to
  // derive the keys.
  h.Ephemeral = std::move(ephemeral);
  h.Device = device;
  return h;
}

// Returns the raw key bytes, the form that the transcript, the pin comparison and the signature
// check use. The name only serves the error message.
Result<std::string> decodeKey(const std::string& field, std::string_view name) {
  auto bytes = crypto::Base64Decode(crypto::Base64::kRawURL, field);
  if (!bytes || !crypto::IsValidP256PublicKey(*bytes))
    return Fail(fmt::format("agent hello has an invalid {}", name));
  return bytes;
}

}  // namespace

Result<PhoneHello> PhonePairingHello(const PhoneRoute& route) {
  return startHello(route, e2ee::kKindPairing, nullptr);
}

Result<PhoneHello> PhoneReconnectHello(const PhoneRoute& route, const PhoneDevice& device) {
  return startHello(route, e2ee::kKindReconnect, &device);
}

std::string PhoneDeviceProof(const PhoneDevice& device, std::string_view transcript) {
  // The trust store keeps base64url(SHA-256(credential)); the proof key is those 32 bytes.
  auto proof = e2ee::proofFromSecretHash(e2ee::kDeviceCredentialProofPurpose,
                                         crypto::Sha256(util::TrimSpace(device.Credential)),
                                         transcript);
  // A failure yields an empty string, not an error, so the caller sees it only as an empty field
  // in the frame.
  return proof ? e2ee::EncodeFrameBytes(*proof) : std::string();
}

std::string PhoneDeviceSignature(const PhoneDevice& device, std::string_view transcript) {
  // Signs with the device's private key, whereas PhoneDeviceProof is keyed by the credential. A
  // reconnect sends both, over the same transcript.
  auto sig = crypto::P256SignDigest(device.Key, crypto::Sha256(transcript));
  return sig ? e2ee::EncodeFrameBytes(*sig) : std::string();
}

Result<PhoneProofResult> PhoneProof(const PhoneHello& hello, const e2ee::AgentHelloFrame& agent,
                                    const PhoneSecrets& secrets) {
  const auto& sent = hello.Frame;
  if (agent.Type != e2ee::kAgentHelloType || agent.Version != e2ee::Version)
    return Fail("agent hello has an invalid header");
  // The agent must echo all three ids, or its hello belongs to some other exchange.
  if (agent.SessionID != sent.SessionID || agent.ClientID != sent.ClientID ||
      agent.HandshakeID != sent.HandshakeID)
    return Fail("agent hello answers another handshake");
  if (auto st = e2ee::ValidateProductionCapabilities(agent.Capabilities); !st)
    return Fail(util::Wrap("agent hello capabilities", st.error()));
  QUARVEL_TRY_ASSIGN(std::string nodeEphemeral,
                     decodeKey(agent.NodeEphemeralPublicKey, "nodeEphemeralPublicKey"));
  QUARVEL_TRY_ASSIGN(std::string nodeIdentity,
                     decodeKey(agent.NodeIdentityPublicKey, "nodeIdentityPublicKey"));
  // The comparison is on decoded bytes, so the pin must be the raw key and not its base64url text.
  // An empty pin skips it.
  if (!secrets.PinnedNodeIdentityKey.empty() && nodeIdentity != secrets.PinnedNodeIdentityKey)
    return Fail("agent hello has another node identity");
  auto signature = crypto::Base64Decode(crypto::Base64::kRawURL, agent.NodeSignature);
  // Only the encoding is checked here. Verification has to wait until the transcript exists.
  if (!signature) return Fail("agent hello has an invalid nodeSignature");

  // Input must be complete before the transcript is built, since the signature check, the key
  // derivation and the proof all depend on it.
  PhoneProofResult out;
  out.Input.Kind = sent.Kind;
  out.Input.SessionID = sent.SessionID;
  out.Input.ClientID = sent.ClientID;
  out.Input.HandshakeID = sent.HandshakeID;
  // The transcript covers what the phone announced.
  sent.Capabilities.value_or(e2ee::CapabilitySet{}).ApplyToHandshake(out.Input);
  out.Input.ClientEphemeralPublicKey = hello.Ephemeral.PublicKey;
  out.Input.NodeEphemeralPublicKey = nodeEphemeral;
  out.Input.NodeIdentityPublicKey = nodeIdentity;
  // A pairing has no device, so this field keeps its default and the transcript is built without a
  // device key.
  if (hello.Device) out.Input.DeviceIdentityPublicKey = hello.Device->PublicKey();
  QUARVEL_TRY_ASSIGN(out.Transcript, e2ee::HandshakeTranscript(out.Input));
  QUARVEL_TRY_ASSIGN(bool valid,
                     e2ee::VerifyNodeSignature(nodeIdentity, out.Transcript, *signature));
  // An error while verifying has already returned above. This handles a check that ran and said
  // no.
  if (!valid) return Fail("agent hello signature does not verify");
  QUARVEL_TRY_ASSIGN(out.Keys, e2ee::DeriveHandshakeTrafficKeys(hello.Ephemeral.PrivateScalar,
                                                                nodeEphemeral, out.Input));

  auto& f = out.Frame;
  f.Type = std::string(e2ee::kClientProofType);
  f.Version = e2ee::Version;
  f.SessionID = sent.SessionID;
  f.ClientID = sent.ClientID;
  f.HandshakeID = sent.HandshakeID;
  f.Kind = sent.Kind;
  if (sent.Kind == e2ee::kKindReconnect) {
    // PhoneReconnectHello always sets the device, but a hello filled in by hand might not.
    if (!hello.Device) return Fail("a reconnect needs the phone's device");
    f.DeviceProof = PhoneDeviceProof(*hello.Device, out.Transcript);
    f.DeviceSignature = PhoneDeviceSignature(*hello.Device, out.Transcript);
  } else {
    // Keyed by the pairing secret itself, while PhoneClient::Attach shows the relay only its
    // lookup hash.
    f.PairingProof =
        e2ee::EncodeFrameBytes(e2ee::PairingProof(secrets.PairingSecret, out.Transcript));
  }
  return out;
}

util::Status PhoneCheckResult(const PhoneProofResult& proof, const e2ee::AgentResultFrame& r) {
  if (r.Type != e2ee::kAgentResultType || r.Version != e2ee::Version)
    return Fail("agent result has an invalid header");
  if (r.SessionID != proof.Frame.SessionID || r.ClientID != proof.Frame.ClientID ||
      r.HandshakeID != proof.Frame.HandshakeID)
    return Fail("agent result answers another handshake");
  // Tested before the code check below, so a refusal reports the agent's error code. An ok result
  // that still carries a code contradicts itself and is rejected too.
  if (!r.OK) return Fail(fmt::format("agent refused the proof: {}", r.ErrorCode));
  if (!r.ErrorCode.empty()) return Fail("agent result is ok with an error code");
  return util::Ok();
}

Result<std::unique_ptr<e2ee::QuarvelStreamCodec>> PhoneCodec(const PhoneProofResult& proof) {
  // The ids come from the same Input that went into the transcript and the key derivation.
  // PhoneClient::UseTrafficKeys makes the same call with the ids from its attach.
  return e2ee::NewQuarvelStreamCodec(proof.Input.SessionID, proof.Input.ClientID,
                                     proof.Input.HandshakeID, proof.Keys.ClientToAgent,
                                     proof.Keys.AgentToClient, e2ee::kDirectionClientToAgent);
}

}  // namespace quarvel::testing
