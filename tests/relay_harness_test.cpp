// The test relay and the phone-side client: an agent socket registers a relay session, a phone
// attaches, and sealed stream-1 messages cross the relay both ways; every hook does what it
// says; nothing listens beyond loopback. Plain ws:// and wss:// with the test certificate.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "relay/e2ee/constants.h"
#include "relay/e2ee/stream_codec.h"
#include "relay/frames.h"
#include "relay/secrets.h"
#include "support/phone_client.h"
#include "support/test_relay.h"
#include "support/ws_socket.h"
#include "util/json.h"

namespace quarvel::testing {
namespace {

namespace e2ee = relay::e2ee;
using namespace std::chrono_literals;

// Upper limit given to most blocking waits here. A check that expects silence passes a much
// shorter wait of its own, since it has to sit through the whole of it.
constexpr auto kWait = 5s;
// The two directions get different keys, so an end that mixed them up could not open what the
// other one sealed. Both ends take this same pair directly, which lets most tests do without a
// handshake.
const e2ee::TrafficKeys kKeys{std::string(32, 'c'), std::string(32, 'a')};
// The agent's codec and the phone must be given the same handshake ID as well as the same keys,
// hence one constant for both.
constexpr const char* kHandshakeID = "hs-1";

// One shape for every control frame the tests look at. A field that the frame lacks stays empty,
// and the injected ping test relies on this when a ping names no session.
struct anyFrame {
  std::string Type;
  std::string SessionID;
  std::string ClientID;
  std::string Code;
  std::string Message;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using F = anyFrame;
    return std::tuple{Field("type", &F::Type), Field("sessionId", &F::SessionID),
                      Field("clientId", &F::ClientID), Field("code", &F::Code),
                      Field("message", &F::Message)};
  }
};

// Text that does not decode is recorded as a failure and gives an empty frame, so the caller's own
// comparisons fail next instead of a missing value being read.
anyFrame parse(const std::string& text) {
  auto f = util::json::Decode<anyFrame>(text);
  EXPECT_TRUE(f) << text;
  return f ? *f : anyFrame{};
}

// Whole seconds since the epoch, the unit in which pairing expiry is compared: plus 600 is ten
// minutes ahead, minus 1 has already expired.
int64_t nowUnix() {
  return static_cast<int64_t>(std::time(nullptr));
}

// The server's end of the relay link as a test drives it: a socket at /relay/agent.
struct agentEnd {
  // Stays null when dialling failed; registeredAgent checks for that before it sends.
  std::shared_ptr<WsSocket> socket;
  // Random for each agent end. A test in which an agent comes back overwrites it with the first
  // end's ID before it reconnects.
  std::string sessionID = "relay-session-" + relay::NewSecret().value().substr(0, 8);
  // Kept in the clear on this side only: registerFrame sends a hash of it, while attach hands the
  // secret itself to the phone.
  std::string pairingSecret = relay::NewSecret().value();
  std::string reconnectSecret = relay::NewSecret().value();
  // Null until useKeys has run, so seal and open must not be called earlier.
  std::unique_ptr<e2ee::QuarvelStreamCodec> codec;

