#pragma once
// A file system for store tests that fails chosen steps: the test sets failWhen(op, path) and
// the step answers with an I/O error when it returns true. Ops: "read", "open", "createTemp"
// (path = folder + "/" + prefix), "write", "chmod", "sync", "close", "rename" (path = target),
// "remove", "mkdir", "syncDir", "truncate". Everything else reaches the real file system.

#include <cerrno>
#include <functional>
#include <memory>
#include <string>

#include "platform/fs.h"

namespace quarvel::data::testing {

class FaultFS : public platform::ForwardingFileSystem {
 public:
  std::function<bool(const std::string& op, const std::string& path)> failWhen;

  bool Fails(const std::string& op, const std::string& path) const {
    return failWhen && failWhen(op, path);
  }
  static util::Error IOError(const std::string& op, const std::string& path) {
    return util::Error::FromErrno(EIO, op, path);
  }

  util::Result<std::string> ReadFile(const std::string& path) override {
    if (Fails("read", path)) return util::Fail(IOError("read", path));
    return ForwardingFileSystem::ReadFile(path);
  }
  util::Result<std::unique_ptr<platform::File>> Open(const std::string& path,
                                                     platform::OpenMode mode,
                                                     platform::FileMode perm) override {
    if (Fails("open", path)) return util::Fail(IOError("open", path));
    auto f = ForwardingFileSystem::Open(path, mode, perm);
    if (!f) return f;
    return std::unique_ptr<platform::File>(std::make_unique<File>(*this, std::move(*f), path));
  }
  util::Result<platform::TempFile> CreateTemp(const std::string& dir,
                                              const std::string& prefix) override {
    if (Fails("createTemp", dir + "/" + prefix)) return util::Fail(IOError("open", dir));
    auto f = ForwardingFileSystem::CreateTemp(dir, prefix);
    if (!f) return f;
    f->Stream = std::make_unique<File>(*this, std::move(f->Stream), f->Path);
    return f;
  }
  util::Status Rename(const std::string& from, const std::string& to) override {
    if (Fails("rename", to)) return util::Fail(IOError("rename", to));
    return ForwardingFileSystem::Rename(from, to);
  }
  util::Status Remove(const std::string& path) override {
    if (Fails("remove", path)) return util::Fail(IOError("remove", path));
    return ForwardingFileSystem::Remove(path);
  }
  util::Status MkdirAll(const std::string& path, platform::FileMode mode) override {
    if (Fails("mkdir", path)) return util::Fail(IOError("mkdir", path));
    return ForwardingFileSystem::MkdirAll(path, mode);
  }
  util::Status SyncDir(const std::string& path) override {
    if (Fails("syncDir", path)) return util::Fail(IOError("sync", path));
    return ForwardingFileSystem::SyncDir(path);
  }

 private:
  class File final : public platform::ForwardingFile {
   public:
    File(FaultFS& fs, std::unique_ptr<platform::File> inner, std::string path)
        : ForwardingFile(std::move(inner)), fs_(fs), path_(std::move(path)) {}
    util::Result<size_t> Write(std::string_view data) override {
      if (fs_.Fails("write", path_)) return util::Fail(IOError("write", path_));
      return ForwardingFile::Write(data);
    }
    util::Status CopyFrom(platform::File& src, int64_t off, int64_t n) override {
      if (fs_.Fails("write", path_)) return util::Fail(IOError("write", path_));
      return ForwardingFile::CopyFrom(src, off, n);
    }
    util::Status Truncate(int64_t size) override {
      if (fs_.Fails("truncate", path_)) return util::Fail(IOError("truncate", path_));
      return ForwardingFile::Truncate(size);
    }
    util::Status Chmod(platform::FileMode mode) override {
      if (fs_.Fails("chmod", path_)) return util::Fail(IOError("chmod", path_));
      return ForwardingFile::Chmod(mode);
    }
    util::Status Sync() override {
      if (fs_.Fails("sync", path_)) return util::Fail(IOError("sync", path_));
      return ForwardingFile::Sync();
    }
    util::Status Close() override {
      if (fs_.Fails("close", path_)) {
        (void)ForwardingFile::Close();
        return util::Fail(IOError("close", path_));
      }
      return ForwardingFile::Close();
    }

   private:
    FaultFS& fs_;
    std::string path_;
  };
};

}  // namespace quarvel::data::testing
