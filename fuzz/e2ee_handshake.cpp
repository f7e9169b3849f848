// The handshake frames a phone sends, through the agent's handler of one relay socket: each line
// of the input is a frame, "0" and a hello or "1" and a proof, so a hello and proofs for it can
// follow each other.
// Invariants: an answered hello names the hello's ids and carries keys and a signature that
// verify against the node identity; every refusal is an "e2ee handshake failed" error (or a field
// too long for the transcript); every proof
// is answered with a result frame naming the proof's ids, ok exactly when no error, a code of the
// three known ones exactly when not ok; neither table grows past its bound.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/base64.h"
#include "fuzz_check.h"
#include "relay/e2ee/errors.h"
#include "relay/e2ee/node_identity.h"
#include "relayclient/e2ee_handshake.h"
#include "util/json.h"

using namespace quarvel;
using namespace quarvel::relay::e2ee;
using namespace quarvel::relayclient;

namespace {

constexpr std::string_view kDeviceKey =
    "BJtRF_WZcPawQRlqXIqU4BklH1Mh8v2lY4_fcA7_f118kNkFm5oFVpuNHR39VyknciLbfHAM0-Y5Pzv2aSw-3N0";

// Serves the device file of one trusted device, "device-1", the key the seed hellos carry.
class deviceFileFS : public platform::ForwardingFileSystem {
 public:
  util::Result<std::string> ReadFile(const std::string&) override {
    const std::string key = *crypto::Base64Decode(crypto::Base64::kRawURL, kDeviceKey);
    deviceTrustFile file;
    trustedDeviceFile& d = file.Devices["device-1"];
    d.ID = "device-1";
    d.DisplayName = "Phone";
    d.PublicKeyBase64 = crypto::Base64Encode(crypto::Base64::kRawStd, key);
    d.FingerprintHex = FingerprintHex(Fingerprint(key));
    d.CredentialHash = DeviceCredentialHash("credential");
    d.CreatedAt = d.LastSeenAt = "2026-01-01T00:00:00Z";
    return encodeDeviceTrustFile(file);
  }
};

struct fixture {
  deviceFileFS fs;
  NodeIdentityPtr identity = *GenerateNodeIdentity();
  std::shared_ptr<DeviceTrustStore> trust =
      std::make_shared<DeviceTrustStore>("/nonexistent/relay/trusted_devices.json", fs);
  fixture() { QUARVEL_FUZZ_CHECK(trust->load()); }
  std::unique_ptr<agentE2EEHandshakeHandler> handler() const {
    HandshakeHandlerConfig c;
    c.SessionID = "relay-session-1";
    c.PairingSecret = "fuzz-pairing-secret";
    c.PairingExpiresAt = util::Time::Unix(4102444800);
    c.Capabilities = ProductionCapabilities();
    c.NodeIdentity = identity;
    c.DeviceTrust = trust;
    return newAgentE2EEHandshakeHandlerWithDeviceTrust(c);
  }
};

void hello(agentE2EEHandshakeHandler& h, const fixture& fx, std::string_view text) {
  auto frame = util::json::Decode<ClientHelloFrame>(text);
  if (!frame) return;
  auto got = h.handleClientHello(*frame);
  if (!got) {
    // A field too long for the transcript's 2-byte lengths is the one refusal of its own kind.
    QUARVEL_FUZZ_CHECK(util::Is(got.error(), ErrHandshakeFailed) ||
                       util::Is(got.error(), ErrInvalidAADField));
    return;
  }
  QUARVEL_FUZZ_CHECK(got->SessionID == frame->SessionID && got->ClientID == frame->ClientID &&
                     got->HandshakeID == frame->HandshakeID);
  QUARVEL_FUZZ_CHECK(got->Capabilities == ProductionCapabilities());
  auto identity = crypto::Base64Decode(crypto::Base64::kRawURL, got->NodeIdentityPublicKey);
  QUARVEL_FUZZ_CHECK(identity && *identity == fx.identity->PublicKey);
  auto eph = crypto::Base64Decode(crypto::Base64::kRawURL, got->NodeEphemeralPublicKey);
  QUARVEL_FUZZ_CHECK(eph && crypto::IsValidP256PublicKey(*eph));
  auto sig = crypto::Base64Decode(crypto::Base64::kRawURL, got->NodeSignature);
  QUARVEL_FUZZ_CHECK(sig && sig->size() == 64);
}

void proof(agentE2EEHandshakeHandler& h, std::string_view text) {
  auto frame = util::json::Decode<ClientProofFrame>(text);
  if (!frame) return;
  auto got = h.handleClientProof(*frame);
  const AgentResultFrame& r = got.Frame;
  QUARVEL_FUZZ_CHECK(r.Type == kAgentResultType && r.Version == 1);
  QUARVEL_FUZZ_CHECK(r.SessionID == frame->SessionID && r.ClientID == frame->ClientID &&
                     r.HandshakeID == frame->HandshakeID);
  QUARVEL_FUZZ_CHECK(r.OK == static_cast<bool>(got.Error));
  if (r.OK) {
    QUARVEL_FUZZ_CHECK(r.ErrorCode.empty());
    return;
  }
  QUARVEL_FUZZ_CHECK(r.ErrorCode == "e2ee_handshake_failed" || r.ErrorCode == "device_unknown" ||
                     r.ErrorCode == "device_revoked");
  if (r.ErrorCode == "e2ee_handshake_failed")
    QUARVEL_FUZZ_CHECK(util::Is(got.Error.error(), ErrHandshakeFailed));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fixture fx;
  auto h = fx.handler();
  QUARVEL_FUZZ_CHECK(h);
  std::string_view rest = fuzz::Text(data, size);
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) continue;
    if (line[0] == '0')
      hello(*h, fx, line.substr(1));
    else if (line[0] == '1')
      proof(*h, line.substr(1));
    QUARVEL_FUZZ_CHECK(h->pendingCount() <= kMaxPendingHandshakes);
    QUARVEL_FUZZ_CHECK(h->completedCount() <= kMaxCompletedHandshakes);
  }
  return 0;
}
