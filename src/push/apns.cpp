/*
 * Sends alert notifications to iOS devices through APNs over HTTP/2. The factory loads a signing
 * key or checks a client certificate, and that choice fixes how each later request proves who it
 * is. A send builds the JSON body once, posts it, and tries a second time only if APNs calls the
 * provider token expired. The signed token is cached and shared by concurrent sends under a mutex.
 * Failures come back as error values, with the device token removed from transport errors.
 */
#include "push/apns.h"

#include <boost/json.hpp>

#include "crypto/base64.h"
#include "crypto/hash.h"
#include "crypto/key_files.h"
#include "platform/fs.h"
#include "util/json.h"
#include "util/text.h"
#include "util/url_escape.h"

namespace quarvel::push {

namespace {

// APNs accepts a provider token for an hour and refuses renewals within 20 minutes.
constexpr auto kProviderTokenLifetime = std::chrono::minutes(50);
// Added to the wall clock at each post: APNs may keep trying to reach an offline device for a day
// and then drops the notification.
constexpr auto kExpiration = std::chrono::hours(24);

// The request path begins with a slash, so one left at the end of the base URL would be doubled. "
// host// " becomes "host", and a string of slashes becomes empty.
std::string trimSlashes(std::string url) {
  url = util::TrimSpaceCopy(url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// The "reason" of an APNs error answer ({"reason":"BadDeviceToken"}), or "".
std::string reasonOf(const std::string& body) {
  // With an error code, parse reports a malformed body instead of throwing, so an HTML or empty
  // answer simply yields no reason.
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return "";
  const auto* r = v.as_object().if_contains("reason");
  return r && r->is_string() ? std::string(r->as_string()) : "";
}

}  // namespace

// Writes the data entries as top-level keys beside "aps", all in sorted order, so equal requests
// give equal bytes. For data a=1 and type=x the order is a, aps, type.
std::string BuildAPNsPayload(const NotificationRequest& req) {
  std::map<std::string, std::string> top;
  for (const auto& [k, v] : req.Data) {
    // Entries with an empty key or value are dropped.
    if (!k.empty() && !v.empty()) top[k] = v;
  }
  // Looks at the request, not at the filtered map: a "type" given as empty text was dropped above
  // but still blocks the default, so the payload then has no type.
  if (!req.Data.contains("type")) top["type"] = "action_needed";
  std::string out;
  util::json::Writer w(out);
  w.Char('{');
  bool apsWritten = false;
  bool first = true;
  auto writeAps = [&] {
    if (!first) w.Char(',');
    first = false;
    w.Key("aps");
    w.Raw("{\"alert\":{");
    w.Key("title");
    w.String(req.Title);
    w.Char(',');
    w.Key("body");
    w.String(req.Body);
    w.Raw("},\"badge\":1,\"sound\":\"default\"}");
    apsWritten = true;
  };
  for (const auto& [k, v] : top) {
    // The first key that sorts after "aps" triggers it, which puts it in its sorted place.
    if (!apsWritten && k > "aps") writeAps();
    if (k == "aps") continue;  // the notification's own key is never replaced by data
    if (!first) w.Char(',');
    first = false;
    w.Key(k);
    w.String(v);
  }
  // Reached when no key sorts after "aps", for example when the map is empty; the alert must be
  // written in any case.
  if (!apsWritten) writeAps();
  w.Char('}');
  return out;
}

// Builds a JWT: header and claims as unpadded URL-safe Base64 joined by a dot, then the signature.
util::Result<std::string> SignProviderToken(const crypto::P256PrivateKey& key,
                                            const std::string& keyID, const std::string& teamID,
                                            int64_t issuedAtUnix) {
  std::string header, claims;
  {
    util::json::Writer w(header);
    w.Raw("{\"alg\":\"ES256\",");
    w.Key("kid");
    w.String(keyID);
    w.Char('}');
  }
  {
    util::json::Writer w(claims);
    w.Char('{');
    w.Key("iss");
    w.String(teamID);
    w.Raw(",\"iat\":");
    w.Int(issuedAtUnix);
    w.Char('}');
  }
  const std::string signingInput = crypto::Base64Encode(crypto::Base64::kRawURL, header) + "." +
                                   crypto::Base64Encode(crypto::Base64::kRawURL, claims);
  // ES256 signs the SHA-256 digest of exactly these encoded bytes, so the same string is signed
  // and returned.
  QUARVEL_TRY_ASSIGN(std::string sig, crypto::P256SignDigest(key, crypto::Sha256(signingInput)));
  return signingInput + "." + crypto::Base64Encode(crypto::Base64::kRawURL, sig);
}

// Token mode. The clock is kept as a pointer and must outlive the service.
APNsService::APNsService(crypto::P256PrivateKey key, std::string keyID, std::string teamID,
                         std::string topic, std::string baseURL, const util::Clock& clock,
                         std::chrono::milliseconds requestTimeout)
    : key_(std::move(key)),
      keyID_(std::move(keyID)),
      teamID_(std::move(teamID)),
      topic_(std::move(topic)),
      baseURL_(trimSlashes(std::move(baseURL))),
      clock_(&clock),
      requestTimeout_(requestTimeout) {}

// Certificate mode: key_ stays empty, and that is what makes post() attach the certificate instead
// of a bearer token.
APNsService::APNsService(std::string certificatePath, std::string certificatePass,
                         std::string topic, std::string baseURL, const util::Clock& clock,
                         std::chrono::milliseconds requestTimeout)
    : certPath_(std::move(certificatePath)),
      certPass_(std::move(certificatePass)),
      topic_(std::move(topic)),
      baseURL_(trimSlashes(std::move(baseURL))),
      clock_(&clock),
      requestTimeout_(requestTimeout) {}

// Signs under the lock, so concurrent sends wait for one new token rather than each making their
// own. Returns "" without a key or when signing fails; a failure stores nothing, so the next call
// tries again.
std::string APNsService::ProviderToken() {
  if (!key_) return "";
  std::lock_guard lk(tokenMu_);
  const auto now = clock_->Steady();
  // Age is measured on the steady clock, so a change of system time cannot stretch it; the issue
  // time inside the token needs the wall clock. At 49 minutes the token is reused, at 50 it is
  // replaced.
  if (token_.empty() || now - tokenIssued_ >= kProviderTokenLifetime) {
    auto signed_ = SignProviderToken(key_, keyID_, teamID_, clock_->Now().UnixSeconds());
    if (!signed_) return "";
    token_ = std::move(*signed_);
    tokenIssued_ = now;
  }
  return token_;
}

void APNsService::dropProviderToken(const std::string& token) {
  std::lock_guard lk(tokenMu_);
  // Pushes that failed together with one token renew it once, not once each.
  if (token_ == token) token_.clear();
}

util::Result<util::HttpClientResponse> APNsService::post(const util::ContextPtr& ctx,
                                                         const NotificationRequest& req,
                                                         const std::string& body) {
  util::HttpClientRequest r;
  r.Method = "POST";
  // The token comes from the phone: escaped, it stays one path segment whatever it holds.
  r.URL = baseURL_ + "/3/device/" + util::EscapePathSegment(req.Token);
  // APNs speaks only HTTP/2. A plain http base URL has no TLS handshake in which to agree on it,
  // so the client must start with it directly.
  r.Version = util::HasPrefix(baseURL_, "http://") ? util::HttpVersion::kHTTP2PriorKnowledge
                                                   : util::HttpVersion::kHTTP2;
  r.Timeout = requestTimeout_;
  // 64 << 10 is 65536 bytes, ample for the short JSON error answers.
  r.MaxBody = 64 << 10;
  r.Body = body;
  r.Headers = {
      {"Content-Type", "application/json"},
      {"apns-topic", topic_},
      {"apns-priority", "10"},
      {"apns-expiration",
       std::to_string(clock_->Now().UnixSeconds() +
                      std::chrono::duration_cast<std::chrono::seconds>(kExpiration).count())},
      {"apns-push-type", "alert"},
  };
  if (key_) {
    const std::string token = ProviderToken();
    // Stops before any network traffic, as a request without a token would be refused.
    if (token.empty()) return util::Fail("sign provider token failed");
    r.Headers.emplace_back("authorization", "bearer " + token);
  } else {
    r.ClientCertP12Path = certPath_;
    r.ClientCertPassword = certPass_;
  }
  return http_.Do(ctx, r);
}

util::Status APNsService::SendNotification(const util::ContextPtr& ctx,
                                           const NotificationRequest& req) {
  if (req.Platform != "ios") {
    return util::Fail("APNsService only supports iOS platform, got: " + req.Platform);
  }
  const std::string body = BuildAPNsPayload(req);
  for (int attempt = 0;; ++attempt) {
    // Remembered so that only this token is dropped later; if another send has renewed it by then,
    // the comparison fails and the new one stays.
    const std::string token = key_ ? ProviderToken() : "";
    auto resp = post(ctx, req, body);
    if (!resp) {
      // The device token stays out of the text (it reaches log lines).
      std::string why = resp.error().Message();
      // The URL holds the escaped form, so that is the text to look for. An empty token is skipped
      // because there is nothing to hide and an empty search text has no useful match.
      if (!req.Token.empty()) {
        why = util::ReplaceAll(why, util::EscapePathSegment(req.Token), "<redacted>");
      }
      return util::Fail(util::Wrap("push notification", util::Error(why, resp.error().Kind())));
    }
    if (resp->Status == 200) return util::Ok();
    const std::string reason = reasonOf(resp->Body);
    // attempt == 0 limits this to one retry; a second expiry answer falls through to the error
    // below.
    if (reason == "ExpiredProviderToken" && key_ && attempt == 0) {
      dropProviderToken(token);
      continue;
    }
    return util::Fail("push failed: status=" + std::to_string(resp->Status) + " reason=" + reason);
  }
}

// Fails early on an unreadable key or certificate, so a bad configuration shows at start and not
// at the first push.
util::Result<std::shared_ptr<APNsService>> NewAPNsService(const APNsConfig& cfg, APNsOptions opts) {
  const util::Clock& clock = opts.Clock ? *opts.Clock : util::RealClock();
  std::string baseURL = opts.BaseURL;
  // A base URL given in the options wins over the Production switch.
  if (util::IsBlank(baseURL)) baseURL = cfg.Production ? kAPNsProductionURL : kAPNsSandboxURL;
  // When both a key and a certificate are configured, the key is used and the certificate is never
  // read.
  if (!cfg.AuthKeyPath.empty()) {
    auto key = [&]() -> util::Result<crypto::P256PrivateKey> {
      QUARVEL_TRY_ASSIGN(std::string pem, platform::ReadFile(cfg.AuthKeyPath));
      return crypto::ParseP256PrivateKeyPEM(pem);
    }();
    if (!key) return util::Fail(util::Wrap("load auth key", key.error()));
    return std::make_shared<APNsService>(std::move(*key), cfg.KeyID, cfg.TeamID, cfg.Topic,
                                         std::move(baseURL), clock, opts.RequestTimeout);
  }
  if (cfg.CertificatePath.empty()) {
    return util::Fail("either AuthKeyPath or CertificatePath must be provided");
  }
  // The bytes read here serve the check alone. The service keeps the path and hands it to the HTTP
  // client with each request, so the file has to stay in place.
  auto checked = [&]() -> util::Status {
    QUARVEL_TRY_ASSIGN(std::string der, platform::ReadFile(cfg.CertificatePath));
    return crypto::CheckPKCS12(der, cfg.CertificatePass);
  }();
  if (!checked) return util::Fail(util::Wrap("load certificate", checked.error()));
  return std::make_shared<APNsService>(cfg.CertificatePath, cfg.CertificatePass, cfg.Topic,
                                       std::move(baseURL), clock, opts.RequestTimeout);
}

}  // namespace quarvel::push
