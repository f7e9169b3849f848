/*
 * Attaches to a relay session over a WebSocket, then sends and receives frames, first as plain
 * text and, once traffic keys are set, sealed by a stream codec. Attach has to succeed first
 * because it supplies the session and client ids that the codec is built from. Envelopes that
 * arrive during the handshake wait in kept_, and later reads drain that queue before they turn to
 * the socket. Sealed sends and receives fail until UseTrafficKeys has built the codec.
 */
#include "support/phone_client.h"

#include <fmt/format.h>

#include "relay/e2ee/constants.h"
#include "relay/frames.h"
#include "relay/secrets.h"
#include "support/test_relay.h"
#include "util/json.h"

namespace quarvel::testing {

namespace e2ee = relay::e2ee;

namespace {

struct frameType {
  std::string Type;
  static constexpr auto JsonFields() {
    using namespace util::json;
    return std::tuple{Field("type", &frameType::Type)};
  }
};

// Text that does not decode yields an empty type: ReceiveSealed skips such a frame, while
// ReceiveHandshakeFrame returns it to its caller.
std::string typeOf(const std::string& text) {
  auto t = util::json::Decode<frameType>(text);
  return t ? t->Type : "";
}

util::Error relayError(std::string_view what, const std::string& text) {
  auto e = util::json::Decode<relay::ErrorFrame>(text);
  // A frame that does not decode as an error is quoted whole, so the failure still shows what
  // arrived.
  if (!e) return util::Error(std::string(what) + ": " + text);
  return util::Error(std::string(what) + ": " + e->Code + ": " + e->Message);
}

}  // namespace

util::Result<std::unique_ptr<PhoneClient>> PhoneClient::Attach(const Options& o) {
  // The constructor is private, so make_unique could not call it.
  std::unique_ptr<PhoneClient> c(new PhoneClient());
  QUARVEL_TRY_ASSIGN(c->socket_, WsSocket::Dial(o.ClientURL, o.Trust, o.Timeout));
  ClientAttachFrame attach;
  attach.SessionID = o.SessionID;
  attach.Kind = o.Kind;
  // The relay is shown the secret's lookup hash only, never the secret that keys the proof.
  if (!o.PairingSecret.empty())
    attach.PairingSecretHash = relay::PairingSecretLookupHash(o.PairingSecret);
  c->socket_->Post(util::json::Encode(attach));
  QUARVEL_TRY_ASSIGN(std::string answer, c->socket_->Receive(o.Timeout));
  if (typeOf(answer) == relay::kRelayErrorType)
    return util::Fail(relayError("relay refused attach", answer));
  auto attached = util::json::Decode<RelayAttachedFrame>(answer);
  if (!attached || attached->Type != kRelayAttachedType || attached->ClientID.empty())
    return util::Fail("unexpected answer to client.attach: " + answer);
  // The ids come from the relay's answer, not from the options, since the codec must be built with
  // the ids the relay assigned.
  c->sessionID_ = attached->SessionID;
  c->clientID_ = attached->ClientID;
  return c;
}

bool PhoneClient::SendFrame(std::string text) {
  return socket_->Post(std::move(text));
}

// Reads the socket only and ignores kept_. ReceiveHandshakeFrame depends on this: through
// ReceiveFrame it would take back the envelopes it had just put aside.
util::Result<std::string> PhoneClient::next(std::chrono::milliseconds timeout) {
  return socket_->Receive(timeout);
}

util::Result<std::string> PhoneClient::ReceiveFrame(std::chrono::milliseconds timeout) {
  if (!kept_.empty()) {
    std::string text = std::move(kept_.front());
    kept_.pop_front();
    return text;
  }
  return next(timeout);
}

util::Result<std::string> PhoneClient::ReceiveHandshakeFrame(std::chrono::milliseconds timeout) {
  // One deadline covers all the reads. With a timeout of 5000 ms and an envelope after 2000 ms,
  // the next read gets about 3000 ms.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Past the deadline the remainder is negative, so it is raised to zero before it is passed on.
    QUARVEL_TRY_ASSIGN(std::string text, next(std::max(left, std::chrono::milliseconds(0))));
    if (typeOf(text) != relay::kRelayForwardType) return text;
    kept_.push_back(std::move(text));
  }
}

util::Status PhoneClient::RunHandshake(const Handshake& handshake) {
  QUARVEL_TRY_ASSIGN(HandshakeOutcome outcome, handshake(*this));
  return UseTrafficKeys(outcome.HandshakeID, outcome.Keys);
}

util::Status PhoneClient::UseTrafficKeys(const std::string& handshakeID,
                                         const e2ee::TrafficKeys& keys) {
  // The ids and handshakeID must match those the peer uses for its codec. A later call replaces
  // the codec.
  QUARVEL_TRY_ASSIGN(
      codec_, e2ee::NewQuarvelStreamCodec(sessionID_, clientID_, handshakeID, keys.ClientToAgent,
                                          keys.AgentToClient, e2ee::kDirectionClientToAgent));
  return util::Ok();
}

util::Status PhoneClient::SendJSON(std::string_view messageID, std::string_view json) {
  if (!codec_) return util::Fail("phone client has no traffic keys");
  QUARVEL_TRY_ASSIGN(e2ee::RelayForwardFrame env, codec_->Encode(messageID, json));
  if (!socket_->Post(util::json::Encode(env))) return util::Fail("websocket closed");
  return util::Ok();
}

util::Result<std::string> PhoneClient::ReceiveJSON(std::chrono::milliseconds timeout) {
  QUARVEL_TRY_ASSIGN(Sealed s, ReceiveSealed(timeout));
  // The envelope has already been taken from the queue or socket here, so one on another stream is
  // lost to later calls.
  if (s.StreamID != e2ee::QuarvelStreamID)
    return util::Fail(fmt::format("envelope on stream {}, not the application stream", s.StreamID));
  return std::move(s.Plain);
}

util::Status PhoneClient::SendSealed(uint64_t streamID, std::string_view messageID,
                                     std::string_view plain) {
  if (!codec_) return util::Fail("phone client has no traffic keys");
  QUARVEL_TRY_ASSIGN(e2ee::RelayForwardFrame env, codec_->EncodeStream(streamID, messageID, plain));
  if (!socket_->Post(util::json::Encode(env))) return util::Fail("websocket closed");
  return util::Ok();
}

util::Result<PhoneClient::Sealed> PhoneClient::ReceiveSealed(std::chrono::milliseconds timeout) {
  if (!codec_) return util::Fail("phone client has no traffic keys");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Kept envelopes are returned without waiting, even when no time is left.
    QUARVEL_TRY_ASSIGN(std::string text,
                       ReceiveFrame(std::max(left, std::chrono::milliseconds(0))));
    const std::string type = typeOf(text);
    if (type == relay::kRelayErrorType) return util::Fail(relayError("relay error", text));
    // Skipping a frame does not extend the deadline.
    if (type != relay::kRelayForwardType) continue;
    QUARVEL_TRY_ASSIGN(e2ee::RelayForwardFrame env,
                       util::json::Decode<e2ee::RelayForwardFrame>(text));
    // An envelope that cannot be opened ends the call with the codec's error instead of being
    // skipped.
    QUARVEL_TRY_ASSIGN(std::string plain, codec_->DecodeStream(env));
    return Sealed{env.StreamID, std::move(plain)};
  }
}

void PhoneClient::Close() {
  socket_->Close();
}

}  // namespace quarvel::testing
