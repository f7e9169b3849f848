#include "crypto/key_files.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <memory>

#include "crypto/openssl_error.h"

namespace quarvel::crypto {

using detail::OpenSSLError;
using util::Fail;

namespace {

struct keyFileBioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct keyFilePkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct keyFileBnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};

}  // namespace

util::Result<P256PrivateKey> ParseP256PrivateKeyPEM(std::string_view pem) {
  std::unique_ptr<BIO, keyFileBioFree> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Fail(OpenSSLError("read key"));
  // No pass phrase callback: an encrypted key fails instead of prompting on the terminal.
  std::unique_ptr<EVP_PKEY, keyFilePkeyFree> key(PEM_read_bio_PrivateKey(
      bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
  if (!key) return Fail(OpenSSLError("parse PEM private key"));
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return Fail("key is not an ECDSA key");
  char group[64] = {0};
  size_t groupLen = 0;
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                     &groupLen) != 1 ||
      std::string_view(group, groupLen) != "prime256v1") {
    return Fail("key is not on the P-256 curve");
  }
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) {
    return Fail(OpenSSLError("read private scalar"));
  }
  std::unique_ptr<BIGNUM, keyFileBnFree> d(raw);
  std::string scalar(kP256ScalarLength, '\0');
  if (BN_bn2binpad(d.get(), reinterpret_cast<unsigned char*>(scalar.data()),
                   static_cast<int>(scalar.size())) < 0) {
    return Fail("private scalar too long");
  }
  auto parsed = ParseP256PrivateKey(scalar);
  OPENSSL_cleanse(scalar.data(), scalar.size());
  return parsed;
}

util::Status CheckPKCS12(std::string_view der, const std::string& password) {
  std::unique_ptr<BIO, keyFileBioFree> bio(
      BIO_new_mem_buf(der.data(), static_cast<int>(der.size())));
  if (!bio) return Fail(OpenSSLError("read certificate"));
  std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(d2i_PKCS12_bio(bio.get(), nullptr),
                                                      PKCS12_free);
  if (!p12) return Fail(OpenSSLError("parse PKCS#12 file"));
  EVP_PKEY* pkey = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* ca = nullptr;
  if (PKCS12_parse(p12.get(), password.c_str(), &pkey, &cert, &ca) != 1) {
    return Fail(OpenSSLError("open PKCS#12 file (wrong password?)"));
  }
  const bool complete = pkey != nullptr && cert != nullptr;
  EVP_PKEY_free(pkey);
  X509_free(cert);
  sk_X509_pop_free(ca, X509_free);
  if (!complete) return Fail("PKCS#12 file holds no certificate with its private key");
  return util::Ok();
}

}  // namespace quarvel::crypto
