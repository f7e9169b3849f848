#pragma once
// A file system for store tests that fails chosen steps: the test sets failWhen(op, path) and
// the step answers with an I/O error when it returns true. Ops: "read", "open", "createTemp"
// (path = folder + "/" + prefix), "write", "chmod", "close", "rename" (path = target),
// "remove", "mkdir".

#include <cerrno>
#include <functional>
#include <memory>
#include <string>

#include "data/store_fs.h"

namespace quarvel::data::testing {

class FaultFS : public StoreFS {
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
    return StoreFS::ReadFile(path);
  }
  util::Result<std::unique_ptr<StoreFile>> Open(const std::string& path, OpenMode mode) override {
    if (Fails("open", path)) return util::Fail(IOError("open", path));
    auto f = StoreFS::Open(path, mode);
    if (!f) return f;
    return std::unique_ptr<StoreFile>(std::make_unique<File>(*this, std::move(*f), path));
  }
  util::Result<std::unique_ptr<StoreFile>> CreateTemp(const std::string& dir,
                                                      const std::string& prefix,
                                                      std::string* path) override {
    if (Fails("createTemp", dir + "/" + prefix)) return util::Fail(IOError("open", dir));
    auto f = StoreFS::CreateTemp(dir, prefix, path);
    if (!f) return f;
    return std::unique_ptr<StoreFile>(std::make_unique<File>(*this, std::move(*f), *path));
  }
  util::Status Rename(const std::string& from, const std::string& to) override {
    if (Fails("rename", to)) return util::Fail(IOError("rename", to));
    return StoreFS::Rename(from, to);
  }
  util::Status Remove(const std::string& path) override {
    if (Fails("remove", path)) return util::Fail(IOError("remove", path));
    return StoreFS::Remove(path);
  }
  util::Status MkdirAll(const std::string& path, mode_t mode) override {
    if (Fails("mkdir", path)) return util::Fail(IOError("mkdir", path));
    return StoreFS::MkdirAll(path, mode);
  }

 private:
  class File final : public StoreFile {
   public:
    File(FaultFS& fs, std::unique_ptr<StoreFile> inner, std::string path)
        : fs_(fs), inner_(std::move(inner)), path_(std::move(path)) {}
    util::Result<size_t> Read(char* buf, size_t n) override { return inner_->Read(buf, n); }
    util::Status Write(std::string_view data) override {
      if (fs_.Fails("write", path_)) return util::Fail(IOError("write", path_));
      return inner_->Write(data);
    }
    util::Result<int64_t> Seek(int64_t off, int whence) override {
      return inner_->Seek(off, whence);
    }
    util::Status Truncate(int64_t size) override { return inner_->Truncate(size); }
    util::Status Chmod(mode_t mode) override {
      if (fs_.Fails("chmod", path_)) return util::Fail(IOError("chmod", path_));
      return inner_->Chmod(mode);
    }
    util::Status Close() override {
      if (fs_.Fails("close", path_)) {
        (void)inner_->Close();
        return util::Fail(IOError("close", path_));
      }
      return inner_->Close();
    }

   private:
    FaultFS& fs_;
    std::unique_ptr<StoreFile> inner_;
    std::string path_;
  };
};

}  // namespace quarvel::data::testing
