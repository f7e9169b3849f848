#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace quarvel::config {
namespace {

using namespace std::chrono_literals;
using Vars = std::map<std::string, std::string>;

// An environment from a map and a fixed home directory (or a failing one).
Environment fakeEnv(Vars vars, std::string home = "/home/tester") {
  Environment env;
  env.Getenv = [vars = std::move(vars)](std::string_view key) -> std::string {
    auto it = vars.find(std::string(key));
    return it == vars.end() ? std::string() : it->second;
  };
  env.UserHomeDir = [home]() -> util::Result<std::string> {
    if (home.empty()) return util::Fail("$HOME is not defined");
    return home;
  };
  return env;
}

std::string loadError(const Vars& vars, const Overrides& o = {}, std::string home = "/h") {
  auto cfg = LoadWithOverrides(o, fakeEnv(vars, std::move(home)));
  return cfg ? std::string("<ok>") : cfg.error().Message();
}

Config mustLoad(const Vars& vars, const Overrides& o = {}) {
  auto cfg = LoadWithOverrides(o, fakeEnv(vars));
  EXPECT_TRUE(cfg.has_value()) << (cfg ? "" : cfg.error().Message());
  return cfg ? *cfg : Config{};
}

TEST(ConfigEnvReaders, GetEnvKeepsBlanksOfASetValue) {
  auto env = fakeEnv({{"A", "  x "}, {"B", "   "}, {"E", ""}});
  EXPECT_EQ(getEnv(env, "A", "d"), "  x ");
  EXPECT_EQ(getEnv(env, "B", "d"), "   ");
  EXPECT_EQ(getEnv(env, "E", "d"), "d");
  EXPECT_EQ(getEnv(env, "UNSET", "d"), "d");
}

TEST(ConfigEnvReaders, BoolAcceptsOnlyItsWordsAndDefaultsSilently) {
  struct Case {
    std::string value;
    bool def;
    bool want;
  };
  std::vector<Case> cases = {
      {"TRUE", false, true},   {"  yes ", false, true},
      {"On", false, true},     {"1", false, true},
      {"0", true, false},      {"False", true, false},
      {" no", true, false},    {"OFF", true, false},
      {"y", false, false},     {"t", false, false},
      {"n", true, true},       {"f", true, true},
      {"", true, true},        {"   ", false, false},
      {"enabled", true, true}, {"\u00a0true\u3000", false, true},
  };
  for (const auto& c : cases) {
    auto env = fakeEnv({{"K", c.value}});
    EXPECT_EQ(getEnvBool(env, "K", c.def), c.want) << "value " << c.value;
  }
}

TEST(ConfigEnvReaders, IntParsesSignedDecimalAndDefaultsSilently) {
  struct Case {
    std::string value;
    int64_t want;
  };
  std::vector<Case> cases = {
      {" 42 ", 42},
      {"+7", 7},
      {"-5", -5},
      {"0", 0},
      {"007", 7},
      {"abc", 200},
      {"", 200},
      {"  ", 200},
      {"+-5", 200},
      {"--5", 200},
      {"-", 200},
      {"+", 200},
      {"5.0", 200},
      {"12abc", 200},
      {"1_000", 200},
      {"0x10", 200},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 200},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : cases) {
    auto env = fakeEnv({{"K", c.value}});
    EXPECT_EQ(getEnvInt(env, "K", 200), c.want) << "value " << c.value;
  }
}

TEST(ConfigEnvReaders, DurationIsStrictWithTheParsersMessage) {
  struct Case {
    std::string value;
    util::Duration want;
    std::string err;
  };
  std::vector<Case> cases = {
      {" 90s ", 90s, ""},
      {"1.5h", 90min, ""},
      {"2h45m", 165min, ""},
      {"0", 0s, ""},
      {"-1s", -1s, ""},
      {"5\u00b5s", 5us, ""},
      {"", 7s, ""},
      {"   ", 7s, ""},
      {"ten", 0s, "RELAY_PAIRING_TTL must be a valid duration: time: invalid duration \"ten\""},
      {"5x", 0s,
       "RELAY_PAIRING_TTL must be a valid duration: time: unknown unit \"x\" in duration \"5x\""},
      {" 5 ", 0s,
       "RELAY_PAIRING_TTL must be a valid duration: time: missing unit in duration \"5\""},
  };
  for (const auto& c : cases) {
    auto env = fakeEnv({{"RELAY_PAIRING_TTL", c.value}});
    auto d = getEnvDurationStrict(env, "RELAY_PAIRING_TTL", 7s);
    if (c.err.empty()) {
      ASSERT_TRUE(d.has_value()) << c.value << ": " << d.error().Message();
      EXPECT_EQ(*d, c.want) << c.value;
    } else {
      ASSERT_FALSE(d.has_value()) << c.value;
      EXPECT_EQ(d.error().Message(), c.err);
    }
  }
}

