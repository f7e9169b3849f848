/*
 * Takes images that arrive as Base64 text, writes them to a session's folder and builds the text
 * that lists their paths. persistImageAttachments checks the count, resolves and creates the
 * folder, then hands the images over one at a time to persistImageAttachment, which picks an
 * extension, decodes, checks the size and writes. The records it returns can go through
 * attachmentPaths into appendAttachmentPathPrompt. The calls share no state except a constant MIME
 * table.
 */
#include "gateway/image_attachments.h"

#include <fmt/format.h>

#include <array>
#include <map>

#include "config/environment.h"
#include "platform/fs.h"
#include "util/random.h"
#include "util/text.h"

namespace quarvel::gateway {

namespace {

// Serves both as the list of accepted types and as the source of the fallback extension. Keys must
// be lower case, because the lookup lowers the declared type first.
const std::map<std::string, std::string, std::less<>>& allowedImageMIMETypes() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"image/jpeg", ".jpg"},
      {"image/png", ".png"},
      {"image/webp", ".webp"},
      {"image/gif", ".gif"},
  };
  return table;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

util::Error corruptInput(size_t at) {
  return util::Errorf(fmt::format("illegal base64 data at input byte {}", at));
}

// One pass over the text: padded requires whole quanta of four with "=" only at the end;
// unpadded refuses "=" and a lone trailing character. Offsets count the text as given.
util::Result<std::string> decodeBase64(std::string_view in, bool padded) {
  std::string out;
  // Three bytes per full quantum, plus room for a tail of at most two: 7 characters reserve 6
  // bytes and yield 5.
  out.reserve(in.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int n = 0;     // characters in the current quantum
  int pads = 0;  // "=" seen in the current quantum
  size_t lastAt = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '\r' || c == '\n') continue;
    if (pads > 0 && c != '=') return util::Fail(corruptInput(i));
    if (c == '=') {
      // A single character carries six bits, less than a byte, so "=" needs two before it. With n
      // at 0 this also refuses "=" after a complete quantum.
      if (!padded || n < 2) return util::Fail(corruptInput(i));
      ++pads;
      if (n + pads > 4) return util::Fail(corruptInput(i));
      lastAt = i;
      continue;
    }
    const int v = base64Value(c);
    if (v < 0) return util::Fail(corruptInput(i));
    acc = (acc << 6) | static_cast<uint32_t>(v);
    lastAt = i;
    // Four six-bit values make 24 bits, written high byte first: "YWJj" is 24, 22, 9, 35 and gives
    // 97, 98, 99, which is "abc".
    if (++n == 4) {
      out.push_back(static_cast<char>((acc >> 16) & 0xFF));
      out.push_back(static_cast<char>((acc >> 8) & 0xFF));
      out.push_back(static_cast<char>(acc & 0xFF));
      acc = 0;
      n = 0;
    }
  }
  // Catches "YQ=", where n is 2 and pads is 1. The offset is the length of the text, the place of
  // the missing character.
  if (pads > 0 && n + pads != 4) return util::Fail(corruptInput(in.size()));
  if (n == 1) return util::Fail(corruptInput(lastAt));
  if (n > 1 && padded && pads == 0) return util::Fail(corruptInput(in.size()));
  // Two characters hold 12 bits, so the low 4 are dropped; three hold 18, so the low 2 are
  // dropped.
  if (n == 2) {
    out.push_back(static_cast<char>((acc >> 4) & 0xFF));
  } else if (n == 3) {
    out.push_back(static_cast<char>((acc >> 10) & 0xFF));
    out.push_back(static_cast<char>((acc >> 2) & 0xFF));
  }
  return out;
}

// The lower-cased extension of the last path element ("/" or "\" separated), dot included.
std::string nameExtension(std::string_view name) {
  const size_t slash = name.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  // Just the last dot counts: "a.tar.png" gives ".png". A name ending in a dot gives ".", which
  // matches no accepted type.
  const size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  return util::ToLower(base.substr(dot));
}

util::Result<std::string> defaultUserHome() {
  return config::ProcessEnvironment().UserHomeDir();
}

}  // namespace

// The second pass starts again from the first byte. "YWI" fails the padded pass for want of "=",
// then decodes to "ab".
util::Result<std::string> decodeBase64Lenient(std::string_view text) {
  if (auto padded = decodeBase64(text, true)) return padded;
  return decodeBase64(text, false);
}

util::Result<std::string> imageAttachmentExtension(const protocol::ImageAttachment& attachment) {
  const std::string mimeType = util::ToLower(util::TrimSpace(attachment.MIMEType));
  const auto& table = allowedImageMIMETypes();
  auto it = table.find(mimeType);
  if (it == table.end()) {
    return util::Fail(
        fmt::format("不支持的图片类型：{}", mimeType.empty() ? std::string("<empty>") : mimeType));
  }
  const std::string ext = nameExtension(attachment.Name);
  if (!ext.empty()) {
    // JPEG has two common spellings, so ".jpeg" is kept although the table says ".jpg". Otherwise
    // the declared type wins: "shot.png" sent as image/jpeg is stored as ".jpg".
    if (mimeType == "image/jpeg" && (ext == ".jpg" || ext == ".jpeg")) return ext;
    if (ext == it->second) return ext;
  }
  return it->second;
}

