// The Apple push client against an HTTP/2 server of ours on loopback (h2c).
#include "push/apns.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <boost/json.hpp>
#include <set>
#include <thread>

#include "crypto/base64.h"
#include "crypto/hash.h"
#include "support/h2c_server.h"
#include "support/temp_dir.h"
#include "util/text.h"

namespace quarvel::push {
namespace {

using testing::H2cAnswer;
using testing::H2cRequest;
using testing::H2cServer;

// Unix seconds at which each fixture's fake clock starts; the expected apns-expiration and iat
// values below are worked out from it.
constexpr int64_t kNow = 1'700'000'000;

// Members are built in this order, and the service's initializer reads the three above it, so it
// must stay last. It is also destroyed first, before the clock it holds a pointer to.
struct pushFixture {
  crypto::P256PrivateKey key = *crypto::GenerateP256Key();
  util::FakeClock clock{util::Time::Unix(kNow)};
  H2cServer apns;
  // The added slash lets the exact path check in the first test also show that a trailing slash on
  // the base URL is not doubled in the request path.
  std::shared_ptr<APNsService> service =
      std::make_shared<APNsService>(key, "KEY123", "TEAM456", "com.example.app", apns.URL() + "/",
                                    clock, std::chrono::seconds(5));
};

NotificationRequest iosRequest() {
  NotificationRequest r;
  r.Token = "a1b2c3";
  r.Platform = "ios";
  r.Title = "Quarvel";
  r.Body = "AI 助手需要你确认权限";
  r.Data = {{"sessionId", "s-1"}, {"eventType", "prompt_request"}, {"blockingKind", ""}};
  return r;
}

// After a failed decode the test is marked failed, but parsing goes on with "{}", so the caller
// gets an empty object instead of reading a missing value.
boost::json::object decodePart(const std::string& part) {
  auto raw = crypto::Base64Decode(crypto::Base64::kRawURL, part);
  EXPECT_TRUE(raw) << part;
  return boost::json::parse(raw.value_or("{}")).as_object();
}

// Checks the JWT's signature with the public key; its header and claims.
std::pair<boost::json::object, boost::json::object> verifiedJWT(const std::string& jwt,
                                                                const crypto::P256PublicKey& pub) {
  // The signature covers the first two parts as received, still encoded and joined by a dot.
  // Decoding and serializing them again could change bytes and break the check.
  auto parts = util::Split(jwt, ".");
  EXPECT_EQ(parts.size(), 3u) << jwt;
  // EXPECT_EQ does not stop the function, so this return keeps the indexing below inside the
  // vector.
  if (parts.size() != 3) return {};
  const std::string input = std::string(parts[0]) + "." + std::string(parts[1]);
  auto sig = crypto::Base64Decode(crypto::Base64::kRawURL, parts[2]);
  EXPECT_TRUE(sig && crypto::P256VerifyDigest(pub, crypto::Sha256(input), *sig)) << jwt;
  return {decodePart(std::string(parts[0])), decodePart(std::string(parts[1]))};
}

TEST(APNsClient, SendsOneRequestAsAPNsExpects) {
  pushFixture f;
  ASSERT_TRUE(f.service->SendNotification(util::Background(), iosRequest()));
  auto got = f.apns.Requests();
  ASSERT_EQ(got.size(), 1u);
  const H2cRequest& r = got[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/3/device/a1b2c3");
  EXPECT_EQ(r.headers.at("apns-topic"), "com.example.app");
  EXPECT_EQ(r.headers.at("apns-priority"), "10");
  // The push expires a day after the clock's time: 1700000000 + 86400 = 1700086400.
  EXPECT_EQ(r.headers.at("apns-expiration"), std::to_string(kNow + 24 * 3600));
  EXPECT_EQ(r.headers.at("apns-push-type"), "alert");
  // The data keys beside "aps" in key order, the blank one left out, "type" added.
  EXPECT_EQ(r.body,
            R"({"aps":{"alert":{"title":"Quarvel","body":"AI 助手需要你确认权限"},"badge":1,)"
            R"("sound":"default"},"eventType":"prompt_request","sessionId":"s-1",)"
            R"("type":"action_needed"})");
  // Boost.JSON keeps members in the order they were parsed, so comparing the serialized text pins
  // the order of the JWT's keys as well as their values.
  auto [header, claims] = verifiedJWT(r.BearerToken(), f.key.Public());
  EXPECT_EQ(boost::json::serialize(header), R"({"alg":"ES256","kid":"KEY123"})");
  EXPECT_EQ(boost::json::serialize(claims), R"({"iss":"TEAM456","iat":1700000000})");
}

TEST(APNsClient, PayloadKeepsAGivenTypeAndTheNotificationsOwnKey) {
  NotificationRequest r = iosRequest();
  // "aps" must not replace the notification's own object, an empty key is dropped although it has
  // a value, and "<&>" must come through without HTML-style escaping.
  r.Data = {{"type", "error"}, {"aps", "x"}, {"zeta", "<&>"}, {"", "v"}};
  EXPECT_EQ(BuildAPNsPayload(r),
            R"({"aps":{"alert":{"title":"Quarvel","body":"AI 助手需要你确认权限"},"badge":1,)"
            R"("sound":"default"},"type":"error","zeta":"<&>"})");
  // A "type" key with an empty value is left out and adds no default either.
  r.Data = {{"type", ""}};
  // The search covers the whole payload, which works because neither the title nor the body
  // contains "type".
  EXPECT_FALSE(util::Contains(BuildAPNsPayload(r), "type"));
}

TEST(APNsClient, FailuresAndTheirTexts) {
  pushFixture f;
  NotificationRequest android = iosRequest();
  android.Platform = "android";
  auto st = f.service->SendNotification(util::Background(), android);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "APNsService only supports iOS platform, got: android");
  // The platform is checked before anything is sent, so the server has seen no request.
  EXPECT_TRUE(f.apns.Requests().empty());

  f.apns.Script([](const H2cRequest&) { return H2cAnswer{400, R"({"reason":"BadDeviceToken"})"}; });
  st = f.service->SendNotification(util::Background(), iosRequest());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "push failed: status=400 reason=BadDeviceToken");

