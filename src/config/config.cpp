#include "config/config.h"

#include <fmt/format.h>

#include <filesystem>
#include <utility>

#include "logx/logx.h"
#include "util/text.h"

namespace quarvel::config {

namespace {

using namespace std::chrono_literals;

constexpr util::Duration kDefaultPairingTTL = 5min;
constexpr util::Duration kDefaultAgentGracePeriod = 60s;

// A variable trimmed of white space; blanks count as unset.
std::string getEnvTrimmed(const Environment& env, std::string_view key) {
  return util::TrimSpaceCopy(env.Getenv(key));
}

// Go's net.JoinHostPort: a host holding a colon (IPv6) is bracketed.
std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out = "[" + std::string(host) + "]";
  } else {
    out = std::string(host);
  }
  out.push_back(':');
  out.append(port);
  return out;
}

util::Result<std::string> relayAgentSessionStatePath(const Environment& env) {
  if (std::string v = getEnvTrimmed(env, "RELAY_AGENT_SESSION_STATE_PATH"); !v.empty()) return v;
  QUARVEL_TRY_ASSIGN(auto home, env.UserHomeDir());
  std::filesystem::path p =
      std::filesystem::path(home) / ".quarvel" / "relay" / "agent_session.json";
  return p.lexically_normal().string();
}

util::Result<RelayConfig> loadRelayConfig(const Environment& env) {
  RelayConfig r;
  QUARVEL_TRY_ASSIGN(auto ttl, getEnvDurationStrict(env, "RELAY_PAIRING_TTL", kDefaultPairingTTL));
  r.PairingTTL = ttl;
  QUARVEL_TRY_ASSIGN(
      auto grace, getEnvDurationStrict(env, "RELAY_AGENT_GRACE_PERIOD", kDefaultAgentGracePeriod));
  r.AgentGracePeriod = grace;
  QUARVEL_TRY_ASSIGN(auto statePath, relayAgentSessionStatePath(env));
  r.SessionStatePath = std::move(statePath);
  r.Enabled = getEnvBool(env, "RELAY_MODE", false);
  r.URL = getEnvTrimmed(env, "RELAY_URL");
  r.PairingEventPath = getEnvTrimmed(env, "RELAY_PAIRING_EVENT_PATH");
  r.HTTPAllowlist = getEnvTrimmed(env, "RELAY_HTTP_ALLOWLIST");
  r.WSAllowlist = getEnvTrimmed(env, "RELAY_WS_ALLOWLIST");
  return r;
}

NetworkConfig loadNetworkConfig(const Environment& env) {
  return NetworkConfig{normalizeExposureMode(env.Getenv("NETWORK_EXPOSURE_MODE"))};
}

RuntimeConfig loadRuntimeConfig(const Environment& env) {
  RuntimeConfig r;
  r.DefaultCommand = getEnv(env, "RUNTIME_DEFAULT_COMMAND", "claude");
  r.DefaultMode = getEnv(env, "RUNTIME_DEFAULT_MODE", "pty");
  r.Debug = getEnvBool(env, "RUNTIME_DEBUG", false);
  r.WorkspaceRoot = getEnvTrimmed(env, "RUNTIME_WORKSPACE_ROOT");
  r.EnhancedProjection = getEnvBool(env, "RUNTIME_ENHANCED_PROJECTION", true);
  r.EnableStepProjection = getEnvBool(env, "RUNTIME_ENABLE_STEP_PROJECTION", true);
  r.EnableDiffProjection = getEnvBool(env, "RUNTIME_ENABLE_DIFF_PROJECTION", true);
  r.EnablePromptProjection = getEnvBool(env, "RUNTIME_ENABLE_PROMPT_PROJECTION", true);
  return r;
}

TTSConfig loadTTSConfig(const Environment& env) {
  TTSConfig t;
  t.Enabled = getEnvBool(env, "TTS_ENABLED", false);
  t.Provider = util::TrimSpaceCopy(getEnv(env, "TTS_PROVIDER", "chattts-http"));
  t.PythonServiceURL =
      util::TrimSpaceCopy(getEnv(env, "TTS_PYTHON_SERVICE_URL", "http://127.0.0.1:9966"));
  t.RequestTimeoutSeconds = getEnvInt(env, "TTS_REQUEST_TIMEOUT_SECONDS", 30);
  t.MaxTextLength = getEnvInt(env, "TTS_MAX_TEXT_LENGTH", 200);
  t.DefaultFormat = util::TrimSpaceCopy(getEnv(env, "TTS_DEFAULT_FORMAT", "wav"));
  return t;
}

