/*
 * Builds P-256 certificates with OpenSSL in memory and returns them as PEM text. New and Issue
 * both go through makeCertificate; Issue first parses the authority's PEM back into a certificate
 * and key to sign with. Each OpenSSL object has an owning pointer, so an early return frees what
 * was made so far.
 */
#include "support/test_certificate.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace quarvel::testing {

namespace {

// Makes a stateless deleter type out of an OpenSSL free function, which lets unique_ptr call the
// right one for each type.
template <class T, void (*Free)(T*)>
using owned = std::unique_ptr<T, decltype([](T* p) { Free(p); })>;

util::Result<std::string> pemOf(auto write) {
  owned<BIO, BIO_free_all> bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return util::Fail("test certificate: cannot write PEM");
  char* data = nullptr;
  // The pointer refers to the BIO's own memory, so the bytes are copied into a string before the
  // BIO is freed.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

namespace {

util::Result<TestCertificate> makeCertificate(const std::string& subject, const std::string& san,
                                              bool authority, X509* issuer, EVP_PKEY* issuerKey,
                                              long serial) {
  owned<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
  owned<X509, X509_free> cert(X509_new());
  if (!key || !cert) return util::Fail("test certificate: cannot make a key");
  // The field counts from zero: 2 means X.509 v3, the version that allows the extensions added
  // below.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Validity starts 60 seconds in the past, so a slightly slower clock still accepts the
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(subject.c_str()), -1, -1, 0);
  // Without an issuer the certificate names itself, and below it is also signed with its own key.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  const std::string constraints = authority ? "critical,CA:TRUE" : "critical,CA:FALSE";
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, san.c_str()},
                            std::pair{NID_basic_constraints, constraints.c_str()}}) {
    // X509_add_ext stores a copy, so this pointer still owns the extension and frees it.
    owned<X509_EXTENSION, X509_EXTENSION_free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    if (!ext || X509_add_ext(cert.get(), ext.get(), -1) != 1)
      return util::Fail("test certificate: cannot add an extension");
  }
  // The signature covers the names, dates, key and extensions, so signing must come after they are
  // all set.
  if (X509_sign(cert.get(), issuerKey ? issuerKey : key.get(), EVP_sha256()) == 0)
    return util::Fail("test certificate: cannot sign");
  TestCertificate out;
  QUARVEL_TRY_ASSIGN(out.CertificatePEM,
                     pemOf([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); }));
  QUARVEL_TRY_ASSIGN(out.PrivateKeyPEM, pemOf([&](BIO* b) {
                       return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr,
                                                       nullptr);
                     }));
  return out;
}

}  // namespace

util::Result<TestCertificate> TestCertificate::New() {
  return makeCertificate("127.0.0.1", "IP:127.0.0.1", true, nullptr, nullptr, 1);
}

util::Result<TestCertificate> TestCertificate::Issue(const TestCertificate& ca,
                                                     const std::string& san) {
  owned<BIO, BIO_free_all> certBio(
      BIO_new_mem_buf(ca.CertificatePEM.data(), static_cast<int>(ca.CertificatePEM.size())));
  owned<BIO, BIO_free_all> keyBio(
      BIO_new_mem_buf(ca.PrivateKeyPEM.data(), static_cast<int>(ca.PrivateKeyPEM.size())));
  // Reads the first certificate in the text, which for one made by New is the authority itself.
  owned<X509, X509_free> caCert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  owned<EVP_PKEY, EVP_PKEY_free> caKey(
      PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!caCert || !caKey) return util::Fail("test certificate: cannot read the authority");
  QUARVEL_TRY_ASSIGN(
      auto out, makeCertificate("quarvel test relay", san, false, caCert.get(), caKey.get(), 2));
  out.CertificatePEM += ca.CertificatePEM;
  return out;
}

}  // namespace quarvel::testing
