#pragma once
// The runtime handle of one session: every run, input and query about the session's running
// agent passes through its Service. It owns the session's agent-state controller and a slot for
// at most one active runner.
//
// Runs: Execute makes a new runner for the request's mode, claims the slot, emits the
// controller's start events and runs the runner on an execution task of its own, with a context
// that does not end with the caller's. Every event the runner produces is stamped with the
// slot's runtime metadata, forwarded to the current sink (SetSink; the emitter given to Execute
// when none is set) and fed to the controller, whose events follow it. When Run returns, a run
// error is reported as an "error" event, the slot is freed and the controller's finishing events
// follow.
//
// Locks, in the order they may be taken: the execution lock, the slot lock, a runner's own
// lock. The controller's lock is never taken while the slot lock is held, and no lock of the
// service is held while a runner is written to, closed or cancelled, or while an event is
// emitted, except that Execute emits the controller's start events under the execution lock: an
// emitter must never call back into Execute or Cleanup.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "data/records.h"
#include "engine/engine.h"
#include "protocol/event.h"
#include "protocol/run_events.h"
#include "protocol/runtime_meta.h"
#include "protocol/session_events.h"
#include "session/controller.h"
#include "session/errors.h"
#include "session/process_tree.h"
#include "session/requests.h"
#include "session/runner_slot.h"
#include "session/service_view.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/error.h"
#include "util/task_runner.h"

namespace quarvel::session {

// Takes one event; called with no lock of the service held.
using Emitter = engine::EventSink;

// The runner factories: NewPtyRunner serves the mode "pty", NewExecRunner every other mode. A
// missing factory makes the engine's default runner of that kind.
struct Dependencies {
  engine::EngineFactory NewExecRunner;
  engine::EngineFactory NewPtyRunner;
};

// The waits of the delivery of input to a resumed runner.
struct ServiceTimings {
  std::chrono::nanoseconds runnerStartWait = std::chrono::seconds(3);
  std::chrono::nanoseconds interactiveWait = std::chrono::seconds(12);
  std::chrono::nanoseconds pollInterval = std::chrono::milliseconds(20);
  // Deadline of the delivery itself once the runner accepts input.
  std::chrono::nanoseconds resumedInputReadyTimeout = std::chrono::seconds(30);
};

struct ServiceOptions {
  ServiceTimings timings;
  ControllerTimings controllerTimings;
  // The clock of the waits, the controller and execution ids (the real clock when null). It
  // must outlive the service.
  const util::Clock* clock = nullptr;
};

class Service;
using ServicePtr = std::shared_ptr<Service>;

// A new service for the session (an empty id gives a detached service with no runs yet): the
// controller idle, the slot free with lifecycle "inactive".
ServicePtr NewService(std::string sessionID, Dependencies deps, ServiceOptions options = {});

class Service final : public ServiceView, public std::enable_shared_from_this<Service> {
 public:
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // --- the session and its slot
  // The controller's current state as an "agent_state" event.
  protocol::AgentStateEvent InitialEvent();
  // Routes the events of runs to sink from the next event on; an empty sink routes them to the
  // emitter given to Execute again.
  void SetSink(Emitter sink);
  // Frees the slot (cancelling the run and closing its runner), then waits until every
  // execution task of this service has ended. The service stays usable. Never call it from an
  // emitter or a runner's task.
  void Cleanup();
  bool IsRunning() const;
  // True while an execution task has not ended: after the slot is freed, a finished run's task
  // still hands the run's last events (its end, the idle state) to the emitter.
  bool HasActiveRuns() const;
  Snapshot RuntimeSnapshot() override;
  bool CanAcceptInteractiveInput();
  std::shared_ptr<engine::Engine> CurrentRunner() const;
  // The runner's context-window usage for the active session (sessionID blank or equal to it);
  // not known (and no error) otherwise or when the runner cannot tell.
  util::Result<engine::ContextWindowUsageAnswer> CurrentContextWindowUsage(
      util::ContextPtr ctx, std::string_view sessionID);
  bool CanResumeAISession(const ExecuteRequest& req);
  bool HasResumeSession(const ExecuteRequest& req);
  data::ControllerSnapshot ControllerSnapshot() override;
  LiveServiceKey StateKey() const;
  // The runner in the slot with its metadata and session, read together.
  CurrentRun Current() override;
  // The active run's root process and the processes below it.
  ProcessTree ActiveProcessTree(util::ContextPtr ctx);
  void RecordUserInput(std::string_view input);

