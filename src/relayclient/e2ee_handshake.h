#pragma once
// The server's side of the end-to-end handshake on one relay socket.
//
// The phone sends "client.e2ee_hello"; the handler answers with "agent.e2ee_hello" carrying a
// fresh ephemeral key and the node's signature over the handshake transcript. The phone then
// sends "client.e2ee_proof" (a pairing proof on first contact, a trusted device's proof when it
// comes back); the handler checks it, derives the traffic keys and keeps them as a completed
// handshake, from which the relay connection takes its stream codec once. The handler never
// writes to the socket: it returns the frame to send.
//
//   auto h = newAgentE2EEHandshakeHandlerWithDeviceTrust({.SessionID = id, ...});
//   auto hello = handleClientHello(h.get(), clientHello);    // send *hello
//   auto proof = handleClientProof(h.get(), clientProof);    // send proof.Frame
//   auto codec = completedCodec(h.get(), clientProof.HandshakeID);
//
// The free functions take a handler that may be absent (a relay connection without end-to-end
// encryption) and give the answers of that case.
//
// Bounds: before a phone has proved anything it can make the handler generate a key and sign
// for every hello, so at most kMaxPendingHandshakes hellos wait for their proof and at most
// kMaxCompletedHandshakes completed handshakes are kept; the oldest goes first, but never the
// handshake whose codec was handed out last (the relay connection's active one). Traffic keys
// leave the handler with the codec made from them: a second codec under the same keys would
// start its counters at 0 again and seal two messages under one key and nonce.
//
// Pairing proofs are accepted only up to the pairing expiry: a relay that does not enforce it
// cannot let someone who later sees the pairing secret pair.
//
// Locks: every operation holds the handler's mutex for its whole run (key generation, signing,
// the proof check with the trust store's own locked file write, the key derivation). A relay
// connection may hold its state lock while it calls into the handler, so the order is always the
// connection's state lock first, then the handler's; the handler calls nothing of the connection
// and never takes its lock.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "relay/e2ee/capabilities.h"
#include "relay/e2ee/device_trust.h"
#include "relay/e2ee/frames.h"
#include "relay/e2ee/node_identity.h"
#include "relay/e2ee/stream_codec.h"
#include "relay/e2ee/traffic_keys.h"
#include "relay/e2ee/transcript.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/time.h"

namespace quarvel::relayclient {

inline constexpr size_t kMaxPendingHandshakes = 8;
inline constexpr size_t kMaxCompletedHandshakes = 8;

inline constexpr std::string_view kHandshakeNotConfigured =
    "relay e2ee handshake is not configured";
inline constexpr std::string_view kCodeHandshakeFailed = "e2ee_handshake_failed";

struct HandshakeHandlerConfig {
  std::string SessionID;      // the relay session this socket serves
  std::string PairingSecret;  // blank for a session resumed from saved state: no pairing then
  // The end of pairing; pairing proofs after it are refused. The zero time accepts none.
  util::Time PairingExpiresAt;
  relay::e2ee::CapabilitySet Capabilities;
  relay::e2ee::NodeIdentityPtr NodeIdentity;
  // May be absent: then only pairing handshakes are possible.
  std::shared_ptr<relay::e2ee::DeviceTrustStore> DeviceTrust;
  const util::Clock* Clock = nullptr;  // the real clock when null
};

// What a proof is answered with: the result frame always, and the error of a failed proof.
struct ClientProofOutcome {
  relay::e2ee::AgentResultFrame Frame;
  util::Status Error;
};

// One per relay socket, living as long as the socket. Lock order: the relay connection's state
// lock, then this handler's mu_; never the other way (the handler calls nothing of the connection).
class agentE2EEHandshakeHandler {
 public:
  explicit agentE2EEHandshakeHandler(HandshakeHandlerConfig config);

  util::Result<relay::e2ee::AgentHelloFrame> handleClientHello(
      const relay::e2ee::ClientHelloFrame& frame);
  ClientProofOutcome handleClientProof(const relay::e2ee::ClientProofFrame& frame);
  // Empties both tables (the relay reported a client attach).
  void resetHandshakes();
  // The verified device of a completed "reconnect" handshake; empty for a "pairing" one and for
  // an unknown id.
  std::string completedDeviceID(std::string_view handshakeID);
  // The agent-side codec of a completed handshake, made once: the keys are handed out with it,
  // so a later call (like one for an unknown id) gives a null codec and no error.
  util::Result<std::unique_ptr<relay::e2ee::QuarvelStreamCodec>> completedCodec(
      std::string_view handshakeID);

  // How many handshakes wait for their proof and how many are kept completed.
  size_t pendingCount();
  size_t completedCount();

 private:
  struct pendingHandshake {
    relay::e2ee::HandshakeInput input;
    relay::e2ee::EphemeralKeyPair nodeEphemeral;
    std::string deviceID;  // trimmed; empty for "pairing"
  };
  struct completedHandshake {
    std::string clientID;
    std::string deviceID;
    std::optional<relay::e2ee::TrafficKeys> keys;  // gone once the codec is made
  };
  template <class T>
  using table = std::vector<std::pair<std::string, T>>;  // oldest first

  std::pair<std::string, util::Status> verifyProof(const pendingHandshake& pending,
                                                   const relay::e2ee::FrameMaterial& material,
                                                   std::string_view transcript);
  void putCompleted(std::string handshakeID, completedHandshake entry);

  const std::string sessionID_;
  const std::string pairingSecret_;
  const util::Time pairingExpiresAt_;
  const relay::e2ee::CapabilitySet capabilities_;
  const relay::e2ee::NodeIdentityPtr nodeIdentity_;
  const std::shared_ptr<relay::e2ee::DeviceTrustStore> deviceTrust_;
  const util::Clock& clock_;

  std::mutex mu_;  // guards the fields below; see the lock order above
  table<pendingHandshake> pending_;
  table<completedHandshake> completed_;
  std::string active_;  // the handshake whose codec was handed out last
};

// No handler when the node identity is absent or the capability set is not the production one;
// the relay connection then runs without end-to-end encryption.
std::unique_ptr<agentE2EEHandshakeHandler> newAgentE2EEHandshakeHandlerWithDeviceTrust(
    HandshakeHandlerConfig config);

// The operations on a handler that may be absent.
util::Result<relay::e2ee::AgentHelloFrame> handleClientHello(
    agentE2EEHandshakeHandler* h, const relay::e2ee::ClientHelloFrame& frame);
ClientProofOutcome handleClientProof(agentE2EEHandshakeHandler* h,
                                     const relay::e2ee::ClientProofFrame& frame);
void resetHandshakes(agentE2EEHandshakeHandler* h);
std::string completedDeviceID(agentE2EEHandshakeHandler* h, std::string_view handshakeID);
util::Result<std::unique_ptr<relay::e2ee::QuarvelStreamCodec>> completedCodec(
    agentE2EEHandshakeHandler* h, std::string_view handshakeID);

// "device_revoked" when the error's text holds that word, else "device_unknown".
std::string relayCodeForDeviceTrustError(const util::Error& err);
// The result frame for a proof frame: its ids as received, errorCode left out when empty.
relay::e2ee::AgentResultFrame e2eeAgentResult(const relay::e2ee::ClientProofFrame& frame, bool ok,
                                              std::string_view code);
// Whether the proof's session, client and handshake ids are byte for byte the hello's.
bool sameHandshakeRoute(const relay::e2ee::ClientProofFrame& frame,
                        const relay::e2ee::HandshakeInput& input);

}  // namespace quarvel::relayclient
