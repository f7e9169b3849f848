// Relay mode at start-up: the stores under the home folder and the relay agent's settings.

#include "app/relay_startup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "relay/e2ee/capabilities.h"
#include "support/temp_dir.h"

namespace quarvel::app {
namespace {

namespace e2ee = relay::e2ee;

// Each test builds its own fixture, so it gets a fresh home folder and settings. The closures made
// by env() capture this, so an Environment must not outlive the fixture it came from.
struct fixture {
  quarvel::testing::TempDir home;
  std::map<std::string, std::string, std::less<>> vars;
  config::Config cfg;

  // Port and AuthToken are padded with spaces on purpose: TheAgentSettings expects "8080" and
  // "secret-token", which shows that relayConfig trims both.
  fixture() {
    cfg.Relay.Enabled = true;
    cfg.Relay.URL = "wss://relay.example.org";
    cfg.Relay.PairingTTL = std::chrono::minutes(5);
    cfg.Relay.AgentGracePeriod = std::chrono::seconds(60);
    cfg.Relay.PairingEventPath = home.File("pairing.json");
    cfg.Relay.SessionStatePath = home.File(".quarvel/relay/agent_session.json");
    cfg.Port = " 8080 ";
    cfg.AuthToken = " secret-token ";
    cfg.Network.ExposureMode = std::string(config::kExposureLAN);
    cfg.Runtime.WorkspaceRoot = home.path();
  }
  config::Environment env() const {
    config::Environment e;
    // Looks the key up at call time, so a variable added to vars later is seen even by an
    // Environment built earlier. An unset variable reads as an empty string.
    e.Getenv = [this](std::string_view key) {
      auto it = vars.find(key);
      return it == vars.end() ? std::string() : it->second;
    };
    e.UserHomeDir = [this]() -> util::Result<std::string> { return home.path(); };
    return e;
  }
};

TEST(RelayStartup, StoresLiveInTheHomeAndOnlyInRelayMode) {
  fixture f;
  // The disabled pass has to come first: the enabled pass below creates .quarvel in the same home,
  // after which the check that the folder is absent could not hold.
  f.cfg.Relay.Enabled = false;
  auto none = openRelayStores(f.cfg, f.env());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->NodeIdentity);
  EXPECT_FALSE(none->DeviceTrust);
  EXPECT_FALSE(std::filesystem::exists(f.home.File(".quarvel")));

  f.cfg.Relay.Enabled = true;
  auto stores = openRelayStores(f.cfg, f.env());
  ASSERT_TRUE(stores) << stores.error().Message();
  ASSERT_TRUE(stores->NodeIdentity && stores->DeviceTrust);
  EXPECT_EQ(stores->NodeIdentity->Path(), f.home.File(".quarvel/relay/node_identity.json"));
  // Nothing has written this file before, so finding it shows that opening the store also saves a
  // new identity.
  EXPECT_TRUE(std::filesystem::exists(f.home.File(".quarvel/relay/node_identity.json")));

  // A broken identity file ends start-up; so does a home that cannot be found.
  f.home.Write(".quarvel/relay/node_identity.json", "{");
  EXPECT_FALSE(openRelayStores(f.cfg, f.env()));
  config::Environment noHome = f.env();
  noHome.UserHomeDir = []() -> util::Result<std::string> { return util::Fail("no home"); };
  // The two stores are asked for directly because openRelayStores stops at the first error, so the
  // trust store's own message would never show through it.
  auto st = relayNodeIdentityStore(f.cfg, noHome);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "resolve relay node identity home: no home");
  auto trust = relayDeviceTrustStore(f.cfg, noHome);
  ASSERT_FALSE(trust);
  EXPECT_EQ(trust.error().Message(), "resolve relay device trust home: no home");
}

