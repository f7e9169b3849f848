/*
 * Turns the program's configuration into a running relay client. The identity and device stores
 * are opened first, then the client's settings are built from them and from the environment, and a
 * background task runs the client and hands its connections to the gateway. With the relay
 * disabled, the stores come back as null pointers and starting does nothing, both without an
 * error.
 */
#include "app/relay_startup.h"

#include <filesystem>
#include <string>

#include "gateway/handler.h"
#include "logx/logx.h"
#include "relay/download_root.h"
#include "relay/e2ee/capabilities.h"
#include "relay/route_policy.h"
#include "util/context.h"
#include "util/task_runner.h"
#include "util/text.h"

namespace quarvel::app {

namespace {

namespace e2ee = relay::e2ee;

// Only builds the path, such as .quarvel/relay/node_identity.json below the home folder; nothing
// is created here. The caller's text in what tells which lookup failed.
util::Result<std::string> relayStateFile(const config::Environment& env, std::string_view what,
                                         std::string_view name) {
  auto home = env.UserHomeDir();
  if (!home) return util::Fail(util::Wrap(what, home.error()));
  return (std::filesystem::path(*home) / ".quarvel" / "relay" / std::string(name)).string();
}

// The gateway as the relay agent's connection handler.
class gatewayRelayHandler final : public relayclient::Handler {
 public:
  // Shares ownership of the gateway handler, so it lives as long as this adapter does.
  explicit gatewayRelayHandler(std::shared_ptr<gateway::Handler> handler)
      : handler_(std::move(handler)) {}
  void ServeClientConn(const util::ContextPtr& ctx, gateway::ClientConn& conn) override {
    handler_->ServeClientConn(ctx, conn);
  }

 private:
  std::shared_ptr<gateway::Handler> handler_;
};

}  // namespace

// A null store is a successful result when the relay is off, so callers must check the pointer as
// well as the error.
util::Result<std::shared_ptr<e2ee::NodeIdentityStore>> relayNodeIdentityStore(
    const config::Config& cfg, const config::Environment& env) {
  if (!cfg.Relay.Enabled) return std::shared_ptr<e2ee::NodeIdentityStore>();
  QUARVEL_TRY_ASSIGN(std::string path,
                     relayStateFile(env, "resolve relay node identity home", "node_identity.json"));
  return e2ee::LoadOrCreateNodeIdentityStore(path);
}

util::Result<std::shared_ptr<e2ee::DeviceTrustStore>> relayDeviceTrustStore(
    const config::Config& cfg, const config::Environment& env) {
  if (!cfg.Relay.Enabled) return std::shared_ptr<e2ee::DeviceTrustStore>();
  QUARVEL_TRY_ASSIGN(std::string path, relayStateFile(env, "resolve relay device trust home",
                                                      "trusted_devices.json"));
  return e2ee::LoadOrCreateDeviceTrustStore(path);
}

util::Result<RelayStores> openRelayStores(const config::Config& cfg,
                                          const config::Environment& env) {
  RelayStores stores;
  // The identity store comes first; if it fails, the device store is not opened.
  QUARVEL_TRY_ASSIGN(stores.NodeIdentity, relayNodeIdentityStore(cfg, env));
  QUARVEL_TRY_ASSIGN(stores.DeviceTrust, relayDeviceTrustStore(cfg, env));
  return stores;
}

// Expects stores opened with the relay enabled. Any step that fails ends the build, and no partly
// filled settings are returned.
util::Result<relayclient::Config> relayConfig(const config::Config& cfg,
                                              const config::Environment& env,
                                              const RelayStores& stores) {
  relayclient::Config rc;
  rc.RelayURL = cfg.Relay.URL;
  rc.PairingTTL = cfg.Relay.PairingTTL;
  rc.AgentGracePeriod = cfg.Relay.AgentGracePeriod;
  rc.PairingEventPath = cfg.Relay.PairingEventPath;
  rc.SessionStatePath = cfg.Relay.SessionStatePath;
  auto root = relay::DefaultDownloadRoot(cfg.Runtime.WorkspaceRoot);
  if (!root) return util::Fail(util::Wrap("resolve relay download root", root.error()));
  rc.DownloadRoots = {*root};
  rc.Capabilities = e2ee::ProductionCapabilities();
  // This null check must stay ahead of the next line, which dereferences the store.
  if (!stores.NodeIdentity) return util::Fail("relay node identity store is required");
  QUARVEL_TRY_ASSIGN(auto identity, stores.NodeIdentity->Current());
  // The fingerprint is computed once, from the identity current at startup.
  rc.NodeFingerprintHex = e2ee::FingerprintHex(identity->Fingerprint);
  rc.NodeIdentityStore = stores.NodeIdentity;
  rc.DeviceTrust = stores.DeviceTrust;
  // Trimming makes an allowlist of only spaces the same as an empty one.
  auto routes = relay::SelectedRoutePolicyFromAllowlists(util::TrimSpace(cfg.Relay.HTTPAllowlist),
                                                         util::TrimSpace(cfg.Relay.WSAllowlist));
  if (!routes) return util::Fail(util::Wrap("load relay selected route policy", routes.error()));
  rc.SelectedRoutes = *routes;
  // The local network address is offered for direct pairing only when the server listens there.
  if (cfg.Network.ExposureMode != config::kExposureRelayOnly)
    rc.LANHost = util::TrimSpaceCopy(env.Getenv("QUARVEL_LAN_HOST"));
  // Port and token are filled in only together with a host. In relay-only mode the host stays
  // empty, so neither is passed on.
  if (!rc.LANHost.empty()) {
    rc.LANPort = util::TrimSpaceCopy(cfg.Port);
    rc.LANToken = util::TrimSpaceCopy(cfg.AuthToken);
  }
  // Set in every exposure mode, unlike the address, port and token above.
  rc.LANCWD = util::TrimSpaceCopy(cfg.Runtime.WorkspaceRoot);
  rc.TestCAFile = util::TrimSpaceCopy(env.Getenv(kTestRelayCAFileSetting));
  if (!rc.TestCAFile.empty())
    logx::Warn("bootstrap", "test setting {}={} adds a trusted certificate authority for the relay",
               kTestRelayCAFileSetting, rc.TestCAFile);
  return rc;
}

util::Status startRelayClient(const config::Config& cfg, const config::Environment& env,
                              std::shared_ptr<gateway::Handler> handler,
                              const RelayStores& stores) {
  if (!cfg.Relay.Enabled) return util::Ok();
  // A failure here reaches the caller. Once the task is spawned, a failure of the client itself
  // can only be logged.
  QUARVEL_TRY_ASSIGN(relayclient::Config rc, relayConfig(cfg, env, stores));
  auto connections = std::make_shared<gatewayRelayHandler>(std::move(handler));
  // For the life of the process: the context is never cancelled.
  util::TaskRunner::Default().Spawn(
      util::TaskRunner::Options{"relay", "relay client panic"}, [rc = std::move(rc), connections] {
        util::Status st =
            relayclient::Run(util::Background(), rc, *connections, relayclient::EmitPairingFile);
        // Any return of the client is logged as an error, even one without a failure, which
        // appears as "<nil>".
        logx::Error("relay", "relay client stopped: {}", st ? "<nil>" : st.error().Message());
      });
  return util::Ok();
}

}  // namespace quarvel::app
