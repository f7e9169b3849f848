/*
 * Passes frames between the agent of a session and the phones attached to it, driven by socket
 * callbacks. onAccept chooses the handlers by request target and gives each connection an id
 * string that stays empty until its first frame is accepted; the frame handlers use that emptiness
 * to tell an introduction from ordinary traffic. Sessions, phones and recorded frames are guarded
 * by one mutex, which the hooks take too, so a test can inspect or inject while traffic flows. A
 * session outlives its agent's connection, while a phone's entry goes when its socket closes.
 */
#include "support/test_relay.h"

#include <ctime>

#include "relay/frames.h"
#include "relay/secrets.h"
#include "util/random.h"

namespace quarvel::testing {

namespace {

// The routing fields of any frame; the rest is not looked at.
struct routingHead {
  std::string Type;
  std::string SessionID;
  std::string ClientID;
  std::string Payload;

  static constexpr auto JsonFields() {
    using namespace util::json;
    using F = routingHead;
    return std::tuple{Field("type", &F::Type), Field("sessionId", &F::SessionID),
                      Field("clientId", &F::ClientID), Field("payload", &F::Payload)};
  }
};

std::string errorFrame(const std::string& code, const std::string& message) {
  relay::ErrorFrame f;
  f.Type = std::string(relay::kRelayErrorType);
  f.Version = relay::Version;
  f.Code = code;
  f.Message = message;
  return util::json::Encode(f);
}

std::string pongFrame() {
  return util::json::Encode(
      relay::ControlFrame{std::string(relay::kRelayPongType), relay::Version});
}

// The frame with one character of its payload changed (a different letter of the alphabet, so
// the text still decodes), or "" when it has no payload to change.
std::string tampered(const std::string& text) {
  auto head = util::json::Decode<routingHead>(text);
  if (!head || head->Payload.empty()) return "";
  // Only a compactly written key is found; with a space after the colon the result is "".
  const size_t at = text.find("\"payload\":\"");
  if (at == std::string::npos) return "";
  std::string out = text;
  // The searched text is 11 characters long, so this is the first character of the payload. A
  // payload "Abc" becomes "Bbc" and "xyz" becomes "Ayz", so the result differs in every case.
  char& c = out[at + 11];
  c = c == 'A' ? 'B' : 'A';
  return out;
}

int64_t nowUnix() {
  return static_cast<int64_t>(std::time(nullptr));
}

}  // namespace

util::Result<std::unique_ptr<TestRelay>> TestRelay::Start(bool tls) {
  if (!tls) return start(std::nullopt);
  QUARVEL_TRY_ASSIGN(auto cert, TestCertificate::New());
  return start(std::move(cert));
}

util::Result<std::unique_ptr<TestRelay>> TestRelay::StartTLS(const TestCertificate& cert) {
  return start(cert);
}

util::Result<std::unique_ptr<TestRelay>> TestRelay::start(std::optional<TestCertificate> cert) {
  // The constructor is private, which std::make_unique cannot reach.
  std::unique_ptr<TestRelay> r(new TestRelay());
  // The certificate has to be in its member before Listen is called, because the listener is given
  // a pointer to that member.
  r->tls_ = cert.has_value();
  if (cert) r->cert_ = std::move(*cert);
  // The callback keeps a plain pointer. It stays valid when the unique_ptr is handed to the
  // caller, since the object itself does not move.
  TestRelay* self = r.get();
  QUARVEL_TRY_ASSIGN(
      r->listener_,
      WsListener::Listen([self](const std::string& target,
                                const std::shared_ptr<WsSocket>& s) { self->onAccept(target, s); },
                         r->tls_ ? &r->cert_ : nullptr));
  return r;
}

TestRelay::~TestRelay() {
  // Stopped before the lock is taken, because a handler still running may need mu_ to finish.
  listener_->Stop();
  std::lock_guard lock(mu_);
  sessions_.clear();
  clients_.clear();
}

std::string TestRelay::URL() const {
  return std::string(tls_ ? "wss://" : "ws://") + listener_->Address() + ":" +
         std::to_string(listener_->Port());
}

void TestRelay::onAccept(const std::string& target, const std::shared_ptr<WsSocket>& socket) {
  {
    std::lock_guard lock(mu_);
    targets_.push_back(target);
  }
  // The handlers hold the socket weakly, so they do not keep it alive by themselves.
  std::weak_ptr<WsSocket> weak = socket;
  if (target == "/relay/agent") {
    // Both handlers share this string: the frame handler fills it in when the agent is accepted,
    // and the close handler reads it to find the session.
    auto sessionID = std::make_shared<std::string>();
    SetHandlers(
        socket,
        [this, weak, sessionID](std::string text) {
          if (auto s = weak.lock()) onAgentFrame(s, *sessionID, text);
        },
        [this, weak, sessionID] {
          if (auto s = weak.lock()) onAgentClosed(s, *sessionID);
        });
  } else if (target == "/relay/client") {
    auto clientID = std::make_shared<std::string>();
    SetHandlers(
        socket,
        [this, weak, clientID](std::string text) {
          if (auto s = weak.lock()) onClientFrame(s, *clientID, text);
        },
        [this, clientID] { onClientClosed(*clientID); });
  } else {
    socket->Post(errorFrame("not_found", "unknown relay endpoint " + target));
    socket->Close();
  }
}

// While sessionID is empty, a frame must register or reconnect; later ones are answered or routed.
// A refused introduction leaves sessionID empty and the socket open, so the agent can try again on
// the same connection. Each decodable frame of that first phase is recorded in agentHellos_,
// refused ones included.
void TestRelay::onAgentFrame(const std::shared_ptr<WsSocket>& socket, std::string& sessionID,
                             const std::string& text) {
  auto head = util::json::Decode<routingHead>(text);
  if (!head) {
    socket->Post(errorFrame("bad_frame", head.error().Message()));
    return;
  }
  std::lock_guard lock(mu_);
  if (sessionID.empty()) {
    // The first frame registers or reconnects a relay session.
    agentHellos_.push_back(text);
    if (head->Type == relay::kAgentRegisterType) {
      auto reg = util::json::Decode<relay::AgentRegisterFrame>(text);
      if (!reg || reg->SessionID.empty() || reg->PairingSecretHash.empty() ||
          reg->AgentReconnectSecretHash.empty()) {
        socket->Post(errorFrame("bad_register", "agent.register needs a session and its hashes"));
        return;
      }
      // Sessions are not removed when their agent leaves, so an agent that returns with the same
      // id has to reconnect instead of registering again.
      if (sessions_.count(reg->SessionID)) {
        socket->Post(errorFrame("session_exists", "relay session already registered"));
        return;
      }
      relaySession& rs = sessions_[reg->SessionID];
      rs.state.PairingSecretHash = reg->PairingSecretHash;
      rs.state.AgentReconnectSecretHash = reg->AgentReconnectSecretHash;
      rs.state.PairingExpiresAt = reg->PairingExpiresAt;
      sessionID = reg->SessionID;
      // The session is still stored under the id the agent registered; only the answer names the
      // other one.
      if (!registeredAnswer_.empty()) {
        sessions_[sessionID].agent = socket;
        socket->Post(util::json::Encode(relay::AgentRegisteredFrame{
            std::string(relay::kAgentRegisteredType), relay::Version, registeredAnswer_}));
        return;
      }
    } else if (head->Type == relay::kAgentReconnectType) {
      auto rec = util::json::Decode<relay::AgentReconnectFrame>(text);
      // A frame that does not decode gets the end iterator, just like an unknown session. The test
      // for end() below therefore has to come before rec is read.
      auto it = rec ? sessions_.find(rec->SessionID) : sessions_.end();
      if (rejectReconnects_ || it == sessions_.end() ||
          relay::SecretHash(rec->AgentReconnectSecret) !=
              it->second.state.AgentReconnectSecretHash) {
        socket->Post(errorFrame("reconnect_rejected", "relay session not resumable"));
        return;
      }
      // A reconnect takes over from a connection that is still open. The late close of the old
      // socket does no harm, because onAgentClosed compares sockets.
      if (it->second.agent && it->second.agent != socket) it->second.agent->Close();
      sessionID = rec->SessionID;
    } else {
      socket->Post(errorFrame("not_registered", "register the relay session first"));
      return;
    }
    // Registration and reconnect meet here, with sessionID set by either branch.
    relaySession& rs = sessions_[sessionID];
    rs.agent = socket;
    rs.state.AgentConnected = true;
    socket->Post(util::json::Encode(relay::AgentRegisteredFrame{
        std::string(relay::kAgentRegisteredType), relay::Version, sessionID}));
    return;
  }
  relaySession& rs = sessions_[sessionID];
  if (head->Type == relay::kRelayPingType) {
    rs.control.push_back(text);
    socket->Post(pongFrame());
    return;
  }
  // The frame's client id picks the phone. A phone attached to another session counts as unknown,
  // so an agent reaches only the phones of its own session.
  auto c = clients_.find(head->ClientID);
  if (c == clients_.end() || c->second.sessionID != sessionID) {
    rs.control.push_back(text);
    // An unroutable pong is only recorded; answering it with an error would make a normal reply to
    // an injected ping look like a failure.
    if (head->Type != relay::kRelayPongType)
      socket->Post(errorFrame("target_unavailable", "no such client in this relay session"));
    return;
  }
  c->second.lastToClient = text;
  c->second.socket->Post(text);
}

void TestRelay::onAgentClosed(const std::shared_ptr<WsSocket>& socket,
                              const std::string& sessionID) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(sessionID);
  // After a reconnect the session holds the new socket, and the close of the old one must not
  // clear it. An agent that was never accepted has an empty id, which matches no session.
  if (it == sessions_.end() || it->second.agent != socket) return;
  it->second.agent.reset();
  it->second.state.AgentConnected = false;
}

