// The relay agent's lifecycle against the test relay: registration and the files it leaves,
// resuming a saved session, reconnecting with back-off, rotation, and the ways Run ends.

#include "relayclient/agent.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>

#include "crypto/base64.h"
#include "logx/logx.h"
#include "relay/e2ee/constants.h"
#include "relay/e2ee/faulty_fs_test_util.h"
#include "relay/e2ee/proofs.h"
#include "relay/secrets.h"
#include "relayclient/agent_test_util.h"
#include "support/fake_clock.h"
#include "util/clock.h"
#include "util/text.h"

namespace quarvel::relayclient {
namespace {

using relay::e2ee::testing::faultyFS;
using relay::e2ee::testing::modeOf;

// Log lines written while it lives.
class logCapture {
 public:
  // The sink captures this object, so it must stay where it is for as long as it is installed. The
  // lock is there because Run's task may log while the test's own thread reads the lines.
  logCapture() {
    logx::SetOutput([this](std::string_view entry) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(entry);
    });
  }
  // Takes the sink out before the members go; a log line written afterwards would otherwise reach
  // a destroyed vector.
  ~logCapture() { logx::SetOutput(nullptr); }
  // Matches a piece of a line, so a caller need not know what else the logger puts around the
  // text.
  bool has(std::string_view text) {
    std::lock_guard lk(mu_);
    for (const auto& l : lines_)
      if (util::Contains(l, text)) return true;
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A file that cannot be read comes back as an empty string, the same as an empty file. Where the
// difference matters the tests ask exists as well.
std::string readFile(const std::string& path) {
  auto text = platform::OsFS().ReadFile(path);
  return text ? *text : "";
}

// With the error code, a lookup that fails counts as "not there" instead of throwing out of the
// test.
bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// Boost.JSON iterates an object in insertion order, so the result shows the order in which the
// keys were written. Text that is not a JSON object gives an empty list, which then fails the
// comparison.
std::vector<std::string> keysOf(const std::string& json) {
  std::vector<std::string> keys;
  auto v = util::json::Parse(json);
  if (v && v->is_object())
    for (const auto& kv : v->get_object()) keys.emplace_back(kv.key());
  return keys;
}

// The exact bytes the store writes, down to the two-space indent and the final newline. It serves
// both to plant a state file and to compare one. The id and secret go in unescaped, so they must
// hold no quotes or backslashes.
std::string stateText(const std::string& id, const std::string& secret, int version = 1) {
  return "{\n  \"version\": " + std::to_string(version) + ",\n  \"sessionId\": \"" + id +
         "\",\n  \"reconnectSecret\": \"" + secret + "\"\n}\n";
}

// A relay URL nothing listens on.
std::string deadRelayURL() {
  // A relay is started just to obtain an address and then destroyed, so that dialling it fails.
  // The URL is copied out first because it cannot be asked for once the relay is gone.
  auto relay = quarvel::testing::TestRelay::Start(false);
  std::string url = (*relay)->URL();
  relay->reset();
  return url;
}

TEST(AgentLifecycle, RegistersPublishesThePairingFileAndServesAPhone) {
  agentRig rig;
  rig.cfg.LANHost = "192.168.1.20";
  rig.cfg.LANPort = "8080";
  rig.cfg.LANToken = "tok";
  rig.cfg.LANCWD = "/work";
  // Read before the start, so that it gives a lower bound for the moment at which the agent
  // computes the expiry.
  const int64_t before = util::RealClock().Now().UnixSeconds();
  rig.start();
  auto event = rig.pairingFile();
  ASSERT_TRUE(event);

  // The pairing file: one compact line, keys in order, mode 0600; the same instant at the relay.
  const std::string text = readFile(rig.cfg.PairingEventPath);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_EQ(text.back(), '\n');
  // An indented or spaced encoding would put ": " after each key. The colons inside the relay URL
  // are followed by a slash or a digit, so they do not trip this.
  EXPECT_EQ(text.find(": "), std::string::npos);
  // lanSecureTransport is not in the list because that setting was left unset, and an unset
  // optional is omitted.
  EXPECT_EQ(keysOf(text),
            (std::vector<std::string>{"type", "relayUrl", "sessionId", "pairingSecret", "expiresAt",
                                      "capabilities", "nodeFingerprintHex", "lanHost", "lanPort",
                                      "lanToken", "lanCwd"}));
  EXPECT_EQ(modeOf(rig.cfg.PairingEventPath), 0600u);
  EXPECT_EQ(event->Type, "quarvel.relay.pairing_ready");
  EXPECT_EQ(event->RelayURL, rig.cfg.RelayURL);
  EXPECT_TRUE(event->SessionID.starts_with("rs_"));
  EXPECT_EQ(event->SessionID.size(), 3u + 36u);
  EXPECT_EQ(event->PairingSecret.size(), 43u);
  // The expiry is registration time plus 300 s, and the registration falls somewhere between the
  // two clock readings. If they were 1000 and 1002, the value would have to lie from 1300 to 1302.
  EXPECT_GE(event->ExpiresAt, before + 300);
  EXPECT_LE(event->ExpiresAt, util::RealClock().Now().UnixSeconds() + 300);
  EXPECT_EQ(event->Capabilities, e2ee::PlaintextTestCapabilities());
  EXPECT_EQ(event->NodeFingerprintHex, e2ee::FingerprintHex(rig.identity->Fingerprint));
  auto session = rig.relay->Session(event->SessionID);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->PairingSecretHash, relay::PairingSecretLookupHash(event->PairingSecret));
  // What the relay was given does not key the pairing proof: a relay that tries it as the key
  // makes a proof the agent refuses, while the phone with the secret makes one it accepts.
  auto relayKey = crypto::Base64Decode(crypto::Base64::kRawURL, session->PairingSecretHash);
  ASSERT_TRUE(relayKey);
  const std::string transcript = "any handshake transcript";
  // This call takes the key directly instead of deriving it from the secret, which is just what a
  // holder of the hash could do. Making the proof must succeed, or the refusal below would show
  // nothing.
  auto forged = e2ee::proofFromSecretHash(e2ee::kPairingProofPurpose, *relayKey, transcript);
  ASSERT_TRUE(forged);
  EXPECT_FALSE(e2ee::VerifyPairingProof(event->PairingSecret, transcript, *forged));
  EXPECT_TRUE(e2ee::VerifyPairingProof(event->PairingSecret, transcript,
                                       e2ee::PairingProof(event->PairingSecret, transcript)));
  EXPECT_EQ(session->PairingExpiresAt, event->ExpiresAt);

  // What the relay was told: the agent endpoint, the platform's own name.
  EXPECT_EQ(rig.relay->AcceptedTargets().front(), "/relay/agent");
  auto hello = util::json::Parse(rig.relay->AgentHellos().front());
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->at("type").as_string(), "agent.register");
  EXPECT_EQ(hello->at("agentName").as_string(), "Quarvel Backend");
  EXPECT_EQ(hello->at("agentSystem").as_string(), "linux");

