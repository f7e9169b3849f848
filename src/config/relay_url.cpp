#include "config/relay_url.h"

#include <array>
#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>
#include <cstdint>

#include "util/quote.h"
#include "util/text.h"

namespace quarvel::config {

namespace {

namespace urls = boost::urls;

bool ipv4Allowed(const std::array<unsigned char, 4>& b) {
  if (b[0] == 127) return true;                         // loopback
  if (b[0] == 10) return true;                          // private
  if (b[0] == 172 && (b[1] & 0xf0) == 16) return true;  // private 172.16.0.0/12
  if (b[0] == 192 && b[1] == 168) return true;          // private
  if (b[0] == 169 && b[1] == 254) return true;          // link-local unicast
  return false;
}

bool ipv6Allowed(const urls::ipv6_address& a) {
  auto b = a.to_bytes();
  if (a.is_v4_mapped()) return ipv4Allowed({b[12], b[13], b[14], b[15]});
  if (a.is_loopback()) return true;                        // ::1
  if ((b[0] & 0xfe) == 0xfc) return true;                  // private fc00::/7
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // link-local fe80::/10
  std::string text = a.to_string();
  return util::HasPrefix(text, "fc") || util::HasPrefix(text, "fd");
}

util::Status validateRelayURLShape(std::string_view raw, const urls::url_view& u) {
  if (!u.has_authority() || u.encoded_host().empty() || u.has_userinfo()) {
    return util::Fail("invalid relay url " + util::Quote(raw) + ": expected scheme://host[:port]");
  }
  if (!u.encoded_path().empty() && u.encoded_path() != "/") {
    return util::Fail("invalid relay url " + util::Quote(raw) + ": path is not allowed");
  }
  if (!u.encoded_query().empty() || !u.encoded_fragment().empty()) {
    return util::Fail("invalid relay url " + util::Quote(raw) +
                      ": query and fragment are not allowed");
  }
  return util::Ok();
}

util::Status validateInsecureRelayURL(const urls::url_view& u) {
  if (!IsInsecureRelayHostAllowed(u.host_address())) {
    return util::Fail("ws:// relay urls are allowed only for loopback or LAN hosts");
  }
  return util::Ok();
}

}  // namespace

bool IsInsecureRelayHostAllowed(std::string_view host) {
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  std::string h = util::ToLower(host);
  if (h == "localhost") return true;
  if (auto v4 = urls::parse_ipv4_address(h)) return ipv4Allowed(v4->to_bytes());
  if (auto v6 = urls::parse_ipv6_address(h)) return ipv6Allowed(*v6);
  return false;
}

util::Status ValidateRelayURL(std::string_view raw) {
  std::string_view text = util::TrimSpace(raw);
  auto parsed = urls::parse_uri(text);
  if (!parsed) {
    // Text without a scheme (a bare host or path) is a scheme error, not a parse error.
    if (urls::parse_relative_ref(text)) return util::Fail("relay url must use ws:// or wss://");
    return util::Fail("invalid relay url " + util::Quote(raw) + ": " + parsed.error().message());
  }
  const urls::url_view& u = *parsed;
  // The parser reads "host:abc" as host "host:" followed by the path "abc"; that is a bad port.
  if (u.has_authority() && !u.encoded_path().empty() && !u.encoded_path().starts_with('/')) {
    return util::Fail("invalid relay url " + util::Quote(raw) + ": invalid port after host");
  }
  std::string scheme = util::ToLowerASCII(u.scheme());
  if (scheme == "wss") return validateRelayURLShape(raw, u);
  if (scheme == "ws") {
    if (auto st = validateRelayURLShape(raw, u); !st) return st;
    return validateInsecureRelayURL(u);
  }
  return util::Fail("relay url must use ws:// or wss://");
}

std::string StripURLUserInfo(std::string_view url) {
  // The authority starts after "scheme://" or a leading "//" (else at the start of the text)
  // and ends at the first "/", "?" or "#"; user information is everything up to its last "@".
  size_t start = 0;
  size_t i = 0;
  while (i < url.size() && (std::isalnum(static_cast<unsigned char>(url[i])) || url[i] == '+' ||
                            url[i] == '-' || url[i] == '.')) {
    ++i;
  }
  if (i > 0 && url.substr(i, 3) == "://") {
    start = i + 3;
  } else if (url.substr(0, 2) == "//") {
    start = 2;
  }
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out.append(url.substr(start + at + 1));
  return out;
}

}  // namespace quarvel::config
