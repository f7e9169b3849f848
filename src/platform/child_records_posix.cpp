#ifndef _WIN32
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/child_records.h"
#include "platform/child_state.h"

namespace quarvel::platform {

namespace {

#ifdef __linux__
struct recordedChild {
  int pid = 0;
  int group = 0;
  unsigned long long start = 0;  // 0 until read from /proc
};

// The children of this process, and the file they are written to once recording began. Never
// destroyed: children may still be reaped while the process exits.
struct recorder {
  std::mutex mu;
  std::string file;
  std::vector<recordedChild> children;
};

recorder& theRecorder() {
  static recorder* r = new recorder();
  return *r;
}

std::string bootID() {
  std::ifstream f("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(f, id);
  return id;
}

unsigned long long startOf(int pid) {
  auto st = native::ReadProcStat(pid);
  return st ? st->start : 0;
}

// Rewrites the file through a temporary one and a rename; removes it when no child is left.
util::Status writeLocked(recorder& r) {
  if (r.file.empty()) return util::Ok();
  std::error_code ec;
  if (r.children.empty()) {
    std::filesystem::remove(r.file, ec);
    return util::Ok();
  }
  std::ostringstream out;
  out << "server " << ::getpid() << ' ' << startOf(::getpid()) << ' ' << bootID() << '\n';
  for (recordedChild& c : r.children) {
    if (c.start == 0) c.start = startOf(c.pid);
    out << "child " << c.pid << ' ' << c.group << ' ' << c.start << '\n';
  }
  const std::string tmp = r.file + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << out.str();
    f.close();
    if (!f) return util::Fail(util::Error::FromErrno(errno ? errno : EIO, "write", tmp));
  }
  std::filesystem::rename(tmp, r.file, ec);
  if (ec) return util::Fail("rename " + tmp + ": " + ec.message());
  return util::Ok();
}

struct recordFile {
  int owner = 0;
  unsigned long long ownerStart = 0;
  std::string boot;
  std::vector<recordedChild> children;
};

std::optional<recordFile> readRecord(const std::filesystem::path& path) {
  std::ifstream f(path);
  std::string line;
  if (!std::getline(f, line)) return std::nullopt;
  recordFile rec;
  {
    std::istringstream head(line);
    std::string word;
    if (!(head >> word >> rec.owner >> rec.ownerStart >> rec.boot) || word != "server")
      return std::nullopt;
  }
  while (std::getline(f, line)) {
    std::istringstream row(line);
    std::string word;
    recordedChild c;
    if (!(row >> word >> c.pid >> c.group >> c.start) || word != "child" || c.pid <= 0 ||
        c.group <= 0)
      return std::nullopt;
    rec.children.push_back(c);
  }
  return rec;
}

// Ends a recorded child and its group unless its pid has gone to another process since. While
// a process is in the group, the number cannot be given to a new process, so a group whose
// leader is gone is still the child's.
bool endLeftover(const recordedChild& c) {
  auto st = native::ReadProcStat(c.pid);
  if (st && st->start != c.start) return false;
  bool signalled = false;
  if (st) signalled = ::kill(c.pid, SIGKILL) == 0;
  signalled = ::kill(-c.group, SIGKILL) == 0 || signalled;
  return signalled;
}
#endif

}  // namespace

namespace native {

void RecordChildStarted(int pid) {
#ifdef __linux__
  recorder& r = theRecorder();
  std::lock_guard lk(r.mu);
  r.children.push_back({pid, pid, 0});
  (void)writeLocked(r);
#else
  (void)pid;
#endif
}

void RecordChildReaped(int pid) {
#ifdef __linux__
  recorder& r = theRecorder();
  std::lock_guard lk(r.mu);
  auto it = std::find_if(r.children.begin(), r.children.end(),
                         [&](const recordedChild& c) { return c.pid == pid; });
  if (it == r.children.end()) return;
  r.children.erase(it);
  (void)writeLocked(r);
#else
  (void)pid;
#endif
}

}  // namespace native

util::Status RecordChildrenIn(const std::string& dir) {
#ifdef __linux__
  recorder& r = theRecorder();
  std::lock_guard lk(r.mu);
  if (dir.empty()) {
    r.file.clear();
    return util::Ok();
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return util::Fail("record children: create " + dir + ": " + ec.message());
  r.file = (std::filesystem::path(dir) / (std::to_string(::getpid()) + ".txt")).string();
  if (auto st = writeLocked(r); !st) return util::Fail(util::Wrap("record children", st.error()));
#else
  (void)dir;
#endif
  return util::Ok();
}

util::Result<std::vector<LeftoverChild>> EndLeftoverChildren(const std::string& dir) {
  std::vector<LeftoverChild> ended;
#ifdef __linux__
  std::error_code ec;
  std::filesystem::directory_iterator entries(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return ended;
    return util::Fail("end leftover children: read " + dir + ": " + ec.message());
  }
  const std::string boot = bootID();
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".txt")) continue;
    const std::string stem = name.substr(0, name.size() - 4);
    if (stem.empty() || stem.find_first_not_of("0123456789") != std::string::npos) continue;
    auto rec = readRecord(entry.path());
    if (rec && rec->owner == ::getpid() && rec->ownerStart == startOf(::getpid())) continue;
    if (rec && rec->boot == boot) {
      auto owner = native::ReadProcStat(rec->owner);
      // That server still runs (a zombie does not: it waits only for its parent to reap it).
      if (owner && owner->start == rec->ownerStart && owner->state != 'Z' && owner->state != 'X')
        continue;
      for (const recordedChild& c : rec->children) {
        if (endLeftover(c)) ended.push_back({c.pid, c.group});
      }
    }
    // Done with, from before the last boot, or not a record this code wrote.
    std::filesystem::remove(entry.path(), ec);
  }
#else
  (void)dir;
#endif
  return ended;
}

}  // namespace quarvel::platform
#endif
