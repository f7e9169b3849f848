// The serving side of encrypted file downloads on a relay connection: authorisation of an open,
// one task per download, the acknowledged send window and the error frames.

#include <fmt/format.h>

#include "platform/fs.h"
#include "relayclient/download_target.h"
#include "relayclient/gateway_conn.h"
#include "util/text.h"

namespace quarvel::relayclient {

namespace e2ee = relay::e2ee;

namespace {

// A missing "path" entry reads as an empty path instead of an error, so a malformed open can still
// be audited.
std::string requestedPath(const e2ee::TunnelFrame& open) {
  auto it = open.Metadata.find("path");
  return it == open.Metadata.end() ? "" : it->second;
}

}  // namespace

// The checks run in order: a completed handshake, the route policy, then, for downloads alone, a
// bound device. The first one to fail decides the error.
util::Status gatewayConn::authorizeSelectedRoute(std::string_view streamType) {
  if (!e2eeStream())
    return util::Fail(util::Error(fmt::format("{}: selected route requires completed relay e2ee",
                                              relay::ErrSelectedRouteE2EERequired.text),
                                  &relay::ErrSelectedRouteE2EERequired));
  QUARVEL_TRY(routePolicy_.ValidateStream(streamType));
  if (streamType == e2ee::kStreamTypeFileDownload && currentRelayDeviceID().empty())
    return util::Fail(util::Error(
        fmt::format("{}: relay e2ee device is not bound", relay::ErrSelectedRouteDenied.text),
        &relay::ErrSelectedRouteDenied));
  return util::Ok();
}

// A refusal is audited here; a pass writes nothing, since the download itself audits its outcome
// later.
util::Status gatewayConn::authorizeFileDownloadOpen(const e2ee::TunnelFrame& openFrame) {
  util::Status st = authorizeSelectedRoute(e2ee::kStreamTypeFileDownload);
  if (!st)
    auditFileDownload(openFrame.StreamID, "failed", requestedPath(openFrame),
                      relay::SelectedRouteErrorCode(st.error()));
  return st;
}

void gatewayConn::serveEncryptedFileDownload(const e2ee::TunnelFrame& openFrame) {
  const uint64_t id = openFrame.StreamID;
  auto stream = registerFileDownload(id);
  // The id belongs to a running download. Returning here skips the unregister at the end, which
  // must not touch that download's entry.
  if (!stream) {
    (void)writeEncryptedFileDownloadError(id, e2ee::kStreamWindowExceeded,
                                          "file download stream already exists");
    return;
  }
  util::Status st = sendEncryptedFile(stream, openFrame);
  if (!st) {
    const std::string text = st.error().Message();
    // The error's text decides the code. "download_denied: file not found" gives kDownloadDenied,
    // while "stream_cancelled: file download cancelled" has none of these words and gives
    // kDownloadFailed.
    const bool denied = util::Contains(text, "download_denied") ||
                        util::Contains(text, "not found") || util::Contains(text, "directory");
    const std::string_view code = denied ? e2ee::kDownloadDenied : e2ee::kDownloadFailed;
    auditFileDownload(id, "failed", requestedPath(openFrame), code);
    (void)writeEncryptedFileDownloadError(id, code, text);
  }
  unregisterFileDownload(id, stream);
}

std::shared_ptr<gatewayConn::fileDownloadStream> gatewayConn::registerFileDownload(
    uint64_t streamID) {
  std::lock_guard lk(downloadsMu_);
  // Lookup and insert share one lock, so of two opens with the same id just one gets a stream; the
  // other gets nullptr.
  if (downloads_.count(streamID)) return nullptr;
  auto s = std::make_shared<fileDownloadStream>();
  downloads_[streamID] = s;
  return s;
}

void gatewayConn::unregisterFileDownload(uint64_t streamID,
                                         const std::shared_ptr<fileDownloadStream>& s) {
  std::lock_guard lk(downloadsMu_);
  auto it = downloads_.find(streamID);
  // The pointer is compared as well as the id, so a download can remove its own registration but
  // not another one under the same id.
  if (it == downloads_.end() || it->second != s) return;
  downloads_.erase(it);
  // sigMu_ is taken inside downloadsMu_, as in routeFileDownloadControl; taking them the other way
  // round anywhere could deadlock. The flag is set under sigMu_ so that a waiter cannot miss the
  // wakeup.
  std::lock_guard sk(sigMu_);
  s->done = true;
  sigCv_.notify_all();
}

util::Status gatewayConn::sendEncryptedFile(const std::shared_ptr<fileDownloadStream>& stream,
                                            const e2ee::TunnelFrame& openFrame) {
  const uint64_t id = openFrame.StreamID;
  // Asked again after authorizeSelectedRoute, because a new handshake can drop the bound device in
  // between.
  if (currentRelayDeviceID().empty())
    return util::Fail(relayCodeError(e2ee::kDownloadDenied, "relay e2ee device is not bound"));
  // The target is opened before the first frame goes out, so a refused path is answered by an
  // error frame without a stream.open before it.
  QUARVEL_TRY_ASSIGN(
      downloadTarget target,
      openDownloadTarget(requestedPath(openFrame), downloadRoots_, beforeDownloadOpen_));
  StreamPtr codec = e2eeStream();
  if (!codec)
    return util::Fail(relayCodeError(kCodeHandshakeFailed, "relay e2ee stream is not ready"));

  e2ee::FileDownloadMetadata meta{target.Path, platform::BaseOf(target.Path),
                                  relayDownloadContentType(target.Path), target.Info.Size};
  auto [open, openSt] = e2ee::NewFileDownloadOpenFrame(id, meta, openFrame.Window);
  QUARVEL_TRY(openSt);
  QUARVEL_TRY(writeEncryptedTunnelFrame(codec, open));

  QUARVEL_TRY_ASSIGN(auto chunker, e2ee::FileDownloadChunker::New(
                                       target.File.get(), e2ee::FileDownloadDefaultChunkSize));
  // The chunker, this window and the data frames are given the same chunk size; change them
  // together.
  QUARVEL_TRY_ASSIGN(auto window, e2ee::FileDownloadSendWindow::WithChunkSize(
                                      openFrame.Window, e2ee::FileDownloadDefaultChunkSize));
  for (;;) {
    auto chunk = chunker.Next();
    if (!chunk)
      return util::Fail(
          util::Wrap(fmt::format("{}: read file chunk", e2ee::kDownloadFailed), chunk.error()));
    // An empty optional marks the end of the file. An empty file gets here on the first pass and
    // sends a close without data.
    if (!*chunk) {
      QUARVEL_TRY(writeEncryptedFileDownloadClose(id));
      auditFileDownload(id, "ok", target.Path, "");
      return util::Ok();
    }
    QUARVEL_TRY(writeEncryptedFileDownloadChunk(stream, window, id, std::move(**chunk)));
  }
}

// Takes the sequence number once, before the loop, so a chunk held back by the window keeps its
// number. With a window of 2, chunks 1 and 2 pass and chunk 3 waits here until an ack makes room.
util::Status gatewayConn::writeEncryptedFileDownloadChunk(
    const std::shared_ptr<fileDownloadStream>& stream, e2ee::FileDownloadSendWindow& window,
    uint64_t streamID, std::string chunk) {
  QUARVEL_TRY_ASSIGN(uint64_t seq, nextTunnelSeq(streamID));
  auto [frame, st] = e2ee::NewFileDownloadDataFrame(streamID, seq, std::move(chunk),
                                                    e2ee::FileDownloadDefaultChunkSize);
  QUARVEL_TRY(st);
  for (;;) {
    util::Status sent = window.ObserveSend(frame);
    if (sent) break;
    // A full window is the one error worth waiting on; any other ends the download.
    if (!util::Contains(sent.error().Message(), e2ee::kStreamWindowExceeded)) return sent;
    QUARVEL_TRY(waitFileDownloadAck(stream, window));
  }
  // The stream is fetched anew for each chunk, since an attach or a handshake may have replaced it
  // during the wait.
  StreamPtr codec = e2eeStream();
  if (!codec)
    return util::Fail(relayCodeError(kCodeHandshakeFailed, "relay e2ee stream is not ready"));
  return writeEncryptedTunnelFrame(codec, frame);
}

// Takes one control frame per call and has no timeout: a silent phone holds the download until the
// connection ends or the stream is marked done. The caller loops, as one ack may not free enough
// room.
util::Status gatewayConn::waitFileDownloadAck(const std::shared_ptr<fileDownloadStream>& stream,
                                              e2ee::FileDownloadSendWindow& window) {
  e2ee::TunnelFrame frame;
  {
    std::unique_lock lk(sigMu_);
    sigCv_.wait(lk,
                [&] { return closed_ || readDone_ || stream->done || !stream->control.empty(); });
    // The end of the connection goes before control frames still in the queue.
    if (closed_ || readDone_) {
      lk.unlock();
      return util::Fail(readError());
    }
    if (stream->done)
      return util::Fail(relayCodeError(e2ee::kStreamCancelled, "file download closed"));
    frame = std::move(stream->control.front());
    stream->control.pop_front();
  }
  if (frame.Type == e2ee::kTunnelStreamReset)
    return util::Fail(relayCodeError(e2ee::kStreamCancelled, "file download cancelled"));
  // The window is a local of sendEncryptedFile and used by that download alone, so it is updated
  // without a lock.
  return window.ObserveAck(frame);
}

util::Status gatewayConn::writeEncryptedFileDownloadClose(uint64_t streamID) {
  // The close takes the next number but does not pass through the send window, so it goes out even
  // when the window is full.
  QUARVEL_TRY_ASSIGN(uint64_t seq, nextTunnelSeq(streamID));
  auto [frame, st] = e2ee::NewFileDownloadCloseFrame(streamID, seq);
  QUARVEL_TRY(st);
  StreamPtr codec = e2eeStream();
  if (!codec)
    return util::Fail(relayCodeError(kCodeHandshakeFailed, "relay e2ee stream is not ready"));
  return writeEncryptedTunnelFrame(codec, frame);
}

// Returns true when the frame has been dealt with, which includes being dropped; false leaves
// other frame types to the caller.
bool gatewayConn::routeFileDownloadControl(const e2ee::TunnelFrame& frame) {
  if (frame.Type != e2ee::kTunnelStreamAck && frame.Type != e2ee::kTunnelStreamReset) return false;
  bool full = false;
  {
    std::lock_guard lk(downloadsMu_);
    auto it = downloads_.find(frame.StreamID);
    // Acks and resets can arrive after the download has ended, so an unknown id is no error.
    if (it == downloads_.end()) return true;
    std::lock_guard sk(sigMu_);
    if (it->second->control.size() >= fileDownloadControlQueueSize) {
      full = true;
    } else {
      it->second->control.push_back(frame);
      sigCv_.notify_all();
    }
  }
  // The error is written after both locks are released, so a slow write does not hold up other
  // downloads. The frame that found no room is dropped and the download goes on.
  if (full)
    (void)writeEncryptedFileDownloadError(frame.StreamID, e2ee::kStreamWindowExceeded,
                                          "file download control queue is full");
  return true;
}

util::Status gatewayConn::writeEncryptedFileDownloadError(uint64_t streamID, std::string_view code,
                                                          std::string_view message) {
  StreamPtr codec = e2eeStream();
  if (!codec)
    return util::Fail(relayCodeError(kCodeHandshakeFailed, "relay e2ee stream is not ready"));
  const std::map<std::string, std::string> meta{{"message", std::string(message)}};
  auto [frame, st] = e2ee::isFileDownloadErrorCode(code)
                         ? e2ee::NewFileDownloadErrorFrame(streamID, code, meta)
                         : e2ee::NewTunnelErrorFrame(streamID, code, meta);
  QUARVEL_TRY(st);
  return writeEncryptedTunnelFrame(codec, frame);
}

// The session, client and device are read at the time of the call, not when the download began.
// Failures pass the requested path, a success the path of the opened target.
void gatewayConn::auditFileDownload(uint64_t streamID, std::string_view result,
                                    std::string_view path, std::string_view code) {
  gateway::RelayE2EEInfo info = E2EEInfo();
  relay::AuditEvent e;
  e.Action = "file.download";
  e.Result = std::string(result);
  e.SessionID = info.SessionID;
  e.ClientID = info.ClientID;
  e.DeviceID = info.DeviceID;
  e.StreamID = streamID;
  e.Path = std::string(path);
  e.ErrorCode = std::string(code);
  relay::LogAuditEvent(e);
}

util::Result<uint64_t> gatewayConn::nextTunnelSeq(uint64_t streamID) {
  if (streamID == 0) return util::Fail("tunnel frame missing streamId");
  std::lock_guard lk(mu_);
  // A new id starts at 0 in the map, so its first number is 1. Ending a download does not reset
  // the count, and an id used again continues from there.
  return ++tunnelSend_[streamID];
}

}  // namespace quarvel::relayclient
