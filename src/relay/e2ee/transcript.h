#pragma once
// The handshake transcript: the bytes the node signs, the proofs bind and the traffic-key
// derivation salts with (layout in docs/relay-protocol.md).

#include <cstdint>
#include <string>

#include "util/error.h"

namespace quarvel::relay::e2ee {

struct HandshakeInput {
  std::string Kind;
  std::string SessionID;
  std::string ClientID;
  std::string HandshakeID;
  int64_t RelayProtocolVersion = 0;
  int64_t E2EEProtocolVersion = 0;
  int64_t TunnelProtocolVersion = 0;
  std::string CryptoSuite;
  // Uncompressed P-256 points; the device key stays empty for "pairing".
  std::string ClientEphemeralPublicKey;
  std::string NodeEphemeralPublicKey;
  std::string NodeIdentityPublicKey;
  std::string DeviceIdentityPublicKey;
  bool RequiresE2EE = false;
  bool PlaintextTestMode = false;
  bool SupportsMultiplexStreams = false;
  bool SupportsFileDownload = false;
  bool SupportsDeviceManagement = false;
};

// Validates the input (kind, suite, end-to-end version, the plaintext/e2ee conflict, the keys)
// and writes the transcript. Failures wrap ErrHandshakeFailed, or ErrInvalidAADField for a field
// longer than 65,535 bytes.
util::Result<std::string> HandshakeTranscript(const HandshakeInput& input);

}  // namespace quarvel::relay::e2ee
