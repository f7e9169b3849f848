/*
 * Sets up both ends of one relay session inside a test process and lets a test drive them.
 * relayRig registers an agent socket under a fresh session ID, wraps it in a gatewayConn and keeps
 * the secrets, identity and trust store that the phone side has to match. A test then attaches a
 * phone and runs a handshake, after which requests travel from the phone through the relay and the
 * gatewayConn to the echo thread and back. If the relay does not start or the agent cannot dial
 * it, conn stays null, so a test checks conn before using the rig.
 */
#pragma once
// A relay connection under test: the test relay on loopback, an agent socket registered there
// and handed to a gatewayConn, phones attaching through the relay, and a gateway stand-in that
// echoes every request it reads.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "relay/e2ee/node_identity.h"
#include "relay/e2ee/tunnel.h"
#include "relay/frames.h"
#include "relay/secrets.h"
#include "relayclient/gateway_conn.h"
#include "support/phone_client.h"
#include "support/phone_handshake.h"
#include "support/temp_dir.h"
#include "support/test_relay.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/text.h"

namespace quarvel::relayclient {

namespace e2ee = relay::e2ee;
using namespace std::chrono_literals;
using quarvel::testing::PhoneClient;

// The limit for one wait, not for a whole test: a loop that receives several events gets it afresh
// for each.
inline constexpr auto kWait = 5s;

// The gateway's side in tests: reads requests and writes each one back, until a read fails.
class echoGateway {
 public:
  // The thread starts in the constructor body, when the promise and conn_ already exist. It sets
  // end_ once, on the first failed read, and returns at once, since a promise accepts a value only
  // once.
  explicit echoGateway(std::shared_ptr<gatewayConn> conn) : conn_(std::move(conn)) {
    thread_ = std::thread([this] {
      for (;;) {
        boost::json::value v;
        util::Status st = conn_->ReadJSON(v);
        if (!st) {
          end_.set_value(st.error());
          return;
        }
        // A failed write does not leave the loop, so end_ holds a read error and never a write
        // error.
        if (!conn_->WriteJSON(boost::json::serialize(v))) {
          // The read side reports the end.
        }
      }
    });
  }
  // Close has to come before the join: the thread leaves its loop only when ReadJSON fails, and
  // joining while the connection is open could wait forever.
  ~echoGateway() {
    (void)conn_->Close();
    thread_.join();
  }
  // The error that ended ReadJSON, waited for at most kWait.
  std::optional<util::Error> end() {
    if (!ended_) {
      auto f = end_.get_future();
      if (f.wait_for(kWait) != std::future_status::ready) return std::nullopt;
      // A std::future gives up its value once, so the error is kept here for later calls.
      ended_ = f.get();
    }
    return ended_;
  }

 private:
  std::shared_ptr<gatewayConn> conn_;
  std::promise<util::Error> end_;
  std::optional<util::Error> ended_;
  std::thread thread_;
};

// Members are destroyed in reverse order, so the relay goes last and the folder outlives the trust
// store kept in it.
struct relayRig {
  std::unique_ptr<quarvel::testing::TestRelay> relay;
  quarvel::testing::TempDir dir;
  e2ee::NodeIdentityPtr identity;
  std::shared_ptr<e2ee::DeviceTrustStore> trust;
  // At most 13 characters: the prefix and the first ten of a random secret, so that rigs do not
  // share a session.
  std::string sessionID = "rs-" + relay::NewSecret().value().substr(0, 10);
  std::string pairingSecret = relay::NewSecret().value();
  std::string reconnectSecret = relay::NewSecret().value();
  std::shared_ptr<gatewayConn> conn;
  std::unique_ptr<echoGateway> gateway;
  // Counts attempts, failed ones included; handshake() and sideCodec() both build the handshake id
  // from it.
  int handshakes = 0;
  e2ee::TrafficKeys lastKeys;  // of the last handshake a phone completed

