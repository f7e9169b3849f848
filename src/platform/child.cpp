/*
 * Starts a child process, hands out the parent's ends of its pipes, and waits for, kills and
 * finally reaps it. The working data sits in a shared State behind one mutex, which the context's
 * callback can reach without keeping it alive. Pipes must be asked for before Start; after it, one
 * Wait collects the exit and later ones return the stored result. Close ends a started child by
 * removing the callback, killing, waiting and reaping, in that order.
 */
#include "platform/child.h"

#include "platform/child_state.h"
#include "platform/pipe_native.h"
#include "platform/signals.h"

namespace quarvel::platform {

const util::ErrorKind kErrExitStatus{"exit status"};

Child::Child(util::ContextPtr ctx, ChildOptions opts) : st_(std::make_shared<State>()) {
  st_->ctx = std::move(ctx);
  st_->opts = std::move(opts);
}

Child::~Child() {
  Close();
}

// Leaves the source without a State, which Close takes as nothing to do.
Child::Child(Child&& other) noexcept : st_(std::move(other.st_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Close();
    st_ = std::move(other.st_);
  }
  return *this;
}

void Child::State::closeChildEnds() {
  for (NativeHandle& h : childEnd) {
    CloseNativeHandle(h);
    h = kInvalidHandle;
  }
}

ChildOptions& Child::Options() {
  return st_->opts;
}
const ChildOptions& Child::Options() const {
  return st_->opts;
}

namespace {

const char* kStreamNames[3] = {"Stdin", "Stdout", "Stderr"};

util::Result<NativeHandle> openPipe(Child::State& s, int stream) {
  std::lock_guard lk(s.mu);
  if (s.started) {
    return util::Fail(std::string("exec: ") + kStreamNames[stream] + "Pipe after process started");
  }
  if (s.childEnd[stream] != kInvalidHandle) {
    return util::Fail(std::string("exec: ") + kStreamNames[stream] + " already set");
  }
  // Standard input alone runs towards the child, so its pipe is made the other way round from
  // those of the two outputs.
  QUARVEL_TRY_ASSIGN(auto ends, native::MakePipe(stream == 0));
  s.childEnd[stream] = ends.child;
  s.pipeID[stream] = native::PipeID(ends.child);
  return ends.parent;
}

// The system takes these texts up to their first zero byte, so a NUL would silently start a
// shortened command.
std::optional<std::string> nulByteField(const ChildOptions& opts) {
  auto holds = [](std::string_view v) { return v.find('\0') != std::string_view::npos; };
  if (holds(opts.Path)) return "exec: the program name holds a NUL byte";
  for (size_t i = 0; i < opts.Args.size(); ++i) {
    if (holds(opts.Args[i])) return "exec: argument " + std::to_string(i + 1) + " holds a NUL byte";
  }
  if (opts.Env) {
    for (size_t i = 0; i < opts.Env->size(); ++i) {
      if (holds((*opts.Env)[i])) {
        return "exec: environment entry " + std::to_string(i + 1) + " holds a NUL byte";
      }
    }
  }
  if (holds(opts.Dir)) return "exec: the working directory holds a NUL byte";
  return std::nullopt;
}

bool hasPathSeparator(const std::string& program) {
#ifdef _WIN32
  return program.find_first_of("/\\") != std::string::npos ||
         (program.size() >= 2 && program[1] == ':');
#else
  return program.find('/') != std::string::npos;
#endif
}

}  // namespace

util::Result<std::shared_ptr<PipeWriter>> Child::StdinPipe() {
  QUARVEL_TRY_ASSIGN(auto h, openPipe(*st_, 0));
  return std::make_shared<PipeWriter>(h);
}

util::Result<std::shared_ptr<PipeReader>> Child::StdoutPipe() {
  QUARVEL_TRY_ASSIGN(auto h, openPipe(*st_, 1));
  return std::make_shared<PipeReader>(h);
}

util::Result<std::shared_ptr<PipeReader>> Child::StderrPipe() {
  QUARVEL_TRY_ASSIGN(auto h, openPipe(*st_, 2));
  return std::make_shared<PipeReader>(h);
}

util::Status Child::Start() {
  IgnoreSigpipe();
  State& s = *st_;
  {
    std::lock_guard lk(s.mu);
    if (s.started) return util::Fail("exec: already started");
    if (s.ctx) {
      if (auto err = s.ctx->Err()) return util::Fail(*err);
    }
    if (auto bad = nulByteField(s.opts)) {
      s.closeChildEnds();
      return util::Fail(*bad);
    }
    std::string program = s.opts.Path;
    // Only a bare name is looked up; one with a separator, such as "./tool", goes to Spawn as it
    // is.
    if (!hasPathSeparator(program)) {
      QUARVEL_TRY_ASSIGN(auto found, LookPath(program));
      program = found;
    }
    if (auto st = native::Spawn(s, program); !st) return st;
  }
  if (s.ctx) {
    // Registered after the lock is released, since the callback takes it too. The weak pointer
    // keeps a pending callback from holding the State alive once the Child is gone.
    std::weak_ptr<State> weak = st_;
    uint64_t id = s.ctx->OnDone([weak] {
      if (auto st = weak.lock()) st->killTree(false);
    });
    std::lock_guard lk(s.mu);
    s.ctxCallback = id;
  }
  return util::Ok();
}

util::Status Child::Wait() {
  State& s = *st_;
  std::unique_lock lk(s.mu);
  if (!s.started) return util::Fail("exec: not started");
  // A second caller sleeps here until the first has stored the result, so AwaitExit never runs
  // twice at once. A caller that comes after the exit skips both steps and returns the same
  // result.
  if (s.waiting) s.cv.wait(lk, [&] { return s.exited; });
  if (!s.exited) {
    s.waiting = true;
    // The child may run for long, so the lock is given up and Kill, Pid or the context's callback
    // can go on meanwhile.
    lk.unlock();
    native::ExitResult r = native::AwaitExit(s);
    lk.lock();
    s.waiting = false;
    s.exited = true;
    s.exitCode = r.code;
    s.waitErr = std::move(r.err);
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
  // Called with the lock released, because killTree takes it itself.
  st_->killTree(false);
  return util::Ok();
}

util::Status Child::KillTree() {
  {
    std::lock_guard lk(st_->mu);
    if (!st_->started) return util::Fail("exec: not started");
  }
  st_->killTree(true);
  return util::Ok();
}

// The one way a child ends for good: the whole group at once, then the wait, then the reap.
void Child::Close() {
  if (!st_) return;
  State& s = *st_;
  uint64_t callback = 0;
  {
    std::lock_guard lk(s.mu);
    if (!s.started) return;
    // Taking the id under the lock leaves zero behind, so a repeated Close does not remove the
    // callback again.
    std::swap(callback, s.ctxCallback);
  }
  // Outside the lock: removing waits for a callback that is running, and it takes the lock.
  if (callback && s.ctx) s.ctx->RemoveCallback(callback);
  // The kill comes first, or the wait would last as long as the child chose to run.
  s.killTree(false);
  (void)Wait();
  s.reap();
}

bool Child::Started() const {
  std::lock_guard lk(st_->mu);
  return st_->started;
}

int Child::Pid() const {
  std::lock_guard lk(st_->mu);
  return st_->pid;
}

std::optional<int> Child::ExitCode() const {
  std::lock_guard lk(st_->mu);
  // Empty until a Wait has collected the exit, even if the process has already ended.
  if (!st_->exited) return std::nullopt;
  return st_->exitCode;
}

}  // namespace quarvel::platform
