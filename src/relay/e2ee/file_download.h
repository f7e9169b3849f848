#pragma once
// The "file.download" tunnel stream: the frames the agent sends for one download (open with the
// file's metadata, data chunks, close, error), their validation, the chunker that cuts a file
// into data payloads and the send window that the phone's acknowledgements move.
//
//   auto chunker = FileDownloadChunker::New(&file, FileDownloadDefaultChunkSize);
//   auto window = FileDownloadSendWindow::New(phoneWindow);
//   while (auto chunk = chunker->Next(); chunk && *chunk) {
//     auto [data, st] = NewFileDownloadDataFrame(id, ++seq, std::move(**chunk),
//     FileDownloadDefaultChunkSize); while (!window->ObserveSend(data))
//     window->ObserveAck(nextControlFrame());  // then send
//   }
//
// The window counts data frames, not bytes: at most window × chunk size bytes are unacknowledged.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "platform/stream.h"
#include "relay/e2ee/tunnel.h"
#include "util/error.h"

namespace quarvel::relay::e2ee {

inline constexpr int64_t FileDownloadDefaultChunkSize = 262144;
inline constexpr int64_t FileDownloadMaxChunkSize = 524288;

// The error codes of the download stream; other codes (a route refusal) go out as plain tunnel
// error frames.
inline constexpr std::string_view kDownloadDenied = "download_denied";
inline constexpr std::string_view kDownloadFailed = "download_failed";
inline constexpr std::string_view kStreamCancelled = "stream_cancelled";
inline constexpr std::string_view kStreamWindowExceeded = "stream_window_exceeded";

bool isFileDownloadErrorCode(std::string_view code);

struct FileDownloadMetadata {
  std::string Path;
  std::string FileName;
  std::string ContentType;
  std::optional<int64_t> Size;

  // path always; fileName and contentType when not blank; size when set and not negative.
  std::map<std::string, std::string> toMap() const;
};

// 0 gives the default size, 1 to FileDownloadMaxChunkSize stay; anything else fails with
// "invalid file download chunk size: %d".
util::Result<int64_t> normalizeFileDownloadChunkSize(int64_t size);

// The tunnel frame check with known stream types, then the download's own rules: an open of
// "file.download" with a non-blank path, an error with one of the four codes, a data payload of
// 1 to the normalised chunk size bytes.
util::Status ValidateFileDownloadFrame(const TunnelFrame& frame, int64_t maxChunkSize);

// Each builder returns the frame with its validation result.
std::pair<TunnelFrame, util::Status> NewFileDownloadOpenFrame(uint64_t streamID,
                                                              const FileDownloadMetadata& metadata,
                                                              uint32_t window);
std::pair<TunnelFrame, util::Status> NewFileDownloadDataFrame(uint64_t streamID, uint64_t seq,
                                                              std::string chunk,
                                                              int64_t maxChunkSize);
std::pair<TunnelFrame, util::Status> NewFileDownloadCloseFrame(uint64_t streamID, uint64_t seq);
std::pair<TunnelFrame, util::Status> NewFileDownloadErrorFrame(
    uint64_t streamID, std::string_view code, const std::map<std::string, std::string>& metadata);

// Cuts a byte source into chunks of chunkSize bytes; the last one may be shorter.
class FileDownloadChunker {
 public:
  // No reader: "download reader is required"; the size is normalised. The reader must outlive
  // the chunker.
  static util::Result<FileDownloadChunker> New(platform::Reader* reader, int64_t chunkSize);

  // The next chunk in a fresh buffer, read until full; nullopt at the end of data. A read
  // failure after some bytes gives the short chunk (the failure shows on the next call, when
  // nothing is read); one with nothing read is returned.
  util::Result<std::optional<std::string>> Next();

  int64_t ChunkSize() const { return chunkSize_; }

 private:
  FileDownloadChunker(platform::Reader* reader, int64_t chunkSize)
      : reader_(reader), chunkSize_(chunkSize) {}
  platform::Reader* reader_;
  int64_t chunkSize_;
};

// The data frames sent and not yet acknowledged, at most `window` of them. Owned by one
// download task; not locked.
class FileDownloadSendWindow {
 public:
  // A window of 0 fails with "stream_window_exceeded"; the size is normalised.
  static util::Result<FileDownloadSendWindow> New(uint32_t window) {
    return WithChunkSize(window, FileDownloadDefaultChunkSize);
  }
  static util::Result<FileDownloadSendWindow> WithChunkSize(uint32_t window, int64_t maxChunkSize);

  // Validates the frame; a data frame is counted, or refused with "stream_window_exceeded" when
  // the window is full. Other frames change nothing.
  util::Status ObserveSend(const TunnelFrame& frame);
  // Validates the frame; an ack sets the window and drops every seq up to its ack.
  util::Status ObserveAck(const TunnelFrame& frame);

  uint32_t Window() const { return window_; }
  size_t InFlight() const { return inFlight_.size(); }

 private:
  FileDownloadSendWindow(uint32_t window, int64_t maxChunkSize)
      : window_(window), maxChunkSize_(maxChunkSize) {}
  uint32_t window_;
  int64_t maxChunkSize_;
  std::set<uint64_t> inFlight_;
};

}  // namespace quarvel::relay::e2ee
