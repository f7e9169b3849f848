/*
 * Keeps an agent registered with a relay and serves client connections over it. Run checks the
 * settings and calls runRegisteredSession, which resumes the session saved on disk or else
 * registers a new one, emits its pairing event and serves it. serveWithReconnect serves one relay
 * connection at a time and reconnects with the session's secret when it ends. Rotation travels
 * back as errRelaySessionRotated: the saved state is deleted and Run registers again. When the
 * context ends, a callback closes the current connection, which it shares with the serving loop
 * under mu_.
 */
#include "relayclient/agent.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <mutex>

#include "logx/logx.h"
#include "relay/e2ee/frames.h"
#include "relay/e2ee/private_file.h"
#include "relay/frames.h"
#include "relay/secrets.h"
#include "relayclient/download_target.h"
#include "relayclient/e2ee_handshake.h"
#include "util/random.h"
#include "util/text.h"

namespace quarvel::relayclient {

// Marks an answer that refuses a reconnect, as opposed to a failure to send or to get an answer. A
// refusal stops the retries; the other failures are tried again.
const util::ErrorKind errAgentReconnectRejected{"relay agent reconnect rejected"};

namespace {

namespace e2ee = relay::e2ee;
using namespace std::chrono_literals;

// Stand in for backoff settings of zero or less. With both in use the waits are 500ms, 1s, 2s, 4s
// and then 5s each time.
constexpr auto kDefaultBackoffInitial = 500ms;
constexpr auto kDefaultBackoffMax = 5s;

// The state file: two-space indentation, keys in this order, a newline at the end.
std::string encodeState(const agentSessionState& state) {
  std::string out = "{\n  \"version\": ";
  out += std::to_string(agentSessionStateVersion);
  out += ",\n  \"sessionId\": ";
  // The writer appends to the same string as the lines around it, so statement order is file
  // order. It is used for the two values because they may need escaping.
  util::json::Writer w(out);
  w.String(util::TrimSpace(state.SessionID));
  out += ",\n  \"reconnectSecret\": ";
  w.String(util::TrimSpace(state.ReconnectSecret));
  out += "\n}\n";
  return out;
}

// What load reads back. The keys must stay equal to those encodeState writes, or a saved session
// could not be resumed.
struct persistedAgentSessionState {
  int64_t Version = 0;
  std::string SessionID;
  std::string ReconnectSecret;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using F = persistedAgentSessionState;
    return std::tuple{Field("version", &F::Version), Field("sessionId", &F::SessionID),
                      Field("reconnectSecret", &F::ReconnectSecret)};
  }
};

util::Status writeControlJSON(RelaySocket& socket, const std::string& frame) {
  return socket.Write(frame, relayControlTimeout);
}

// One control frame; a read that takes longer than the control time-out closes the socket.
util::Result<std::string> readControlJSON(RelaySocket& socket) {
  return socket.Read(relayControlTimeout);
}

// Everything one Run needs besides the settings.
class agent {
 public:
  // Holds references to the context's handler, clock and file system, so these must outlive the
  // agent. Options left unset fall back to the real clock and the operating system's files.
  agent(const util::ContextPtr& ctx, Handler& handler, LocalPairingEmitter emit,
        const AgentOptions& options)
      : ctx_(ctx),
        handler_(handler),
        emit_(std::move(emit)),
        clock_(options.Clock ? *options.Clock : util::RealClock()),
        fs_(options.FS ? *options.FS : platform::OsFS()),
        connOptions_(options.Conn),
        dialTimeout_(options.DialTimeout) {
    // An ended context ends the relay connection being waited on or served.
    onDone_ = ctx_->OnDone([this] {
      // The pointer is copied under the lock and closed after the lock is released, so a slow
      // Close does not block setCurrent. The copy keeps the connection alive until Close returns.
      std::shared_ptr<gatewayConn> conn;
      {
        std::lock_guard lk(mu_);
        conn = current_;
      }
      if (conn) (void)conn->Close();
    });
  }
  // The callback captures this object, so it is taken off the context before the members are
  // destroyed.
  ~agent() { ctx_->RemoveCallback(onDone_); }