  // A token from the phone stays one path segment.
  NotificationRequest odd = iosRequest();
  odd.Token = "../../x?y";
  (void)f.service->SendNotification(util::Background(), odd);
  // Each "/" becomes %2F and "?" becomes %3F, while the dots stay. Left raw, the token would climb
  // out of /3/device/ and start a query string.
  EXPECT_EQ(f.apns.Requests().back().path, "/3/device/..%2F..%2Fx%3Fy");

  std::string deadURL;
  {
    // The server lives just for this block, so its address has no listener of ours when the push
    // is sent. The URL is copied out first.
    H2cServer gone;
    deadURL = gone.URL();
  }
  APNsService dead(f.key, "K", "T", "topic", deadURL, f.clock, std::chrono::seconds(5));
  st = dead.SendNotification(util::Background(), iosRequest());
  ASSERT_FALSE(st);
  // The device token is replaced by <redacted> in the error text. Just the prefix is compared,
  // because the rest is the transport's own wording.
  EXPECT_TRUE(util::HasPrefix(st.error().Message(),
                              "push notification: Post " + deadURL + "/3/device/<redacted>: "))
      << st.error().Message();
}

TEST(APNsClient, KeepsOneProviderTokenForFiftyMinutes) {
  pushFixture f;
  // The pushes go out at 0, 30, ... 570 seconds, and the last Advance leaves the clock at 600.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(f.service->SendNotification(util::Background(), iosRequest()));
    f.clock.Advance(std::chrono::seconds(30));
  }
  // 51 minutes less the 600 seconds already gone is 2460, so the clock now stands 3060 seconds
  // after the start, past the 50-minute limit.
  f.clock.Advance(std::chrono::minutes(51) - std::chrono::seconds(600));
  ASSERT_TRUE(f.service->SendNotification(util::Background(), iosRequest()));
  auto got = f.apns.Requests();
  ASSERT_EQ(got.size(), 21u);
  std::set<std::string> first;
  for (int i = 0; i < 20; ++i) first.insert(got[i].BearerToken());
  EXPECT_EQ(first.size(), 1u);
  EXPECT_NE(got[20].BearerToken(), got[0].BearerToken());
  auto [header, claims] = verifiedJWT(got[20].BearerToken(), f.key.Public());
  // The new token is stamped with the time of the push that needed it: 1700000000 + 3060 =
  // 1700003060.
  EXPECT_EQ(claims.at("iat").as_int64(), kNow + 51 * 60);
}

TEST(APNsClient, RenewsAnExpiredProviderTokenOnce) {
  pushFixture f;
  ASSERT_TRUE(f.service->SendNotification(util::Background(), iosRequest()));
  // The renewed token gets another iat and so must differ from the first. One minute is far below
  // the 50 at which age alone would replace the kept token.
  f.clock.Advance(std::chrono::minutes(1));
  f.apns.Script([](const H2cRequest&) {
    return H2cAnswer{403, R"({"reason":"ExpiredProviderToken"})"};
  });
  // The script refuses the retry as well, so the second 403 comes back to the caller instead of
  // starting another round.
  auto st = f.service->SendNotification(util::Background(), iosRequest());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "push failed: status=403 reason=ExpiredProviderToken");
  auto got = f.apns.Requests();
  ASSERT_EQ(got.size(), 3u);  // the refused push was tried again once, with a new token
  // The second push still carried the kept token; the refusal, not its age, led to the new one.
  EXPECT_EQ(got[1].BearerToken(), got[0].BearerToken());
  EXPECT_NE(got[2].BearerToken(), got[1].BearerToken());
}

