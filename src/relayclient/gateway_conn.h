#pragma once
// One relay socket served by the gateway like a direct WebSocket connection.
//
// The connection's read loop (a task of its own) reads the relay socket, answers relay control
// frames ("relay.ping", "relay.error", "client.attached") and the end-to-end handshake frames
// itself, and queues forward envelopes (at most 8, a full queue waited on for at most 5 s) for
// ReadJSON. ReadJSON runs on the gateway's reader: it decrypts stream 1 into the next request
// and routes the tunnel frames of other streams (file downloads, each served on a task of its
// own). WriteJSON encrypts the gateway's text onto stream 1 once the phone has attached and the
// handshake has made the stream ready (at most 15 s), and writes it under the write lock; every
// socket write has its own 10 s timer that closes the socket.
//
// With a handshake handler (the production capability set) only encrypted envelopes are taken
// and sent; without one (plaintext test mode) envelopes carry encryption "none".
//
// Locks: mu_ (state) before the handshake handler's lock; mu_ before sigMu_ (the signals and
// queues every wait of the connection sleeps on); downloadsMu_ before sigMu_. No lock but
// writeMu_ is held across a socket write, and writeMu_ is taken with no other lock held.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/client_conn.h"
#include "gateway/relay_devices.h"
#include "relay/e2ee/file_download.h"
#include "relay/e2ee/stream_codec.h"
#include "relay/e2ee/tunnel.h"
#include "relay/frames.h"
#include "relay/route_policy.h"
#include "relay/secrets.h"
#include "relayclient/e2ee_handshake.h"
#include "relayclient/relay_socket.h"
#include "util/error.h"
#include "util/task_runner.h"

namespace quarvel::relayclient {

inline constexpr size_t relayReadQueueSize = 8;
inline constexpr auto relayReadQueueTimeout = std::chrono::seconds(5);
inline constexpr auto relayE2EEReadyTimeout = std::chrono::seconds(15);
inline constexpr auto relayWriteTimeout = std::chrono::seconds(10);
inline constexpr size_t fileDownloadControlQueueSize = 8;

extern const util::ErrorKind errRelayReadQueueFull;        // "relay gateway read queue full"
extern const util::ErrorKind errRelayTunnelFrameConsumed;  // internal to ReadJSON
extern const util::ErrorKind errRelaySessionRotated;       // "relay session rotated"
extern const util::ErrorKind errRelayConnectionClosed;     // "relay connection closed"

// "<code>: <message>", the form every relay and end-to-end error of the connection takes.
util::Error relayCodeError(std::string_view code, std::string_view message);

struct GatewayConnOptions {
  std::chrono::nanoseconds ReadQueueTimeout = relayReadQueueTimeout;  // 0 or less: 5 s
  std::chrono::nanoseconds E2EEReadyTimeout = relayE2EEReadyTimeout;  // 0 or less: 15 s
  std::chrono::nanoseconds WriteTimeout = relayWriteTimeout;
  // Called by a download between checking its path and opening it (tests swap files there).
  std::function<void(const std::string& resolvedPath)> BeforeDownloadOpen = nullptr;
};

class gatewayConn final : public gateway::ClientConn, public gateway::RelayE2EEConnection {
 public:
  // Starts the read loop. The handler may be null (plaintext test mode).
  static std::shared_ptr<gatewayConn> newGatewayConnWithPolicy(
      std::unique_ptr<RelaySocket> conn, std::string sessionID,
      std::unique_ptr<agentE2EEHandshakeHandler> e2ee, std::vector<std::string> downloadRoots,
      relay::SelectedRoutePolicy policy, GatewayConnOptions options = {});
  // Closes the connection and joins the read loop and every download task.
  ~gatewayConn() override;
  gatewayConn(const gatewayConn&) = delete;
  gatewayConn& operator=(const gatewayConn&) = delete;

  // ---- gateway::ClientConn
  util::Status Close() override;
  std::string Origin() const override { return ""; }
  util::Status ReadJSON(boost::json::value& target) override;
  // "relay:<session>", and "/<client>" once a client id is known.
  std::string RemoteAddr() const override;
  util::Status WriteJSON(std::string_view json) override;

  // ---- gateway::RelayE2EEConnection
  gateway::RelayE2EEInfo E2EEInfo() const override;
  void SetRelayE2EEDeviceID(const std::string& deviceID) override;
  util::Status RotateRelaySession() override;

  // ---- For the relay session loop
  // Waits for the attach and, with a handshake handler, for the encrypted stream.
  util::Status waitReadyForHandler();
  // The first recorded reason, or none.
  std::optional<util::Error> closeReason() const;

 private:
  struct readResult {
    std::optional<relay::ForwardEnvelope> env;
    std::optional<util::Error> err;
  };
  // A readiness signal: fired once, then replaced by a new one only on a re-attach.
  struct readySignal {
    bool fired = false;  // guarded by sigMu_
  };
  struct fileDownloadStream {
    std::deque<relay::e2ee::TunnelFrame> control;  // guarded by sigMu_, at most 8
    bool done = false;                             // guarded by sigMu_
  };
  using StreamPtr = std::shared_ptr<relay::e2ee::QuarvelStreamCodec>;
  using Clock = std::chrono::steady_clock;

