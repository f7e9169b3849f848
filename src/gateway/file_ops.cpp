/*
 * Serves folder listings, file reads, file writes and image previews to a remote session. A raw
 * path is trimmed and made absolute first, then looked up through the given FileSystem and refused
 * by kind and size before content is read or replaced. File reads and previews share one bounded
 * reader, which does not take that FileSystem, so a substitute one changes the checks but not the
 * bytes read. Listing, reading and writing return failures as errors, while the preview folds them
 * into the status and message of its event.
 */
#include "gateway/file_ops.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "logx/logx.h"
#include "platform/mime_types.h"
#include "platform/path_style.h"
#include "platform/regular_file.h"
#include "util/base64.h"
#include "util/quote.h"
#include "util/text.h"

namespace quarvel::gateway {

namespace {

using util::Error;
using util::Fail;

const std::string kPathRequired = "path is required";
const std::string kPathIsDirectory = "path is a directory";
// Also a marker: readMediaPreview compares a failure's text with this one to choose its status.
const std::string kNotRegular = "path is not a regular file";

std::string readLimitText() {
  return fmt::format("file exceeds inline read limit of {} bytes; use file download",
                     maxInlineFileReadBytes);
}

// The extension of the last element, lower-cased; both slashes end an element.
std::string lowerExt(std::string_view path) {
  // An empty result means no extension: "img.png/readme" gives none, because the dot belongs to
  // the folder.
  return util::ToLower(platform::Ext(path, "/\\"));
}

// A bounded read of a regular file; the error texts are those of the read operations.
util::Result<std::string> readBounded(const std::string& path, std::string_view limitText) {
  // The cap is passed to the reader itself, so it holds even if an earlier Stat reported a smaller
  // size.
  auto read = platform::ReadRegularFile(path, static_cast<size_t>(maxInlineFileReadBytes));
  switch (read.Status) {
    case platform::RegularFileStatus::kOk:
      return std::move(read.Content);
    case platform::RegularFileStatus::kTooLarge:
      // The caller supplies this text because a file read and an image preview word the same limit
      // differently.
      return Fail(Error(std::string(limitText)));
    case platform::RegularFileStatus::kNotRegular:
      return Fail(Error(kNotRegular));
    default:
      return Fail(
          Error(read.ErrorText.empty() ? "read " + path + ": read failed" : read.ErrorText));
  }
}

}  // namespace

util::Result<std::string> resolveFilePath(std::string_view rawPath) {
  const auto style = platform::HostPathStyle();
  std::string cleaned = platform::CleanPath(style, util::TrimSpace(rawPath));
  // An absolute path returns here, so it works even when the working directory cannot be
  // determined.
  if (platform::IsAbsPath(style, cleaned)) return cleaned;
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (ec) return Fail(Error("getwd: " + ec.message()));
  return platform::JoinPath(style, {cwd.string(), cleaned});
}

// Goes by the name alone and never opens the file. readFile uses the answer to choose Base64, and
// writeFile uses it to refuse the edit.
bool isPreviewableImagePath(std::string_view path) {
  const std::string ext = lowerExt(path);
  if (ext.empty()) return false;
  return util::ToLower(platform::TypeByExtension(ext)).starts_with("image/");
}

std::string detectLangFromPath(std::string_view path) {
  // Keys are lower case and without a dot, the form the lookup below produces: "Main.GO" becomes
  // ".go", then "go".
  static const std::map<std::string, std::string, std::less<>> kLangs = {
      {"go", "go"},          {"js", "javascript"}, {"jsx", "javascript"}, {"ts", "typescript"},
      {"tsx", "typescript"}, {"kt", "kotlin"},     {"md", "markdown"},    {"py", "python"},
      {"sh", "bash"},        {"bash", "bash"},     {"css", "css"},        {"scss", "scss"},
      {"sql", "sql"},        {"xml", "xml"},       {"yml", "yaml"},       {"yaml", "yaml"},
      {"html", "html"},      {"json", "json"},     {"jsonc", "jsonc"},    {"java", "java"},
      {"swift", "swift"},    {"txt", "plaintext"},
  };
  std::string ext = lowerExt(path);
  if (!ext.empty()) ext.erase(0, 1);
  auto it = kLangs.find(ext);
  return it == kLangs.end() ? "plaintext" : it->second;
}

bool hasBinaryContent(std::string_view content) {
  // substr stops at the end of shorter content, so empty content counts as not binary. A zero at
  // index 1023 is found, one at 1024 is not.
  return content.substr(0, kBinaryProbeBytes).find('\0') != std::string_view::npos;
}

util::Result<protocol::FSListResultEvent> listDirectory(platform::FileSystem& fs,
                                                        const std::string& sessionID,
                                                        std::string_view rawPath) {
  std::string_view trimmed = util::TrimSpace(rawPath);
  // A blank path means the working directory here, whereas the other operations refuse it.
  QUARVEL_TRY_ASSIGN(auto abs, resolveFilePath(trimmed.empty() ? "." : trimmed));
  QUARVEL_TRY_ASSIGN(auto entries, fs.ReadDir(abs));
  std::vector<protocol::FSItem> items;
  items.reserve(entries.size());
  for (auto& e : entries) {
    // The size starts at 0 and stays so when the lookup below fails, for example for an entry
    // deleted since ReadDir.
    protocol::FSItem item{e.Name, e.IsDir, 0};
    // The entry itself, not what a link points to; an entry without information stays listed.
    if (auto info = fs.Lstat(platform::JoinPath(abs, e.Name))) item.Size = info->Size;
    items.push_back(std::move(item));
  }
  // Names that differ only in case compare as equal, and the stable sort keeps them in the order
  // ReadDir gave.
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    if (a.IsDir != b.IsDir) return a.IsDir;
    return util::ToLower(a.Name) < util::ToLower(b.Name);
  });
  protocol::FSListResultEvent out;
  out.Base = protocol::NewBaseEvent("fs_list_result", sessionID);
  out.CurrentPath = abs;
  // Set for an empty folder too, so the encoded event carries an empty list.
  out.Items = std::move(items);
  return out;
}