void applyOverrides(Config& cfg, const Overrides& o) {
  auto set = [](std::string& field, std::string_view value) {
    if (std::string v = util::TrimSpaceCopy(value); !v.empty()) field = std::move(v);
  };
  set(cfg.Port, o.Port);
  if (!util::TrimSpace(o.AuthToken).empty()) cfg.AuthToken = o.AuthToken;
  if (!util::TrimSpace(o.NetworkExposureMode).empty()) {
    cfg.Network.ExposureMode = normalizeExposureMode(o.NetworkExposureMode);
  }
  if (o.RelayMode.has_value()) cfg.Relay.Enabled = *o.RelayMode;
  set(cfg.Relay.URL, o.RelayURL);
  set(cfg.Relay.PairingEventPath, o.RelayPairingPath);
  set(cfg.Relay.SessionStatePath, o.RelaySessionPath);
  set(cfg.Relay.HTTPAllowlist, o.RelayHTTPAllowlist);
  set(cfg.Relay.WSAllowlist, o.RelayWSAllowlist);
  if (o.RelayPairingTTL > util::Duration::zero()) cfg.Relay.PairingTTL = o.RelayPairingTTL;
  if (o.RelayAgentGrace > util::Duration::zero()) cfg.Relay.AgentGracePeriod = o.RelayAgentGrace;
}

}  // namespace

std::string normalizeExposureMode(std::string_view mode) {
  std::string m = util::ToLower(util::TrimSpace(mode));
  if (m.empty() || m == "lan" || m == "lan-enabled") return std::string(kExposureLAN);
  if (m == "relay" || m == "relay-only") return std::string(kExposureRelayOnly);
  return m;
}

util::Result<Config> LoadWithOverrides(const Overrides& overrides, const Environment& env) {
  QUARVEL_TRY_ASSIGN(auto relay, loadRelayConfig(env));
  Config cfg;
  cfg.Port = getEnv(env, "PORT", "8001");
  cfg.AuthToken = env.Getenv("AUTH_TOKEN");
  cfg.Network = loadNetworkConfig(env);
  cfg.Runtime = loadRuntimeConfig(env);
  cfg.TTS = loadTTSConfig(env);
  cfg.Relay = std::move(relay);

  applyOverrides(cfg, overrides);

  // Only emptiness is tested here: a token of blanks passes (the summary calls it not
  // configured).
  if (cfg.AuthToken.empty()) return util::Fail("AUTH_TOKEN is required");
  QUARVEL_TRY(cfg.validateTTS());
  QUARVEL_TRY(cfg.validateRelay());
  QUARVEL_TRY(cfg.validateNetwork());
  return cfg;
}

util::Result<Config> LoadWithOverrides(const Overrides& overrides) {
  return LoadWithOverrides(overrides, ProcessEnvironment());
}

util::Status Config::validateTTS() const {
  if (!TTS.Enabled) return util::Ok();
  if (TTS.Provider != "chattts-http") return util::Fail("TTS_PROVIDER must be chattts-http");
  if (util::TrimSpace(TTS.PythonServiceURL).empty()) {
    return util::Fail("TTS_PYTHON_SERVICE_URL is required when TTS is enabled");
  }
  if (TTS.RequestTimeoutSeconds <= 0) {
    return util::Fail("TTS_REQUEST_TIMEOUT_SECONDS must be greater than 0");
  }
  if (TTS.MaxTextLength <= 0) return util::Fail("TTS_MAX_TEXT_LENGTH must be greater than 0");
  if (util::ToLower(util::TrimSpace(TTS.DefaultFormat)) != "wav") {
    return util::Fail("TTS_DEFAULT_FORMAT must be wav");
  }
  return util::Ok();
}

util::Status Config::validateRelay() const {
  if (!Relay.Enabled) return util::Ok();
  if (util::TrimSpace(Relay.URL).empty()) {
    return util::Fail("RELAY_URL is required when RELAY_MODE is true");
  }
  if (auto st = ValidateRelayURL(Relay.URL); !st) return st;
  if (util::TrimSpace(Relay.PairingEventPath).empty()) {
    return util::Fail("RELAY_PAIRING_EVENT_PATH is required when RELAY_MODE is true");
  }
  if (util::TrimSpace(Relay.SessionStatePath).empty()) {
    return util::Fail("RELAY_AGENT_SESSION_STATE_PATH is required when RELAY_MODE is true");
  }
  if (Relay.PairingTTL <= util::Duration::zero() ||
      Relay.AgentGracePeriod <= util::Duration::zero()) {
    return util::Fail("relay durations must be positive");
  }
  return util::Ok();
}

