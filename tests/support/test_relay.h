#pragma once
// A relay service for tests, on 127.0.0.1 at a free port, plain ws:// or wss:// with a test
// certificate. Agents register relay sessions at "/relay/agent"; phones attach at
// "/relay/client" with a first frame of their own:
//   {"type":"client.attach","version":1,"sessionId":…,"kind":"pairing"|"reconnect",
//    "pairingSecretHash":…}
// A pairing attach needs the lookup hash of the pairing secret that the agent registered
// (relay::PairingSecretLookupHash; the relay never sees the secret itself), before the pairing
// expiry; a reconnect attach needs nothing more (the end-to-end handshake proves the
// device). An accepted phone gets {"type":"relay.attached","version":1,"sessionId":…,
// "clientId":…} and the agent "client.attached" with the same fresh client id. From then on the
// phone's frames reach the agent unchanged and the agent's frames reach the phone whose
// "clientId" they carry, unchanged. "relay.ping" from either side is answered with
// "relay.pong". Refusals are "relay.error" frames with a code; a refused phone is then
// disconnected.
//
// The hooks below let a test play a relay that misbehaves or cannot be trusted.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "support/test_certificate.h"
#include "support/ws_socket.h"
#include "util/error.h"
#include "util/json.h"

namespace quarvel::testing {

inline constexpr std::string_view kClientAttachType = "client.attach";
inline constexpr std::string_view kRelayAttachedType = "relay.attached";

// The phone's first frame.
struct ClientAttachFrame {
  std::string Type = std::string(kClientAttachType);
  int64_t Version = 1;
  std::string SessionID;
  std::string Kind;               // "pairing" or "reconnect"
  std::string PairingSecretHash;  // "pairing" only: relay::PairingSecretLookupHash of the secret

  static constexpr auto JsonFields() {
    using namespace util::json;
    using F = ClientAttachFrame;
    return std::tuple{Field("type", &F::Type), Field("version", &F::Version),
                      Field("sessionId", &F::SessionID), Field("kind", &F::Kind),
                      Field("pairingSecretHash", &F::PairingSecretHash, kOmitEmpty)};
  }
};

// The relay's answer to an accepted attach.
struct RelayAttachedFrame {
  std::string Type = std::string(kRelayAttachedType);
  int64_t Version = 1;
  std::string SessionID;
  std::string ClientID;

  static constexpr auto JsonFields() {
    using namespace util::json;
    using F = RelayAttachedFrame;
    return std::tuple{Field("type", &F::Type), Field("version", &F::Version),
                      Field("sessionId", &F::SessionID), Field("clientId", &F::ClientID)};
  }
};

class TestRelay {
 public:
  // tls: serve wss:// with a fresh test certificate (Certificate() returns it).
  static util::Result<std::unique_ptr<TestRelay>> Start(bool tls = false);
  // wss:// with the given certificate (and chain) instead of a fresh self-signed one.
  static util::Result<std::unique_ptr<TestRelay>> StartTLS(const TestCertificate& cert);
  ~TestRelay();

  // "ws://127.0.0.1:<port>" or "wss://…", without a path: the relay URL an agent is given.
  std::string URL() const;
  std::string AgentURL() const { return URL() + "/relay/agent"; }
  std::string ClientURL() const { return URL() + "/relay/client"; }
  const TestCertificate* Certificate() const { return tls_ ? &cert_ : nullptr; }
  const WsListener& Listener() const { return *listener_; }

  // ---- What the relay knows
  struct SessionState {
    std::string PairingSecretHash;
    std::string AgentReconnectSecretHash;
    int64_t PairingExpiresAt = 0;
    bool AgentConnected = false;
    std::vector<std::string> ClientIDs;  // phones attached now
  };
  // The relay session, or nullopt.
  std::optional<SessionState> Session(const std::string& sessionID) const;
  // Every frame the agent of the session sent that the relay answered itself or could not
  // route (pongs, pings, frames for unknown phones), in order.
  std::vector<std::string> AgentControlFrames(const std::string& sessionID) const;

  // ---- Hooks
  // "relay.ping" to the agent of agentSessionID, naming pingSessionID ("" leaves it out).
  bool InjectPing(const std::string& agentSessionID, const std::string& pingSessionID);
  // "relay.error" with code and message to the agent of the session.
  bool InjectError(const std::string& sessionID, const std::string& code,
                   const std::string& message);
  // Any text to the agent of the session, as if a phone had sent it (a foreign envelope).
  bool InjectToAgent(const std::string& sessionID, const std::string& text);
  // The last frame a phone sent the agent of the session, sent again unchanged.
  bool RepeatLastToAgent(const std::string& sessionID);
  // The same frame with one character of its "payload" changed.
  bool TamperLastToAgent(const std::string& sessionID);
  // The same towards a phone: the last frame the agent sent to clientID, again or tampered.
  bool RepeatLastToClient(const std::string& clientID);
  bool TamperLastToClient(const std::string& clientID);
  // Drops the agent's connection; the relay session stays for a reconnect.
  bool DropAgent(const std::string& sessionID);
  // Refuses every "agent.reconnect" with "reconnect_rejected" while set.
  void RejectReconnects(bool on);
  // Attaches pairing phones after the pairing expiry too (a relay that cannot be trusted).
  void IgnorePairingExpiry(bool on);
  // Answers every later "agent.register" with "agent.registered" naming this session id instead
  // of the registered one ("" restores the right answer).
  void AnswerRegistrationsWith(const std::string& sessionID);
  // The request target of every WebSocket the relay accepted, in order.
  std::vector<std::string> AcceptedTargets() const;
  // Every "agent.register" and "agent.reconnect" frame received, as sent.
  std::vector<std::string> AgentHellos() const;

 private:
  struct relaySession {
    SessionState state;
    std::shared_ptr<WsSocket> agent;
    std::string lastToAgent;
    std::vector<std::string> control;
  };

  TestRelay() = default;
  static util::Result<std::unique_ptr<TestRelay>> start(std::optional<TestCertificate> cert);
  void onAccept(const std::string& target, const std::shared_ptr<WsSocket>& socket);
  void onAgentFrame(const std::shared_ptr<WsSocket>& socket, std::string& sessionID,
                    const std::string& text);
  void onClientFrame(const std::shared_ptr<WsSocket>& socket, std::string& clientID,
                     const std::string& text);
  void onAgentClosed(const std::shared_ptr<WsSocket>& socket, const std::string& sessionID);
  void onClientClosed(const std::string& clientID);
  bool sendToAgent(const std::string& sessionID, std::string text);
  std::string newClientID();

  bool tls_ = false;
  TestCertificate cert_;
  std::unique_ptr<WsListener> listener_;

  mutable std::mutex mu_;
  std::map<std::string, relaySession> sessions_;
  struct client {
    std::string sessionID;
    std::shared_ptr<WsSocket> socket;
    std::string lastToClient;
  };
  std::map<std::string, client> clients_;
  uint64_t nextClient_ = 0;
  bool rejectReconnects_ = false;
  bool ignorePairingExpiry_ = false;
  std::string registeredAnswer_;
  std::vector<std::string> targets_;
  std::vector<std::string> agentHellos_;
};

}  // namespace quarvel::testing
