#ifndef _WIN32
// POSIX children on posix_spawn: each child leads a new process group; every descriptor of the
// server above 2 is closed in the child; signal dispositions and the mask are reset.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/child.h"
#include "platform/signals.h"
#include "util/quote.h"

extern char** environ;

namespace quarvel::platform {

const util::ErrorKind kErrExitStatus{"exit status"};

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

struct PipePair {
  int parent = -1;
  int child = -1;
};

util::Result<PipePair> makePipe(bool parentWrites) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return util::Fail(util::Error::FromErrno(errno, "pipe", ""));
  // fds[0] is the read end.
  if (parentWrites) return PipePair{fds[1], fds[0]};
  return PipePair{fds[0], fds[1]};
}

}  // namespace

struct Child::State {
  util::ContextPtr ctx;
  ChildSpec spec;

  std::mutex mu;
  std::condition_variable cv;
  PipePair pipes[3];
  bool wanted[3] = {false, false, false};
  bool started = false;
  pid_t pid = 0;
  bool waiting = false;  // a thread is in waitid
  bool exited = false;   // the exit status is known (the zombie is kept until reaped)
  bool reaped = false;
  int exitCode = 0;
  std::optional<util::Error> waitErr;
  uint64_t ctxCallback = 0;

  ~State() {
    if (ctx && ctxCallback) ctx->RemoveCallback(ctxCallback);
    for (auto& p : pipes) {
      if (p.child >= 0) ::close(p.child);
      if (p.parent >= 0) ::close(p.parent);  // pipes never handed out
    }
    if (!started || reaped) return;
    if (exited) {
      ::waitpid(pid, nullptr, 0);
      return;
    }
    // Nobody waited: reap it in the background when it ends.
    pid_t p = pid;
    std::thread([p] {
      while (::waitpid(p, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }

  void killGroup() {
    std::lock_guard lk(mu);
    if (!started || reaped) return;
    // The leader is not reaped before this object goes away, so the group id cannot have been
    // reused by another process.
    ::kill(-pid, SIGKILL);
  }
};

Child::Child(util::ContextPtr ctx, ChildSpec spec) : st_(std::make_shared<State>()) {
  st_->ctx = std::move(ctx);
  st_->spec = std::move(spec);
}

Child::~Child() = default;

ChildSpec& Child::Spec() {
  return st_->spec;
}
const ChildSpec& Child::Spec() const {
  return st_->spec;
}

util::Result<std::shared_ptr<PipeWriter>> Child::StdinPipe() {
  std::lock_guard lk(st_->mu);
  if (st_->started) return util::Fail("exec: StdinPipe after process started");
  if (st_->wanted[0]) return util::Fail("exec: Stdin already set");
  auto p = makePipe(true);
  if (!p) return util::Fail(p.error());
  st_->wanted[0] = true;
  st_->pipes[0].child = p->child;
  return std::make_shared<PipeWriter>(p->parent);
}

util::Result<std::shared_ptr<PipeReader>> Child::StdoutPipe() {
  std::lock_guard lk(st_->mu);
  if (st_->started) return util::Fail("exec: StdoutPipe after process started");
  if (st_->wanted[1]) return util::Fail("exec: Stdout already set");
  auto p = makePipe(false);
  if (!p) return util::Fail(p.error());
  st_->wanted[1] = true;
  st_->pipes[1].child = p->child;
  return std::make_shared<PipeReader>(p->parent);
}

util::Result<std::shared_ptr<PipeReader>> Child::StderrPipe() {
  std::lock_guard lk(st_->mu);
  if (st_->started) return util::Fail("exec: StderrPipe after process started");
  if (st_->wanted[2]) return util::Fail("exec: Stderr already set");
  auto p = makePipe(false);
  if (!p) return util::Fail(p.error());
  st_->wanted[2] = true;
  st_->pipes[2].child = p->child;
  return std::make_shared<PipeReader>(p->parent);
}

util::Status Child::Start() {
  IgnoreSigpipe();
  State& s = *st_;
  std::unique_lock lk(s.mu);
  if (s.started) return util::Fail("exec: already started");
  if (s.ctx) {
    if (auto err = s.ctx->Err()) return util::Fail(*err);
  }
  const ChildSpec& spec = s.spec;
  std::string program = spec.Path;
  if (program.find('/') == std::string::npos) {
    auto found = LookPath(program);
    if (!found) return util::Fail(found.error());
    program = *found;
  }
  if (!spec.Dir.empty()) {
    struct stat st {};
    if (::stat(spec.Dir.c_str(), &st) != 0) {
      return util::Fail(util::Error::FromErrno(errno, "chdir", spec.Dir));
    }
    if (!S_ISDIR(st.st_mode)) return util::Fail(util::Error::FromErrno(ENOTDIR, "chdir", spec.Dir));
  }

  std::vector<std::string> argvStore;
  argvStore.push_back(spec.Path);
  argvStore.insert(argvStore.end(), spec.Args.begin(), spec.Args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  std::vector<char*> envp;
  char** envArg = environ;
  if (spec.Env) {
    envStore = *spec.Env;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    envArg = envp.data();
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int i = 0; i < 3; ++i) {
    if (s.wanted[i]) {
      posix_spawn_file_actions_adddup2(&fa, s.pipes[i].child, i);
    } else {
      posix_spawn_file_actions_addopen(&fa, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!spec.Dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec.Dir.c_str());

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
  for (auto& p : s.pipes) {
    if (p.child >= 0) ::close(p.child);
    p.child = -1;
  }
  if (rc != 0) return util::Fail(util::Error::FromErrno(rc, "fork/exec", program));
  s.started = true;
  s.pid = pid;
  lk.unlock();

  if (s.ctx) {
    std::weak_ptr<State> weak = st_;
    uint64_t id = s.ctx->OnDone([weak] {
      if (auto st = weak.lock()) st->killGroup();
    });
    std::lock_guard relock(s.mu);
    s.ctxCallback = id;
  }
  return util::Ok();
}

util::Status Child::Wait() {
  State& s = *st_;
  std::unique_lock lk(s.mu);
  if (!s.started) return util::Fail("exec: not started");
  if (s.waiting) s.cv.wait(lk, [&] { return s.exited; });
  if (!s.exited) {
    s.waiting = true;
    pid_t pid = s.pid;
    lk.unlock();
    siginfo_t info{};
    int rc;
    do {
      // WNOWAIT keeps the zombie, and with it the process group id, until this object goes:
      // a later Kill can never reach an unrelated group.
      rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    int err = errno;
    lk.lock();
    s.waiting = false;
    s.exited = true;
    if (rc < 0) {
      s.exitCode = -1;
      s.waitErr = util::Error::FromErrno(err, "wait", "");
    } else if (info.si_code == CLD_EXITED) {
      s.exitCode = info.si_status;
      if (info.si_status != 0) {
        s.waitErr = util::Error("exit status " + std::to_string(info.si_status), &kErrExitStatus);
      }
    } else {
      s.exitCode = -1;
      s.waitErr = util::Error("signal: " + signalName(info.si_status), &kErrExitStatus);
    }
    s.cv.notify_all();
  }
  if (s.waitErr) return util::Fail(*s.waitErr);
  return util::Ok();
}

util::Status Child::Kill() {
  {
    std::lock_guard lk(st_->mu);
    if (!st_->started) return util::Fail("exec: not started");
  }
  st_->killGroup();
  return util::Ok();
}

bool Child::Started() const {
  std::lock_guard lk(st_->mu);
  return st_->started;
}

int Child::Pid() const {
  std::lock_guard lk(st_->mu);
  return static_cast<int>(st_->pid);
}

std::optional<int> Child::ExitCode() const {
  std::lock_guard lk(st_->mu);
  if (!st_->exited) return std::nullopt;
  return st_->exitCode;
}

}  // namespace quarvel::platform
#endif