  // Takes one frame off the socket. On a timeout or error it records a failure and returns an
  // empty string, which parse then reports as well; an ASSERT cannot be used in a function that
  // returns a value.
  std::string next() {
    auto text = socket->Receive(kWait);
    EXPECT_TRUE(text) << text.error().Message();
    return text ? *text : "";
  }
  // The ASSERT leaves only this function: after a failed send the calling test is marked failed
  // but goes on.
  void send(const std::string& text) { ASSERT_TRUE(socket->Post(text)); }
  // Carries hashes of both secrets, made by two different functions, and never the secrets
  // themselves. The expiry is a parameter so that a test can register a session whose pairing time
  // is already over.
  std::string registerFrame(int64_t expiresAt) const {
    relay::AgentRegisterFrame f;
    f.Type = std::string(relay::kAgentRegisterType);
    f.Version = relay::Version;
    f.SessionID = sessionID;
    f.PairingSecretHash = relay::PairingSecretLookupHash(pairingSecret);
    f.AgentReconnectSecretHash = relay::SecretHash(reconnectSecret);
    f.PairingExpiresAt = expiresAt;
    return util::json::Encode(f);
  }
  // Unlike registration this sends the reconnect secret itself. It is a parameter so that a wrong
  // one can be tried.
  std::string reconnectFrame(const std::string& secret) const {
    relay::AgentReconnectFrame f;
    f.Type = std::string(relay::kAgentReconnectType);
    f.Version = relay::Version;
    f.SessionID = sessionID;
    f.AgentReconnectSecret = secret;
    return util::json::Encode(f);
  }
  // The codec of the phone that attached as clientID.
  void useKeys(const std::string& clientID) {
    // Uses the current sessionID, so an end that takes over another's session must set it first.
    // Calling this again replaces the codec and with it what the old one had recorded.
    codec = e2ee::NewAgentQuarvelStreamCodec(sessionID, clientID, kHandshakeID, &kKeys).value();
  }
  // Message IDs run m-1, m-2 and so on, because the count is raised before it is used. The
  // envelope's own counter belongs to the codec.
  std::string seal(const std::string& json) {
    return util::json::Encode(codec->Encode("m-" + std::to_string(++sent), json).value());
  }
  // Either step can fail: text that is no envelope, or one that the codec refuses. Opening changes
  // the codec's state, so the same envelope opened a second time is reported as a replay.
  util::Result<std::string> open(const std::string& text) {
    QUARVEL_TRY_ASSIGN(auto env, util::json::Decode<e2ee::RelayForwardFrame>(text));
    return codec->Decode(env);
  }
  int sent = 0;
};

// The parameter chooses TLS. Each test starts its own relay, so switches such as RejectReconnects
// or IgnorePairingExpiry do not carry over into another test.
class RelayHarnessTest : public ::testing::TestWithParam<bool> {
 protected:
  // A fatal failure here keeps the test body from running, so the bodies may use relay_ without
  // checking it.
  void SetUp() override {
    auto started = TestRelay::Start(GetParam());
    ASSERT_TRUE(started) << started.error().Message();
    relay_ = std::move(*started);
  }

  // Gives back an end even when the dial failed, with a null socket and the failure recorded.
  // Nothing is registered yet, which the refusal tests need.
  std::unique_ptr<agentEnd> dialAgent() {
    auto a = std::make_unique<agentEnd>();
    auto s = WsSocket::Dial(relay_->AgentURL(), relay_->Certificate());
    EXPECT_TRUE(s) << s.error().Message();
    if (s) a->socket = *s;
    return a;
  }
  // An agent with a registered relay session.
  std::unique_ptr<agentEnd> registeredAgent(int64_t expiresAt = nowUnix() + 600) {
    // Waits for the relay's confirmation before returning, so a phone that attaches right
    // afterwards cannot arrive ahead of the registration.
    auto a = dialAgent();
    if (!a->socket) return a;
    a->send(a->registerFrame(expiresAt));
    const anyFrame f = parse(a->next());
    EXPECT_EQ(f.Type, relay::kAgentRegisteredType);
    EXPECT_EQ(f.SessionID, a->sessionID);
    return a;
  }
  // Does not read the agent's side: after a successful attach the client.attached frame still
  // waits on the agent's socket and must be taken before other frames are expected.
  util::Result<std::unique_ptr<PhoneClient>> attach(const agentEnd& a, std::string kind = "pairing",
                                                    std::string secret = "") {
    PhoneClient::Options o;
    o.ClientURL = relay_->ClientURL();
    o.Trust = relay_->Certificate();
    o.SessionID = a.sessionID;
    o.Kind = kind;
    // An empty secret means the agent's real one, but only for pairing. For any other kind it is
    // passed on empty, so a reconnecting phone shows no secret.
    o.PairingSecret = kind == "pairing" && secret.empty() ? a.pairingSecret : secret;
    return PhoneClient::Attach(o);
  }
  // A phone attached with the pairing secret and both ends keyed.
  std::unique_ptr<PhoneClient> keyedPhone(agentEnd& a) {
    // The order matters: the client ID exists only once the phone is attached, and both the
    // agent's codec and the announcement check need it. Reading the announcement here also leaves
    // the agent's next frame to the test.
    auto phone = attach(a);
    EXPECT_TRUE(phone) << phone.error().Message();
    if (!phone) return nullptr;
    const anyFrame attached = parse(a.next());
    EXPECT_EQ(attached.Type, relay::kClientAttachedType);
    EXPECT_EQ(attached.ClientID, (*phone)->ClientID());
    a.useKeys((*phone)->ClientID());
    EXPECT_TRUE((*phone)->UseTrafficKeys(kHandshakeID, kKeys));
    return std::move(*phone);
  }