  util::Status runRegisteredSession(const Config& cfg);

 private:
  util::Status runSavedSession(const Config& cfg, const agentSessionState& saved);
  util::Result<std::unique_ptr<RelaySocket>> dialAgent(const Config& cfg);
  util::Result<std::unique_ptr<RelaySocket>> connectAndRegister(
      const Config& cfg, const relay::AgentRegisterFrame& req);
  util::Status registerAgent(RelaySocket& socket, const relay::AgentRegisterFrame& req);
  util::Status reconnectAgent(RelaySocket& socket, const std::string& sessionID,
                              const std::string& reconnectSecret);
  util::Result<std::unique_ptr<RelaySocket>> reconnectUntilAccepted(const Config& cfg,
                                                                    const std::string& sessionID,
                                                                    const std::string& secret);
  util::Status serveWithReconnect(const Config& cfg, std::unique_ptr<RelaySocket> socket,
                                  const std::string& sessionID, const std::string& pairingSecret,
                                  util::Time pairingExpiresAt, const std::string& reconnectSecret);
  util::Status sleepBackoff(util::Duration delay);
  // The serving loop keeps its own reference while it calls this, so replacing the pointer does
  // not destroy a connection under the lock.
  void setCurrent(std::shared_ptr<gatewayConn> conn) {
    std::lock_guard lk(mu_);
    current_ = std::move(conn);
  }