util::Status Config::validateNetwork() const {
  if (Network.ExposureMode != kExposureLAN && Network.ExposureMode != kExposureRelayOnly) {
    return util::Fail("NETWORK_EXPOSURE_MODE must be lan or relay-only");
  }
  return util::Ok();
}

std::string Config::ListenAddress() const {
  std::string_view host = Network.ExposureMode == kExposureRelayOnly ? "127.0.0.1" : "";
  return joinHostPort(host, Port);
}

std::string Config::LocalEndpointHostPort() const {
  if (Network.ExposureMode == kExposureRelayOnly) return ListenAddress();
  return joinHostPort("localhost", Port);
}

std::string Config::HealthURL() const {
  return "http://" + LocalEndpointHostPort() + "/healthz";
}

std::string Config::VersionURL() const {
  return "http://" + LocalEndpointHostPort() + "/version";
}

std::string Config::WebSocketURL() const {
  return "ws://" + LocalEndpointHostPort() + "/ws?token=<redacted>";
}

struct Summary Config::Summary() const {
  struct Summary s;
  s.Port = Port;
  s.AuthTokenConfigured = !util::TrimSpace(AuthToken).empty();
  s.DefaultCommand = Runtime.DefaultCommand;
  s.DefaultMode = Runtime.DefaultMode;
  s.Debug = Runtime.Debug;
  s.WorkspaceRoot = Runtime.WorkspaceRoot;
  s.EnhancedProjection = Runtime.EnhancedProjection;
  s.EnableStepProjection = Runtime.EnableStepProjection;
  s.EnableDiffProjection = Runtime.EnableDiffProjection;
  s.EnablePromptProjection = Runtime.EnablePromptProjection;
  s.TTSEnabled = TTS.Enabled;
  s.TTSProvider = TTS.Provider;
  s.TTSPythonServiceURL = TTS.PythonServiceURL;
  s.TTSRequestTimeout = TTS.RequestTimeoutSeconds;
  s.TTSMaxTextLength = TTS.MaxTextLength;
  s.TTSDefaultFormat = TTS.DefaultFormat;
  s.RelayMode = Relay.Enabled;
  // Outside relay mode the URL is never validated, so it may carry a password: never log one.
  s.RelayURL = StripURLUserInfo(Relay.URL);
  s.ExposureMode = Network.ExposureMode;
  s.ListenAddress = ListenAddress();
  s.HealthURL = HealthURL();
  s.VersionURL = VersionURL();
  s.WebSocketURL = WebSocketURL();
  return s;
}

std::string SummaryLine(const Summary& s) {
  auto orDash = [](const std::string& v) {
    return v.empty() ? std::string_view("-") : std::string_view(v);
  };
  return fmt::format(
      "Configuration summary: port={} listen={} exposureMode={} authToken={} relayMode={} "
      "relayURL={} runtime.defaultCommand={} runtime.defaultMode={} runtime.debug={} "
      "workspaceRoot={} projection.enhanced={} projection.step={} projection.diff={} "
      "projection.prompt={} tts.enabled={} tts.provider={} tts.url={} tts.timeout={}s "
      "tts.maxTextLength={} tts.format={}",
      s.Port, s.ListenAddress, s.ExposureMode,
      s.AuthTokenConfigured ? "configured" : "not configured", s.RelayMode, orDash(s.RelayURL),
      s.DefaultCommand, s.DefaultMode, s.Debug,
      s.WorkspaceRoot.empty() ? std::string_view(".") : std::string_view(s.WorkspaceRoot),
      s.EnhancedProjection, s.EnableStepProjection, s.EnableDiffProjection,
      s.EnablePromptProjection, s.TTSEnabled, s.TTSProvider, orDash(s.TTSPythonServiceURL),
      s.TTSRequestTimeout, s.TTSMaxTextLength, s.TTSDefaultFormat);
}

void LogConfigSummary(const Summary& s) {
  logx::Line("INFO", "bootstrap", SummaryLine(s));
}

}  // namespace quarvel::config
