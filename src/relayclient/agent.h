#pragma once
// The relay agent: the server dials out to the relay service, registers a relay session (or
// resumes the one saved on disk), publishes the pairing-ready file from which the pairing screen
// is shown, and hands each relayed phone connection to the gateway. When a relay connection ends
// it reconnects under the same relay session with back-off; when the gateway rotates the relay
// session it registers a new one.
//
//   relayclient::Config cfg = ...;                 // from the relay settings
//   util::Status st = relayclient::Run(util::Background(), cfg, handler,
//                                      relayclient::EmitPairingFile);  // runs for ever
//
// Everything here runs on Run's task; each relay connection reads on a task of its own and the
// gateway serves it on Run's task. Only Run's task touches the state file and the pairing-ready
// file.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "gateway/client_conn.h"
#include "platform/fs.h"
#include "relay/e2ee/capabilities.h"
#include "relay/e2ee/device_trust.h"
#include "relay/e2ee/node_identity.h"
#include "relay/route_policy.h"
#include "relayclient/gateway_conn.h"
#include "relayclient/relay_socket.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/duration.h"
#include "util/error.h"
#include "util/json.h"

namespace quarvel::relayclient {

// Each write and each read of a registration or reconnection.
inline constexpr auto relayControlTimeout = std::chrono::seconds(10);
inline constexpr int64_t agentSessionStateVersion = 1;
inline constexpr std::string_view kPairingReadyType = "quarvel.relay.pairing_ready";
inline constexpr std::string_view kRelayAgentPath = "/relay/agent";

extern const util::ErrorKind errAgentReconnectRejected;  // "relay agent reconnect rejected"

// Reconnect pacing; zero or negative values take 0.5 s and 5 s.
struct ReconnectBackoff {
  util::Duration Initial{0};
  util::Duration Max{0};
};

// The relay agent's settings, passed by value.
struct Config {
  std::string RelayURL;  // ws:// or wss://
  util::Duration PairingTTL{0};
  util::Duration AgentGracePeriod{0};  // must be positive
  std::string PairingEventPath;        // required; its folder must exist
  std::string SessionStatePath;        // blank: no state is kept
  relayclient::ReconnectBackoff ReconnectBackoff;
  std::vector<std::string> DownloadRoots;
  // Relay protocol version 0 (left empty) stands for the plaintext test set.
  relay::e2ee::CapabilitySet Capabilities;
  std::string NodeFingerprintHex;  // used only when no node identity can be had
  relay::e2ee::NodeIdentityPtr NodeIdentity;
  std::shared_ptr<relay::e2ee::NodeIdentityStore> NodeIdentityStore;  // asked on every connection
  std::shared_ptr<relay::e2ee::DeviceTrustStore> DeviceTrust;
  relay::SelectedRoutePolicy SelectedRoutes;  // the default policy when neither list is present
  std::string LANHost;
  std::string LANPort;
  std::string LANToken;
  std::string LANCWD;
  std::optional<bool> LANSecureTransport;
  // Tests only: a PEM file of one more certificate authority trusted for wss:// beside the
  // system's.
  std::string TestCAFile;
};

// What the agent needs of the gateway.
class Handler {
 public:
  virtual ~Handler() = default;
  // Serves the connection until it ends and closes it.
  virtual void ServeClientConn(const util::ContextPtr& ctx, gateway::ClientConn& conn) = 0;
};

// The pairing-ready file: one compact JSON line.
struct PairingReadyEvent {
  std::string Type = std::string(kPairingReadyType);
  std::string RelayURL;
  std::string SessionID;
  std::string PairingSecret;
  int64_t ExpiresAt = 0;  // Unix seconds
  relay::e2ee::CapabilitySet Capabilities;
  std::string NodeFingerprintHex;
  std::string LANHost, LANPort, LANToken, LANCWD;
  std::optional<bool> LANSecureTransport;

  static constexpr auto JsonFields() {
    using namespace util::json;
    using F = PairingReadyEvent;
    return std::tuple{Field("type", &F::Type),
                      Field("relayUrl", &F::RelayURL),
                      Field("sessionId", &F::SessionID),
                      Field("pairingSecret", &F::PairingSecret),
                      Field("expiresAt", &F::ExpiresAt),
                      Field("capabilities", &F::Capabilities),
                      Field("nodeFingerprintHex", &F::NodeFingerprintHex),
                      Field("lanHost", &F::LANHost, kOmitEmpty),
                      Field("lanPort", &F::LANPort, kOmitEmpty),
                      Field("lanToken", &F::LANToken, kOmitEmpty),
                      Field("lanCwd", &F::LANCWD, kOmitEmpty),
                      Field("lanSecureTransport", &F::LANSecureTransport, kOmitEmpty)};
  }
};

using LocalPairingEmitter =
    std::function<util::Status(const std::string& path, const PairingReadyEvent& event)>;

// Seams for tests; the defaults are the real ones.
struct AgentOptions {
  const util::Clock* Clock = nullptr;  // the pairing expiry's clock; the real one when null
  platform::FileSystem* FS = nullptr;  // the state file's; the real one when null
  GatewayConnOptions Conn = {};        // each relay connection's durations
  std::chrono::nanoseconds DialTimeout = std::chrono::seconds(10);
};

// The whole relay agent. Returns only on a failure or when the context ends; the back-off waits
// run on the context's clock.
util::Status Run(const util::ContextPtr& ctx, Config cfg, Handler& handler,
                 LocalPairingEmitter emit, const AgentOptions& options = {});

// Writes the pairing-ready file (mode 0600, replaced whole); its folder must exist.
util::Status EmitPairingFile(const std::string& path, const PairingReadyEvent& event);
util::Status emitPairingFileTo(platform::FileSystem& fs, const std::string& path,
                               const PairingReadyEvent& event);

// ---- Inside the package (tests use them)

util::Status validateConfig(const Config& cfg);
// Capabilities, or the plaintext test set when its relay protocol version is 0.
relay::e2ee::CapabilitySet relayClientCapabilities(const Config& cfg);
bool e2eeRequired(const Config& cfg);
// SelectedRoutes when either list is present (even empty), else the default policy.
relay::SelectedRoutePolicy selectedRoutePolicy(const Config& cfg);
util::Result<relay::e2ee::NodeIdentityPtr> currentNodeIdentity(const Config& cfg);
// Lower-case hex of the identity's fingerprint; else NodeFingerprintHex trimmed when it is 64 hex
// digits; else blank.
std::string currentNodeFingerprintHex(const Config& cfg);
bool isFingerprintHex(std::string_view text);
// The URL with its path replaced by path and query and fragment removed.
util::Result<std::string> relayEndpoint(std::string_view relayURL, std::string_view path);
// The name the agent gives the relay for its platform.
std::string_view agentSystemName();

struct agentSessionState {
  std::string SessionID;
  std::string ReconnectSecret;
  bool complete() const;
};

// The agent session state file; no store (a blank path) loads the empty state and saves and
// deletes nothing.
class agentSessionStore {
 public:
  agentSessionStore(std::string path, platform::FileSystem& fs) : path_(std::move(path)), fs_(fs) {}
  util::Result<agentSessionState> load() const;
  util::Status save(const agentSessionState& state) const;
  util::Status deleteState() const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  platform::FileSystem& fs_;
};
// No store for a blank (trimmed) path.
std::optional<agentSessionStore> newAgentSessionStore(std::string_view path,
                                                      platform::FileSystem& fs);

// Removes the pairing-ready file; a missing file is fine, another failure only logged.
void removePairingEventFile(platform::FileSystem& fs, const std::string& path);

}  // namespace quarvel::relayclient
