#pragma once
// Proofs that bind a secret to one handshake's transcript.
//
// A proof is the 43-character base64url text (no padding) of
//   SHA-256(purpose || "|" || secretHash (32 bytes) || "|" || SHA-256(transcript)),
// and travels in a frame as the base64url of that text (58 characters).

#include <string>
#include <string_view>

#include "util/error.h"

namespace quarvel::relay::e2ee {

// The 32-byte key a secret proves with. Every proof from a secret's own text goes through here,
// so how that key is drawn from the secret can change in this one place.
std::string proofSecretHash(std::string_view secret);

// proofFromSecretHash(purpose, proofSecretHash(secret), transcript); empty when that fails.
std::string proof(std::string_view purpose, std::string_view secret, std::string_view transcript);
// Requires a 32-byte secret hash (else ErrHandshakeFailed).
util::Result<std::string> proofFromSecretHash(std::string_view purpose, std::string_view secretHash,
                                              std::string_view transcript);

// The pairing proof over a transcript: the pairing secret's text as published, not decoded.
std::string PairingProof(std::string_view pairingSecret, std::string_view transcript);
// False at once for an empty pairing secret; otherwise a comparison of expected (the decoded
// frame field) with the proof whose time does not depend on where they differ.
bool VerifyPairingProof(std::string_view pairingSecret, std::string_view transcript,
                        std::string_view expected);

}  // namespace quarvel::relay::e2ee
