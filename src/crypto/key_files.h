#pragma once
// Keys and certificates as files hold them: a P-256 private key in PKCS#8 PEM (the form of an
// Apple push ".p8" key) and a PKCS#12 bundle guarded by a password.

#include <string>
#include <string_view>

#include "crypto/p256.h"
#include "util/error.h"

namespace quarvel::crypto {

// A "-----BEGIN PRIVATE KEY-----" PEM block (PKCS#8) or a "BEGIN EC PRIVATE KEY" block holding a
// P-256 key. Any other key type or curve is refused.
util::Result<P256PrivateKey> ParseP256PrivateKeyPEM(std::string_view pem);

// Checks that the bytes are a PKCS#12 bundle that opens with the password and holds a
// certificate and its private key.
util::Status CheckPKCS12(std::string_view der, const std::string& password);

}  // namespace quarvel::crypto
