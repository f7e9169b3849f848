// The server binary in relay mode against the test relay on loopback: the pairing file, a phone
// pairing through the relay and served by the gateway, the pairing's end at its expiry, trusted
// devices registered, reconnecting, revoked and forgotten by a node rotation, a download over the
// relay, and a restart resuming the saved relay session.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <thread>

#include "crypto/base64.h"
#include "fakes/fake_agent_support.h"
#include "relay/e2ee/frames.h"
#include "relay/e2ee/node_identity.h"
#include "relay/e2ee/tunnel.h"
#include "support/e2e_server.h"
#include "support/phone_client.h"
#include "support/phone_handshake.h"
#include "support/phone_pairing.h"
#include "support/temp_dir.h"
#include "support/test_relay.h"
#include "util/json.h"
#include "util/text.h"

namespace quarvel::testing::e2e {
namespace {

namespace e2ee = relay::e2ee;
using namespace std::chrono_literals;

// What a phone needs to pair, as the server writes it to RELAY_PAIRING_EVENT_PATH. The tests read
// it back from disk, just as they get the relay session's id.
struct pairingFile {
  std::string SessionID;
  std::string PairingSecret;
  // Seconds since the Unix epoch; the expiry test passes it to from_time_t.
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

// Reads the file every 20 ms for up to 20 s. A missing file and one that does not decode yet are
// treated alike and tried again, so catching the file half written does no harm. It returns
// whatever valid file is there, even one left from an earlier session.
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

// The pairing secret is set only for the kind "pairing"; a "reconnect" attaches with the session
// id alone. This only reaches the relay: the handshake with the agent is a separate step by the
// caller. On failure the result is null, so callers must assert it before dereferencing.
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

// A handshake that the agent answered with a refusal of that code.
void expectRefused(const util::Result<e2ee::AgentResultFrame>& result, const std::string& code) {
  // A refusal is still a successful Result, with OK false inside it; an error Result means that no
  // usable answer came and fails the test. The fatal assertion leaves only this helper, so the
  // calling test goes on.
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_FALSE(result->OK);
  EXPECT_EQ(result->ErrorCode, code);
}

// The next event the phone opens that match accepts (passing over up to 200 others).
boost::json::object receiveMatching(PhoneClient& phone,
                                    const std::function<bool(const boost::json::object&)>& match,
                                    const std::string& what) {
  // The count limits the events, not the time: each receive has its own 10 s timeout. A receive
  // error ends the search at once, while text that is not a JSON object is passed over. After
  // either failure the caller gets an empty object, with the failure already recorded.
  for (int i = 0; i < 200; ++i) {
    auto text = phone.ReceiveJSON(10s);
    if (!text) {
      ADD_FAILURE() << what << ": " << text.error().Message();
      return {};
    }
    auto v = util::json::Parse(*text);
    if (v && v->is_object() && match(v->get_object())) return v->get_object();
  }
  ADD_FAILURE() << "no " << what;
  return {};
}

// The next event of that type the phone opens.
boost::json::object receiveEvent(PhoneClient& phone, const std::string& type) {
  return receiveMatching(
      phone, [&](const auto& e) { return isType(e, type.c_str()); }, type);
}

// The empty case is handled apart because an empty object would serialize to "{}", which a caller
// comparing with "" would take for an event.
std::string receiveUntil(PhoneClient& phone, const std::string& type) {
  auto e = receiveEvent(phone, type);
  return e.empty() ? "" : boost::json::serialize(e);
}

// A pairing file for another relay session than the one given.
std::optional<pairingFile> waitForNewPairingFile(const std::string& path,
                                                 const std::string& oldSessionID) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    // While the old file is still there the inner wait returns at once, and the session id tells
    // the two apart. If the file is absent, the inner call waits up to 20 s by itself, so the
    // whole wait can come close to 40 s.
    if (auto p = waitForPairingFile(path); p && p->SessionID != oldSessionID) return p;
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// Doubled braces are literal braces to fmt. The id, name and credential are inserted without JSON
// escaping, so they must not contain quotes or backslashes; the key is raw URL base64, whose
// alphabet needs no escaping.
std::string registerJSON(const PhoneDevice& device) {
  return fmt::format(R"({{"action":"relay_device_register","deviceId":"{}","displayName":"{}",)"
                     R"("deviceIdentityPublicKey":"{}","deviceCredential":"{}"}})",
                     device.ID, device.DisplayName,
                     crypto::Base64Encode(crypto::Base64::kRawURL, device.PublicKey()),
                     device.Credential);
}

// The list's entry of a device, or an empty object.
boost::json::object listed(const boost::json::object& list, const std::string& id) {
  // A list without "devices" throws here, so an empty result means that the list was there but the
  // device was not in it.
  for (const auto& d : list.at("devices").as_array()) {
    if (str(d.as_object(), "deviceId") == id) return d.as_object();
  }
  return {};
}

TEST(RelayE2E, APhonePairsThroughTheRelayUntilTheRegisteredExpiry) {
  auto relay = TestRelay::Start(false);
  ASSERT_TRUE(relay);
  (*relay)->IgnorePairingExpiry(true);  // a relay that cannot be trusted with the expiry
  TempDir dir;
  const std::string pairingPath = dir.File("pairing.json");
  // With a lifetime of 2 s the first pairing below has to finish before the expiry, and the wait
  // for the expiry stays short.
  Server s({"-relay-mode"}, {{"RELAY_URL", (*relay)->URL()},
                             {"RELAY_PAIRING_EVENT_PATH", pairingPath},
                             {"RELAY_PAIRING_TTL", "2s"},
                             {"RUNTIME_WORKSPACE_ROOT", dir.path()}});
  auto p = waitForPairingFile(pairingPath);
  ASSERT_TRUE(p) << s.Output();
  // No state paths are set in this test, so the identity, the agent session and the trusted
  // devices are expected at their default places under the server's home. They must exist by the
  // time the pairing file can be read.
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
  // A successful handshake alone does not show that the gateway serves the phone, so an ordinary
  // action has to be answered through the tunnel as well.
  ASSERT_TRUE(phone->SendJSON("m-1", R"({"action":"session_list"})"));
  EXPECT_NE(receiveUntil(*phone, "session_list_result"), "");

  // After the expiry the agent refuses pairing itself.
  while (std::chrono::system_clock::now() <=
         std::chrono::system_clock::from_time_t(p->ExpiresAt) + 200ms)
    std::this_thread::sleep_for(50ms);
  // The relay ignores the expiry, so this attach still succeeds and the refusal can only come from
  // the agent. The secret and the node key are those that worked for hs-1; apart from the new
  // connection and handshake id, only the time has changed.
  auto late = attach(**relay, *p);
  ASSERT_TRUE(late);
  expectRefused(PairOverRelay(*late, p->PairingSecret, (*identity)->PublicKey, "hs-2"),
                "e2ee_handshake_failed");
}

TEST(RelayE2E, ARestartResumesTheSavedSessionWithoutAPairingFile) {
  auto relay = TestRelay::Start(false);
  ASSERT_TRUE(relay);
  TempDir dir;
  const std::string pairingPath = dir.File("pairing.json");
  const std::map<std::string, std::string> env = {{"RELAY_URL", (*relay)->URL()},
                                                  {"RELAY_PAIRING_EVENT_PATH", pairingPath},
                                                  {"RUNTIME_WORKSPACE_ROOT", dir.path()}};
  // Both servers are given this one state file, so the second finds the session saved by the
  // first.
  const std::string state = dir.File("agent_session.json");
  auto withState = env;
  withState["RELAY_AGENT_SESSION_STATE_PATH"] = state;
  // Declared outside the block because the session id is needed after the first server is gone.
  // The end of the block destroys that server before the second one starts.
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
  // One hello comes from the first server and one from the second, so two are expected. The check
  // after the loop is exact: a further reconnect by either would make it fail.
  while (std::chrono::steady_clock::now() < deadline && (*relay)->AgentHellos().size() < 2)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ((*relay)->AgentHellos().size(), 2u) << second.Output();
  auto hello = util::json::Parse((*relay)->AgentHellos().back());
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->at("type").as_string(), "agent.reconnect");
  EXPECT_EQ(hello->at("sessionId").as_string(), p->SessionID);
  EXPECT_TRUE((*relay)->Session(p->SessionID)->AgentConnected);
  // Absence cannot be waited for, so a short pause gives an unwanted pairing file time to appear.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(std::filesystem::exists(pairingPath));
}

// The test sends the "hello" expected here and then looks for a log event with the text "Hi over
// the relay", so these lines and the test must change together.
constexpr const char* kRelayClaudeTurn =
    "claude-init\n"
    "claude-expect-user hello\n"
    "claude-text Hi over the relay\n"
    "claude-result Done.\n"
    "waiteof\n";

// One relay session's life with trusted devices: a paired phone runs the agent, registers, comes
// back as a trusted device and downloads a file; a second phone revokes it; a dropped relay socket
// comes back on the same session; a node rotation starts a new relay session that no old device
// can reconnect to.
TEST(RelayE2E, TrustedDevicesReconnectUntilRevokedOrForgottenByANodeRotation) {
  auto relay = TestRelay::Start(false);
  ASSERT_TRUE(relay);
  FakeAgentDir agents{{"claude"}};
  agents.SetScenario(kRelayClaudeTurn, "claude");
  const char* scenario = std::getenv("QUARVEL_FAKE_SCENARIO_CLAUDE");
  ASSERT_NE(scenario, nullptr);
  TempDir dir;
  const std::string pairingPath = dir.File("pairing.json");
  // That is 15 + 300000 = 300015 bytes, enough to need more than a single small frame. The text at
  // the front makes a lost or reordered beginning visible in the comparison.
  const std::string content = "relay download\n" + std::string(300000, 'x');
  const std::string downloadPath = dir.Write("work/notes.txt", content);
  Server s({"-relay-mode"}, {{"RELAY_URL", (*relay)->URL()},
                             {"RELAY_PAIRING_EVENT_PATH", pairingPath},
                             {"RUNTIME_WORKSPACE_ROOT", dir.File("work")},
                             {"QUARVEL_FAKE_SCENARIO_CLAUDE", scenario},
                             {"QUARVEL_FAKE_RECORD", agents.RecordPath()}});
  auto p = waitForPairingFile(pairingPath);
  ASSERT_TRUE(p) << s.Output();
  const std::string identityPath = s.home() + "/.quarvel/relay/node_identity.json";
  auto identity = e2ee::LoadNodeIdentity(identityPath);
  ASSERT_TRUE(identity) << identity.error().Message();
  // Copied before the rotation further down replaces the identity; every handshake up to then uses
  // this key.
  const std::string nodeKey = (*identity)->PublicKey;
  auto first = PhoneDevice::Generate("phone-1", "First phone");
  auto second = PhoneDevice::Generate("phone-2", "Second phone");
  ASSERT_TRUE(first && second);

  // A paired phone runs the agent and sees its events, then registers itself.
  auto phone = attach(**relay, *p);
  ASSERT_TRUE(phone);
  auto paired = PairOverRelay(*phone, p->PairingSecret, nodeKey, "hs-1");
  ASSERT_TRUE(paired && paired->OK) << s.Output();
  ASSERT_TRUE(phone->SendJSON(
      "m-1", R"({"action":"session_create","title":"relay","cwd":")" + dir.File("work") + R"("})"));
  auto created = receiveEvent(*phone, "session_created");
  ASSERT_FALSE(created.empty());
  const std::string id = str(created.at("summary").as_object(), "id");
  ASSERT_TRUE(phone->SendJSON(
      "m-2", R"({"action":"exec","sessionId":")" + id + R"(","cmd":"claude","mode":"pty"})"));
  ASSERT_TRUE(
      phone->SendJSON("m-3", R"({"action":"input","sessionId":")" + id + R"(","data":"hello"})"));
  EXPECT_FALSE(receiveMatching(
                   *phone,
                   [](const auto& e) { return isType(e, "log", "msg", "Hi over the relay"); },
                   "the agent's reply")
                   .empty())
      << s.Output();
  ASSERT_TRUE(phone->SendJSON("m-4", registerJSON(*first)));
  auto registered = receiveEvent(*phone, "relay_device_register_result");
  EXPECT_EQ(str(registered, "deviceId"), "phone-1");
  EXPECT_EQ(str(registered, "status"), "registered");
  // This sessionId is the relay session from the pairing file, not the agent session created
  // above.
  EXPECT_EQ(str(registered, "sessionId"), p->SessionID);

  // It comes back as that trusted device, without the pairing secret.
  auto back = attach(**relay, *p, "reconnect");
  ASSERT_TRUE(back);
  // The handshake id given here is what the device list later reports as activeSessionId, so
  // "hs-2" must match the check below.
  auto reconnected = ReconnectOverRelay(*back, *first, nodeKey, "hs-2");
  ASSERT_TRUE(reconnected) << reconnected.error().Message();
  ASSERT_TRUE(reconnected->OK) << reconnected->ErrorCode << "\n" << s.Output();
  ASSERT_TRUE(back->SendJSON("m-5", R"({"action":"relay_device_list"})"));
  auto list = receiveEvent(*back, "relay_device_list_result");
  auto me = listed(list, "phone-1");
  ASSERT_FALSE(me.empty()) << boost::json::serialize(list);
  EXPECT_TRUE(me.at("currentDevice").as_bool());
  EXPECT_TRUE(me.at("connected").as_bool());
  EXPECT_EQ(str(me, "activeSessionId"), "hs-2");

  // A download from the workspace root over the encrypted tunnel.
  ASSERT_TRUE(back->SendSealed(
      3, "m-6",
      fmt::format(R"({{"type":"stream.open","version":1,"streamId":3,"streamType":"file.download",)"
                  R"("window":8,"metadata":{{"path":{}}}}})",
                  util::json::Encode(downloadPath))));
  std::string got;
  std::string lastType;
  // At most 20 sealed messages are read, and those of other streams count too. With one open and
  // one close, 18 are left for data, so each data frame has to carry about 16.7 kB on average for
  // the file to fit.
  for (int i = 0; i < 20 && lastType != "stream.close" && lastType != "stream.error"; ++i) {
    auto sealed = back->ReceiveSealed(10s);
    ASSERT_TRUE(sealed) << sealed.error().Message();
    // The same connection can also carry events, which are not part of this download.
    if (sealed->StreamID != 3) continue;
    auto frame = e2ee::UnmarshalTunnelFrameForRouting(sealed->Plain);
    ASSERT_TRUE(frame) << sealed->Plain;
    lastType = frame->Type;
    if (frame->Type == "stream.open") {
      EXPECT_EQ(frame->Metadata["fileName"], "notes.txt");
    }
    if (frame->Type == "stream.data") got += frame->Payload;
    if (frame->Type == "stream.error") ADD_FAILURE() << sealed->Plain;
  }
  // The loop also ends when its 20 turns are used up, so the last type is checked to tell a
  // finished download from one cut short.
  EXPECT_EQ(lastType, "stream.close");
  EXPECT_EQ(got, content);

  // A second phone pairs, registers and revokes the first.
  auto other = attach(**relay, *p);
  ASSERT_TRUE(other);
  // The secret that paired the first phone is used again: pairing does not use it up.
  auto otherPaired = PairOverRelay(*other, p->PairingSecret, nodeKey, "hs-3");
  ASSERT_TRUE(otherPaired && otherPaired->OK);
  ASSERT_TRUE(other->SendJSON("m-1", registerJSON(*second)));
  EXPECT_EQ(str(receiveEvent(*other, "relay_device_register_result"), "deviceId"), "phone-2");
  ASSERT_TRUE(other->SendJSON("m-2", R"({"action":"relay_device_revoke","deviceId":"phone-1"})"));
  auto revoked = receiveEvent(*other, "relay_device_revoke_result");
  EXPECT_EQ(str(revoked, "deviceId"), "phone-1");
  EXPECT_EQ(str(revoked, "status"), "revoked");
  // The phone did not ask for this list; it follows the revocation. The revoked device stays in it
  // with a flag instead of disappearing.
  auto fresh = receiveEvent(*other, "relay_device_list_result");
  ASSERT_FALSE(listed(fresh, "phone-1").empty());
  EXPECT_TRUE(listed(fresh, "phone-1").at("revoked").as_bool());
  EXPECT_TRUE(listed(fresh, "phone-2").at("currentDevice").as_bool());
  // Attaching to the relay still works for a revoked device. It is the agent that turns it away,
  // during the handshake.
  auto refusedBack = attach(**relay, *p, "reconnect");
  ASSERT_TRUE(refusedBack);
  expectRefused(ReconnectOverRelay(*refusedBack, *first, nodeKey, "hs-4"), "device_revoked");

  // A dropped relay socket comes back on the same relay session. (The refused handshake has
  // ended the relay connection too; the agent may be dialling again.)
  auto deadline = std::chrono::steady_clock::now() + 20s;
  size_t hellos = 0;
  bool dropped = false;
  while (!dropped && std::chrono::steady_clock::now() < deadline) {
    // The count is taken before the drop. Taken afterwards, it could already include the new
    // hello, and the wait below would never see it grow.
    hellos = (*relay)->AgentHellos().size();
    dropped = (*relay)->Session(p->SessionID)->AgentConnected && (*relay)->DropAgent(p->SessionID);
    if (!dropped) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(dropped) << s.Output();
  deadline = std::chrono::steady_clock::now() + 20s;
  // Both conditions are needed: a new hello shows that the agent dialled again, and the connected
  // flag that the relay has it back on this session.
  while (
      std::chrono::steady_clock::now() < deadline &&
      !((*relay)->AgentHellos().size() > hellos && (*relay)->Session(p->SessionID)->AgentConnected))
    std::this_thread::sleep_for(20ms);
  ASSERT_GT((*relay)->AgentHellos().size(), hellos) << s.Output();
  auto hello = util::json::Parse((*relay)->AgentHellos().back());
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->at("type").as_string(), "agent.reconnect");
  EXPECT_EQ(hello->at("sessionId").as_string(), p->SessionID);
  // The second device is used because the first one is revoked by now. Its reconnect also shows
  // that trust outlives a dropped relay socket.
  auto admin = attach(**relay, *p, "reconnect");
  ASSERT_TRUE(admin);
  auto adminBack = ReconnectOverRelay(*admin, *second, nodeKey, "hs-5");
  ASSERT_TRUE(adminBack && adminBack->OK) << s.Output();

  // The rotation answers with the new fingerprint, then a new relay session starts.
  ASSERT_TRUE(admin->SendJSON("m-1", R"({"action":"relay_device_rotate"})"));
  auto rotated = receiveEvent(*admin, "relay_device_rotate_result");
  EXPECT_EQ(str(rotated, "status"), "rotated");
  const std::string newFingerprint = str(rotated, "nodeFingerprintHex");
  EXPECT_NE(newFingerprint, p->NodeFingerprintHex);
  // The rotation leaves the path unchanged, so the old pairing file may still be read for a while;
  // a different session id marks the new one.
  auto next = waitForNewPairingFile(pairingPath, p->SessionID);
  ASSERT_TRUE(next) << s.Output();
  EXPECT_EQ(next->NodeFingerprintHex, newFingerprint);
  auto newIdentity = e2ee::LoadNodeIdentity(identityPath);
  ASSERT_TRUE(newIdentity);
  // The rotation's answer, the new pairing file and the identity on disk must all name the same
  // fingerprint.
  EXPECT_EQ(e2ee::FingerprintHex((*newIdentity)->Fingerprint), newFingerprint);
  // No device is trusted any more, on the new session as on none.
  auto stale = attach(**relay, *next, "reconnect");
  ASSERT_TRUE(stale);
  // The handshake uses the new node key, so an outdated key is not the cause of the refusal. This
  // device was accepted as hs-5 just before; the code is device_unknown, not device_revoked,
  // because the rotation drops the entries instead of flagging them.
  expectRefused(ReconnectOverRelay(*stale, *second, (*newIdentity)->PublicKey, "hs-6"),
                "device_unknown");
}

TEST(RelayE2E, TheLANRouteRefusesEveryDeviceAction) {
  auto relay = TestRelay::Start(false);
  ASSERT_TRUE(relay);
  TempDir dir;
  Server s({"-relay-mode"}, {{"RELAY_URL", (*relay)->URL()},
                             {"RELAY_PAIRING_EVENT_PATH", dir.File("pairing.json")},
                             {"RUNTIME_WORKSPACE_ROOT", dir.path()}});
  ASSERT_TRUE(s.WaitFor("Ready: addr=")) << s.Output();
  // The token is valid and the server runs in relay mode, so the refusals below are due to the
  // plain connection, which has no encrypted tunnel.
  WsClient c(s.port(), "/ws?token=" + kToken);
  // All four actions go over one connection, so a refusal must not close it.
  for (const std::string action : {"relay_device_list", "relay_device_register",
                                   "relay_device_revoke", "relay_device_rotate"}) {
    c.Send(R"({"action":")" + action +
           R"(","deviceId":"d","displayName":"n",)"
           R"("deviceCredential":"c"})");
    auto got = c.Until("error");
    ASSERT_FALSE(got.empty()) << action;
    // Until also returns the events that came before the match, so the error is the last one.
    const auto& e = got.back();
    EXPECT_EQ(typeOf(e), "error") << action;
    EXPECT_EQ(str(e, "code"), "e2ee_required") << action;
    EXPECT_TRUE(str(e, "msg").starts_with("e2ee_required: relay device ")) << action;
  }
}

}  // namespace
}  // namespace quarvel::testing::e2e