  // As a member of the fixture it outlives the sockets and phones, which are locals of the test
  // bodies.
  std::unique_ptr<TestRelay> relay_;
};

// Runs each TEST_P twice, false giving names that end in ws and true names that end in wss.
INSTANTIATE_TEST_SUITE_P(PlainAndTLS, RelayHarnessTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "wss" : "ws"; });

TEST_P(RelayHarnessTest, AgentAndPhoneExchangeSealedMessagesBothWays) {
  auto agent = registeredAgent();
  auto phone = keyedPhone(*agent);
  ASSERT_TRUE(phone);
  EXPECT_EQ(phone->SessionID(), agent->sessionID);
  for (int i = 0; i < 3; ++i) {
    const std::string up = R"({"action":"ping","n":)" + std::to_string(i) + "}";
    ASSERT_TRUE(phone->SendJSON("p-" + std::to_string(i), up));
    const std::string text = agent->next();
    // The relay forwards the envelope unchanged: it re-encodes to the same text.
    auto env = util::json::Decode<e2ee::RelayForwardFrame>(text);
    ASSERT_TRUE(env);
    EXPECT_EQ(util::json::Encode(*env), text);
    // The phone's envelopes are counted from 0, so the message sent in round i carries counter i.
    EXPECT_EQ(env->Counter, static_cast<uint64_t>(i));
    auto opened = agent->open(text);
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_EQ(*opened, up);

    const std::string down = R"({"type":"pong","n":)" + std::to_string(i) + "}";
    agent->send(agent->seal(down));
    auto got = phone->ReceiveJSON(kWait);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, down);
  }
  auto state = relay_->Session(agent->sessionID);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->AgentConnected);
  EXPECT_EQ(state->ClientIDs, std::vector<std::string>{phone->ClientID()});
  // The relay's view of the session holds the lookup hash that the register frame carried.
  EXPECT_EQ(state->PairingSecretHash, relay::PairingSecretLookupHash(agent->pairingSecret));
}

TEST_P(RelayHarnessTest, EachPhoneGetsAFreshClientIDAndOnlyItsOwnFrames) {
  auto agent = registeredAgent();
  auto first = keyedPhone(*agent);
  // Attached as reconnect and left without keys, which is enough because the frames below are read
  // raw and never opened.
  auto second = attach(*agent, "reconnect");
  ASSERT_TRUE(first && second);
  const anyFrame attached = parse(agent->next());
  EXPECT_EQ(attached.ClientID, (*second)->ClientID());
  EXPECT_NE(first->ClientID(), (*second)->ClientID());
  // A frame for the second phone reaches it and not the first.
  agent->send(R"({"type":"relay.forward","clientId":")" + (*second)->ClientID() + R"("})");
  auto got = (*second)->ReceiveFrame(kWait);
  ASSERT_TRUE(got);
  EXPECT_EQ(parse(*got).ClientID, (*second)->ClientID());
  // Checked after the second phone has its frame, so the relay has already dealt with it and a
  // short wait is enough to notice a stray copy.
  EXPECT_FALSE(first->ReceiveFrame(200ms));
  // A frame for no attached phone is refused with a code the agent passes over.
  agent->send(R"({"type":"relay.forward","clientId":"nobody"})");
  const anyFrame refused = parse(agent->next());
  EXPECT_EQ(refused.Type, relay::kRelayErrorType);
  EXPECT_EQ(refused.Code, "target_unavailable");
}

TEST_P(RelayHarnessTest, ReconnectNeedsTheRegisteredSecretUnlessRejected) {
  auto agent = registeredAgent();
  agent->socket->Close();
  struct Case {
    const char* name;
    bool reject;
    bool rightSecret;
    const char* want;  // frame type, or the error code
  };
  // The accepted case comes last because it makes the session connected again. As the switch is
  // set anew for each case, it also shows that rejecting can be turned off.
  const Case cases[] = {{"wrong secret", false, false, "reconnect_rejected"},
                        {"rejected by the relay", true, true, "reconnect_rejected"},
                        {"registered secret", false, true, "agent.registered"}};
  for (const auto& c : cases) {
    relay_->RejectReconnects(c.reject);
    auto again = dialAgent();
    again->sessionID = agent->sessionID;
    again->send(
        again->reconnectFrame(c.rightSecret ? agent->reconnectSecret : relay::NewSecret().value()));
    const anyFrame f = parse(again->next());
    // The frame type decides what want is compared with: the code of an error frame, otherwise the
    // type itself.
    if (f.Type == relay::kRelayErrorType) {
      EXPECT_EQ(f.Code, c.want) << c.name;
    } else {
      EXPECT_EQ(f.Type, c.want) << c.name;
      EXPECT_EQ(f.SessionID, agent->sessionID) << c.name;
    }
  }
  // Registering the same relay session again, or speaking before registering, is refused.
  auto other = dialAgent();
  other->send(agent->registerFrame(nowUnix() + 600));
  EXPECT_EQ(parse(other->next()).Code, "session_exists");
  auto silent = dialAgent();
  silent->send(R"({"type":"relay.ping","version":1})");
  EXPECT_EQ(parse(silent->next()).Code, "not_registered");
}