  // The state file: indented, mode 0600 in a folder of mode 0700, the reconnect secret whose
  // hash the relay holds.
  const std::string state = readFile(rig.cfg.SessionStatePath);
  auto parsed = util::json::Parse(state);
  ASSERT_TRUE(parsed);
  // The secret is made by the agent, so the test takes it from the file. Rebuilding the whole file
  // from it checks the layout, and the hash held by the relay then checks that it is the secret
  // that was registered.
  const std::string secret(parsed->at("reconnectSecret").as_string());
  EXPECT_EQ(state, stateText(event->SessionID, secret));
  EXPECT_EQ(session->AgentReconnectSecretHash, relay::SecretHash(secret));
  EXPECT_EQ(modeOf(rig.cfg.SessionStatePath), 0600u);
  EXPECT_EQ(modeOf(rig.dir.File("relay")), 0700u);

  auto phone = rig.attach(event->SessionID, event->PairingSecret);
  ASSERT_TRUE(phone);
  // The handler is called on Run's task, so a successful attach does not yet mean the count has
  // moved; it has to be waited for.
  EXPECT_TRUE(waitFor([&] { return rig.handler.served == 1; }));

  // Serving ends with the context; the pairing is gone with it, the saved session stays.
  auto st = rig.stop();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "context canceled");
  EXPECT_FALSE(exists(rig.cfg.PairingEventPath));
  EXPECT_EQ(readFile(rig.cfg.SessionStatePath), state);
}

