/*
 * Validates a handshake's fields and writes them into one byte string that the key derivation
 * hashes. Both ends must produce the same bytes, so the order, the widths and the length prefixes
 * are part of the protocol, and changing one alters the derived keys.
 */
#include "relay/e2ee/transcript.h"

#include "crypto/p256.h"
#include "relay/e2ee/constants.h"
#include "relay/e2ee/errors.h"
#include "relay/e2ee/wire_bytes.h"

namespace quarvel::relay::e2ee {

using detail::appendBytes;
using detail::appendString;
using detail::appendUint;

namespace {

constexpr std::string_view kTranscriptMagic = "QRVH";

bool validPoint(const std::string& key) {
  return crypto::IsValidP256PublicKey(key);
}

// Checks run in a fixed order and the first failure is returned. Plaintext test mode may not be
// combined with required encryption.
util::Status validateHandshakeInput(const HandshakeInput& in) {
  if (in.Kind != kKindPairing && in.Kind != kKindReconnect)
    return util::Fail(handshakeFailure("invalid kind"));
  if (in.CryptoSuite != kCryptoSuite)
    return util::Fail(handshakeFailure("unsupported crypto suite"));
  if (in.E2EEProtocolVersion != Version)
    return util::Fail(handshakeFailure("unsupported e2ee version"));
  if (in.PlaintextTestMode && in.RequiresE2EE)
    return util::Fail(handshakeFailure("conflicting plaintext and e2ee requirements"));
  for (const std::string* key :
       {&in.ClientEphemeralPublicKey, &in.NodeEphemeralPublicKey, &in.NodeIdentityPublicKey}) {
    if (!validPoint(*key)) return util::Fail(handshakeFailure("invalid p256 public key"));
  }
  // Only a reconnect needs a valid device identity key. In a pairing the field is not checked
  // here, but whatever it holds still goes into the transcript.
  if (in.Kind == kKindReconnect && !validPoint(in.DeviceIdentityPublicKey))
    return util::Fail(handshakeFailure("invalid device identity key"));
  return util::Ok();
}

}  // namespace

util::Result<std::string> HandshakeTranscript(const HandshakeInput& in) {
  QUARVEL_TRY(validateHandshakeInput(in));
  std::string out;
  // 6 is the magic plus the two-byte format number, 2 * 5 the string lengths, 12 the three
  // versions, 5 the flags, and 4 * 2 + 4 * 65 the keys with their lengths.
  out.reserve(6 + 2 * 5 + in.Kind.size() + in.SessionID.size() + in.ClientID.size() +
              in.HandshakeID.size() + in.CryptoSuite.size() + 12 + 5 + 4 * 2 + 4 * 65);
  out.append(kTranscriptMagic);
  appendUint(out, 1, 2);
  for (const std::string* s :
       {&in.Kind, &in.SessionID, &in.ClientID, &in.HandshakeID, &in.CryptoSuite})
    QUARVEL_TRY(appendString(out, *s));
  // Low 32 bits of each version.
  appendUint(out, static_cast<uint32_t>(in.RelayProtocolVersion), 4);
  // Validation has already compared the full value with Version, so a number that matches only in
  // its low 32 bits does not get this far.
  appendUint(out, static_cast<uint32_t>(in.E2EEProtocolVersion), 4);
  appendUint(out, static_cast<uint32_t>(in.TunnelProtocolVersion), 4);
  // The two mode flags first, then the three support flags (not the capability set's order).
  for (bool flag : {in.RequiresE2EE, in.PlaintextTestMode, in.SupportsMultiplexStreams,
                    in.SupportsFileDownload, in.SupportsDeviceManagement})
    out.push_back(flag ? '\x01' : '\x00');
  for (const std::string* b : {&in.ClientEphemeralPublicKey, &in.NodeEphemeralPublicKey,
                               &in.NodeIdentityPublicKey, &in.DeviceIdentityPublicKey})
    QUARVEL_TRY(appendBytes(out, *b));
  return out;
}

}  // namespace quarvel::relay::e2ee