TEST_P(RelayHarnessTest, DroppedAgentKeepsItsSessionForAReconnect) {
  auto agent = registeredAgent();
  auto phone = keyedPhone(*agent);
  ASSERT_TRUE(phone);
  ASSERT_TRUE(relay_->DropAgent(agent->sessionID));
  EXPECT_TRUE(agent->socket->WaitClosed(kWait));
  // The agent's socket can see the close before the relay has updated its own state, so the flag
  // is polled for up to 100 times 10 ms, about one second.
  for (int i = 0; i < 100 && relay_->Session(agent->sessionID)->AgentConnected; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(relay_->Session(agent->sessionID)->AgentConnected);
  // While the agent is away the phone's frames find no target.
  ASSERT_TRUE(phone->SendJSON("m", "{}"));
  auto refused = phone->ReceiveJSON(kWait);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "relay error: target_unavailable: the agent is not connected");
  // The agent comes back with its reconnect secret and the phone reaches it again.
  auto back = dialAgent();
  back->sessionID = agent->sessionID;
  back->send(back->reconnectFrame(agent->reconnectSecret));
  EXPECT_EQ(parse(back->next()).Type, relay::kAgentRegisteredType);
  // The returning end needs a codec for the same client ID, as the phone stayed attached and kept
  // its ID.
  back->useKeys(phone->ClientID());
  ASSERT_TRUE(phone->SendJSON("m2", R"({"again":true})"));
  auto text = back->next();
  auto env = util::json::Decode<e2ee::RelayForwardFrame>(text);
  ASSERT_TRUE(env);
  // The first frame after the reconnect is m2 and not m: the message refused while the agent was
  // away is not delivered later.
  EXPECT_EQ(env->MessageID, "m2");
}

TEST_P(RelayHarnessTest, InjectedPingsAndErrorsReachTheAgent) {
  auto agent = registeredAgent();
  // The ping may name the agent's own session, another one or none. The injection always goes to
  // this agent; only the content of the frame differs.
  for (const std::string& names :
       {agent->sessionID, std::string("another-session"), std::string()}) {
    ASSERT_TRUE(relay_->InjectPing(agent->sessionID, names));
    const std::string text = agent->next();
    const anyFrame f = parse(text);
    EXPECT_EQ(f.Type, relay::kRelayPingType);
    EXPECT_EQ(f.SessionID, names);
    // With an empty name the field is left out of the frame altogether, so both sides of the
    // comparison are false.
    EXPECT_EQ(text.find("sessionId") != std::string::npos, !names.empty()) << text;
  }
  // The agent's pong is kept for the test to see.
  agent->send(R"({"type":"relay.pong","version":1})");
  for (int i = 0; i < 100 && relay_->AgentControlFrames(agent->sessionID).empty(); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(relay_->AgentControlFrames(agent->sessionID).size(), 1u);
  EXPECT_EQ(parse(relay_->AgentControlFrames(agent->sessionID)[0]).Type, relay::kRelayPongType);
  for (const char* code : {"queue_full", "target_unavailable", "session_revoked"}) {
    ASSERT_TRUE(relay_->InjectError(agent->sessionID, code, std::string("because ") + code));
    const anyFrame f = parse(agent->next());
    EXPECT_EQ(f.Type, relay::kRelayErrorType);
    EXPECT_EQ(f.Code, code);
    EXPECT_EQ(f.Message, std::string("because ") + code);
  }
  // A ping from the agent or the phone is answered by the relay.
  agent->send(R"({"type":"relay.ping","version":1})");
  EXPECT_EQ(parse(agent->next()).Type, relay::kRelayPongType);
  auto phone = attach(*agent);
  ASSERT_TRUE(phone);
  (void)agent->next();  // client.attached
  (*phone)->SendFrame(R"({"type":"relay.ping","version":1})");
  auto pong = (*phone)->ReceiveFrame(kWait);
  ASSERT_TRUE(pong);
  EXPECT_EQ(parse(*pong).Type, relay::kRelayPongType);
}

TEST_P(RelayHarnessTest, RepeatedTamperedAndForeignEnvelopesReachTheAgent) {
  auto agent = registeredAgent();
  auto phone = keyedPhone(*agent);
  ASSERT_TRUE(phone);
  ASSERT_TRUE(phone->SendJSON("m-1", R"({"n":1})"));
  const std::string original = agent->next();
  ASSERT_TRUE(relay_->TamperLastToAgent(agent->sessionID));
  const std::string changed = agent->next();
  EXPECT_NE(changed, original);
  // Tampering changes the content but keeps the length, so the copy still decodes as an envelope
  // and fails only at authentication.
  EXPECT_EQ(changed.size(), original.size());
  // The tampered copy does not open, the original still does, and a repeat is a replay.
  auto bad = agent->open(changed);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "aes-gcm decrypt: message authentication failed");
  auto good = agent->open(original);
  ASSERT_TRUE(good) << good.error().Message();
  EXPECT_EQ(*good, R"({"n":1})");
  ASSERT_TRUE(relay_->RepeatLastToAgent(agent->sessionID));
  const std::string again = agent->next();
  // The repeat sends the envelope as first forwarded, not the tampered copy that went out after
  // it.
  EXPECT_EQ(again, original);
  auto replay = agent->open(again);
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error().Message(), "e2ee replay detected");
  // An envelope sealed for another relay session arrives as it is and is refused by routing.
  auto other = e2ee::NewQuarvelStreamCodec("other-session", phone->ClientID(), kHandshakeID,
                                           kKeys.ClientToAgent, kKeys.AgentToClient,
                                           e2ee::kDirectionClientToAgent)
                   .value();
  // Client ID, handshake and keys are all the right ones and only the session differs, so the
  // refusal below must come from the routing check and not from a failed decryption.
  const std::string foreign = util::json::Encode(other->Encode("f-1", "{}").value());
  ASSERT_TRUE(relay_->InjectToAgent(agent->sessionID, foreign));
  const std::string got = agent->next();
  EXPECT_EQ(got, foreign);
  auto refused = agent->open(got);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "invalid quarvel e2ee routing");
}

