#include "relay/secrets.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "config/relay_url.h"
#include "crypto/base64.h"
#include "crypto/hash.h"
#include "logx/logx.h"
#include "util/quote.h"
#include "util/text.h"

namespace quarvel::relay {

namespace urls = boost::urls;

util::Result<std::string> NewSecret() {
  // If no random bytes can be had, the call fails; there is no other source to fall back on.
  auto bytes = crypto::RandomBytes(secretBytes);
  if (!bytes) return util::Fail(util::Wrap("generate relay secret", bytes.error()));
  return crypto::Base64Encode(crypto::Base64::kRawURL, *bytes);
}

std::string SecretHash(std::string_view secret) {
  return crypto::Base64Encode(crypto::Base64::kRawURL, crypto::Sha256(secret));
}

std::string PairingSecretLookupHash(std::string_view secret) {
  return crypto::Base64Encode(crypto::Base64::kRawURL,
                              crypto::Sha256Parts({"relay-lookup", "|", secret}));
}

bool isDevelopmentHost(std::string_view host) {
  // The start-up check holds the same host rule.
  return config::IsInsecureRelayHostAllowed(host);
}

namespace {

util::Status validateRelayURLShape(const urls::url_view& u) {
  if (!u.has_authority() || u.encoded_host().empty() || u.has_userinfo())
    return util::Fail("invalid relay url: expected scheme://host[:port]");
  // A lone "/" does no harm, because relayEndpoint replaces the path when the agent dials.
  if (!u.encoded_path().empty() && u.encoded_path() != "/")
    return util::Fail("invalid relay url: path is not allowed");
  if (u.has_query() || u.has_fragment())
    return util::Fail("invalid relay url: query and fragment are not allowed");
  return util::Ok();
}

}  // namespace

util::Status ValidateRelayURL(std::string_view raw) {
  std::string_view text = util::TrimSpace(raw);
  // The parsed view points into the caller's text and copies nothing, so it is used only within
  // this call.
  auto parsed = urls::parse_uri(text);
  if (!parsed) {
    // Text without a scheme (a bare host or path) parses as a reference: a scheme error.
    if (urls::parse_relative_ref(text)) return util::Fail("relay url must use ws:// or wss://");
    return util::Fail("invalid relay url: " + parsed.error().message());
  }
  const urls::url_view& u = *parsed;
  // "host:abc" reads as host "host:" and path "abc": a bad port, not a path.
  if (u.has_authority() && !u.encoded_path().empty() && !u.encoded_path().starts_with('/'))
    return util::Fail("invalid relay url: invalid port after host");
  const std::string scheme = util::ToLowerASCII(u.scheme());
  if (scheme != "wss" && scheme != "ws") return util::Fail("relay url must use ws:// or wss://");
  QUARVEL_TRY(validateRelayURLShape(u));
  // host_address gives an IPv6 host without its brackets: "[::1]" reaches the host rule as "::1".
  if (scheme == "ws" && !isDevelopmentHost(u.host_address()))
    return util::Fail("ws:// relay urls are allowed only for loopback or LAN hosts");
  return util::Ok();
}

util::Result<std::string> DecodePayloadBase64URL(std::string_view payload) {
  // Text that needs no padding, such as "YWJj", already succeeds here; the second attempt serves
  // text that ends in "=".
  if (auto raw = crypto::Base64Decode(crypto::Base64::kRawURL, payload)) return raw;
  return crypto::Base64Decode(crypto::Base64::kURL, payload);
}

namespace {

std::string auditValue(std::string_view v) {
  std::string_view t = util::TrimSpace(v);
  return t.empty() ? std::string("unknown") : std::string(t);
}

}  // namespace

void LogAuditEvent(const AuditEvent& e) {
  // The path is quoted so that spaces or quotes inside it still read as one field.
  logx::Info("relay.audit",
             "action={} result={} sessionID={} clientID={} deviceID={} streamID={} path={} "
             "errorCode={}",
             auditValue(e.Action), auditValue(e.Result), util::TrimSpace(e.SessionID),
             util::TrimSpace(e.ClientID), util::TrimSpace(e.DeviceID), e.StreamID,
             util::Quote(util::TrimSpace(e.Path)), util::TrimSpace(e.ErrorCode));
}

}  // namespace quarvel::relay
