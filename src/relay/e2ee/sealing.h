#pragma once
// Sealing one message with AES-256-GCM under a nonce and associated data derived from its
// routing fields (layouts in docs/relay-protocol.md).

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quarvel::relay::e2ee {

struct FrameContext {
  std::string SessionID;
  std::string ClientID;
  std::string HandshakeID;
  std::string Direction;  // "client_to_agent" or "agent_to_client"
  uint64_t StreamID = 0;
  uint64_t Counter = 0;
};

// The associated data: magic, version, suite, the three ids, the direction, stream and counter.
util::Result<std::string> AAD(const FrameContext& ctx);
// The first 12 bytes of SHA-256(nonce label, 0, handshake id, 0, direction, stream, counter);
// the session and client ids are bound through the associated data only.
util::Result<std::string> Nonce(const FrameContext& ctx);

// ciphertext || 16-byte tag. The key must be 32 bytes (else ErrInvalidLength).
util::Result<std::string> Encrypt(std::string_view key, std::string_view plaintext,
                                  const FrameContext& ctx);
// A message that does not authenticate fails with "aes-gcm decrypt: <cause>".
util::Result<std::string> Decrypt(std::string_view key, std::string_view sealed,
                                  const FrameContext& ctx);

}  // namespace quarvel::relay::e2ee