  struct options {
    bool e2ee = true;
    bool echo = true;
    std::vector<std::string> roots = {};
    GatewayConnOptions conn = {};
    relay::SelectedRoutePolicy policy = relay::DefaultSelectedRoutePolicy();
  };

  relayRig();
  explicit relayRig(options o) {
    // EXPECT with an early return is used throughout, because the ASSERT macros cannot be used in
    // a constructor.
    auto started = quarvel::testing::TestRelay::Start(false);
    EXPECT_TRUE(started) << started.error().Message();
    if (!started) return;
    relay = std::move(*started);
    identity = *e2ee::GenerateNodeIdentity();
    auto store = e2ee::LoadOrCreateDeviceTrustStore(dir.File("relay/trusted_devices.json"),
                                                    platform::OsFS(), util::RealClock());
    EXPECT_TRUE(store) << store.error().Message();
    if (store) trust = *store;

    auto sock = RelaySocket::Dial(relay->AgentURL(), {});
    EXPECT_TRUE(sock) << sock.error().Message();
    if (!sock) return;
    // Registration is done by hand on the bare socket, before the gatewayConn takes it over and
    // the rig can no longer read from it. The frame carries hashes of the two secrets, each made
    // by its own function, while the phone later attaches with the pairing secret itself.
    relay::AgentRegisterFrame reg;
    reg.Type = std::string(relay::kAgentRegisterType);
    reg.Version = relay::Version;
    reg.SessionID = sessionID;
    reg.PairingSecretHash = relay::PairingSecretLookupHash(pairingSecret);
    reg.AgentReconnectSecretHash = relay::SecretHash(reconnectSecret);
    // 600 seconds, the same ten minutes that the handshake handler is given below.
    reg.PairingExpiresAt = util::RealClock().Now().UnixSeconds() + 600;
    EXPECT_TRUE((*sock)->Write(util::json::Encode(reg), 5s));
    auto answer = (*sock)->Read();
    EXPECT_TRUE(answer && util::Contains(*answer, relay::kAgentRegisteredType));

    // Stays null when e2ee is off and is passed on as null. Otherwise it gets the same session ID,
    // pairing secret and identity that handshake() uses for the phone, so the two ends agree.
    std::unique_ptr<agentE2EEHandshakeHandler> handler;
    if (o.e2ee)
      handler = newAgentE2EEHandshakeHandlerWithDeviceTrust(
          {.SessionID = sessionID,
           .PairingSecret = pairingSecret,
           .PairingExpiresAt = util::RealClock().Now().Add(std::chrono::minutes(10)),
           .Capabilities = e2ee::ProductionCapabilities(),
           .NodeIdentity = identity,
           .DeviceTrust = trust});
    conn = gatewayConn::newGatewayConnWithPolicy(std::move(*sock), sessionID, std::move(handler),
                                                 o.roots, o.policy, std::move(o.conn));
    // With echo off the test has to read conn itself, for example by running a real handler on it;
    // a second reader beside the echo thread would take some of its requests.
    if (o.echo) gateway = std::make_unique<echoGateway>(conn);
  }
  // Resetting the gateway closes the connection and joins the echo thread, which holds its own
  // reference to conn; only then does the rig drop its reference, with the relay still running.
  ~relayRig() {
    gateway.reset();
    conn.reset();
  }

  std::unique_ptr<PhoneClient> attach(std::string kind = "pairing") {
    PhoneClient::Options o;
    o.ClientURL = relay->ClientURL();
    o.SessionID = sessionID;
    o.Kind = kind;
    // Only a pairing attach presents the secret; other kinds go out without it.
    if (kind == "pairing") o.PairingSecret = pairingSecret;
    auto phone = PhoneClient::Attach(o);
    EXPECT_TRUE(phone) << phone.error().Message();
    return phone ? std::move(*phone) : nullptr;
  }

