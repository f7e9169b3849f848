#include "crypto/p256.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include "crypto/buffer.h"
#include "crypto/openssl_error.h"

namespace quarvel::crypto {

using detail::OpenSSLError;
using util::Fail;
using util::Result;

struct P256PublicKey::Impl {
  std::string bytes;
  EVP_PKEY* pkey = nullptr;
  ~Impl() { EVP_PKEY_free(pkey); }
};

struct P256PrivateKey::Impl {
  std::string scalar;
  P256PublicKey pub;
  EVP_PKEY* pkey = nullptr;
  ~Impl() {
    EVP_PKEY_free(pkey);
    OPENSSL_cleanse(scalar.data(), scalar.size());
  }
};

const std::string& P256PublicKey::Bytes() const {
  static const std::string empty;
  return impl_ ? impl_->bytes : empty;
}

std::string P256PrivateKey::Scalar() const {
  return impl_ ? impl_->scalar : std::string();
}

const P256PublicKey& P256PrivateKey::Public() const {
  static const P256PublicKey empty;
  return impl_ ? impl_->pub : empty;
}

namespace {

constexpr const char* kGroupName = "prime256v1";

struct groupFree {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct pointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct bnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct ctxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct pkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct bldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct paramFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct sigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};

using groupPtr = std::unique_ptr<EC_GROUP, groupFree>;
using pointPtr = std::unique_ptr<EC_POINT, pointFree>;
using bnPtr = std::unique_ptr<BIGNUM, bnFree>;
using ctxPtr = std::unique_ptr<EVP_PKEY_CTX, ctxFree>;
using pkeyPtr = std::unique_ptr<EVP_PKEY, pkeyFree>;

// The curve's group, made once: EC_GROUP is read-only after construction and safe to share.
const EC_GROUP* group() {
  static const groupPtr g(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  return g.get();
}

// An EVP key from its parts; scalar may be null for a public key.
Result<pkeyPtr> buildKey(const BIGNUM* scalar, std::string_view point) {
  std::unique_ptr<OSSL_PARAM_BLD, bldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kGroupName, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                       point.size()) != 1 ||
      (scalar && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar) != 1))
    return Fail(OpenSSLError("build p256 key"));
  std::unique_ptr<OSSL_PARAM, paramFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  ctxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, scalar ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                        params.get()) != 1)
    return Fail(OpenSSLError("build p256 key"));
  return pkeyPtr(raw);
}

Result<P256PublicKey> publicFromChecked(std::string_view point) {
  QUARVEL_TRY_ASSIGN(pkeyPtr key, buildKey(nullptr, point));
  auto impl = std::make_shared<P256PublicKey::Impl>();
  impl->bytes = std::string(point);
  impl->pkey = key.release();
  return P256PublicKey(std::move(impl));
}

std::string pointBytes(const EC_POINT* p) {
  std::string out(kP256PublicKeyLength, '\0');
  size_t n = EC_POINT_point2oct(group(), p, POINT_CONVERSION_UNCOMPRESSED,
                                reinterpret_cast<unsigned char*>(out.data()), out.size(), nullptr);
  out.resize(n == kP256PublicKeyLength ? n : 0);
  return out;
}

}  // namespace

namespace {

util::Status checkPublicKey(std::string_view uncompressed) {
  // Length and form first: OpenSSL also decodes compressed (0x02/0x03) and hybrid (0x06/0x07)
  // points, which this protocol does not allow.
  if (uncompressed.size() != kP256PublicKeyLength) return Fail("invalid p256 public key length");
  if (uncompressed[0] != 0x04) return Fail("p256 public key is not an uncompressed point");
  // Decoding checks that both coordinates are below p and that the point is on the curve.
  pointPtr p(EC_POINT_new(group()));
  if (!p ||
      EC_POINT_oct2point(group(), p.get(), detail::BytesOf(uncompressed), uncompressed.size(),
                         nullptr) != 1 ||
      EC_POINT_is_on_curve(group(), p.get(), nullptr) != 1) {
    ERR_clear_error();
    return Fail("p256 public key is not a point on the curve");
  }
  return util::Ok();
}

Result<bnPtr> checkScalar(std::string_view scalar) {
  if (scalar.size() != kP256ScalarLength) return Fail("invalid p256 private key length");
  bnPtr d(BN_bin2bn(detail::BytesOf(scalar), static_cast<int>(scalar.size()), nullptr));
  if (!d) return Fail(OpenSSLError("p256 private key"));
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group())) >= 0)
    return Fail("p256 private key out of range");
  return d;
}

