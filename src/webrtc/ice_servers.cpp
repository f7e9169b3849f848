#include "webrtc/ice_servers.h"

#include <fmt/format.h>

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <array>
#include <cstdint>
#include <cstring>

#include "util/text.h"

namespace quarvel::webrtc {

std::vector<ICEServer> buildICEServers(const std::vector<protocol::WebRTCIceServer>& configs) {
  std::vector<ICEServer> out;
  for (const auto& c : configs) {
    ICEServer s;
    for (const auto& u : c.URLs) {
      auto t = util::TrimSpace(u);
      if (!t.empty()) s.URLs.emplace_back(t);
    }
    if (s.URLs.empty()) continue;
    s.Username = util::TrimSpaceCopy(c.Username);
    s.Credential = util::TrimSpaceCopy(c.Credential);
    out.push_back(std::move(s));
  }
  return out;
}

bool shouldForceRelay(const std::vector<protocol::WebRTCIceServer>& configs) {
  for (const auto& c : configs)
    for (const auto& u : c.URLs)
      if (isTurnURL(u) && isLikelyPublicHost(iceURLHost(u))) return true;
  return false;
}

bool isTurnURL(std::string_view rawURL) {
  auto lower = util::ToLower(util::TrimSpace(rawURL));
  return util::HasPrefix(lower, "turn:") || util::HasPrefix(lower, "turns:");
}

namespace {

constexpr std::array<std::string_view, 4> kSchemes{"turns:", "turn:", "stuns:", "stun:"};

// The scheme (lower case, without the colon) and the text after it, trimmed, letters as received.
bool splitScheme(std::string_view rawURL, std::string* scheme, std::string_view* rest) {
  auto url = util::TrimSpace(rawURL);
  auto lower = util::ToLowerASCII(url);
  for (auto s : kSchemes) {
    if (util::HasPrefix(lower, s)) {
      *scheme = std::string(s.substr(0, s.size() - 1));
      *rest = url.substr(s.size());
      return true;
    }
  }
  return false;
}

std::string_view stripSlashes(std::string_view rest) {
  if (util::HasPrefix(rest, "//")) rest.remove_prefix(2);
  return rest;
}

std::string hostOf(std::string_view rest) {
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (util::HasPrefix(rest, "[")) {
    if (auto close = rest.find(']'); close != std::string_view::npos)
      return std::string(rest.substr(1, close - 1));
    auto first = rest.find_first_not_of("[]");
    if (first == std::string_view::npos) return {};
    auto last = rest.find_last_not_of("[]");
    return std::string(rest.substr(first, last - first + 1));
  }
  auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return std::string(rest);
  return std::string(rest.substr(0, colon));
}

bool inPrefix(const uint8_t* ip, const uint8_t* net, int bits) {
  int full = bits / 8;
  if (std::memcmp(ip, net, full) != 0) return false;
  int restBits = bits % 8;
  if (restBits == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xFF << (8 - restBits));
  return (ip[full] & mask) == (net[full] & mask);
}

bool privateV4(const uint8_t* a) {
  return a[0] == 127 ||                            // loopback
         a[0] == 10 ||                             // RFC 1918
         (a[0] == 172 && (a[1] & 0xF0) == 16) ||   // RFC 1918
         (a[0] == 192 && a[1] == 168) ||           // RFC 1918
         (a[0] == 169 && a[1] == 254) ||           // link-local unicast
         (a[0] == 224 && a[1] == 0 && a[2] == 0);  // link-local multicast
}

}  // namespace

std::string iceURLHost(std::string_view rawURL) {
  std::string scheme;
  std::string_view rest;
  if (!splitScheme(rawURL, &scheme, &rest)) return {};
  return hostOf(stripSlashes(rest));
}

bool isLikelyPublicHost(std::string_view rawHost) {
  auto host = util::ToLower(util::TrimSpace(rawHost));
  if (host.empty() || host == "localhost" || host == "127.0.0.1" || host == "::1") return false;
  if (util::HasSuffix(host, ".local")) return false;
  uint8_t v4[4];
  if (inet_pton(AF_INET, host.c_str(), v4) == 1) return !privateV4(v4);
  uint8_t v6[16];
  if (inet_pton(AF_INET6, host.c_str(), v6) != 1) return true;  // a DNS name
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(v6, kMapped, 12) == 0) return !privateV4(v6 + 12);
  static constexpr uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr uint8_t kULA[16] = {0xFC};
  static constexpr uint8_t kLinkLocal[16] = {0xFE, 0x80};
  if (std::memcmp(v6, kLoopback, 16) == 0) return false;
  if (inPrefix(v6, kULA, 7) || inPrefix(v6, kLinkLocal, 10)) return false;
  if (v6[0] == 0xFF && (v6[1] & 0x0F) == 0x02) return false;  // link-local scope multicast
  return true;
}

