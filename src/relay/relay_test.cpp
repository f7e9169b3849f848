/*
 * Checks the relay helpers: route allowlists and the stream check built on them, the relay URL
 * rules, secrets and their hashes, payload decoding, the audit line and the download root. Most
 * tests are tables in which a row pairs inputs with the exact value or message expected and one
 * loop runs them all, so rewording an error breaks its row. ASSERT guards the places that go on to
 * read a result's value or error, because a result holds one or the other. The download root test
 * works on real folders and a symbolic link in a temporary directory.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "crypto/base64.h"
#include "crypto/hash.h"
#include "relay/download_root.h"
#include "relay/route_policy.h"
#include "relay/secrets.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/text.h"

namespace quarvel::relay {
namespace {

using Rules = std::vector<RouteRule>;

// Runs good input through the parser and compares both lists, since each blank list falls back to
// its own default whatever the other one holds.
TEST(SelectedRoutePolicy, ParsesAllowlists) {
  struct Case {
    std::string name, http, ws;
    Rules wantHTTP, wantWS;
  };
  // These repeat the built-in allowlists by hand, order included, because the vectors compare
  // element by element. A change to the defaults has to be made here too.
  const Rules defHTTP{{"GET", "/healthz"}, {"GET", "/version"}, {"GET", "/download"}};
  const Rules defWS{{"GET", "/ws"}};
  const std::vector<Case> cases = {
      {"blank lists take the defaults", "", " \t ", defHTTP, defWS},
      {"lower case and a trailing slash", "get:/download/", "", {{"GET", "/download"}}, defWS},
      {"empty parts are skipped",
       " get:/a ,, ,Post:/b,",
       "GET:/ws",
       {{"GET", "/a"}, {"POST", "/b"}},
       defWS},
      {"only commas allow nothing", ",,", ",", {}, {}},
      {"slashes only clean to the empty path", "GET://", "", {{"GET", ""}}, defWS},
  };
  for (const auto& c : cases) {
    auto got = SelectedRoutePolicyFromAllowlists(c.http, c.ws);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->HTTPAllowedRoutes, c.wantHTTP) << c.name;
    EXPECT_EQ(got->WSAllowedRoutes, c.wantWS) << c.name;
    EXPECT_FALSE(got->IsZero()) << c.name;
  }
  // Blank input and the named default must give equal policies, so the two ways to reach the
  // defaults stay in step.
  EXPECT_EQ(*SelectedRoutePolicyFromAllowlists("", ""), DefaultSelectedRoutePolicy());
}

// Compares whole messages: the name of the list, the entry as quoted after trimming, and the
// reason.
TEST(SelectedRoutePolicy, RefusesBadRules) {
  struct Case {
    std::string http, ws, message;
  };
  // "GET/healthz" has no colon, "GET:" has no path and ":/x" has no method, so all three get the
  // shape error. In "GET:/a, put:/x" the good first entry does not save the list. The message
  // quotes the entry as written but names the method in upper case.
  const std::vector<Case> cases = {
      {"GET/healthz", "",
       "http selected route allowlist: route \"GET/healthz\" must use METHOD:/path"},
      {"GET:healthz", "",
       "http selected route allowlist: route \"GET:healthz\" must use METHOD:/path"},
      {"GET:", "", "http selected route allowlist: route \"GET:\" must use METHOD:/path"},
      {":/x", "", "http selected route allowlist: route \":/x\" must use METHOD:/path"},
      {"GET:/a, put:/x", "",
       "http selected route allowlist: route \"put:/x\" uses unsupported method PUT"},
      {"PUT:/x", "delete:/ws",  // the HTTP list is parsed first
       "http selected route allowlist: route \"PUT:/x\" uses unsupported method PUT"},
      {"", "delete:/ws",
       "ws selected route allowlist: route \"delete:/ws\" uses unsupported method DELETE"},
  };
  for (const auto& c : cases) {
    auto got = SelectedRoutePolicyFromAllowlists(c.http, c.ws);
    ASSERT_FALSE(got) << c.http << c.ws;
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

TEST(SelectedRoutePolicy, CleansPathsAndMatchesExactly) {
  const std::vector<std::pair<std::string, std::string>> clean = {
      {"", "/"},
      {"  ", "/"},
      {"/", "/"},
      {"download", "/download"},
      {" /download/ ", "/download"},
      {"//", ""},
      {"///", ""},
      {"/a/../b/", "/a/../b"},
  };
  for (const auto& [in, want] : clean) EXPECT_EQ(cleanRoutePath(in), want) << in;

  // Rules and queries are brought to one form before they are compared: the rule is stored as GET
  // /download, and the query "get ", "/download/" becomes the same pair.
  const SelectedRoutePolicy p = NewSelectedRoutePolicy({{" get ", "download/"}}, {{"post", "/ws"}});
  EXPECT_EQ(p.HTTPAllowedRoutes, (Rules{{"GET", "/download"}}));
  EXPECT_TRUE(p.HTTPRouteAllowed("get ", "/download/"));
  EXPECT_FALSE(p.HTTPRouteAllowed("GET", "/download/x"));  // no prefixes
  EXPECT_FALSE(p.HTTPRouteAllowed("POST", "/download"));
  // The WebSocket list holds just POST /ws, so GET is refused, while the query "ws" matches once
  // it has gained its slash.
  EXPECT_FALSE(p.WSRouteAllowed("GET", "/ws"));
  EXPECT_TRUE(p.WSRouteAllowed("POST", "ws"));

  // A policy made without lists is zero, one built from two empty vectors is not.
  // selectedRoutePolicy in the agent relies on this difference to decide whether the defaults
  // apply.
  EXPECT_TRUE(SelectedRoutePolicy{}.IsZero());
  EXPECT_FALSE(NewSelectedRoutePolicy({}, {}).IsZero());
}

TEST(SelectedRoutePolicy, ValidatesStreams) {
  // A kind outside the route errors. It is static, so it outlives the errors made from it.
  static const util::ErrorKind unrelated{"unrelated"};
  struct Case {
    std::string http, ws, streamType;
    std::string message;  // empty when allowed
    // Null in the rows that allow the stream, where the loop moves on before reading it.
    const util::ErrorKind* kind;
    std::string code;
  };
  // An unknown type is put into the message untrimmed, hence the double space before "other" in
  // the last row. A refused download has a code of its own, while a refused "quarvel.ws" shares
  // the protocol error with unknown types.
  const std::vector<Case> cases = {
      {"", "", "quarvel.ws", "", nullptr, ""},
      {"", "", " file.download\t", "", nullptr, ""},
      {"GET:/healthz", "", "file.download",
       "download_denied: selected route denied for file.download", &ErrSelectedRouteDenied,
       "download_denied"},
      {"", "POST:/ws", "quarvel.ws", "protocol_error: selected route denied for quarvel.ws",
       &ErrSelectedRouteProtocol, "protocol_error"},
      {",", ",", " other ", "protocol_error: unsupported selected route stream type  other ",
       &ErrSelectedRouteProtocol, "protocol_error"},
  };
  for (const auto& c : cases) {
    auto policy = SelectedRoutePolicyFromAllowlists(c.http, c.ws);
    ASSERT_TRUE(policy);
    auto st = policy->ValidateStream(c.streamType);
    if (c.message.empty()) {
      EXPECT_TRUE(st) << c.streamType << ": " << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st) << c.streamType;
    EXPECT_EQ(st.error().Message(), c.message);
    EXPECT_TRUE(st.error().Is(*c.kind));
    // Identity survives wrapping; the text plays no part.
    EXPECT_EQ(SelectedRouteErrorCode(util::Wrap("outer", util::Wrap("inner", st.error()))), c.code);
  }
  // ValidateStream does not return this kind, so its code is checked on an error made straight
  // from it.
  EXPECT_EQ(SelectedRouteErrorCode(util::Wrap("x", util::Error::Of(ErrSelectedRouteE2EERequired))),
            "e2ee_required");
  // An error without a kind and one of a foreign kind both end at the fallback code, even when the
  // text starts with another code.
  EXPECT_EQ(SelectedRouteErrorCode(util::Error("download_denied: looks like one")),
            "protocol_error");
  EXPECT_EQ(SelectedRouteErrorCode(util::Error::Of(unrelated)), "protocol_error");
}

TEST(ValidateRelayURL, ChecksShapeAndHosts) {
  struct Case {
    std::string url, message;  // empty message: passes
  };
  const std::string shape = "invalid relay url: expected scheme://host[:port]";
  const std::string scheme = "relay url must use ws:// or wss://";
  const std::string lan = "ws:// relay urls are allowed only for loopback or LAN hosts";
  const std::vector<Case> cases = {
      {"wss://relay.example.com:8443", ""},
      {" wss://relay.example.com:8443/ ", ""},
      {"WSS://relay.example.com", ""},
      {"wss://relay.example.com/relay", "invalid relay url: path is not allowed"},
      {"wss://relay.example.com/?a=1", "invalid relay url: query and fragment are not allowed"},
      {"wss://relay.example.com#frag", "invalid relay url: query and fragment are not allowed"},
      {"wss://user:pw@relay.example.com", shape},
      {"wss:///path", shape},
      {"wss:relay", shape},
      {"http://relay.example.com", scheme},
      {"https://relay.example.com", scheme},
      {"relay.example.com", scheme},
      {"ws://localhost:8080", ""},
      {"ws://LOCALHOST", ""},
      {"ws://127.0.0.1", ""},
      {"ws://192.168.1.5:9000", ""},
      {"ws://10.1.2.3", ""},
      {"ws://172.16.0.1", ""},
      {"ws://169.254.1.1", ""},
      {"ws://[fd00::1]:8080", ""},
      {"ws://[fe80::1]", ""},
      {"ws://[::1]", ""},
      {"ws://relay.local", lan},
      {"ws://localhost.example.com", lan},
      {"ws://203.0.113.5", lan},
      {"ws://172.32.0.1", lan},
      {"ws://[2001:db8::1]", lan},
      {"ws://localhost/relay", "invalid relay url: path is not allowed"},
  };
  for (const auto& c : cases) {
    auto st = ValidateRelayURL(c.url);
    if (c.message.empty()) {
      EXPECT_TRUE(st) << c.url << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.url;
      EXPECT_EQ(st.error().Message(), c.message) << c.url;
    }
  }
  // A space in the host fails in the URL parser, whose own wording follows the prefix, so only the
  // prefix is checked.
  auto bad = ValidateRelayURL("wss://relay example.com");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(util::HasPrefix(bad.error().Message(), "invalid relay url: "))
      << bad.error().Message();
}

TEST(RelaySecret, IsFreshBase64URLAndHashesItsText) {
  auto a = NewSecret();
  auto b = NewSecret();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters without padding, all
  // from the URL-safe alphabet.
  for (const std::string& s : {*a, *b}) {
    EXPECT_EQ(s.size(), 43u);
    EXPECT_EQ(
        s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos)
        << s;
  }
  EXPECT_EQ(SecretHash(*a), SecretHash(*a));
  EXPECT_EQ(SecretHash(*a).size(), 43u);
  // The digest of the 43-character text, not of the bytes it encodes.
  EXPECT_EQ(SecretHash("abc"), "undOs94Em-bLSBSsHq1nD8ZYTaSYD7hrdCO_NaMGEv1");
  auto bytes = crypto::Base64Decode(crypto::Base64::kRawURL, *a);
  ASSERT_TRUE(bytes);
  EXPECT_NE(SecretHash(*a), crypto::Base64Encode(crypto::Base64::kRawURL, crypto::Sha256(*bytes)));
}

TEST(DecodePayloadBase64URL, TakesBothPaddingForms) {
  struct Case {
    std::string payload, want;
    bool ok;
  };
  // "eyJhIjoxfQ" has 10 characters, so complete padding is two "=" signs; a single one fits
  // neither form. "_-8" is the URL-safe spelling of the bytes ff ef, while "+" and "/" belong to
  // the standard alphabet and are refused.
  const std::vector<Case> cases = {
      {"eyJhIjoxfQ", "{\"a\":1}", true},
      {"eyJhIjoxfQ==", "{\"a\":1}", true},
      {"_-8", "\xff\xef", true},
      {"_-8=", "\xff\xef", true},
      {"", "", true},
      {"eyJhIjoxfQ=", "", false},
      {"+/8=", "", false},
      {"not base64!", "", false},
  };
  for (const auto& c : cases) {
    auto got = DecodePayloadBase64URL(c.payload);
    EXPECT_EQ(bool(got), c.ok) << c.payload;
    if (got && c.ok) {
      EXPECT_EQ(*got, c.want) << c.payload;
    }
  }
}

TEST(LogAuditEvent, WritesOneLine) {
  struct Case {
    AuditEvent event;
    std::string want;
  };
  // A blank action or result becomes "unknown", but blank IDs stay empty. The second row uses the
  // largest 64-bit value to show that the stream ID is written unsigned, and a path with quotes to
  // show the escaping.
  const std::vector<Case> cases = {
      {{" ", "", "", "", "", 0, "", ""},
       "[INFO][relay.audit] action=unknown result=unknown sessionID= clientID= deviceID= "
       "streamID=0 path=\"\" errorCode=\n"},
      {{" file.download ", "failed", " s1 ", "c1", "dev-1", 18446744073709551615u,
        " /tmp/a \"b\".txt ", " download_denied "},
       "[INFO][relay.audit] action=file.download result=failed sessionID=s1 clientID=c1 "
       "deviceID=dev-1 streamID=18446744073709551615 path=\"/tmp/a \\\"b\\\".txt\" "
       "errorCode=download_denied\n"},
  };
  for (const auto& c : cases) {
    testing::LogCapture log;
    LogAuditEvent(c.event);
    const std::string got = log.Text();
    // The size is checked first because substr throws when it starts past the end of the text.
    ASSERT_GE(got.size(), 20u);
    EXPECT_EQ(got.substr(20), c.want);  // after the date and time
  }
}

TEST(DefaultDownloadRoot, ResolvesAbsoluteRealFolder) {
  testing::TempDir tmp;
  const std::string& dir = tmp.path();
  std::filesystem::create_directory(dir + "/real");
  std::filesystem::create_directory_symlink(dir + "/real", dir + "/link");
  // The spaces, the link and the "/./" must all be resolved away. The expected value goes through
  // canonical too, since the temporary directory may itself be reached through a link.
  auto got = DefaultDownloadRoot("  " + dir + "/link/./ ");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, std::filesystem::canonical(dir + "/real").string());

  // A blank setting stands for the current directory.
  auto cwd = DefaultDownloadRoot("");
  ASSERT_TRUE(cwd);
  EXPECT_EQ(*cwd, std::filesystem::canonical(std::filesystem::current_path()).string());

  // A missing folder is an error of the not-exist kind, so a caller can tell it apart without
  // reading the message.
  auto missing = DefaultDownloadRoot(dir + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(util::kErrNotExist));
}

}  // namespace
}  // namespace quarvel::relay
