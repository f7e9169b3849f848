#pragma once
// Images sent with typed text: each one is stored as a file in a folder of its session under
// ~/.quarvel/attachments, described for the user's timeline row, and its path listed in the
// prompt, since the agents read files rather than pictures inside a prompt. The files are never
// deleted by the server.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "data/shared_records.h"
#include "protocol/records.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/error.h"

namespace quarvel::gateway {

inline constexpr size_t maxImageAttachments = 4;
inline constexpr size_t maxImageAttachmentBytes = 4194304;

// Where the files go and when they are stamped; the defaults are the user's home directory and
// the real clock.
struct AttachmentOptions {
  std::function<util::Result<std::string>()> UserHomeDir;
  const util::Clock* Clock = nullptr;
};

// Stores every image of one request, in order; an empty list makes no folder. A failing image
// stops the call (files of earlier images stay).
util::Result<std::vector<data::TimelineAttachment>> persistImageAttachments(
    const util::ContextPtr& ctx, std::string_view sessionID,
    const std::vector<protocol::ImageAttachment>& attachments, const AttachmentOptions& opts = {});
// Stores one image (index from 0) in baseDir.
util::Result<data::TimelineAttachment> persistImageAttachment(
    const std::string& baseDir, size_t index, const protocol::ImageAttachment& attachment,
    const util::Clock& clock);
// The file extension of an image: its name's when that agrees with the declared type, else the
// type's own.
util::Result<std::string> imageAttachmentExtension(const protocol::ImageAttachment& attachment);
util::Result<std::string> attachmentBaseDir(std::string_view sessionID,
                                            const AttachmentOptions& opts = {});
// The session id as one safe folder name: "/", "\", ":" and ".." become "_"; blank: "unknown".
std::string safeAttachmentSessionID(std::string_view sessionID);
std::vector<std::string> attachmentPaths(const std::vector<data::TimelineAttachment>& attachments);
// The text followed by a list of the stored image files.
std::string appendAttachmentPathPrompt(std::string_view input,
                                       const std::vector<std::string>& imagePaths);

// Standard Base64 with "=" padding, else without padding; line breaks are skipped. The error is
// the unpadded decoder's.
util::Result<std::string> decodeBase64Lenient(std::string_view text);

}  // namespace quarvel::gateway
