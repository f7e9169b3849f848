/*
 * Wraps a real file system so that store tests can see what happens when a disk step goes wrong.
 * FaultFS fails the steps a test picks, NoSyncFS skips flushes, and CrashFS lets a set number of
 * changing steps through and fails the later ones. Open and CreateTemp also wrap the stream they
 * return in a nested class, so steps taken on an open file are caught too. The nested classes of
 * FaultFS and CrashFS refer back to the file system that made them, which must therefore outlive
 * its open files.
 */
#pragma once
// A file system for store tests that fails chosen steps: the test sets failWhen(op, path) and
// the step answers with an I/O error when it returns true. Ops: "read", "open", "createTemp"
// (path = folder + "/" + prefix), "write", "chmod", "sync", "close", "rename" (path = target),
// "remove", "mkdir", "syncDir", "truncate", "stat", "readDir". Everything else reaches the real
// file system.

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace quarvel::data::testing {

class FaultFS : public platform::ForwardingFileSystem {
 public:
  // Asked again at each step, also by files that are already open, so a test can set or change the
  // rule halfway through. A rule that keeps its own count can fail just the second "write", for
  // example.
  std::function<bool(const std::string& op, const std::string& path)> failWhen;

  // The first test matters: calling an empty std::function throws, and with no rule set no step
  // should fail.
  bool Fails(const std::string& op, const std::string& path) const {
    return failWhen && failWhen(op, path);
  }
  // The op given here is the one shown in the error text and can differ from the op the rule saw:
  // "createTemp" and "readDir" are reported as "open", "syncDir" as "sync".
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
    // Asked before the real open, so a failed step neither creates nor truncates a file. The mode
    // is not looked at: opening for reading can fail here too.
    if (Fails("open", path)) return util::Fail(IOError("open", path));
    auto f = ForwardingFileSystem::Open(path, mode, perm);
    if (!f) return f;
    // Inside this class File means the nested wrapper, so the base type has to be written as
    // platform::File.
    return std::unique_ptr<platform::File>(std::make_unique<File>(*this, std::move(*f), path));
  }
  util::Result<platform::TempFile> CreateTemp(const std::string& dir,
                                              const std::string& prefix) override {
    if (Fails("createTemp", dir + "/" + prefix)) return util::Fail(IOError("open", dir));
    auto f = ForwardingFileSystem::CreateTemp(dir, prefix);
    if (!f) return f;
    // The wrapper gets the full path of the new file. A rule thus sees folder and prefix when the
    // file is created, but the finished temporary name in its later "write", "sync" and "close"
    // steps.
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
  util::Result<platform::FileInfo> Stat(const std::string& path) override {
    if (Fails("stat", path)) return util::Fail(IOError("stat", path));
    return ForwardingFileSystem::Stat(path);
  }
  util::Result<std::vector<platform::DirEntry>> ReadDir(const std::string& path) override {
    if (Fails("readDir", path)) return util::Fail(IOError("open", path));
    return ForwardingFileSystem::ReadDir(path);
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
    // Shares the op "write" with Write, so a rule that fails writes catches copied bytes as well.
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
      // The inner file is closed even when the step is to fail, so that a test of a failing close
      // does not leave the file open. The inner result is dropped, since the caller gets the
      // injected error either way.
      if (fs_.Fails("close", path_)) {
        (void)ForwardingFile::Close();
        return util::Fail(IOError("close", path_));
      }
      return ForwardingFile::Close();
    }

   private:
    FaultFS& fs_;
    // The path the file was opened or created under. A later rename does not change it, so rules
    // go on seeing the old name.
    std::string path_;
  };
};

// Flushes to stable storage are left out: a killed process loses nothing the kernel holds, and
// the crash tests run many saves.
class NoSyncFS : public platform::ForwardingFileSystem {
 public:
  util::Result<std::unique_ptr<platform::File>> Open(const std::string& path,
                                                     platform::OpenMode mode,
                                                     platform::FileMode perm) override {
    auto f = ForwardingFileSystem::Open(path, mode, perm);
    if (!f) return f;
    return std::unique_ptr<platform::File>(std::make_unique<file>(std::move(*f)));
  }
  util::Result<platform::TempFile> CreateTemp(const std::string& dir,
                                              const std::string& prefix) override {
    auto f = ForwardingFileSystem::CreateTemp(dir, prefix);
    // Only a successful result has a stream to wrap; an error is returned as it came.
    if (f) f->Stream = std::make_unique<file>(std::move(f->Stream));
    return f;
  }
  util::Status SyncDir(const std::string&) override { return util::Ok(); }

 private:
  class file final : public platform::ForwardingFile {
   public:
    using ForwardingFile::ForwardingFile;
    util::Status Sync() override { return util::Ok(); }
  };
};

