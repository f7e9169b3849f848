/*
 * Runs a command as a child process and turns its output into events. Run picks a path by the
 * shape of the command: a plain child, Claude Code resumed as text, Claude's JSON stream, or a
 * Codex session started at once or by the first input. Each path publishes its child, writer and
 * closers in fields under mu, and clearGeneration takes them out again at the end. Write and
 * WritePermissionResponse copy these fields under the lock and write after releasing it. Close
 * sets its flags under the lock, then cancels, closes and kills; the run's own path reports the
 * exit.
 */
#include "engine/pty_engine.h"

#include <condition_variable>
#include <filesystem>

#include "engine/claude_control.h"
#include "engine/claude_stream_reader.h"
#include "engine/claude_stream_writer.h"
#include "engine/claude_transcript.h"
#include "engine/command_builders.h"
#include "engine/command_line.h"
#include "engine/interactive.h"
#include "engine/output_pump.h"
#include "engine/pty_helpers.h"
#include "logx/logx.h"
#include "platform/fs.h"
#include "protocol/run_events.h"
#include "protocol/session_events.h"
#include "util/duration.h"
#include "util/log_preview.h"
#include "util/quote.h"
#include "util/text.h"
#include "util/thread_name.h"

namespace quarvel::engine {

namespace {

using namespace std::chrono_literals;

template <class R>
void emit(const EventSink& sink, R record) {
  sendEvent(sink, protocol::MakeEvent(std::move(record)));
}

// Sends the event with the given runtime details applied, for events that must carry more than
// their constructor takes.
void emitWithMeta(const EventSink& sink, protocol::EventPtr ev, const protocol::RuntimeMeta& meta) {
  sendEvent(sink, protocol::ApplyRuntimeMeta(ev, meta));
}

// Runs a function when the scope ends.
class scopeExit {
 public:
  explicit scopeExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~scopeExit() {
    if (fn_) fn_();
  }
  // Copying is off because each copy would run the function again. Several of these in one
  // function run in reverse order of declaration, which the run paths below rely on.
  scopeExit(const scopeExit&) = delete;
  scopeExit& operator=(const scopeExit&) = delete;

 private:
  std::function<void()> fn_;
};

// The end of a child, as every path reports it. execID empty: no execution log events.
util::Status reportChildExit(const util::Status& waited, const platform::Child& child,
                             bool suppressed, const std::string& sid, const EventSink& sink,
                             const std::string& execID) {
  // Does nothing without an execution id, so callers need not test for one. The code it gets is
  // the child's exit code, 0 for a normal end, or -1 when no code is known.
  auto execLog = [&](int64_t code) {
    if (!execID.empty()) {
      sendEvent(sink, protocol::MakeExecutionLogEvent(sid, execID, "", "", "finished", code));
    }
  };
  // A child that exits with 3 gives the message "command exited with code 3", an execution log
  // with code 3, and then the closed event. Failures that are not an exit status keep their own
  // message and the code -1.
  if (!waited && !suppressed) {
    int64_t code = -1;
    std::string message = waited.error().Message();
    if (waited.error().Is(platform::kErrExitStatus)) {
      code = child.ExitCode().value_or(-1);
      message = "command exited with code " + std::to_string(code);
    }
    execLog(code);
    emit(sink, protocol::NewErrorEvent(sid, message, ""));
    emit(sink, protocol::NewSessionStateEvent(sid, "closed", "command finished with error"));
    return waited;
  }
  // An error after Close also ends here, as suppressed is then true: the stop was asked for, so
  // the run counts as finished with code 0 and returns Ok.
  execLog(0);
  emit(sink, protocol::NewSessionStateEvent(sid, "closed", "command finished"));
  return util::Ok();
}

// The message is searched too, for errors that say "broken pipe" in their text without matching
// the error kind.
bool isBrokenPipe(const util::Error& err) {
  return err.Is(util::kErrBrokenPipe) ||
         util::Contains(util::ToLower(err.Message()), "broken pipe");
}

// The placeholder input writer of a lazy Codex run: the first input starts Codex.
class claudeShellOnceWriter final : public platform::WriteCloser {
 public:
  // The runner is held by a bare pointer: it owns this writer through its own writer field, and a
  // shared pointer back would keep both alive.
  explicit claudeShellOnceWriter(PtyRunner* runner) : runner_(runner) {}
  util::Result<size_t> Write(std::string_view data) override;
  util::Status Close() override { return util::Ok(); }
  // Must be called before the writer is published in the runner, since no lock guards these
  // fields.
  void setRequest(ExecRequest req, std::string cwd, EventSink sink) {
    req_ = std::move(req);
    cwd_ = std::move(cwd);
    sink_ = std::move(sink);
  }

 private:
  PtyRunner* runner_;
  ExecRequest req_;
  std::string cwd_;
  EventSink sink_;
};

util::Result<size_t> claudeShellOnceWriter::Write(std::string_view data) {
  if (!runner_) return util::Fail("no runner");
  logx::Info("pty",
             "lazy shell writer received input: sessionID={} cwd={} permissionMode={} "
             "resumeSessionID={} preview={}",
             req_.SessionID, util::Quote(cwd_), util::Quote(runner_->currentPermissionMode()),
             util::Quote(runner_->ClaudeSessionID()),
             util::Quote(util::InputLogPreview(req_.SessionID, data)));
  QUARVEL_TRY(runner_->startCodexAppServerOnFirstInput(cwd_, sink_, data, req_));
  // Success counts as all bytes taken. That includes blank input, for which the start function
  // returns Ok without starting anything.
  return data.size();
}

// A run whose input goes to a program reading text (a plain child, Claude Code's resumed text
// mode): what the user types there may answer a password prompt, so only its size is logged.
bool isTextProgramRun(const ExecRequest& req) {
  // An empty command counts as a text program too, so when the runner does not know what it is
  // writing to, the input itself stays out of the log.
  return req.Command.empty() || !isAICommandName(req.Command) ||
         shouldUseClaudeResumeInteractive(req.Command);
}

}  // namespace

// ---- small helpers ---------------------------------------------------------------------------

std::shared_ptr<platform::Closer> multiCloser(
    std::vector<std::shared_ptr<platform::Closer>> closers) {
  // Null entries are dropped, and with none left the result is null, so a caller must test it
  // before closing.
  std::erase(closers, nullptr);
  if (closers.empty()) return nullptr;
  return std::make_shared<closeFunc>([closers = std::move(closers)]() -> util::Status {
    util::Status first = util::Ok();
    for (const auto& c : closers) {
      auto st = c->Close();
      // A status is true when it is Ok, so this keeps the first failure only. The loop goes on
      // after a failure, so the remaining closers still run.
      if (!st && first) first = st;
    }
    return first;
  });
}

// Waits until a context is done or the delay is over and returns the index of that context, or -1
// for the delay. With a 5 ms delay and {done, ctx}, the result is 0 when done ends first, 1 for
// ctx, and -1 after 5 ms. Null contexts are skipped but keep their place in the count. Without a
// delay and without a context that ends, it waits forever.
int waitFirst(const util::Clock& clock, std::optional<std::chrono::nanoseconds> delay,
              std::initializer_list<util::ContextPtr> ctxs, const std::function<void()>& armed) {
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    // -2 means that nothing has fired yet; it must differ from the -1 of the timer and from every
    // index.
    int which = -2;
  };
  // The callbacks share ownership of the state, so one that still runs while this function returns
  // does not touch a dead stack frame.
  auto st = std::make_shared<state>();
  int i = 0;
  for (const auto& c : ctxs) {
    // Contexts that are already done are found before anything is registered. The lower index
    // wins, so the order of the list decides which of two ended contexts the caller sees.
    if (c && c->Done()) return i;
    ++i;
  }
  auto fire = [st](int which) {
    std::lock_guard lk(st->mu);
    // The first one to fire fixes the result; later ones leave it alone.
    if (st->which == -2) st->which = which;
    st->cv.notify_all();
  };
  std::vector<std::pair<util::ContextPtr, uint64_t>> callbacks;
  i = 0;
  for (const auto& c : ctxs) {
    if (c) callbacks.emplace_back(c, c->OnDone([fire, i] { fire(i); }));
    ++i;
  }
  std::optional<util::TimerService::TimerId> timer;
  if (delay) timer = clock.Timers().After(*delay, [fire] { fire(-1); });
  // Called once the callbacks and the timer are in place, and only if no context was done at the
  // start.
  if (armed) armed();
  int which;
  {
    std::unique_lock lk(st->mu);
    st->cv.wait(lk, [&] { return st->which != -2; });
    which = st->which;
  }
  // Whatever did not fire is taken back, or a long-lived context would collect one dead callback
  // for each wait.
  if (timer) (void)clock.Timers().Stop(*timer);
  for (auto& [c, id] : callbacks) (void)c->RemoveCallback(id);
  return which;
}