util::Result<protocol::FSReadResultEvent> readFile(platform::FileSystem& fs,
                                                   const std::string& sessionID,
                                                   std::string_view rawPath) {
  if (util::TrimSpace(rawPath).empty()) return Fail(Error(kPathRequired));
  QUARVEL_TRY_ASSIGN(auto abs, resolveFilePath(rawPath));
  QUARVEL_TRY_ASSIGN(auto info, fs.Stat(abs));
  // Tested before IsRegular so that a folder gets its own message.
  if (info.IsDir) return Fail(Error(kPathIsDirectory));
  if (!info.IsRegular) return Fail(Error(kNotRegular));
  // A file of exactly the limit passes. This early refusal spares reading a file already known to
  // be too large.
  if (info.Size > maxInlineFileReadBytes) return Fail(Error(readLimitText()));
  // At most the limit is read, also when the file grew after its information was taken.
  QUARVEL_TRY_ASSIGN(auto data, readBounded(abs, readLimitText()));
  const bool isImage = isPreviewableImagePath(abs);
  const bool isText = !isImage && !hasBinaryContent(data);
  protocol::FSReadResultEvent out;
  out.Base = protocol::NewBaseEvent("fs_read_result", sessionID);
  out.Path = abs;
  // Counts the bytes actually read, not the size from Stat, and must come before data is moved
  // into Content below.
  out.Size = static_cast<int64_t>(data.size());
  // A binary file that is no image matches neither branch: its Content stays empty while Size
  // still tells how large it is.
  if (isImage) {
    out.Content = util::Base64Encode(data);
  } else if (isText) {
    out.Content = std::move(data);
  }
  out.Lang = detectLangFromPath(abs);
  out.Encoding = "utf-8";
  out.IsText = isText;
  return out;
}