// The ways a start ends Run at once, and what each leaves on disk.
TEST(AgentLifecycle, StartFailuresEndRun) {
  // Each setup alters a fresh rig before Run starts. The error is compared as a prefix because
  // some messages go on with the underlying cause after the colon.
  struct tc {
    std::string name;
    std::function<void(agentRig&)> setup;
    std::string error;  // the start of Run's error
    bool stateFileLeft;
  };
  // The first two cases plant a state file and expect it to survive: a state that cannot be
  // understood ends Run and is not overwritten. The others expect no state file afterwards. That
  // includes the missing pairing folder, where a session whose pairing could not be published must
  // not be left behind for a later start to resume.
  const std::vector<tc> cases = {
      {"state version 2",
       [](agentRig& r) { r.dir.Write("relay/agent_session.json", stateText("rs_x", "s", 2)); },
       "unsupported relay agent session state version", true},
      {"state not JSON", [](agentRig& r) { r.dir.Write("relay/agent_session.json", "{"); },
       "parse relay agent session state: ", true},
      {"registered answer with another id",
       [](agentRig& r) { r.relay->AnswerRegistrationsWith("rs_someone-else"); },
       "relay agent registration rejected", false},
      {"relay down without a saved session", [](agentRig& r) { r.cfg.RelayURL = deadRelayURL(); },
       "connect relay agent websocket: ", false},
      {"pairing folder missing",
       [](agentRig& r) { r.cfg.PairingEventPath = r.dir.File("missing/pairing.json"); },
       "write pairing event file: ", false},
      {"63-digit fingerprint without an identity",
       [](agentRig& r) {
         // Without an identity the configured fingerprint is consulted. At 63 digits it is one
         // short of the required 64, so it counts as blank and Run has no fingerprint to publish.
         r.cfg.NodeIdentity = nullptr;
         r.cfg.NodeFingerprintHex = std::string(63, 'a');
       },
       "relay node fingerprint is required", false},
      {"blank pairing path", [](agentRig& r) { r.cfg.PairingEventPath = "  "; },
       "relay pairing event path is required", false},
      {"zero grace period", [](agentRig& r) { r.cfg.AgentGracePeriod = {}; },
       "relay pairing ttl and grace period must be positive", false},
      {"e2ee without a download root",
       [](agentRig& r) {
         // The roots are cleared after e2ee is switched on, so that they are the one thing missing
         // from an otherwise usable e2ee setup.
         r.useE2EE();
         r.cfg.DownloadRoots.clear();
       },
       "relay download root is required for e2ee mode", false},
      {"e2ee without an identity",
       [](agentRig& r) {
         // The fingerprint given here is well formed and would do in plaintext mode. The case
         // shows that e2ee mode needs the identity itself and does not fall back to the text.
         r.useE2EE();
         r.cfg.NodeIdentity = nullptr;
         r.cfg.NodeFingerprintHex = std::string(64, 'a');
       },
       "relay node identity is required for e2ee mode", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agentRig rig;
    c.setup(rig);
    // Noted before the start, so that a file counts as kept only if the setup planted it. For
    // "state version 2" both flags are true and the file must remain; for "zero grace period" both
    // are false and none may appear.
    const bool hadState = exists(rig.cfg.SessionStatePath);
    rig.start();
    auto st = rig.ended();
    // There are two layers: the outer value is absent while Run is still going, and the inner one
    // is Run's own status, which must be a failure.
    ASSERT_TRUE(st) << "Run did not end";
    ASSERT_FALSE(*st);
    EXPECT_TRUE(st->error().Message().starts_with(c.error)) << st->error().Message();
    EXPECT_EQ(exists(rig.cfg.SessionStatePath), c.stateFileLeft && hadState);
    EXPECT_FALSE(exists(rig.cfg.PairingEventPath));
  }
}

TEST(AgentLifecycle, ABlankStatePathKeepsNothingAndABlankSecretIsNoSession) {
  // Without a state path every start registers anew and nothing is written.
  agentRig blank;
  blank.cfg.SessionStatePath = " ";
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    // The same rig is started twice, so the outcome of the previous run is cleared first;
    // otherwise it could be taken for the new one's.
    blank.finished = false;
    blank.result.reset();
    blank.start();
    auto event = blank.pairingFile();
    ASSERT_TRUE(event);
    ids.push_back(event->SessionID);
    (void)blank.stop();
  }
  EXPECT_NE(ids[0], ids[1]);
  // Not even the folder of the usual state file is created.
  EXPECT_FALSE(exists(blank.dir.File("relay")));

  // A saved state with a blank reconnect secret is no session: a new one replaces it.
  agentRig rig;
  // The store trims what it loads, so two spaces become an empty secret and the state is not
  // complete. The agent then registers as if there were no file.
  rig.dir.Write("relay/agent_session.json", stateText("rs_old", "  "));
  rig.start();
  auto event = rig.pairingFile();
  ASSERT_TRUE(event);
  EXPECT_NE(event->SessionID, "rs_old");
  auto state = util::json::Parse(readFile(rig.cfg.SessionStatePath));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->at("sessionId").as_string(), event->SessionID);
  EXPECT_EQ(state->at("reconnectSecret").as_string().size(), 43u);
  EXPECT_EQ(rig.relay->AgentHellos().size(), 1u);  // no reconnect was tried
}

