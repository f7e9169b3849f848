#include "session/service.h"

#include <atomic>
#include <thread>

#include "engine/output_pump.h"
#include "engine/pty_engine.h"
#include "projection/assistant_replies.h"
#include "projection/command_rules.h"
#include "logx/logx.h"
#include "session/command_heads.h"
#include "session/prepare.h"
#include "util/text.h"
#include "util/thread_name.h"

namespace quarvel::session {

// What one execution task holds for its whole life. The runner event sink shares it, so it
// holds the runner only by address: a runner that keeps its sink makes no cycle.
struct Service::RunState {
  std::string sessionID;
  Emitter emit;
  ExecuteRequest prepared;
  engine::Engine* runner = nullptr;
  util::ContextPtr ctx;
  std::function<void()> cancel;
};

namespace {
// The service whose execution task runs on this thread.
thread_local const Service* tlExecutionTaskOf = nullptr;
}  // namespace

ServicePtr NewService(std::string sessionID, Dependencies deps, ServiceOptions options) {
  return ServicePtr(new Service(std::move(sessionID), std::move(deps), options), &Service::destroy);
}

// An execution task holds its service, so it may drop the last reference. It cannot join its own
// thread, so a task of the default runner destroys the service, joining the execution task once
// it has ended.
void Service::destroy(Service* s) {
  if (tlExecutionTaskOf != s) {
    delete s;
    return;
  }
  try {
    util::TaskRunner::Default().Spawn(util::TaskRunner::Options{"runtime", "service release"},
                                      [s] { delete s; });
  } catch (const std::exception& e) {
    // Without a thread the service cannot be joined; it is kept rather than freed under its task.
    logx::Error("runtime", "release session service: {}", e.what());
  }
}

Service::Service(std::string sessionID, Dependencies deps, ServiceOptions options)
    : clock_(options.clock ? *options.clock : util::RealClock()),
      timings_(options.timings),
      controller_(std::move(sessionID), clock_, options.controllerTimings),
      deps_(std::move(deps)) {
  if (!deps_.NewExecRunner) deps_.NewExecRunner = [] { return engine::NewExecRunner(); };
  if (!deps_.NewPtyRunner) deps_.NewPtyRunner = [] { return engine::NewPtyRunner(); };
}

// Execution tasks hold the service, so none still uses it here; their threads may still be ending.
Service::~Service() {
  runs_.Join();
}

protocol::AgentStateEvent Service::InitialEvent() {
  return controller_.InitialEvent();
}

void Service::SetSink(Emitter sink) {
  std::unique_lock lk(sinkMu_);
  sink_ = std::move(sink);
}

Emitter Service::getSink() const {
  std::shared_lock lk(sinkMu_);
  return sink_;
}

void Service::forward(const Emitter& emit, const protocol::EventPtr& event) const {
  if (!event) return;
  if (Emitter sink = getSink()) {
    sink(event);
  } else if (emit) {
    emit(event);
  }
}

void Service::emitAll(const Emitter& emit, const Controller::Events& events) const {
  if (!emit) return;
  for (const protocol::AgentStateEvent& e : events) emit(protocol::MakeEvent(e));
}

void Service::taskStarted() {
  std::lock_guard lk(tasksMu_);
  ++tasks_;
}

void Service::taskEnded() {
  std::lock_guard lk(tasksMu_);
  --tasks_;
  tasksCv_.notify_all();
}

void Service::Cleanup() {
  {
    std::lock_guard lk(execMu_);
    manager_.closeActive();
  }
  std::unique_lock lk(tasksMu_);
  tasksCv_.wait(lk, [&] { return tasks_ == 0; });
}

bool Service::IsRunning() const {
  return manager_.isRunning();
}

bool Service::HasActiveRuns() const {
  std::lock_guard lk(tasksMu_);
  return tasks_ > 0;
}

Snapshot Service::RuntimeSnapshot() {
  return manager_.snapshot();
}

bool Service::CanAcceptInteractiveInput() {
  return manager_.snapshot().CanAcceptInteractiveInput;
}

std::shared_ptr<engine::Engine> Service::CurrentRunner() const {
  return manager_.currentRunner();
}

util::Result<engine::ContextWindowUsageAnswer> Service::CurrentContextWindowUsage(
    util::ContextPtr ctx, std::string_view sessionID) {
  CurrentRun cur = manager_.current();
  if (!cur.Runner || util::TrimSpace(cur.Session).empty())
    return engine::ContextWindowUsageAnswer{};
  std::string_view want = util::TrimSpace(sessionID);
  if (!want.empty() && want != cur.Session) return engine::ContextWindowUsageAnswer{};
  if (auto* p = dynamic_cast<engine::ContextWindowUsageProvider*>(cur.Runner.get()))
    return p->ContextWindowUsage(std::move(ctx));
  return engine::ContextWindowUsageAnswer{};
}

bool Service::CanResumeAISession(const ExecuteRequest& req) {
  if (req.Mode != engine::kModePty) return false;
  CurrentRun cur = manager_.current();
  if (cur.Runner && !util::TrimSpace(cur.Session).empty())
    return runnerIsClaudeSession(cur.Runner.get(), {req.Command, cur.Meta.Command});
  Snapshot snap = manager_.snapshot();
  return runnerIsClaudeSession(nullptr, {req.Command, cur.Meta.Command, snap.ActiveMeta.Command});
}

bool Service::HasResumeSession(const ExecuteRequest& req) {
  CurrentRun cur = manager_.current();
  Snapshot snap = manager_.snapshot();
  protocol::RuntimeMeta slotResume;
  slotResume.ResumeSessionID = snap.ResumeSessionID;
  return !resolveResumeSessionID(cur.Runner.get(),
                                 {&req.Meta, &cur.Meta, &snap.ActiveMeta, &slotResume})
              .empty();
}

data::ControllerSnapshot Service::ControllerSnapshot() {
  return controller_.Snapshot();
}

uint64_t Service::newInstance() {
  static std::atomic<uint64_t> instances{0};
  return instances.fetch_add(1, std::memory_order_relaxed) + 1;
}

LiveServiceKey Service::StateKey() const {
  const uint64_t controller = controller_.Generation();
  const RunnerSlot::StateKey slot = manager_.stateKey();
  return {instance_, controller, slot.generation, slot.acceptsInput, slot.activeTurn};
}

CurrentRun Service::Current() {
  return manager_.current();
}

ProcessTree Service::ActiveProcessTree(util::ContextPtr ctx) {
  return session::ActiveProcessTree(std::move(ctx), this);
}

void Service::RecordUserInput(std::string_view input) {
  controller_.RecordUserInput(input);
}

std::shared_ptr<engine::Engine> Service::newRunner(const engine::Mode& mode) {
  return mode == engine::kModePty ? deps_.NewPtyRunner() : deps_.NewExecRunner();
}

util::Result<ExecuteRequest> Service::buildDetachedResumeRequest(
    ExecuteRequest req, std::string_view targetPermissionMode) {
  return session::buildDetachedResumeRequest(std::move(req), targetPermissionMode,
                                             manager_.snapshot(), clock_);
}

void Service::setRunnerPermissionMode(const std::shared_ptr<engine::Engine>& runner,
                                      std::string_view mode) {
  if (auto* s = dynamic_cast<engine::PermissionModeSetter*>(runner.get()))
    s->SetPermissionMode(mode);
}

// ---------------------------------------------------------------------------------------------
// Runs

util::Status Service::Execute(util::ContextPtr /*ctx*/, std::string_view sessionID,
                              ExecuteRequest req, Emitter emit) {
  std::shared_ptr<engine::Engine> runner = newRunner(req.Mode);
  ExecuteRequest prepared = prepareExecuteRequest(std::move(req), clock_);
  // The run belongs to the session, not to the request or connection that started it.
  auto [runCtx, cancel] = util::WithCancel(util::Background());

  std::lock_guard lk(execMu_);
  if (util::Status st = manager_.start(std::string(sessionID), runner, cancel, prepared.Meta);
      !st) {
    cancel();
    return st;
  }
  if (!util::TrimSpace(prepared.PermissionMode).empty())
    setRunnerPermissionMode(runner, prepared.PermissionMode);
  taskStarted();
  emitAll(emit, controller_.OnExecStart(prepared.Command, prepared.Meta));

  auto run = std::make_shared<RunState>(RunState{
      std::string(sessionID), std::move(emit), std::move(prepared), runner.get(), runCtx, cancel});
  try {
    runs_.Spawn(util::TaskRunner::Options{"runtime", "execution task"},
                [self = shared_from_this(), run, runner]() mutable {
                  util::SetCurrentThreadName("q-run");
                  tlExecutionTaskOf = self.get();
                  self->runExecution(run, runner);
                  // The service goes last, so its release never waits for what the run held.
                  runner.reset();
                  run.reset();
                  self.reset();
                  tlExecutionTaskOf = nullptr;
                });
  } catch (const std::exception& e) {
    // No task: undo the claim so the session stays usable.
    if (manager_.finishIfCurrent(runner.get()))
      emitAll(run->emit, controller_.OnCommandFinished(run->prepared.Meta));
    cancel();
    taskEnded();
    return util::Fail(std::string("start execution task: ") + e.what());
  }
  return util::Ok();
}

void Service::runExecution(const std::shared_ptr<RunState>& run,
                           const std::shared_ptr<engine::Engine>& runner) {
  const protocol::RuntimeMeta& meta = run->prepared.Meta;
  try {
    engine::ExecRequest req;
    req.Meta() = meta;
    req.Command = run->prepared.Command;
    req.CWD = run->prepared.CWD;
    req.SessionID = run->sessionID;
    req.Mode = run->prepared.Mode;
    req.PermissionMode = run->prepared.PermissionMode;
    req.InitialInput = run->prepared.InitialInput;
    std::weak_ptr<Service> weakSelf = weak_from_this();
    if (auto* c = dynamic_cast<engine::OutputCoalescing*>(runner.get())) {
      c->SetLineCoalescing([weakSelf, run](const protocol::LogEvent& first) {
        auto self = weakSelf.lock();
        return self && self->mayJoinOutputLines(*run, first);
      });
    }
    util::Status st =
        runner->Run(run->ctx, std::move(req), [weakSelf, run](const protocol::EventPtr& event) {
          if (auto self = weakSelf.lock()) self->onRunnerEvent(*run, event);
        });
    if (!st) {
      auto event =
          protocol::MakeEvent(protocol::NewErrorEvent(run->sessionID, st.error().Message(), ""));
      forward(run->emit, protocol::ApplyRuntimeMeta(event, meta));
    }
    if (manager_.finishIfCurrent(run->runner)) {
      for (const protocol::AgentStateEvent& e : controller_.OnCommandFinished(meta))
        forward(run->emit, protocol::MakeEvent(e));
    }
  } catch (...) {
    // The panic guard: log with the stack, tell the session, free the slot.
    logx::Recover("runtime", "runner panic guard", [&] {
      std::string stack;
      try {
        throw;
      } catch (const logx::Panic& p) {
        stack = p.Stack();
      } catch (...) {
        stack = logx::StackTrace();
      }
      std::string value = logx::CurrentExceptionText();
      logx::Error("runtime", "{}\nsessionID={}\n{}", "runner panic recovered: " + value,
                  run->sessionID, stack);
      auto event = protocol::MakeEvent(
          protocol::NewErrorEvent(run->sessionID, "internal server error", stack));
      if (run->emit) run->emit(protocol::ApplyRuntimeMeta(event, meta));
      if (manager_.finishIfCurrent(run->runner))
        emitAll(run->emit, controller_.OnCommandFinished(meta));
    });
  }
  // The run is over: release its context (a context never cancelled stays registered with the
  // process-wide background context).
  run->cancel();
  taskEnded();
}

namespace {

// A prompt names its own request, kind and target. The slot's metadata still holds those of the
// last answered prompt (a decision merges them in); stamped over a new prompt they would make it
// look answered already, so it never reached the phone, or let a rule for the old target answer
// it.
void keepOwnPromptIdentity(protocol::RuntimeMeta& mapped, const protocol::RuntimeMeta& own) {
  mapped.PermissionRequestID = own.PermissionRequestID;
  mapped.BlockingKind = own.BlockingKind;
  mapped.TargetPath = own.TargetPath;
}

}  // namespace

// Lines joined into one "log" event add to the timeline what they would add one by one only
// while they are terminal output for sure: lines of an agent run may be parts of a reply (a
// message with a line break is one), start-up chatter, or prompts the controller watches.
bool Service::mayJoinOutputLines(const RunState& run, const protocol::LogEvent& first) {
  if (isAICommand(run.prepared.Command)) return false;
  protocol::RuntimeMeta meta = run.prepared.Meta;
  if (manager_.currentRunner().get() == run.runner)
    meta = protocol::MergeRuntimeMeta(meta, manager_.snapshot().ActiveMeta);
  meta = protocol::MergeRuntimeMeta(meta, first.Base.Meta);
  if (isAICommand(meta.Command) || !projection::runtimeEngineFromMeta(meta).empty()) return false;
  std::string_view source = util::TrimSpace(meta.Source);
  return source != "claude/assistant" && source != "codex/assistant";
}

void Service::onRunnerEvent(const RunState& run, const protocol::EventPtr& event) {
  if (!event) return;
  protocol::RuntimeMeta incoming =
      protocol::GetRuntimeMeta(*event).value_or(protocol::RuntimeMeta{});
  const ExecuteRequest& prepared = run.prepared;
  engine::Engine* runner = run.runner;
  std::optional<protocol::RuntimeMeta> mapped =
      manager_.mapRunnerEvent(runner, incoming, prepared.Meta, [&](protocol::RuntimeMeta& m) {
        switch (event->Kind()) {
          case protocol::EventKind::kPromptRequest:
            m.ClaudeLifecycle = "waiting_input";
            break;
          case protocol::EventKind::kCompaction: {
            std::string status =
                util::ToLower(util::TrimSpace(event->Get<protocol::CompactionEvent>()->Status));
            if (status == "loading") {
              m.ClaudeLifecycle = "active";
            } else if (status == "completed" || status == "failed") {
              m.ClaudeLifecycle = "waiting_input";
            }
            break;
          }
          case protocol::EventKind::kStepUpdate:
          case protocol::EventKind::kFileDiff:
            if (runnerIsClaudeSession(runner,
                                      {prepared.Command, m.Command, prepared.Meta.Command}))
              m.ClaudeLifecycle = "active";
            break;
          default:
            break;
        }
      });
  if (!mapped) {
    // A runner that no longer holds the slot (stopped, or replaced by a newer run): its late
    // events still reach the session, stamped with their own run's metadata, but they change
    // neither the slot nor the controller, which now describe another run.
    forward(run.emit, protocol::ApplyRuntimeMeta(event, prepared.Meta));
    return;
  }
  if (event->Kind() == protocol::EventKind::kPromptRequest ||
      event->Kind() == protocol::EventKind::kInteractionRequest) {
    keepOwnPromptIdentity(*mapped, event->Meta());
  }
  protocol::EventPtr stamped = protocol::ApplyRuntimeMeta(event, *mapped);
  forward(run.emit, stamped);
  for (const protocol::AgentStateEvent& e : controller_.OnRunnerEvent(*stamped))
    forward(run.emit, protocol::MakeEvent(e));
}

}  // namespace quarvel::session
