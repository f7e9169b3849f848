// The relay frames as the relay sends them: a JSON text decoded as one frame record (the first
// byte chooses which).
// Invariant: a text that decodes writes out to a text that decodes to the same record, and that
// text is stable (writing it again gives the same bytes).

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "relay/frames.h"
#include "util/json.h"

using namespace quarvel;
using namespace quarvel::relay;

namespace {

template <class Frame>
void check(std::string_view text) {
  auto frame = util::json::Decode<Frame>(text);
  if (!frame) {
    QUARVEL_FUZZ_CHECK(!frame.error().Message().empty());
    return;
  }
  const std::string wire = util::json::Encode(*frame);
  auto again = util::json::Decode<Frame>(wire);
  QUARVEL_FUZZ_CHECK(again);
  QUARVEL_FUZZ_CHECK(*again == *frame);
  QUARVEL_FUZZ_CHECK(util::json::Encode(*again) == wire);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0:
      check<ControlFrame>(text);
      break;
    case 1:
      check<RelayPingFrame>(text);
      break;
    case 2:
      check<AgentRegisterFrame>(text);
      break;
    case 3:
      check<AgentReconnectFrame>(text);
      break;
    case 4:
      check<AgentRegisteredFrame>(text);
      break;
    case 5:
      check<ClientAttachedFrame>(text);
      break;
    case 6:
      check<ErrorFrame>(text);
      break;
    default:
      check<ForwardEnvelope>(text);
      break;
  }
  return 0;
}
