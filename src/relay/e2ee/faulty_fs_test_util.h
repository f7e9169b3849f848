#pragma once
// A file system for the tests of the key and device files: it makes single steps of writing fail
// and watches the mode of every file being written, and the mode of a path on disk.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "util/error.h"

namespace quarvel::relay::e2ee::testing {

inline uint32_t modeOf(const std::string& path) {
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(st)) return 0xFFFFFFFF;
  return static_cast<uint32_t>(st.permissions() & std::filesystem::perms::mask) & 0777;
}

// A file system that makes single steps of writing fail and watches the mode of every file
// being written.
class faultyFS : public platform::ForwardingFileSystem {
 public:
  enum class Step { kNone, kCreate, kWriteHalf, kSync, kRename, kSecureFolder };
  Step fail = Step::kNone;
  std::vector<uint32_t> modes;  // of each file being written, at every step
  int written = 0;              // files opened for writing

  util::Result<std::unique_ptr<platform::File>> Open(const std::string& path,
                                                     platform::OpenMode mode,
                                                     platform::FileMode perm) override {
    if (mode == platform::OpenMode::kRead) {
      if (fail == Step::kSecureFolder && isFolder(path))
        return util::Fail(util::Error::FromErrno(EACCES, "open", path));
      return ForwardingFileSystem::Open(path, mode, perm);
    }
    if (fail == Step::kCreate) return util::Fail(util::Error::FromErrno(EACCES, "open", path));
    QUARVEL_TRY_ASSIGN(auto f, ForwardingFileSystem::Open(path, mode, perm));
    return wrap(std::move(f));
  }
  util::Result<platform::TempFile> CreateTemp(const std::string& dir,
                                              const std::string& prefix) override {
    if (fail == Step::kCreate)
      return util::Fail(util::Error::FromErrno(EACCES, "open", dir + "/" + prefix));
    QUARVEL_TRY_ASSIGN(auto t, ForwardingFileSystem::CreateTemp(dir, prefix));
    t.Stream = wrap(std::move(t.Stream));
    return t;
  }
  util::Status Rename(const std::string& from, const std::string& to) override {
    if (fail == Step::kRename) return util::Fail(util::Error::FromErrno(EIO, "rename", from));
    return ForwardingFileSystem::Rename(from, to);
  }

 private:
  static bool isFolder(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
  }
  class watchedFile : public platform::ForwardingFile {
   public:
    watchedFile(std::unique_ptr<platform::File> f, faultyFS& fs)
        : ForwardingFile(std::move(f)), fs_(fs) {
      note();
    }
    util::Result<size_t> Write(std::string_view data) override {
      note();
      if (fs_.fail == Step::kWriteHalf) {
        (void)ForwardingFile::Write(data.substr(0, data.size() / 2));
        return util::Fail(util::Error::FromErrno(ENOSPC, "write", "file"));
      }
      auto n = ForwardingFile::Write(data);
      note();
      return n;
    }
    util::Status Sync() override {
      note();
      if (fs_.fail == Step::kSync) return util::Fail(util::Error::FromErrno(EIO, "sync", "file"));
      return ForwardingFile::Sync();
    }

   private:
    void note() {
      if (auto info = inner().Stat()) fs_.modes.push_back(info->Mode & 0777);
    }
    faultyFS& fs_;
  };
  std::unique_ptr<platform::File> wrap(std::unique_ptr<platform::File> f) {
    ++written;
    return std::make_unique<watchedFile>(std::move(f), *this);
  }
};

inline bool allWithin0600(const std::vector<uint32_t>& modes) {
  for (uint32_t m : modes)
    if ((m & ~0600u) != 0) return false;
  return !modes.empty();
}

}  // namespace quarvel::relay::e2ee::testing
