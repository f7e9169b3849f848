#pragma once
// What the gateway core needs of one session's runtime service: whether a runner runs, the
// runner slot's and the controller's state, and the clean-up that ends the session's runs.
// The session runtime implements it; tests use scripted fakes.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "data/records.h"
#include "protocol/records.h"
#include "protocol/runtime_meta.h"
#include "util/context.h"
#include "util/error.h"

namespace quarvel::session {
class Service;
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
  // Closes the active runner and waits until every run of the session has ended.
  virtual void Cleanup() = 0;
  // The session runtime's service that runs commands and takes input; null for a stand-in
  // without runners.
  virtual std::shared_ptr<session::Service> Session() const { return nullptr; }
};

using RuntimeServicePtr = std::shared_ptr<RuntimeService>;
using ServiceFactory = std::function<RuntimeServicePtr(const std::string& sessionID)>;

// A service without runner: idle, controller "IDLE" for the session id, lifecycle "inactive".
// It stands in where no session runtime is wired.
RuntimeServicePtr NewIdleRuntimeService(std::string sessionID);

}  // namespace quarvel::gateway