  // A pairing handshake (or, with device, a reconnect) over the phone's frames; the result's
  // handshake id.
  util::Result<std::string> handshake(PhoneClient& phone,
                                      const quarvel::testing::PhoneDevice* device = nullptr) {
    // The first attempt is hs-1, the next hs-2. A reconnect takes the next number too.
    std::string hsID = "hs-" + std::to_string(++handshakes);
    util::Status st =
        phone.RunHandshake([&](PhoneClient& p) -> util::Result<PhoneClient::HandshakeOutcome> {
          quarvel::testing::PhoneRoute route{sessionID, p.ClientID(), hsID};
          QUARVEL_TRY_ASSIGN(auto hello, device
                                             ? quarvel::testing::PhoneReconnectHello(route, *device)
                                             : quarvel::testing::PhonePairingHello(route));
          if (!p.SendFrame(util::json::Encode(hello.Frame))) return util::Fail("send hello");
          QUARVEL_TRY_ASSIGN(std::string agentText, p.ReceiveHandshakeFrame(kWait));
          QUARVEL_TRY_ASSIGN(auto agentHello, util::json::Decode<e2ee::AgentHelloFrame>(agentText));
          // The pinned key is the rig's own identity, the one the agent's handler was built with,
          // for pairing and reconnect alike.
          QUARVEL_TRY_ASSIGN(auto proof, quarvel::testing::PhoneProof(
                                             hello, agentHello,
                                             {.PairingSecret = device ? "" : pairingSecret,
                                              .PinnedNodeIdentityKey = identity->PublicKey}));
          if (!p.SendFrame(util::json::Encode(proof.Frame))) return util::Fail("send proof");
          QUARVEL_TRY_ASSIGN(std::string resultText, p.ReceiveHandshakeFrame(kWait));
          QUARVEL_TRY_ASSIGN(auto result, util::json::Decode<e2ee::AgentResultFrame>(resultText));
          QUARVEL_TRY(quarvel::testing::PhoneCheckResult(proof, result));
          // Stored only after the agent's result has been checked, so a failed attempt leaves the
          // earlier keys in place.
          lastKeys = proof.Keys;
          return PhoneClient::HandshakeOutcome{hsID, proof.Keys};
        });
    if (!st) return util::Fail(st.error());
    return hsID;
  }

  // An attached phone with a completed pairing handshake.
  std::unique_ptr<PhoneClient> pairedPhone() {
    auto phone = attach();
    if (!phone) return nullptr;
    auto hs = handshake(*phone);
    // A failed handshake is recorded but the phone is still returned; null means only that
    // attaching failed.
    EXPECT_TRUE(hs) << hs.error().Message();
    return phone;
  }

  // A phone-side codec of the last handshake, its counters past the phone's first few.
  std::unique_ptr<e2ee::QuarvelStreamCodec> sideCodec(const PhoneClient& phone) {
    // Combines the newest handshake number with the last completed keys, so these match only if
    // the latest handshake succeeded.
    auto codec = e2ee::NewQuarvelStreamCodec(
        sessionID, phone.ClientID(), "hs-" + std::to_string(handshakes), lastKeys.ClientToAgent,
        lastKeys.AgentToClient, e2ee::kDirectionClientToAgent);
    EXPECT_TRUE(codec);
    for (int i = 0; i < 16; ++i) (void)(*codec)->Encode("skip", "{}");
    return std::move(*codec);
  }

  // The text that ended the gateway's reads.
  std::string endText() {
    // Needs a rig built with echo on, as gateway is null otherwise.
    auto e = gateway->end();
    return e ? e->Message() : "<still open>";
  }
};

inline relayRig::relayRig() : relayRig(options{}) {}

// Waits until cond holds, polling; false after kWait.
template <class F>
bool eventually(F cond) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last check after the deadline, so a condition that came true during the final sleep still
  // counts.
  return cond();
}

}  // namespace quarvel::relayclient