std::string sdpCandidateSummary::String() const {
  return fmt::format("host={} srflx={} prflx={} relay={} udp={} tcp={}", Host, Srflx, Prflx, Relay,
                     UDP, TCP);
}

sdpCandidateSummary summarizeSDPCandidates(std::string_view sdp) {
  sdpCandidateSummary s;
  for (auto raw : util::Split(sdp, "\n")) {
    auto line = util::TrimSpace(raw);
    if (util::HasPrefix(line, "a=candidate:"))
      line.remove_prefix(2);
    else if (!util::HasPrefix(line, "candidate:"))
      continue;
    auto fields = util::Fields(line);
    if (fields.size() < 8) continue;
    auto transport = util::ToLower(util::TrimSpace(fields[2]));
    if (transport == "udp")
      ++s.UDP;
    else if (transport == "tcp" || transport == "ssltcp")
      ++s.TCP;
    std::string type;
    for (size_t i = 6; i + 1 < fields.size(); ++i) {
      if (util::EqualFold(fields[i], "typ")) {
        type = util::ToLower(util::TrimSpace(fields[i + 1]));
        break;
      }
    }
    if (type == "host")
      ++s.Host;
    else if (type == "srflx")
      ++s.Srflx;
    else if (type == "prflx")
      ++s.Prflx;
    else if (type == "relay")
      ++s.Relay;
  }
  return s;
}

std::string percentEncodeUserInfo(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

GstICEServers toGstICEServers(const std::vector<ICEServer>& servers) {
  GstICEServers out;
  for (const auto& server : servers) {
    for (const auto& url : server.URLs) {
      std::string scheme;
      std::string_view rest;
      if (!splitScheme(url, &scheme, &rest) || hostOf(stripSlashes(rest)).empty()) {
        out.Invalid.push_back(url);
        continue;
      }
      rest = stripSlashes(rest);
      std::string_view query;
      if (auto q = rest.find('?'); q != std::string_view::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
      }
      // A port is needed by the ICE agent; the schemes' standard ones when none is given.
      std::string hostPort(rest);
      bool hasPort = util::HasPrefix(rest, "[") ? rest.find("]:") != std::string_view::npos
                                                : rest.find(':') != std::string_view::npos;
      if (!hasPort) hostPort += scheme == "turns" ? ":5349" : ":3478";
      if (scheme == "stuns") {  // the ICE agent speaks STUN over UDP only
        out.Invalid.push_back(url);
        continue;
      }
      if (scheme == "stun") {
        if (out.StunServer.empty())
          out.StunServer = "stun://" + hostPort;
        else
          out.IgnoredStun.push_back(url);
        continue;
      }
      std::string turn = scheme + "://" + percentEncodeUserInfo(server.Username) + ":" +
                         percentEncodeUserInfo(server.Credential) + "@" + hostPort;
      if (!query.empty()) turn += "?" + std::string(query);
      out.TurnServers.push_back(std::move(turn));
    }
  }
  return out;
}

}  // namespace quarvel::webrtc
