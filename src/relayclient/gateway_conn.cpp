/*
 * Serves a gateway connection over one relay socket. A read-loop task parses each frame, answers
 * control and handshake frames itself and queues the rest for ReadJSON, which checks, decrypts and
 * parses them on the caller's thread. Writers wait for a client to attach and, with a handshake
 * handler, for a stream codec. The codec, the ids and the first error live under mu_; the wake-up
 * flags and the read queue live under sigMu_ with a single condition variable. The first recorded
 * error is the one reported, so code with a specific reason must record it before calling Close.
 */
#include "relayclient/gateway_conn.h"

#include <fmt/format.h>

#include <boost/json/value.hpp>

#include "crypto/base64.h"
#include "relay/e2ee/constants.h"
#include "util/duration.h"
#include "util/json.h"
#include "util/random.h"
#include "util/text.h"

namespace quarvel::relayclient {

namespace e2ee = relay::e2ee;

const util::ErrorKind errRelayReadQueueFull{"relay gateway read queue full"};
// A marker rather than a failure: ReadJSON matches it with Is and moves on to the next queued
// envelope.
const util::ErrorKind errRelayTunnelFrameConsumed{"relay encrypted tunnel frame consumed"};
const util::ErrorKind errRelaySessionRotated{"relay session rotated"};
const util::ErrorKind errRelayConnectionClosed{"relay connection closed"};

namespace {

// Answers a hello or proof when there is no handshake handler; returned through the read loop, it
// ends the connection.
constexpr std::string_view kNotConnectedYet =
    "relay e2ee handshake is not connected to the local agent yet";

util::Error codeWrap(std::string_view code, const util::Error& cause) {
  return util::Wrap(code, cause);
}

// An error frame with either of these codes is dropped and reading goes on; any other code ends
// the read loop. Blanks are trimmed first, so " queue_full " matches too.
bool isRelayDeliveryError(std::string_view code) {
  code = util::TrimSpace(code);
  return code == "queue_full" || code == "target_unavailable";
}

std::string newMessageID() {
  return "msg_" + util::NewUUID();
}

template <class T>
util::Result<T> decodeRawFrame(const boost::json::value& v) {
  T out{};
  QUARVEL_TRY(util::json::FromValue(v, out));
  return out;
}

// Zero and negative both count as unset. A WriteTimeout of 0 or -1 ns becomes 10 s, while 3 s
// stays 3 s.
std::chrono::nanoseconds orDefault(std::chrono::nanoseconds d, std::chrono::nanoseconds def) {
  return d <= std::chrono::nanoseconds::zero() ? def : d;
}

}  // namespace

util::Error relayCodeError(std::string_view code, std::string_view message) {
  return util::Error(fmt::format("{}: {}", code, message));
}

// ---- Construction --------------------------------------------------------------------------

std::shared_ptr<gatewayConn> gatewayConn::newGatewayConnWithPolicy(
    std::unique_ptr<RelaySocket> conn, std::string sessionID,
    std::unique_ptr<agentE2EEHandshakeHandler> e2ee, std::vector<std::string> downloadRoots,
    relay::SelectedRoutePolicy policy, GatewayConnOptions options) {
  // The constructor is private, which rules out make_shared, so the object is created with plain
  // new.
  std::shared_ptr<gatewayConn> c(new gatewayConn(std::move(conn), std::move(sessionID),
                                                 std::move(e2ee), std::move(downloadRoots),
                                                 std::move(policy), std::move(options)));
  // Started only once construction is complete. The task takes a raw pointer because a shared one
  // would keep the object alive while the loop runs, and the destructor that stops the loop could
  // not run. The join in the destructor keeps the raw pointer valid.
  c->tasks_.Spawn({"relayclient", "relay read loop panic"}, [raw = c.get()] { raw->readLoop(); });
  return c;
}

gatewayConn::gatewayConn(std::unique_ptr<RelaySocket> conn, std::string sessionID,
                         std::unique_ptr<agentE2EEHandshakeHandler> e2ee,
                         std::vector<std::string> downloadRoots, relay::SelectedRoutePolicy policy,
                         GatewayConnOptions options)
    : conn_(std::move(conn)),
      sessionID_(std::move(sessionID)),
      downloadRoots_(std::move(downloadRoots)),
      routePolicy_(std::move(policy)),
      e2ee_(std::move(e2ee)),
      readQueueTimeout_(orDefault(options.ReadQueueTimeout, relayReadQueueTimeout)),
      e2eeReadyTimeout_(orDefault(options.E2EEReadyTimeout, relayE2EEReadyTimeout)),
      writeTimeout_(orDefault(options.WriteTimeout, relayWriteTimeout)),
      beforeDownloadOpen_(std::move(options.BeforeDownloadOpen)) {
  // Without a handler the signal stays null, and writers take the plaintext path, which does not
  // look at it.
  if (e2ee_) e2eeReadyCh_ = std::make_shared<readySignal>();
}

// Close must come before Join: it wakes the tasks sleeping on sigCv_ and closes the socket the
// read loop reads from. Join must finish before the fields go, since the tasks use them through
// this.
gatewayConn::~gatewayConn() {
  (void)Close();
  tasks_.Join();
}

// ---- Signals -------------------------------------------------------------------------------

void gatewayConn::fire(bool& signal) {
  // The flag changes under the mutex its waiters test it with, so none can check it, miss the
  // change and sleep through the notify. The caller may hold mu_ but not sigMu_, which is not
  // recursive.
  std::lock_guard lk(sigMu_);
  signal = true;
  sigCv_.notify_all();
}

// ---- Read loop -----------------------------------------------------------------------------

void gatewayConn::readLoop() {
  for (;;) {
    // A starting value only; both branches below replace it before it is tested.
    util::Result<std::optional<relay::ForwardEnvelope>> out = util::Fail("");
    auto raw = conn_->Read();
    if (!raw) {
      out = util::Fail(std::move(raw).error());
    } else {
      out = dispatchRawFrame(*raw);
    }
    if (!out) {
      // The error is both recorded and queued. The queued copy sits behind the envelopes already
      // waiting, so ReadJSON hands those out first.
      setReadError(out.error());
      (void)sendReadResult({std::nullopt, out.error()});
      break;
    }
    // An empty optional means the frame was fully handled in dispatchRawFrame. A false result
    // means the connection is closed, so reading on would be pointless.
    if (*out && !sendReadResult({std::move(**out), std::nullopt})) break;
  }
  // Every exit from the loop passes here. waitAttached and waitE2EEReady test readDone_ as well,
  // so no writer goes on waiting for a frame that can no longer be read.
  std::lock_guard lk(sigMu_);
  readDone_ = true;  // also closes the read queue: ReadJSON drains it, then reports the reason
  sigCv_.notify_all();
}

util::Result<std::optional<relay::ForwardEnvelope>> gatewayConn::dispatchRawFrame(
    const std::string& raw) {
  // Three outcomes: an envelope to queue, an empty optional for a frame finished with here, or an
  // error that ends the read loop. Text that is not JSON is one of those errors.
  QUARVEL_TRY_ASSIGN(boost::json::value v, util::json::Parse(raw));
  if (!v.is_object())
    return util::Fail(
        fmt::format("json: cannot unmarshal {} into relay frame", util::json::KindName(v)));
  std::string type;
  // A missing or non-string type leaves the string empty, so the frame falls through to the
  // envelope decode at the end.
  if (const auto* t = v.as_object().if_contains("type"); t && t->is_string())
    type = std::string(t->as_string());

  if (type == relay::kRelayPingType) {
    QUARVEL_TRY_ASSIGN(auto ping, decodeRawFrame<relay::RelayPingFrame>(v));
    // Trimming serves only the blank test. A ping with no session id is answered, but the
    // comparison is exact, so " s1" does not match "s1" and ends the connection.
    if (!util::TrimSpace(ping.SessionID).empty() && ping.SessionID != sessionID_)
      return util::Fail("invalid relay ping routing");
    // The pong is written on the read loop itself, so no further frame is read until the write
    // lock is free and the write returns.
    relay::ControlFrame pong{std::string(relay::kRelayPongType), relay::Version};
    QUARVEL_TRY(writeControl(util::json::Encode(pong)));
    return std::optional<relay::ForwardEnvelope>();
  }
  if (type == relay::kRelayErrorType) {
    QUARVEL_TRY_ASSIGN(auto e, decodeRawFrame<relay::ErrorFrame>(v));
    if (isRelayDeliveryError(e.Code)) return std::optional<relay::ForwardEnvelope>();
    return util::Fail(fmt::format("{}: {}", e.Code, e.Message));
  }
  if (type == relay::kClientAttachedType) {
    QUARVEL_TRY_ASSIGN(auto a, decodeRawFrame<relay::ClientAttachedFrame>(v));
    // An attach naming another session is ignored, whereas a ping naming one is an error.
    if (a.SessionID == sessionID_) activateAttachedClient(a.ClientID);
    return std::optional<relay::ForwardEnvelope>();
  }
  if (type == e2ee::kAgentHelloType || type == e2ee::kAgentResultType)
    return util::Fail("unexpected agent e2ee control frame on local relay agent");
  if (type == e2ee::kClientHelloType) {
    QUARVEL_TRY(handleClientE2EEHello(raw));
    return std::optional<relay::ForwardEnvelope>();
  }
  if (type == e2ee::kClientProofType) {
    QUARVEL_TRY(handleClientE2EEProof(raw));
    return std::optional<relay::ForwardEnvelope>();
  }
  // Unknown types land here too. Type, routing and encryption are checked later by decodeForward,
  // on the thread that calls ReadJSON.
  QUARVEL_TRY_ASSIGN(auto env, decodeRawFrame<relay::ForwardEnvelope>(v));
  return std::optional<relay::ForwardEnvelope>(std::move(env));
}

util::Status gatewayConn::handleClientE2EEHello(const std::string& raw) {
  QUARVEL_TRY_ASSIGN(auto frame, util::json::Decode<e2ee::ClientHelloFrame>(raw));
  if (!e2ee_) return util::Fail(std::string(kNotConnectedYet));
  QUARVEL_TRY_ASSIGN(auto hello, e2ee_->handleClientHello(frame));
  return writeControl(util::json::Encode(hello));
}

util::Status gatewayConn::handleClientE2EEProof(const std::string& raw) {
  QUARVEL_TRY_ASSIGN(auto frame, util::json::Decode<e2ee::ClientProofFrame>(raw));
  if (!e2ee_) return util::Fail(std::string(kNotConnectedYet));
  ClientProofOutcome outcome = e2ee_->handleClientProof(frame);
  // If activation fails, the client gets a failed result in place of the passing one, and the
  // error then ends the read loop.
  if (outcome.Frame.OK) {
    // The stream is active (and waiting writers go) before the passing result is written.
    if (auto st = activateE2EEStream(frame.HandshakeID); !st) {
      (void)writeControl(util::json::Encode(e2eeAgentResult(frame, false, kCodeHandshakeFailed)));
      return st;
    }
  }
  // Written for a failed proof as well, so the client is sent the result before outcome.Error is
  // passed back to the read loop.
  QUARVEL_TRY(writeControl(util::json::Encode(outcome.Frame)));
  return outcome.Error;
}

util::Status gatewayConn::activateE2EEStream(const std::string& handshakeID) {
  if (!e2ee_) return util::Fail(std::string(kHandshakeNotConfigured));
  QUARVEL_TRY_ASSIGN(auto codec, e2ee_->completedCodec(handshakeID));
  if (!codec) return util::Fail("relay e2ee traffic keys missing for completed handshake");
  std::lock_guard lk(mu_);
  // A device bound by registration belongs to the handshake it was registered under: a new
  // handshake on the same connection (without a re-attach) must prove its device again.
  if (handshakeID != streamHS_) deviceID_.clear();
  // Codec, handshake id and signal change within one hold of mu_, so currentE2EEReadyCh finds
  // either a codec or a signal to wait on, not a half-made change.
  stream_ = StreamPtr(std::move(codec));
  streamHS_ = handshakeID;
  closeE2EEReadyLocked();
  return util::Ok();
}

bool gatewayConn::sendReadResult(readResult result) {
  // Blocks the read loop while 8 results are waiting, so a slow ReadJSON holds back reading from
  // the socket. False tells the loop to stop.
  std::unique_lock lk(sigMu_);
  const auto deadline = Clock::now() + readQueueTimeout_;
  bool room = sigCv_.wait_until(lk, deadline,
                                [&] { return closed_ || readQ_.size() < relayReadQueueSize; });
  // The wait also succeeds on a close, so this is tested before room; nothing is queued after a
  // close.
  if (closed_) return false;
  if (!room) {
    // The lock is released because setReadError takes mu_, which must come before sigMu_, and
    // Close locks sigMu_ again through fire.
    lk.unlock();
    setReadError(util::Error::Of(errRelayReadQueueFull));
    (void)Close();
    return false;
  }
  readQ_.push_back(std::move(result));
  sigCv_.notify_all();
  return true;
}

// ---- ReadJSON ------------------------------------------------------------------------------

util::Status gatewayConn::ReadJSON(boost::json::value& target) {
  for (;;) {
    readResult next;
    {
      std::unique_lock lk(sigMu_);
      // closed_ is deliberately absent from this test: after a close, results already queued are
      // still handed out, and the wait ends when the read loop stops and sets readDone_.
      sigCv_.wait(lk, [&] { return !readQ_.empty() || readDone_; });
      if (readQ_.empty()) {
        // readError locks mu_, which may not be taken while sigMu_ is held.
        lk.unlock();
        return util::Fail(readError());
      }
      next = std::move(readQ_.front());
      readQ_.pop_front();
      // Room has appeared, so a read loop waiting in sendReadResult can go on.
      sigCv_.notify_all();
    }
    // An entry holds either an error or an envelope, so past this line env is set and can be
    // dereferenced.
    if (next.err) return util::Fail(*next.err);
    util::Status st = decodeForward(*next.env, target);
    if (st) return st;
    if (st.error().Is(errRelayTunnelFrameConsumed)) continue;
    // The gateway ends the connection on this error; it is the reason unless one came first.
    setReadError(st.error());
    return st;
  }
}

util::Status gatewayConn::decodeForward(const relay::ForwardEnvelope& env,
                                        boost::json::value& target) {
  if (env.Type != relay::kRelayForwardType)
    return util::Fail(fmt::format("unexpected relay frame: {}", env.Type));
  if (env.Direction != e2ee::kDirectionClientToAgent || env.SessionID != sessionID_)
    return util::Fail("invalid relay forward routing");
  // A forward counts as an attach too: a non-blank client id here releases writers even if no
  // client.attached frame came first.
  setClientID(env.ClientID);
  // With a handler, encryption "none" is refused even before the handshake. Without one, an
  // encrypted envelope passes this line but fails in decodeEncryptedForward, because no codec was
  // ever activated.
  if (env.Encryption == e2ee::kCryptoSuite) return decodeEncryptedForward(env, target);
  if (env.Encryption != e2ee::kEncryptionNone)
    return util::Fail(
        relayCodeError("e2ee_unsupported_version", "unsupported relay forward encryption"));
  if (requiresE2EE())
    return util::Fail(
        relayCodeError("e2ee_required", "plaintext relay forward before e2ee activation"));
  auto bytes = relay::DecodePayloadBase64URL(env.Payload);
  if (!bytes) return util::Fail(util::Wrap("decode relay payload", bytes.error()));
  // Not the invalid-JSON kind of a direct socket: a relayed payload that is no JSON ends the
  // connection.
  QUARVEL_TRY_ASSIGN(target, util::json::Parse(*bytes));
  return util::Ok();
}

util::Status gatewayConn::decodeEncryptedForward(const relay::ForwardEnvelope& env,
                                                 boost::json::value& target) {
  // The shared copy keeps the codec alive until this envelope is done, even if a re-attach resets
  // stream_ meanwhile.
  StreamPtr codec = e2eeStream();
  if (!codec)
    return util::Fail(
        relayCodeError(kCodeHandshakeFailed, "encrypted relay forward before e2ee activation"));
  if (env.StreamID != e2ee::QuarvelStreamID) return handleEncryptedTunnelForward(codec, env);
  // Checked before decoding, so a refused route fails the read with nothing decrypted, and
  // ReadJSON records that error as the reason.
  QUARVEL_TRY(authorizeSelectedRoute(e2ee::kStreamTypeQuarvelWS));
  // The code is picked from the error text: "replay" in it gives e2ee_replay_detected, anything
  // else e2ee_decrypt_failed. The latter also covers a payload that decrypts but is not JSON.
  auto fail = [](const util::Error& err) {
    const bool replay = util::Contains(err.Message(), "replay");
    return util::Fail(codeWrap(replay ? "e2ee_replay_detected" : "e2ee_decrypt_failed", err));
  };
  auto plain = codec->Decode(env);
  if (!plain) return fail(plain.error());
  auto parsed = util::json::Parse(*plain);
  if (!parsed) return fail(parsed.error());
  target = std::move(*parsed);
  return util::Ok();
}

util::Status gatewayConn::handleEncryptedTunnelForward(const StreamPtr& codec,
                                                       const relay::ForwardEnvelope& env) {
  // The result is always an error: the consumed marker once the frame is dealt with, or a real one
  // that ends the connection.
  auto frame = e2ee::DecodeTunnelFrameForRouting(*codec, env);
  if (!frame) {
    const bool replay = util::Contains(frame.error().Message(), "replay");
    return util::Fail(
        codeWrap(replay ? "e2ee_replay_detected" : "e2ee_decrypt_failed", frame.error()));
  }
  const e2ee::TunnelFrame& f = *frame;
  const auto consumed = [] { return util::Fail(errRelayTunnelFrameConsumed); };
  // Reports trouble on one stream and still counts the frame as consumed, so the connection
  // carries on. A failure to send the report is ignored.
  const auto streamError = [&](std::string_view code, std::string_view message) {
    (void)writeEncryptedFileDownloadError(f.StreamID, code, message);
    return consumed();
  };
  if (f.Type == e2ee::kTunnelStreamOpen) {
    if (f.StreamType == e2ee::kStreamTypeFileDownload) {
      if (auto st = authorizeFileDownloadOpen(f); !st)
        return streamError(relay::SelectedRouteErrorCode(st.error()), st.error().Message());
      // Acks reach a download through this same method, so serving it here would keep ReadJSON
      // from reading them. The lambda copies the frame because the local one is gone once this
      // method returns.
      tasks_.Spawn({"relayclient", "relay file download panic"},
                   [this, open = f] { serveEncryptedFileDownload(open); });
      return consumed();
    }
    if (f.StreamType == e2ee::kStreamTypeQuarvelWS) {
      // The open is refused either way; the check only decides whether the client sees the route's
      // error code or kStreamCancelled.
      if (auto st = authorizeSelectedRoute(f.StreamType); !st)
        return streamError(relay::SelectedRouteErrorCode(st.error()), st.error().Message());
      return streamError(e2ee::kStreamCancelled,
                         "quarvel.ws uses the primary encrypted relay stream");
    }
    if (auto st = routePolicy_.ValidateStream(f.StreamType); !st)
      return streamError(relay::SelectedRouteErrorCode(st.error()), st.error().Message());
    // Accepted by the policy only with blanks around a known type.
    return streamError("protocol_error", "unsupported encrypted tunnel frame");
  }
  // The routing result is ignored, so an ack or reset that finds no download does not end the
  // connection.
  if (f.Type == e2ee::kTunnelStreamAck || f.Type == e2ee::kTunnelStreamReset) {
    (void)routeFileDownloadControl(f);
    return consumed();
  }
  // An unsupported frame on stream 0 ends the connection; on any other id only that stream gets an
  // error.
  if (f.StreamID == 0)
    return util::Fail(relayCodeError("protocol_error", "unsupported encrypted tunnel frame"));
  return streamError(e2ee::kStreamCancelled, "unsupported encrypted tunnel frame");
}

// ---- State ---------------------------------------------------------------------------------

void gatewayConn::setClientID(const std::string& clientID) {
  // A blank id is stored as empty and does not count as an attach.
  std::string id(util::TrimSpace(clientID));
  {
    std::lock_guard lk(mu_);
    clientID_ = id;
  }
  if (!id.empty()) fire(attached_);
}

void gatewayConn::activateAttachedClient(const std::string& clientID) {
  std::string id(util::TrimSpace(clientID));
  bool reset = false;
  {
    std::lock_guard lk(mu_);
    clientID_ = id;
    if (!id.empty()) fire(attached_);
    // On a first attach nothing is bound yet, so the signal made by the constructor stays and
    // writers already waiting on it keep waiting for the right one.
    if (e2ee_ && (stream_ || !streamHS_.empty() || !deviceID_.empty())) {
      reset = true;
      stream_.reset();
      streamHS_.clear();
      deviceID_.clear();
      tunnelSend_.clear();
      // No effect if the stream was active, since activation already dropped the signal. If only a
      // device id was bound, this wakes writers on the old signal, and they loop round to wait on
      // the new one.
      closeE2EEReadyLocked();
      e2eeReadyCh_ = std::make_shared<readySignal>();
    }
  }
  // Runs after mu_ is released, because downloadsMu_ has no place in an order with mu_.
  if (reset) cancelFileDownloads();
  // Done on each attach, even one that dropped no stream, so handshakes still in progress are
  // reset as well.
  if (e2ee_) e2ee_->resetHandshakes();
}

void gatewayConn::cancelFileDownloads() {
  // Each stream is marked done before the map is cleared, as it cannot be reached from here
  // afterwards. A task that still holds the shared pointer can then see the flag when it wakes.
  std::lock_guard lk(downloadsMu_);
  std::lock_guard sk(sigMu_);
  for (auto& [id, s] : downloads_) s->done = true;
  downloads_.clear();
  sigCv_.notify_all();
}

void gatewayConn::closeE2EEReadyLocked() {
  // Waiters hold their own pointer to the signal, so they can read fired after it is dropped
  // below. A second call finds null and does nothing.
  if (!e2eeReadyCh_) return;
  {
    std::lock_guard sk(sigMu_);
    e2eeReadyCh_->fired = true;
    sigCv_.notify_all();
  }
  e2eeReadyCh_.reset();
}

util::Status gatewayConn::waitAttached() {
  std::unique_lock lk(sigMu_);
  // There is no time limit here. An attach wins over a close: if both have happened the result is
  // Ok, and the caller's next step meets the close.
  sigCv_.wait(lk, [&] { return attached_ || closed_ || readDone_; });
  if (attached_) return util::Ok();
  lk.unlock();
  return util::Fail(readError());
}

void gatewayConn::setReadError(const util::Error& err) {
  std::lock_guard lk(mu_);
  // For example, RotateRelaySession records "relay session rotated" and the "relay connection
  // closed" that Close then offers is dropped.
  if (!readErr_) readErr_ = err;
}

util::Error gatewayConn::readError() const {
  std::lock_guard lk(mu_);
  if (readErr_) return *readErr_;
  return util::Error("relay connection closed before client attached");
}

std::optional<util::Error> gatewayConn::closeReason() const {
  std::lock_guard lk(mu_);
  return readErr_;
}

gatewayConn::StreamPtr gatewayConn::e2eeStream() const {
  std::lock_guard lk(mu_);
  return stream_;
}

std::string gatewayConn::currentClientID() const {
  std::lock_guard lk(mu_);
  return clientID_;
}

std::string gatewayConn::currentRelayDeviceID() const {
  std::string hs, bound;
  {
    std::lock_guard lk(mu_);
    hs = streamHS_;
    bound = deviceID_;
  }
  // The id the handler verified for the current handshake wins; the registered one is used only
  // when that is empty. The handler is asked with mu_ already released.
  if (e2ee_ && !hs.empty()) {
    std::string verified = e2ee_->completedDeviceID(hs);
    if (!verified.empty()) return verified;
  }
  return util::TrimSpaceCopy(bound);
}

// ---- Write path ----------------------------------------------------------------------------

util::Status gatewayConn::WriteJSON(std::string_view json) {
  // Blocks until a client has attached, in plaintext mode too.
  QUARVEL_TRY(waitAttached());
  return writeForward(json);
}

util::Status gatewayConn::writeForward(std::string_view payload) {
  if (requiresE2EE()) return writeEncryptedForward(payload);
  return writeControl(util::json::Encode(plaintextForwardEnvelope(payload)));
}

util::Status gatewayConn::writeControl(const std::string& frame) {
  // Forward envelopes and tunnel frames pass through here as well as control frames, one at a
  // time. Time spent waiting for this lock is not counted in writeTimeout_.
  std::lock_guard lk(writeMu_);
  return conn_->Write(frame, writeTimeout_);
}

relay::ForwardEnvelope gatewayConn::plaintextForwardEnvelope(std::string_view payload) const {
  relay::ForwardEnvelope env;
  env.Type = std::string(relay::kRelayForwardType);
  env.Version = relay::Version;
  env.SessionID = sessionID_;
  // Read under mu_ at the time of writing, so the caller must not hold that lock, and after a
  // re-attach the next envelope carries the new id.
  env.ClientID = currentClientID();
  env.Direction = std::string(e2ee::kDirectionAgentToClient);
  env.MessageID = newMessageID();
  env.ContentType = std::string(e2ee::kContentTypeQuarvelWS);
  env.Encryption = std::string(e2ee::kEncryptionNone);
  env.PayloadEncoding = std::string(e2ee::kPayloadEncodingBase64URL);
  env.Payload = crypto::Base64Encode(crypto::Base64::kRawURL, payload);
  return env;
}

util::Status gatewayConn::writeEncryptedForward(std::string_view payload) {
  for (;;) {
    // After a wait it takes two rounds. Activation clears e2eeReadyCh_, so the first try sees a
    // signal that is no longer current and returns false; the next round gets a null signal, finds
    // the codec and writes.
    QUARVEL_TRY_ASSIGN(auto readyCh, currentE2EEReadyCh());
    if (readyCh) QUARVEL_TRY(waitE2EEReady(readyCh));
    QUARVEL_TRY_ASSIGN(bool wrote, tryWriteEncryptedForward(payload, readyCh));
    if (wrote) return util::Ok();
  }
}

util::Result<std::shared_ptr<gatewayConn::readySignal>> gatewayConn::currentE2EEReadyCh() {
  std::lock_guard lk(mu_);
  // Null means the stream is ready, a signal means wait for it, and an error means there is
  // neither.
  if (stream_) return std::shared_ptr<readySignal>();
  if (e2eeReadyCh_) return e2eeReadyCh_;
  return util::Fail(relayCodeError(kCodeHandshakeFailed, "relay e2ee stream is not ready"));
}

util::Result<bool> gatewayConn::tryWriteEncryptedForward(
    std::string_view payload, const std::shared_ptr<readySignal>& readyCh) {
  StreamPtr codec;
  {
    std::lock_guard lk(mu_);
    // A re-attach while this writer waited made a new signal: the stream it waited for is gone.
    if (readyCh && readyCh != e2eeReadyCh_) return false;
    codec = stream_;
  }
  // A re-attach removed the codec after currentE2EEReadyCh had found it, so the caller's loop
  // starts over with the new signal.
  if (!codec) return false;
  auto env = codec->Encode(newMessageID(), payload);
  if (!env) return util::Fail(codeWrap("e2ee_decrypt_failed", env.error()));
  QUARVEL_TRY(writeControl(util::json::Encode(*env)));
  return true;
}

util::Status gatewayConn::writeEncryptedTunnelFrame(const StreamPtr& codec,
                                                    const e2ee::TunnelFrame& frame) {
  QUARVEL_TRY_ASSIGN(auto env, e2ee::EncodeTunnelFrame(*codec, newMessageID(), frame));
  return writeControl(util::json::Encode(env));
}

util::Status gatewayConn::waitE2EEReady(const std::shared_ptr<readySignal>& readyCh) {
  std::unique_lock lk(sigMu_);
  // Each call gets the full time. A writer woken after 10 s by a replaced signal waits up to
  // another 15 s on the new one.
  bool woke = sigCv_.wait_for(lk, e2eeReadyTimeout_,
                              [&] { return readyCh->fired || closed_ || readDone_; });
  // A fired signal counts even if the connection has closed since; the write that follows will
  // meet the close.
  if (woke && readyCh->fired) return util::Ok();
  // Released before readError and Close, which take mu_ and sigMu_ themselves.
  lk.unlock();
  if (woke) return util::Fail(readError());
  util::Error err = relayCodeError(
      kCodeHandshakeFailed, fmt::format("relay e2ee stream did not become ready within {}",
                                        util::FormatDuration(util::Duration(e2eeReadyTimeout_))));
  // A timeout ends the whole connection, not just this write, and the recorded text is what other
  // callers will see as the reason.
  setReadError(err);
  (void)Close();
  return util::Fail(err);
}

// ---- Gateway-facing ------------------------------------------------------------------------

util::Status gatewayConn::Close() {
  setReadError(util::Error::Of(errRelayConnectionClosed));
  // Waits are released before the socket is closed. The caller may hold neither mu_ nor sigMu_,
  // since both are taken here; a repeated call, such as the destructor's, just sets the flag
  // again.
  fire(closed_);
  return conn_->Close();
}

util::Status gatewayConn::RotateRelaySession() {
  setReadError(util::Error::Of(errRelaySessionRotated));
  return Close();
}

std::string gatewayConn::RemoteAddr() const {
  std::string client = currentClientID();
  if (client.empty()) return "relay:" + sessionID_;
  return fmt::format("relay:{}/{}", sessionID_, client);
}

gateway::RelayE2EEInfo gatewayConn::E2EEInfo() const {
  // One hold of mu_ covers every field, so the client, handshake and stream reported belong to the
  // same moment.
  std::lock_guard lk(mu_);
  gateway::RelayE2EEInfo info;
  info.Enabled = stream_ != nullptr;
  info.SessionID = sessionID_;
  info.ClientID = clientID_;
  info.HandshakeID = streamHS_;
  info.DeviceID = deviceID_;
  // Lock order: the state lock, then the handler's.
  if (e2ee_ && !streamHS_.empty()) {
    std::string verified = e2ee_->completedDeviceID(streamHS_);
    if (!verified.empty()) info.DeviceID = std::move(verified);
  }
  return info;
}

void gatewayConn::SetRelayE2EEDeviceID(const std::string& deviceID) {
  std::lock_guard lk(mu_);
  // Lasts until another handshake completes or a client attaches again. E2EEInfo reports it only
  // while the handler has no verified id for the current handshake.
  deviceID_ = util::TrimSpaceCopy(deviceID);
}

util::Status gatewayConn::waitReadyForHandler() {
  QUARVEL_TRY(waitAttached());
  if (!requiresE2EE()) return util::Ok();
  // A signal can also fire because a re-attach replaced it, so the state is checked again after
  // each wake; only a null signal proves that a codec is in place.
  for (;;) {
    QUARVEL_TRY_ASSIGN(auto readyCh, currentE2EEReadyCh());
    if (!readyCh) return util::Ok();
    QUARVEL_TRY(waitE2EEReady(readyCh));
  }
}

}  // namespace quarvel::relayclient
