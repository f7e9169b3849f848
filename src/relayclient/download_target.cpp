/*
 * Turns the path a phone asks for into an open file, or into an error whose text starts with a
 * code. The path and the download roots go through the same resolver, so the containment check
 * compares like with like. openDownloadTarget drives the rest: roots first, then the path, the
 * check, the open, and the check again on the open handle. Roots are resolved afresh on each call
 * and nothing is kept between calls.
 */
#include "relayclient/download_target.h"

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>

#include "platform/mime_types.h"
#include "platform/open_path.h"
#include "util/text.h"

namespace quarvel::relayclient {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDenied = "download_denied";
constexpr std::string_view kFailed = "download_failed";

// Works on the text alone. "/srv/a/../files/" normalizes to "/srv/files/" and the loop drops the
// last slash; a lone "/" stays.
std::string cleanAbsolute(const fs::path& p) {
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

util::Error denied(std::string_view what) {
  return util::Error(fmt::format("{}: {}", kDenied, what));
}

}  // namespace

util::Result<std::string> resolveDownloadPath(std::string_view raw) {
  std::string path(util::TrimSpace(raw));
  if (path.empty()) return util::Fail("path is required");
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(path), ec);
  if (ec) return util::Fail(util::Error::FromErrno(ec.value(), "getwd", ""));
  std::string cleaned = cleanAbsolute(abs);
  fs::path resolved = fs::canonical(cleaned, ec);
  if (ec) {
    // A missing path is no error here, so links in its parents stay unresolved too.
    // openDownloadTarget then refuses it at the root check or at Stat.
    if (ec.value() == ENOENT) return cleaned;
    return util::Fail(util::Error::FromErrno(ec.value(), "lstat", cleaned));
  }
  return resolved.string();
}

util::Result<std::string> resolveDownloadRoot(std::string_view raw) {
  QUARVEL_TRY_ASSIGN(std::string root, resolveDownloadPath(raw));
  std::error_code ec;
  fs::file_status st = fs::status(root, ec);
  if (ec) return util::Fail(util::Error::FromErrno(ec.value(), "stat", root));
  if (!fs::is_directory(st))
    return util::Fail(fmt::format("download root is not a directory: {}", root));
  return root;
}

util::Result<std::vector<std::string>> validateDownloadRoots(const std::vector<std::string>& raw) {
  std::vector<std::string> out;
  for (const std::string& r : raw) {
    QUARVEL_TRY_ASSIGN(std::string root, resolveDownloadRoot(r));
    // Compared after resolution, so "/srv/files" and "/srv/files/" count as one root.
    if (std::find(out.begin(), out.end(), root) == out.end()) out.push_back(std::move(root));
  }
  return out;
}

bool downloadPathAllowed(std::string_view path, const std::vector<std::string>& roots) {
  const fs::path p{std::string(path)};
  for (const std::string& root : roots) {
    if (path == root) return true;
    // Compares whole path components. With root "/srv/files", "/srv/files/a" gives "a" and passes,
    // while "/srv/files2/a" gives "../files2/a" and is refused; a plain prefix test would accept
    // both.
    fs::path rel = p.lexically_relative(fs::path(root));
    if (rel.empty()) continue;
    const std::string r = rel.string();
    // Only a real step upwards is refused: a file named "..notes" below the root still passes.
    if (r == "." || r == ".." || r.rfind("../", 0) == 0) continue;
    return true;
  }
  return false;
}

std::string relayDownloadContentType(std::string_view path) {
  std::string t = platform::TypeByExtension(platform::Ext(path, "/\\"));
  return t.empty() ? "application/octet-stream" : t;
}

util::Result<downloadTarget> openDownloadTarget(
    std::string_view rawPath, const std::vector<std::string>& rawRoots,
    const std::function<void(const std::string&)>& beforeOpen) {
  if (util::TrimSpace(rawPath).empty()) return util::Fail(denied("path is required"));
  auto roots = validateDownloadRoots(rawRoots);
  // One bad root denies the download, even of a file below another root.
  if (!roots)
    return util::Fail(util::Wrap(fmt::format("{}: invalid download root", kDenied), roots.error()));
  if (roots->empty()) return util::Fail(denied("download root is not configured"));
  auto resolved = resolveDownloadPath(rawPath);
  if (!resolved)
    return util::Fail(util::Wrap(fmt::format("{}: invalid path", kDenied), resolved.error()));
  if (!downloadPathAllowed(*resolved, *roots))
    return util::Fail(denied("path is outside allowed download roots"));
  if (beforeOpen) beforeOpen(*resolved);

  auto info = platform::OsFS().Stat(*resolved);
  // Whatever made Stat fail, the text says "file not found" and the cause is dropped.
  if (!info) return util::Fail(denied("file not found"));
  if (info->IsDir) return util::Fail(denied("path is a directory"));
  // Opened without waiting, so a FIFO put at the path cannot hold the download's task.
  auto file = platform::OsFS().Open(*resolved, platform::OpenMode::kReadNoWait);
  if (!file) return util::Fail(util::Wrap(fmt::format("{}: open file", kFailed), file.error()));

  // The path was checked before the open: a link or folder swapped in between would have taken
  // the open elsewhere. Check where the open file really is, and what it is.
  auto real = platform::PathOfOpenFile(**file);
  if (!real) return util::Fail(util::Wrap(fmt::format("{}: open file", kFailed), real.error()));
  if (!downloadPathAllowed(*real, *roots))
    return util::Fail(denied("path is outside allowed download roots"));
  auto opened = (*file)->Stat();
  if (!opened) return util::Fail(util::Wrap(fmt::format("{}: open file", kFailed), opened.error()));
  if (opened->IsDir) return util::Fail(denied("path is a directory"));
  // Path is the name resolved before the open, while Info comes from the handle and so describes
  // the file that will be read.
  return downloadTarget{*resolved, std::move(*file), *opened};
}

}  // namespace quarvel::relayclient