TEST(ConfigExposureMode, Normalises) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"", "lan"},
      {"  ", "lan"},
      {"lan", "lan"},
      {"LAN-Enabled", "lan"},
      {" lan-enabled ", "lan"},
      {"Relay", "relay-only"},
      {"RELAY-ONLY", "relay-only"},
      {" Public ", "public"},
      {"relay_only", "relay_only"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeExposureMode(in), want) << in;
}

TEST(ConfigLoad, RequiresAToken) {
  EXPECT_EQ(loadError({}), "AUTH_TOKEN is required");
  // A token override of blanks is not given, so the load still has no token.
  Overrides o;
  o.AuthToken = "   ";
  EXPECT_EQ(loadError({}, o), "AUTH_TOKEN is required");
}

TEST(ConfigLoad, DefaultsWithOnlyAToken) {
  Config c = mustLoad({{"AUTH_TOKEN", "secret"}});
  EXPECT_EQ(c.Port, "8001");
  EXPECT_EQ(c.AuthToken, "secret");
  EXPECT_EQ(c.Network.ExposureMode, "lan");
  EXPECT_EQ(c.Runtime.DefaultCommand, "claude");
  EXPECT_EQ(c.Runtime.DefaultMode, "pty");
  EXPECT_FALSE(c.Runtime.Debug);
  EXPECT_EQ(c.Runtime.WorkspaceRoot, "");
  EXPECT_TRUE(c.Runtime.EnhancedProjection);
  EXPECT_TRUE(c.Runtime.EnableStepProjection);
  EXPECT_TRUE(c.Runtime.EnableDiffProjection);
  EXPECT_TRUE(c.Runtime.EnablePromptProjection);
  EXPECT_FALSE(c.TTS.Enabled);
  EXPECT_EQ(c.TTS.Provider, "chattts-http");
  EXPECT_EQ(c.TTS.PythonServiceURL, "http://127.0.0.1:9966");
  EXPECT_EQ(c.TTS.RequestTimeoutSeconds, 30);
  EXPECT_EQ(c.TTS.MaxTextLength, 200);
  EXPECT_EQ(c.TTS.DefaultFormat, "wav");
  EXPECT_FALSE(c.Relay.Enabled);
  EXPECT_EQ(c.Relay.URL, "");
  EXPECT_EQ(c.Relay.PairingTTL, 5min);
  EXPECT_EQ(c.Relay.AgentGracePeriod, 60s);
  EXPECT_EQ(c.Relay.SessionStatePath, "/home/tester/.quarvel/relay/agent_session.json");
  EXPECT_EQ(c.Relay.PairingEventPath, "");
  EXPECT_EQ(c.Relay.HTTPAllowlist, "");
  EXPECT_EQ(c.Relay.WSAllowlist, "");
  EXPECT_EQ(c.ListenAddress(), ":8001");
  EXPECT_EQ(c.LocalEndpointHostPort(), "localhost:8001");
  EXPECT_EQ(c.HealthURL(), "http://localhost:8001/healthz");
  EXPECT_EQ(c.VersionURL(), "http://localhost:8001/version");
  EXPECT_EQ(c.WebSocketURL(), "ws://localhost:8001/ws?token=<redacted>");
}

