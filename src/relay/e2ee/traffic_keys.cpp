/*
 * Turns one side's private scalar, the peer's public key and the handshake fields into the two
 * traffic keys. The ECDH secret is the HKDF input and the transcript hash its salt, so both sides
 * get equal keys only if they also agree on every handshake field in the transcript.
 */
#include "relay/e2ee/traffic_keys.h"

#include "crypto/hash.h"
#include "crypto/hkdf.h"
#include "crypto/p256.h"
#include "relay/e2ee/constants.h"

namespace quarvel::relay::e2ee {

util::Result<EphemeralKeyPair> NewEphemeralKeyPair() {
  auto key = crypto::GenerateP256Key();
  if (!key) return util::Fail(util::Wrap("generate e2ee ephemeral key", key.error()));
  return EphemeralKeyPair{key->Scalar(), key->Public().Bytes()};
}

util::Result<std::string> SharedSecret(std::string_view privateScalar,
                                       std::string_view remotePublicKey) {
  if (auto st = crypto::CheckP256Scalar(privateScalar); !st)
    return util::Fail(util::Wrap("p256 private key", st.error()));
  auto peer = crypto::ParseP256PublicKey(remotePublicKey);
  if (!peer) return util::Fail(util::Wrap("p256 public key", peer.error()));
  // The scalar's own public point is not needed for the exchange.
  auto z = crypto::P256ECDHWithScalar(privateScalar, *peer);
  if (!z) return util::Fail(util::Wrap("p256 ecdh", z.error()));
  return z;
}

util::Result<TrafficKeys> DeriveHandshakeTrafficKeys(std::string_view privateScalar,
                                                     std::string_view remotePublicKey,
                                                     const HandshakeInput& input) {
  // The transcript comes first because building it validates the handshake; bad input fails here
  // before any key exchange.
  QUARVEL_TRY_ASSIGN(std::string transcript, HandshakeTranscript(input));
  QUARVEL_TRY_ASSIGN(std::string shared, SharedSecret(privateScalar, remotePublicKey));
  std::string info;
  info.reserve(kTrafficKeysLabel.size() + 1 + kCryptoSuite.size());
  info.append(kTrafficKeysLabel).append("|").append(kCryptoSuite);
  auto okm = crypto::HkdfSha256(shared, crypto::Sha256(transcript), info, 2 * KeyLength);
  if (!okm) return util::Fail(util::Wrap("derive handshake traffic keys", okm.error()));
  // HKDF gave 64 bytes, cut at 32. Both ends must cut in this order, or each would seal with the
  // key the other expects for the opposite direction.
  return TrafficKeys{okm->substr(0, KeyLength), okm->substr(KeyLength, KeyLength)};
}

}  // namespace quarvel::relay::e2ee
