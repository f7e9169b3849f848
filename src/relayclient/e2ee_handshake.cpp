/*
 * Runs the agent's half of the encrypted handshake with a phone, from its hello to a stream codec.
 * A hello gets a signed answer and leaves an entry in pending_; a matching proof uses that entry
 * up and puts the derived keys in completed_; completedCodec then takes those keys out once. The
 * steps must come in that order and are tied together by the handshake ID. mu_ guards both tables
 * and active_. The free functions at the end accept a null handler, which the factory returns when
 * the configuration cannot be used.
 */
#include "relayclient/e2ee_handshake.h"

#include <algorithm>

#include "relay/e2ee/constants.h"
#include "relay/e2ee/errors.h"
#include "relay/e2ee/proofs.h"
#include "util/text.h"

namespace quarvel::relayclient {

using relay::e2ee::AgentHelloFrame;
using relay::e2ee::AgentResultFrame;
using relay::e2ee::ClientHelloFrame;
using relay::e2ee::ClientProofFrame;
using relay::e2ee::FrameMaterial;
using relay::e2ee::handshakeFailure;
using relay::e2ee::HandshakeInput;
using relay::e2ee::QuarvelStreamCodec;
using util::Fail;
using util::Result;
using util::Status;

namespace {

// The tables are vectors kept oldest first, so their order doubles as the order of eviction. The
// iterator is good only until the table changes, and the caller must hold mu_.
template <class T>
auto findIn(std::vector<std::pair<std::string, T>>& table, std::string_view id) {
  return std::find_if(table.begin(), table.end(), [&](const auto& e) { return e.first == id; });
}

// Splits a failure in two: the phone gets a short code in the result frame, the caller gets the
// detailed error.
ClientProofOutcome failed(const ClientProofFrame& frame, std::string_view code, util::Error err) {
  return {e2eeAgentResult(frame, false, code), util::Fail(std::move(err))};
}

}  // namespace

agentE2EEHandshakeHandler::agentE2EEHandshakeHandler(HandshakeHandlerConfig config)
    : sessionID_(std::move(config.SessionID)),
      pairingSecret_(std::move(config.PairingSecret)),
      pairingExpiresAt_(config.PairingExpiresAt),
      capabilities_(std::move(config.Capabilities)),
      nodeIdentity_(std::move(config.NodeIdentity)),
      deviceTrust_(std::move(config.DeviceTrust)),
      clock_(config.Clock ? *config.Clock : util::RealClock()) {}

// handleClientHello uses the node identity without a null check, so a handler must not be built
// without one. A missing device trust store is accepted: pairing works without it and reconnects
// are refused.
std::unique_ptr<agentE2EEHandshakeHandler> newAgentE2EEHandshakeHandlerWithDeviceTrust(
    HandshakeHandlerConfig config) {
  if (!config.NodeIdentity) return nullptr;
  if (!relay::e2ee::ValidateProductionCapabilities(config.Capabilities)) return nullptr;
  return std::make_unique<agentE2EEHandshakeHandler>(std::move(config));
}

Result<AgentHelloFrame> agentE2EEHandshakeHandler::handleClientHello(
    const ClientHelloFrame& frame) {
  std::lock_guard lock(mu_);
  QUARVEL_TRY_ASSIGN(FrameMaterial material, relay::e2ee::ValidateClientHelloFrame(frame));
  if (frame.SessionID != sessionID_) return Fail(handshakeFailure("invalid session"));
  if (frame.Kind == relay::e2ee::kKindReconnect && !deviceTrust_)
    return Fail(handshakeFailure("device trust store is required"));
  // A fresh key pair for each hello, so a repeated hello does not reuse the earlier one's private
  // key.
  QUARVEL_TRY_ASSIGN(relay::e2ee::EphemeralKeyPair ephemeral, relay::e2ee::NewEphemeralKeyPair());

  // This input is the base of the whole handshake: the transcript signed here is built again from
  // the stored copy when the proof arrives, and the traffic keys are derived from it too. It must
  // not change once it has been signed.
  HandshakeInput input;
  input.Kind = frame.Kind;
  input.SessionID = frame.SessionID;
  input.ClientID = frame.ClientID;
  input.HandshakeID = frame.HandshakeID;
  material.Capabilities.ApplyToHandshake(input);
  input.ClientEphemeralPublicKey = std::move(material.ClientEphemeralPublicKey);
  input.DeviceIdentityPublicKey = std::move(material.DeviceIdentityPublicKey);
  input.NodeEphemeralPublicKey = ephemeral.PublicKey;
  input.NodeIdentityPublicKey = nodeIdentity_->PublicKey;
  QUARVEL_TRY_ASSIGN(std::string transcript, relay::e2ee::HandshakeTranscript(input));
  QUARVEL_TRY_ASSIGN(std::string signature, nodeIdentity_->SignTranscript(transcript));

  AgentHelloFrame hello;
  hello.SessionID = frame.SessionID;
  hello.ClientID = frame.ClientID;
  hello.HandshakeID = frame.HandshakeID;
  hello.Capabilities = capabilities_;
  hello.NodeEphemeralPublicKey = relay::e2ee::EncodeFrameBytes(ephemeral.PublicKey);
  hello.NodeIdentityPublicKey = relay::e2ee::EncodeFrameBytes(nodeIdentity_->PublicKey);
  hello.NodeSignature = relay::e2ee::EncodeFrameBytes(signature);

  // A repeated hello starts over: its entry becomes the newest.
  if (auto it = findIn(pending_, frame.HandshakeID); it != pending_.end()) pending_.erase(it);
  // The device ID has no place in the input, so it is kept beside it for the trust store lookup at
  // proof time. When the table is full the oldest hello is dropped, and its proof will then fail
  // with "missing pending handshake".
  pending_.emplace_back(frame.HandshakeID, pendingHandshake{std::move(input), std::move(ephemeral),
                                                            util::TrimSpaceCopy(frame.DeviceID)});
  while (pending_.size() > kMaxPendingHandshakes) pending_.erase(pending_.begin());
  return hello;
}

ClientProofOutcome agentE2EEHandshakeHandler::handleClientProof(const ClientProofFrame& frame) {
  std::lock_guard lock(mu_);
  auto material = relay::e2ee::ValidateClientProofFrame(frame);
  if (!material) return failed(frame, kCodeHandshakeFailed, material.error());
  auto it = findIn(pending_, frame.HandshakeID);
  // The ID alone is not enough: kind, session and client must match the hello as well. A mismatch
  // leaves the entry in place, so the right proof can still complete it.
  if (it == pending_.end() || it->second.input.Kind != frame.Kind ||
      !sameHandshakeRoute(frame, it->second.input))
    return failed(frame, kCodeHandshakeFailed, handshakeFailure("missing pending handshake"));
  auto transcript = relay::e2ee::HandshakeTranscript(it->second.input);
  if (!transcript) return failed(frame, kCodeHandshakeFailed, transcript.error());

  // From here on the hello is used up, whatever the outcome.
  pendingHandshake pending = std::move(it->second);
  pending_.erase(it);
  // With the entry already erased, a wrong proof cannot be retried against the same transcript;
  // the phone has to send a new hello.
  auto [code, verified] = verifyProof(pending, *material, *transcript);
  if (!verified) return failed(frame, code, verified.error());
  // Keys are derived only after the proof has passed, so completed_ holds verified handshakes
  // only.
  auto keys = relay::e2ee::DeriveHandshakeTrafficKeys(
      pending.nodeEphemeral.PrivateScalar, pending.input.ClientEphemeralPublicKey, pending.input);
  if (!keys) return failed(frame, kCodeHandshakeFailed, keys.error());
  putCompleted(frame.HandshakeID,
               completedHandshake{pending.input.ClientID, pending.deviceID, std::move(*keys)});
  return {e2eeAgentResult(frame, true, ""), util::Ok()};
}

std::pair<std::string, Status> agentE2EEHandshakeHandler::verifyProof(
    const pendingHandshake& pending, const FrameMaterial& material, std::string_view transcript) {
  if (pending.input.Kind == relay::e2ee::kKindPairing) {
    // The secret is checked before the expiry, so "pairing expired" is reported only for a correct
    // proof. A zero expiry counts as expired; with an expiry of 12:00:00, a proof at exactly
    // 12:00:00 still passes and one just after it fails.
    if (!relay::e2ee::VerifyPairingProof(pairingSecret_, transcript, material.PairingProof))
      return {std::string(kCodeHandshakeFailed), Fail(relay::e2ee::ErrHandshakeFailed)};
    // The relay is meant to stop pairing at its expiry; the agent does not rely on it. The phone
    // gets the same code either way.
    if (pairingExpiresAt_.IsZero() || clock_.Now().After(pairingExpiresAt_))
      return {std::string(kCodeHandshakeFailed), Fail(handshakeFailure("pairing expired"))};
    return {"", util::Ok()};
  }
  if (!deviceTrust_) {
    util::Error err("device trust store is required");
    return {relayCodeForDeviceTrustError(err), Fail(err)};
  }
  // The device ID and identity key come from the hello, the proof and signature from the second
  // frame, and both are checked against the one transcript.
  auto device =
      deviceTrust_->VerifyDeviceProof(pending.deviceID, pending.input.DeviceIdentityPublicKey,
                                      transcript, material.DeviceProof, material.DeviceSignature);
  if (!device) return {relayCodeForDeviceTrustError(device.error()), Fail(device.error())};
  // Uses the ID from the store's record, not the one the phone sent. If the device cannot be
  // marked as seen, the handshake fails even though its proof was good.
  auto seen =
      deviceTrust_->MarkDeviceSeen(device->ID, pending.input.HandshakeID, clock_.Now().UTC());
  if (!seen) return {relayCodeForDeviceTrustError(seen.error()), Fail(seen.error())};
  return {"", util::Ok()};
}

// The caller must hold mu_. A handshake ID completed again replaces its old entry and becomes the
// newest.
void agentE2EEHandshakeHandler::putCompleted(std::string handshakeID, completedHandshake entry) {
  if (auto it = findIn(completed_, handshakeID); it != completed_.end()) completed_.erase(it);
  completed_.emplace_back(std::move(handshakeID), std::move(entry));
  while (completed_.size() > kMaxCompletedHandshakes) {
    // The oldest one, unless the relay connection is using it.
    auto victim = completed_.begin();
    // At most one entry is active, so a single step is enough to pass it: with h1 active and h1,
    // h2, h3 in the table, h2 goes.
    if (victim->first == active_ && !active_.empty()) ++victim;
    completed_.erase(victim);
  }
}

void agentE2EEHandshakeHandler::resetHandshakes() {
  std::lock_guard lock(mu_);
  pending_.clear();
  completed_.clear();
  // Cleared with the tables, so that it does not name a handshake that is gone.
  active_.clear();
}

// The entry outlives its keys, so this still answers after completedCodec has taken them. Empty
// means an unknown handshake or a hello whose device ID was blank.
std::string agentE2EEHandshakeHandler::completedDeviceID(std::string_view handshakeID) {
  std::lock_guard lock(mu_);
  auto it = findIn(completed_, handshakeID);
  return it == completed_.end() ? std::string() : it->second.deviceID;
}

Result<std::unique_ptr<QuarvelStreamCodec>> agentE2EEHandshakeHandler::completedCodec(
    std::string_view handshakeID) {
  std::lock_guard lock(mu_);
  auto it = findIn(completed_, handshakeID);
  // A null codec inside a successful result means there is no such handshake or its keys are
  // already taken. Callers must check the pointer as well as the error.
  if (it == completed_.end() || !it->second.keys) return std::unique_ptr<QuarvelStreamCodec>();
  QUARVEL_TRY_ASSIGN(auto codec,
                     relay::e2ee::NewAgentQuarvelStreamCodec(sessionID_, it->second.clientID,
                                                             it->first, &*it->second.keys));
  // The keys go with the codec: no second codec can seal from counter 0 under them again.
  it->second.keys.reset();
  // Shields this entry from eviction in putCompleted; the one that was active before can be
  // evicted again.
  active_ = it->first;
  return codec;
}

size_t agentE2EEHandshakeHandler::pendingCount() {
  std::lock_guard lock(mu_);
  return pending_.size();
}

size_t agentE2EEHandshakeHandler::completedCount() {
  std::lock_guard lock(mu_);
  return completed_.size();
}

Result<AgentHelloFrame> handleClientHello(agentE2EEHandshakeHandler* h,
                                          const ClientHelloFrame& frame) {
  if (!h) return Fail(std::string(kHandshakeNotConfigured));
  return h->handleClientHello(frame);
}

// Even without a handler the phone gets a result frame, with the general handshake failure code.
ClientProofOutcome handleClientProof(agentE2EEHandshakeHandler* h, const ClientProofFrame& frame) {
  if (!h)
    return failed(frame, kCodeHandshakeFailed, util::Error(std::string(kHandshakeNotConfigured)));
  return h->handleClientProof(frame);
}

void resetHandshakes(agentE2EEHandshakeHandler* h) {
  if (h) h->resetHandshakes();
}

std::string completedDeviceID(agentE2EEHandshakeHandler* h, std::string_view handshakeID) {
  return h ? h->completedDeviceID(handshakeID) : std::string();
}

Result<std::unique_ptr<QuarvelStreamCodec>> completedCodec(agentE2EEHandshakeHandler* h,
                                                           std::string_view handshakeID) {
  if (!h) return std::unique_ptr<QuarvelStreamCodec>();
  return h->completedCodec(handshakeID);
}

// Searches the message text, so a revoked code still counts when other text surrounds it. Any
// other error, including a failure to mark the device as seen, is reported as an unknown device.
// Rewording those errors can change the code the phone gets.
std::string relayCodeForDeviceTrustError(const util::Error& err) {
  return err.Message().find(relay::e2ee::kDeviceRevoked) != std::string::npos
             ? std::string(relay::e2ee::kDeviceRevoked)
             : std::string(relay::e2ee::kDeviceUnknown);
}

// The IDs are copied from the proof as received, even when it failed validation, so the answer
// carries the phone's own values.
AgentResultFrame e2eeAgentResult(const ClientProofFrame& frame, bool ok, std::string_view code) {
  AgentResultFrame r;
  r.SessionID = frame.SessionID;
  r.ClientID = frame.ClientID;
  r.HandshakeID = frame.HandshakeID;
  r.OK = ok;
  r.ErrorCode = std::string(code);
  return r;
}

// Leaves out the kind, which handleClientProof compares itself.
bool sameHandshakeRoute(const ClientProofFrame& frame, const HandshakeInput& input) {
  return frame.SessionID == input.SessionID && frame.ClientID == input.ClientID &&
         frame.HandshakeID == input.HandshakeID;
}

}  // namespace quarvel::relayclient
