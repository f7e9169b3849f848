#pragma once
#ifndef _WIN32
// What the POSIX file system and its open files share.

#include <memory>
#include <string>
#include <string_view>

#include "platform/fs.h"

struct stat;

namespace quarvel::platform::posix_fs {

// The file information of a stat result; the name is the last element of path.
FileInfo InfoFromStat(const struct stat& st, std::string_view path);

// An open file over fd, which it closes; path names it in errors.
std::unique_ptr<File> NewOsFile(int fd, std::string path);

}  // namespace quarvel::platform::posix_fs
#endif