TEST(ConfigLoad, ReadsEveryVariableWithItsReader) {
  Config c = mustLoad({
      {"AUTH_TOKEN", " tok "},
      {"PORT", " 9000"},
      {"NETWORK_EXPOSURE_MODE", "Relay"},
      {"RUNTIME_DEFAULT_COMMAND", " codex "},
      {"RUNTIME_DEFAULT_MODE", "   "},
      {"RUNTIME_DEBUG", "yes"},
      {"RUNTIME_WORKSPACE_ROOT", "  /work/space  "},
      {"RUNTIME_ENHANCED_PROJECTION", "off"},
      {"RUNTIME_ENABLE_STEP_PROJECTION", "maybe"},
      {"RUNTIME_ENABLE_DIFF_PROJECTION", "0"},
      {"RUNTIME_ENABLE_PROMPT_PROJECTION", "false"},
      {"TTS_PROVIDER", "   "},
      {"TTS_PYTHON_SERVICE_URL", " http://speech:1 "},
      {"TTS_REQUEST_TIMEOUT_SECONDS", "x"},
      {"TTS_MAX_TEXT_LENGTH", " 50 "},
      {"TTS_DEFAULT_FORMAT", " MP3 "},
      {"RELAY_URL", "  wss://relay.example.com  "},
      {"RELAY_PAIRING_EVENT_PATH", " /p.json "},
      {"RELAY_HTTP_ALLOWLIST", " GET:/healthz "},
      {"RELAY_WS_ALLOWLIST", " GET:/ws "},
      {"RELAY_AGENT_SESSION_STATE_PATH", " /state.json "},
      {"RELAY_PAIRING_TTL", " 30m "},
      {"RELAY_AGENT_GRACE_PERIOD", "90s"},
  });
  EXPECT_EQ(c.AuthToken, " tok ");
  EXPECT_EQ(c.Port, " 9000");
  EXPECT_EQ(c.ListenAddress(), "127.0.0.1: 9000");
  EXPECT_EQ(c.LocalEndpointHostPort(), "127.0.0.1: 9000");
  EXPECT_EQ(c.Network.ExposureMode, "relay-only");
  EXPECT_EQ(c.Runtime.DefaultCommand, " codex ");
  EXPECT_EQ(c.Runtime.DefaultMode, "   ");
  EXPECT_TRUE(c.Runtime.Debug);
  EXPECT_EQ(c.Runtime.WorkspaceRoot, "/work/space");
  EXPECT_FALSE(c.Runtime.EnhancedProjection);
  EXPECT_TRUE(c.Runtime.EnableStepProjection);
  EXPECT_FALSE(c.Runtime.EnableDiffProjection);
  EXPECT_FALSE(c.Runtime.EnablePromptProjection);
  EXPECT_EQ(c.TTS.Provider, "");  // set to blanks: counts as set, then trimmed
  EXPECT_EQ(c.TTS.PythonServiceURL, "http://speech:1");
  EXPECT_EQ(c.TTS.RequestTimeoutSeconds, 30);
  EXPECT_EQ(c.TTS.MaxTextLength, 50);
  EXPECT_EQ(c.TTS.DefaultFormat, "MP3");
  EXPECT_EQ(c.Relay.URL, "wss://relay.example.com");
  EXPECT_EQ(c.Relay.PairingEventPath, "/p.json");
  EXPECT_EQ(c.Relay.HTTPAllowlist, "GET:/healthz");
  EXPECT_EQ(c.Relay.WSAllowlist, "GET:/ws");
  EXPECT_EQ(c.Relay.SessionStatePath, "/state.json");
  EXPECT_EQ(c.Relay.PairingTTL, 30min);
  EXPECT_EQ(c.Relay.AgentGracePeriod, 90s);
}

// A relay-mode environment that passes every check.
Vars relayVars() {
  return {{"AUTH_TOKEN", "t"},
          {"RELAY_MODE", "true"},
          {"RELAY_URL", "wss://relay.example.com"},
          {"RELAY_PAIRING_EVENT_PATH", "/tmp/pairing.json"}};
}

Vars with(Vars base, const Vars& extra) {
  for (const auto& [k, v] : extra) base[k] = v;
  return base;
}