std::string safeAttachmentSessionID(std::string_view sessionID) {
  const std::string_view id = util::TrimSpace(sessionID);
  if (id.empty()) return "unknown";
  std::string out;
  out.reserve(id.size());
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (c == '/' || c == '\\' || c == ':') {
      // The replacement is one for one, so different ids can share a folder name: "a/b" and "a:b"
      // both give "a_b".
      out.push_back('_');
    } else if (c == '.' && i + 1 < id.size() && id[i + 1] == '.') {
      out.push_back('_');
      // Skips the second dot of the pair, so "a...b" becomes "a_.b": the third dot stands alone
      // and is kept.
      ++i;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

util::Result<std::string> attachmentBaseDir(std::string_view sessionID,
                                            const AttachmentOptions& opts) {
  auto home = opts.UserHomeDir ? opts.UserHomeDir() : defaultUserHome();
  if (!home) return util::Fail(util::Wrap("resolve user home for attachments", home.error()));
  // Trimming is for the test alone; the path is built from the home directory exactly as it was
  // returned.
  if (util::TrimSpace(*home).empty()) {
    return util::Fail(
        util::Wrap("resolve user home for attachments", util::Errorf("home directory is blank")));
  }
  return platform::JoinPath(
      platform::JoinPath(platform::JoinPath(*home, ".quarvel"), "attachments"),
      safeAttachmentSessionID(sessionID));
}

util::Result<data::TimelineAttachment> persistImageAttachment(
    const std::string& baseDir, size_t index, const protocol::ImageAttachment& attachment,
    const util::Clock& clock) {
  // Messages and file names count images from 1, while index counts from 0.
  const size_t n = index + 1;
  QUARVEL_TRY_ASSIGN(std::string extension, imageAttachmentExtension(attachment));
  auto decoded = decodeBase64Lenient(util::TrimSpace(attachment.Data));
  if (!decoded) {
    return util::Fail(util::Wrap(fmt::format("decode image attachment {}", n), decoded.error()));
  }
  // The limit applies to the decoded bytes, not to the longer Base64 text. The check comes before
  // the file is opened, so a refused image leaves no file.
  if (decoded->empty() || decoded->size() > maxImageAttachmentBytes) {
    return util::Fail(fmt::format("图片 {} 大小必须在 1B 到 {}B 之间", n, maxImageAttachmentBytes));
  }
  const std::string id = util::NewUUID();
  // The stamp has whole seconds; the UUID keeps names apart when two requests store an image with
  // the same number within one second.
  const std::string fileName = fmt::format(
      "{}-{:02d}-{}{}", clock.Now().UTC().FormatLayout("%Y%m%dT%H%M%SZ"), n, id, extension);
  const std::string path = platform::JoinPath(baseDir, fileName);
  auto file = platform::OsFS().Open(path, platform::OpenMode::kCreate, 0600);
  if (!file) return util::Fail(util::Wrap("write image attachment", file.error()));
  auto written = (*file)->Write(*decoded);
  // Close runs before either result is looked at, so a failed write still closes the file. The
  // write error is reported first.
  auto closed = (*file)->Close();
  if (!written) return util::Fail(util::Wrap("write image attachment", written.error()));
  if (!closed) return util::Fail(util::Wrap("write image attachment", closed.error()));

  data::TimelineAttachment out;
  out.ID = id;
  out.Kind = "image";
  const std::string_view name = util::TrimSpace(attachment.Name);
  // The sender's name is for display; apart from a matching extension it does not enter the path.
  out.Name = name.empty() ? fileName : std::string(name);
  out.MIMEType = util::ToLower(util::TrimSpace(attachment.MIMEType));
  out.Size = static_cast<int64_t>(decoded->size());
  out.Path = path;
  out.PreviewStatus = "available";
  out.Source = "user_upload";
  return out;
}

util::Result<std::vector<data::TimelineAttachment>> persistImageAttachments(
    const util::ContextPtr& ctx, std::string_view sessionID,
    const std::vector<protocol::ImageAttachment>& attachments, const AttachmentOptions& opts) {
  std::vector<data::TimelineAttachment> out;
  if (attachments.empty()) return out;
  if (attachments.size() > maxImageAttachments) {
    return util::Fail(fmt::format("最多一次发送 {} 张图片", maxImageAttachments));
  }
  QUARVEL_TRY_ASSIGN(std::string baseDir, attachmentBaseDir(sessionID, opts));
  if (auto st = platform::OsFS().MkdirAll(baseDir, 0700); !st) {
    return util::Fail(util::Wrap("create attachment dir", st.error()));
  }
  const util::Clock& clock = opts.Clock ? *opts.Clock : util::RealClock();
  out.reserve(attachments.size());
  for (size_t i = 0; i < attachments.size(); ++i) {
    // Cancellation is checked before each image, not during a write. A null context means the call
    // cannot be cancelled.
    if (ctx) {
      if (auto err = ctx->Err()) return util::Fail(*err);
    }
    QUARVEL_TRY_ASSIGN(auto stored, persistImageAttachment(baseDir, i, attachments[i], clock));
    out.push_back(std::move(stored));
  }
  return out;
}

std::vector<std::string> attachmentPaths(const std::vector<data::TimelineAttachment>& attachments) {
  std::vector<std::string> out;
  for (const auto& a : attachments) {
    // A blank path is left out, while others are returned untrimmed, because spaces can be part of
    // a file name.
    if (!util::TrimSpace(a.Path).empty()) out.push_back(a.Path);
  }
  return out;
}

std::string appendAttachmentPathPrompt(std::string_view input,
                                       const std::vector<std::string>& imagePaths) {
  if (imagePaths.empty()) return std::string(input);
  std::string_view body = input;
  while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  std::string out(body);
  out += "\n\nAttached local image files:";
  for (const auto& p : imagePaths) {
    out += "\n- ";
    out += p;
  }
  size_t lead = 0;
  while (lead < out.size() && out[lead] == '\n') ++lead;
  // With an empty input the text starts with the two newlines of the heading, which are removed
  // here. Leading newlines of the input itself go too.
  out.erase(0, lead);
  out += '\n';
  return out;
}

}  // namespace quarvel::gateway
