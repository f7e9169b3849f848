// The file seam on Windows: wide-character Win32 calls over UTF-8 paths. Files are opened with
// every share mode, so an open reader never keeps a file from being replaced by a rename.

#include <windows.h>

#include <algorithm>
#include <cerrno>

#include "platform/fs.h"
#include "platform/win_text.h"
#include "util/random.h"

namespace quarvel::platform {

using util::Error;
using util::Fail;
using util::Ok;
using util::Result;
using util::Status;

namespace {

// The errno a Win32 error stands for, so identities (not-exist, exist, permission) hold on every
// platform; 0 when there is none.
int errnoFor(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
      return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return EACCES;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    default:
      return 0;
  }
}

Error winError(DWORD code, std::string_view op, std::string_view path) {
  if (int e = errnoFor(code)) return Error::FromErrno(e, op, path);
  return util::Wrap(std::string(op) + " " + std::string(path), Error(win::ErrorText(code)));
}

Error lastError(std::string_view op, std::string_view path) {
  return winError(GetLastError(), op, path);
}

constexpr int64_t kEpochDiff100ns = 116444736000000000LL;  // 1601-01-01 to 1970-01-01

int64_t unixNanos(FILETIME ft) {
  int64_t t = (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return (t - kEpochDiff100ns) * 100;
}

FileInfo infoFrom(const BY_HANDLE_FILE_INFORMATION& bi, std::string_view path) {
  FileInfo fi;
  fi.Name = BaseOf(path);
  fi.IsDir = (bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  fi.IsSymlink = (bi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  fi.IsRegular = !fi.IsDir && !fi.IsSymlink;
  fi.Size = (static_cast<int64_t>(bi.nFileSizeHigh) << 32) | bi.nFileSizeLow;
  fi.ModUnixNS = unixNanos(bi.ftLastWriteTime);
  fi.Mode = (bi.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  if (fi.IsDir) fi.Mode |= 0111;
  fi.Device = bi.dwVolumeSerialNumber;
  fi.Inode = (static_cast<uint64_t>(bi.nFileIndexHigh) << 32) | bi.nFileIndexLow;
  return fi;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kMaxChunk = 0x40000000;

class WinFile final : public File {
 public:
  WinFile(HANDLE h, std::string path, bool append)
      : h_(h), path_(std::move(path)), append_(append) {}
  ~WinFile() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  WinFile(const WinFile&) = delete;
  WinFile& operator=(const WinFile&) = delete;

  Result<size_t> Read(char* buf, size_t n) override {
    DWORD got = 0;
    if (!::ReadFile(h_, buf, static_cast<DWORD>(std::min<size_t>(n, kMaxChunk)), &got, nullptr)) {
      DWORD err = GetLastError();
      if (err == ERROR_HANDLE_EOF) return size_t{0};
      return Fail(winError(err, "read", path_));
    }
    return static_cast<size_t>(got);
  }
  Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override {
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(off & 0xFFFFFFFF);
    ov.OffsetHigh = static_cast<DWORD>(off >> 32);
    DWORD got = 0;
    if (!::ReadFile(h_, buf, static_cast<DWORD>(std::min<size_t>(n, kMaxChunk)), &got, &ov)) {
      DWORD err = GetLastError();
      if (err == ERROR_HANDLE_EOF) return size_t{0};
      return Fail(winError(err, "read", path_));
    }
    return static_cast<size_t>(got);
  }
  Result<size_t> Write(std::string_view data) override {
    if (append_) {
      QUARVEL_TRY(Seek(0, Whence::kEnd));
    }
    size_t done = 0;
    while (done < data.size()) {
      DWORD n = 0;
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, kMaxChunk));
      if (!::WriteFile(h_, data.data() + done, chunk, &n, nullptr))
        return Fail(lastError("write", path_));
      done += n;
    }
    return data.size();
  }
  Result<int64_t> Seek(int64_t offset, Whence whence) override {
    DWORD method = whence == Whence::kStart     ? FILE_BEGIN
                   : whence == Whence::kCurrent ? FILE_CURRENT
                                                : FILE_END;
    LARGE_INTEGER dist, pos;
    dist.QuadPart = offset;
    if (!SetFilePointerEx(h_, dist, &pos, method)) return Fail(lastError("seek", path_));
    return static_cast<int64_t>(pos.QuadPart);
  }
  Status Truncate(int64_t size) override {
    QUARVEL_TRY_ASSIGN(auto here, Seek(0, Whence::kCurrent));
    QUARVEL_TRY(Seek(size, Whence::kStart));
    bool ok = SetEndOfFile(h_);
    DWORD err = GetLastError();
    (void)Seek(here, Whence::kStart);
    if (!ok) return Fail(winError(err, "truncate", path_));
    return Ok();
  }
  Status Chmod(FileMode) override { return Ok(); }
  Status Sync() override {
    if (!FlushFileBuffers(h_)) return Fail(lastError("sync", path_));
    return Ok();
  }
  Result<FileInfo> Stat() override {
    BY_HANDLE_FILE_INFORMATION bi{};
    if (!GetFileInformationByHandle(h_, &bi)) return Fail(lastError("stat", path_));
    return infoFrom(bi, path_);
  }
  Status CopyFrom(File& src, int64_t srcOffset, int64_t length) override {
    std::string buf(static_cast<size_t>(std::min<int64_t>(length, int64_t{1} << 20)), '\0');
    while (length > 0) {
      size_t want =
          static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(buf.size())));
      QUARVEL_TRY_ASSIGN(auto got, src.ReadAt(buf.data(), want, srcOffset));
      if (got == 0) return Fail(util::Wrap("copy " + path_, Error::Of(util::kErrEOF)));
      if (auto w = Write(std::string_view(buf.data(), got)); !w) return Fail(w.error());
      srcOffset += static_cast<int64_t>(got);
      length -= static_cast<int64_t>(got);
    }
    return Ok();
  }
  NativeHandle Handle() const override { return reinterpret_cast<NativeHandle>(h_); }
  Status Close() override {
    if (h_ == INVALID_HANDLE_VALUE) return Ok();
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    if (!CloseHandle(h)) return Fail(lastError("close", path_));
    return Ok();
  }

 private:
  HANDLE h_;
  std::string path_;
  bool append_;
};

bool hasNul(const std::string& path) {
  return path.find('\0') != std::string::npos;
}

Result<BY_HANDLE_FILE_INFORMATION> statPath(const std::string& path, bool follow,
                                            std::string_view op) {
  if (hasNul(path)) return Fail(Error::FromErrno(ENOENT, op, path));
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE h =
      CreateFileW(win::Widen(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(lastError(op, path));
  BY_HANDLE_FILE_INFORMATION bi{};
  bool ok = GetFileInformationByHandle(h, &bi);
  DWORD err = GetLastError();
  CloseHandle(h);
  if (!ok) return Fail(winError(err, op, path));
  return bi;
}

class WinFileSystem final : public FileSystem {
 public:
  Result<std::unique_ptr<File>> Open(const std::string& path, OpenMode mode, FileMode) override {
    if (hasNul(path)) return Fail(Error::FromErrno(ENOENT, "open", path));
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
        disposition = CREATE_NEW;
        break;
    }
    HANDLE h = CreateFileW(win::Widen(path).c_str(), access, kShareAll, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Fail(lastError("open", path));
    return std::unique_ptr<File>(
        std::make_unique<WinFile>(
        h, path, mode == OpenMode::kAppendExisting || mode == OpenMode::kAppendCreate));
  }

  Result<TempFile> CreateTemp(const std::string& dir, const std::string& prefix) override {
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
    if (!MoveFileExW(win::Widen(from).c_str(), win::Widen(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return Fail(lastError("rename", from + " " + to));
    return Ok();
  }

  Status Remove(const std::string& path) override {
    if (hasNul(path)) return Fail(Error::FromErrno(ENOENT, "remove", path));
    std::wstring w = win::Widen(path);
    if (DeleteFileW(w.c_str())) return Ok();
    DWORD err = GetLastError();
    if (RemoveDirectoryW(w.c_str())) return Ok();
    if (err == ERROR_ACCESS_DENIED) err = GetLastError();
    return Fail(winError(err, "remove", path));
  }

  Status Mkdir(const std::string& path, FileMode) override {
    if (hasNul(path)) return Fail(Error::FromErrno(ENOENT, "mkdir", path));
    if (!CreateDirectoryW(win::Widen(path).c_str(), nullptr)) return Fail(lastError("mkdir", path));
    return Ok();
  }

  Status MkdirAll(const std::string& path, FileMode mode) override {
    if (path.empty()) return Ok();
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
    if (!st && !st.error().Is(util::kErrExist)) return st;
    return Ok();
  }

  Result<FileInfo> Stat(const std::string& path) override {
    QUARVEL_TRY_ASSIGN(auto bi, statPath(path, true, "stat"));
    return infoFrom(bi, path);
  }

  Result<FileInfo> Lstat(const std::string& path) override {
    QUARVEL_TRY_ASSIGN(auto bi, statPath(path, false, "lstat"));
    return infoFrom(bi, path);
  }

  Result<std::vector<DirEntry>> ReadDir(const std::string& path) override {
    if (hasNul(path)) return Fail(Error::FromErrno(ENOENT, "open", path));
    WIN32_FIND_DATAW fd{};
    HANDLE h = FindFirstFileW(win::Widen(JoinPath(path, "*")).c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return Fail(lastError("open", path));
    std::vector<DirEntry> out;
    do {
      std::string name = win::Narrow(fd.cFileName);
      if (name == "." || name == "..") continue;
      out.push_back({std::move(name), (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
    } while (FindNextFileW(h, &fd));
    DWORD err = GetLastError();
    FindClose(h);
    if (err != ERROR_NO_MORE_FILES) return Fail(winError(err, "readdirent", path));
    std::sort(out.begin(), out.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.Name < b.Name; });
    return out;
  }

  // Windows flushes a rename with MOVEFILE_WRITE_THROUGH; folders cannot be opened for a flush.
  Status SyncDir(const std::string&) override { return Ok(); }
};

}  // namespace

FileSystem& OsFS() {
  static WinFileSystem fs;
  return fs;
}

}  // namespace quarvel::platform