TEST(ConfigLoad, FailuresAndTheirOrder) {
  const Vars tok = {{"AUTH_TOKEN", "t"}};
  const Vars tts = {{"AUTH_TOKEN", "t"}, {"TTS_ENABLED", "1"}};
  struct Case {
    std::string name;
    Vars vars;
    std::string want;
    std::string home = "/h";
  };
  std::vector<Case> cases = {
      {"defaults pass", tok, "<ok>"},
      {"exposure public", with(tok, {{"NETWORK_EXPOSURE_MODE", "public"}}),
       "NETWORK_EXPOSURE_MODE must be lan or relay-only"},
      {"lan-enabled any case", with(tok, {{"NETWORK_EXPOSURE_MODE", "LaN-EnAbLeD"}}), "<ok>"},
      // Durations and the state path are resolved in every mode, before the token test.
      {"bad ttl, relay off",
       {{"RELAY_PAIRING_TTL", "ten"}},
       "RELAY_PAIRING_TTL must be a valid duration: time: invalid duration \"ten\""},
      {"bad grace", with(tok, {{"RELAY_AGENT_GRACE_PERIOD", "5x"}}),
       "RELAY_AGENT_GRACE_PERIOD must be a valid duration: time: unknown unit \"x\" in duration "
       "\"5x\""},
      {"ttl fails before grace",
       with(tok, {{"RELAY_PAIRING_TTL", "1"}, {"RELAY_AGENT_GRACE_PERIOD", "x"}}),
       "RELAY_PAIRING_TTL must be a valid duration: time: missing unit in duration \"1\""},
      {"no home", tok, "$HOME is not defined", ""},
      {"no home but a state path", with(tok, {{"RELAY_AGENT_SESSION_STATE_PATH", "/s.json"}}),
       "<ok>", ""},
      {"blank state path needs home", with(tok, {{"RELAY_AGENT_SESSION_STATE_PATH", "  "}}),
       "$HOME is not defined", ""},
      {"ttl zero, relay off", with(tok, {{"RELAY_PAIRING_TTL", "0"}}), "<ok>"},
      {"ttl zero, relay on", with(relayVars(), {{"RELAY_PAIRING_TTL", "0"}}),
       "relay durations must be positive"},
      {"grace negative, relay on", with(relayVars(), {{"RELAY_AGENT_GRACE_PERIOD", "-1s"}}),
       "relay durations must be positive"},
      {"relay passes", relayVars(), "<ok>"},
      {"relay mode yes with blanks", with(relayVars(), {{"RELAY_MODE", "  yes "}}), "<ok>"},
      {"relay without url", with(relayVars(), {{"RELAY_URL", "  "}}),
       "RELAY_URL is required when RELAY_MODE is true"},
      {"relay mode y is off", with(tok, {{"RELAY_MODE", "y"}}), "<ok>"},
      {"relay bad url", with(relayVars(), {{"RELAY_URL", "https://relay.example.com"}}),
       "relay url must use ws:// or wss://"},
      {"relay url unchecked when off", with(tok, {{"RELAY_URL", "https://x"}}), "<ok>"},
      {"relay without pairing path", with(relayVars(), {{"RELAY_PAIRING_EVENT_PATH", ""}}),
       "RELAY_PAIRING_EVENT_PATH is required when RELAY_MODE is true"},
      {"tts defaults pass", tts, "<ok>"},
      {"tts length abc defaults", with(tts, {{"TTS_MAX_TEXT_LENGTH", "abc"}}), "<ok>"},
      {"tts length negative", with(tts, {{"TTS_MAX_TEXT_LENGTH", "-5"}}),
       "TTS_MAX_TEXT_LENGTH must be greater than 0"},
      {"tts off skips checks", with(tok, {{"TTS_MAX_TEXT_LENGTH", "-5"}}), "<ok>"},
      {"tts provider case counts", with(tts, {{"TTS_PROVIDER", "ChatTTS-http"}}),
       "TTS_PROVIDER must be chattts-http"},
      {"tts provider trimmed", with(tts, {{"TTS_PROVIDER", " chattts-http "}}), "<ok>"},
      {"tts url blank", with(tts, {{"TTS_PYTHON_SERVICE_URL", "   "}}),
       "TTS_PYTHON_SERVICE_URL is required when TTS is enabled"},
      {"tts timeout zero", with(tts, {{"TTS_REQUEST_TIMEOUT_SECONDS", "0"}}),
       "TTS_REQUEST_TIMEOUT_SECONDS must be greater than 0"},
      {"tts format WAV", with(tts, {{"TTS_DEFAULT_FORMAT", "WAV"}}), "<ok>"},
      {"tts format mp3", with(tts, {{"TTS_DEFAULT_FORMAT", "mp3"}}),
       "TTS_DEFAULT_FORMAT must be wav"},
      {"tts provider before timeout",
       with(tts, {{"TTS_PROVIDER", "x"}, {"TTS_REQUEST_TIMEOUT_SECONDS", "-1"}}),
       "TTS_PROVIDER must be chattts-http"},
      {"tts before relay before network",
       with(relayVars(), {{"TTS_ENABLED", "on"},
                          {"TTS_DEFAULT_FORMAT", "ogg"},
                          {"RELAY_URL", ""},
                          {"NETWORK_EXPOSURE_MODE", "x"}}),
       "TTS_DEFAULT_FORMAT must be wav"},
      {"relay before network",
       with(relayVars(), {{"RELAY_URL", ""}, {"NETWORK_EXPOSURE_MODE", "x"}}),
       "RELAY_URL is required when RELAY_MODE is true"},
      {"blank token passes", {{"AUTH_TOKEN", "   "}}, "<ok>"},
  };
  for (const auto& c : cases) EXPECT_EQ(loadError(c.vars, {}, c.home), c.want) << c.name;
}