TEST(AgentLifecycle, TheAgentEndpointDropsPathQueryAndFragment) {
  // The path is replaced, not appended to: "/base/path" vanishes. Host and port stay as given,
  // including the brackets of an IPv6 address, and blanks around the URL are trimmed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ws://127.0.0.1:8080", "ws://127.0.0.1:8080/relay/agent"},
      {" wss://relay.example.org/ ", "wss://relay.example.org/relay/agent"},
      {"wss://relay.example.org:8443/base/path?x=1#frag",
       "wss://relay.example.org:8443/relay/agent"},
      {"ws://[::1]:9/a?b", "ws://[::1]:9/relay/agent"},
  };
  for (const auto& [in, want] : cases) {
    auto got = relayEndpoint(in, kRelayAgentPath);
    ASSERT_TRUE(got) << in;
    EXPECT_EQ(*got, want) << in;
  }
  EXPECT_FALSE(relayEndpoint("::not a url", kRelayAgentPath));
}

TEST(AgentLifecycle, SettingsHelpers) {
  Config cfg;
  // A default Config has relay protocol version 0, which stands for the plaintext test set and so
  // does not ask for e2ee.
  EXPECT_EQ(relayClientCapabilities(cfg), e2ee::PlaintextTestCapabilities());
  EXPECT_FALSE(e2eeRequired(cfg));
  cfg.Capabilities = e2ee::ProductionCapabilities();
  EXPECT_TRUE(e2eeRequired(cfg));
  EXPECT_EQ(selectedRoutePolicy(cfg), relay::DefaultSelectedRoutePolicy());
  // An empty list is a deliberate setting that differs from an absent one, so the default policy
  // must not replace it.
  cfg.SelectedRoutes.WSAllowedRoutes = std::vector<relay::RouteRule>{};
  EXPECT_EQ(selectedRoutePolicy(cfg), cfg.SelectedRoutes);  // present, though empty
  // Blanks around the text are ignored and upper-case digits are accepted. The two refusals that
  // follow have a wrong length and a wrong digit.
  EXPECT_TRUE(isFingerprintHex(" " + std::string(64, 'F') + " "));
  EXPECT_FALSE(isFingerprintHex(std::string(63, 'a')));
  EXPECT_FALSE(isFingerprintHex(std::string(63, 'a') + "g"));
  // This Config has neither an identity nor an identity store, so the configured text is the
  // fallback, returned trimmed.
  cfg.NodeFingerprintHex = " " + std::string(64, 'b');
  EXPECT_EQ(currentNodeFingerprintHex(cfg), std::string(64, 'b'));
}