  gatewayConn(std::unique_ptr<RelaySocket> conn, std::string sessionID,
              std::unique_ptr<agentE2EEHandshakeHandler> e2ee,
              std::vector<std::string> downloadRoots, relay::SelectedRoutePolicy policy,
              GatewayConnOptions options);

  // ---- Read path
  void readLoop();
  util::Result<std::optional<relay::ForwardEnvelope>> dispatchRawFrame(const std::string& raw);
  util::Status handleClientE2EEHello(const std::string& raw);
  util::Status handleClientE2EEProof(const std::string& raw);
  util::Status activateE2EEStream(const std::string& handshakeID);
  bool sendReadResult(readResult result);
  util::Status decodeForward(const relay::ForwardEnvelope& env, boost::json::value& target);
  util::Status decodeEncryptedForward(const relay::ForwardEnvelope& env,
                                      boost::json::value& target);
  util::Status handleEncryptedTunnelForward(const StreamPtr& codec,
                                            const relay::ForwardEnvelope& env);

  // ---- Write path and state
  void setClientID(const std::string& clientID);
  void activateAttachedClient(const std::string& clientID);
  void cancelFileDownloads();
  util::Status waitAttached();
  void setReadError(const util::Error& err);
  util::Error readError() const;
  util::Status writeForward(std::string_view payload);
  util::Status writeControl(const std::string& frame);
  relay::ForwardEnvelope plaintextForwardEnvelope(std::string_view payload) const;
  util::Status writeEncryptedForward(std::string_view payload);
  util::Result<std::shared_ptr<readySignal>> currentE2EEReadyCh();
  util::Result<bool> tryWriteEncryptedForward(std::string_view payload,
                                              const std::shared_ptr<readySignal>& readyCh);
  util::Status writeEncryptedTunnelFrame(const StreamPtr& codec,
                                         const relay::e2ee::TunnelFrame& frame);
  util::Status waitE2EEReady(const std::shared_ptr<readySignal>& readyCh);
  void closeE2EEReadyLocked();  // mu_ held
  StreamPtr e2eeStream() const;
  bool requiresE2EE() const { return e2ee_ != nullptr; }
  std::string currentClientID() const;
  std::string currentRelayDeviceID() const;
  void fire(bool& signal);  // sets a signal under sigMu_ and wakes every wait

  // ---- File downloads
  util::Status authorizeSelectedRoute(std::string_view streamType);
  util::Status authorizeFileDownloadOpen(const relay::e2ee::TunnelFrame& openFrame);
  void serveEncryptedFileDownload(const relay::e2ee::TunnelFrame& openFrame);
  bool routeFileDownloadControl(const relay::e2ee::TunnelFrame& frame);
  util::Status writeEncryptedFileDownloadError(uint64_t streamID, std::string_view code,
                                               std::string_view message);
  std::shared_ptr<fileDownloadStream> registerFileDownload(uint64_t streamID);
  void unregisterFileDownload(uint64_t streamID, const std::shared_ptr<fileDownloadStream>& s);
  util::Status sendEncryptedFile(const std::shared_ptr<fileDownloadStream>& stream,
                                 const relay::e2ee::TunnelFrame& openFrame);
  util::Status writeEncryptedFileDownloadChunk(const std::shared_ptr<fileDownloadStream>& stream,
                                               relay::e2ee::FileDownloadSendWindow& window,
                                               uint64_t streamID, std::string chunk);
  util::Status waitFileDownloadAck(const std::shared_ptr<fileDownloadStream>& stream,
                                   relay::e2ee::FileDownloadSendWindow& window);
  util::Status writeEncryptedFileDownloadClose(uint64_t streamID);
  void auditFileDownload(uint64_t streamID, std::string_view result, std::string_view path,
                         std::string_view code);
  util::Result<uint64_t> nextTunnelSeq(uint64_t streamID);

  // ---- Fields
  const std::unique_ptr<RelaySocket> conn_;
  const std::string sessionID_;
  const std::vector<std::string> downloadRoots_;
  const relay::SelectedRoutePolicy routePolicy_;
  const std::unique_ptr<agentE2EEHandshakeHandler> e2ee_;
  const std::chrono::nanoseconds readQueueTimeout_, e2eeReadyTimeout_, writeTimeout_;
  const std::function<void(const std::string&)> beforeDownloadOpen_;

  mutable std::mutex mu_;  // the state fields below up to tunnelSend_
  std::string clientID_;
  std::optional<util::Error> readErr_;
  std::shared_ptr<readySignal> e2eeReadyCh_;
  StreamPtr stream_;
  std::string streamHS_;
  std::string deviceID_;
  std::map<uint64_t, uint64_t> tunnelSend_;

  std::mutex writeMu_;  // serialises every write to the socket

  // Signals and queues; every wait of the connection sleeps on sigCv_.
  mutable std::mutex sigMu_;
  std::condition_variable sigCv_;
  bool attached_ = false, closed_ = false, readDone_ = false;
  std::deque<readResult> readQ_;

  std::mutex downloadsMu_;
  std::map<uint64_t, std::shared_ptr<fileDownloadStream>> downloads_;

  util::TaskGroup tasks_;  // the read loop and the downloads
};

}  // namespace quarvel::relayclient
