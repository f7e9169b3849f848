/*
 * Finds file paths in message text and turns them into attachment records.
 * TimelineAttachmentsFromText drives it: two patterns collect candidates,
 * normalizeLocalAttachmentPath filters them by leading slash and extension, absoluteAttachmentPath
 * resolves them, and the survivors are described once per absolute path. Path style, working
 * directory and file lookup come in through AttachmentHost, so the same steps work for either path
 * style and without touching the real disk.
 */
#include "projection/attachments.h"

#include <re2/re2.h>

#include <array>
#include <filesystem>
#include <set>
#include <system_error>

#include "util/text.h"

namespace quarvel::projection {

namespace {

using platform::PathStyle;

// Compiled once, shared read-only.
const RE2& markdownImagePathPattern() {
  // Group 1 is the target in the parentheses: "![x](/a/b.png)" gives "/a/b.png". Unlike the
  // pattern below, it lets a path contain blanks.
  static const RE2 re(R"re(!\[[^\]]*\]\(([^)]+)\))re");
  return re;
}
const RE2& localPathPattern() {
  // A path must follow a line start, white space, a quote or an opening bracket, so the slashes
  // inside a web address do not start one.
  static const RE2 re(R"re((?m)(?:^|[\s('"\[])(/[^\s)'"<>]+))re");
  return re;
}

// The allowed extensions with the MIME types the phone is told.
struct ExtType {
  // Lower case with its dot, because allowedExt compares it with the lowered extension.
  std::string_view Ext;
  std::string_view MIME;
};
// The size must equal the number of entries. A larger one would leave entries with an empty
// extension, and those would match, and so allow, paths that have none.
constexpr std::array<ExtType, 24> kAllowed = {{
    {".md", "text/markdown; charset=utf-8"},
    {".ts", "text/typescript; charset=utf-8"},
    {".go", "text/x-go; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".yml", "application/yaml"},
    {".zip", "application/zip"},
    {".tsv", "text/tab-separated-values; charset=utf-8"},
    {".tsx", "text/tsx; charset=utf-8"},
    {".png", "image/png"},
    {".txt", "text/plain; charset=utf-8"},
    {".jpg", "image/jpeg"},
    {".jsx", "text/jsx; charset=utf-8"},
    {".log", "text/plain; charset=utf-8"},
    {".bmp", "image/bmp"},
    {".csv", "text/csv; charset=utf-8"},
    {".gif", "image/gif"},
    {".dart", "text/x-dart; charset=utf-8"},
    {".heic", "image/heic"},
    {".heif", "image/heif"},
    {".webp", "image/webp"},
    {".yaml", "application/yaml"},
    {".jpeg", "image/jpeg"},
    {".json", "application/json"},
}};

const ExtType* allowedExt(std::string_view ext) {
  std::string lower = util::ToLowerASCII(ext);
  for (const auto& e : kAllowed)
    if (e.Ext == lower) return &e;
  return nullptr;
}

// From the last "." to the end, unless a slash or backslash follows that dot.
std::string_view attachmentExt(std::string_view path) {
  // "/a/b.tar.zip" gives ".zip"; in "/a.d/x" the last dot belongs to a directory, so there is no
  // extension.
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view ext = path.substr(dot);
  if (ext.find('/') != std::string_view::npos || ext.find('\\') != std::string_view::npos)
    return {};
  return ext;
}

bool isEdgePunct(char c) {
  return std::string_view(".,;:!?").find(c) != std::string_view::npos;
}

void collect(std::string_view text, const RE2& re, std::vector<std::string>& out) {
  // Matching from a position over the whole text keeps "^" tied to real line starts.
  const re2::StringPiece input(text.data(), text.size());
  re2::StringPiece m[2];
  // Resumes after the whole match, also when the path was rejected. If a match did not move
  // forward, the position still advances by one, so the loop ends.
  size_t pos = 0;
  while (pos <= input.size() && re.Match(input, pos, input.size(), RE2::UNANCHORED, m, 2)) {
    if (auto p = normalizeLocalAttachmentPath(std::string_view(m[1].data(), m[1].size())))
      out.push_back(std::move(*p));
    size_t end = static_cast<size_t>(m[0].data() - input.data()) + m[0].size();
    pos = end > pos ? end : pos + 1;
  }
}

// Uses the error-code overloads, so an unreadable or missing path gives nothing instead of
// throwing. A file whose size cannot be read still counts as present, with size 0.
std::optional<FileFacts> statHost(const std::string& path) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(st)) return std::nullopt;
  if (std::filesystem::is_directory(st)) return FileFacts{.Size = 0, .IsDir = true};
  auto size = std::filesystem::file_size(path, ec);
  return FileFacts{.Size = ec ? 0 : static_cast<int64_t>(size), .IsDir = false};
}

}  // namespace

// Built on the first call and then fixed: a later change of the working directory is not seen. If
// the directory cannot be read it stays unset, and relative paths then resolve to nothing.
const AttachmentHost& HostAttachmentHost() {
  static const AttachmentHost host = [] {
    AttachmentHost h;
    h.Style = platform::HostPathStyle();
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) h.WorkingDir = cwd.string();
    h.Stat = statHost;
    return h;
  }();
  return host;
}