// ---- construction, tasks ---------------------------------------------------------------------

std::shared_ptr<PtyRunner> NewPtyRunner() {
  return std::make_shared<PtyRunner>();
}

PtyRunner::PtyRunner(PtyRunnerTimings timings) : timings_(std::move(timings)) {}

PtyRunner::~PtyRunner() {
  (void)Close();
  std::function<void()> watchdog;
  std::shared_ptr<codexAppSession> session;
  {
    std::lock_guard lk(mu);
    // Both are taken out under the lock and called after it, because closing a session or a
    // watchdog may wake tasks that want mu.
    watchdog.swap(stallWatchdogCancel);
    session.swap(codexSession);
  }
  if (watchdog) watchdog();
  if (session) session->Close();
  std::list<task> all;
  {
    std::lock_guard lk(tasksMu);
    all.swap(tasks);
  }
  // Close, the watchdog's cancel and the session's close came first, so the tasks have been told
  // to end. The joins run without tasksMu, since a task may need it: the Claude stream task calls
  // spawn through startStallWatchdog.
  for (auto& t : all) t.thread.join();
  // The session's own tasks call back into this runner: it goes before the runner's fields.
  session.reset();
  std::lock_guard lk(mu);
  writer.reset();
}

// Falls back to the real clock when timings_ carries none. The delays and timers of this file all
// go through here, so a clock set in timings_ governs them together.
const util::Clock& PtyRunner::clock() const {
  return timings_.clock ? *timings_.clock : util::RealClock();
}

// Starts a task on its own thread and keeps the thread for a later join. Each call first collects
// the tasks that have ended, so a long session with many inputs, each a task of its own, does not
// pile up finished threads.
void PtyRunner::spawn(std::string name, std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::list<task> finished;
  std::lock_guard lk(tasksMu);
  for (auto it = tasks.begin(); it != tasks.end();) {
    if (it->done->load()) {
      // The iterator is moved on before splice takes its node, so the walk continues in the tasks
      // list. Nodes move without copying the thread.
      finished.splice(finished.end(), tasks, it++);
    } else {
      ++it;
    }
  }
  tasks.push_back(task{std::thread([name = std::move(name), fn = std::move(fn), done] {
                         util::SetCurrentThreadName("q-pty-task");
                         (void)logx::Recover("pty", name + " panic", fn);
                         // The last thing the thread does. A task whose flag is set therefore no
                         // longer needs tasksMu, and spawn can join it while holding that lock.
                         done->store(true);
                       }),
                       done});
  for (auto& t : finished) t.thread.join();
}

// ---- generations, arming, clean-up -----------------------------------------------------------

uint64_t PtyRunner::nextRunGeneration() {
  // The number marks which run owns the published fields. An older run that ends late compares its
  // own number in clearGeneration and leaves the fields of the newer run alone.
  std::lock_guard lk(mu);
  return ++runGeneration;
}

// Resets the runner's state for a new run and makes a new processDone. It leaves runCtx and the
// writer alone; the callers set those where they need them.
void PtyRunner::arm(uint64_t generation, const ExecRequest& req, const std::string& cwd,
                    const EventSink& runSink, bool lazy) {
  // Hangs on the background context and not on the run's, so done means that the process task is
  // through, while the run's own context stands for a stop. The run paths wait for both and tell
  // them apart.
  auto [done, closeDone] = util::WithCancel(util::Background());
  std::lock_guard lk(mu);
  permissionMode = req.PermissionMode;
  interactive = false;
  runGeneration = generation;
  pendingReq = req;
  claude.RememberAssistantText("");
  pendingCWD = currentDir = cwd;
  sink = runSink;
  closed = false;
  processDone = done;
  closeProcessDone = closeDone;
  processErr.reset();
  lazyStart = lazy;
}

// Takes the fields of a run out of the runner. A generation that is no longer current changes
// nothing; 0 clears whichever run is current.
void PtyRunner::clearGeneration(uint64_t generation) {
  std::function<void()> watchdog;
  // Released after the lock: a child's or a Codex session's end may wait for tasks that take
  // the runner's lock.
  std::shared_ptr<platform::WriteCloser> oldWriter;
  std::shared_ptr<platform::Closer> oldCloser, oldOutput;
  std::shared_ptr<platform::Child> oldCmd;
  std::shared_ptr<codexAppSession> oldSession;
  util::ContextPtr oldCtx;
  std::function<void()> oldCancel;
  {
    std::lock_guard lk(mu);
    if (generation != 0 && generation != runGeneration) return;
    watchdog.swap(stallWatchdogCancel);
    stallWatchdogPaused = false;
    oldCtx.swap(runCtx);
    // Taken out but not called: the path that created the cancel function calls it itself.
    oldCancel.swap(runCancel);
    oldWriter.swap(writer);
    oldCloser.swap(closer);
    oldOutput.swap(outputCloser);
    oldCmd.swap(cmd);
    oldSession.swap(codexSession);
    currentDir.clear();
    diffs.Clear();
    claude.EndRun();
    claude.RememberAssistantText("");
    lazyStart = interactive = awaitingReadyPrompt = false;
    // From here on Write and WritePermissionResponse find the runner closed and without a writer,
    // and fail with "no active pty session".
    closed = true;
    suppressExitError = false;
  }
  if (watchdog) watchdog();
}

util::Status PtyRunner::endedByContext(const util::ContextPtr& ctx, const util::ContextPtr& done,
                                       const std::string& sid) {
  // The run's context ended (a stop, a close): the child is being killed, but the task that
  // waits for it still reports its exit into this run's sink. Run returns only once that task
  // is through, because its caller may free what the sink points at as soon as Run returns.
  if (waitFirst(clock(), timings_.runTaskEndWait, {done}) != 0)
    logx::Warn("pty", "run ended while its process task was still running: sessionID={}", sid);
  // Returned whether or not the task ended in time; runTaskEndWait only bounds how long a stopped
  // run is held up.
  return util::ContextErr(ctx);
}

bool PtyRunner::shouldSuppressExitError() {
  std::lock_guard lk(mu);
  return suppressExitError;
}

// The caller must hold mu, as three fields are read that have to belong to the same moment.
bool PtyRunner::readyLocked() const {
  return interactive && writer && !closed;
}

// ---- Run and its paths -----------------------------------------------------------------------

util::Status PtyRunner::Run(util::ContextPtr ctx, ExecRequest req, EventSink runSink) {
  if (!ctx) ctx = util::Background();
  if (req.SessionID.empty()) return util::Fail("session id is required");
  if (req.Command.empty()) return util::Fail("command is required");
  // An empty directory means the one this process runs in. The request itself keeps its empty
  // value, and the events built from req.CWD show that.
  std::string cwd = req.CWD;
  if (cwd.empty()) {
    std::error_code ec;
    auto cur = std::filesystem::current_path(ec);
    if (ec) {
      return util::Fail(
          util::Wrap("get working directory", util::Error::FromErrno(ec.value(), "getwd", "")));
    }
    cwd = cur.string();
  }
  const std::string& command = req.Command;
  // Every event of the run passes one pump, whose thread calls the sink: the readers read on
  // while the sink takes its time, and the events keep their order. Run returns once the sink
  // has had them all; later events (input to a finished run) reach the sink at once.
  OutputPumpFinisher pumpScope{OutputPump::Start(std::move(runSink))};
  runSink = pumpScope.pump->Sink();

  // The checks run in this order and the first match wins; a command that matches none is run as a
  // plain child.
  if (shouldUseClaudeResumeInteractive(command)) {
    {
      std::lock_guard lk(mu);
      runCtx = ctx;
      permissionMode = req.PermissionMode;
      interactive = false;
    }
    return runClaudeResumeInteractive(ctx, cwd, runSink, req);
  }
  if (shouldUseCodexAppServer(command)) {
    // A prompt inside the command wins over InitialInput. With either, Codex starts at once and
    // gets it as first turn; with only a thread to resume it starts without a turn; with nothing
    // it waits for the first input.
    std::string firstPrompt = extractCodexInitialPrompt(command);
    if (util::TrimSpace(firstPrompt).empty() && !util::TrimSpace(req.InitialInput).empty()) {
      firstPrompt = std::string(util::TrimSpace(req.InitialInput));
    }
    if (!firstPrompt.empty()) {
      // Must come before the session starts, because Write looks at pendingReq to decide how input
      // is written. runCtx is set separately, as arm does not touch it.
      arm(nextRunGeneration(), req, cwd, runSink, false);
      {
        std::lock_guard lk(mu);
        runCtx = ctx;
      }
      return runCodexAppServer(ctx, cwd, runSink, firstPrompt, req);
    }
    if (!util::TrimSpace(extractResumeArg(command)).empty() ||
        !util::TrimSpace(req.Meta().ResumeSessionID).empty()) {
      arm(nextRunGeneration(), req, cwd, runSink, false);
      {
        std::lock_guard lk(mu);
        runCtx = ctx;
      }
      return runCodexAppServer(ctx, cwd, runSink, "", req);
    }
    return runLazyCodex(ctx, cwd, runSink, req);
  }
  if (shouldUseClaudeStreamJSON(command)) {
    // A resume that has --print runs the stream right on this thread. Any other stream command
    // goes through runInteractiveClaude, which runs the same stream in a task so that it can hand
    // over the initial input once Claude is ready.
    if (!extractResumeArg(command).empty() && util::Contains(util::ToLower(command), " --print")) {
      arm(nextRunGeneration(), req, cwd, runSink, false);
      {
        std::lock_guard lk(mu);
        runCtx = ctx;
      }
      return runClaudeStream(ctx, cwd, runSink, req);
    }
    return runInteractiveClaude(ctx, cwd, runSink, req);
  }
  return runPlainChild(ctx, cwd, runSink, req);
}