util::Result<protocol::FSWriteResultEvent> writeFile(platform::FileSystem& fs,
                                                     const std::string& sessionID,
                                                     std::string_view rawPath,
                                                     std::string_view content) {
  if (util::TrimSpace(rawPath).empty()) return Fail(Error(kPathRequired));
  // The same limit as for reading, checked before the file system is touched.
  if (static_cast<int64_t>(content.size()) > maxInlineFileReadBytes) {
    return Fail(
        Error(fmt::format("file exceeds inline write limit of {} bytes", maxInlineFileReadBytes)));
  }
  QUARVEL_TRY_ASSIGN(auto abs, resolveFilePath(rawPath));
  // Fails for a missing file, which is what keeps this operation from creating new ones.
  QUARVEL_TRY_ASSIGN(auto info, fs.Stat(abs));
  if (info.IsDir) return Fail(Error(kPathIsDirectory));
  if (isPreviewableImagePath(abs)) return Fail(Error("image files cannot be edited inline"));
  // A device or FIFO would be replaced by a plain file: never what an editor means.
  if (!info.IsRegular) return Fail(Error(kNotRegular));

  // A symbolic link stays a link: the file it resolves to gets the new content.
  std::string target = abs;
  // Stat has looked through the link, so Lstat is needed to notice it. If Lstat fails, the path is
  // used as it stands.
  if (auto link = fs.Lstat(abs); link && link->IsSymlink) {
    std::error_code ec;
    // Follows a chain of links to its end. Replacing abs itself would put a plain file where the
    // link was.
    auto resolved = std::filesystem::canonical(std::filesystem::path(abs), ec);
    if (ec) return Fail(Error("resolve " + abs + ": " + ec.message()));
    target = resolved.string();
  }
  platform::AtomicWriteOptions opts;
  // The content arrives in a new file, so the old permission bits are handed on; the mask keeps
  // the nine read, write and execute bits.
  opts.Mode = info.Mode & 0777;
  opts.CreateParents = false;
  QUARVEL_TRY(platform::WriteFileAtomic(fs, target, content, opts));

  // The file holds the new content now: a failed look at it afterwards is no failed write.
  int64_t size = static_cast<int64_t>(content.size());
  if (auto after = fs.Stat(target)) {
    size = after->Size;
  } else {
    logx::Warn("ws", "written file information unavailable: path={} err={}", util::Quote(abs),
               after.error().Message());
  }
  protocol::FSWriteResultEvent out;
  out.Base = protocol::NewBaseEvent("fs_write_result", sessionID);
  // Reports the path that was asked for, not the link's target.
  out.Path = abs;
  out.Content = std::string(content);
  out.Size = size;
  out.Lang = detectLangFromPath(abs);
  out.Encoding = "utf-8";
  out.IsText = true;
  return out;
}

protocol::MediaPreviewResultEvent readMediaPreview(platform::FileSystem& fs,
                                                   const std::string& sessionID,
                                                   const std::string& attachmentID,
                                                   std::string_view rawPath) {
  protocol::MediaPreviewResultEvent out;
  out.Base = protocol::NewBaseEvent("media_preview_result", sessionID);
  out.AttachmentID = attachmentID;
  // Moves the event out, so a call must be the last use of out. Fields filled before it travel
  // with a failure too.
  auto finish = [&](std::string status, std::string message) {
    out.Status = std::move(status);
    out.Message = std::move(message);
    return std::move(out);
  };
  const std::string trimmed(util::TrimSpace(rawPath));
  if (trimmed.empty()) return finish("error", kPathRequired);
  auto abs = resolveFilePath(trimmed);
  if (!abs) {
    // There is no absolute path to report, so the trimmed input stands in.
    out.Path = trimmed;
    return finish("error", abs.error().Message());
  }
  out.Path = *abs;
  auto info = fs.Stat(*abs);
  if (!info) return finish("error", info.error().Message());
  if (info->IsDir) return finish("unsupported", kPathIsDirectory);
  // Size and type are filled before the refusals below, so an unsupported file still reports both.
  out.Size = info->Size;
  out.MIMEType = platform::TypeByExtension(lowerExt(*abs));
  if (!util::ToLower(out.MIMEType).starts_with("image/")) {
    return finish("unsupported", "file is not an image");
  }
  const std::string tooLarge = fmt::format("image exceeds {} bytes", maxInlineFileReadBytes);
  if (!info->IsRegular) return finish("unsupported", kNotRegular);
  if (info->Size > maxInlineFileReadBytes) return finish("unsupported", tooLarge);
  auto data = readBounded(*abs, tooLarge);
  if (!data) {
    const std::string msg = data.error().Message();
    // These two texts can still come back when the file grew or was swapped after Stat. The
    // comparison needs the very string that was passed to readBounded.
    return finish(msg == tooLarge || msg == kNotRegular ? "unsupported" : "error", msg);
  }
  out.Content = util::Base64Encode(*data);
  return finish("ok", "");
}

}  // namespace quarvel::gateway