// A saved session and a relay that cannot be reached: retried for ever, the waits doubling up to
// the ceiling, on the context's clock.
TEST(AgentLifecycle, ReconnectWaitsDoubleUpToTheCeiling) {
  struct tc {
    ReconnectBackoff backoff;
    std::vector<util::Duration> waits;
  };
  // In the first case zeros take the defaults of 0.5 s and 5 s, and the wait after 4 s would be 8
  // s but is cut to 5 s. In the second the initial wait is above the ceiling: it is used once as
  // given, and from then on the ceiling holds.
  const std::vector<tc> cases = {
      {{}, {500ms, 1s, 2s, 4s, 5s, 5s}},
      {{10s, 5s}, {10s, 5s, 5s}},
  };
  for (const auto& c : cases) {
    util::FakeClock clock;
    agentRig rig(false);
    rig.cfg.RelayURL = deadRelayURL();
    rig.cfg.ReconnectBackoff = c.backoff;
    // The saved session is what keeps Run retrying. Without one, a relay that cannot be reached at
    // the start ends Run with a connect error.
    rig.dir.Write("relay/agent_session.json", stateText("rs_saved", std::string(43, 'k')));
    rig.start(util::WithClock(util::Background(), clock));
    for (util::Duration want : c.waits) {
      // Run's task must have armed its back-off timer before the clock moves, or there would be
      // nothing to advance to. The clock then jumps exactly to that timer, so the distance covered
      // is the wait the agent chose.
      ASSERT_TRUE(quarvel::testing::WaitForTimers(clock, 1));
      const auto from = clock.Steady();
      ASSERT_TRUE(clock.AdvanceToNext());
      EXPECT_EQ(clock.Steady() - from, want);
    }
    // The test no longer moves the clock, so cancelling the context must by itself end a wait that
    // is pending.
    auto st = rig.stop();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "context canceled");
    EXPECT_FALSE(exists(rig.cfg.PairingEventPath));  // a resumed session publishes no pairing
    EXPECT_TRUE(exists(rig.cfg.SessionStatePath));
  }
}

TEST(AgentLifecycle, ASavedSessionIsResumedOrReplacedWhenRejected) {
  // Resumed: no pairing file, the same session at the relay, phones reconnect to it.
  std::string id, secret;
  {
    // One rig serves both runs because its relay remembers the session. A second rig would bring a
    // relay that does not know it.
    agentRig first;
    first.start();
    auto event = first.pairingFile();
    ASSERT_TRUE(event);
    id = event->SessionID;
    auto state = util::json::Parse(readFile(first.cfg.SessionStatePath));
    secret = std::string(state->at("reconnectSecret").as_string());
    (void)first.stop();

    // The relay keeps the session; a new Run resumes it.
    first.finished = false;
    first.result.reset();
    first.start();
    // A resumed session publishes no pairing file, so the second hello is the sign that the new
    // run has reached the relay.
    ASSERT_TRUE(waitFor([&] { return first.relay->AgentHellos().size() == 2; }));
    auto hello = util::json::Parse(first.relay->AgentHellos().back());
    EXPECT_EQ(hello->at("type").as_string(), "agent.reconnect");
    EXPECT_EQ(hello->at("sessionId").as_string(), id);
    EXPECT_EQ(hello->at("agentReconnectSecret").as_string(), secret);
    EXPECT_EQ(hello->at("agentSystem").as_string(), "linux");
    // The phone attaches without a pairing secret, as a reconnecting one.
    auto phone = first.attach(id, "", "reconnect");
    ASSERT_TRUE(phone);
    EXPECT_TRUE(waitFor([&] { return first.handler.served == 1; }));
    EXPECT_FALSE(exists(first.cfg.PairingEventPath));
    EXPECT_EQ(first.emitCount(), 1u);  // only the first run's registration
  }

  // Rejected (a relay that does not know it): WARN, forgotten, a new registration.
  logCapture logs;
  agentRig rig;
  // The id and secret are genuine, but this rig's relay has never seen them, so it rejects the
  // reconnect. At the start of Run that leads to a new registration.
  rig.dir.Write("relay/agent_session.json", stateText(id, secret));
  rig.start();
  auto event = rig.pairingFile();
  ASSERT_TRUE(event);
  EXPECT_NE(event->SessionID, id);
  EXPECT_TRUE(
      logs.has("[WARN][relay] saved relay session was rejected; registering new relay "
               "session"));
  auto state = util::json::Parse(readFile(rig.cfg.SessionStatePath));
  EXPECT_EQ(state->at("sessionId").as_string(), event->SessionID);
}