// Runs a command of no known agent. Each pipe gets a reader thread, this thread waits for the
// child, and the exit is reported after both readers have ended, so the closed event follows the
// last output. The path does not set interactive itself; the readers' markInteractiveReady hook
// can.
util::Status PtyRunner::runPlainChild(util::ContextPtr ctx, const std::string& cwd,
                                      const EventSink& runSink, const ExecRequest& req) {
  const std::string& sid = req.SessionID;
  uint64_t generation = nextRunGeneration();
  std::shared_ptr<platform::Child> child = newShellCommand(ctx, req.Command, req.Mode);
  child->Options().Dir = cwd;
  auto started = startInteractiveCommand(*child);
  if (!started) {
    emit(runSink,
         protocol::NewErrorEvent(sid, "start pty command: " + started.error().Message(), ""));
    // Nothing has been published yet at this point, so there is nothing to clear.
    return util::Fail(util::Wrap("start pty command", started.error()));
  }
  auto session = *started;
  {
    std::lock_guard lk(mu);
    runCtx = ctx;
    writer = session.writer;
    closer = session.closer;
    cmd = child;
    currentDir = cwd;
    closed = false;
    runGeneration = generation;
  }
  scopeExit cleanup([&] {
    clearGeneration(generation);
    (void)session.closer->Close();
  });
  emit(runSink, protocol::NewSessionStateEvent(sid, "active", "command started"));
  const std::string execID(util::TrimSpace(req.Meta().ExecutionID));
  if (!execID.empty()) {
    sendEvent(runSink, protocol::MakeExecutionLogEvent(sid, execID, req.Command, "", "started",
                                                       std::nullopt));
  }
  // The threads use this function's locals by reference, which holds only because both are joined
  // before it returns. Prompt detection is on for stdout and off for stderr.
  std::thread out([&] {
    util::SetCurrentThreadName("q-pty-read");
    (void)logx::Recover("pty", "read stdout panic", [&] {
      readOutput(ctx, *session.stdoutPipe, sid, "stdout", true, runSink);
    });
  });
  // Stays without a thread when there is no stderr pipe, hence the joinable test below; joining an
  // empty thread would throw.
  std::thread err;
  if (session.stderrPipe) {
    err = std::thread([&] {
      util::SetCurrentThreadName("q-pty-read");
      (void)logx::Recover("pty", "read stderr panic", [&] {
        readOutput(ctx, *session.stderrPipe, sid, "stderr", false, runSink);
      });
    });
  }
  auto waited = child->Wait();
  (void)session.closer->Close();
  out.join();
  if (err.joinable()) err.join();
  return reportChildExit(waited, *child, shouldSuppressExitError(), sid, runSink, execID);
}

// Runs Claude Code's text mode for a resumed session, like a plain child but with the permission
// mode added to the command and with a stall watchdog. It is marked interactive at once, so input
// need not wait for a ready prompt.
util::Status PtyRunner::runClaudeResumeInteractive(util::ContextPtr ctx, const std::string& cwd,
                                                   const EventSink& runSink, ExecRequest req) {
  const std::string sid = req.SessionID;
  uint64_t generation = nextRunGeneration();
  std::string command = appendPermissionModeToCommand(req.Command, req.PermissionMode);
  std::shared_ptr<platform::Child> child = newShellCommand(ctx, command, req.Mode);
  child->Options().Dir = cwd;
  {
    std::string mode, resume;
    {
      std::lock_guard lk(mu);
      mode = permissionMode;
    }
    resume = claude.ClaudeSessionID();
    logx::Info("pty",
               "run claude resume interactive: sessionID={} cwd={} permissionMode={} "
               "resumeSessionID={} commandPreview={}",
               sid, util::Quote(cwd), util::Quote(mode), util::Quote(resume),
               util::Quote(ptyDebugPreview(command)));
  }
  auto started = startInteractiveCommand(*child);
  if (!started) {
    emit(runSink,
         protocol::NewErrorEvent(
             sid, "start claude resume interactive command: " + started.error().Message(), ""));
    return util::Fail(util::Wrap("start claude resume interactive command", started.error()));
  }
  auto session = *started;
  {
    std::lock_guard lk(mu);
    writer = session.writer;
    closer = session.closer;
    cmd = child;
    // Write takes the command from here and sees a text program, so it logs the size of the input
    // and not its text.
    pendingReq = req;
    claude.RememberAssistantText("");
    pendingCWD = currentDir = cwd;
    lazyStart = false;
    interactive = true;
    awaitingReadyPrompt = false;
    closed = false;
    suppressExitError = false;
    runGeneration = generation;
  }
  scopeExit cleanup([&] {
    // The number is compared under the lock but the close is done outside it, since closing may
    // wake tasks that take mu. The fields are cleared only after that.
    bool current;
    {
      std::lock_guard lk(mu);
      current = runGeneration == generation;
    }
    if (current) (void)session.closer->Close();
    clearGeneration(generation);
    (void)session.closer->Close();
  });
  startStallWatchdog(ctx, sid, runSink);
  emit(runSink, protocol::NewSessionStateEvent(sid, "active", "command started"));
  std::thread out([&] {
    util::SetCurrentThreadName("q-pty-read");
    (void)logx::Recover("pty", "read stdout panic", [&] {
      readOutput(ctx, *session.stdoutPipe, sid, "stdout", true, runSink);
    });
  });
  std::thread err;
  if (session.stderrPipe) {
    err = std::thread([&] {
      util::SetCurrentThreadName("q-pty-read");
      (void)logx::Recover("pty", "read stderr panic", [&] {
        readOutput(ctx, *session.stderrPipe, sid, "stderr", false, runSink);
      });
    });
  }
  auto waited = child->Wait();
  (void)session.closer->Close();
  out.join();
  if (err.joinable()) err.join();
  return reportChildExit(waited, *child, shouldSuppressExitError(), sid, runSink, "");
}

