/*
 * Builds a proof in two rounds of hashing, first the secret and then the joined fields, and checks
 * one by computing it again from the same secret and transcript.
 */
#include "relay/e2ee/proofs.h"

#include "crypto/base64.h"
#include "crypto/hash.h"
#include "relay/e2ee/constants.h"
#include "relay/e2ee/errors.h"
#include "util/secure_compare.h"

namespace quarvel::relay::e2ee {

std::string proofSecretHash(std::string_view secret) {
  return crypto::Sha256(secret);
}

util::Result<std::string> proofFromSecretHash(std::string_view purpose, std::string_view secretHash,
                                              std::string_view transcript) {
  if (secretHash.size() != crypto::kSha256Length) return util::Fail(ErrHandshakeFailed);
  // Both hashes have a fixed width of 32 bytes, so a "|" byte inside one cannot shift where a
  // field ends.
  const std::string digest =
      crypto::Sha256Parts({purpose, "|", secretHash, "|", crypto::Sha256(transcript)});
  return crypto::Base64Encode(crypto::Base64::kRawURL, digest);
}

std::string proof(std::string_view purpose, std::string_view secret, std::string_view transcript) {
  auto p = proofFromSecretHash(purpose, proofSecretHash(secret), transcript);
  // A failure becomes an empty string. VerifyPairingProof has to refuse that result, or an empty
  // expected value would match it.
  return p ? std::move(*p) : std::string();
}

std::string PairingProof(std::string_view pairingSecret, std::string_view transcript) {
  return proof(kPairingProofPurpose, pairingSecret, transcript);
}

bool VerifyPairingProof(std::string_view pairingSecret, std::string_view transcript,
                        std::string_view expected) {
  if (pairingSecret.empty()) return false;
  const std::string want = PairingProof(pairingSecret, transcript);
  // Lengths first, then every byte, with no early stop at the first difference.
  return !want.empty() && util::ConstantTimeEqual(want, expected);
}

}  // namespace quarvel::relay::e2ee
