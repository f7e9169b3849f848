// The trusted-device file as read at start-up, from a file system that returns the input.
// Invariants: a file that loads gives a store whose every device converts and lists, oldest
// first; written out again it loads to the same text (one write settles it); a file that does not
// load is refused with one of the reader's own messages and leaves the store empty.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "input_fs.h"
#include "relay/e2ee/device_trust.h"

using namespace quarvel;
using namespace quarvel::relay::e2ee;

namespace {

bool knownRefusal(const std::string& m) {
  for (const char* prefix : {"parse device trust store: ", "decode device public key: ",
                             "invalid device public key: ", "parse device trust timestamp: "})
    if (m.starts_with(prefix)) return true;
  return m == "unsupported device trust store format" || m == "device trust id mismatch" ||
         m == "device fingerprint mismatch";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(fuzz::Text(data, size));
  fuzz::InputFileSystem fs(text);
  DeviceTrustStore store("/nonexistent/relay/trusted_devices.json", fs);
  auto loaded = store.load();
  auto decoded = decodeDeviceTrustFile(text);
  QUARVEL_FUZZ_CHECK(static_cast<bool>(loaded) == static_cast<bool>(decoded));
  auto list = store.ListDevices();
  QUARVEL_FUZZ_CHECK(list);
  if (!loaded) {
    QUARVEL_FUZZ_CHECK(knownRefusal(loaded.error().Message()));
    QUARVEL_FUZZ_CHECK(list->empty());
    return 0;
  }
  QUARVEL_FUZZ_CHECK(list->size() == decoded->Devices.size());
  for (size_t i = 0; i < list->size(); ++i) {
    const TrustedDevice& d = (*list)[i];
    QUARVEL_FUZZ_CHECK(d.PublicKey.size() == 65 && d.Fingerprint.size() == 32);
    QUARVEL_FUZZ_CHECK(decoded->Devices.count(d.ID) == 1);
    if (i > 0) QUARVEL_FUZZ_CHECK(!d.CreatedAt.Before((*list)[i - 1].CreatedAt));
  }
  const std::string once = encodeDeviceTrustFile(*decoded);
  auto again = decodeDeviceTrustFile(once);
  QUARVEL_FUZZ_CHECK(again);
  FUZZ_CHECK_EQ(encodeDeviceTrustFile(*again), once);
  return 0;
}