util::Status PtyRunner::runClaudeStream(util::ContextPtr ctx, const std::string& cwd,
                                        const EventSink& runSink, ExecRequest req) {
  const std::string sid = req.SessionID;
  // Declared first, so it runs last: the transcript is rewritten when the child has been waited
  // for and the run's fields are cleared. It also runs on the early failure returns.
  scopeExit transcript([&] { normalizeSessionJSONL(cwd, sid); });
  uint64_t generation = nextRunGeneration();
  // A context of its own lets Close end this run through runCancel without touching the caller's
  // ctx. If ctx ends, rctx ends with it.
  auto [rctx, cancel] = util::WithCancel(ctx);
  // The init capture copies the function; before C++20 a structured binding cannot be captured by
  // its plain name.
  scopeExit cancelRun([cancel = cancel] { cancel(); });

  std::string mode;
  {
    std::lock_guard lk(mu);
    mode = permissionMode;
  }
  std::string resume = claude.ClaudeSessionID();
  std::shared_ptr<platform::Child> child = newClaudeStreamCommand(rctx, req.Command, resume, mode);
  logx::Info("pty",
             "run claude stream: sessionID={} cwd={} permissionMode={} resumeSessionID={} "
             "commandPreview={}",
             sid, util::Quote(cwd), util::Quote(mode), util::Quote(resume),
             util::Quote(ptyDebugPreview(req.Command)));
  child->Options().Dir = cwd;

  // The three pipes must exist before Start, which hands them to the child. Every failure closes
  // the pipes made so far, emits an error event and returns, before anything is published.
  auto in = child->StdinPipe();
  if (!in) {
    emit(runSink,
         protocol::NewErrorEvent(sid, "create claude stdin pipe: " + in.error().Message(), ""));
    return util::Fail(util::Wrap("create claude stdin pipe", in.error()));
  }
  auto out = child->StdoutPipe();
  if (!out) {
    (void)(*in)->Close();
    emit(runSink,
         protocol::NewErrorEvent(sid, "create claude stdout pipe: " + out.error().Message(), ""));
    return util::Fail(util::Wrap("create claude stdout pipe", out.error()));
  }
  auto errp = child->StderrPipe();
  if (!errp) {
    (void)(*in)->Close();
    (void)(*out)->Close();
    emit(runSink,
         protocol::NewErrorEvent(sid, "create claude stderr pipe: " + errp.error().Message(), ""));
    return util::Fail(util::Wrap("create claude stderr pipe", errp.error()));
  }
  if (auto st = child->Start(); !st) {
    (void)(*in)->Close();
    (void)(*out)->Close();
    (void)(*errp)->Close();
    emit(runSink,
         protocol::NewErrorEvent(sid, "start claude stream command: " + st.error().Message(), ""));
    logx::Error("pty",
                "start claude stream command failed: sessionID={} cwd={} permissionMode={} "
                "resumeSessionID={} err={}",
                sid, util::Quote(cwd), util::Quote(mode), util::Quote(resume),
                st.error().Message());
    return util::Fail(util::Wrap("start claude stream command", st.error()));
  }
  logx::Info("pty",
             "started claude stream command: sessionID={} cwd={} permissionMode={} "
             "resumeSessionID={}",
             sid, util::Quote(cwd), util::Quote(mode), util::Quote(resume));

  std::shared_ptr<platform::PipeWriter> stdinPipe = *in;
  std::shared_ptr<platform::PipeReader> stdoutPipe = *out, stderrPipe = *errp;
  // The Claude and diff state is set up before the reader starts, since the reader works on both
  // from its first line.
  claude.BeginRun(req, cwd, mode);
  diffs.SetRun(cwd, req.Meta());
  {
    std::lock_guard lk(mu);
    writer = std::make_shared<claudeStreamWriter>(stdinPipe);
    closer = stdinPipe;
    outputCloser = multiCloser({stdoutPipe, stderrPipe});
    cmd = child;
    runCtx = rctx;
    runCancel = cancel;
    currentDir = cwd;
    lazyStart = false;
    // Together with the writer this opens the door for waitForInteractiveReady, which now lets
    // input through although interactive is still false.
    awaitingReadyPrompt = false;
    closed = false;
    runGeneration = generation;
  }
  // Read again after BeginRun, so the starting message says "resuming" when a session id is known
  // by now.
  resume = claude.ClaudeSessionID();
  emitClaudeStartingPhase(runSink, sid, resume);
  scopeExit cleanup([&] {
    bool current;
    {
      std::lock_guard lk(mu);
      current = runGeneration == generation;
    }
    // Closing stdin tells Claude that no more input comes. If a newer run has taken over the
    // fields, this step is left out.
    if (current) (void)stdinPipe->Close();
    clearGeneration(generation);
  });
  startStallWatchdog(rctx, sid, runSink);

  // Gives the child settlePause to settle before it counts as ready. A result of 0 means the run
  // was stopped during the pause: no reader has started yet, so closing stdin and returning is
  // enough.
  if (waitFirst(clock(), timings_.settlePause, {rctx}) == 0) {
    (void)stdinPipe->Close();
    return util::ContextErr(rctx);
  }
  {
    std::lock_guard lk(mu);
    // This is what the polling loop in runInteractiveClaude waits for, as readyLocked needs
    // interactive, a writer and an open runner.
    interactive = true;
  }
  emit(runSink, protocol::NewSessionStateEvent(sid, "active", "command started"));

  // Used by the output thread by reference, so it must be declared before that thread and live
  // until the join. Its two hooks take mu themselves.
  ClaudeStreamReader reader(claude, diffs,
                            {[this] { markOutputSeen(); }, [this] { markInteractiveReady(); }}, sid,
                            runSink);
  std::thread outTask([&] {
    util::SetCurrentThreadName("q-pty-read");
    (void)logx::Recover("pty", "read claude stream panic", [&] { reader.Read(rctx, *stdoutPipe); });
  });
  std::thread errTask([&] {
    util::SetCurrentThreadName("q-pty-read");
    (void)logx::Recover("pty", "read stderr panic",
                        [&] { readOutput(rctx, *stderrPipe, sid, "stderr", false, runSink); });
  });
  auto waited = child->Wait();
  outTask.join();
  errTask.join();
  // Comes after both joins, so no reader can add a diff any more, and before the exit report, so
  // the diffs reach the sink ahead of the closed event.
  diffs.FlushPendingSnapshots(sid, runSink);
  return reportChildExit(waited, *child, shouldSuppressExitError(), sid, runSink, "");
}

// Runs the Claude stream in a task and stays beside it: it waits until the stream is ready, sends
// the initial input or asks the user for one, and then waits for the end of the process or of the
// context.
util::Status PtyRunner::runInteractiveClaude(util::ContextPtr ctx, const std::string& cwd,
                                             const EventSink& runSink, const ExecRequest& req) {
  const std::string& sid = req.SessionID;
  uint64_t generation = nextRunGeneration();
  arm(generation, req, cwd, runSink, false);
  util::ContextPtr done;
  {
    std::lock_guard lk(mu);
    runCtx = ctx;
    // While this is set, Write waits for readiness where it would otherwise fail for want of a
    // writer.
    awaitingReadyPrompt = true;
    // Copied under the lock, because the next arm replaces processDone and this run must keep
    // waiting for its own.
    done = processDone;
  }
  // The stream task takes a newer number: if this run has 5, runClaudeStream gets 6 and publishes
  // it. This clean-up with 5 then changes nothing, and the stream's own clean-up with 6 clears the
  // fields.
  scopeExit cleanup([&] { clearGeneration(generation); });

  protocol::RuntimeMeta overlay;
  overlay.Command = req.Command;
  overlay.Engine = "claude";
  overlay.CWD = req.CWD;
  overlay.PermissionMode = req.PermissionMode;
  overlay.ClaudeLifecycle = "starting";
  const protocol::RuntimeMeta startMeta = protocol::MergeRuntimeMeta(req.Meta(), overlay);
  emitWithMeta(runSink,
               protocol::MakeEvent(protocol::NewAgentStateEvent(sid, "THINKING", "检查环境...",
                                                                false, req.Command, "", "")),
               startMeta);

  // Everything is captured by value, because the task may still run after this function has
  // returned: endedByContext waits for it only for a limited time.
  spawn("claude stream", [this, ctx, cwd, runSink, req] {
    auto st = runClaudeStream(ctx, cwd, runSink, req);
    std::function<void()> closeDone;
    {
      std::lock_guard lk(mu);
      if (!st) {
        // The result is stored before closeDone is called, so whoever wakes on processDone already
        // finds it. The call itself is made without mu, as it runs the callbacks of the waiters.
        processErr = st.error();
      } else {
        processErr.reset();
      }
      closeDone = closeProcessDone;
    }
    if (closeDone) closeDone();
  });

  auto result = [&]() -> util::Status {
    std::lock_guard lk(mu);
    if (processErr) return util::Fail(*processErr);
    return util::Ok();
  };
  while (true) {
    bool ready;
    {
      std::lock_guard lk(mu);
      ready = readyLocked();
    }
    if (ready) break;
    // Nothing signals a change of interactive, so it is polled; the end of the process or of the
    // context cuts the pause short. done stands first, so when both have ended the process's own
    // result is returned.
    int which = waitFirst(clock(), timings_.readinessPoll, {done, ctx});
    if (which == 0) return result();
    if (which == 1) return endedByContext(ctx, done, sid);
  }
  {
    std::lock_guard lk(mu);
    awaitingReadyPrompt = false;
  }
  bool sendPrompt = true;
  // Goes through Write like any later input. If that fails, the run goes on and the user gets the
  // ready prompt instead, so a lost initial input does not end the session.
  if (!req.InitialInput.empty()) {
    auto st = Write(ctx, req.InitialInput);
    if (st) {
      sendPrompt = false;
    } else {
      logx::Warn("pty", "auto-send initial input failed: sessionID={} err={}", sid,
                 st.error().Message());
    }
  }
  if (sendPrompt) {
    protocol::RuntimeMeta ready;
    ready.ClaudeLifecycle = "waiting_input";
    ready.BlockingKind = "ready";
    emitWithMeta(runSink, protocol::MakeEvent(protocol::NewPromptRequestEvent(sid, "等待输入", {})),
                 protocol::MergeRuntimeMeta(startMeta, ready));
  }
  // No delay here: from now on only the end of the process or of the context matters.
  if (waitFirst(clock(), std::nullopt, {done, ctx}) == 0) return result();
  return endedByContext(ctx, done, sid);
}

