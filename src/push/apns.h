#pragma once
// The Apple Push Notification service client: HTTP/2 requests to APNs, authenticated by a
// provider token (an ES256 JWT signed with the team's ".p8" key) or by a TLS client certificate
// (PKCS#12 with its password).
//
// A provider token is kept and reused: APNs refuses tokens renewed more often than every 20
// minutes ("TooManyProviderTokenUpdates") and expires them after an hour. The service makes a
// new one after 50 minutes, and once at once when APNs answers "ExpiredProviderToken".

#include <memory>
#include <mutex>
#include <string>

#include "crypto/p256.h"
#include "push/service.h"
#include "util/clock.h"
#include "util/http_client.h"

namespace quarvel::push {

inline constexpr const char* kAPNsProductionURL = "https://api.push.apple.com";
inline constexpr const char* kAPNsSandboxURL = "https://api.sandbox.push.apple.com";

struct APNsConfig {
  std::string CertificatePath;
  std::string CertificatePass;
  std::string AuthKeyPath;
  std::string KeyID;
  std::string TeamID;
  std::string Topic;
  bool Production = false;
};

// How the client reaches APNs. Production code leaves everything empty.
struct APNsOptions {
  // Replaces the production or sandbox endpoint (a test server). An "http://" address is spoken
  // to in HTTP/2 without TLS (h2c).
  std::string BaseURL;
  const util::Clock* Clock = nullptr;  // the real clock when null
  // The limit of one request beside the caller's context.
  std::chrono::milliseconds RequestTimeout{20000};
};

class APNsService final : public Service {
 public:
  // Token authentication.
  APNsService(crypto::P256PrivateKey key, std::string keyID, std::string teamID, std::string topic,
              std::string baseURL, const util::Clock& clock,
              std::chrono::milliseconds requestTimeout);
  // Certificate authentication.
  APNsService(std::string certificatePath, std::string certificatePass, std::string topic,
              std::string baseURL, const util::Clock& clock,
              std::chrono::milliseconds requestTimeout);

  util::Status SendNotification(const util::ContextPtr& ctx,
                                const NotificationRequest& req) override;

  const std::string& BaseURL() const { return baseURL_; }
  // The provider token the next push carries (token authentication only), made when none is kept
  // or the kept one is 50 minutes old.
  std::string ProviderToken();

 private:
  util::Result<util::HttpClientResponse> post(const util::ContextPtr& ctx,
                                              const NotificationRequest& req,
                                              const std::string& body);
  void dropProviderToken(const std::string& token);

  const crypto::P256PrivateKey key_;
  const std::string keyID_, teamID_;
  const std::string certPath_, certPass_;
  const std::string topic_;
  const std::string baseURL_;
  const util::Clock* clock_;
  const std::chrono::milliseconds requestTimeout_;
  // No connection is kept between pushes: libcurl 7.88 fails a second request on a kept
  // HTTP/2 connection without TLS ("Error in the HTTP2 framing layer").
  util::HttpClientPool http_{0};

  std::mutex tokenMu_;  // guards token_ and tokenIssued_
  std::string token_;
  std::chrono::steady_clock::time_point tokenIssued_{};
};

// The service for a configuration; the endpoint is production when Production is set, else the
// sandbox, unless the options name another.
util::Result<std::shared_ptr<APNsService>> NewAPNsService(const APNsConfig& cfg,
                                                          APNsOptions opts = {});

// The APNs JSON payload: "aps" with the alert's title and body, badge 1 and sound "default";
// beside it every Data entry whose key and value are both non-empty, and "type" =
// "action_needed" when Data has no "type" key at all. Keys in ascending order.
std::string BuildAPNsPayload(const NotificationRequest& req);

// An ES256 JWT: header {"alg":"ES256","kid":keyID}, claims {"iss":teamID,"iat":issuedAt}, the
// signature raw r||s, each part base64url without padding.
util::Result<std::string> SignProviderToken(const crypto::P256PrivateKey& key,
                                            const std::string& keyID, const std::string& teamID,
                                            int64_t issuedAtUnix);

}  // namespace quarvel::push
