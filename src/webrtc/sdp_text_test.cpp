/*
 * Checks both SDP functions on short literal texts, with no network or media behind them. The
 * payload type cases run through one table in which a refusal is written as -1, and the splice
 * cases compare the complete output text, so line ends and line order count too.
 */
#include "webrtc/sdp_text.h"

#include <gtest/gtest.h>

namespace quarvel::webrtc {
namespace {

TEST(SDPText, OfferH264PayloadType) {
  struct Case {
    const char* sdp;
    int pt;  // -1: refused
  } cases[] = {
      // 42e01f preferred over an earlier packetization-mode 1 entry.
      {"m=video 9 X 96 102\na=rtpmap:96 H264/90000\na=fmtp:96 "
       "packetization-mode=1;profile-level-id=640c1f\n"
       "a=rtpmap:102 h264/90000\na=fmtp:102 profile-level-id=42E01F; packetization-mode=1\n",
       102},
      {"m=video 9 X 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 "
       "packetization-mode=1;profile-level-id=4d001f\r\n",
       96},
      {"m=video 9 X 96\na=rtpmap:96 H264/90000\na=fmtp:96 "
       "packetization-mode=0;profile-level-id=42e01f\n",
       -1},
      {"m=video 9 X 96\na=rtpmap:96 VP8/90000\n", -1},
      {"m=audio 9 X 111\na=rtpmap:111 opus/48000/2\n", -1},
      // Only the first video section counts.
      {"m=video 9 X 96\na=rtpmap:96 VP8/90000\nm=video 9 X 97\na=rtpmap:97 H264/90000\na=fmtp:97 "
       "packetization-mode=1\n",
       -1},
      {"m=video 9 X 200\na=rtpmap:200 H264/90000\na=fmtp:200 packetization-mode=1\n", -1},
      {"", -1},
  };
  // In the first case 96 becomes the fallback because its profile is 640c1f, then 102 wins as its
  // 42E01F is lower-cased before the comparison. In the case with 200 the number is above 127, so
  // the rtpmap line is ignored and the offer is refused.
  for (const auto& c : cases) {
    auto got = offerH264PayloadType(c.sdp);
    EXPECT_EQ(got ? *got : -1, c.pt) << c.sdp;
  }
}

TEST(SDPText, SpliceCandidatesIntoTheirSections) {
  const std::string sdp = "v=0\r\nm=video 9 X 96\r\na=mid:0\r\nm=application 9 Y\r\na=mid:1\r\n";
  // Of the four candidates two are added: the third repeats the first, and index 7 has no media
  // section. The second already starts with "a=" and gets no further prefix.
  EXPECT_EQ(spliceCandidates(sdp, {{0, "candidate:1 1 udp 1 127.0.0.1 5000 typ host"},
                                   {1, "a=candidate:2 1 udp 1 127.0.0.1 5001 typ host"},
                                   {0, "candidate:1 1 udp 1 127.0.0.1 5000 typ host"},
                                   {7, "candidate:9 1 udp 1 127.0.0.1 9 typ host"}}),
            "v=0\r\nm=video 9 X 96\r\na=mid:0\r\na=candidate:1 1 udp 1 127.0.0.1 5000 typ host\r\n"
            "m=application 9 Y\r\na=mid:1\r\na=candidate:2 1 udp 1 127.0.0.1 5001 typ host\r\n");
  // Lines already there are not added twice.
  const std::string has = "m=video 9 X 96\na=candidate:1 1 udp 1 h 1 typ host\n";
  EXPECT_EQ(spliceCandidates(has, {{0, "candidate:1 1 udp 1 h 1 typ host"}}), has);
}

}  // namespace
}  // namespace quarvel::webrtc