// The first frame must attach the phone; unlike a refused agent, a refused phone is disconnected.
// Later frames go to the agent, apart from pings.
void TestRelay::onClientFrame(const std::shared_ptr<WsSocket>& socket, std::string& clientID,
                              const std::string& text) {
  std::lock_guard lock(mu_);
  if (clientID.empty()) {
    ClientAttachFrame attach;
    auto refuse = [&](const std::string& code, const std::string& message) {
      socket->Post(errorFrame(code, message));
      socket->Close();
    };
    if (!util::json::DecodeInto(text, attach) || attach.Type != kClientAttachType)
      return refuse("bad_attach", "the first frame must be client.attach");
    auto it = sessions_.find(attach.SessionID);
    if (it == sessions_.end()) return refuse("session_not_found", "no such relay session");
    relaySession& rs = it->second;
    // The agent has to be connected already, since it is told of each new phone below.
    if (!rs.agent) return refuse("target_unavailable", "the agent is not connected");
    if (attach.Kind == "pairing") {
      if (attach.PairingSecretHash != rs.state.PairingSecretHash)
        return refuse("pairing_rejected", "wrong pairing secret");
      // The expiry second itself is already too late: with PairingExpiresAt at 1000, a phone
      // attaching at 999 gets in and one at 1000 is refused.
      if (!ignorePairingExpiry_ && nowUnix() >= rs.state.PairingExpiresAt)
        return refuse("pairing_expired", "the pairing secret has expired");
    } else if (attach.Kind != "reconnect") {
      return refuse("bad_attach", "kind must be pairing or reconnect");
    }
    // Setting the shared id ends the attach phase, so the next frame on this socket is treated as
    // traffic.
    clientID = newClientID();
    clients_[clientID] = client{attach.SessionID, socket, ""};
    rs.state.ClientIDs.push_back(clientID);
    // The phone's answer is posted before the agent learns the client id. Frames from the agent
    // also need mu_ to be routed, so none can be posted to the phone ahead of it.
    socket->Post(util::json::Encode(
        RelayAttachedFrame{std::string(kRelayAttachedType), 1, attach.SessionID, clientID}));
    rs.agent->Post(util::json::Encode(relay::ClientAttachedFrame{
        std::string(relay::kClientAttachedType), relay::Version, attach.SessionID, clientID}));
    return;
  }
  auto head = util::json::Decode<routingHead>(text);
  // Only a recognised ping is held back. Text that does not decode is still forwarded, which
  // leaves it to the agent to judge.
  if (head && head->Type == relay::kRelayPingType) {
    socket->Post(pongFrame());
    return;
  }
  const std::string& sessionID = clients_[clientID].sessionID;
  auto it = sessions_.find(sessionID);
  // The agent may have left since the phone attached. The phone gets an error but stays attached,
  // and its frames flow again once the agent reconnects.
  if (it == sessions_.end() || !it->second.agent) {
    socket->Post(errorFrame("target_unavailable", "the agent is not connected"));
    return;
  }
  // Kept for RepeatLastToAgent and TamperLastToAgent; each new phone frame for the session
  // replaces it, whichever phone sent it.
  it->second.lastToAgent = text;
  it->second.agent->Post(text);
}

