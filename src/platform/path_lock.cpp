/*
 * Hands out one mutex per cleaned path from a process-wide map that also counts its holders and
 * waiters. Construction adds itself to the count under the registry mutex and then blocks on the
 * path's mutex. Destruction unlocks first, then drops the count, and the last one out erases the
 * entry.
 */
#include "platform/path_lock.h"

#include <filesystem>
#include <map>

#include "platform/path_style.h"

namespace quarvel::platform {

namespace {

// The registry keeps a path's mutex while someone holds or waits for it.
struct registry {
  std::mutex mu;
  std::map<std::string, std::pair<std::shared_ptr<std::mutex>, int>> locks;
};

registry& reg() {
  static auto* r = new registry;  // never destroyed: locks may be taken during exit
  return *r;
}

}  // namespace

std::string PathLockKey(const std::string& path) {
  const PathStyle style = HostPathStyle();
  if (path.empty() || IsAbsPath(style, path)) return CleanPath(style, path);
  std::error_code ec;
  const std::u8string cwd = std::filesystem::current_path(ec).u8string();
  if (ec || cwd.empty()) return CleanPath(style, path);
  return JoinPath(style, {std::string(cwd.begin(), cwd.end()), path});
}

PathLock::PathLock(const std::string& path) : path_(PathLockKey(path)) {
  {
    std::lock_guard lk(reg().mu);
    auto& entry = reg().locks[path_];
    if (!entry.first) entry.first = std::make_shared<std::mutex>();
    ++entry.second;
    mu_ = entry.first;
  }
  // Taken outside the registry mutex, so waiting for one path does not hold up the others.
  mu_->lock();
}

PathLock::~PathLock() {
  mu_->unlock();
  std::lock_guard lk(reg().mu);
  auto it = reg().locks.find(path_);
  if (it != reg().locks.end() && --it->second.second == 0) reg().locks.erase(it);
}

}  // namespace quarvel::platform
