/*
 * Builds and checks the frames of a file download, cuts the source into payloads and limits how
 * many data frames may be unacknowledged. Each builder fills a frame and passes it through
 * validated, which runs the general tunnel check before the download rules and returns the frame
 * beside its status, so a caller has to look at the status first. The chunker and the send window
 * share no state, only the chunk size rule; the caller carries the payloads from one to the other.
 */
#include "relay/e2ee/file_download.h"

#include <fmt/format.h>

#include "util/text.h"

namespace quarvel::relay::e2ee {

// The match is exact, without trimming or case folding, so a code with a leading space counts as
// unknown.
bool isFileDownloadErrorCode(std::string_view code) {
  return code == kDownloadDenied || code == kDownloadFailed || code == kStreamCancelled ||
         code == kStreamWindowExceeded;
}

std::map<std::string, std::string> FileDownloadMetadata::toMap() const {
  // The path goes in even when blank; validateFileDownloadShape then refuses the open frame.
  std::map<std::string, std::string> out{{"path", Path}};
  // Trimming only decides whether the name is blank; the stored value keeps its surrounding
  // spaces.
  if (!util::TrimSpace(FileName).empty()) out["fileName"] = FileName;
  if (!util::TrimSpace(ContentType).empty()) out["contentType"] = ContentType;
  if (Size && *Size >= 0) out["size"] = std::to_string(*Size);
  return out;
}

util::Result<int64_t> normalizeFileDownloadChunkSize(int64_t size) {
  if (size == 0) return FileDownloadDefaultChunkSize;
  if (size < 0 || size > FileDownloadMaxChunkSize)
    return util::Fail(fmt::format("invalid file download chunk size: {}", size));
  return size;
}

namespace {

util::Status validateFileDownloadChunk(std::string_view payload, int64_t maxChunkSize) {
  // The limit is resolved before the payload is looked at, so 0 means 262144 here and a bad limit
  // fails whatever the payload holds.
  QUARVEL_TRY_ASSIGN(int64_t limit, normalizeFileDownloadChunkSize(maxChunkSize));
  if (payload.empty()) return util::Fail("file download chunk is empty");
  if (static_cast<int64_t>(payload.size()) > limit)
    return util::Fail(fmt::format("file download chunk exceeds {} bytes", limit));
  return util::Ok();
}

util::Status validateFileDownloadShape(const TunnelFrame& f) {
  if (f.Type == kTunnelStreamOpen) {
    if (f.StreamType != kStreamTypeFileDownload)
      return util::Fail("file download stream.open must use file.download");
    auto path = f.Metadata.find("path");
    if (path == f.Metadata.end() || util::TrimSpace(path->second).empty())
      return util::Fail("file download path is required");
  }
  if (f.Type == kTunnelStreamError && !isFileDownloadErrorCode(f.ErrorCode))
    return util::Fail(fmt::format("unknown file download error code: {}", f.ErrorCode));
  return util::Ok();
}

TunnelFrame frameOf(std::string_view type, uint64_t streamID) {
  TunnelFrame f;
  f.Type = std::string(type);
  f.Version = TunnelVersion;
  f.StreamID = streamID;
  return f;
}

std::pair<TunnelFrame, util::Status> validated(TunnelFrame f, int64_t maxChunkSize) {
  // The check has to finish before the frame is moved into the pair. A refused frame is returned
  // too, next to its failure.
  util::Status st = ValidateFileDownloadFrame(f, maxChunkSize);
  return {std::move(f), std::move(st)};
}

}  // namespace

util::Status ValidateFileDownloadFrame(const TunnelFrame& frame, int64_t maxChunkSize) {
  // The general check comes first, so an empty data payload fails with its message and not with
  // the chunk rule's.
  QUARVEL_TRY(ValidateTunnelFrame(frame));
  QUARVEL_TRY(validateFileDownloadShape(frame));
  if (frame.Type == kTunnelStreamData)
    QUARVEL_TRY(validateFileDownloadChunk(frame.Payload, maxChunkSize));
  return util::Ok();
}

std::pair<TunnelFrame, util::Status> NewFileDownloadOpenFrame(uint64_t streamID,
                                                              const FileDownloadMetadata& metadata,
                                                              uint32_t window) {
  TunnelFrame f = frameOf(kTunnelStreamOpen, streamID);
  f.StreamType = std::string(kStreamTypeFileDownload);
  f.Window = window;
  f.Metadata = metadata.toMap();
  // The size limit is read only for data frames; the default just fills the parameter with a valid
  // value.
  return validated(std::move(f), FileDownloadDefaultChunkSize);
}

std::pair<TunnelFrame, util::Status> NewFileDownloadDataFrame(uint64_t streamID, uint64_t seq,
                                                              std::string chunk,
                                                              int64_t maxChunkSize) {
  TunnelFrame f = frameOf(kTunnelStreamData, streamID);
  f.Seq = seq;
  f.Payload = std::move(chunk);
  return validated(std::move(f), maxChunkSize);
}

std::pair<TunnelFrame, util::Status> NewFileDownloadCloseFrame(uint64_t streamID, uint64_t seq) {
  TunnelFrame f = frameOf(kTunnelStreamClose, streamID);
  f.Seq = seq;
  return validated(std::move(f), FileDownloadDefaultChunkSize);
}

std::pair<TunnelFrame, util::Status> NewFileDownloadErrorFrame(
    uint64_t streamID, std::string_view code, const std::map<std::string, std::string>& metadata) {
  TunnelFrame f = frameOf(kTunnelStreamError, streamID);
  f.ErrorCode = std::string(code);
  f.Metadata = metadata;
  return validated(std::move(f), FileDownloadDefaultChunkSize);
}

util::Result<FileDownloadChunker> FileDownloadChunker::New(platform::Reader* reader,
                                                           int64_t chunkSize) {
  if (reader == nullptr) return util::Fail("download reader is required");
  QUARVEL_TRY_ASSIGN(int64_t size, normalizeFileDownloadChunkSize(chunkSize));
  return FileDownloadChunker(reader, size);
}

util::Result<std::optional<std::string>> FileDownloadChunker::Next() {
  // A new buffer for each call lets the chunk be moved out to the caller. New normalised
  // chunkSize_, so the buffer has at least one byte.
  std::string buf(static_cast<size_t>(chunkSize_), '\0');
  size_t filled = 0;
  while (filled < buf.size()) {
    // A read may deliver less than asked, so each one continues at filled: with size 4, the pieces
    // ab, c and d become the single chunk abcd.
    auto n = reader_->Read(buf.data() + filled, buf.size() - filled);
    if (!n) {
      if (filled == 0) return util::Fail(std::move(n).error());
      break;  // the short chunk now; the failure comes back on the next call
    }
    if (*n == 0) break;
    filled += *n;
  }
  // Data that ends exactly on a chunk boundary gives nullopt here, not an empty chunk, which
  // validation would refuse.
  if (filled == 0) return std::optional<std::string>();
  buf.resize(filled);
  return std::optional<std::string>(std::move(buf));
}

util::Result<FileDownloadSendWindow> FileDownloadSendWindow::WithChunkSize(uint32_t window,
                                                                           int64_t maxChunkSize) {
  // With a window of 0, ObserveSend would find 0 >= 0 and refuse every data frame until an ack
  // raised it.
  if (window == 0) return util::Fail(std::string(kStreamWindowExceeded));
  QUARVEL_TRY_ASSIGN(int64_t size, normalizeFileDownloadChunkSize(maxChunkSize));
  return FileDownloadSendWindow(window, size);
}

util::Status FileDownloadSendWindow::ObserveSend(const TunnelFrame& frame) {
  QUARVEL_TRY(ValidateFileDownloadFrame(frame, maxChunkSize_));
  if (frame.Type != kTunnelStreamData) return util::Ok();
  // The test comes before the insert, so a refused frame leaves the set unchanged and can be
  // offered again after an ack.
  if (inFlight_.size() >= window_) return util::Fail(std::string(kStreamWindowExceeded));
  inFlight_.insert(frame.Seq);
  return util::Ok();
}

util::Status FileDownloadSendWindow::ObserveAck(const TunnelFrame& frame) {
  QUARVEL_TRY(ValidateFileDownloadFrame(frame, maxChunkSize_));
  if (frame.Type != kTunnelStreamAck) return util::Ok();
  // The ack's window replaces the old one and is not added to it. It may be smaller than the
  // number in flight; sends are then refused until acks bring the count below it.
  window_ = frame.Window;
  // Acks are cumulative: with 3, 4 and 5 in flight, ack 3 erases up to the first seq above 3 and
  // leaves 4 and 5.
  inFlight_.erase(inFlight_.begin(), inFlight_.upper_bound(frame.Ack));
  return util::Ok();
}

}  // namespace quarvel::relay::e2ee
