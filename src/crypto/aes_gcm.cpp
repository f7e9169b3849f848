#include "crypto/aes_gcm.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>
#include <limits>
#include <memory>

#include "crypto/buffer.h"
#include "crypto/openssl_error.h"

namespace quarvel::crypto {

using util::Fail;
using util::Result;

const util::ErrorKind kErrMessageAuthentication{"message authentication failed"};

namespace {

using cipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Fetched once: an implicit fetch by name on every message costs about as much as sealing 1 KiB.
const EVP_CIPHER* aes256gcm() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

util::Status checkSizes(std::string_view key, std::string_view nonce, size_t dataLen,
                        size_t aadLen) {
  if (key.size() != kAes256KeyLength) return Fail("invalid aes-256 key length");
  if (nonce.size() != kGcmNonceLength) return Fail("invalid aes-gcm nonce length");
  constexpr size_t kMax = static_cast<size_t>(std::numeric_limits<int>::max());
  if (dataLen > kMax - kGcmTagLength || aadLen > kMax) return Fail("aes-gcm input too long");
  return util::Ok();
}

// Starts a context for key and nonce (the default GCM nonce length is 12 bytes) and feeds aad.
Result<cipherCtx> start(bool encrypt, std::string_view key, std::string_view nonce,
                        std::string_view aad) {
  cipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0;
  if (!ctx || !aes256gcm() ||
      EVP_CipherInit_ex2(ctx.get(), aes256gcm(), detail::BytesOf(key), detail::BytesOf(nonce),
                         encrypt ? 1 : 0, nullptr) != 1 ||
      (!aad.empty() && EVP_CipherUpdate(ctx.get(), nullptr, &n, detail::BytesOf(aad),
                                        static_cast<int>(aad.size())) != 1))
    return Fail(detail::OpenSSLError("aes-gcm"));
  return ctx;
}

}  // namespace

util::Status AesGcmSealInto(std::string_view key, std::string_view nonce,
                            std::string_view plaintext, std::string_view aad, std::string& out) {
  QUARVEL_TRY(checkSizes(key, nonce, plaintext.size(), aad.size()));
  QUARVEL_TRY_ASSIGN(cipherCtx ctx, start(true, key, nonce, aad));
  // Every byte is written below, so the buffer is not cleared first.
  detail::ResizeForOverwrite(out, plaintext.size() + kGcmTagLength);
  auto* buf = reinterpret_cast<unsigned char*>(out.data());
  int n = 0;
  int fin = 0;
  if ((!plaintext.empty() && EVP_EncryptUpdate(ctx.get(), buf, &n, detail::BytesOf(plaintext),
                                               static_cast<int>(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), buf + n, &fin) != 1 ||
      static_cast<size_t>(n + fin) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagLength),
                          buf + plaintext.size()) != 1) {
    out.clear();
    return Fail(detail::OpenSSLError("aes-gcm seal"));
  }
  return util::Ok();
}

Result<std::string> AesGcmSeal(std::string_view key, std::string_view nonce,
                               std::string_view plaintext, std::string_view aad) {
  std::string out;
  QUARVEL_TRY(AesGcmSealInto(key, nonce, plaintext, aad, out));
  return out;
}

util::Status AesGcmOpenInPlace(std::string_view key, std::string_view nonce, std::string& data,
                               std::string_view aad) {
  if (data.size() < kGcmTagLength) {
    data.clear();
    return Fail("sealed data shorter than the 16-byte tag");
  }
  const size_t len = data.size() - kGcmTagLength;
  auto refuse = [&data](util::Error err) -> util::Status {
    // Nothing of an unauthenticated plaintext leaves this function.
    OPENSSL_cleanse(data.data(), data.size());
    data.clear();
    return Fail(std::move(err));
  };
  if (auto ok = checkSizes(key, nonce, len, aad.size()); !ok) return refuse(ok.error());
  auto ctx = start(false, key, nonce, aad);
  if (!ctx) return refuse(ctx.error());
  auto* buf = reinterpret_cast<unsigned char*>(data.data());
  int n = 0;
  int fin = 0;
  // The tag is set before the final step, which checks it; GCM decrypts in place.
  unsigned char tag[kGcmTagLength];
  std::memcpy(tag, buf + len, kGcmTagLength);
  if ((len > 0 && EVP_DecryptUpdate(ctx->get(), buf, &n, buf, static_cast<int>(len)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagLength),
                          tag) != 1)
    return refuse(detail::OpenSSLError("aes-gcm open"));
  if (EVP_DecryptFinal_ex(ctx->get(), buf + n, &fin) != 1) {
    ERR_clear_error();
    return refuse(util::Error::Of(kErrMessageAuthentication));
  }
  data.resize(len);
  return util::Ok();
}

Result<std::string> AesGcmOpen(std::string_view key, std::string_view nonce,
                               std::string_view sealed, std::string_view aad) {
  std::string out(sealed);
  QUARVEL_TRY(AesGcmOpenInPlace(key, nonce, out, aad));
  return out;
}

}  // namespace quarvel::crypto
