#ifndef _WIN32
// POSIX children on posix_spawn: each child leads a new process group; every descriptor of the
// server above 2 is closed in the child; signal dispositions and the mask are reset.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "platform/child_state.h"

extern char** environ;

namespace quarvel::platform {

namespace {

std::string signalName(int sig) {
  switch (sig) {
    case SIGKILL:
      return "killed";
    case SIGTERM:
      return "terminated";
    case SIGINT:
      return "interrupt";
    case SIGHUP:
      return "hangup";
    case SIGQUIT:
      return "quit";
    case SIGABRT:
      return "aborted";
    case SIGSEGV:
      return "segmentation fault";
    case SIGPIPE:
      return "broken pipe";
    default:
      break;
  }
  const char* s = strsignal(sig);
  std::string out = s ? s : "signal " + std::to_string(sig);
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z') out[0] = static_cast<char>(out[0] + 32);
  return out;
}

}  // namespace

Child::State::~State() {
  for (NativeHandle h : childEnd) CloseNativeHandle(h);
}

namespace {

#ifdef __linux__
struct ProcStat {
  pid_t ppid = 0;
  unsigned long long start = 0;  // start time since boot, in clock ticks
};

// The parent and start time of a process from /proc/<pid>/stat.
std::optional<ProcStat> readStat(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return std::nullopt;
  // The name in parentheses may hold blanks and parentheses: fields follow the last ')'.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::string state, field;
  ProcStat st;
  rest >> state >> st.ppid;
  // Fields 5 to 21, then the start time (field 22).
  for (int i = 5; i <= 21 && rest >> field; ++i) {
  }
  if (!(rest >> st.start)) return std::nullopt;
  return st;
}

// Every pid listed in /proc.
std::vector<pid_t> allPids() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

struct Found {
  pid_t pid;
  unsigned long long start;
};

// The processes whose chain of parents leads to root.
std::vector<Found> descendantsOf(pid_t root) {
  std::unordered_map<pid_t, std::vector<Found>> children;
  for (pid_t p : allPids()) {
    if (auto st = readStat(p)) children[st->ppid].push_back({p, st->start});
  }
  std::vector<Found> out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    auto it = children.find(p);
    if (it == children.end()) continue;
    for (const Found& c : it->second) {
      out.push_back(c);
      todo.push_back(c.pid);
    }
  }
  return out;
}

// The processes other than this one that hold one of the pipes.
std::vector<Found> pipeHoldersOf(const uint64_t (&ids)[3]) {
  std::vector<std::string> links;
  for (uint64_t id : ids) {
    if (id != 0) links.push_back("pipe:[" + std::to_string(id) + "]");
  }
  std::vector<Found> out;
  if (links.empty()) return out;
  const pid_t self = ::getpid();
  for (pid_t p : allPids()) {
    if (p == self) continue;
    std::error_code ec;
    std::filesystem::directory_iterator fds("/proc/" + std::to_string(p) + "/fd", ec);
    if (ec) continue;
    for (const auto& fd : fds) {
      auto target = std::filesystem::read_symlink(fd.path(), ec);
      if (ec) continue;
      if (std::find(links.begin(), links.end(), target.string()) == links.end()) continue;
      if (auto st = readStat(p)) out.push_back({p, st->start});
      break;
    }
  }
  return out;
}

// Kills a process found by a scan unless its pid has since gone to another process: a pidfd
// pins the process, and its start time shows it is still the one that was found.
void killFound(const Found& f) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, f.pid, 0));
  if (pidfd < 0) {
    if (errno != ENOSYS) return;  // already gone
    auto st = readStat(f.pid);
    if (st && st->start == f.start) ::kill(f.pid, SIGKILL);
    return;
  }
  auto st = readStat(f.pid);
  if (st && st->start == f.start) ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  ::close(pidfd);
}
#endif

}  // namespace

void Child::State::killTree(bool pipeHolders) {
  pid_t leader;
  bool running;
  uint64_t ids[3];
  {
    std::lock_guard lk(mu);
    if (!started || reaped) return;
    leader = pid;
    running = !exited;
    std::copy(std::begin(pipeID), std::end(pipeID), ids);
  }
#ifdef __linux__
  // Found before the kill: once their parents die, they hang from init and cannot be told apart.
  std::vector<Found> left;
  if (running) left = descendantsOf(leader);
#endif
  // The leader is reaped only after the last kill, so the group id cannot have been taken by
  // another process.
  ::kill(-leader, SIGKILL);
#ifdef __linux__
  for (const Found& f : left) killFound(f);
  if (pipeHolders) {
    for (const Found& f : pipeHoldersOf(ids)) killFound(f);
  }
#else
  (void)running;
  (void)pipeHolders;
  (void)ids;
#endif
}

void Child::State::reap() {
  std::lock_guard lk(mu);
  if (!started || reaped || !exited) return;
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  reaped = true;
}

namespace native {

util::Status Spawn(Child::State& s, const std::string& program) {
  const ChildOptions& opts = s.opts;
  if (!opts.Dir.empty()) {
    struct stat st {};
    int err = ::stat(opts.Dir.c_str(), &st) != 0 ? errno : !S_ISDIR(st.st_mode) ? ENOTDIR : 0;
    if (err != 0) {
      s.closeChildEnds();
      return util::Fail(util::Error::FromErrno(err, "chdir", opts.Dir));
    }
  }

  std::vector<std::string> argvStore;
  argvStore.push_back(opts.Path);
  argvStore.insert(argvStore.end(), opts.Args.begin(), opts.Args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  std::vector<char*> envp;
  char** envArg = environ;
  if (opts.Env) {
    envStore = *opts.Env;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    envArg = envp.data();
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int i = 0; i < 3; ++i) {
    if (s.childEnd[i] != kInvalidHandle) {
      posix_spawn_file_actions_adddup2(&fa, static_cast<int>(s.childEnd[i]), i);
    } else {
      posix_spawn_file_actions_addopen(&fa, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!opts.Dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.Dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envArg);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  s.closeChildEnds();
  if (rc != 0) return util::Fail(util::Error::FromErrno(rc, "fork/exec", program));
  s.started = true;
  s.pid = pid;
  return util::Ok();
}

ExitResult AwaitExit(Child::State& s) {
  pid_t pid;
  {
    std::lock_guard lk(s.mu);
    pid = s.pid;
  }
  siginfo_t info{};
  int rc;
  do {
    // WNOWAIT keeps the zombie, and with it the process group id, until the state goes: a
    // later kill of the group can never reach an unrelated one.
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  ExitResult r;
  if (rc < 0) {
    r.err = util::Error::FromErrno(errno, "wait", "");
  } else if (info.si_code == CLD_EXITED) {
    r.code = info.si_status;
    if (r.code != 0) r.err = util::Error("exit status " + std::to_string(r.code), &kErrExitStatus);
  } else {
    r.err = util::Error("signal: " + signalName(info.si_status), &kErrExitStatus);
  }
  return r;
}

}  // namespace native
}  // namespace quarvel::platform
#endif