  const util::ContextPtr ctx_;
  Handler& handler_;
  const LocalPairingEmitter emit_;
  const util::Clock& clock_;
  platform::FileSystem& fs_;
  const GatewayConnOptions connOptions_;
  const std::chrono::nanoseconds dialTimeout_;
  uint64_t onDone_ = 0;
  std::mutex mu_;  // guards current_
  // Null while dialling, reconnecting or waiting between attempts; during those times the callback
  // has nothing to close.
  std::shared_ptr<gatewayConn> current_;
};

util::Status agent::runRegisteredSession(const Config& cfg) {
  // A blank path gives no store. Nothing is then saved, and each call starts with a new
  // registration.
  auto store = newAgentSessionStore(cfg.SessionStatePath, fs_);
  agentSessionState saved;
  if (store) {
    // A file that cannot be read or parsed ends the call with its error. Only a missing file
    // counts as having no saved session.
    QUARVEL_TRY_ASSIGN(saved, store->load());
  }
  if (saved.complete()) {
    util::Status st = runSavedSession(cfg, saved);
    if (!st && st.error().Is(errRelaySessionRotated)) {
      // Deleted before returning, so the next pass from Run finds nothing to resume and registers.
      // If the delete fails, its error replaces the rotation error, and Run ends instead of
      // resuming the old session.
      if (store) QUARVEL_TRY(store->deleteState());
      return st;
    }
    // Covers a refusal at the first reconnect as well as one that comes after the resumed session
    // has been served for a while, since both come back through runSavedSession. Control then
    // falls through to a new registration.
    if (!st && st.error().Is(errAgentReconnectRejected)) {
      if (store) QUARVEL_TRY(store->deleteState());
      logx::Warn("relay", "saved relay session was rejected; registering new relay session");
    } else {
      // A normal end or any other error, such as an ended context, keeps the state file, so the
      // next start can resume the session.
      return st;
    }
  }

  // The two secrets take different ways: the pairing secret goes out in the pairing event, the
  // reconnect secret into the state file. The registration below carries only a hash of each.
  QUARVEL_TRY_ASSIGN(std::string pairingSecret, relay::NewSecret());
  QUARVEL_TRY_ASSIGN(std::string reconnectSecret, relay::NewSecret());
  const std::string sessionID = "rs_" + util::NewUUID();
  // Whole seconds, so the relay, the pairing file and the handshake handler share one instant.
  const util::Time expiresAt = util::Time::Unix(clock_.Now().Add(cfg.PairingTTL).UnixSeconds());

  relay::AgentRegisterFrame req;
  req.Type = std::string(relay::kAgentRegisterType);
  req.Version = relay::Version;
  req.SessionID = sessionID;
  req.PairingSecretHash = relay::PairingSecretLookupHash(pairingSecret);
  req.AgentReconnectSecretHash = relay::SecretHash(reconnectSecret);
  req.PairingExpiresAt = expiresAt.UnixSeconds();
  req.AgentName = std::string(relay::kAgentName);
  req.AgentSystem = std::string(agentSystemName());
  req.Capabilities = relayClientCapabilities(cfg);
  // Registering comes before any file is written, so a refused registration leaves neither saved
  // state nor a pairing event behind.
  QUARVEL_TRY_ASSIGN(auto socket, connectAndRegister(cfg, req));

  // validateConfig has asked for this already, but an identity store is queried again here and may
  // answer differently by now.
  const std::string fingerprint = currentNodeFingerprintHex(cfg);
  if (fingerprint.empty()) {
    (void)socket->Close();
    return util::Fail("relay node fingerprint is required");
  }
  if (store) {
    // Saved before the pairing is announced, so a session that can be paired with can also be
    // resumed after a restart. If saving fails, nothing is announced.
    if (auto st = store->save({sessionID, reconnectSecret}); !st) {
      (void)socket->Close();
      return st;
    }
  }
  PairingReadyEvent event;
  event.RelayURL = cfg.RelayURL;
  event.SessionID = sessionID;
  event.PairingSecret = pairingSecret;
  event.ExpiresAt = expiresAt.UnixSeconds();
  // Taken from the registration request, so the relay and the pairing event are told the same
  // capabilities. The field was set above and can be read without a check.
  event.Capabilities = *req.Capabilities;
  event.NodeFingerprintHex = fingerprint;
  event.LANHost = cfg.LANHost;
  event.LANPort = cfg.LANPort;
  event.LANToken = cfg.LANToken;
  event.LANCWD = cfg.LANCWD;
  event.LANSecureTransport = cfg.LANSecureTransport;
  // Without its event the session cannot be paired with, so the state saved a moment ago is
  // removed again. The emitter's error is the one returned; a failed delete is ignored.
  if (auto st = emit_(cfg.PairingEventPath, event); !st) {
    (void)socket->Close();
    if (store) (void)store->deleteState();
    return st;
  }
  // The loop takes over the socket and returns only with an error, so the clean-up below runs
  // after the last reconnect and not between connections.
  util::Status st = serveWithReconnect(cfg, std::move(socket), sessionID, pairingSecret, expiresAt,
                                       reconnectSecret);
  // Whichever way serving this session ended, its pairing can no longer be used.
  removePairingEventFile(fs_, cfg.PairingEventPath);
  if (!st && st.error().Is(errRelaySessionRotated) && store) {
    QUARVEL_TRY(store->deleteState());
  }
  return st;
}

util::Status agent::runSavedSession(const Config& cfg, const agentSessionState& saved) {
  // Waits as long as it takes for the relay to accept or refuse; an unreachable relay keeps the
  // call here until the context ends.
  QUARVEL_TRY_ASSIGN(auto socket,
                     reconnectUntilAccepted(cfg, saved.SessionID, saved.ReconnectSecret));
  // A resumed session takes no new pairing, only trusted devices.
  return serveWithReconnect(cfg, std::move(socket), saved.SessionID, "", util::Time(),
                            saved.ReconnectSecret);
}

util::Result<std::unique_ptr<RelaySocket>> agent::dialAgent(const Config& cfg) {
  QUARVEL_TRY_ASSIGN(std::string endpoint, relayEndpoint(cfg.RelayURL, kRelayAgentPath));
  RelaySocket::Options o;
  o.DialTimeout = dialTimeout_;
  o.TestCAFile = cfg.TestCAFile;
  auto socket = RelaySocket::Dial(endpoint, o);
  if (!socket) return util::Fail(util::Wrap("connect relay agent websocket", socket.error()));
  return socket;
}

util::Result<std::unique_ptr<RelaySocket>> agent::connectAndRegister(
    const Config& cfg, const relay::AgentRegisterFrame& req) {
  QUARVEL_TRY_ASSIGN(auto socket, dialAgent(cfg));
  // On success the caller owns an open, registered socket. On failure it is closed here, so the
  // caller has nothing to clean up.
  if (auto st = registerAgent(*socket, req); !st) {
    (void)socket->Close();
    return util::Fail(st.error());
  }
  return socket;
}

util::Status agent::registerAgent(RelaySocket& socket, const relay::AgentRegisterFrame& req) {
  if (auto st = writeControlJSON(socket, util::json::Encode(req)); !st)
    return util::Fail(util::Wrap("send relay agent registration", st.error()));
  auto text = readControlJSON(socket);
  if (!text) return util::Fail(util::Wrap("read relay agent registration response", text.error()));
  auto answer = util::json::Decode<relay::AgentRegisteredFrame>(*text);
  if (!answer)
    return util::Fail(util::Wrap("read relay agent registration response", answer.error()));
  // The answer must repeat the session ID that was sent; the right frame type with another ID
  // still counts as a rejection.
  if (answer->Type != relay::kAgentRegisteredType || answer->SessionID != req.SessionID)
    return util::Fail("relay agent registration rejected");
  return util::Ok();
}

util::Status agent::reconnectAgent(RelaySocket& socket, const std::string& sessionID,
                                   const std::string& reconnectSecret) {
  relay::AgentReconnectFrame req;
  req.Type = std::string(relay::kAgentReconnectType);
  req.Version = relay::Version;
  req.SessionID = sessionID;
  // The secret itself is sent here, where registration sent its hash.
  req.AgentReconnectSecret = reconnectSecret;
  req.AgentName = std::string(relay::kAgentName);
  req.AgentSystem = std::string(agentSystemName());
  if (auto st = writeControlJSON(socket, util::json::Encode(req)); !st)
    return util::Fail(util::Wrap("send relay agent reconnect", st.error()));
  auto text = readControlJSON(socket);
  if (!text) return util::Fail(util::Wrap("read relay agent reconnect response", text.error()));
  auto answer = util::json::Decode<relay::AgentRegisteredFrame>(*text);
  // An answer that cannot be decoded counts as a refusal, just like one with the wrong type or
  // session ID, and is not retried. Only a failed send or read above stays open to another
  // attempt.
  if (!answer || answer->Type != relay::kAgentRegisteredType || answer->SessionID != sessionID)
    return util::Fail(errAgentReconnectRejected);
  return util::Ok();
}

util::Result<std::unique_ptr<RelaySocket>> agent::reconnectUntilAccepted(
    const Config& cfg, const std::string& sessionID, const std::string& secret) {
  // There is no limit on attempts. The loop ends when the relay accepts, when it refuses, or when
  // the context ends during a wait.
  util::Duration delay = cfg.ReconnectBackoff.Initial > util::Duration::zero()
                             ? cfg.ReconnectBackoff.Initial
                             : util::Duration(kDefaultBackoffInitial);
  const util::Duration ceiling = cfg.ReconnectBackoff.Max > util::Duration::zero()
                                     ? cfg.ReconnectBackoff.Max
                                     : util::Duration(kDefaultBackoffMax);
  for (;;) {
    auto socket = dialAgent(cfg);
    if (socket) {
      util::Status st = reconnectAgent(**socket, sessionID, secret);
      if (st) return socket;
      (void)(*socket)->Close();
      if (st.error().Is(errAgentReconnectRejected)) return util::Fail(st.error());
    }
    // Any other failure is retried, without a line per attempt.
    QUARVEL_TRY(sleepBackoff(delay));
    // With an initial delay of 1s and a maximum of 3s the waits are 1s, 2s, 3s, 3s. The cap is
    // applied after the first wait, so an initial delay above the maximum is used once in full.
    delay = std::min(delay * 2, ceiling);
  }
}

util::Status agent::sleepBackoff(util::Duration delay) {
  // True means that the context ended during the wait; its error then stops the retry loop. False
  // means that the delay simply ran out.
  if (ctx_->WaitFor(delay)) return util::ContextErr(ctx_);
  return util::Ok();
}

// An empty pairing secret with a zero expiry marks a resumed session. The same pairing values are
// given to every handshake handler, so a reconnect does not extend the pairing time.
util::Status agent::serveWithReconnect(const Config& cfg, std::unique_ptr<RelaySocket> socket,
                                       const std::string& sessionID,
                                       const std::string& pairingSecret,
                                       util::Time pairingExpiresAt,
                                       const std::string& reconnectSecret) {
  for (;;) {
    // Read for every relay connection, so a rotated node identity serves the next one.
    QUARVEL_TRY_ASSIGN(auto identity, currentNodeIdentity(cfg));
    auto handshake =
        newAgentE2EEHandshakeHandlerWithDeviceTrust({.SessionID = sessionID,
                                                     .PairingSecret = pairingSecret,
                                                     .PairingExpiresAt = pairingExpiresAt,
                                                     .Capabilities = relayClientCapabilities(cfg),
                                                     .NodeIdentity = identity,
                                                     .DeviceTrust = cfg.DeviceTrust,
                                                     .Clock = &clock_});
    // The connection takes the socket over, which leaves the local pointer empty until the
    // reconnect at the bottom of the loop fills it again.
    auto conn = gatewayConn::newGatewayConnWithPolicy(std::move(socket), sessionID,
                                                      std::move(handshake), cfg.DownloadRoots,
                                                      selectedRoutePolicy(cfg), connOptions_);
    setCurrent(conn);
    // Must follow setCurrent. If the context ended earlier, the callback found no connection and
    // closed nothing, so it is closed here. If the context ends later, the callback finds the
    // connection. Checking first would leave a gap in which neither closes it.
    if (ctx_->Done()) (void)conn->Close();
    // When the connection never becomes ready, the handler is skipped, but the close reason is
    // still examined and the loop reconnects as it does after a served connection.
    const bool ready = static_cast<bool>(conn->waitReadyForHandler());
    if (ready) handler_.ServeClientConn(ctx_, *conn);
    // Read before the Close below, so it tells what ended the connection and not this loop's own
    // closing.
    auto reason = conn->closeReason();
    // Drops the shared reference first, so the reset below can release the last one. Only a
    // callback that is closing the connection at that moment may still hold a copy.
    setCurrent(nullptr);
    (void)conn->Close();
    conn.reset();  // joins the connection's tasks
    // Rotation is looked at before the context, so the caller still deletes the saved state when
    // both happen together. Run checks the context afterwards.
    if (reason && reason->Is(errRelaySessionRotated)) return util::Fail(*reason);
    QUARVEL_TRY(util::ContextErr(ctx_));
    // A refusal or an ended context leaves the loop here with its error; on success the new socket
    // is served on the next pass.
    QUARVEL_TRY_ASSIGN(socket, reconnectUntilAccepted(cfg, sessionID, reconnectSecret));
  }
}

}  // namespace

