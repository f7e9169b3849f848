#pragma once
// The phone's side of the relay for tests: it attaches to a relay session through the test
// relay's phone endpoint and exchanges stream-1 JSON sealed by the stream codec. The
// end-to-end handshake is a pluggable step (RunHandshake) that talks over this client's frames
// and hands back the traffic keys; UseTrafficKeys sets keys directly.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "relay/e2ee/stream_codec.h"
#include "relay/e2ee/traffic_keys.h"
#include "support/test_certificate.h"
#include "support/ws_socket.h"
#include "util/error.h"

namespace quarvel::testing {

class PhoneClient {
 public:
  struct Options {
    std::string ClientURL;  // the relay's phone endpoint (TestRelay::ClientURL)
    const TestCertificate* Trust = nullptr;
    std::string SessionID;
    std::string Kind = "pairing";  // or "reconnect"
    std::string PairingSecret;     // "pairing" only; the relay gets its lookup hash
    std::chrono::milliseconds Timeout = std::chrono::seconds(5);
  };
  // Connects and attaches. A refusal fails with "relay refused attach: <code>: <message>".
  static util::Result<std::unique_ptr<PhoneClient>> Attach(const Options& options);

  const std::string& SessionID() const { return sessionID_; }
  const std::string& ClientID() const { return clientID_; }

  // ---- Frames as text
  bool SendFrame(std::string text);
  // The next frame, in arrival order (envelopes kept back by ReceiveHandshakeFrame included).
  util::Result<std::string> ReceiveFrame(std::chrono::milliseconds timeout);
  // The next frame that is no "relay.forward" envelope; envelopes that come first (a server may
  // send encrypted messages before its handshake result reaches the phone) are kept for
  // ReceiveJSON.
  util::Result<std::string> ReceiveHandshakeFrame(std::chrono::milliseconds timeout);

  // ---- The end-to-end stream
  struct HandshakeOutcome {
    std::string HandshakeID;
    relay::e2ee::TrafficKeys Keys;
  };
  // Runs a handshake over this client's frames, then uses its keys.
  using Handshake = std::function<util::Result<HandshakeOutcome>(PhoneClient&)>;
  util::Status RunHandshake(const Handshake& handshake);
  // The phone's codec for these keys: it seals with ClientToAgent, opens with AgentToClient.
  util::Status UseTrafficKeys(const std::string& handshakeID, const relay::e2ee::TrafficKeys& keys);
  // Seals json on stream 1 and sends the envelope.
  util::Status SendJSON(std::string_view messageID, std::string_view json);
  // The next envelope opened (kept ones first). Other frames are passed over, except
  // "relay.error", which fails with "relay error: <code>: <message>".
  util::Result<std::string> ReceiveJSON(std::chrono::milliseconds timeout);

  // Seals plaintext on any stream (a tunnel frame's JSON on its own stream) and sends it.
  util::Status SendSealed(uint64_t streamID, std::string_view messageID, std::string_view plain);
  // The next envelope opened on whatever stream it came (kept ones first), as ReceiveJSON.
  struct Sealed {
    uint64_t StreamID = 0;
    std::string Plain;
  };
  util::Result<Sealed> ReceiveSealed(std::chrono::milliseconds timeout);

  // Drops the connection.
  void Close();

 private:
  PhoneClient() = default;
  util::Result<std::string> next(std::chrono::milliseconds timeout);

  std::shared_ptr<WsSocket> socket_;
  std::string sessionID_, clientID_;
  std::deque<std::string> kept_;  // envelopes that came before they were asked for
  std::unique_ptr<relay::e2ee::QuarvelStreamCodec> codec_;
};

}  // namespace quarvel::testing
