#include "relay/download_root.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "util/text.h"

namespace quarvel::relay {

util::Result<std::string> DefaultDownloadRoot(std::string_view workspaceRoot) {
  std::string root(util::TrimSpace(workspaceRoot));
  if (root.empty()) root = ".";
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(root), ec);
  if (ec) return util::Fail(util::Error::FromErrno(ec.value(), "getwd", ""));
  std::string cleaned = abs.lexically_normal().string();
  if (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(cleaned.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return util::Fail(util::Error::FromErrno(errno, "lstat", cleaned));
  return std::string(resolved.get());
}

}  // namespace quarvel::relay
