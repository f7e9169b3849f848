#pragma once
// What a phone may do with the desktop's files: list a folder, read a file, replace the content
// of an existing text file, and preview an image. Paths are the desktop's own (absolute, or
// relative to the server's working directory). Every read is bounded and reads regular files
// only, so a device, FIFO or /proc file can neither block the connection nor fill its memory.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/fs.h"
#include "protocol/catalog_events.h"
#include "util/error.h"

namespace quarvel::gateway {

// The largest file read or image previewed inline, and the largest content written.
inline constexpr int64_t maxInlineFileReadBytes = 4194304;
// How much of a file the binary test looks at.
inline constexpr size_t kBinaryProbeBytes = 1024;

// The operations; the session id only stamps the result's envelope.
util::Result<protocol::FSListResultEvent> listDirectory(platform::FileSystem& fs,
                                                        const std::string& sessionID,
                                                        std::string_view rawPath);
util::Result<protocol::FSReadResultEvent> readFile(platform::FileSystem& fs,
                                                   const std::string& sessionID,
                                                   std::string_view rawPath);
// Replaces an existing file's content atomically and durably; a symbolic link keeps pointing at
// its target, whose content is replaced.
util::Result<protocol::FSWriteResultEvent> writeFile(platform::FileSystem& fs,
                                                     const std::string& sessionID,
                                                     std::string_view rawPath,
                                                     std::string_view content);
// Every failure is carried in the result's status and message.
protocol::MediaPreviewResultEvent readMediaPreview(platform::FileSystem& fs,
                                                   const std::string& sessionID,
                                                   const std::string& attachmentID,
                                                   std::string_view rawPath);

bool isPreviewableImagePath(std::string_view path);
std::string detectLangFromPath(std::string_view path);
// A zero byte among the first kBinaryProbeBytes.
bool hasBinaryContent(std::string_view content);

// Trimmed, cleaned by the host's path rules and made absolute against the working directory.
util::Result<std::string> resolveFilePath(std::string_view rawPath);

}  // namespace quarvel::gateway