Result<std::string> derive(EVP_PKEY* own, const P256PublicKey& peer) {
  ctxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
  std::string out(kP256ScalarLength, '\0');
  size_t n = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.impl().pkey) != 1 ||
      EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n) != 1 ||
      n != kP256ScalarLength)
    return Fail(OpenSSLError("p256 ecdh"));
  return out;
}

}  // namespace

util::Status CheckP256Scalar(std::string_view scalar) {
  QUARVEL_TRY(checkScalar(scalar));
  return util::Ok();
}

bool IsValidP256PublicKey(std::string_view uncompressed) {
  return static_cast<bool>(checkPublicKey(uncompressed));
}

Result<P256PublicKey> ParseP256PublicKey(std::string_view uncompressed) {
  QUARVEL_TRY(checkPublicKey(uncompressed));
  return publicFromChecked(uncompressed);
}

Result<P256PrivateKey> ParseP256PrivateKey(std::string_view scalar) {
  QUARVEL_TRY_ASSIGN(bnPtr d, checkScalar(scalar));
  // OpenSSL's import does not derive the public point, so compute d*G here.
  pointPtr q(EC_POINT_new(group()));
  if (!q || EC_POINT_mul(group(), q.get(), d.get(), nullptr, nullptr, nullptr) != 1)
    return Fail(OpenSSLError("derive p256 public key"));
  std::string point = pointBytes(q.get());
  if (point.empty()) return Fail(OpenSSLError("encode p256 public key"));
  QUARVEL_TRY_ASSIGN(P256PublicKey pub, publicFromChecked(point));
  QUARVEL_TRY_ASSIGN(pkeyPtr key, buildKey(d.get(), point));
  auto impl = std::make_shared<P256PrivateKey::Impl>();
  impl->scalar = std::string(scalar);
  impl->pub = std::move(pub);
  impl->pkey = key.release();
  return P256PrivateKey(std::move(impl));
}

Result<P256PrivateKey> GenerateP256Key() {
  pkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return Fail(OpenSSLError("generate p256 key"));
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1)
    return Fail(OpenSSLError("read p256 private key"));
  bnPtr d(raw);
  std::string scalar(kP256ScalarLength, '\0');
  if (BN_bn2binpad(d.get(), reinterpret_cast<unsigned char*>(scalar.data()),
                   static_cast<int>(scalar.size())) != static_cast<int>(kP256ScalarLength))
    return Fail(OpenSSLError("encode p256 private key"));
  // The generated key already holds its point; only when it cannot give it uncompressed is the
  // point derived again from the scalar.
  std::string point(kP256PublicKeyLength, '\0');
  size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY,
                                      reinterpret_cast<unsigned char*>(point.data()), point.size(),
                                      &len) != 1 ||
      len != kP256PublicKeyLength || point[0] != 0x04) {
    ERR_clear_error();
    auto parsed = ParseP256PrivateKey(scalar);
    OPENSSL_cleanse(scalar.data(), scalar.size());
    return parsed;
  }
  QUARVEL_TRY_ASSIGN(P256PublicKey pub, publicFromChecked(point));
  auto impl = std::make_shared<P256PrivateKey::Impl>();
  impl->scalar = std::move(scalar);
  impl->pub = std::move(pub);
  impl->pkey = key.release();
  return P256PrivateKey(std::move(impl));
}

