#include "config/relay_url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarvel::config {
namespace {

const std::string kLAN = "ws:// relay urls are allowed only for loopback or LAN hosts";
const std::string kScheme = "relay url must use ws:// or wss://";

std::string check(std::string_view raw) {
  auto st = ValidateRelayURL(raw);
  return st ? std::string("<ok>") : st.error().Message();
}

TEST(ConfigRelayURL, Cases) {
  struct Case {
    std::string raw;
    std::string want;
  };
  std::vector<Case> cases = {
      {"wss://relay.example.com", "<ok>"},
      {"wss://relay.example.com/", "<ok>"},
      {"wss://relay.example.com:443", "<ok>"},
      {"  wss://relay.example.com  ", "<ok>"},
      {"WSS://relay.example.com", "<ok>"},
      {"wss://8.8.8.8", "<ok>"},
      {"ws://192.168.1.20:8080", "<ok>"},
      {"ws://localhost:9000", "<ok>"},
      {"ws://LocalHost", "<ok>"},
      {"Ws://127.0.0.1/", "<ok>"},
      {"ws://127.255.0.9", "<ok>"},
      {"ws://10.1.2.3", "<ok>"},
      {"ws://172.16.0.1", "<ok>"},
      {"ws://172.31.255.255", "<ok>"},
      {"ws://169.254.10.1", "<ok>"},
      {"ws://[::1]:8080", "<ok>"},
      {"ws://[fd12:3456::1]", "<ok>"},
      {"ws://[FC00::1]", "<ok>"},
      {"ws://[fe80::1]", "<ok>"},
      {"ws://[::ffff:192.168.0.1]", "<ok>"},
      {"ws://[fc::1]", "<ok>"},  // text form begins with "fc"
      {"ws://172.32.0.1", kLAN},
      {"ws://172.15.255.255", kLAN},
      {"ws://8.8.8.8", kLAN},
      {"ws://0.0.0.0", kLAN},
      {"ws://[::]", kLAN},
      {"ws://[2001:db8::1]", kLAN},
      {"ws://[::ffff:8.8.8.8]", kLAN},
      {"ws://[fec0::1]", kLAN},
      {"ws://relay.example.com", kLAN},
      {"ws://localhost.example.com", kLAN},
      {"ws://010.0.0.1", kLAN},  // not an IP address in canonical form
      {"wss://relay.example.com/relay",
       "invalid relay url \"wss://relay.example.com/relay\": path "
       "is not allowed"},
      {" wss://h/x ", "invalid relay url \" wss://h/x \": path is not allowed"},
      {"ws://8.8.8.8/x", "invalid relay url \"ws://8.8.8.8/x\": path is not allowed"},
      {"wss://h//", "invalid relay url \"wss://h//\": path is not allowed"},
      {"wss://h?x=1", "invalid relay url \"wss://h?x=1\": query and fragment are not allowed"},
      {"wss://h/#frag", "invalid relay url \"wss://h/#frag\": query and fragment are not allowed"},
      {"wss://h?", "<ok>"},  // an empty query has no text
      {"wss://alice:pw@h", "invalid relay url \"wss://alice:pw@h\": expected scheme://host[:port]"},
      {"wss://@h", "invalid relay url \"wss://@h\": expected scheme://host[:port]"},
      {"ws://u@localhost", "invalid relay url \"ws://u@localhost\": expected scheme://host[:port]"},
      {"wss:///", "invalid relay url \"wss:///\": expected scheme://host[:port]"},
      {"wss://:443", "invalid relay url \"wss://:443\": expected scheme://host[:port]"},
      {"wss:relay", "invalid relay url \"wss:relay\": expected scheme://host[:port]"},
      {"https://relay.example.com", kScheme},
      {"http://localhost", kScheme},
      {"relay.example.com", kScheme},
      {"//relay.example.com", kScheme},
      {"", kScheme},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.raw), c.want) << c.raw;
}

TEST(ConfigRelayURL, UnparsableTextNamesTheRawText) {
  for (std::string raw : {"ws://h:abc", "wss://h\x01", "ws://[::1"}) {
    std::string got = check(raw);
    EXPECT_TRUE(got.starts_with("invalid relay url ")) << got;
    EXPECT_GT(got.size(), std::string("invalid relay url \"\": ").size() + raw.size()) << got;
  }
  EXPECT_EQ(check("ws://h:abc"), "invalid relay url \"ws://h:abc\": invalid port after host");
  EXPECT_TRUE(check("wss://h\x01").starts_with("invalid relay url \"wss://h\\x01\": "));
}

TEST(ConfigRelayURL, InsecureHostRuleOnBareHosts) {
  EXPECT_TRUE(IsInsecureRelayHostAllowed("[::1]"));
  EXPECT_TRUE(IsInsecureRelayHostAllowed("LOCALHOST"));
  EXPECT_TRUE(IsInsecureRelayHostAllowed("192.168.0.7"));
  EXPECT_FALSE(IsInsecureRelayHostAllowed(""));
  EXPECT_FALSE(IsInsecureRelayHostAllowed("example.com"));
  EXPECT_FALSE(IsInsecureRelayHostAllowed("1.1.1.1"));
}

TEST(ConfigRelayURL, StripUserInfo) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"wss://alice:hunter2@relay.example.com/", "wss://relay.example.com/"},
      {"ws://u@h:1", "ws://h:1"},
      {"ws://a@b@host", "ws://host"},
      {"wss://@h", "wss://h"},
      {"wss://relay.example.com/p@th?x=a@b#c@d", "wss://relay.example.com/p@th?x=a@b#c@d"},
      {"//user:pw@host", "//host"},
      {"user:pw@host:8080", "host:8080"},
      {"ws://us er:p w@host bad", "ws://host bad"},
      {"host/x://u:p@y", "host/x://u:p@y"},
      {"wss://relay.example.com", "wss://relay.example.com"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(StripURLUserInfo(in), want) << in;
}

}  // namespace
}  // namespace quarvel::config
