// The server binary in relay mode against the test relay on loopback: the pairing file, a phone
// pairing through the relay and served by the gateway, the pairing's end at its expiry, and a
// restart resuming the saved relay session.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <thread>

#include "relay/e2ee/frames.h"
#include "relay/e2ee/node_identity.h"
#include "support/e2e_server.h"
#include "support/phone_client.h"
#include "support/phone_pairing.h"
#include "support/temp_dir.h"
#include "support/test_relay.h"
#include "util/json.h"
#include "util/text.h"

namespace quarvel::testing::e2e {
namespace {

namespace e2ee = relay::e2ee;
using namespace std::chrono_literals;

struct pairingFile {
  std::string SessionID;
  std::string PairingSecret;
  int64_t ExpiresAt = 0;
  std::string NodeFingerprintHex;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using F = pairingFile;
    return std::tuple{Field("sessionId", &F::SessionID), Field("pairingSecret", &F::PairingSecret),
                      Field("expiresAt", &F::ExpiresAt),
                      Field("nodeFingerprintHex", &F::NodeFingerprintHex)};
  }
};

std::optional<pairingFile> waitForPairingFile(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto text = platform::OsFS().ReadFile(path)) {
      if (auto p = util::json::Decode<pairingFile>(*text)) return *p;
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

std::unique_ptr<PhoneClient> attach(const TestRelay& relay, const pairingFile& p,
                                    const std::string& kind = "pairing") {
  PhoneClient::Options o;
  o.ClientURL = relay.ClientURL();
  o.SessionID = p.SessionID;
  o.Kind = kind;
  if (kind == "pairing") o.PairingSecret = p.PairingSecret;
  auto phone = PhoneClient::Attach(o);
  EXPECT_TRUE(phone) << phone.error().Message();
  return phone ? std::move(*phone) : nullptr;
}

// The next event of that type the phone opens.
std::string receiveUntil(PhoneClient& phone, const std::string& type) {
  for (int i = 0; i < 50; ++i) {
    auto text = phone.ReceiveJSON(10s);
    if (!text) {
      ADD_FAILURE() << text.error().Message();
      return "";
    }
    if (util::Contains(*text, "\"type\":\"" + type + "\"")) return *text;
  }
  ADD_FAILURE() << "no " << type;
  return "";
}

TEST(RelayE2E, APhonePairsThroughTheRelayUntilTheRegisteredExpiry) {
  auto relay = TestRelay::Start(false);
  ASSERT_TRUE(relay);
  (*relay)->IgnorePairingExpiry(true);  // a relay that cannot be trusted with the expiry
  TempDir dir;
  const std::string pairingPath = dir.File("pairing.json");
  Server s({"-relay-mode"}, {{"RELAY_URL", (*relay)->URL()},
                             {"RELAY_PAIRING_EVENT_PATH", pairingPath},
                             {"RELAY_PAIRING_TTL", "2s"},
                             {"RUNTIME_WORKSPACE_ROOT", dir.path()}});
  auto p = waitForPairingFile(pairingPath);
  ASSERT_TRUE(p) << s.Output();
  auto identity = e2ee::LoadNodeIdentity(s.home() + "/.quarvel/relay/node_identity.json");
  ASSERT_TRUE(identity) << identity.error().Message();
  EXPECT_EQ(p->NodeFingerprintHex, e2ee::FingerprintHex((*identity)->Fingerprint));
  EXPECT_TRUE(std::filesystem::exists(s.home() + "/.quarvel/relay/agent_session.json"));
  EXPECT_TRUE(std::filesystem::exists(s.home() + "/.quarvel/relay/trusted_devices.json"));

  auto phone = attach(**relay, *p);
  ASSERT_TRUE(phone);
  auto ok = PairOverRelay(*phone, p->PairingSecret, (*identity)->PublicKey, "hs-1");
  ASSERT_TRUE(ok) << ok.error().Message();
  ASSERT_TRUE(ok->OK) << ok->ErrorCode;
  ASSERT_TRUE(phone->SendJSON("m-1", R"({"action":"session_list"})"));
  EXPECT_NE(receiveUntil(*phone, "session_list_result"), "");

  // After the expiry the agent refuses pairing itself.
  while (std::chrono::system_clock::now() <=
         std::chrono::system_clock::from_time_t(p->ExpiresAt) + 200ms)
    std::this_thread::sleep_for(50ms);
  auto late = attach(**relay, *p);
  ASSERT_TRUE(late);
  auto refused = PairOverRelay(*late, p->PairingSecret, (*identity)->PublicKey, "hs-2");
  ASSERT_TRUE(refused) << refused.error().Message();
  EXPECT_FALSE(refused->OK);
  EXPECT_EQ(refused->ErrorCode, "e2ee_handshake_failed");
}

TEST(RelayE2E, ARestartResumesTheSavedSessionWithoutAPairingFile) {
  auto relay = TestRelay::Start(false);
  ASSERT_TRUE(relay);
  TempDir dir;
  const std::string pairingPath = dir.File("pairing.json");
  const std::map<std::string, std::string> env = {{"RELAY_URL", (*relay)->URL()},
                                                  {"RELAY_PAIRING_EVENT_PATH", pairingPath},
                                                  {"RUNTIME_WORKSPACE_ROOT", dir.path()}};
  const std::string state = dir.File("agent_session.json");
  auto withState = env;
  withState["RELAY_AGENT_SESSION_STATE_PATH"] = state;
  std::optional<pairingFile> p;
  {
    Server first({"-relay-mode"}, withState);
    p = waitForPairingFile(pairingPath);
    ASSERT_TRUE(p) << first.Output();
  }
  // The killed server left its pairing file; the restarted one resumes and writes none.
  std::filesystem::remove(pairingPath);
  Server second({"-relay-mode"}, withState);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline && (*relay)->AgentHellos().size() < 2)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ((*relay)->AgentHellos().size(), 2u) << second.Output();
  auto hello = util::json::Parse((*relay)->AgentHellos().back());
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->at("type").as_string(), "agent.reconnect");
  EXPECT_EQ(hello->at("sessionId").as_string(), p->SessionID);
  EXPECT_TRUE((*relay)->Session(p->SessionID)->AgentConnected);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(std::filesystem::exists(pairingPath));
}

}  // namespace
}  // namespace quarvel::testing::e2e