// ---- Settings

relay::e2ee::CapabilitySet relayClientCapabilities(const Config& cfg) {
  // A protocol version of 0 is taken as capabilities that were not set. The whole set is replaced,
  // and e2eeRequired judges the replacement.
  if (cfg.Capabilities.RelayProtocolVersion == 0) return e2ee::PlaintextTestCapabilities();
  return cfg.Capabilities;
}

bool e2eeRequired(const Config& cfg) {
  // Encryption counts as required exactly when the capabilities pass the production check. The
  // reason for a failed check is dropped.
  return static_cast<bool>(e2ee::ValidateProductionCapabilities(relayClientCapabilities(cfg)));
}

relay::SelectedRoutePolicy selectedRoutePolicy(const Config& cfg) {
  // One list is enough to take the configured policy as it is. The other then stays absent and
  // allows nothing; it is not filled from the defaults.
  if (cfg.SelectedRoutes.HTTPAllowedRoutes || cfg.SelectedRoutes.WSAllowedRoutes)
    return cfg.SelectedRoutes;
  return relay::DefaultSelectedRoutePolicy();
}

util::Result<e2ee::NodeIdentityPtr> currentNodeIdentity(const Config& cfg) {
  // With a store set, its answer is final: an error from it is returned, and the fixed identity is
  // not tried.
  if (cfg.NodeIdentityStore) return cfg.NodeIdentityStore->Current();
  if (cfg.NodeIdentity) return cfg.NodeIdentity;
  return util::Fail("relay node identity is required for e2ee mode");
}

