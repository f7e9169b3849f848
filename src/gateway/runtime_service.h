#pragma once
// What the gateway needs of one session's runtime service: whether a runner runs, the runner
// slot's and the controller's state, the clean-up that ends the session's runs, and the runs,
// input, decisions and permission modes the actions ask for. The session runtime implements it;
// tests use scripted fakes. A stand-in without runners (HasRunners false) fails every run, input
// and decision with session::ErrNoActiveRunner and ignores the rest.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <optional>

#include "data/records.h"
#include "protocol/event.h"
#include "protocol/records.h"
#include "protocol/run_events.h"
#include "protocol/runtime_meta.h"
#include "session/requests.h"
#include "util/context.h"
#include "util/error.h"

namespace quarvel::session {
class ServiceView;
}

namespace quarvel::gateway {

// The runner slot as the session runtime reports it.
struct RuntimeSlotSnapshot {
  bool Running = false;
  bool CanAcceptInteractiveInput = false;
  bool HasActiveTurn = false;
  protocol::RuntimeMeta ActiveMeta;
  std::string ActiveSession;  // the session the running runner serves
  std::string ResumeSessionID;
  std::string ClaudeLifecycle;
};

// The running agent's context-window fill and whether it is known.
struct ContextWindowUsageAnswer {
  protocol::ContextWindowUsage Usage;
  bool Known = false;
};

class RuntimeService {
 public:
  virtual ~RuntimeService() = default;
  // The active runner's usage for the active session (sessionID blank or equal to it); not
  // known (and no error) when no runner runs it or the runner cannot tell.
  virtual util::Result<ContextWindowUsageAnswer> CurrentContextWindowUsage(
      const util::ContextPtr& ctx, std::string_view sessionID) {
    (void)ctx, (void)sessionID;
    return ContextWindowUsageAnswer{};
  }
  // Hands the stored timeline's runtime (command, engine, sandbox mode, cwd, permission mode,
  // resume id, lifecycle) to the service, so a later input can resume the session.
  virtual void SyncRuntimeMeta(const protocol::RuntimeMeta& meta) { (void)meta; }
  // True while an active runner occupies the session's runner slot.
  virtual bool IsRunning() const = 0;
  // True while a run has not ended: its runner runs, or its task still hands over the run's
  // last events.
  virtual bool HasUnfinishedRuns() const { return IsRunning(); }
  virtual RuntimeSlotSnapshot RuntimeSnapshot() const = 0;
  virtual data::ControllerSnapshot ControllerSnapshot() const = 0;
  // Read before RuntimeSnapshot and ControllerSnapshot: while it stays the same, so do their
  // answers; none from a service that cannot tell.
  virtual std::optional<session::LiveServiceKey> StateKey() const { return std::nullopt; }
  // Closes the active runner and waits until every run of the session has ended.
  virtual void Cleanup() = 0;

  // ---- Runs, input and decisions.
  using Emit = std::function<void(const protocol::EventPtr&)>;
  // True for a session runtime that runs commands; false for a stand-in without runners.
  virtual bool HasRunners() const { return false; }
  // Starts a run; "another command is already running" when one runs.
  virtual util::Status Execute(const util::ContextPtr& ctx, std::string_view sessionID,
                               session::ExecuteRequest req, Emit emit);
  virtual util::Status SendInput(const util::ContextPtr& ctx, std::string_view sessionID,
                                 session::InputRequest req, Emit emit);
  // SendInput; with no live runner, resumes the agent's session first and delivers the text
  // once the resumed runner accepts input.
  virtual util::Status SendInputOrResume(const util::ContextPtr& ctx, std::string_view sessionID,
                                         session::ExecuteRequest execReq,
                                         session::InputRequest inputReq, Emit emit);
  virtual util::Status StopActive(std::string_view sessionID, Emit emit);
  virtual util::Status Compact(const util::ContextPtr& ctx, std::string_view sessionID,
                               const protocol::RuntimeMeta& requestMeta, Emit emit);
  // decision: "approve" or "deny".
  virtual util::Status SendPermissionDecision(const util::ContextPtr& ctx,
                                              std::string_view sessionID,
                                              std::string_view decision,
                                              protocol::RuntimeMeta meta, Emit emit);
  virtual util::Status ReviewDecision(const util::ContextPtr& ctx, std::string_view sessionID,
                                      session::ReviewDecisionRequest req, Emit emit);
  virtual util::Status PlanDecision(const util::ContextPtr& ctx, std::string_view sessionID,
                                    session::PlanDecisionRequest req, Emit emit);
  // Routes the events of runs to sink from the next event on.
  virtual void SetSink(Emit sink) { (void)sink; }
  virtual void RecordUserInput(std::string_view input) { (void)input; }
  virtual void UpdatePermissionMode(std::string_view mode) { (void)mode; }
  virtual void UpdatePermissionModeForEngine(std::string_view mode, std::string_view engine) {
    (void)mode, (void)engine;
  }
  // Whether a run of the request would resume the agent's session, and whether it knows the
  // session to resume.
  virtual bool CanResumeAISession(const session::ExecuteRequest& req) {
    (void)req;
    return false;
  }
  virtual bool HasResumeSession(const session::ExecuteRequest& req) {
    (void)req;
    return false;
  }
  // The trimmed id of the request the active runner waits on; empty when none.
  virtual std::string CurrentPermissionRequestID(std::string_view sessionID) {
    (void)sessionID;
    return {};
  }
  // The controller's current state as an "agent_state" event; none for a stand-in.
  virtual std::optional<protocol::AgentStateEvent> AgentStateEvent() { return std::nullopt; }
  // What the runtime's stateless helpers (process tree, permission prompts, runtime
  // information) read of the service; null for a stand-in.
  virtual session::ServiceView* View() { return nullptr; }
};

using RuntimeServicePtr = std::shared_ptr<RuntimeService>;
using ServiceFactory = std::function<RuntimeServicePtr(const std::string& sessionID)>;

// A service without runner: idle, controller "IDLE" for the session id, lifecycle "inactive".
// It stands in where no session runtime is wired.
RuntimeServicePtr NewIdleRuntimeService(std::string sessionID);

}  // namespace quarvel::gateway