// A phone that never attached has an empty id and is not found. The agent is not told that a phone
// has left.
void TestRelay::onClientClosed(const std::string& clientID) {
  std::lock_guard lock(mu_);
  auto c = clients_.find(clientID);
  if (c == clients_.end()) return;
  // The session is looked up through the client's entry, so this must happen before that entry is
  // erased.
  if (auto it = sessions_.find(c->second.sessionID); it != sessions_.end())
    std::erase(it->second.state.ClientIDs, clientID);
  clients_.erase(c);
}

// Needs mu_ held, as the counter is a plain integer. The counter alone keeps ids unique within one
// relay, starting with "client-1-" and a random suffix.
std::string TestRelay::newClientID() {
  return "client-" + std::to_string(++nextClient_) + "-" + util::RandomHex(4);
}

std::optional<TestRelay::SessionState> TestRelay::Session(const std::string& sessionID) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(sessionID);
  if (it == sessions_.end()) return std::nullopt;
  // Returns a copy, so the caller has a snapshot that later traffic does not change.
  return it->second.state;
}

std::vector<std::string> TestRelay::AgentControlFrames(const std::string& sessionID) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(sessionID);
  return it == sessions_.end() ? std::vector<std::string>{} : it->second.control;
}

// The caller must hold mu_; it is not locked here because std::mutex cannot be locked twice by one
// thread. Empty text returns false, which covers both a session with no phone frame yet and a
// frame that could not be tampered with.
bool TestRelay::sendToAgent(const std::string& sessionID, std::string text) {
  auto it = sessions_.find(sessionID);
  if (it == sessions_.end() || !it->second.agent || text.empty()) return false;
  return it->second.agent->Post(std::move(text));
}

