#ifndef _WIN32
// The process table from /proc (Linux): pid, parent and start time from /proc/<pid>/stat, the
// command line from /proc/<pid>/cmdline. A process that ends while the table is read is left
// out.

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/process_table.h"
#include "util/text.h"

namespace quarvel::platform {

namespace {

bool readWhole(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return !f.bad();
}

bool parseInt(std::string_view s, int64_t& v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

// The boot time in Unix seconds ("btime" of /proc/stat); 0 when unknown.
int64_t bootTime() {
  std::string stat;
  if (!readWhole("/proc/stat", stat)) return 0;
  for (std::string_view line : util::Split(stat, "\n")) {
    if (util::HasPrefix(line, "btime ")) {
      int64_t v = 0;
      if (parseInt(util::TrimSpace(line.substr(6)), v)) return v;
    }
  }
  return 0;
}

// Name, parent and start time (clock ticks after boot) from one stat line. The name sits in
// parentheses and may hold blanks and ")" itself, so the fields are counted from its last ")".
bool parseStat(std::string_view stat, std::string& name, int64_t& ppid, int64_t& startTicks) {
  size_t open = stat.find('(');
  size_t close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return false;
  name = std::string(stat.substr(open + 1, close - open - 1));
  std::vector<std::string_view> fields = util::Fields(stat.substr(close + 1));
  // fields[0] is the state (field 3 of the line), ppid field 4, starttime field 22.
  if (fields.size() < 20) return false;
  return parseInt(fields[1], ppid) && parseInt(fields[19], startTicks);
}

}  // namespace

util::Result<std::vector<ProcessRecord>> ListProcesses(util::ContextPtr ctx) {
#ifndef __linux__
  (void)ctx;
  return util::Fail("list processes: no process table on this system");
#else
  DIR* dir = opendir("/proc");
  if (dir == nullptr)
    return util::Fail(util::Wrap("list processes", util::Error::FromErrno(errno, "open", "/proc")));
  const int64_t boot = bootTime();
  const long ticks = sysconf(_SC_CLK_TCK);
  std::vector<ProcessRecord> out;
  while (dirent* e = readdir(dir)) {
    if (ctx && ctx->Done()) break;
    int64_t pid = 0;
    if (!parseInt(e->d_name, pid) || pid <= 0) continue;
    const std::string base = std::string("/proc/") + e->d_name;
    std::string stat;
    if (!readWhole(base + "/stat", stat)) continue;
    ProcessRecord rec;
    rec.PID = pid;
    int64_t start = 0;
    if (!parseStat(stat, rec.Name, rec.PPID, start)) continue;
    if (boot > 0 && ticks > 0) rec.Created = boot + start / ticks;
    std::string cmdline;
    if (readWhole(base + "/cmdline", cmdline) && !cmdline.empty()) {
      while (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
      for (char& c : cmdline) {
        if (c == '\0') c = ' ';
      }
      rec.Command = std::move(cmdline);
    }
    out.push_back(std::move(rec));
  }
  closedir(dir);
  if (ctx) {
    if (auto err = ctx->Err()) return util::Fail(util::Wrap("list processes", *err));
  }
  return out;
#endif
}

}  // namespace quarvel::platform

#endif  // _WIN32
