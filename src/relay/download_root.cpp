/*
 * Turns a workspace setting into one canonical folder path, or an error that carries the errno of
 * the failed step.
 */
#include "relay/download_root.h"

#include <filesystem>

#include "util/text.h"

namespace quarvel::relay {

util::Result<std::string> DefaultDownloadRoot(std::string_view workspaceRoot) {
  std::string root(util::TrimSpace(workspaceRoot));
  if (root.empty()) root = ".";
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(root), ec);
  if (ec) return util::Fail(util::Error::FromErrno(ec.value(), "getwd", ""));
  // This works on the text alone, so ".." is folded before links are followed: "/a/link/.."
  // becomes "/a/" wherever the link points.
  std::string cleaned = abs.lexically_normal().string();
  // A blank setting gives "/work/." and then "/work/", whose slash is cut here; the size test
  // spares the root "/".
  if (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  // Every link on the way resolved; the folder must exist.
  std::filesystem::path resolved = std::filesystem::canonical(cleaned, ec);
  if (ec) return util::Fail(util::Error::FromErrno(ec.value(), "lstat", cleaned));
  return resolved.string();
}

}  // namespace quarvel::relay
