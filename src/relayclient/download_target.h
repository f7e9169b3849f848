#pragma once
// Which files the phone may download through the relay: paths resolved the same way as the
// download roots, and checked against them before the file is opened and again, on the path
// the open file really has, after it.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.h"
#include "util/error.h"

namespace quarvel::relayclient {

// Trimmed, made absolute against the working folder and cleaned, symbolic links resolved; a path
// that does not exist comes back unresolved. Blank: "path is required".
util::Result<std::string> resolveDownloadPath(std::string_view raw);
// resolveDownloadPath, then the root must exist and be a folder.
util::Result<std::string> resolveDownloadRoot(std::string_view raw);
// Each root resolved in order, stopping at the first failure; duplicates after resolution kept
// once.
util::Result<std::vector<std::string>> validateDownloadRoots(const std::vector<std::string>& raw);
// The path equals a root or lies below one.
bool downloadPathAllowed(std::string_view path, const std::vector<std::string>& roots);
// By the extension after the last "/" or "\"; "application/octet-stream" when unknown.
std::string relayDownloadContentType(std::string_view path);

struct downloadTarget {
  std::string Path;  // resolved
  std::unique_ptr<platform::File> File;
  platform::FileInfo Info;
};

// The checks in order, every failure text beginning with its code ("download_denied" or, when
// the file cannot be opened, "download_failed"). beforeOpen, when set, runs after the path has
// passed the roots and before it is examined and opened.
util::Result<downloadTarget> openDownloadTarget(
    std::string_view rawPath, const std::vector<std::string>& rawRoots,
    const std::function<void(const std::string&)>& beforeOpen = nullptr);

}  // namespace quarvel::relayclient