// Starts no process at first. It publishes a placeholder writer, tells the user that input is
// awaited, and then sleeps until the context ends or finishLazyProcess reports the end of a Codex
// that an input has started.
util::Status PtyRunner::runLazyCodex(util::ContextPtr ctx, const std::string& cwd,
                                     const EventSink& runSink, const ExecRequest& req) {
  uint64_t generation = nextRunGeneration();
  arm(generation, req, cwd, runSink, true);
  util::ContextPtr done;
  {
    std::lock_guard lk(mu);
    runCtx = ctx;
    // Does not make Write wait here, as Write checks for a lazy run first and starts Codex.
    awaitingReadyPrompt = true;
    done = processDone;
  }
  scopeExit cleanup([&] { clearGeneration(generation); });
  {
    auto placeholder = std::make_shared<claudeShellOnceWriter>(this);
    // Filled in before it is published, since another thread may write to it as soon as mu is
    // released.
    placeholder->setRequest(req, cwd, runSink);
    std::lock_guard lk(mu);
    writer = placeholder;
  }
  sendLazyReadyPrompt(runSink, req);
  // ctx stands first here, so a stop wins over an end of the process that happened at the same
  // time. Whether a process existed is then read from cmd.
  if (waitFirst(clock(), std::nullopt, {ctx, done}) == 0) {
    bool started;
    {
      std::lock_guard lk(mu);
      started = cmd != nullptr;
    }
    // Before the first input no process exists and nothing else reports into the run.
    if (!started) return util::ContextErr(ctx);
    return endedByContext(ctx, done, req.SessionID);
  }
  std::lock_guard lk(mu);
  // finishLazyProcess stores the error before it ends processDone, so it is in place by now.
  if (processErr) return util::Fail(*processErr);
  return util::Ok();
}

// Starts Codex at once, sends the prompt if there is one, and waits on this thread for the child.
// It publishes all fields in one step, so input sees either the whole session or none of it.
util::Status PtyRunner::runCodexAppServer(util::ContextPtr ctx, const std::string& cwd,
                                          const EventSink& runSink, std::string_view initialPrompt,
                                          const ExecRequest& req) {
  const std::string& sid = req.SessionID;
  uint64_t generation = nextRunGeneration();
  std::string resume = extractResumeArg(req.Command);
  // A thread named in the command wins over the one in the request's details.
  if (resume.empty()) resume = std::string(util::TrimSpace(req.Meta().ResumeSessionID));
  auto [rctx, cancel] = util::WithCancel(ctx);
  codexSessionTimings codexTimings;
  codexTimings.readyPromptDelay = timings_.codexReadyPromptDelay;
  codexTimings.timers = &clock().Timers();
  auto created = newCodexAppSession(rctx, rctx, this, req, cwd, runSink, resume, codexTimings);
  if (!created) {
    emit(runSink, protocol::NewErrorEvent(sid, created.error().Message(), ""));
    cancel();
    return util::Fail(created.error());
  }
  std::shared_ptr<codexAppSession> session = *created;
  std::shared_ptr<platform::Child> child = session->child();
  {
    std::lock_guard lk(mu);
    codexSession = session;
    writer = std::make_shared<codexAppWriter>(session);
    closer = session->stdinPipe();
    outputCloser = multiCloser({session->stdoutPipe(), session->stderrPipe()});
    cmd = child;
    runCtx = rctx;
    runCancel = cancel;
    currentDir = cwd;
    closed = false;
    lazyStart = false;
    interactive = true;
    awaitingReadyPrompt = false;
    runGeneration = generation;
  }
  scopeExit cleanup([&, cancel = cancel] {
    // The fields are taken out first, so input arriving during the clean-up finds a closed runner
    // and not a session that is being cancelled.
    clearGeneration(generation);
    cancel();
  });
  startStallWatchdog(rctx, sid, runSink);
  emit(runSink, protocol::NewSessionStateEvent(sid, "active", "command started"));
  if (!util::TrimSpace(initialPrompt).empty()) {
    auto st = session->SendUserInput(rctx, initialPrompt);
    // A Close while the first turn is still being started cancels that request: the run then
    // ends as closed, like a Close at any later moment, not with the cancellation as an error.
    if (!st && !shouldSuppressExitError()) {
      session->Close();
      emit(runSink, protocol::NewErrorEvent(sid, st.error().Message(), ""));
      return st;
    }
    // The failure came from a Close; closing the session here makes sure that the wait below has
    // an end to wait for.
    if (!st) session->Close();
  }
  auto waited = child->Wait();
  return reportChildExit(waited, *child, shouldSuppressExitError(), sid, runSink, "");
}

// ---- the lazy Codex start ----------------------------------------------------------------------

util::Status PtyRunner::startCodexAppServerOnFirstInput(const std::string& cwd,
                                                        const EventSink& runSink,
                                                        std::string_view firstInput,
                                                        const ExecRequest& req) {
  // Reached from Write and from the placeholder writer. The mark lazyStart is read and cleared
  // under one lock, so of several first inputs only one starts Codex. The others write to the
  // session if it is ready by then, or fail as not ready.
  std::string resume;
  util::ContextPtr base;
  {
    std::unique_lock lk(mu);
    if (!lazyStart) {
      auto w = writer;
      bool ready = interactive && w && !closed;
      // The write happens without the lock: it may block, and the readers need mu to get on.
      lk.unlock();
      if (!ready) return util::Fail("runner is not ready for interactive input");
      QUARVEL_TRY(w->Write(firstInput));
      return util::Ok();
    }
    // Checked before lazyStart is cleared, so an empty line does not use up the start.
    if (util::TrimSpace(firstInput).empty()) return util::Ok();
    lazyStart = false;
    // The first id that is not empty wins: the one the runner learned, then the one in the
    // command, then the one in the request.
    resume = firstNonEmptyString({claude.ClaudeSessionID(), extractResumeArg(pendingReq.Command),
                                  util::TrimSpace(pendingReq.Meta().ResumeSessionID)});
    base = runCtx ? runCtx : util::Background();
  }
  auto [rctx, cancel] = util::WithCancel(base);
  codexSessionTimings codexTimings;
  codexTimings.readyPromptDelay = timings_.codexReadyPromptDelay;
  codexTimings.timers = &clock().Timers();
  auto created = newCodexAppSession(rctx, rctx, this, req, cwd, runSink, resume, codexTimings);
  if (!created) {
    cancel();
    // Wakes runLazyCodex, which then returns this error as the result of the run. The caller of
    // Write gets it as well.
    finishLazyProcess(created.error());
    return util::Fail(created.error());
  }
  std::shared_ptr<codexAppSession> session = *created;
  std::shared_ptr<platform::Child> child = session->child();
  const std::string sid = req.SessionID;
  emit(runSink, protocol::NewSessionStateEvent(sid, "active", "command started"));
  {
    // The generation is left as it is: the process belongs to the run that runLazyCodex began, and
    // the clean-up there must still match it.
    std::lock_guard lk(mu);
    codexSession = session;
    cmd = child;
    currentDir = cwd;
    closed = false;
    interactive = true;
    awaitingReadyPrompt = false;
    writer = std::make_shared<codexAppWriter>(session);
    closer = session->stdinPipe();
    outputCloser = multiCloser({session->stdoutPipe(), session->stderrPipe()});
    runCtx = rctx;
    runCancel = cancel;
    pendingReq = req;
    claude.RememberAssistantText("");
    pendingCWD = cwd;
  }
  // Started before the first input is sent, so an exit during that first turn is noticed. The
  // events go out before finishLazyProcess, because that lets Run return. After a Close the closed
  // event is left out here.
  spawn("codex exit waiter", [this, child, cancel = cancel, sid, runSink] {
    auto waited = child->Wait();
    if (waited) {
      emit(runSink, protocol::NewSessionStateEvent(sid, "closed", "command finished"));
      finishLazyProcess(std::nullopt);
    } else if (shouldSuppressExitError()) {
      finishLazyProcess(std::nullopt);
    } else {
      std::string message = waited.error().Message();
      if (waited.error().Is(platform::kErrExitStatus)) {
        message = "command exited with code " + std::to_string(child->ExitCode().value_or(-1));
      }
      emit(runSink, protocol::NewErrorEvent(sid, message, ""));
      emit(runSink, protocol::NewSessionStateEvent(sid, "closed", "command finished with error"));
      finishLazyProcess(waited.error());
    }
    // Ends the session's context once the child is gone, whichever branch was taken.
    cancel();
  });
  auto st = session->SendUserInput(rctx, firstInput);
  if (!st) {
    cancel();
    session->Close();
    finishLazyProcess(st.error());
    return st;
  }
  return util::Ok();
}

// May be called twice, as when the first input fails and the child then exits. Each call stores
// its own result, but processDone is ended only while it is still open.
void PtyRunner::finishLazyProcess(std::optional<util::Error> err) {
  std::function<void()> closeDone;
  {
    std::lock_guard lk(mu);
    processErr = std::move(err);
    if (processDone && !processDone->Done()) closeDone = closeProcessDone;
  }
  if (closeDone) closeDone();
}