TEST(AgentLifecycle, ADroppedRelaySocketComesBackOnTheSameSession) {
  agentRig rig;
  rig.start();
  auto event = rig.pairingFile();
  ASSERT_TRUE(event);
  ASSERT_TRUE(rig.relay->DropAgent(event->SessionID));
  ASSERT_TRUE(waitFor([&] { return rig.relay->AgentHellos().size() == 2; }));
  // The relay having received the hello is not yet the agent being connected, so that state is
  // waited for separately before a phone attaches.
  EXPECT_TRUE(waitFor([&] { return rig.relay->Session(event->SessionID)->AgentConnected; }));
  // Same session, same pairing: a phone pairs with the file's secret.
  auto phone = rig.attach(event->SessionID, event->PairingSecret);
  ASSERT_TRUE(phone);
  EXPECT_TRUE(waitFor([&] { return rig.handler.served == 1; }));
  EXPECT_EQ(rig.emitCount(), 1u);
  EXPECT_TRUE(exists(rig.cfg.PairingEventPath));

  // A reconnect the relay rejects ends Run for a registered session; the state stays.
  rig.relay->RejectReconnects(true);
  // The relay was told to reject before the drop, because the agent reconnects by itself and could
  // otherwise get through first. Unlike a rejected session loaded from disk, one registered in
  // this run is not replaced: Run returns the error.
  ASSERT_TRUE(rig.relay->DropAgent(event->SessionID));
  auto st = rig.ended();
  ASSERT_TRUE(st);
  ASSERT_FALSE(*st);
  EXPECT_TRUE(st->error().Is(errAgentReconnectRejected));
  EXPECT_EQ(st->error().Message(), "relay agent reconnect rejected");
  EXPECT_FALSE(exists(rig.cfg.PairingEventPath));
  EXPECT_TRUE(exists(rig.cfg.SessionStatePath));
}

TEST(AgentLifecycle, ARotationRegistersANewSession) {
  logCapture logs;
  // This clock decides the pairing expiry alone. The context keeps the real clock, so back-off
  // waits pass without the test advancing anything. The agent holds a pointer to it, hence its
  // place before the rig.
  util::FakeClock clock(util::RealClock().Now());
  agentRig rig;
  rig.options.Clock = &clock;
  rig.handler.onServe = [&](gateway::ClientConn& conn, int call) {
    // The first connection triggers the rotation; later ones are read until a read fails, since a
    // handler must serve a connection until it ends.
    if (call != 1) {
      boost::json::value v;
      while (conn.ReadJSON(v)) {
      }
      return;
    }
    // Advanced before the rotation, because the next registration reads this clock. The 90 s
    // between the two registrations must then show up in the second expiry.
    clock.Advance(90s);
    // The handler is given the general connection type, while the rotation is requested on the
    // relay one.
    auto* relayConn = dynamic_cast<gateway::RelayE2EEConnection*>(&conn);
    ASSERT_NE(relayConn, nullptr);
    EXPECT_TRUE(relayConn->RotateRelaySession());
  };
  rig.start();
  auto first = rig.pairingFile();
  ASSERT_TRUE(first);
  const std::string firstState = readFile(rig.cfg.SessionStatePath);
  auto phone = rig.attach(first->SessionID, first->PairingSecret);
  ASSERT_TRUE(phone);
  // The count of emits is awaited rather than the file, since a look at the path could still find
  // the first session's pairing.
  ASSERT_TRUE(waitFor([&] { return rig.emitCount() == 2; }));
  auto second = rig.lastEmitted();
  EXPECT_NE(second.SessionID, first->SessionID);
  EXPECT_NE(second.PairingSecret, first->PairingSecret);
  // Both registrations use the same lifetime, so the expiries differ by just the clock's advance:
  // a first expiry of 1300 gives 1390.
  EXPECT_EQ(second.ExpiresAt, first->ExpiresAt + 90);
  {
    std::lock_guard lk(rig.emitMu);
    // Each entry tells whether a pairing file was already there when the emitter was called. The
    // second false shows that the old session's file had gone by then. The lock is needed because
    // the emitter runs on Run's task.
    EXPECT_EQ(rig.oldFileThere, (std::vector<bool>{false, false}));  // removed before the new one
  }
  auto onDisk = rig.pairingFile();
  ASSERT_TRUE(onDisk);
  EXPECT_EQ(onDisk->SessionID, second.SessionID);
  auto state = util::json::Parse(readFile(rig.cfg.SessionStatePath));
  EXPECT_EQ(state->at("sessionId").as_string(), second.SessionID);
  EXPECT_NE(readFile(rig.cfg.SessionStatePath), firstState);
  EXPECT_TRUE(logs.has("[INFO][relay] relay session rotated; registering a new relay session"));
  // The new session serves phones.
  auto next = rig.attach(second.SessionID, second.PairingSecret);
  ASSERT_TRUE(next);
  EXPECT_TRUE(waitFor([&] { return rig.handler.served == 2; }));
}

