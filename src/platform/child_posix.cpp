#ifndef _WIN32
// POSIX children on posix_spawn: each child leads a new process group; every descriptor of the
// server above 2 is closed in the child; signal dispositions and the mask are reset.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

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
  if (ctx && ctxCallback) ctx->RemoveCallback(ctxCallback);
  for (NativeHandle h : childEnd) CloseNativeHandle(h);
  if (!started || reaped) return;
  pid_t p = pid;
  if (exited) {
    ::waitpid(p, nullptr, 0);  // a zombie kept for killGroup: collected at once
    return;
  }
  // Nobody waited: reap it in the background when it ends.
  std::thread([p] {
    while (::waitpid(p, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

void Child::State::killGroup() {
  std::lock_guard lk(mu);
  if (!started || reaped) return;
  // The leader is reaped only when this state goes away, so the group id cannot have been
  // taken by another process.
  ::kill(-pid, SIGKILL);
}

namespace native {

util::Status Spawn(Child::State& s, const std::string& program) {
  const ChildSpec& opts = s.opts;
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
