// The handshake frames a phone sends: a JSON text decoded as a hello or a proof frame (the first
// byte chooses) and validated.
// Invariants: a frame that validates carries only canonical encodings (its byte fields are the
// encodings of what was decoded), valid points for keys, and validates the same after being
// written out and read back; every refusal is an "e2ee handshake failed" error.

#include <cstddef>
#include <cstdint>
#include <string>

#include "crypto/p256.h"
#include "fuzz_check.h"
#include "relay/e2ee/errors.h"
#include "relay/e2ee/frames.h"
#include "util/json.h"

using namespace quarvel;
using namespace quarvel::relay::e2ee;

namespace {

template <class Frame, class Validate>
void check(std::string_view text, Validate validate) {
  auto frame = util::json::Decode<Frame>(text);
  if (!frame) return;
  auto got = validate(*frame);
  if (!got) {
    QUARVEL_FUZZ_CHECK(util::Is(got.error(), ErrHandshakeFailed));
    return;
  }
  auto again = util::json::Decode<Frame>(util::json::Encode(*frame));
  QUARVEL_FUZZ_CHECK(again);
  QUARVEL_FUZZ_CHECK(validate(*again));
  if constexpr (std::is_same_v<Frame, ClientHelloFrame>) {
    QUARVEL_FUZZ_CHECK(EncodeFrameBytes(got->ClientEphemeralPublicKey) ==
                       frame->ClientEphemeralPublicKey);
    QUARVEL_FUZZ_CHECK(crypto::ParseP256PublicKey(got->ClientEphemeralPublicKey));
    QUARVEL_FUZZ_CHECK(ValidateProductionCapabilities(got->Capabilities));
    if (frame->Kind == "reconnect")
      QUARVEL_FUZZ_CHECK(EncodeFrameBytes(got->DeviceIdentityPublicKey) ==
                         frame->DeviceIdentityPublicKey);
    else
      QUARVEL_FUZZ_CHECK(got->DeviceIdentityPublicKey.empty());
  } else {
    if (frame->Kind == "pairing") {
      QUARVEL_FUZZ_CHECK(EncodeFrameBytes(got->PairingProof) == frame->PairingProof);
      QUARVEL_FUZZ_CHECK(got->DeviceProof.empty() && got->DeviceSignature.empty());
    } else {
      QUARVEL_FUZZ_CHECK(EncodeFrameBytes(got->DeviceProof) == frame->DeviceProof);
      QUARVEL_FUZZ_CHECK(EncodeFrameBytes(got->DeviceSignature) == frame->DeviceSignature);
      QUARVEL_FUZZ_CHECK(got->PairingProof.empty());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1)
    check<ClientProofFrame>(text,
                            [](const ClientProofFrame& f) { return ValidateClientProofFrame(f); });
  else
    check<ClientHelloFrame>(text,
                            [](const ClientHelloFrame& f) { return ValidateClientHelloFrame(f); });
  return 0;
}
