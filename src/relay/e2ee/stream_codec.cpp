/*
 * Turns plaintext into relay frames and back for one session, client and handshake, with one
 * cipher and key for each direction. Sending numbers the messages of each stream from 0, and the
 * counter goes into both the nonce and the frame. Receiving checks the frame's fields, then its
 * counter against the stream's replay window, then decodes and opens it, and records the counter
 * last. One mutex guards the counters, windows, ciphers and the sealing buffer.
 */
#include "relay/e2ee/stream_codec.h"

#include <algorithm>

#include "crypto/base64.h"
#include "relay/e2ee/constants.h"
#include "relay/e2ee/errors.h"
#include "util/text.h"

namespace quarvel::relay::e2ee {

namespace {

bool blank(std::string_view s) {
  return util::TrimSpace(s).empty();
}

}  // namespace

// A counter above the highest one is new, and one that is kWindow or more behind is refused
// unseen. In between its bit decides: with highest_ at H, the oldest counter still judged is H -
// kWindow + 1.
bool ReplayWindow::Fresh(uint64_t counter) const {
  if (!any_ || counter > highest_) return true;
  // The subtraction cannot wrap, since the line above has dealt with counters greater than
  // highest_.
  if (highest_ - counter >= kWindow) return false;
  return !bit(counter);
}

// Expects a counter that Fresh has allowed. One older than the window would set a bit that now
// stands for a newer counter.
void ReplayWindow::Accept(uint64_t counter) {
  if (!any_ || counter > highest_) {
    // A jump of kWindow or more leaves no old counter inside the window, so every bit is stale.
    if (!any_ || counter - highest_ >= kWindow) {
      bits_.fill(0);
    } else {
      // Clears the bits of the counters skipped over, which still hold marks from kWindow earlier.
      // Going from 10 to 14 clears 11, 12 and 13; the bit of 14 is set at the end.
      for (uint64_t c = highest_ + 1; c != counter; ++c)
        bits_[(c % kWindow) / 64] &= ~(uint64_t{1} << (c % 64));
    }
    any_ = true;
    highest_ = counter;
  }
  // The bit position is counter % 64 and the word comes from counter % kWindow; the two agree as
  // long as kWindow is a multiple of 64.
  bits_[(counter % kWindow) / 64] |= uint64_t{1} << (counter % 64);
}

util::Result<std::unique_ptr<QuarvelStreamCodec>> QuarvelStreamCodec::New(
    std::string sessionID, std::string clientID, std::string handshakeID, std::string_view sendKey,
    std::string_view receiveKey, std::string_view sendDir) {
  // The receiving side is the opposite direction, so a frame this codec made itself fails the
  // routing check when it comes back.
  std::string_view receiveDir;
  if (sendDir == kDirectionAgentToClient)
    receiveDir = kDirectionClientToAgent;
  else if (sendDir == kDirectionClientToAgent)
    receiveDir = kDirectionAgentToClient;
  else
    return util::Fail(ErrInvalidDirection);
  if (sendKey.size() != KeyLength || receiveKey.size() != KeyLength)
    return util::Fail(ErrInvalidLength);
  if (blank(sessionID) || blank(clientID) || blank(handshakeID))
    return util::Fail("quarvel e2ee stream session, client, and handshake ids are required");
  std::unique_ptr<QuarvelStreamCodec> c(new QuarvelStreamCodec());
  c->sessionID_ = std::move(sessionID);
  c->clientID_ = std::move(clientID);
  c->handshakeID_ = std::move(handshakeID);
  c->sendDir_ = std::string(sendDir);
  c->receiveDir_ = std::string(receiveDir);
  // A cipher that cannot be made does not fail New: its optional stays empty and the error is
  // kept, to be returned by the first encode or decode that needs it. The ids must be in c by now,
  // as they are read from there.
  auto makeCipher = [&c](std::string_view key, const std::string& dir,
                         std::optional<DirectionCipher>& cipher, util::Error& err) {
    // The two zeros stand for stream and counter, which DirectionCipher replaces for each message.
    auto made = DirectionCipher::New(key, {c->sessionID_, c->clientID_, c->handshakeID_, dir, 0, 0});
    if (made)
      cipher.emplace(std::move(*made));
    else
      err = std::move(made.error());
  };
  makeCipher(sendKey, c->sendDir_, c->send_, c->sendErr_);
  makeCipher(receiveKey, c->receiveDir_, c->receive_, c->receiveErr_);
  return c;
}

util::Result<std::unique_ptr<QuarvelStreamCodec>> NewQuarvelStreamCodec(
    std::string sessionID, std::string clientID, std::string handshakeID, std::string_view sendKey,
    std::string_view receiveKey, std::string_view sendDir) {
  return QuarvelStreamCodec::New(std::move(sessionID), std::move(clientID), std::move(handshakeID),
                                 sendKey, receiveKey, sendDir);
}

util::Result<std::unique_ptr<QuarvelStreamCodec>> NewAgentQuarvelStreamCodec(
    std::string sessionID, std::string clientID, std::string handshakeID, const TrafficKeys* keys) {
  if (keys == nullptr) return util::Fail("quarvel e2ee stream keys are required");
  // The agent's view of the keys: it sends with AgentToClient and receives with ClientToAgent.
  // Swapped, neither side could open the other's frames.
  return QuarvelStreamCodec::New(std::move(sessionID), std::move(clientID), std::move(handshakeID),
                                 keys->AgentToClient, keys->ClientToAgent, kDirectionAgentToClient);
}

util::Result<RelayForwardFrame> QuarvelStreamCodec::EncodeStream(uint64_t streamID,
                                                                 std::string_view messageID,
                                                                 std::string_view plaintext) {
  if (streamID == 0) return util::Fail("quarvel e2ee stream id is required");
  if (blank(messageID)) return util::Fail("quarvel e2ee stream message id is required");
  // Held from reading the counter until it is advanced; otherwise two threads could seal under the
  // same counter and so the same nonce.
  std::lock_guard lock(mu_);
  auto it = sendCounter_.find(streamID);
  const uint64_t counter = it == sendCounter_.end() ? 0 : it->second;
  if (!send_) return util::Fail(sendErr_);
  QUARVEL_TRY(send_->SealInto(streamID, counter, plaintext, sealed_));
  // Advanced once sealing has succeeded, so a failed message uses up no number and a new stream
  // gets no entry.
  sendCounter_[streamID] = counter + 1;
  RelayForwardFrame env;
  env.Type = std::string(kForwardType);
  env.Version = RelayProtocolVersion;
  env.SessionID = sessionID_;
  env.ClientID = clientID_;
  env.Direction = sendDir_;
  env.MessageID = std::string(messageID);
  env.ContentType = std::string(kContentTypeQuarvelWS);
  env.Encryption = std::string(kCryptoSuite);
  env.PayloadEncoding = std::string(kPayloadEncodingBase64URL);
  crypto::Base64EncodeInto(crypto::Base64::kRawURL, sealed_, env.Payload);
  // Swapping with an empty string frees the memory, which clear() would keep, so one large message
  // does not hold its buffer for the codec's lifetime.
  if (sealed_.capacity() > kKeptBufferBytes) std::string().swap(sealed_);
  env.StreamID = streamID;
  env.Counter = counter;
  env.HandshakeID = handshakeID_;
  return env;
}

// Compares the frame's fields with this codec's own before any state is touched. The session,
// client, direction, handshake, suite and stream also go into the associated data; type, version,
// message id and content type are checked here alone.
util::Status QuarvelStreamCodec::validateFrame(const RelayForwardFrame& e) const {
  if (e.Type != kForwardType || e.Version != RelayProtocolVersion)
    return util::Fail("invalid quarvel e2ee relay frame");
  if (e.SessionID != sessionID_ || e.ClientID != clientID_ || e.Direction != receiveDir_)
    return util::Fail("invalid quarvel e2ee routing");
  if (e.ContentType != kContentTypeQuarvelWS || e.Encryption != kCryptoSuite ||
      e.PayloadEncoding != kPayloadEncodingBase64URL)
    return util::Fail("invalid quarvel e2ee content metadata");
  if (e.StreamID == 0 || e.HandshakeID != handshakeID_)
    return util::Fail("invalid quarvel e2ee stream metadata");
  if (blank(e.MessageID) || blank(e.Payload))
    return util::Fail("invalid quarvel e2ee payload metadata");
  return util::Ok();
}

util::Result<std::string> QuarvelStreamCodec::DecodeStream(const RelayForwardFrame& envelope) {
  std::string plain;
  QUARVEL_TRY(DecodeStreamInto(envelope, plain));
  return plain;
}

util::Status QuarvelStreamCodec::DecodeStreamInto(const RelayForwardFrame& envelope,
                                                  std::string& plain) {
  // Emptied before the checks, so a refused frame does not leave the caller holding the previous
  // message.
  plain.clear();
  // Covers the step from Fresh to Accept, so two copies of one frame that arrive together cannot
  // both pass.
  std::lock_guard lock(mu_);
  QUARVEL_TRY(validateFrame(envelope));
  // A stream gets its window only once a message on it opens, so forged stream ids leave no
  // state behind; the number of kept streams is bounded.
  auto it = seen_.find(envelope.StreamID);
  if (it != seen_.end() && !it->second->Fresh(envelope.Counter))
    return util::Fail("e2ee replay detected");
  // Applies to new streams alone; those that already have a window go on when the limit is
  // reached.
  if (it == seen_.end() && seen_.size() >= kMaxReceiveStreams)
    return util::Fail("quarvel e2ee stream limit exceeded");
  // Decoded into the caller's string, and opened in place there.
  auto decoded = crypto::Base64DecodeInto(crypto::Base64::kRawURL, envelope.Payload, plain);
  // A payload that cannot be decoded is reported ahead of a missing cipher, and either way the
  // string that was decoded into is emptied.
  if (!decoded || !receive_) {
    plain.clear();
    if (!decoded) return util::Fail(util::Wrap("decode quarvel e2ee payload", decoded.error()));
    return util::Fail(receiveErr_);
  }
  // Must succeed before Accept. A forged frame with a huge counter would otherwise move the window
  // forward and shut out the real messages that follow.
  QUARVEL_TRY(receive_->OpenInPlace(envelope.StreamID, envelope.Counter, plain));
  if (it == seen_.end())
    it = seen_.emplace(envelope.StreamID, std::make_unique<ReplayWindow>()).first;
  it->second->Accept(envelope.Counter);
  return util::Ok();
}

// For callers that use the one fixed stream: any other stream id is refused before the lock is
// taken or a window looked up.
util::Result<std::string> QuarvelStreamCodec::Decode(const RelayForwardFrame& envelope) {
  if (envelope.StreamID != QuarvelStreamID)
    return util::Fail("invalid quarvel e2ee stream metadata");
  return DecodeStream(envelope);
}

size_t QuarvelStreamCodec::ReceiveStreamCount() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

size_t QuarvelStreamCodec::ReplayStateBytes() const {
  std::lock_guard lock(mu_);
  size_t bytes = 0;
  // Adds up ids, pointers and windows; the map's own overhead is not counted.
  for (const auto& [id, window] : seen_) bytes += sizeof(id) + sizeof(window) + window->Bytes();
  return bytes;
}

}  // namespace quarvel::relay::e2ee