TEST(ConfigLoad, OverridesReplaceTheEnvironment) {
  Vars env =
      with(relayVars(),
           {{"PORT", "7000"}, {"RELAY_PAIRING_TTL", "10m"}, {"RELAY_AGENT_GRACE_PERIOD", "2m"}});
  Overrides o;
  o.Port = " 9000 ";
  o.AuthToken = "  tok  ";
  o.NetworkExposureMode = " Relay ";
  o.RelayURL = " ws://192.168.1.20:8080 ";
  o.RelayPairingPath = " /pair.json ";
  o.RelaySessionPath = " /sess.json ";
  o.RelayHTTPAllowlist = " POST:/x ";
  o.RelayWSAllowlist = " GET:/ws ";
  o.RelayPairingTTL = 30s;
  o.RelayAgentGrace = 3s;
  Config c = mustLoad(env, o);
  EXPECT_EQ(c.Port, "9000");
  EXPECT_EQ(c.AuthToken, "  tok  ");
  EXPECT_EQ(c.Network.ExposureMode, "relay-only");
  EXPECT_EQ(c.ListenAddress(), "127.0.0.1:9000");
  EXPECT_TRUE(c.Relay.Enabled);
  EXPECT_EQ(c.Relay.URL, "ws://192.168.1.20:8080");
  EXPECT_EQ(c.Relay.PairingEventPath, "/pair.json");
  EXPECT_EQ(c.Relay.SessionStatePath, "/sess.json");
  EXPECT_EQ(c.Relay.HTTPAllowlist, "POST:/x");
  EXPECT_EQ(c.Relay.WSAllowlist, "GET:/ws");
  EXPECT_EQ(c.Relay.PairingTTL, 30s);
  EXPECT_EQ(c.Relay.AgentGracePeriod, 3s);
}

TEST(ConfigLoad, BlankOrNonPositiveOverridesLeaveTheEnvironment) {
  Vars env = with(relayVars(), {{"PORT", " 7000"},
                                {"NETWORK_EXPOSURE_MODE", "relay-only"},
                                {"RELAY_PAIRING_TTL", "10m"},
                                {"RELAY_AGENT_GRACE_PERIOD", "2m"}});
  Overrides o;
  o.Port = "  ";
  o.AuthToken = "  ";
  o.NetworkExposureMode = "  ";
  o.RelayURL = "  ";
  o.RelayPairingPath = " ";
  o.RelayPairingTTL = -1s;
  o.RelayAgentGrace = 0s;
  Config c = mustLoad(env, o);
  EXPECT_EQ(c.Port, " 7000");
  EXPECT_EQ(c.AuthToken, "t");
  EXPECT_EQ(c.Network.ExposureMode, "relay-only");
  EXPECT_EQ(c.Relay.URL, "wss://relay.example.com");
  EXPECT_EQ(c.Relay.PairingEventPath, "/tmp/pairing.json");
  EXPECT_EQ(c.Relay.PairingTTL, 10min);
  EXPECT_EQ(c.Relay.AgentGracePeriod, 2min);
}

TEST(ConfigLoad, RelayModeOverrideIsTriState) {
  struct Case {
    std::string envMode;
    std::optional<bool> flag;
    bool want;
  };
  std::vector<Case> cases = {
      {"true", std::nullopt, true}, {"true", false, false}, {"", true, true},
      {"", std::nullopt, false},    {"off", true, true},
  };
  for (const auto& c : cases) {
    Vars env = relayVars();
    env["RELAY_MODE"] = c.envMode;
    Overrides o;
    o.RelayMode = c.flag;
    EXPECT_EQ(mustLoad(env, o).Relay.Enabled, c.want) << c.envMode;
  }
  // Turned off by the flag, relay mode's own checks no longer apply.
  Overrides off;
  off.RelayMode = false;
  EXPECT_EQ(loadError(with(relayVars(), {{"RELAY_URL", ""}}), off), "<ok>");
  // Turned on by the flag, they do.
  Overrides on;
  on.RelayMode = true;
  EXPECT_EQ(loadError({{"AUTH_TOKEN", "t"}}, on), "RELAY_URL is required when RELAY_MODE is true");
}

