// The node identity file as read at start-up, from a file system that returns the input.
// Invariants: a file that loads gives an identity whose public key is the point of its private
// key and whose signatures verify; a file that does not load is refused with one of the reader's
// own messages (never replaced, never an unexpected failure).

#include <cstddef>
#include <cstdint>
#include <string>

#include "crypto/hash.h"
#include "fuzz_check.h"
#include "input_fs.h"
#include "relay/e2ee/node_identity.h"

using namespace quarvel;
using namespace quarvel::relay::e2ee;

namespace {

bool knownRefusal(const std::string& m) {
  for (const char* prefix :
       {"parse node identity: ", "decode node private key: ", "parse node private key: "})
    if (m.starts_with(prefix)) return true;
  return m == "unsupported node identity format" || m == "node identity public metadata mismatch";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputFileSystem fs(std::string(reinterpret_cast<const char*>(data), size));
  auto id = LoadNodeIdentity("/nonexistent/node_identity.json", fs);
  if (!id) {
    QUARVEL_FUZZ_CHECK(knownRefusal(id.error().Message()));
    return 0;
  }
  const NodeIdentity& n = **id;
  QUARVEL_FUZZ_CHECK(n.PublicKey == n.PrivateKey.Public().Bytes());
  QUARVEL_FUZZ_CHECK(n.Fingerprint == crypto::Sha256(n.PublicKey));
  auto sig = n.SignTranscript("fuzz");
  QUARVEL_FUZZ_CHECK(sig && sig->size() == 64);
  auto ok = VerifyNodeSignature(n.PublicKey, "fuzz", *sig);
  QUARVEL_FUZZ_CHECK(ok && *ok);
  return 0;
}