void PtyRunner::sendLazyReadyPrompt(const EventSink& runSink, const ExecRequest& req) {
  std::string engineName(util::TrimSpace(req.Meta().Engine));
  // The request's engine name counts first, then the one the command stands for. For any other
  // command it stays empty.
  if (engineName.empty()) {
    if (isCodexCommandName(req.Command)) {
      engineName = "codex";
    } else if (isClaudeCommandName(req.Command)) {
      engineName = "claude";
    }
  }
  protocol::RuntimeMeta overlay;
  overlay.Command = req.Command;
  overlay.Engine = engineName;
  overlay.CWD = req.CWD;
  overlay.PermissionMode = req.PermissionMode;
  overlay.ClaudeLifecycle = "waiting_input";
  overlay.BlockingKind = "ready";
  emitWithMeta(runSink,
               protocol::MakeEvent(protocol::NewPromptRequestEvent(req.SessionID, "等待输入", {})),
               protocol::MergeRuntimeMeta(req.Meta(), overlay));
}

// ---- Close and the queries ---------------------------------------------------------------------

util::Status PtyRunner::Close() {
  std::function<void()> cancel;
  std::shared_ptr<platform::Closer> in, out;
  std::shared_ptr<platform::Child> child;
  std::shared_ptr<codexAppSession> session;
  {
    // The handles are copied and not taken out, so the run's own clean-up still finds them. Both
    // flags are set before anything is stopped, so the path that sees the child die already knows
    // the exit was asked for.
    std::lock_guard lk(mu);
    cancel = runCancel;
    in = closer;
    out = outputCloser;
    child = cmd;
    session = codexSession;
    closed = true;
    suppressExitError = true;
  }
  // Done without mu, because these calls end tasks that need it. Nothing is joined or waited for
  // here: the stall watchdog calls Close from its own task and would otherwise wait for itself.
  if (cancel) cancel();
  if (session) session->Close();
  if (in) (void)in->Close();
  if (out) (void)out->Close();
  // A child that never started has no process to kill.
  if (child && child->Started()) (void)child->Kill();
  return util::Ok();
}

engine::ProcessRef PtyRunner::ProcessRef() {
  std::lock_guard lk(mu);
  engine::ProcessRef ref;
  ref.ExecutionID = std::string(util::TrimSpace(pendingReq.Meta().ExecutionID));
  ref.Command = std::string(util::TrimSpace(pendingReq.Command));
  // Only when the request has no command is the text built from the child: Path "sh" with Args
  // "-c" and "ls" gives "sh -c ls". The source below is judged by that text.
  if (ref.Command.empty() && cmd) {
    const auto& opts = cmd->Options();
    ref.Command = opts.Path;
    for (const auto& a : opts.Args) ref.Command += " " + a;
  }
  ref.CWD = std::string(util::TrimSpace(currentDir));
  if (isCodexCommandName(ref.Command)) {
    ref.Source = "codex";
  } else if (isClaudeCommandName(ref.Command)) {
    ref.Source = "claude";
  } else {
    ref.Source = "pty";
  }
  // 0 stands for no started process.
  ref.RootPID = cmd && cmd->Started() ? cmd->Pid() : 0;
  return ref;
}

std::string PtyRunner::ClaudeSessionID() {
  std::lock_guard lk(mu);
  // An id written in the command wins over the one learned from the output.
  std::string fromCommand = extractClaudeSessionIDArg(pendingReq.Command);
  if (!fromCommand.empty()) return fromCommand;
  return std::string(util::TrimSpace(claude.ClaudeSessionID()));
}

util::Result<ContextWindowUsageAnswer> PtyRunner::ContextWindowUsage(util::ContextPtr ctx) {
  std::shared_ptr<codexAppSession> session;
  {
    std::lock_guard lk(mu);
    session = codexSession;
  }
  // The session is asked without mu, since the answer may take a while. A known answer is also
  // remembered, an error is returned as it is, and an answer that is not known falls through to
  // the figures the runner remembers.
  if (session) {
    auto answer = session->ContextWindowUsage(ctx);
    if (!answer) return answer;
    if (answer->Known) {
      std::lock_guard lk(mu);
      claude.Usage().Remember(answer->Usage.TokensUsed, answer->Usage.TokenLimit);
      return answer;
    }
  }
  return claude.ContextWindowUsage();
}

util::Status PtyRunner::Compact(util::ContextPtr ctx) {
  std::shared_ptr<codexAppSession> session;
  {
    std::lock_guard lk(mu);
    // After Close the session may still be in its field, so closed is tested as well.
    if (!closed) session = codexSession;
  }
  if (!session) return util::Fail("no active codex session");
  return session->Compact(ctx);
}

bool PtyRunner::HasActiveTurn() {
  std::shared_ptr<codexAppSession> session;
  {
    std::lock_guard lk(mu);
    session = codexSession;
  }
  return session && session->HasActiveTurn();
}

bool PtyRunner::CanAcceptInteractiveInput() {
  std::lock_guard lk(mu);
  return readyLocked();
}

bool PtyRunner::StartsOnFirstInput() {
  std::lock_guard lk(mu);
  // False as soon as the first input has claimed the start, even while Codex is still coming up.
  return lazyStart && !interactive && !closed;
}

PtyRunnerFlags PtyRunner::Flags() {
  // All values are read under one lock, so they describe the same moment.
  std::lock_guard lk(mu);
  PtyRunnerFlags f;
  f.lazyStart = lazyStart;
  f.interactive = interactive;
  f.awaitingReadyPrompt = awaitingReadyPrompt;
  f.closed = closed;
  f.suppressExitError = suppressExitError;
  f.hasWriter = writer != nullptr;
  f.hasChild = cmd != nullptr;
  f.hasCodexSession = codexSession != nullptr;
  f.stallWatchdogPaused = stallWatchdogPaused;
  f.stallWatchdogRunning = stallWatchdogCancel != nullptr;
  f.runGeneration = runGeneration;
  f.stallWatchdogArmed = stallWatchdogArmed;
  return f;
}

// ---- the runner's side of its readers and of the Codex session ---------------------------------

std::string PtyRunner::currentPermissionMode() {
  std::lock_guard lk(mu);
  return permissionMode;
}

void PtyRunner::SetPermissionMode(std::string_view mode) {
  std::lock_guard lk(mu);
  permissionMode = std::string(mode);
  // Passed on so that the Claude state follows a change during a run. The pending request keeps
  // the mode it came with.
  claude.SetPermissionMode(permissionMode);
}

void PtyRunner::markOutputSeen() {
  // The clock is read before the lock is taken, which keeps the time under mu short.
  auto now = clock().Steady();
  std::lock_guard lk(mu);
  lastEngineOutputAt = now;
}

void PtyRunner::markInteractiveReady() {
  std::lock_guard lk(mu);
  interactive = true;
  awaitingReadyPrompt = false;
  // The agent now waits for the user, so silence is expected and must not count as a stall. The
  // next Write lifts the pause.
  stallWatchdogPaused = true;
}

util::ContextPtr PtyRunner::commandContext() {
  std::lock_guard lk(mu);
  return runCtx ? runCtx : util::Background();
}

void PtyRunner::setAgentSessionID(std::string_view threadID) {
  // The thread id goes where Claude's session id is kept, so ClaudeSessionID and a later start
  // that resumes read it from one place.
  std::lock_guard lk(mu);
  (void)claude.NoteSessionID(util::TrimSpace(threadID));
}

void PtyRunner::pauseStallWatchdog() {
  std::lock_guard lk(mu);
  stallWatchdogPaused = true;
}

void PtyRunner::restartStallWatchdog() {
  auto now = clock().Steady();
  std::lock_guard lk(mu);
  stallWatchdogPaused = false;
  // Counting starts anew from now; otherwise the time spent paused would count as silence and
  // could end the run at the next tick.
  lastEngineOutputAt = now;
}

void PtyRunner::readOutput(const util::ContextPtr& ctx, platform::Reader& reader,
                           const std::string& sessionID, const std::string& stream,
                           bool detectPrompt, const EventSink& runSink) {
  // The hooks take mu themselves, so this must be called without it. They hold a bare this, which
  // is why the runs join their reader threads before they return.
  textStreamHooks hooks;
  hooks.markOutputSeen = [this] { markOutputSeen(); };
  hooks.markInteractiveReady = [this] { markInteractiveReady(); };
  hooks.cacheTextPermissionPrompt = [this](std::string_view message,
                                           const std::vector<std::string>& options) {
    cacheTextPermissionPrompt(message, options);
  };
  hooks.currentPermissionRequestID = [this] { return CurrentPermissionRequestID(); };
  readTextStream(ctx, reader, sessionID, stream, detectPrompt, runSink, hooks, clock(),
                 timings_.liveTail);
}