TEST(ConfigLoad, NonPositiveDurationOverrideDoesNotRescueZeroEnvironmentValue) {
  Overrides o;
  o.RelayPairingTTL = 0s;
  EXPECT_EQ(loadError(with(relayVars(), {{"RELAY_PAIRING_TTL", "0"}}), o),
            "relay durations must be positive");
  o.RelayPairingTTL = 1min;
  EXPECT_EQ(loadError(with(relayVars(), {{"RELAY_PAIRING_TTL", "0"}}), o), "<ok>");
}

TEST(ConfigSummary, DefaultLineIsExact) {
  Config c = mustLoad({{"AUTH_TOKEN", "s3cr3t-token"}});
  std::string line = SummaryLine(c.Summary());
  EXPECT_EQ(line,
            "Configuration summary: port=8001 listen=:8001 exposureMode=lan authToken=configured "
            "relayMode=false relayURL=- runtime.defaultCommand=claude runtime.defaultMode=pty "
            "runtime.debug=false workspaceRoot=. projection.enhanced=true projection.step=true "
            "projection.diff=true projection.prompt=true tts.enabled=false "
            "tts.provider=chattts-http tts.url=http://127.0.0.1:9966 tts.timeout=30s "
            "tts.maxTextLength=200 tts.format=wav");
  EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("s3cr3t")));
}

TEST(ConfigSummary, CopiesFieldsAndNeverCarriesSecrets) {
  Config c = mustLoad({{"AUTH_TOKEN", "   "},
                       {"NETWORK_EXPOSURE_MODE", "relay"},
                       {"PORT", "9100"},
                       {"RUNTIME_WORKSPACE_ROOT", "/w"},
                       {"RUNTIME_DEBUG", "1"},
                       {"TTS_ENABLED", "1"},
                       {"TTS_REQUEST_TIMEOUT_SECONDS", "12"},
                       {"TTS_DEFAULT_FORMAT", "WAV"},
                       {"RELAY_URL", "wss://alice:hunter2@relay.example.com:443/"}});
  struct Summary s = c.Summary();
  EXPECT_FALSE(s.AuthTokenConfigured);
  EXPECT_EQ(s.RelayURL, "wss://relay.example.com:443/");
  EXPECT_EQ(s.ListenAddress, "127.0.0.1:9100");
  EXPECT_EQ(s.HealthURL, "http://127.0.0.1:9100/healthz");
  EXPECT_EQ(s.VersionURL, "http://127.0.0.1:9100/version");
  EXPECT_EQ(s.WebSocketURL, "ws://127.0.0.1:9100/ws?token=<redacted>");
  EXPECT_EQ(SummaryLine(s),
            "Configuration summary: port=9100 listen=127.0.0.1:9100 exposureMode=relay-only "
            "authToken=not configured relayMode=false relayURL=wss://relay.example.com:443/ "
            "runtime.defaultCommand=claude runtime.defaultMode=pty runtime.debug=true "
            "workspaceRoot=/w projection.enhanced=true projection.step=true projection.diff=true "
            "projection.prompt=true tts.enabled=true tts.provider=chattts-http "
            "tts.url=http://127.0.0.1:9966 tts.timeout=12s tts.maxTextLength=200 tts.format=WAV");

  // An empty speech URL prints as "-"; a token never reaches the line.
  s.TTSPythonServiceURL = "";
  EXPECT_THAT(SummaryLine(s), ::testing::HasSubstr(" tts.url=- "));
}

TEST(ConfigSummary, LoggedAtInfoForBootstrap) {
  testing::LogCapture log;
  Config c = mustLoad({{"AUTH_TOKEN", "tok-123"}, {"RELAY_URL", "ws://u:p@h"}});
  LogConfigSummary(c.Summary());
  const std::string got = log.Text();
  EXPECT_THAT(got, ::testing::HasSubstr("[INFO][bootstrap] Configuration summary: port=8001 "));
  EXPECT_THAT(got, ::testing::HasSubstr(" relayURL=ws://h "));
  EXPECT_THAT(got, ::testing::Not(::testing::HasSubstr("tok-123")));
  EXPECT_THAT(got, ::testing::Not(::testing::HasSubstr("u:p")));
  EXPECT_TRUE(got.ends_with("tts.format=wav\n"));
}

}  // namespace
}  // namespace quarvel::config