TEST_P(RelayHarnessTest, RepeatedAndTamperedEnvelopesReachThePhone) {
  auto agent = registeredAgent();
  auto phone = keyedPhone(*agent);
  ASSERT_TRUE(phone);
  agent->send(agent->seal(R"({"n":1})"));
  auto first = phone->ReceiveJSON(kWait);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(relay_->RepeatLastToClient(phone->ClientID()));
  auto replay = phone->ReceiveJSON(kWait);
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error().Message(), "e2ee replay detected");
  // The next one is read as it came; its tampered copy does not open, and since a failed open
  // is not recorded, the real one repeated afterwards still does (once).
  agent->send(agent->seal(R"({"n":2})"));
  // Takes the raw frame without opening it, so the phone's codec has not recorded this envelope
  // and the later repeat is not a replay.
  ASSERT_TRUE(phone->ReceiveFrame(kWait));
  ASSERT_TRUE(relay_->TamperLastToClient(phone->ClientID()));
  auto bad = phone->ReceiveJSON(kWait);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "aes-gcm decrypt: message authentication failed");
  ASSERT_TRUE(relay_->RepeatLastToClient(phone->ClientID()));
  auto second = phone->ReceiveJSON(kWait);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(*second, R"({"n":2})");
}

TEST_P(RelayHarnessTest, PairingNeedsTheSecretBeforeItsExpiryUnlessTheRelayIgnoresIt) {
  // Registered with an expiry one second in the past, so every pairing case below meets an expired
  // secret.
  auto agent = registeredAgent(nowUnix() - 1);
  struct Case {
    const char* name;
    std::string kind, secret;
    bool ignoreExpiry;
    std::string error;  // "" = attached
  };
  // The wrong secret is tried with expiry ignored, so that only the secret can be the reason for
  // the refusal. The reconnecting device gets in although the pairing time is over, as expiry
  // counts for pairing alone.
  const Case cases[] = {
      {"expired", "pairing", agent->pairingSecret, false,
       "relay refused attach: pairing_expired: the pairing secret has expired"},
      {"wrong secret", "pairing", "not-the-secret", true,
       "relay refused attach: pairing_rejected: wrong pairing secret"},
      {"untrusted relay", "pairing", agent->pairingSecret, true, ""},
      {"reconnecting device", "reconnect", "", false, ""},
      {"unknown kind", "other", "", false,
       "relay refused attach: bad_attach: kind must be pairing or reconnect"},
  };
  for (const auto& c : cases) {
    relay_->IgnorePairingExpiry(c.ignoreExpiry);
    auto phone = attach(*agent, c.kind, c.secret);
    if (c.error.empty()) {
      ASSERT_TRUE(phone) << c.name << ": " << phone.error().Message();
      // Also takes the announcement off the agent's socket, so that the next accepted case reads
      // its own and not this one.
      EXPECT_EQ(parse(agent->next()).ClientID, (*phone)->ClientID()) << c.name;
    } else {
      ASSERT_FALSE(phone) << c.name;
      EXPECT_EQ(phone.error().Message(), c.error) << c.name;
    }
  }
  // Built by hand because attach fills in the session of an existing agent, and here the session
  // must be unknown.
  PhoneClient::Options o;
  o.ClientURL = relay_->ClientURL();
  o.Trust = relay_->Certificate();
  o.SessionID = "no-such-session";
  o.Kind = "reconnect";
  auto lost = PhoneClient::Attach(o);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().Message(),
            "relay refused attach: session_not_found: no such relay session");
}

