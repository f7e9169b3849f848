#pragma once
// Relay mode at start-up: the node identity and trusted-device stores (shared by the relay agent
// and the gateway), the relay agent's settings, and the agent started on a task of its own.

#include <memory>

#include "config/config.h"
#include "config/environment.h"
#include "relay/e2ee/device_trust.h"
#include "relay/e2ee/node_identity.h"
#include "relayclient/agent.h"
#include "util/error.h"

namespace quarvel::gateway {
class Handler;
}  // namespace quarvel::gateway

namespace quarvel::app {

struct RelayStores {
  std::shared_ptr<relay::e2ee::NodeIdentityStore> NodeIdentity;
  std::shared_ptr<relay::e2ee::DeviceTrustStore> DeviceTrust;
};

// Tests only: a PEM file of one more certificate authority the relay agent trusts for wss://.
inline constexpr std::string_view kTestRelayCAFileSetting = "QUARVEL_TEST_RELAY_CA_FILE";

// Outside relay mode no store and no error; otherwise node_identity.json and
// trusted_devices.json in .quarvel/relay under the user's home, loaded or created.
util::Result<std::shared_ptr<relay::e2ee::NodeIdentityStore>> relayNodeIdentityStore(
    const config::Config& cfg, const config::Environment& env);
util::Result<std::shared_ptr<relay::e2ee::DeviceTrustStore>> relayDeviceTrustStore(
    const config::Config& cfg, const config::Environment& env);
// Both, in that order; the first error.
util::Result<RelayStores> openRelayStores(const config::Config& cfg,
                                          const config::Environment& env);

// The relay agent's settings from the configuration and the two stores.
util::Result<relayclient::Config> relayConfig(const config::Config& cfg,
                                              const config::Environment& env,
                                              const RelayStores& stores);

// In relay mode: builds the settings and runs the relay agent on a task of its own for the life
// of the process, serving phones through handler; when the agent ends it logs ERROR
// "relay client stopped: <error>" under "relay" and the rest of the server keeps running. The
// settings' error is returned (start-up ends on it).
util::Status startRelayClient(const config::Config& cfg, const config::Environment& env,
                              std::shared_ptr<gateway::Handler> handler, const RelayStores& stores);

}  // namespace quarvel::app