void PtyRunner::cacheTextPermissionPrompt(std::string_view message,
                                          const std::vector<std::string>& options) {
  // Tested before the lock is taken, as it needs no field of the runner. The options are kept so
  // that WritePermissionResponse can later turn a decision into the program's own answer.
  if (!looksLikePermissionPrompt(message, options)) return;
  std::lock_guard lk(mu);
  (void)claude.CacheTextPermissionPrompt(options);
}

void PtyRunner::normalizeSessionJSONL(const std::string& cwd, const std::string& sessionID) {
  std::string id;
  {
    std::lock_guard lk(mu);
    id = claude.ClaudeSessionID();
  }
  if (id.empty() || cwd.empty()) return;
  // The id becomes part of a file path, so one that does not pass as a file name is logged and
  // skipped.
  if (!isSafeClaudeSessionFileID(id)) {
    logx::Warn("pty", "normalize jsonl skipped: sessionID={} claudeSessionID={} is not a file name",
               sessionID, util::Quote(id));
    return;
  }
  // The directory from timings_ counts first, then HOME. With neither there is no transcript to
  // find, and nothing happens.
  std::string home = timings_.homeDir;
  if (home.empty()) {
    const char* h = std::getenv("HOME");
    if (h) home = h;
  }
  if (home.empty()) return;
  std::string resolved = resolveClaudeWorkingDir(cwd);
  std::string path = claudeTranscriptPath(home, resolved, id);
  auto st = rewriteClaudeTranscript(platform::OsFS(), path, id, resolved, clock().Now());
  // A failed rewrite is only logged; the result of the run stays as it was.
  if (!st) {
    logx::Warn("pty", "normalize jsonl failed: sessionID={} err={}", sessionID,
               st.error().Message());
  }
}

// ---- input ---------------------------------------------------------------------------------

std::optional<util::Status> PtyRunner::writeRace(const util::ContextPtr& ctx,
                                                 std::function<util::Status()> write) {
  // Shared between this call and the task, because the write may still be going on when the
  // context has ended and this function is gone.
  struct slot {
    std::mutex mu;
    std::optional<util::Status> result;
  };
  auto result = std::make_shared<slot>();
  auto [written, markWritten] = util::WithCancel(util::Background());
  // A pipe write blocks while the child does not read, so it runs in a task and the caller can
  // give up with its context. The write is not stopped then; its thread is joined by a later spawn
  // or by the destructor.
  spawn("write input", [result, write = std::move(write), markWritten = markWritten] {
    auto st = write();
    {
      std::lock_guard lk(result->mu);
      result->result = std::move(st);
    }
    markWritten();
  });
  // The write stands first, so a result that is there wins over a context that ended at the same
  // time. An empty return value means that the context ended first.
  if (waitFirst(clock(), std::nullopt, {written, ctx}) == 0) {
    std::lock_guard lk(result->mu);
    return *result->result;
  }
  return std::nullopt;
}

// Polls until the runner takes input, for at most readyWait or until the caller's context ends. A
// closed runner, or one that is neither ready nor starting, fails at once, since waiting would not
// help it.
util::Status PtyRunner::waitForInteractiveReady(const util::ContextPtr& ctx) {
  auto [deadline, cancel] = util::WithTimeout(
      util::WithClock(ctx ? ctx : util::Background(), clock()), timings_.readyWait);
  scopeExit release([cancel = cancel] { cancel(); });
  // Ready also once the starting window is over and a writer takes input: the stream run
  // installs its writer before it marks itself interactive, and input typed in between is
  // delivered to that writer.
  auto check = [&](bool* ready, bool* isClosed, bool* awaiting) {
    // The three answers come from one lock, so they cannot contradict each other.
    std::lock_guard lk(mu);
    *ready = writer && !closed && (interactive || !awaitingReadyPrompt);
    *isClosed = closed;
    *awaiting = awaitingReadyPrompt;
  };
  while (true) {
    bool ready, isClosed, awaiting;
    check(&ready, &isClosed, &awaiting);
    if (ready) return util::Ok();
    if (isClosed) return util::Fail("no active runner");
    if (!awaiting) return util::Fail("runner is not ready for interactive input");
    if (waitFirst(clock(), timings_.readyWaitTick, {deadline}) == 0) break;
  }
  // One last look after the deadline, because the runner may have become ready since the check
  // before the final pause.
  bool ready, isClosed, awaiting;
  check(&ready, &isClosed, &awaiting);
  if (ready) return util::Ok();
  if (isClosed) return util::Fail("no active runner");
  return util::Fail("runner is not ready for interactive input");
}

// Sends input to the current run, starting a lazy Codex or waiting for a starting Claude first. It
// works on a copy of the fields and writes without mu, so a blocked write does not hold up the
// readers.
util::Status PtyRunner::Write(util::ContextPtr ctx, std::string_view data) {
  if (!ctx) ctx = util::Background();
  if (data.empty()) return util::Fail("input data is required");
  std::shared_ptr<platform::WriteCloser> w;
  bool isClosed;
  ExecRequest req;
  // After a wait the whole copy is taken again, because the writer, the request and the flags have
  // changed in the meantime.
  while (true) {
    bool lazy, isInteractive, awaiting;
    std::string cwd, mode, resume;
    EventSink runSink;
    {
      auto now = clock().Steady();
      std::lock_guard lk(mu);
      // Input ends the pause that began when the agent was waiting for the user, and silence is
      // counted from this moment.
      if (stallWatchdogPaused) {
        stallWatchdogPaused = false;
        lastEngineOutputAt = now;
      }
      lazy = lazyStart;
      isInteractive = interactive;
      awaiting = awaitingReadyPrompt;
      w = writer;
      isClosed = closed;
      req = pendingReq;
      cwd = pendingCWD;
      runSink = sink;
      mode = permissionMode;
      resume = claude.ClaudeSessionID();
    }
    std::string head = fmt::format(
        "runner write requested: sessionID={} lazyStart={} interactive={} "
        "awaitingReadyPrompt={} closed={} cwd={} permissionMode={} resumeSessionID={}",
        req.SessionID, lazy, isInteractive, awaiting, isClosed, util::Quote(cwd), util::Quote(mode),
        util::Quote(resume));
    if (isTextProgramRun(req)) {
      logx::Info("pty", "{} bytes={}", head, data.size());
    } else {
      logx::Info("pty", "{} preview={}", head,
                 util::Quote(util::InputLogPreview(req.SessionID, data)));
    }
    if (lazy && !isInteractive) return startCodexAppServerOnFirstInput(cwd, runSink, data, req);
    if (!awaiting || isInteractive) break;
    QUARVEL_TRY(waitForInteractiveReady(ctx));
  }
  if (!w || isClosed) return util::Fail("no active pty session");

  if (shouldUseCodexAppServer(req.Command)) {
    // The text is copied because the task may go on writing after this call has returned, when the
    // caller's data may be gone. Codex input keeps its line feeds as they are, and every write
    // error is returned.
    std::string text(data);
    auto st = writeRace(ctx, [w, text] {
      auto n = w->Write(text);
      return n ? util::Ok() : util::Status(util::Fail(n.error()));
    });
    if (!st) return util::ContextErr(ctx);
    if (!*st) return util::Fail(util::Wrap("write codex input", st->error()));
    return util::Ok();
  }

  std::string final(data);
  bool converted = false;
  // For an agent a final line feed becomes a carriage return and line feed: "hi\n" is sent as
  // "hi\r\n" and "\n" as "\r\n", while "hi\r\n" stays as it is. Only the last one is changed.
  // back() needs a text that is not empty, which the check at the top ensures.
  if (isAICommandName(req.Command) && final.back() == '\n' &&
      (final.size() == 1 || final[final.size() - 2] != '\r')) {
    final.insert(final.size() - 1, "\r");
    converted = true;
  }
  if (isTextProgramRun(req)) {
    logx::Info("pty",
               "runner writing to active session: sessionID={} convertedNewline={} bytes={} "
               "finalBytes={}",
               req.SessionID, converted, data.size(), final.size());
  } else {
    logx::Info("pty",
               "runner writing to active session: sessionID={} convertedNewline={} preview={} "
               "finalPreview={}",
               req.SessionID, converted, util::Quote(util::InputLogPreview(req.SessionID, data)),
               util::Quote(util::InputLogPreview(req.SessionID, final)));
  }
  auto st = writeRace(ctx, [w, final] {
    auto n = w->Write(final);
    return n ? util::Ok() : util::Status(util::Fail(n.error()));
  });
  if (!st) return util::ContextErr(ctx);
  if (*st) return util::Ok();
  // The child has gone away, and the run's own path reports that exit; an error here would report
  // the same end a second time.
  if (isBrokenPipe(st->error())) {
    logx::Info("pty", "write pty input: pipe already closed (process exited): sessionID={}",
               req.SessionID);
    return util::Ok();
  }
  return util::Fail(util::Wrap("write pty input", st->error()));
}

// ---- permission answers ----------------------------------------------------------------------