Result<std::string> P256ECDH(const P256PrivateKey& key, const P256PublicKey& peer) {
  if (!key || !peer) return Fail("p256 ecdh: key is required");
  return derive(key.impl().pkey, peer);
}

Result<std::string> P256ECDHWithScalar(std::string_view scalar, const P256PublicKey& peer) {
  if (!peer) return Fail("p256 ecdh: key is required");
  QUARVEL_TRY_ASSIGN(bnPtr d, checkScalar(scalar));
  std::unique_ptr<OSSL_PARAM_BLD, bldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kGroupName, 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1)
    return Fail(OpenSSLError("build p256 key"));
  std::unique_ptr<OSSL_PARAM, paramFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  ctxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1)
    return Fail(OpenSSLError("build p256 key"));
  pkeyPtr key(raw);
  return derive(key.get(), peer);
}

Result<std::string> P256SignatureFromDER(std::string_view der) {
  const unsigned char* p = detail::BytesOf(der);
  std::unique_ptr<ECDSA_SIG, sigFree> sig(
      d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig || p != detail::BytesOf(der) + der.size())
    return Fail(OpenSSLError("invalid der p256 signature"));
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  std::string out(kP256SignatureLength, '\0');
  auto* buf = reinterpret_cast<unsigned char*>(out.data());
  // BN_bn2binpad fails for a value wider than 32 bytes, which no P-256 signature holds.
  if (BN_bn2binpad(r, buf, 32) != 32 || BN_bn2binpad(s, buf + 32, 32) != 32)
    return Fail("invalid der p256 signature: scalar wider than 32 bytes");
  return out;
}

Result<std::string> P256SignatureToDER(std::string_view raw) {
  if (raw.size() != kP256SignatureLength) return Fail("invalid p256 signature length");
  bnPtr r(BN_bin2bn(detail::BytesOf(raw), 32, nullptr));
  bnPtr s(BN_bin2bn(detail::BytesOf(raw) + 32, 32, nullptr));
  std::unique_ptr<ECDSA_SIG, sigFree> sig(ECDSA_SIG_new());
  if (!r || !s || !sig || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1)
    return Fail(OpenSSLError("p256 signature"));
  (void)r.release();  // owned by sig now
  (void)s.release();
  unsigned char* out = nullptr;
  int n = i2d_ECDSA_SIG(sig.get(), &out);
  if (n <= 0) return Fail(OpenSSLError("p256 signature"));
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

Result<std::string> P256SignDigest(const P256PrivateKey& key, std::string_view digest) {
  if (!key) return Fail("p256 sign: key is required");
  ctxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.impl().pkey, nullptr));
  size_t n = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &n, detail::BytesOf(digest), digest.size()) != 1)
    return Fail(OpenSSLError("p256 sign"));
  std::string der(n, '\0');
  if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &n,
                    detail::BytesOf(digest), digest.size()) != 1)
    return Fail(OpenSSLError("p256 sign"));
  der.resize(n);
  return P256SignatureFromDER(der);
}

bool P256VerifyDigest(const P256PublicKey& key, std::string_view digest,
                      std::string_view signature) {
  if (!key) return false;
  auto der = P256SignatureToDER(signature);
  if (!der) return false;
  ctxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.impl().pkey, nullptr));
  const bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
                  EVP_PKEY_verify(ctx.get(), detail::BytesOf(*der), der->size(),
                                  detail::BytesOf(digest), digest.size()) == 1;
  // A refused signature leaves OpenSSL's reason queued; it is not an error here.
  ERR_clear_error();
  return ok;
}

namespace {
struct pemBioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
}  // namespace

util::Result<std::string> P256PrivateKeyToPEM(const P256PrivateKey& key) {
  if (!key) return Fail("no key");
  std::unique_ptr<BIO, pemBioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio) return Fail(OpenSSLError("write key"));
  EVP_PKEY* pkey = key.impl().pkey;
  if (PEM_write_bio_PrivateKey(bio.get(), pkey, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail(OpenSSLError("write PEM private key"));
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

}  // namespace quarvel::crypto
