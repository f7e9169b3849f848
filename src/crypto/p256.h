#pragma once
// P-256 keys, ECDH and ECDSA over OpenSSL's EVP interfaces.
//
// Public keys travel as uncompressed SEC 1 points (65 bytes: 0x04, X, Y); private keys as 32-byte
// big-endian scalars; signatures as 64 raw bytes (r then s, each left-padded to 32 bytes), the
// form JWS (ES256) and the relay link use, with conversions to and from OpenSSL's DER form.
//
//   auto key = crypto::GenerateP256Key();
//   auto peer = crypto::ParseP256PublicKey(bytes);  // refuses anything but a point on the curve
//   auto z = crypto::P256ECDH(*key, *peer);         // the 32-byte x-coordinate
//   auto sig = crypto::P256SignDigest(*key, crypto::Sha256(message));

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quarvel::crypto {

inline constexpr size_t kP256ScalarLength = 32;
inline constexpr size_t kP256PublicKeyLength = 65;
inline constexpr size_t kP256SignatureLength = 64;

class P256PublicKey {
 public:
  struct Impl;
  P256PublicKey() = default;
  explicit P256PublicKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  // False for a default-constructed key.
  explicit operator bool() const { return impl_ != nullptr; }
  // The 65-byte uncompressed point.
  const std::string& Bytes() const;
  const Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<const Impl> impl_;
};

// A private key with its public point. Immutable; copies share the key, which is wiped from
// memory when the last copy goes.
class P256PrivateKey {
 public:
  struct Impl;
  P256PrivateKey() = default;
  explicit P256PrivateKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  explicit operator bool() const { return impl_ != nullptr; }
  // The 32-byte big-endian scalar.
  std::string Scalar() const;
  const P256PublicKey& Public() const;
  const Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<const Impl> impl_;
};

// A new key from the secure random source.
util::Result<P256PrivateKey> GenerateP256Key();
// Exactly 32 bytes with 0 < d < n; the public point is derived from the scalar.
util::Result<P256PrivateKey> ParseP256PrivateKey(std::string_view scalar);
// Exactly 65 bytes beginning 0x04 and a point on the curve. The compressed and hybrid forms that
// OpenSSL would also take are refused.
util::Result<P256PublicKey> ParseP256PublicKey(std::string_view uncompressed);

// Whether bytes are a public key ParseP256PublicKey takes, without building the key.
bool IsValidP256PublicKey(std::string_view uncompressed);
// The checks of ParseP256PrivateKey (32 bytes, 0 < d < n) with their messages.
util::Status CheckP256Scalar(std::string_view scalar);

// ECDH: the x-coordinate of the shared point, 32 bytes (leading zero bytes kept).
util::Result<std::string> P256ECDH(const P256PrivateKey& key, const P256PublicKey& peer);
// The same from a bare scalar (checked as ParseP256PrivateKey does), without deriving the
// scalar's own public point.
util::Result<std::string> P256ECDHWithScalar(std::string_view scalar, const P256PublicKey& peer);

// Signs a 32-byte digest; the signature is raw r||s (64 bytes).
util::Result<std::string> P256SignDigest(const P256PrivateKey& key, std::string_view digest);
// Whether a raw r||s signature of the digest holds. A signature that does not hold, whatever the
// reason (wrong length, r or s zero or not below the group order), is false, never an error.
bool P256VerifyDigest(const P256PublicKey& key, std::string_view digest,
                      std::string_view signature);

// The key as an unencrypted PKCS#8 PEM block ("BEGIN PRIVATE KEY"); crypto/key_files.h reads it.
util::Result<std::string> P256PrivateKeyToPEM(const P256PrivateKey& key);

// DER (ECDSA-Sig-Value) to raw r||s and back.
util::Result<std::string> P256SignatureFromDER(std::string_view der);
util::Result<std::string> P256SignatureToDER(std::string_view raw);

}  // namespace quarvel::crypto
