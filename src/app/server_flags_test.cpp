#include "app/server_flags.h"

#include <gtest/gtest.h>

#include "app/flag_set.h"

namespace quarvel::app {
namespace {

using namespace std::chrono_literals;

const char* const kUsage =
    "Usage of server:\n"
    "  -auth-token string\n"
    "    \tAUTH_TOKEN value\n"
    "  -help\n"
    "    \tshow help\n"
    "  -network-exposure-mode string\n"
    "    \tlan or relay-only\n"
    "  -port string\n"
    "    \tHTTP port\n"
    "  -relay-agent-grace-period string\n"
    "    \trelay agent reconnect grace period, e.g. 60s\n"
    "  -relay-agent-session-state-path string\n"
    "    \towner-only relay agent session state JSON path\n"
    "  -relay-http-allowlist string\n"
    "    \tcomma-separated METHOD:/path selected HTTP routes\n"
    "  -relay-mode\n"
    "    \tenable or disable relay mode\n"
    "  -relay-pairing-event-path string\n"
    "    \towner-only relay pairing event JSON path\n"
    "  -relay-pairing-ttl string\n"
    "    \trelay pairing TTL, e.g. 30m\n"
    "  -relay-url string\n"
    "    \trelay ws:// or wss:// URL\n"
    "  -relay-ws-allowlist string\n"
    "    \tcomma-separated METHOD:/path selected websocket routes\n";

struct Parsed {
  util::Result<ServerFlags> flags;
  std::string output;
};

Parsed parse(std::vector<std::string> args) {
  std::string out;
  auto flags = parseServerFlags(args, [&](std::string_view s) { out.append(s); });
  return {std::move(flags), std::move(out)};
}

TEST(ServerFlags, ValuesInEveryForm) {
  struct Case {
    std::vector<std::string> args;
    std::string port;
    std::string token;
    std::optional<bool> relayMode;
  };
  const std::vector<Case> cases = {
      {{"-port", "9000"}, "9000", "", std::nullopt},
      {{"--port=9000"}, "9000", "", std::nullopt},
      {{"-port=9000", "--auth-token", "-secret-"}, "9000", "-secret-", std::nullopt},
      {{"-relay-mode"}, "", "", true},
      {{"--relay-mode=n"}, "", "", false},
      {{"-relay-mode=ON"}, "", "", true},
      {{"-relay-mode= yes "}, "", "", true},
      // A switch takes no next argument: "false" is the first non-flag and ends parsing.
      {{"-relay-mode", "false", "-port", "1"}, "", "", true},
      {{"-port", "1", "rest", "-port", "2"}, "1", "", std::nullopt},
      {{"-port", "1", "--", "-port", "2"}, "1", "", std::nullopt},
      {{"-port=", "x"}, "", "", std::nullopt},
      {{"-", "-port", "2"}, "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    ASSERT_TRUE(p.flags) << c.args[0] << ": " << p.flags.error().Message();
    EXPECT_EQ(p.flags->overrides.Port, c.port) << c.args[0];
    EXPECT_EQ(p.flags->overrides.AuthToken, c.token) << c.args[0];
    EXPECT_EQ(p.flags->overrides.RelayMode, c.relayMode) << c.args[0];
    EXPECT_FALSE(p.flags->showHelp);
    EXPECT_EQ(p.output, "");
  }
}

TEST(ServerFlags, EveryTextFlagFillsItsOverride) {
  auto p = parse({"-network-exposure-mode", "relay", "-relay-url", "wss://r.example",
                  "-relay-pairing-event-path", "/p", "-relay-agent-session-state-path", "/s",
                  "-relay-http-allowlist", "GET:/healthz", "-relay-ws-allowlist", "GET:/ws",
                  "-relay-pairing-ttl", "30m", "-relay-agent-grace-period", "1.5s"});
  ASSERT_TRUE(p.flags) << p.flags.error().Message();
  const auto& o = p.flags->overrides;
  EXPECT_EQ(o.NetworkExposureMode, "relay");
  EXPECT_EQ(o.RelayURL, "wss://r.example");
  EXPECT_EQ(o.RelayPairingPath, "/p");
  EXPECT_EQ(o.RelaySessionPath, "/s");
  EXPECT_EQ(o.RelayHTTPAllowlist, "GET:/healthz");
  EXPECT_EQ(o.RelayWSAllowlist, "GET:/ws");
  EXPECT_EQ(o.RelayPairingTTL, 30min);
  EXPECT_EQ(o.RelayAgentGrace, 1500ms);
}

TEST(ServerFlags, ErrorsPrintMessageAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-relay-mode=maybe"},
       "invalid boolean value \"maybe\" for -relay-mode: must be true or false"},
      {{"-help=maybe"}, "invalid boolean value \"maybe\" for -help: parse error"},
      {{"---port"}, "bad flag syntax: ---port"},
      {{"-=1"}, "bad flag syntax: -=1"},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    ASSERT_FALSE(p.flags) << c.args[0];
    EXPECT_EQ(p.flags.error().Message(), c.message);
    EXPECT_FALSE(p.flags.error().Is(kErrHelp));
    EXPECT_EQ(p.output, c.message + "\n" + kUsage);
  }
}

TEST(ServerFlags, DurationFlagsAreReadAfterParsing) {
  auto bad = parse({"-relay-pairing-ttl", "5x"});
  ASSERT_FALSE(bad.flags);
  EXPECT_EQ(bad.flags.error().Message(),
            "--relay-pairing-ttl must be a valid duration: time: unknown unit \"x\" in duration "
            "\"5x\"");
  EXPECT_EQ(bad.output, "");
  auto grace = parse({"-relay-agent-grace-period=ten"});
  ASSERT_FALSE(grace.flags);
  EXPECT_EQ(grace.flags.error().Message(),
            "--relay-agent-grace-period must be a valid duration: time: invalid duration \"ten\"");
  auto zero = parse({"-relay-pairing-ttl", "0s"});
  ASSERT_TRUE(zero.flags);
  EXPECT_EQ(zero.flags->overrides.RelayPairingTTL, 0s);
  // The pairing TTL is read first.
  auto both = parse({"-relay-pairing-ttl", "x", "-relay-agent-grace-period", "y"});
  ASSERT_FALSE(both.flags);
  EXPECT_TRUE(both.flags.error().Message().starts_with("--relay-pairing-ttl"));
}

TEST(ServerFlags, HelpRequests) {
  auto help = parse({"-help", "-relay-pairing-ttl", "bad"});
  ASSERT_TRUE(help.flags);
  EXPECT_TRUE(help.flags->showHelp);
  EXPECT_EQ(help.output, kUsage);

  auto twoDashes = parse({"--help"});
  ASSERT_TRUE(twoDashes.flags);
  EXPECT_TRUE(twoDashes.flags->showHelp);

  auto h = parse({"-h"});
  ASSERT_FALSE(h.flags);
  EXPECT_TRUE(h.flags.error().Is(kErrHelp));
  EXPECT_EQ(h.flags.error().Message(), "flag: help requested");
  EXPECT_EQ(h.output, kUsage);
}

TEST(ServerFlags, FlagBoolWords) {
  for (std::string_view t : {"1", "t", "Y", "true", " yes ", "ON"}) {
    auto v = parseFlagBool(t);
    ASSERT_TRUE(v) << t;
    EXPECT_TRUE(*v) << t;
  }
  for (std::string_view f : {"0", "F", "n", "False", "no", "off"}) {
    auto v = parseFlagBool(f);
    ASSERT_TRUE(v) << f;
    EXPECT_FALSE(*v) << f;
  }
  for (std::string_view bad : {"", "maybe", "2", "enable"}) {
    auto v = parseFlagBool(bad);
    ASSERT_FALSE(v) << bad;
    EXPECT_EQ(v.error().Message(), "must be true or false");
  }
}

}  // namespace
}  // namespace quarvel::app
