// The file seam on Windows: wide-character Win32 calls over UTF-8 paths. Files are opened with
// every share mode, so an open reader never keeps a file from being replaced by a rename.

#include <windows.h>

#include <algorithm>
#include <cerrno>

#include "platform/fs.h"
#include "platform/fs_windows_file.h"
#include "platform/win_text.h"
#include "util/random.h"

namespace quarvel::platform {

using util::Error;
using util::Fail;
using util::Ok;
using util::Result;
using util::Status;

namespace {

// The Win32 calls get C strings, which end at the first NUL, so a longer path would act on its
// front part.
bool hasNul(const std::string& path) {
  return path.find('\0') != std::string::npos;
}

// Does the work of Stat and Lstat, which differ only in follow and in the operation named in
// errors. The handle asks for no access rights, which is enough to query a file that may not be
// read.
Result<BY_HANDLE_FILE_INFORMATION> statPath(const std::string& path, bool follow,
                                            std::string_view op) {
  if (hasNul(path)) return Fail(Error::FromErrno(ENOENT, op, path));
  // CreateFileW opens a folder only with backup semantics. The reparse point flag makes it open a
  // link itself and not its target.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE h = CreateFileW(win::Widen(path).c_str(), 0, win_fs::kShareAll, nullptr, OPEN_EXISTING,
                         flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(win_fs::LastError(op, path));
  BY_HANDLE_FILE_INFORMATION bi{};
  bool ok = GetFileInformationByHandle(h, &bi);
  // Read before CloseHandle, which may overwrite it; it means something only when ok is false.
  DWORD err = GetLastError();
  CloseHandle(h);
  if (!ok) return Fail(win_fs::WinError(err, op, path));
  return bi;
}

class WinFileSystem final : public FileSystem {
 public:
  Result<std::unique_ptr<File>> Open(const std::string& path, OpenMode mode, FileMode) override {
    if (hasNul(path)) return Fail(Error::FromErrno(ENOENT, "open", path));
    // The defaults, reading a file that must exist, serve both read modes; the other cases change
    // what they need. The permission argument has no name because it is not used here.
    DWORD access = GENERIC_READ;
    DWORD disposition = OPEN_EXISTING;
    switch (mode) {
      case OpenMode::kRead:
      case OpenMode::kReadNoWait:
        break;
      case OpenMode::kAppendExisting:
        access = GENERIC_WRITE;
        break;
      case OpenMode::kAppendCreate:
        access = GENERIC_WRITE;
        // Opens the file if it exists and creates it otherwise, keeping the old content, whereas
        // CREATE_ALWAYS below empties it.
        disposition = OPEN_ALWAYS;
        break;
      case OpenMode::kReadWrite:
        access = GENERIC_READ | GENERIC_WRITE;
        break;
      case OpenMode::kCreate:
      case OpenMode::kCreatePrivate:
        access = GENERIC_WRITE;
        disposition = CREATE_ALWAYS;
        break;
      case OpenMode::kCreateNew:
        access = GENERIC_READ | GENERIC_WRITE;
        // Fails when the name exists, which CreateTemp needs in order to notice a clash.
        disposition = CREATE_NEW;
        break;
    }
    HANDLE h =
        CreateFileW(win::Widen(path).c_str(), access, win_fs::kShareAll, nullptr, disposition,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Fail(win_fs::LastError("open", path));
    // A handle with GENERIC_WRITE starts at offset 0, so the File has to be told that it is to
    // append.
    return win_fs::NewWinFile(h, path,
                              mode == OpenMode::kAppendExisting || mode == OpenMode::kAppendCreate);
  }

  Result<TempFile> CreateTemp(const std::string& dir, const std::string& prefix) override {
    // Tries a new random name only after a clash, up to 17 names in all, and returns other errors
    // at once.
    for (int attempt = 0;; ++attempt) {
      std::string p = JoinPath(dir, prefix + util::RandomHex(8));
      auto f = Open(p, OpenMode::kCreateNew, 0600);
      if (f) return TempFile{std::move(*f), p};
      if (!f.error().Is(util::kErrExist) || attempt >= 16) return Fail(f.error());
    }
  }

  Result<std::string> ReadFile(const std::string& path) override {
    QUARVEL_TRY_ASSIGN(auto f, Open(path, OpenMode::kRead, 0));
    std::string out;
    // The size only saves regrowing the string. The loop reads until it gets 0 bytes, so a file
    // that grows or shrinks meanwhile is still read to its end.
    if (auto info = f->Stat(); info && info->Size > 0) out.reserve(static_cast<size_t>(info->Size));
    char buf[65536];
    while (true) {
      QUARVEL_TRY_ASSIGN(auto got, f->Read(buf, sizeof buf));
      if (got == 0) break;
      out.append(buf, got);
    }
    return out;
  }

  Status Rename(const std::string& from, const std::string& to) override {
    if (hasNul(from) || hasNul(to))
      return Fail(Error::FromErrno(ENOENT, "rename", from + " " + to));
    // The first flag lets the move take the place of an existing file. The second makes the call
    // return only once the move is on disk, which SyncDir counts on when it does nothing.
    if (!MoveFileExW(win::Widen(from).c_str(), win::Widen(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return Fail(win_fs::LastError("rename", from + " " + to));
    return Ok();
  }

  Status Remove(const std::string& path) override {
    if (hasNul(path)) return Fail(Error::FromErrno(ENOENT, "remove", path));
    std::wstring w = win::Widen(path);
    if (DeleteFileW(w.c_str())) return Ok();
    DWORD err = GetLastError();
    if (RemoveDirectoryW(w.c_str())) return Ok();
    // DeleteFileW denies access to a folder, so in that case the error of RemoveDirectoryW says
    // more, such as a folder that is not empty. Any other first error, such as a missing file, is
    // kept.
    if (err == ERROR_ACCESS_DENIED) err = GetLastError();
    return Fail(win_fs::WinError(err, "remove", path));
  }

  Status Mkdir(const std::string& path, FileMode) override {
    if (hasNul(path)) return Fail(Error::FromErrno(ENOENT, "mkdir", path));
    if (!CreateDirectoryW(win::Widen(path).c_str(), nullptr))
      return Fail(win_fs::LastError("mkdir", path));
    return Ok();
  }

  Status MkdirAll(const std::string& path, FileMode mode) override {
    if (path.empty()) return Ok();
    // Stat follows links, so a link to a folder counts as the folder.
    if (auto info = Stat(path)) {
      if (info->IsDir) return Ok();
      return Fail(Error::FromErrno(ENOTDIR, "mkdir", path));
    }
    std::string parent = DirOf(path);
    // A drive root ("C:") or the root itself is never created.
    if (parent != path && parent != "." && parent.size() > 3) {
      if (auto st = MkdirAll(parent, mode); !st) return st;
    }
    auto st = Mkdir(path, mode);
    // The folder may have been created by another process since the Stat above, so an existing
    // name is accepted.
    if (!st && !st.error().Is(util::kErrExist)) return st;
    return Ok();
  }

  Result<FileInfo> Stat(const std::string& path) override {
    QUARVEL_TRY_ASSIGN(auto bi, statPath(path, true, "stat"));
    return win_fs::InfoFrom(bi, path);
  }

  Result<FileInfo> Lstat(const std::string& path) override {
    QUARVEL_TRY_ASSIGN(auto bi, statPath(path, false, "lstat"));
    return win_fs::InfoFrom(bi, path);
  }

  Result<std::vector<DirEntry>> ReadDir(const std::string& path) override {
    if (hasNul(path)) return Fail(Error::FromErrno(ENOENT, "open", path));
    WIN32_FIND_DATAW fd{};
    // The "*" asks for the contents; the bare path would find only the folder itself.
    HANDLE h = FindFirstFileW(win::Widen(JoinPath(path, "*")).c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return Fail(win_fs::LastError("open", path));
    std::vector<DirEntry> out;
    do {
      std::string name = win::Narrow(fd.cFileName);
      // In a do loop continue jumps to the condition, so FindNextFileW still moves on to the next
      // entry.
      if (name == "." || name == "..") continue;
      out.push_back({std::move(name), (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
    } while (FindNextFileW(h, &fd));
    // FindNextFileW returns false both at the end and on an error; only ERROR_NO_MORE_FILES means
    // the listing is complete. FindClose may overwrite the code, so it is read first.
    DWORD err = GetLastError();
    FindClose(h);
    if (err != ERROR_NO_MORE_FILES) return Fail(win_fs::WinError(err, "readdirent", path));
    // Sorts by the UTF-8 bytes of the names, so callers get the same order as from the POSIX
    // listing.
    std::sort(out.begin(), out.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.Name < b.Name; });
    return out;
  }

  // Windows flushes a rename with MOVEFILE_WRITE_THROUGH; folders cannot be opened for a flush.
  Status SyncDir(const std::string&) override { return Ok(); }
};

}  // namespace

FileSystem& OsFS() {
  // Created on the first call and shared by all callers; the class has no fields, so they cannot
  // disturb each other through it.
  static WinFileSystem fs;
  return fs;
}

}  // namespace quarvel::platform