bool isFingerprintHex(std::string_view text) {
  text = util::TrimSpace(text);
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::string currentNodeFingerprintHex(const Config& cfg) {
  auto identity = currentNodeIdentity(cfg);
  // The fingerprint of a real identity wins over the configured text, which serves when no
  // identity can be had. The pointer is tested as well, since a successful result may hold null.
  if (identity && *identity) return e2ee::FingerprintHex((*identity)->Fingerprint);
  // Text of the wrong length or with other characters is treated like missing text and gives "".
  if (isFingerprintHex(cfg.NodeFingerprintHex)) return util::TrimSpaceCopy(cfg.NodeFingerprintHex);
  return "";
}

util::Status validateConfig(const Config& cfg) {
  QUARVEL_TRY(relay::ValidateRelayURL(cfg.RelayURL));
  if (cfg.PairingTTL <= util::Duration::zero() || cfg.AgentGracePeriod <= util::Duration::zero())
    return util::Fail("relay pairing ttl and grace period must be positive");
  if (util::TrimSpace(cfg.PairingEventPath).empty())
    return util::Fail("relay pairing event path is required");
  // Download roots are checked only when encryption is required. There, an empty list is refused
  // just like an invalid one.
  const bool required = e2eeRequired(cfg);
  if (required) {
    auto roots = validateDownloadRoots(cfg.DownloadRoots);
    if (!roots) return util::Fail(util::Wrap("validate relay download roots", roots.error()));
    if (roots->empty()) return util::Fail("relay download root is required for e2ee mode");
  }
  if (currentNodeFingerprintHex(cfg).empty())
    return util::Fail("relay node fingerprint is required");
  // The fingerprint check above can be met by configured text alone. That is enough without
  // encryption, but encrypted mode also needs an identity, either fixed or from the store.
  if (!required || cfg.NodeIdentity) return util::Ok();
  if (cfg.NodeIdentityStore) {
    auto identity = cfg.NodeIdentityStore->Current();
    if (!identity) return util::Fail(util::Wrap("load relay node identity", identity.error()));
    return util::Ok();
  }
  return util::Fail("relay node identity is required for e2ee mode");
}

util::Result<std::string> relayEndpoint(std::string_view relayURL, std::string_view path) {
  auto parsed = boost::urls::parse_uri(util::TrimSpace(relayURL));
  if (!parsed) return util::Fail(parsed.error().message());
  // Copies the parsed view into a URL that owns its text and can be changed.
  boost::urls::url u(*parsed);
  u.set_path(path);
  u.remove_query();
  u.remove_fragment();
  return std::string(u.buffer());
}

std::string_view agentSystemName() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  // Any system other than Windows and Apple's is reported under this name.
  return "linux";
#endif
}

