#pragma once
// What the Windows file system and its open files share.

#include <windows.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/fs.h"

namespace quarvel::platform::win_fs {

// Every share mode, so an open reader never keeps a file from being replaced by a rename.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The error of a Win32 failure of op on path; one that stands for an errno (not-exist, exist,
// permission) carries that errno, so identities hold on every platform.
util::Error WinError(DWORD code, std::string_view op, std::string_view path);
// WinError of GetLastError().
util::Error LastError(std::string_view op, std::string_view path);

// The file information of a handle's information; the name is the last element of path.
FileInfo InfoFrom(const BY_HANDLE_FILE_INFORMATION& bi, std::string_view path);

// An open file over h, which it closes; path names it in errors; append writes at the end.
std::unique_ptr<File> NewWinFile(HANDLE h, std::string path, bool append);

}  // namespace quarvel::platform::win_fs
