#include "crypto/hkdf.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>
#include <vector>

#include "crypto/openssl_error.h"

namespace quarvel::crypto {

util::Result<std::string> HkdfSha256(std::string_view ikm, std::string_view salt,
                                     std::string_view info, size_t length) {
  if (length == 0 || length > 255 * 32) return util::Fail("hkdf: invalid output length");
  // Fetched once and shared (the algorithm object is read-only).
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return util::Fail(detail::OpenSSLError("hkdf"));
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf),
                                                                EVP_KDF_CTX_free);
  if (!ctx) return util::Fail(detail::OpenSSLError("hkdf"));
  char digest[] = "SHA256";
  auto octets = [](const char* key, std::string_view v) {
    return OSSL_PARAM_construct_octet_string(key, const_cast<char*>(v.data()), v.size());
  };
  std::vector<OSSL_PARAM> params;
  params.push_back(OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0));
  params.push_back(octets(OSSL_KDF_PARAM_KEY, ikm));
  // Left out when empty: HKDF's extract step then uses its default salt of zero bytes.
  if (!salt.empty()) params.push_back(octets(OSSL_KDF_PARAM_SALT, salt));
  if (!info.empty()) params.push_back(octets(OSSL_KDF_PARAM_INFO, info));
  params.push_back(OSSL_PARAM_construct_end());
  std::string out(length, '\0');
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), out.size(),
                     params.data()) != 1)
    return util::Fail(detail::OpenSSLError("hkdf"));
  return out;
}

}  // namespace quarvel::crypto