// ---- Files

bool agentSessionState::complete() const {
  return !util::TrimSpace(SessionID).empty() && !util::TrimSpace(ReconnectSecret).empty();
}

std::optional<agentSessionStore> newAgentSessionStore(std::string_view path,
                                                      platform::FileSystem& fs) {
  std::string trimmed = util::TrimSpaceCopy(path);
  if (trimmed.empty()) return std::nullopt;
  return agentSessionStore(std::move(trimmed), fs);
}

util::Result<agentSessionState> agentSessionStore::load() const {
  auto data = fs_.ReadFile(path_);
  if (!data) {
    // Normal on a first start. The empty state is not complete, so the caller goes on to register.
    if (util::IsNotExist(data.error())) return agentSessionState{};
    return util::Fail(util::Wrap("read relay agent session state", data.error()));
  }
  auto persisted = util::json::Decode<persistedAgentSessionState>(*data);
  if (!persisted)
    return util::Fail(util::Wrap("parse relay agent session state", persisted.error()));
  // A file of another version is left in place and reported, not overwritten by a new
  // registration.
  if (persisted->Version != agentSessionStateVersion)
    return util::Fail("unsupported relay agent session state version");
  return agentSessionState{util::TrimSpaceCopy(persisted->SessionID),
                           util::TrimSpaceCopy(persisted->ReconnectSecret)};
}