TEST(APNsClient, ManyThreadsShareTheClient) {
  pushFixture f;
  std::vector<std::thread> threads;
  // Atomic because eight threads add to it; the checks run on the main thread after the joins,
  // when 8 * 5 = 40 pushes are done.
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        if (f.service->SendNotification(util::Background(), iosRequest())) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 40);
  std::set<std::string> tokens;
  for (const auto& r : f.apns.Requests()) tokens.insert(r.BearerToken());
  // The fake clock stands still, so one token has to serve all 40 pushes. Threads that each signed
  // a first token could show up here as a second one.
  EXPECT_EQ(tokens.size(), 1u);
}

// A self-signed certificate and its key as a PKCS#12 bundle under a password.
std::string makePKCS12(const std::string& password) {
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, pkey);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("push test"), -1, -1, 0);
  // Issuer equal to subject, together with the signature by the certificate's own key, makes it
  // self-signed. Signing comes last because the signature covers the fields set before it.
  X509_set_issuer_name(cert, name);
  X509_sign(cert, pkey, EVP_sha256());
  // The null means no further CA certificates, and the zeros select OpenSSL's default ciphers and
  // iteration counts.
  PKCS12* p12 = PKCS12_create(password.c_str(), "push", pkey, cert, nullptr, 0, 0, 0, 0, 0);
  // With a null pointer i2d_PKCS12 allocates the buffer itself, hence the OPENSSL_free below. The
  // bytes are binary and may hold zeros, so the string is built with an explicit length.
  unsigned char* der = nullptr;
  int len = i2d_PKCS12(p12, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  PKCS12_free(p12);
  X509_free(cert);
  EVP_PKEY_free(pkey);
  return out;
}

TEST(APNsClient, NewAPNsServiceLoadsKeysAndCertificates) {
  testing::TempDir dir;
  auto key = *crypto::GenerateP256Key();
  const std::string keyPath = dir.Write("AuthKey.p8", *crypto::P256PrivateKeyToPEM(key));
  const std::string p12Path = dir.Write("push.p12", makePKCS12("s3cret"));
  const std::string junkPath = dir.Write("junk.p8", "not a key");

  auto keyCfg = [](std::string path, bool production = false) {
    APNsConfig c;
    c.AuthKeyPath = std::move(path);
    c.KeyID = "K";
    c.TeamID = "T";
    c.Topic = "t";
    c.Production = production;
    return c;
  };
  auto certCfg = [](std::string path, std::string pass) {
    APNsConfig c;
    c.CertificatePath = std::move(path);
    c.CertificatePass = std::move(pass);
    return c;
  };
  struct Case {
    std::string name;
    APNsConfig cfg;
    std::string wantErrPrefix;  // empty: success
    std::string wantURL;
  } cases[] = {
      {"p8 sandbox", keyCfg(keyPath), "", kAPNsSandboxURL},
      {"p8 production", keyCfg(keyPath, true), "", kAPNsProductionURL},
      {"missing key file", keyCfg(dir.File("none.p8")), "load auth key: ", ""},
      {"not a key", keyCfg(junkPath), "load auth key: ", ""},
      {"nothing", APNsConfig{}, "either AuthKeyPath or CertificatePath must be provided", ""},
      {"certificate", certCfg(p12Path, "s3cret"), "", kAPNsSandboxURL},
      {"wrong password", certCfg(p12Path, "wrong"), "load certificate: ", ""},
  };
  // Keys and bundles are opened while the service is built, so a bad file or password fails here
  // and not at the first push. Error texts are compared by prefix, since what follows depends on
  // the cause.
  for (const auto& c : cases) {
    auto s = NewAPNsService(c.cfg);
    if (c.wantErrPrefix.empty()) {
      ASSERT_TRUE(s) << c.name << ": " << s.error().Message();
      EXPECT_EQ((*s)->BaseURL(), c.wantURL) << c.name;
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_TRUE(util::HasPrefix(s.error().Message(), c.wantErrPrefix))
          << c.name << ": " << s.error().Message();
    }
  }
  // A key loaded from its file signs tokens that its public key verifies.
  H2cServer apns;
  APNsOptions opts;
  // The test server's address takes the place of the sandbox URL; Clock stays null, so this token
  // is stamped with real time.
  opts.BaseURL = apns.URL();
  auto s = NewAPNsService(keyCfg(keyPath), opts);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->SendNotification(util::Background(), iosRequest()));
  // The returned header and claims are not needed; the expectations inside verifiedJWT do the
  // checking.
  verifiedJWT(apns.Requests().at(0).BearerToken(), key.Public());
}

}  // namespace
}  // namespace quarvel::push
