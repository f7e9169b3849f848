#pragma once
// The server's configuration: the environment, overlaid by the command-line values, turned into
// one validated Config at start-up. Nothing reloads or changes it afterwards.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/environment.h"
#include "config/relay_url.h"
#include "util/duration.h"
#include "util/error.h"

namespace quarvel::config {

inline constexpr std::string_view kExposureLAN = "lan";
inline constexpr std::string_view kExposureRelayOnly = "relay-only";

struct NetworkConfig {
  std::string ExposureMode;  // "lan" (all interfaces) or "relay-only" (loopback only)
};

struct RuntimeConfig {
  std::string DefaultCommand;
  std::string DefaultMode;
  bool Debug = false;
  std::string WorkspaceRoot;  // relay download root and LAN working folder
  bool EnhancedProjection = false;
  bool EnableStepProjection = false;
  bool EnableDiffProjection = false;
  bool EnablePromptProjection = false;
};

struct TTSConfig {
  bool Enabled = false;
  std::string Provider;
  std::string PythonServiceURL;
  int64_t RequestTimeoutSeconds = 0;
  int64_t MaxTextLength = 0;  // characters
  std::string DefaultFormat;
};

struct RelayConfig {
  bool Enabled = false;
  std::string URL;
  util::Duration PairingTTL{0};
  util::Duration AgentGracePeriod{0};
  std::string PairingEventPath;
  std::string SessionStatePath;
  std::string HTTPAllowlist;  // comma-separated METHOD:/path entries
  std::string WSAllowlist;
};

struct Summary;

struct Config {
  std::string Port;       // used as it is, untrimmed, when joined to a host
  std::string AuthToken;  // guards /ws, /download and the speech routes
  NetworkConfig Network;
  RuntimeConfig Runtime;
  TTSConfig TTS;
  RelayConfig Relay;

  // ":port" (all interfaces), or "127.0.0.1:port" in relay-only exposure.
  std::string ListenAddress() const;
  // The listen address in relay-only exposure, else "localhost:port".
  std::string LocalEndpointHostPort() const;
  std::string HealthURL() const;     // http://<local endpoint>/healthz
  std::string VersionURL() const;    // http://<local endpoint>/version
  std::string WebSocketURL() const;  // ws://<local endpoint>/ws?token=<redacted>
  struct Summary Summary() const;

  util::Status validateTTS() const;      // only when speech is enabled
  util::Status validateRelay() const;    // only in relay mode
  util::Status validateNetwork() const;  // always
};

// The command-line values; an empty text, an absent RelayMode or a zero duration means "not
// given".
struct Overrides {
  std::string Port;
  std::string AuthToken;
  std::string NetworkExposureMode;
  std::optional<bool> RelayMode;
  std::string RelayURL;
  util::Duration RelayPairingTTL{0};
  util::Duration RelayAgentGrace{0};
  std::string RelayPairingPath;
  std::string RelaySessionPath;
  std::string RelayHTTPAllowlist;
  std::string RelayWSAllowlist;
};

// A loggable copy of a Config: the token is reduced to a flag and the relay URL carries no user
// information.
struct Summary {
  std::string Port;
  bool AuthTokenConfigured = false;
  std::string DefaultCommand;
  std::string DefaultMode;
  bool Debug = false;
  std::string WorkspaceRoot;
  bool EnhancedProjection = false;
  bool EnableStepProjection = false;
  bool EnableDiffProjection = false;
  bool EnablePromptProjection = false;
  bool TTSEnabled = false;
  std::string TTSProvider;
  std::string TTSPythonServiceURL;
  int64_t TTSRequestTimeout = 0;  // seconds
  int64_t TTSMaxTextLength = 0;
  std::string TTSDefaultFormat;
  bool RelayMode = false;
  std::string RelayURL;
  std::string ExposureMode;
  std::string ListenAddress;
  std::string HealthURL;
  std::string VersionURL;
  std::string WebSocketURL;
};

// Reads the environment (each call), applies the overrides and validates. On error no Config.
util::Result<Config> LoadWithOverrides(const Overrides& overrides, const Environment& env);
util::Result<Config> LoadWithOverrides(const Overrides& overrides);

// Trimmed and lower-cased; "", "lan", "lan-enabled" -> "lan"; "relay", "relay-only" ->
// "relay-only"; anything else comes back as it is (and is refused by validateNetwork).
std::string normalizeExposureMode(std::string_view mode);

// The one-line configuration summary that start-up logs (the message, without log prefix).
std::string SummaryLine(const Summary& s);
// Writes SummaryLine at INFO for the component "bootstrap".
void LogConfigSummary(const Summary& s);

}  // namespace quarvel::config
