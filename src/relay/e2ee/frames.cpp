/*
 * Checks a client's hello and proof frames and decodes their base64url fields into a
 * FrameMaterial. Both validators start with validateHeader, then decode the fields their kind
 * needs and refuse the fields of the other kind. The first failed check ends the call, so the
 * order of the checks decides which message comes out. No state is kept between calls: whether a
 * proof belongs to an earlier hello, or is correct, is not decided here.
 */
#include "relay/e2ee/frames.h"

#include <fmt/format.h>

#include "crypto/base64.h"
#include "crypto/p256.h"
#include "relay/e2ee/constants.h"
#include "relay/e2ee/errors.h"
#include "util/text.h"

namespace quarvel::relay::e2ee {

using util::Fail;
using util::IsBlank;

std::string EncodeFrameBytes(std::string_view bytes) {
  return crypto::Base64Encode(crypto::Base64::kRawURL, bytes);
}

namespace {

util::Result<std::string> decodeRequiredBytes(const std::string& value, std::string_view name) {
  if (IsBlank(value)) return Fail(handshakeFailure(fmt::format("missing {}", name)));
  // Decoded as given: surrounding blanks are an encoding error, not trimmed away.
  auto decoded = crypto::Base64Decode(crypto::Base64::kRawURL, value);
  // The decoder's own error is replaced, so the caller learns which field was bad but not why.
  if (!decoded) return Fail(handshakeFailure(fmt::format("invalid {} encoding", name)));
  return decoded;
}

util::Result<std::string> decodeRequiredPublicKey(const std::string& value, std::string_view name) {
  QUARVEL_TRY_ASSIGN(std::string key, decodeRequiredBytes(value, name));
  // Runs on decoded bytes, so bad base64 says "invalid ... encoding" and a well-encoded non-key
  // says "invalid ...".
  if (!crypto::IsValidP256PublicKey(key))
    return Fail(handshakeFailure(fmt::format("invalid {}", name)));
  return key;
}

util::Status validateHeader(std::string_view wantType, const std::string& type, int64_t version,
                            const std::string& sessionID, const std::string& clientID,
                            const std::string& handshakeID, const std::string& kind) {
  if (type != wantType || version != Version)
    return Fail(handshakeFailure("invalid handshake frame header"));
  if (IsBlank(sessionID) || IsBlank(clientID) || IsBlank(handshakeID))
    return Fail(handshakeFailure("missing handshake routing id"));
  // Exact match: "Pairing" is refused. The validators rely on this when they treat a kind other
  // than reconnect as pairing.
  if (kind != kKindPairing && kind != kKindReconnect)
    return Fail(handshakeFailure("invalid handshake kind"));
  return util::Ok();
}

}  // namespace

util::Result<FrameMaterial> ValidateClientHelloFrame(const ClientHelloFrame& f) {
  QUARVEL_TRY(validateHeader(kClientHelloType, f.Type, f.Version, f.SessionID, f.ClientID,
                             f.HandshakeID, f.Kind));
  // Must come before the dereference below, since the optional is empty when the JSON had no such
  // key.
  if (!f.Capabilities) return Fail(handshakeFailure("missing capabilities"));
  QUARVEL_TRY(ValidateProductionCapabilities(*f.Capabilities));
  FrameMaterial m;
  m.Capabilities = *f.Capabilities;
  QUARVEL_TRY_ASSIGN(
      m.ClientEphemeralPublicKey,
      decodeRequiredPublicKey(f.ClientEphemeralPublicKey, "clientEphemeralPublicKey"));
  if (f.Kind == kKindReconnect) {
    if (IsBlank(f.DeviceID)) return Fail(handshakeFailure("device id is required"));
    QUARVEL_TRY_ASSIGN(
        m.DeviceIdentityPublicKey,
        decodeRequiredPublicKey(f.DeviceIdentityPublicKey, "deviceIdentityPublicKey"));
  } else if (!IsBlank(f.DeviceID) || !IsBlank(f.DeviceIdentityPublicKey)) {
    // The device fields are refused when not blank, without being decoded.
    return Fail(handshakeFailure("pairing hello has unexpected device identity"));
  }
  return m;
}

util::Result<FrameMaterial> ValidateClientProofFrame(const ClientProofFrame& f) {
  QUARVEL_TRY(validateHeader(kClientProofType, f.Type, f.Version, f.SessionID, f.ClientID,
                             f.HandshakeID, f.Kind));
  FrameMaterial m;
  if (f.Kind == kKindReconnect) {
    QUARVEL_TRY_ASSIGN(m.DeviceProof, decodeRequiredBytes(f.DeviceProof, "deviceProof"));
    QUARVEL_TRY_ASSIGN(m.DeviceSignature,
                       decodeRequiredBytes(f.DeviceSignature, "deviceSignature"));
    // Reached after both device fields decoded, so a missing signature is reported ahead of a
    // stray pairing proof.
    if (!IsBlank(f.PairingProof))
      return Fail(handshakeFailure("reconnect proof has unexpected pairing proof"));
  } else {
    QUARVEL_TRY_ASSIGN(m.PairingProof, decodeRequiredBytes(f.PairingProof, "pairingProof"));
    if (!IsBlank(f.DeviceProof) || !IsBlank(f.DeviceSignature))
      return Fail(handshakeFailure("pairing proof has unexpected device fields"));
  }
  return m;
}

}  // namespace quarvel::relay::e2ee
