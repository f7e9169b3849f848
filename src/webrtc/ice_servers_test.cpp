#include "webrtc/ice_servers.h"

#include <gtest/gtest.h>

namespace quarvel::webrtc {
namespace {

using protocol::WebRTCIceServer;

TEST(ICEServers, BuildTrimsAndDropsServersWithoutURLs) {
  auto out = buildICEServers({
      {{" ", ""}, "a", "b"},
      {{" turn:203.0.113.5:3478 ", "", "stun:203.0.113.5"}, " u ", " p "},
  });
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], (ICEServer{{"turn:203.0.113.5:3478", "stun:203.0.113.5"}, "u", "p"}));
  EXPECT_TRUE(buildICEServers({}).empty());
}

TEST(ICEServers, URLHost) {
  struct Case {
    const char* url;
    const char* host;
  } cases[] = {
      {"turn:203.0.113.5:3478?transport=udp", "203.0.113.5"},
      {"TURNS://Relay.Example.COM:5349", "Relay.Example.COM"},  // letters as received
      {"  stun:stun.example.org  ", "stun.example.org"},
      {"stuns:host:1?x=:9", "host"},  // cut at '?' first
      {"turn:[2001:db8::1]:3478", "2001:db8::1"},
      {"turn:[2001:db8::1", "2001:db8::1"},  // no closing bracket
      {"turn:[[]]", "["},                    // up to the first "]"
      {"turn:2001:db8::1", "2001:db8:"},     // loses its last group
      {"turn::3478", ""},
      {"turn:", ""},
      {"turn:host", "host"},
      {"http://203.0.113.5:80", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(iceURLHost(c.url), c.host) << c.url;
}

TEST(ICEServers, LikelyPublicHost) {
  struct Case {
    const char* host;
    bool pub;
  } cases[] = {
      {"", false},
      {"localhost", false},
      {" LOCALHOST ", false},
      {"printer.local", false},
      {"127.0.0.1", false},
      {"127.8.9.10", false},
      {"::1", false},
      {"10.1.2.3", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"172.32.0.1", true},
      {"192.168.1.10", false},
      {"169.254.3.4", false},
      {"224.0.0.251", false},
      {"224.0.1.1", true},
      {"fc00::1", false},
      {"fdab::1", false},
      {"fe80::1", false},
      {"febf::1", false},
      {"fec0::1", true},
      {"ff02::1", false},
      {"ff05::1", true},
      {"::ffff:192.168.0.1", false},
      {"2001:db8::1", true},
      {"203.0.113.5", true},
      {"100.64.0.1", true},
      {"0.0.0.0", true},
      {"::", true},
      {"turn.example.com", true},
      {"2001:db8:", true},  // not a literal
  };
  for (const auto& c : cases) EXPECT_EQ(isLikelyPublicHost(c.host), c.pub) << c.host;
}

TEST(ICEServers, ForceRelay) {
  struct Case {
    const char* url;
    bool force;
  } cases[] = {
      {"turn:203.0.113.5:3478?transport=udp", true},
      {"stun:203.0.113.5:3478", false},
      {"turn:192.168.1.10:3478", false},
      {"TURNS://203.0.113.5:5349", true},
      {" turn:203.0.113.5 ", true},
      {"turn:[2001:db8::1]:3478", true},
      {"turn:[fe80::1]:3478", false},
      {"turn:relay.example.com:3478", true},
      {"turn:localhost:3478", false},
      {"turn:box.local:3478", false},
      {"turn:", false},
      {"turnx:203.0.113.5", false},
      {"relay:203.0.113.5:3478", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shouldForceRelay({WebRTCIceServer{{c.url}, "u", "p"}}), c.force) << c.url;
  // One public TURN URL among others is enough.
  EXPECT_TRUE(shouldForceRelay(
      {{{"stun:1.1.1.1"}, "", ""}, {{"turn:10.0.0.1", "turn:203.0.113.5"}, "", ""}}));
  EXPECT_FALSE(shouldForceRelay({}));
}

TEST(ICEServers, CandidateSummary) {
  struct Case {
    const char* sdp;
    sdpCandidateSummary want;
  } cases[] = {
      {"a=candidate:1 1 udp 100 192.168.1.2 54321 typ host", {1, 0, 0, 0, 1, 0}},
      {"candidate:2 1 tcp 90 192.168.1.2 9 typ host tcptype active", {1, 0, 0, 0, 0, 1}},
      {"a=candidate:1 1 udp 100 192.168.1.2 54321 typ", {}},  // 7 fields
      {"a=candidate:1 1 SSLTCP 100 1.2.3.4 443 TYP Relay raddr 0.0.0.0", {0, 0, 0, 1, 0, 1}},
      {"a=candidate:1 1 quic 100 1.2.3.4 443 typ srflx", {0, 1, 0, 0, 0, 0}},  // unknown transport
      {"a=candidate:1 1 udp 100 1.2.3.4 443 typ weird", {0, 0, 0, 0, 1, 0}},   // unknown type
      {"a=candidate:1 1 udp 100 1.2.3.4 443 x typ", {0, 0, 0, 0, 1, 0}},       // typ is last
      {"a=candidate:1 1 udp typ 1.2.3.4 443 typ prflx", {0, 0, 1, 0, 1, 0}},   // "typ" at 4 skipped
      {"v=0\r\na=candidate:1 1 udp 1 h 1 typ host\r\n  a=candidate:2 1 udp 1 h 2 typ relay\r\n",
       {1, 0, 0, 1, 2, 0}},
      {"b=candidate:1 1 udp 100 1.2.3.4 443 typ host", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(summarizeSDPCandidates(c.sdp), c.want) << c.sdp;
  EXPECT_EQ(summarizeSDPCandidates("v=0\nm=video 9 UDP/TLS/RTP/SAVPF 96\n").String(),
            "host=0 srflx=0 prflx=0 relay=0 udp=0 tcp=0");
  EXPECT_EQ((sdpCandidateSummary{1, 2, 3, 4, 5, 6}).String(),
            "host=1 srflx=2 prflx=3 relay=4 udp=5 tcp=6");
}

TEST(ICEServers, GstForm) {
  auto g = toGstICEServers({
      {{"stun:stun.example.org", "stun:second.example.org:19302", "stuns:x.example.org"}, "", ""},
      {{"turn:203.0.113.5:3478?transport=udp", "TURNS://[2001:db8::1]"}, "user@x", "p:w/d%"},
      {{"http://bad", "turn:"}, "", ""},
  });
  EXPECT_EQ(g.StunServer, "stun://stun.example.org:3478");
  EXPECT_EQ(g.IgnoredStun, (std::vector<std::string>{"stun:second.example.org:19302"}));
  EXPECT_EQ(g.TurnServers,
            (std::vector<std::string>{"turn://user%40x:p%3Aw%2Fd%25@203.0.113.5:3478?transport=udp",
                                      "turns://user%40x:p%3Aw%2Fd%25@[2001:db8::1]:5349"}));
  EXPECT_EQ(g.Invalid, (std::vector<std::string>{"stuns:x.example.org", "http://bad", "turn:"}));
}

}  // namespace
}  // namespace quarvel::webrtc
