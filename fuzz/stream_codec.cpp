// What the stream codec reads from the phone: with an even first byte a "relay.forward" JSON text
// opened by a fixed codec, with an odd one a tunnel frame parsed for routing.
// Invariants: an envelope that opens is refused as a replay when given again; a tunnel frame that
// parses writes out (when its stream type is known) to a text that parses to the same frame.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "relay/e2ee/constants.h"
#include "relay/e2ee/stream_codec.h"
#include "relay/e2ee/tunnel.h"
#include "util/json.h"

using namespace quarvel;
using namespace quarvel::relay::e2ee;

namespace {

void checkEnvelope(std::string_view text) {
  auto env = util::json::Decode<RelayForwardFrame>(text);
  if (!env) return;
  static const TrafficKeys keys{std::string(32, '\x01'), std::string(32, '\x02')};
  auto codec = NewAgentQuarvelStreamCodec("s", "c", "h", &keys);
  QUARVEL_FUZZ_CHECK(codec);
  auto plain = (*codec)->DecodeStream(*env);
  if (!plain) {
    QUARVEL_FUZZ_CHECK((*codec)->ReceiveStreamCount() == 0);
    return;
  }
  auto again = (*codec)->DecodeStream(*env);
  QUARVEL_FUZZ_CHECK(!again && again.error().Message() == "e2ee replay detected");
}

void checkTunnel(std::string_view text) {
  auto frame = UnmarshalTunnelFrameForRouting(text);
  if (!frame) return;
  if (frame->Type == kTunnelStreamOpen && frame->StreamType != kStreamTypeQuarvelWS &&
      frame->StreamType != kStreamTypeFileDownload) {
    QUARVEL_FUZZ_CHECK(!ValidateTunnelFrame(*frame));
    return;
  }
  auto raw = MarshalTunnelFrame(*frame);
  QUARVEL_FUZZ_CHECK(raw);
  auto back = UnmarshalTunnelFrameForRouting(*raw);
  QUARVEL_FUZZ_CHECK(back);
  QUARVEL_FUZZ_CHECK(*back == *frame);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0)
    checkEnvelope(text);
  else
    checkTunnel(text);
  return 0;
}
