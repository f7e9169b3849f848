#pragma once
// The network side of WebRTC mirroring, as pure functions: the ICE servers the phone sends with
// its offer become the peer connection's server list; a TURN server on a public address makes
// the server side use relay candidates only; the candidates of an SDP text are counted for the
// progress messages; and the list is put into the form GStreamer's webrtcbin takes (one STUN
// URL, TURN URLs with the credentials inside).

#include <string>
#include <string_view>
#include <vector>

#include "protocol/records.h"

namespace quarvel::webrtc {

// One ICE server of the peer connection: its URLs, user name and password credential.
struct ICEServer {
  std::vector<std::string> URLs{};
  std::string Username{};
  std::string Credential{};
  bool operator==(const ICEServer&) const = default;
};

// Trims URLs, user name and credential; drops blank URLs and servers left without one.
std::vector<ICEServer> buildICEServers(const std::vector<protocol::WebRTCIceServer>& configs);
// True when one raw URL is a TURN URL on a likely public host.
bool shouldForceRelay(const std::vector<protocol::WebRTCIceServer>& configs);
bool isTurnURL(std::string_view rawURL);
// The host of a turn(s)/stun(s) URL as written (brackets of an IPv6 literal removed), or empty.
std::string iceURLHost(std::string_view rawURL);
// DNS names count as public except localhost and *.local; IP literals unless loopback, private,
// link-local unicast or link-local multicast.
bool isLikelyPublicHost(std::string_view rawHost);

struct sdpCandidateSummary {
  int Host = 0;
  int Srflx = 0;
  int Prflx = 0;
  int Relay = 0;
  int UDP = 0;
  int TCP = 0;
  bool operator==(const sdpCandidateSummary&) const = default;
  // "host=%d srflx=%d prflx=%d relay=%d udp=%d tcp=%d"
  std::string String() const;
};

sdpCandidateSummary summarizeSDPCandidates(std::string_view sdp);

// The servers in webrtcbin's terms. webrtcbin has a single "stun-server" property, so the first
// STUN URL is taken and every further one is listed in IgnoredStun; TURN URLs go to
// "add-turn-server" as turn(s)://user:pass@host:port?transport=… with the user name and
// credential percent-encoded. A URL without a port gets its scheme's standard one (3478, turns
// 5349). stuns: URLs (the ICE agent has no STUN over TLS), URLs of another scheme and URLs
// without a host are listed in Invalid.
struct GstICEServers {
  std::string StunServer{};
  std::vector<std::string> TurnServers{};
  std::vector<std::string> IgnoredStun{};
  std::vector<std::string> Invalid{};
  bool operator==(const GstICEServers&) const = default;
};
GstICEServers toGstICEServers(const std::vector<ICEServer>& servers);

// Percent-encodes everything but RFC 3986's unreserved characters (for the user-info part).
std::string percentEncodeUserInfo(std::string_view s);

}  // namespace quarvel::webrtc
