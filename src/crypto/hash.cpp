#include "crypto/hash.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <limits>
#include <memory>
#include <stdexcept>

#include "crypto/openssl_error.h"

namespace quarvel::crypto {

namespace {

// Fetched once, for the same reason as the cipher (aes_gcm.cpp).
const EVP_MD* sha256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  return md;
}

}  // namespace

void Sha256PartsInto(std::initializer_list<std::string_view> parts, char* out) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned int n = 0;
  bool ok = ctx && sha256() && EVP_DigestInit_ex(ctx.get(), sha256(), nullptr) == 1;
  for (auto p : parts) ok = ok && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out), &n) == 1;
  // Hashing in memory fails only when the library itself is broken (out of memory).
  if (!ok || n != kSha256Length) throw std::runtime_error("sha-256 failed");
}

std::string Sha256Parts(std::initializer_list<std::string_view> parts) {
  std::string out(kSha256Length, '\0');
  Sha256PartsInto(parts, out.data());
  return out;
}

std::string Sha256(std::string_view data) {
  return Sha256Parts({data});
}

util::Result<std::string> RandomBytes(size_t n) {
  if (n > static_cast<size_t>(std::numeric_limits<int>::max()))
    return util::Fail("random bytes: too many requested");
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    return util::Fail(detail::OpenSSLError("random bytes"));
  return out;
}

}  // namespace quarvel::crypto
