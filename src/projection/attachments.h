#pragma once
// Files on the desktop that an assistant reply names, as Markdown images or bare absolute
// paths, turned into timeline attachments the phone can list and ask previews for.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/path_style.h"
#include "protocol/records.h"

namespace quarvel::projection {

// What the attachment scan may ask of the machine: its path rules, its working directory and
// the size and kind of a file. The host's is the default; tests pass their own.
struct FileFacts {
  int64_t Size = 0;
  bool IsDir = false;
};
struct AttachmentHost {
  platform::PathStyle Style = platform::PathStyle::Posix;
  std::string WorkingDir;
  std::function<std::optional<FileFacts>(const std::string& path)> Stat;
};
// The machine the server runs on (its working directory read once).
const AttachmentHost& HostAttachmentHost();

std::vector<protocol::TimelineAttachment> TimelineAttachmentsFromText(
    std::string_view text, std::string_view source,
    const AttachmentHost& host = HostAttachmentHost());

// Image targets first, then bare paths, each in text order; repeats kept.
std::vector<std::string> timelineAttachmentPaths(std::string_view text);
// The trimmed path when it begins with "/" and has an allowed extension.
std::optional<std::string> normalizeLocalAttachmentPath(std::string_view path);
protocol::TimelineAttachment timelineAttachmentForPath(std::string_view path,
                                                       std::string_view source,
                                                       const AttachmentHost& host);
std::string attachmentIDForPath(std::string_view path);
// The path made absolute and cleaned by the host's rules; empty when that is not possible.
std::string absoluteAttachmentPath(std::string_view path, const AttachmentHost& host);

}  // namespace quarvel::projection
