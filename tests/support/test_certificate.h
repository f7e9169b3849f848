#pragma once
// A self-signed certificate for 127.0.0.1, made fresh for a test: the test relay serves wss://
// with it and the test clients trust only it.

#include <string>

#include "util/error.h"

namespace quarvel::testing {

struct TestCertificate {
  std::string CertificatePEM;  // X.509, subject alternative name IP:127.0.0.1, valid one day
  std::string PrivateKeyPEM;   // its P-256 key

  static util::Result<TestCertificate> New();
};

}  // namespace quarvel::testing
