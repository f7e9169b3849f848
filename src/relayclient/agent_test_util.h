#pragma once
// The relay agent under test: the test relay on loopback, Run on a thread of its own with a
// cancellable context, a gateway stand-in that records what it serves, and phones that attach
// with what the pairing file says.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "relay/e2ee/device_trust.h"
#include "relay/e2ee/node_identity.h"
#include "relayclient/agent.h"
#include "support/phone_client.h"
#include "support/phone_pairing.h"
#include "support/temp_dir.h"
#include "support/test_relay.h"
#include "util/context.h"
#include "util/json.h"

namespace quarvel::relayclient {

namespace e2ee = relay::e2ee;
using namespace std::chrono_literals;
using quarvel::testing::PhoneClient;

inline constexpr auto kAgentWait = 10s;

// Waits until cond holds, polling; false after kAgentWait.
template <class F>
bool waitFor(F cond, std::chrono::milliseconds limit = kAgentWait) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// The gateway's side: counts the connections it serves and reads each until it ends, or runs
// onServe instead.
class fakeHandler final : public Handler {
 public:
  std::function<void(gateway::ClientConn&, int call)> onServe;
  std::atomic<int> served{0};

  void ServeClientConn(const util::ContextPtr&, gateway::ClientConn& conn) override {
    const int call = ++served;
    if (onServe) {
      onServe(conn, call);
    } else {
      boost::json::value v;
      while (conn.ReadJSON(v)) {
      }
    }
    (void)conn.Close();
  }
};

struct agentRig {
  std::unique_ptr<quarvel::testing::TestRelay> relay;
  quarvel::testing::TempDir dir;
  Config cfg;
  AgentOptions options;
  fakeHandler handler;
  const quarvel::testing::TestCertificate* phoneTrust = nullptr;  // for a wss:// relay
  e2ee::NodeIdentityPtr identity = *e2ee::GenerateNodeIdentity();
  // Every pairing file written, and whether the previous one was still on disk then.
  std::vector<PairingReadyEvent> emitted;
  std::vector<bool> oldFileThere;
  std::mutex emitMu;

  util::ContextPtr ctx;
  std::function<void()> cancel;
  std::thread thread;
  std::optional<util::Status> result;
  std::atomic<bool> finished{false};

  explicit agentRig(bool startRelay = true) {
    if (startRelay) {
      auto started = quarvel::testing::TestRelay::Start(false);
      EXPECT_TRUE(started) << started.error().Message();
      if (started) relay = std::move(*started);
    }
    cfg.RelayURL = relay ? relay->URL() : "ws://127.0.0.1:1";
    cfg.PairingTTL = 5min;
    cfg.AgentGracePeriod = 60s;
    cfg.PairingEventPath = dir.File("pairing.json");
    cfg.SessionStatePath = dir.File("relay/agent_session.json");
    cfg.NodeIdentity = identity;  // plaintext test set: no encryption, but an identity
    cfg.ReconnectBackoff = {10ms, 20ms};
  }
  ~agentRig() { (void)stop(); }

  // Production capabilities with a trust store and a download root.
  void useE2EE() {
    cfg.Capabilities = e2ee::ProductionCapabilities();
    cfg.DownloadRoots = {dir.path()};
    auto trust = e2ee::LoadOrCreateDeviceTrustStore(dir.File("relay/trusted_devices.json"));
    EXPECT_TRUE(trust) << trust.error().Message();
    if (trust) cfg.DeviceTrust = *trust;
  }

  void start(util::ContextPtr parent = util::Background()) {
    std::tie(ctx, cancel) = util::WithCancel(parent);
    thread = std::thread([this] {
      auto st = Run(
          ctx, cfg, handler,
          [this](const std::string& path, const PairingReadyEvent& event) {
            {
              std::lock_guard lk(emitMu);
              std::error_code ec;
              oldFileThere.push_back(std::filesystem::exists(path, ec));
              emitted.push_back(event);
            }
            return EmitPairingFile(path, event);
          },
          options);
      result = st;
      finished = true;
    });
  }
  // Cancels and waits for Run; its result.
  util::Status stop() {
    if (thread.joinable()) {
      if (cancel) cancel();
      thread.join();
    }
    return result ? *result : util::Ok();
  }
  // Run's result once it ended by itself.
  std::optional<util::Status> ended(std::chrono::milliseconds limit = kAgentWait) {
    if (!waitFor([&] { return finished.load(); }, limit)) return std::nullopt;
    thread.join();
    return result;
  }

  size_t emitCount() {
    std::lock_guard lk(emitMu);
    return emitted.size();
  }
  PairingReadyEvent lastEmitted() {
    std::lock_guard lk(emitMu);
    return emitted.back();
  }
  // The pairing file on disk, once there.
  std::optional<PairingReadyEvent> pairingFile() {
    std::optional<PairingReadyEvent> out;
    waitFor([&] {
      auto text = platform::OsFS().ReadFile(cfg.PairingEventPath);
      if (!text) return false;
      auto e = util::json::Decode<PairingReadyEvent>(*text);
      if (!e) return false;
      out = *e;
      return true;
    });
    return out;
  }

  std::unique_ptr<PhoneClient> attach(const std::string& sessionID, const std::string& secret,
                                      std::string kind = "pairing") {
    PhoneClient::Options o;
    o.ClientURL = relay->ClientURL();
    o.SessionID = sessionID;
    o.Kind = kind;
    o.PairingSecret = secret;
    o.Trust = phoneTrust;
    auto phone = PhoneClient::Attach(o);
    EXPECT_TRUE(phone) << phone.error().Message();
    return phone ? std::move(*phone) : nullptr;
  }
};

}  // namespace quarvel::relayclient