// A path in an image link matches both patterns, as it follows "(", so the list may hold
// duplicates; TimelineAttachmentsFromText drops them.
std::vector<std::string> timelineAttachmentPaths(std::string_view text) {
  std::vector<std::string> out;
  collect(text, markdownImagePathPattern(), out);
  collect(text, localPathPattern(), out);
  return out;
}

// Strips the punctuation of the surrounding sentence first: "/a/b.md." becomes "/a/b.md", whose
// extension is then allowed.
std::optional<std::string> normalizeLocalAttachmentPath(std::string_view path) {
  std::string_view p = util::TrimSpace(path);
  while (!p.empty() && isEdgePunct(p.front())) p.remove_prefix(1);
  while (!p.empty() && isEdgePunct(p.back())) p.remove_suffix(1);
  if (p.empty() || p.front() != '/') return std::nullopt;
  if (!allowedExt(attachmentExt(p))) return std::nullopt;
  return std::string(p);
}

// An empty result means the path cannot be made absolute, and the caller skips it.
std::string absoluteAttachmentPath(std::string_view path, const AttachmentHost& host) {
  if (platform::IsAbsPath(host.Style, path)) return platform::CleanPath(host.Style, path);
  if (host.WorkingDir.empty() || !platform::IsAbsPath(host.Style, host.WorkingDir)) return {};
  // With the working directory "D:\work", "/repo/a.png" becomes "D:/repo/a.png" before cleaning; a
  // plain join would put it below "work".
  if (host.Style == PathStyle::Windows && !path.empty() &&
      platform::IsPathSeparator(host.Style, path.front())) {
    // Rooted but without a drive: the working directory's drive.
    std::string joined(platform::VolumeName(host.Style, host.WorkingDir));
    joined.append(path);
    return platform::CleanPath(host.Style, joined);
  }
  return platform::JoinPath(host.Style, {host.WorkingDir, path});
}

// "/a/b c.png" becomes "_a_b_c.png" and, without the outer underscores, "a_b_c.png".
std::string attachmentIDForPath(std::string_view path) {
  std::string id(path);
  for (char& c : id)
    if (c == '/' || c == '\\' || c == ':' || c == ' ') c = '_';
  size_t b = id.find_first_not_of('_');
  if (b != std::string::npos) return id.substr(b, id.find_last_not_of('_') - b + 1);
  // Reached when nothing but underscores is left. The bytes in hex keep the id from being empty:
  // "/" gives "path-2f".
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "path-";
  for (unsigned char c : path) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

protocol::TimelineAttachment timelineAttachmentForPath(std::string_view path,
                                                       std::string_view source,
                                                       const AttachmentHost& host) {
  std::string p(util::TrimSpace(path));
  protocol::TimelineAttachment a;
  a.ID = attachmentIDForPath(p);
  const ExtType* ext = allowedExt(attachmentExt(p));
  a.MIMEType = ext ? std::string(ext->MIME) : std::string();
  a.Kind = util::HasPrefix(util::ToLowerASCII(a.MIMEType), "image/") ? "image" : "file";
  a.Name = platform::BasePath(host.Style, p);
  // The lookup is optional. Without it, or for a missing file, the size is 0 and the status stays
  // "pending"; a directory alone is "unsupported".
  std::optional<FileFacts> facts = host.Stat ? host.Stat(p) : std::nullopt;
  a.Size = facts ? facts->Size : 0;
  a.PreviewStatus = facts && facts->IsDir ? "unsupported" : "pending";
  a.Path = std::move(p);
  a.Source = source;
  return a;
}

std::vector<protocol::TimelineAttachment> TimelineAttachmentsFromText(std::string_view text,
                                                                      std::string_view source,
                                                                      const AttachmentHost& host) {
  std::vector<protocol::TimelineAttachment> out;
  // Accepted paths start with "/", so text without one skips both pattern scans.
  if (text.find('/') == std::string_view::npos) return out;
  std::set<std::string> taken;
  for (const std::string& candidate : timelineAttachmentPaths(text)) {
    std::string_view c = util::TrimSpace(candidate);
    if (c.empty()) continue;
    std::string abs = absoluteAttachmentPath(c, host);
    // Compares resolved paths, so two spellings of one file give one attachment, at the place of
    // the first.
    if (abs.empty() || !taken.insert(abs).second) continue;
    out.push_back(timelineAttachmentForPath(abs, source, host));
  }
  return out;
}

}  // namespace quarvel::projection