// A file system that stops at its n-th step that changes something on the disk (an open for
// writing counts), as a killed process does: that step and everything after it fails, clean-up
// included, and a write cut there leaves the first half of its bytes.
class CrashFS : public platform::ForwardingFileSystem {
 public:
  // crashAt counts from 1: with 3, two changing steps succeed and the third is the crash. With 1
  // or less, the first one already fails.
  CrashFS(platform::FileSystem& inner, int crashAt)
      : ForwardingFileSystem(inner), crashAt_(crashAt) {}
  // Stays false when the run made fewer than crashAt counted steps, which tells a test that the
  // crash point was not reached.
  bool crashed() const { return crashed_; }

  util::Result<std::unique_ptr<platform::File>> Open(const std::string& path,
                                                     platform::OpenMode mode,
                                                     platform::FileMode perm) override {
    // The mode is tested before stop() because stop() counts. Opens for reading neither use up a
    // step nor fail, even after the crash.
    if (mode != platform::OpenMode::kRead && mode != platform::OpenMode::kReadNoWait && stop())
      return util::Fail(FaultFS::IOError("open", path));
    auto f = ForwardingFileSystem::Open(path, mode, perm);
    if (!f) return f;
    return std::unique_ptr<platform::File>(std::make_unique<file>(*this, std::move(*f)));
  }
  util::Result<platform::TempFile> CreateTemp(const std::string& dir,
                                              const std::string& prefix) override {
    if (stop()) return util::Fail(FaultFS::IOError("open", dir));
    auto f = ForwardingFileSystem::CreateTemp(dir, prefix);
    if (!f) return f;
    f->Stream = std::make_unique<file>(*this, std::move(f->Stream));
    return f;
  }
  util::Status Rename(const std::string& from, const std::string& to) override {
    if (stop()) return util::Fail(FaultFS::IOError("rename", to));
    return ForwardingFileSystem::Rename(from, to);
  }
  util::Status Remove(const std::string& path) override {
    if (stop()) return util::Fail(FaultFS::IOError("remove", path));
    return ForwardingFileSystem::Remove(path);
  }
  util::Status MkdirAll(const std::string& path, platform::FileMode mode) override {
    if (stop()) return util::Fail(FaultFS::IOError("mkdir", path));
    return ForwardingFileSystem::MkdirAll(path, mode);
  }
  // Counted before it is forwarded, so it is a possible crash point even if the wrapped file
  // system does nothing for it.
  util::Status SyncDir(const std::string& path) override {
    if (stop()) return util::Fail(FaultFS::IOError("sync", path));
    return ForwardingFileSystem::SyncDir(path);
  }

 private:
  // True when this step is the crash or comes after it.
  bool stop() {
    // Once crashed, the counter no longer matters and the answer stays true. Call this once per
    // step, since a call before the crash moves the counter on.
    if (crashed_) return true;
    if (++steps_ < crashAt_) return false;
    crashed_ = true;
    return true;
  }
  // Steps on open files go through the owner's stop(), so they share one counter with each other
  // and with the folder-level steps.
  class file final : public platform::ForwardingFile {
   public:
    file(CrashFS& fs, std::unique_ptr<platform::File> inner)
        : ForwardingFile(std::move(inner)), fs_(fs) {}
    util::Result<size_t> Write(std::string_view data) override {
      // Read before stop(), which may set the flag. It tells the write that is the crash from one
      // that comes after it.
      const bool before = fs_.crashed_;
      if (!fs_.stop()) return ForwardingFile::Write(data);
      // Only the crashing write leaves bytes behind: of 5 bytes the first 2 are written, of a
      // single byte none. It calls the base class directly, as stop() would refuse it by now.
      if (!before && data.size() > 1) (void)ForwardingFile::Write(data.substr(0, data.size() / 2));
      return util::Fail(FaultFS::IOError("write", "file"));
    }
    util::Status Truncate(int64_t size) override {
      if (fs_.stop()) return util::Fail(FaultFS::IOError("truncate", "file"));
      return ForwardingFile::Truncate(size);
    }
    util::Status Chmod(platform::FileMode mode) override {
      if (fs_.stop()) return util::Fail(FaultFS::IOError("chmod", "file"));
      return ForwardingFile::Chmod(mode);
    }
    util::Status Sync() override {
      if (fs_.stop()) return util::Fail(FaultFS::IOError("sync", "file"));
      return ForwardingFile::Sync();
    }

   private:
    CrashFS& fs_;
  };
  int crashAt_;
  int steps_ = 0;
  bool crashed_ = false;
};

}  // namespace quarvel::data::testing
