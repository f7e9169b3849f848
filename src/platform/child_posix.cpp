#ifndef _WIN32
// POSIX children on fork and exec: each child leads a new process group; every descriptor of
// the server above 2 is closed in the child; signal dispositions and the mask are reset. On
// Linux a child also gets the parent-death signal SIGKILL, so it ends when the server ends,
// however the server ends (a child launched after the server died exits at once).
//
// Linux sends the parent-death signal when the thread that forked the child ends, not only
// when the process does. Children are therefore forked on one thread of their own that lives
// as long as the process; the thread that starts a child waits for it there.

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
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
    if (auto st = native::ReadProcStat(p)) children[st->ppid].push_back({p, st->start});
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
      if (auto st = native::ReadProcStat(p)) out.push_back({p, st->start});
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
    auto st = native::ReadProcStat(f.pid);
    if (st && st->start == f.start) ::kill(f.pid, SIGKILL);
    return;
  }
  auto st = native::ReadProcStat(f.pid);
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
  native::RecordChildReaped(pid);
}

namespace {

struct launched {
  pid_t pid = 0;
  int err = 0;  // errno of the failed fork, set-up or exec
};

// The thread every child is forked on. It runs until the process exits: a child's parent-death
// signal follows the thread that forked it. Its state is never destroyed, so a child started
// while the process exits gets an error rather than a freed thread.
class forkThread {
 public:
  static forkThread& get() {
    static forkThread* t = new forkThread();
    return *t;
  }
  launched run(const std::function<launched()>& job) {
    pending p{&job, {}, false};
    std::unique_lock lk(mu_);
    if (stopped_) return {0, ECANCELED};
    jobs_.push_back(&p);
    cv_.notify_all();
    cv_.wait(lk, [&] { return p.done; });
    return p.result;
  }
  // Ends the thread once the children asked for are started, and joins it.
  void stop() {
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct pending {
    const std::function<launched()>* job;
    launched result;
    bool done = false;
  };
  forkThread() : thread_([this] { loop(); }) {}
  void loop() {
    // Signals are never handled here, so none can run between fork and exec in a child.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lk(mu_);
    while (true) {
      cv_.wait(lk, [&] { return !jobs_.empty() || stopped_; });
      if (jobs_.empty()) return;
      pending* p = jobs_.front();
      jobs_.pop_front();
      lk.unlock();
      launched r = (*p->job)();
      lk.lock();
      p->result = r;
      p->done = true;
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<pending*> jobs_;
  bool stopped_ = false;
  std::thread thread_;  // last: it runs loop() on the fields above
};

// Starts the thread with the program, so that it is there from the beginning rather than
// appearing with the first child, and joins it as the program exits.
struct forkThreadOwner {
  forkThreadOwner() { forkThread::get(); }
  ~forkThreadOwner() { forkThread::get().stop(); }
};
const forkThreadOwner forkThreadStarted;

launched launchOnForkThread(const std::function<launched()>& job) {
  return forkThread::get().run(job);
}

// In the child, between fork and exec: only async-signal-safe calls. A failure is reported
// through errFd as its errno and ends the child with 127.
[[noreturn]] void childFail(int errFd, int err) {
  while (::write(errFd, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Closes the descriptors first to last (last may be unbounded), by one system call where the
// kernel has it, else one by one up to the highest the limit allows.
void closeRange(unsigned first, unsigned last, int maxFd) {
  if (first > last) return;
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, first, last, 0) == 0) return;
#endif
  for (unsigned fd = first; fd <= last && fd <= static_cast<unsigned>(maxFd); ++fd) {
    ::close(static_cast<int>(fd));
  }
}

launched forkExec(const std::string& program, char* const* argv, char* const* envp,
                  const int (&stdio)[3], const char* dir) {
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return {0, errno};
  struct rlimit lim {};
  int maxFd = 65535;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
    maxFd = static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 1 << 20)) - 1;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    return {0, err};
  }
  if (pid == 0) {
    int errFd = errPipe[1];
    if (errFd < 3) errFd = ::fcntl(errFd, F_DUPFD_CLOEXEC, 3);
    if (errFd < 0) ::_exit(127);
    if (::setpgid(0, 0) != 0) childFail(errFd, errno);
#ifdef __linux__
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) childFail(errFd, errno);
    // The server may have died before the signal was armed: then nothing would send it.
    if (::getppid() != parent) ::_exit(127);
#else
    (void)parent;
#endif
    // Pipe ends among 0..2 move up first, so that putting one in place cannot close another.
    int src[3] = {stdio[0], stdio[1], stdio[2]};
    for (int& fd : src) {
      if (fd >= 0 && fd < 3) {
        fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (fd < 0) childFail(errFd, errno);
      }
    }
    for (int i = 0; i < 3; ++i) {
      int fd = src[i];
      if (fd < 0) {
        fd = ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        if (fd < 0) childFail(errFd, errno);
      }
      if (fd == i) {
        if (::fcntl(fd, F_SETFD, 0) != 0) childFail(errFd, errno);
      } else if (::dup2(fd, i) < 0) {
        childFail(errFd, errno);
      }
    }
    if (dir && ::chdir(dir) != 0) childFail(errFd, errno);
    if (errFd > 3) closeRange(3, static_cast<unsigned>(errFd) - 1, maxFd);
    closeRange(static_cast<unsigned>(errFd) + 1, ~0U, maxFd);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program.c_str(), argv, envp);
    childFail(errFd, errno);
  }
  ::close(errPipe[1]);
  // The group exists before Start returns, whichever of the two gets here first.
  (void)::setpgid(pid, pid);
  int err = 0;
  ssize_t n;
  do {
    n = ::read(errPipe[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(errPipe[0]);
  if (n <= 0) return {pid, 0};  // closed by the exec
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return {0, n == sizeof err && err != 0 ? err : ECHILD};
}

}  // namespace

namespace native {

#ifdef __linux__
std::optional<ProcStat> ReadProcStat(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return std::nullopt;
  // The name in parentheses may hold blanks and parentheses: fields follow the last ')'.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::string state, field;
  ProcStat st;
  rest >> state >> st.ppid >> st.group;
  if (!state.empty()) st.state = state[0];
  // Fields 6 to 21, then the start time (field 22).
  for (int i = 6; i <= 21 && rest >> field; ++i) {
  }
  if (!(rest >> st.start)) return std::nullopt;
  return st;
}
#endif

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

  int stdio[3];
  for (int i = 0; i < 3; ++i) {
    stdio[i] = s.childEnd[i] != kInvalidHandle ? static_cast<int>(s.childEnd[i]) : -1;
  }
  launched got = launchOnForkThread([&] {
    return forkExec(program, argv.data(), envArg, stdio,
                    opts.Dir.empty() ? nullptr : opts.Dir.c_str());
  });
  s.closeChildEnds();
  if (got.err != 0) return util::Fail(util::Error::FromErrno(got.err, "fork/exec", program));
  s.started = true;
  s.pid = got.pid;
  RecordChildStarted(got.pid);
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
