#pragma once
// One in-process lock per file path, for files that several parts of the server read, change
// and write back (Claude Code's session transcript): every writer of such a file takes the
// path's lock for its whole read-modify-write, so no change is lost between a read and the
// write that follows it. Paths are compared made absolute (against the working folder) and
// cleaned lexically, so "dir/./t.jsonl", "dir//t.jsonl" and the absolute spelling of the same
// file share one lock; links are not resolved.

#include <memory>
#include <mutex>
#include <string>

namespace quarvel::platform {

// Holds the lock of one path while it lives.
// The key a path's lock is registered under: absolute and cleaned by the host's path rules.
std::string PathLockKey(const std::string& path);

class PathLock {
 public:
  explicit PathLock(const std::string& path);
  ~PathLock();
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;

 private:
  std::string path_;
  std::shared_ptr<std::mutex> mu_;
};

}  // namespace quarvel::platform