// The registered expiry reaches the handshake: a relay that ignores it cannot let a phone pair
// after it.
TEST(AgentLifecycle, PairingEndsAtTheRegisteredExpiryEvenWhenTheRelayIgnoresIt) {
  // A fake clock stands still until it is told to move, so the early pairing stays inside its 2 s
  // however slowly the test runs.
  util::FakeClock clock(util::RealClock().Now());
  agentRig rig;
  rig.useE2EE();
  rig.cfg.PairingTTL = 2s;
  rig.options.Clock = &clock;
  // With the relay's own check switched off, a refusal after the expiry can come only from the
  // agent.
  rig.relay->IgnorePairingExpiry(true);
  rig.start();
  auto event = rig.pairingFile();
  ASSERT_TRUE(event);

  auto early = rig.attach(event->SessionID, event->PairingSecret);
  ASSERT_TRUE(early);
  auto ok = quarvel::testing::PairOverRelay(*early, event->PairingSecret, rig.identity->PublicKey,
                                            "hs-early");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_TRUE(ok->OK);
  EXPECT_TRUE(waitFor([&] { return rig.handler.served == 1; }));

  // Three seconds on, the 2 s pairing is one second past its end. The relay still lets the phone
  // attach, so the decision falls in the handshake.
  clock.Advance(3s);
  auto late = rig.attach(event->SessionID, event->PairingSecret);
  ASSERT_TRUE(late);
  auto refused = quarvel::testing::PairOverRelay(*late, event->PairingSecret,
                                                 rig.identity->PublicKey, "hs-late");
  // The exchange itself succeeds and carries a refusal: the phone gets a proper result message
  // with an error code, not a dropped connection.
  ASSERT_TRUE(refused) << refused.error().Message();
  EXPECT_FALSE(refused->OK);
  EXPECT_EQ(refused->Type, "agent.e2ee_result");
  EXPECT_EQ(refused->ErrorCode, "e2ee_handshake_failed");
}

// ---- The files

TEST(AgentFiles, StateStoreLoadSaveDelete) {
  quarvel::testing::TempDir dir;
  EXPECT_FALSE(newAgentSessionStore("  ", platform::OsFS()));
  auto store = newAgentSessionStore(" " + dir.File("relay/s.json") + " ", platform::OsFS());
  ASSERT_TRUE(store);
  // A missing file is the normal first start, so loading gives an empty state and no error.
  auto empty = store->load();
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->complete());
  // Saving refuses a state that loading would treat as no session; a blank secret counts as
  // missing.
  auto incomplete = store->save({"rs_a", " "});
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().Message(), "relay agent session state is incomplete");
  // Values are trimmed on the way to disk, so the file holds them without the blanks.
  ASSERT_TRUE(store->save({" rs_a ", " secret "}));
  EXPECT_EQ(readFile(dir.File("relay/s.json")), stateText("rs_a", "secret"));
  auto loaded = store->load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->SessionID, "rs_a");
  EXPECT_EQ(loaded->ReconnectSecret, "secret");
  // Loading trims too and does not depend on the layout the store itself writes.
  dir.Write("relay/s.json", R"({"version":1,"sessionId":"  rs_b ","reconnectSecret":" x "})");
  loaded = store->load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->SessionID, "rs_b");
  EXPECT_EQ(loaded->ReconnectSecret, "x");
  ASSERT_TRUE(store->deleteState());
  ASSERT_TRUE(store->deleteState());  // a missing file is no error
  EXPECT_FALSE(exists(dir.File("relay/s.json")));
}