util::Status agentSessionStore::save(const agentSessionState& state) const {
  // load would accept a half-filled state but the agent would not resume it, so it is refused
  // before the disk is touched.
  if (!state.complete()) return util::Fail("relay agent session state is incomplete");
  const std::string dir = platform::DirOf(path_);
  if (auto st = fs_.MkdirAll(dir, 0700); !st)
    return util::Fail(util::Wrap("create relay agent session state directory", st.error()));
  // Applied to a folder that was already there as well as to a new one, and before the secret is
  // written into it.
  if (auto st = e2ee::securePrivateFolder(fs_, dir); !st)
    return util::Fail(util::Wrap("secure relay agent session state directory", st.error()));
  platform::AtomicWriteOptions opts;
  opts.Mode = 0600;
  // The folder was made and secured above, so the write has no need to create one.
  opts.CreateParents = false;
  if (auto st = platform::WriteFileAtomic(fs_, path_, encodeState(state), opts); !st)
    return util::Fail(util::Wrap("write relay agent session state", st.error()));
  return util::Ok();
}

util::Status agentSessionStore::deleteState() const {
  auto st = fs_.Remove(path_);
  // A file that is already gone counts as deleted, so calling this twice does no harm.
  if (!st && !util::IsNotExist(st.error()))
    return util::Fail(util::Wrap("delete relay agent session state", st.error()));
  return util::Ok();
}

util::Status emitPairingFileTo(platform::FileSystem& fs, const std::string& path,
                               const PairingReadyEvent& event) {
  platform::AtomicWriteOptions opts;
  // The event contains the pairing secret, so only the file's owner may read it.
  opts.Mode = 0600;
  opts.CreateParents = false;  // the folder must exist
  if (auto st = platform::WriteFileAtomic(fs, path, util::json::Encode(event) + "\n", opts); !st)
    return util::Fail(util::Wrap("write pairing event file", st.error()));
  return util::Ok();
}

util::Status EmitPairingFile(const std::string& path, const PairingReadyEvent& event) {
  return emitPairingFileTo(platform::OsFS(), path, event);
}

// A failure is logged and not returned, so it cannot hide how serving the session ended. A missing
// file is no failure.
void removePairingEventFile(platform::FileSystem& fs, const std::string& path) {
  auto st = fs.Remove(path);
  if (!st && !util::IsNotExist(st.error()))
    logx::Warn("relay", "remove pairing event file failed: {}", st.error().Message());
}

// ---- Run

util::Status Run(const util::ContextPtr& ctx, Config cfg, Handler& handler,
                 LocalPairingEmitter emit, const AgentOptions& options) {
  QUARVEL_TRY(validateConfig(cfg));
  if (!emit) return util::Fail("relay pairing emitter is required");
  // One agent serves all the sessions of this call, so its context callback is registered once and
  // covers each of them.
  agent a(ctx, handler, std::move(emit), options);
  for (;;) {
    util::Status st = a.runRegisteredSession(cfg);
    // Rotation is the only outcome that leads to another pass; success and any other error end the
    // call.
    if (st || !st.error().Is(errRelaySessionRotated)) return st;
    // Stops before a new session is registered when the context ended around the time of the
    // rotation.
    QUARVEL_TRY(util::ContextErr(ctx));
    logx::Info("relay", "relay session rotated; registering a new relay session");
  }
}

}  // namespace quarvel::relayclient
