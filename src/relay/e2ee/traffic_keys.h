#pragma once
// Ephemeral keys, the shared secret and the two traffic keys of one handshake.

#include <string>
#include <string_view>

#include "relay/e2ee/transcript.h"
#include "util/error.h"

namespace quarvel::relay::e2ee {

// A fresh P-256 key pair for one handshake: the 32-byte scalar and the 65-byte point.
struct EphemeralKeyPair {
  std::string PrivateScalar;
  std::string PublicKey;
};

struct TrafficKeys {
  std::string ClientToAgent;  // seals phone-to-server messages
  std::string AgentToClient;  // seals server-to-phone messages
};

util::Result<EphemeralKeyPair> NewEphemeralKeyPair();
// P-256 ECDH: the 32-byte x-coordinate of the shared point.
util::Result<std::string> SharedSecret(std::string_view privateScalar,
                                       std::string_view remotePublicKey);
// HKDF-SHA256 over the shared secret, salted with SHA-256(transcript), info = the traffic-keys
// label, "|" and the suite; the first 32 bytes seal client to agent, the next 32 agent to client.
util::Result<TrafficKeys> DeriveHandshakeTrafficKeys(std::string_view privateScalar,
                                                     std::string_view remotePublicKey,
                                                     const HandshakeInput& input);

}  // namespace quarvel::relay::e2ee