TEST(AgentFiles, AFolderModeIsSetAgainOnEverySave) {
  quarvel::testing::TempDir dir;
  std::filesystem::create_directories(dir.File("relay"));
  // The folder exists beforehand and is open to everyone, so a mode given at creation cannot
  // explain the result; the save has to set it.
  std::filesystem::permissions(dir.File("relay"), std::filesystem::perms::all);
  agentSessionStore store(dir.File("relay/s.json"), platform::OsFS());
  ASSERT_TRUE(store.save({"rs_a", "s"}));
  EXPECT_EQ(modeOf(dir.File("relay")), 0700u);
  EXPECT_EQ(modeOf(dir.File("relay/s.json")), 0600u);
}

// A write that fails at any step (a crash stands for the same) leaves the old file whole.
TEST(AgentFiles, AFailedWriteLeavesTheOldFile) {
  for (auto step : {faultyFS::Step::kCreate, faultyFS::Step::kWriteHalf, faultyFS::Step::kSync,
                    faultyFS::Step::kRename}) {
    SCOPED_TRACE(static_cast<int>(step));
    quarvel::testing::TempDir dir;
    faultyFS fs;
    agentSessionStore store(dir.File("relay/s.json"), fs);
    // Both files are written once while the file system still works, so there is an old version to
    // lose.
    ASSERT_TRUE(store.save({"rs_old", "old"}));
    PairingReadyEvent event;
    event.SessionID = "rs_old";
    ASSERT_TRUE(emitPairingFileTo(fs, dir.File("pairing.json"), event));
    const std::string oldState = readFile(dir.File("relay/s.json"));
    const std::string oldPairing = readFile(dir.File("pairing.json"));

    // From here both writers fail at the chosen step, and each must report it with its own prefix.
    fs.fail = step;
    auto saved = store.save({"rs_new", "new"});
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().Message().starts_with("write relay agent session state: "));
    event.SessionID = "rs_new";
    auto emitted = emitPairingFileTo(fs, dir.File("pairing.json"), event);
    ASSERT_FALSE(emitted);
    EXPECT_TRUE(emitted.error().Message().starts_with("write pairing event file: "));
    EXPECT_EQ(readFile(dir.File("relay/s.json")), oldState);
    EXPECT_EQ(readFile(dir.File("pairing.json")), oldPairing);
    // The mask picks out the group and other bits: 0600 gives 0, while 0644 would give 044 and
    // fail. Checking the recorded modes covers more than the final files would show.
    for (uint32_t mode : fs.modes) EXPECT_EQ(mode & 077, 0u);  // never readable by others
    // One entry means that just the state file is there: the failed write has left no temporary
    // file beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.File("relay")), {}), 1);
  }
}

TEST(AgentFiles, PairingFileKeysAndOmissions) {
  PairingReadyEvent e;
  e.RelayURL = "wss://r";
  e.SessionID = "rs_1";
  e.PairingSecret = "p";
  e.ExpiresAt = 42;
  e.Capabilities = e2ee::ProductionCapabilities();
  e.NodeFingerprintHex = std::string(64, 'a');
  // No LAN setting is given, so those keys must be left out altogether rather than written as
  // empty strings.
  const std::string bare = util::json::Encode(e);
  EXPECT_EQ(keysOf(bare),
            (std::vector<std::string>{"type", "relayUrl", "sessionId", "pairingSecret", "expiresAt",
                                      "capabilities", "nodeFingerprintHex"}));
  auto caps = util::json::Parse(bare)->at("capabilities");
  EXPECT_EQ(caps.as_object().size(), 9u);
  // For an optional, being unset is what counts as empty. An explicit false is a value and must
  // reach the phone's side.
  e.LANSecureTransport = false;
  EXPECT_TRUE(util::Contains(util::json::Encode(e), R"("lanSecureTransport":false)"));
}

}  // namespace
}  // namespace quarvel::relayclient