bool TestRelay::InjectPing(const std::string& agentSessionID, const std::string& pingSessionID) {
  std::lock_guard lock(mu_);
  return sendToAgent(agentSessionID,
                     util::json::Encode(relay::RelayPingFrame{std::string(relay::kRelayPingType),
                                                              relay::Version, pingSessionID}));
}

bool TestRelay::InjectError(const std::string& sessionID, const std::string& code,
                            const std::string& message) {
  std::lock_guard lock(mu_);
  return sendToAgent(sessionID, errorFrame(code, message));
}

bool TestRelay::InjectToAgent(const std::string& sessionID, const std::string& text) {
  std::lock_guard lock(mu_);
  return sendToAgent(sessionID, text);
}

bool TestRelay::RepeatLastToAgent(const std::string& sessionID) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(sessionID);
  return it != sessions_.end() && sendToAgent(sessionID, it->second.lastToAgent);
}

bool TestRelay::TamperLastToAgent(const std::string& sessionID) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(sessionID);
  return it != sessions_.end() && sendToAgent(sessionID, tampered(it->second.lastToAgent));
}

bool TestRelay::RepeatLastToClient(const std::string& clientID) {
  std::lock_guard lock(mu_);
  auto c = clients_.find(clientID);
  return c != clients_.end() && !c->second.lastToClient.empty() &&
         c->second.socket->Post(c->second.lastToClient);
}

bool TestRelay::TamperLastToClient(const std::string& clientID) {
  std::lock_guard lock(mu_);
  auto c = clients_.find(clientID);
  if (c == clients_.end()) return false;
  // The change is made on a copy, so a later RepeatLastToClient still sends the original frame.
  std::string text = tampered(c->second.lastToClient);
  return !text.empty() && c->second.socket->Post(std::move(text));
}

bool TestRelay::DropAgent(const std::string& sessionID) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(sessionID);
  if (it == sessions_.end() || !it->second.agent) return false;
  // The agent's pointer and AgentConnected are left as they are here; onAgentClosed clears them
  // when the close is reported, so a test may have to wait for Session to show it.
  it->second.agent->Close();
  return true;
}

void TestRelay::RejectReconnects(bool on) {
  std::lock_guard lock(mu_);
  // Checked only when a reconnect arrives, so agents already connected are unaffected.
  rejectReconnects_ = on;
}

void TestRelay::IgnorePairingExpiry(bool on) {
  std::lock_guard lock(mu_);
  ignorePairingExpiry_ = on;
}

void TestRelay::AnswerRegistrationsWith(const std::string& sessionID) {
  std::lock_guard lock(mu_);
  registeredAnswer_ = sessionID;
}

std::vector<std::string> TestRelay::AcceptedTargets() const {
  std::lock_guard lock(mu_);
  return targets_;
}

std::vector<std::string> TestRelay::AgentHellos() const {
  std::lock_guard lock(mu_);
  return agentHellos_;
}

}  // namespace quarvel::testing