TEST_P(RelayHarnessTest, EnvelopesBeforeTheHandshakeResultAreKeptForThePhone) {
  auto agent = registeredAgent();
  auto phone = attach(*agent);
  ASSERT_TRUE(phone);
  const std::string clientID = parse(agent->next()).ClientID;
  agent->useKeys(clientID);
  // The agent's first sealed message overtakes its handshake result.
  agent->send(agent->seal(R"({"early":true})"));
  agent->send(R"({"type":"agent.e2ee_result","version":1,"clientId":")" + clientID +
              R"(","ok":true})");
  // The smallest handshake that RunHandshake accepts here: it waits for the result frame and then
  // hands over the fixed keys. An error from the receive is returned at once and makes
  // RunHandshake fail.
  auto handshake = [](PhoneClient& p) -> util::Result<PhoneClient::HandshakeOutcome> {
    QUARVEL_TRY_ASSIGN(std::string result, p.ReceiveHandshakeFrame(kWait));
    if (parse(result).Type != "agent.e2ee_result") return util::Fail("no result: " + result);
    return PhoneClient::HandshakeOutcome{kHandshakeID, kKeys};
  };
  ASSERT_TRUE((*phone)->RunHandshake(handshake));
  // The envelope that arrived during the handshake was held back and can be opened only now that
  // the phone has keys.
  auto early = (*phone)->ReceiveJSON(kWait);
  ASSERT_TRUE(early) << early.error().Message();
  EXPECT_EQ(*early, R"({"early":true})");
}

TEST_P(RelayHarnessTest, NothingListensBeyondLoopback) {
  // Bound to 127.0.0.1 itself (not to every interface), as its socket reports.
  EXPECT_EQ(relay_->Listener().Address(), "127.0.0.1");
  EXPECT_TRUE(relay_->Listener().BoundToLoopback());
  EXPECT_EQ(relay_->URL().find("127.0.0.1:"), relay_->URL().find("//") + 2);
  EXPECT_TRUE(TcpConnects("127.0.0.1", relay_->Listener().Port()));
  // An unknown path is answered with an error and closed.
  auto stray = WsSocket::Dial(relay_->URL() + "/elsewhere", relay_->Certificate());
  // The WebSocket upgrade itself succeeds, and the refusal comes afterwards as an error frame
  // followed by the close.
  ASSERT_TRUE(stray);
  auto text = (*stray)->Receive(kWait);
  ASSERT_TRUE(text);
  EXPECT_EQ(parse(*text).Code, "not_found");
  EXPECT_TRUE((*stray)->WaitClosed(kWait));
}

TEST(RelayHarness, TLSClientsTrustOnlyTheTestCertificate) {
  auto relay = TestRelay::Start(true);
  ASSERT_TRUE(relay);
  auto other = TestCertificate::New();
  ASSERT_TRUE(other);
  EXPECT_FALSE(WsSocket::Dial((*relay)->AgentURL(), nullptr, 2s));
  EXPECT_FALSE(WsSocket::Dial((*relay)->AgentURL(), &*other, 2s));
  // The control for the two dials above: without it they would also pass if the relay could not be
  // reached at all.
  EXPECT_TRUE(WsSocket::Dial((*relay)->AgentURL(), (*relay)->Certificate(), 2s));
}

}  // namespace
}  // namespace quarvel::testing
