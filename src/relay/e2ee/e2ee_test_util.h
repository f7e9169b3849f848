#pragma once
// Fixed keys and ids of the end-to-end tests, and the values derive_expected.py computed for
// them on python3-cryptography (testdata/expected_values.txt).

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "relay/e2ee/capabilities.h"
#include "relay/e2ee/constants.h"
#include "relay/e2ee/transcript.h"
#include "support/test_vectors.h"

namespace quarvel::relay::e2ee::testing {

// The values of expected_values.txt by name; a missing name fails the test.
class Expected {
 public:
  static const Expected& Get() {
    static const Expected e;
    return e;
  }
  const std::string& Text(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end()) {
      ADD_FAILURE() << "expected_values.txt has no " << name;
      static const std::string empty;
      return empty;
    }
    return it->second;
  }
  std::string Bytes(const std::string& name) const {
    return quarvel::testing::VectorHex(Text(name));
  }

 private:
  Expected() {
    auto records = quarvel::testing::ParseVectorRecords(
        quarvel::testing::ReadVectorFile(QUARVEL_E2EE_TESTDATA, "expected_values.txt"));
    if (!records.empty()) values_ = records.front().fields;
  }
  std::map<std::string, std::string> values_;
};

inline constexpr const char* kSessionID = "relay-session-1";
inline constexpr const char* kClientID = "client-7";
inline constexpr const char* kHandshakeID = "hs-0001";

// The input the server builds for a hello with the production set, of the given kind.
inline HandshakeInput FixedInput(std::string_view kind) {
  const auto& e = Expected::Get();
  HandshakeInput in;
  in.Kind = std::string(kind);
  in.SessionID = kSessionID;
  in.ClientID = kClientID;
  in.HandshakeID = kHandshakeID;
  ProductionCapabilities().ApplyToHandshake(in);
  in.ClientEphemeralPublicKey = e.Bytes("client_ephemeral_public");
  in.NodeEphemeralPublicKey = e.Bytes("node_ephemeral_public");
  in.NodeIdentityPublicKey = e.Bytes("node_identity_public");
  if (kind == kKindReconnect) in.DeviceIdentityPublicKey = e.Bytes("device_identity_public");
  return in;
}

}  // namespace quarvel::relay::e2ee::testing
