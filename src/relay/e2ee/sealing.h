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

// Encrypt and Decrypt for the messages of one direction under one key, with the same bytes:
// the associated data and the nonce input are built once from the fixed fields of ctx (its
// stream and counter are ignored), and the buffers are the caller's, so a message costs no
// allocation of its own. Not safe for concurrent use.
class DirectionCipher {
 public:
  // Fails as Encrypt would for this key and these fields.
  static util::Result<DirectionCipher> New(std::string_view key, const FrameContext& ctx);

  // ciphertext || tag into out (replaced, capacity kept).
  util::Status SealInto(uint64_t streamID, uint64_t counter, std::string_view plaintext,
                        std::string& out);
  // data holds ciphertext || tag and becomes the plaintext; fails as Decrypt would.
  util::Status OpenInPlace(uint64_t streamID, uint64_t counter, std::string& data);

 private:
  DirectionCipher() = default;
  // Writes stream and counter into the tails of the associated data and the nonce input and
  // derives the nonce.
  void prepare(uint64_t streamID, uint64_t counter);

  std::string key_;
  std::string aad_;      // the fixed fields, then 16 bytes of stream and counter
  std::string nonceIn_;  // label, 0, handshake id, 0, direction, then stream and counter
  char nonce_[32] = {};  // the digest; its first 12 bytes are the nonce
};

}  // namespace quarvel::relay::e2ee
