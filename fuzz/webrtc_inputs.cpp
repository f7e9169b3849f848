// What the phone sends for WebRTC mirroring: control messages on the data channel, the offer's
// SDP and the ICE server URLs. A control message is either refused with one of the known texts
// or gives coordinates that are non-negative and, for a known screen, on it, and a keycode that
// is a key name or number; candidate counts never exceed the candidate lines; the H.264 payload
// type is a payload type; spliced candidates are in the SDP afterwards.
#include <string>
#include <vector>

#include "adb/driver.h"
#include "fuzz_check.h"
#include "util/text.h"
#include "webrtc/control_message.h"
#include "webrtc/ice_servers.h"
#include "webrtc/sdp_text.h"

namespace {

using namespace quarvel;

bool onScreen(int v, int limit) {
  return v >= 0 && (limit <= 0 || v < limit);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = quarvel::fuzz::Text(data, size);
  const adb::Size screen{size > 0 ? data[0] * 8 : 0, size > 1 ? data[1] * 16 : 0};

  auto cmd = webrtc::parseControlMessage(text, screen);
  if (cmd) {
    using K = webrtc::ControlCommand::Kind;
    if (cmd->Action == K::kTap) {
      FUZZ_CHECK(onScreen(cmd->X, screen.Width) && onScreen(cmd->Y, screen.Height));
    } else if (cmd->Action == K::kSwipe) {
      FUZZ_CHECK(onScreen(cmd->StartX, screen.Width) && onScreen(cmd->EndX, screen.Width));
      FUZZ_CHECK(onScreen(cmd->StartY, screen.Height) && onScreen(cmd->EndY, screen.Height));
    } else {
      FUZZ_CHECK(adb::checkKeycode(cmd->Keycode).has_value());
    }
  } else {
    const std::string msg = cmd.error().Message();
    bool known = false;
    for (const char* p : {"解析 ADB 控制消息失败: ", "adb tap 坐标必须为非负整数",
                          "adb swipe 坐标必须为非负整数", "adb keyevent keycode 不能为空",
                          "adb keyevent keycode 无效", "暂不支持的 ADB 控制消息类型: "})
      known = known || util::HasPrefix(msg, p);
    if (!known) quarvel::fuzz::Broken(__FILE__, __LINE__, "a refusal has a known text", msg, text);
  }

  const auto counts = webrtc::summarizeSDPCandidates(text);
  int lines = 0;
  for (auto line : util::Split(text, "\n")) {
    auto t = util::TrimSpace(line);
    lines += util::HasPrefix(t, "a=candidate:") || util::HasPrefix(t, "candidate:");
  }
  FUZZ_CHECK(counts.Host + counts.Srflx + counts.Prflx + counts.Relay <= lines);
  FUZZ_CHECK(counts.UDP + counts.TCP <= lines);

  if (auto pt = webrtc::offerH264PayloadType(text)) FUZZ_CHECK(*pt >= 0 && *pt <= 127);
  const std::string cand = "candidate:1 1 udp 1 127.0.0.1 9 typ host";
  const std::string spliced = webrtc::spliceCandidates(text, {{0, cand}});
  if (util::Contains(text, "m=") && util::HasPrefix(util::TrimLeftSpace(text), "m="))
    FUZZ_CHECK(util::Contains(spliced, "a=" + cand));

  const std::string host = webrtc::iceURLHost(text);
  FUZZ_CHECK(host.size() <= text.size());
  (void)webrtc::isLikelyPublicHost(host);
  (void)webrtc::shouldForceRelay({{{std::string(text)}, "", ""}});
  (void)webrtc::toGstICEServers({{{std::string(text)}, "u", "p"}});
  return 0;
}