  // --- runs
  // Starts a run; returns once its execution task runs, or "another command is already
  // running" (nothing else happens then). ctx is not used for the run.
  util::Status Execute(util::ContextPtr ctx, std::string_view sessionID, ExecuteRequest req,
                       Emitter emit);

  // --- input, stop, compaction, decisions and permission modes
  util::Status StopActive(std::string_view sessionID, Emitter emit);
  util::Status Compact(util::ContextPtr ctx, std::string_view sessionID,
                       const protocol::RuntimeMeta& requestMeta, Emitter emit);
  util::Status SendInput(util::ContextPtr ctx, std::string_view sessionID, InputRequest req,
                         Emitter emit);
  // SendInput; with no live runner, resumes the agent's session first (pty AI sessions with a
  // known resume id) and delivers the text once the resumed runner accepts input.
  util::Status SendInputOrResume(util::ContextPtr ctx, std::string_view sessionID,
                                 ExecuteRequest execReq, InputRequest inputReq, Emitter emit);
  // decision: "approve" or "deny".
  util::Status SendPermissionDecision(util::ContextPtr ctx, std::string_view sessionID,
                                      std::string_view decision, protocol::RuntimeMeta meta,
                                      Emitter emit);
  std::string CurrentPermissionRequestID(std::string_view sessionID) override;
  util::Status ReviewDecision(util::ContextPtr ctx, std::string_view sessionID,
                              ReviewDecisionRequest req, Emitter emit);
  util::Status PlanDecision(util::ContextPtr ctx, std::string_view sessionID,
                            PlanDecisionRequest req, Emitter emit);
  void UpdatePermissionMode(std::string_view mode);
  void UpdatePermissionModeForEngine(std::string_view mode, std::string_view engine);
  // Merges what a loaded or resumed session knows into the slot's metadata.
  void SyncRuntimeMeta(protocol::RuntimeMeta meta);

  // --- steps of the resumed-input delivery (public for tests)
  util::Status waitForRunnerStart(util::ContextPtr ctx);
  util::Status waitForInteractive(util::ContextPtr ctx);
  util::Status sendInputWhenRunnerReady(util::ContextPtr ctx, std::string_view sessionID,
                                        InputRequest req, Emitter emit);
  std::shared_ptr<engine::Engine> newRunner(const engine::Mode& mode);
  util::Result<ExecuteRequest> buildDetachedResumeRequest(ExecuteRequest req,
                                                          std::string_view targetPermissionMode);

 private:
  friend ServicePtr NewService(std::string, Dependencies, ServiceOptions);
  Service(std::string sessionID, Dependencies deps, ServiceOptions options);

  struct RunState;
  Emitter getSink() const;
  void forward(const Emitter& emit, const protocol::EventPtr& event) const;
  void emitAll(const Emitter& emit, const Controller::Events& events) const;
  void runExecution(const std::shared_ptr<RunState>& run,
                    const std::shared_ptr<engine::Engine>& runner);
  void onRunnerEvent(const RunState& run, const protocol::EventPtr& event);
  bool mayJoinOutputLines(const RunState& run, const protocol::LogEvent& first);
  void setRunnerPermissionMode(const std::shared_ptr<engine::Engine>& runner,
                               std::string_view mode);
  void updatePermissionMode(const std::string& mode);
  void taskStarted();
  void taskEnded();
  // The deleter of every service.
  static void destroy(Service* s);

  const util::Clock& clock_;
  const ServiceTimings timings_;
  Controller controller_;
  RunnerSlot manager_;
  static uint64_t newInstance();
  const uint64_t instance_ = newInstance();  // tells this service's state keys from any other's
  Dependencies deps_;
  std::mutex execMu_;  // makes claiming the slot and starting a task one step against Cleanup
  // The execution tasks still running (a wait group).
  mutable std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  int tasks_ = 0;
  mutable std::shared_mutex sinkMu_;  // guards sink_
  Emitter sink_;
  // The threads of the execution tasks, joined by the destructor.
  util::TaskGroup runs_;
};

}  // namespace quarvel::session
