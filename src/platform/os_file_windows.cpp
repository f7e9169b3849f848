// One open file on Windows: reads, writes, positions and copies over a file handle.

#include <windows.h>

#include <algorithm>
#include <cerrno>

#include "platform/fs_windows_file.h"
#include "platform/win_text.h"

namespace quarvel::platform::win_fs {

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
    // A file another process holds open without sharing is reported as a permission error too.
    case ERROR_SHARING_VIOLATION:
      return EACCES;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    default:
      return 0;
  }
}

constexpr int64_t kEpochDiff100ns = 116444736000000000LL;  // 1601-01-01 to 1970-01-01

// Shifts the epoch while still in 100 ns ticks, then scales: a time 10000000 ticks past 1970 comes
// out as 1000000000 ns, one second.
int64_t unixNanos(FILETIME ft) {
  int64_t t = (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return (t - kEpochDiff100ns) * 100;
}

}  // namespace

Error WinError(DWORD code, std::string_view op, std::string_view path) {
  if (int e = errnoFor(code)) return Error::FromErrno(e, op, path);
  return util::Wrap(std::string(op) + " " + std::string(path), Error(win::ErrorText(code)));
}

// Must run before another Win32 call on this thread, which could replace the code GetLastError
// returns.
Error LastError(std::string_view op, std::string_view path) {
  return WinError(GetLastError(), op, path);
}

FileInfo InfoFrom(const BY_HANDLE_FILE_INFORMATION& bi, std::string_view path) {
  FileInfo fi;
  fi.Name = BaseOf(path);
  fi.IsDir = (bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // A reparse point of whatever kind counts as a link, junctions included, and so is not regular;
  // IsDir can be set along with it.
  fi.IsSymlink = (bi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  fi.IsRegular = !fi.IsDir && !fi.IsSymlink;
  fi.Size = (static_cast<int64_t>(bi.nFileSizeHigh) << 32) | bi.nFileSizeLow;
  fi.ModUnixNS = unixNanos(bi.ftLastWriteTime);
  // Permissions come from the read-only attribute alone: files get 0444 or 0666, and the 0111
  // added below makes folders 0555 or 0777.
  fi.Mode = (bi.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  if (fi.IsDir) fi.Mode |= 0111;
  fi.Device = bi.dwVolumeSerialNumber;
  fi.Inode = (static_cast<uint64_t>(bi.nFileIndexHigh) << 32) | bi.nFileIndexLow;
  return fi;
}

namespace {

// Win32 takes lengths as a DWORD, so a request is capped at 1 GiB before the cast; an uncapped 4
// GiB would be cut to 0.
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
      return Fail(WinError(err, "read", path_));
    }
    return static_cast<size_t>(got);
  }
  Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override {
    OVERLAPPED ov{};
    // The offset is split into 32-bit halves: 4294967301 becomes Offset 5 and OffsetHigh 1.
    ov.Offset = static_cast<DWORD>(off & 0xFFFFFFFF);
    ov.OffsetHigh = static_cast<DWORD>(off >> 32);
    DWORD got = 0;
    if (!::ReadFile(h_, buf, static_cast<DWORD>(std::min<size_t>(n, kMaxChunk)), &got, &ov)) {
      DWORD err = GetLastError();
      // At an explicit offset, a read at or past the end fails with this code instead of
      // succeeding with 0 bytes; the caller sees 0 either way.
      if (err == ERROR_HANDLE_EOF) return size_t{0};
      return Fail(WinError(err, "read", path_));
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
        return Fail(LastError("write", path_));
      // When a later chunk fails, the earlier ones stay in the file and the caller gets only the
      // error, not a count.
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
    if (!SetFilePointerEx(h_, dist, &pos, method)) return Fail(LastError("seek", path_));
    return static_cast<int64_t>(pos.QuadPart);
  }
  // SetEndOfFile cuts or extends at the current position, so the position is moved to size and
  // then put back, whether or not the cut worked.
  Status Truncate(int64_t size) override {
    QUARVEL_TRY_ASSIGN(auto here, Seek(0, Whence::kCurrent));
    QUARVEL_TRY(Seek(size, Whence::kStart));
    bool ok = SetEndOfFile(h_);
    // Saved now because the seek that restores the position may overwrite it.
    DWORD err = GetLastError();
    (void)Seek(here, Whence::kStart);
    if (!ok) return Fail(WinError(err, "truncate", path_));
    return Ok();
  }
  // Drops the mode and reports success; the read-only attribute that Stat turns into a mode stays
  // as it was.
  Status Chmod(FileMode) override { return Ok(); }
  Status Sync() override {
    if (!FlushFileBuffers(h_)) return Fail(LastError("sync", path_));
    return Ok();
  }
  Result<FileInfo> Stat() override {
    BY_HANDLE_FILE_INFORMATION bi{};
    if (!GetFileInformationByHandle(h_, &bi)) return Fail(LastError("stat", path_));
    return InfoFrom(bi, path_);
  }
  Status CopyFrom(File& src, int64_t srcOffset, int64_t length) override {
    // At most 1 MiB is held at a time: 2.5 MiB takes reads of 1, 1 and 0.5 MiB, or more of them
    // when reads come back short.
    std::string buf(static_cast<size_t>(std::min<int64_t>(length, int64_t{1} << 20)), '\0');
    while (length > 0) {
      size_t want =
          static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(buf.size())));
      QUARVEL_TRY_ASSIGN(auto got, src.ReadAt(buf.data(), want, srcOffset));
      // The source ended before length bytes were copied; without this check the loop would never
      // finish.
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
    // Cleared before the call, so the destructor does not close the handle again even if this
    // close fails, and a second Close returns Ok.
    h_ = INVALID_HANDLE_VALUE;
    if (!CloseHandle(h)) return Fail(LastError("close", path_));
    return Ok();
  }

 private:
  HANDLE h_;
  std::string path_;
  bool append_;
};

}  // namespace

// The returned file takes over h, so the caller must not close it.
std::unique_ptr<File> NewWinFile(HANDLE h, std::string path, bool append) {
  return std::make_unique<WinFile>(h, std::move(path), append);
}

}  // namespace quarvel::platform::win_fs