TEST(RelayStartup, TheAgentSettings) {
  fixture f;
  auto stores = openRelayStores(f.cfg, f.env());
  ASSERT_TRUE(stores);
  // Set after the stores are opened, which is early enough because relayConfig gets a new
  // Environment below. The padding must be gone from LANHost.
  f.vars["QUARVEL_LAN_HOST"] = " 192.168.1.5 ";
  auto rc = relayConfig(f.cfg, f.env(), *stores);
  ASSERT_TRUE(rc) << rc.error().Message();
  EXPECT_EQ(rc->RelayURL, f.cfg.Relay.URL);
  EXPECT_EQ(rc->PairingTTL, f.cfg.Relay.PairingTTL);
  EXPECT_EQ(rc->SessionStatePath, f.cfg.Relay.SessionStatePath);
  // The download root is expected with symbolic links resolved, while LANCWD further down keeps
  // the workspace path exactly as configured.
  EXPECT_EQ(rc->DownloadRoots,
            std::vector<std::string>{std::filesystem::canonical(f.home.path()).string()});
  EXPECT_EQ(rc->Capabilities, e2ee::ProductionCapabilities());
  auto identity = stores->NodeIdentity->Current();
  EXPECT_EQ(rc->NodeFingerprintHex, e2ee::FingerprintHex((*identity)->Fingerprint));
  EXPECT_EQ(rc->NodeIdentityStore, stores->NodeIdentity);
  EXPECT_EQ(rc->DeviceTrust, stores->DeviceTrust);
  // The agent is handed the identity store, not one fixed identity, so this field stays unset.
  EXPECT_FALSE(rc->NodeIdentity);
  EXPECT_EQ(rc->SelectedRoutes, relay::DefaultSelectedRoutePolicy());
  EXPECT_EQ(rc->LANHost, "192.168.1.5");
  EXPECT_EQ(rc->LANPort, "8080");
  EXPECT_EQ(rc->LANToken, "secret-token");
  EXPECT_EQ(rc->LANCWD, f.home.path());
  EXPECT_FALSE(rc->LANSecureTransport);
  EXPECT_EQ(rc->ReconnectBackoff.Initial, util::Duration::zero());
  EXPECT_TRUE(rc->TestCAFile.empty());

  // Relay-only exposure publishes no local address, port or token.
  f.cfg.Network.ExposureMode = std::string(config::kExposureRelayOnly);
  rc = relayConfig(f.cfg, f.env(), *stores);
  ASSERT_TRUE(rc);
  // QUARVEL_LAN_HOST is still set in vars here, so an empty host proves that the exposure mode
  // wins over the variable.
  EXPECT_EQ(rc->LANHost, "");
  EXPECT_EQ(rc->LANPort, "");
  EXPECT_EQ(rc->LANToken, "");
  EXPECT_EQ(rc->LANCWD, f.home.path());

  // The name is spelled out instead of using kTestRelayCAFileSetting, so a change to the
  // constant's text makes this test fail.
  f.vars["QUARVEL_TEST_RELAY_CA_FILE"] = "/tmp/ca.pem";
  f.cfg.Relay.WSAllowlist = " GET:/ws ";
  rc = relayConfig(f.cfg, f.env(), *stores);
  ASSERT_TRUE(rc);
  EXPECT_EQ(rc->TestCAFile, "/tmp/ca.pem");
  // Checks only that a websocket route list is present, not what it holds.
  ASSERT_TRUE(rc->SelectedRoutes.WSAllowedRoutes);
}

TEST(RelayStartup, SettingsFailures) {
  fixture f;
  auto stores = openRelayStores(f.cfg, f.env());
  ASSERT_TRUE(stores);
  // One failure case: change spoils a copy of good settings, and error is the start of the
  // expected message, since some messages go on with a cause from a lower layer.
  struct tc {
    std::string name;
    std::function<void(config::Config&, RelayStores&)> change;
    std::string error;
  };
  const std::vector<tc> cases = {
      {"no identity store", [](config::Config&, RelayStores& s) { s.NodeIdentity = nullptr; },
       "relay node identity store is required"},
      {"download root missing",
       [&](config::Config& c, RelayStores&) { c.Runtime.WorkspaceRoot = f.home.File("nope"); },
       "resolve relay download root: "},
      {"bad allowlist", [](config::Config& c, RelayStores&) { c.Relay.HTTPAllowlist = "PUT:/x"; },
       "load relay selected route policy: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh copies keep one case from affecting the next. Copying RelayStores copies only the
    // shared pointers, so clearing s.NodeIdentity leaves the original stores intact.
    config::Config cfg = f.cfg;
    RelayStores s = *stores;
    c.change(cfg, s);
    auto rc = relayConfig(cfg, f.env(), s);
    ASSERT_FALSE(rc);
    EXPECT_TRUE(rc.error().Message().starts_with(c.error)) << rc.error().Message();
  }
}

}  // namespace
}  // namespace quarvel::app