bool PtyRunner::HasPendingPermissionRequest() {
  std::lock_guard lk(mu);
  // With a Codex session only the session is asked. For Claude the previous request counts as well
  // as the pending one.
  if (codexSession) return codexSession->HasPendingPermissionRequest();
  return !util::TrimSpace(claude.PendingControl().ID).empty() ||
         !util::TrimSpace(claude.PreviousControl().ID).empty();
}

std::string PtyRunner::CurrentPermissionRequestID() {
  std::lock_guard lk(mu);
  if (codexSession) return codexSession->CurrentPermissionRequestID();
  return claude.CurrentPermissionRequestID();
}

// Turns approve or deny into the form the current program expects: the Codex session's own answer,
// a typed line for a text prompt, or a control response for the Claude stream. Case and outer
// spaces of the decision do not matter.
util::Status PtyRunner::WritePermissionResponse(util::ContextPtr ctx, std::string_view decision) {
  if (!ctx) ctx = util::Background();
  std::string normalized = util::ToLower(util::TrimSpace(decision));
  std::string behavior, fallback;
  if (normalized == "approve") {
    behavior = "allow";
    fallback = "y";
  } else if (normalized == "deny") {
    behavior = "deny";
    fallback = "n";
  } else {
    return util::Fail("permission decision must be one of: approve, deny");
  }
  std::shared_ptr<codexAppSession> session;
  std::shared_ptr<platform::WriteCloser> w;
  bool isClosed;
  claudePendingControl pending;
  ExecRequest req;
  {
    // All of it is copied in one step, so the request that is answered and the writer belong to
    // the same moment.
    std::lock_guard lk(mu);
    session = codexSession;
    w = writer;
    isClosed = closed;
    pending = claude.PendingControl();
    req = pendingReq;
  }
  if (session) {
    if (isClosed) return util::Fail("no active pty session");
    return session->WritePermissionResponse(ctx, decision);
  }
  if (!w || isClosed) return util::Fail("no active pty session");
  std::string requestID(util::TrimSpace(pending.ID));
  if (requestID.empty()) return util::Fail(ErrNoPendingControlRequest);

  if (requestID == kTextPermissionPromptID) {
    // The options kept with the prompt decide what is typed. If they give no match, approve sends
    // "y" and deny sends "n", each with a line feed.
    std::string token = resolveTextPermissionDecisionToken(decision, pending.Options);
    if (token.empty()) token = fallback;
    std::string line = token + "\n";
    auto st = writeRace(ctx, [w, line] {
      auto n = w->Write(line);
      return n ? util::Ok() : util::Status(util::Fail(n.error()));
    });
    if (!st) return util::ContextErr(ctx);
    if (!*st) return util::Fail(util::Wrap("write text permission response", st->error()));
    // Cleared only once the write has gone through, so after a failed write the request is still
    // pending and can be answered again.
    std::lock_guard lk(mu);
    (void)claude.ClearPendingControl(requestID);
    return util::Ok();
  }

  QUARVEL_TRY_ASSIGN(auto body, buildClaudePermissionControlResponseBody(behavior, pending.Input));
  std::string line = buildClaudeControlResponseLine(requestID, body);
  logx::Info("pty",
             "runner writing control response: sessionID={} requestID={} behavior={} preview={}",
             req.SessionID, util::Quote(requestID), util::Quote(behavior),
             util::Quote(ptyDebugPreview(line)));
  auto st = writeRace(ctx, [w, line] {
    util::Result<size_t> n;
    // The stream writer has a call of its own for control responses; any other writer gets the
    // line as it stands.
    if (auto* stream = dynamic_cast<claudeStreamWriter*>(w.get())) {
      n = stream->WriteControlResponse(line);
    } else {
      n = w->Write(line);
    }
    return n ? util::Ok() : util::Status(util::Fail(n.error()));
  });
  if (!st) return util::ContextErr(ctx);
  if (!*st) return util::Fail(util::Wrap("write control response", st->error()));
  std::lock_guard lk(mu);
  (void)claude.ClearPendingControl(requestID);
  return util::Ok();
}

// ---- the stall watchdog and the starting phase -----------------------------------------------

void PtyRunner::startStallWatchdog(util::ContextPtr parent, const std::string& sessionID,
                                   const EventSink& runSink) {
  // Each runner has one watchdog. The old one is cancelled, outside the lock, before the new
  // cancel function is stored, and silence is counted from now, not from the last output of an
  // earlier run.
  auto [wctx, cancel] = util::WithCancel(parent ? parent : util::Background());
  std::function<void()> old;
  {
    std::lock_guard lk(mu);
    old.swap(stallWatchdogCancel);
  }
  if (old) old();
  {
    auto now = clock().Steady();
    std::lock_guard lk(mu);
    lastEngineOutputAt = now;
    stallWatchdogCancel = cancel;
  }
  spawn("stall watchdog",
        [this, wctx = wctx, sessionID, runSink] { runStallWatchdog(wctx, sessionID, runSink); });
}

// Wakes at a fixed interval, measures how long the engine has been silent, warns in two steps and
// finally stops the run. A longer limit can apply while a tool is running. It ends with its
// context, with a closed runner, or after its own abort.
void PtyRunner::runStallWatchdog(util::ContextPtr ctx, std::string sessionID, EventSink runSink) {
  const auto start = clock().Steady();
  int level = 0;
  for (int64_t tick = 1;; ++tick) {
    // Due times are counted from the start, so late wake-ups do not add up. With an interval of 5
    // s, a check that ends at 10.4 s is followed by a wait of 4.6 s, not 5.
    auto due = start + tick * timings_.stallWatchdogTickInterval;
    auto delay = due - clock().Steady();
    // Counts the waits whose timer is in place; Flags shows the number.
    auto armed = [this] {
      std::lock_guard lk(mu);
      ++stallWatchdogArmed;
    };
    if (waitFirst(clock(), std::chrono::duration_cast<std::chrono::nanoseconds>(delay), {ctx},
                  armed) == 0) {
      return;
    }
    std::optional<SteadyTime> last;
    bool toolUse, isClosed, paused;
    {
      std::lock_guard lk(mu);
      last = lastEngineOutputAt;
      toolUse = claude.ToolUsePending();
      isClosed = closed;
      paused = stallWatchdogPaused;
    }
    if (isClosed) return;
    if (paused || !last) continue;
    auto silence = clock().Steady() - *last;
    if (silence < timings_.stallWatchdogWarn1) {
      // Output has come again, so the next silence starts over with the first warning.
      level = 0;
      continue;
    }
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(silence);
    // The limit is chosen at each tick from what is pending then, so a tool that ends brings the
    // other limit back at once.
    auto limit = toolUse ? timings_.stallWatchdogAbortToolUse : timings_.stallWatchdogAbort;
    if (silence >= limit) {
      // The log shows rounded seconds, the user's message whole ones cut off: 90.7 s reads as 91 s
      // in the log and as 90 in the message.
      auto rounded = std::chrono::round<std::chrono::seconds>(silence);
      logx::Warn("pty",
                 "stall watchdog: aborting runner due to {} of silence: sessionID={} "
                 "toolRunning={}",
                 util::FormatDuration(rounded), sessionID, toolUse);
      // Sent before Close, so the user sees the reason ahead of the closed event. Close marks the
      // exit as wanted, so the killed child does not bring a second error.
      emit(runSink, protocol::NewErrorEvent(sessionID,
                                            "AI 长时间无响应（" + std::to_string(whole.count()) +
                                                " 秒），已自动停止。请重新发送请求。",
                                            ""));
      (void)Close();
      return;
    }
    auto rounded = std::chrono::round<std::chrono::seconds>(silence);
    // Tested before the first step: a silence already past warn2 logs that warning alone. level
    // makes sure that each step is logged once per silence and not at every tick.
    if (silence >= timings_.stallWatchdogWarn2) {
      if (level < 2) {
        logx::Warn("pty", "stall watchdog: silence {} (warn2) sessionID={}",
                   util::FormatDuration(rounded), sessionID);
        level = 2;
      }
      continue;
    }
    if (level == 0) {
      logx::Warn("pty", "stall watchdog: silence {} (warn1) sessionID={}",
                 util::FormatDuration(rounded), sessionID);
      level = 1;
    }
  }
}

void PtyRunner::emitClaudeStartingPhase(const EventSink& runSink, const std::string& sessionID,
                                        std::string_view resumeSessionID) {
  // The shown text depends only on whether there is a session id: with one it speaks of resuming
  // the Claude session, without one, or with blanks only, of starting Claude.
  emit(runSink, protocol::NewRuntimePhaseEvent(sessionID, "engine_starting", "engine",
                                               util::TrimSpace(resumeSessionID).empty()
                                                   ? "正在启动 Claude..."
                                                   : "正在恢复 Claude 会话..."));
}

}  // namespace quarvel::engine
