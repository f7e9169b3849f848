#pragma once
// A self-signed certificate for 127.0.0.1, made fresh for a test: the test relay serves wss://
// with it and the test clients trust only it. It is an authority too, so it can issue
// certificates for other names.

#include <string>

#include "util/error.h"

namespace quarvel::testing {

struct TestCertificate {
  std::string CertificatePEM;  // X.509, subject alternative name IP:127.0.0.1, valid one day
  std::string PrivateKeyPEM;   // its P-256 key

  static util::Result<TestCertificate> New();
  // A certificate signed by ca (which must be one made by New), not itself an authority, for
  // the subject alternative name san ("IP:127.0.0.1", "DNS:relay.example.org"). Its PEM holds
  // the certificate and then ca's, so a server hands out the whole chain.
  static util::Result<TestCertificate> Issue(const TestCertificate& ca, const std::string& san);
};

}  // namespace quarvel::testing
