#pragma once
// What a phone is told the agent is doing when it loads, resumes or re-syncs a session: the
// stored timeline with the live runner state laid over it, whether a stored session counts as
// running, the restored "agent_state" (stale busy states lowered), the "RECOVERING" state of a
// resume, the runtime state a resume reports and the compact "task_snapshot". The live service
// is read only through its two snapshots, each copied under the service's own lock; nothing
// here writes to it or holds a lock across both reads.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "data/records.h"
#include "protocol/events.h"
#include "util/clock.h"
#include "util/time.h"

namespace quarvel::projection {

// The runner slot of a live session service.
struct RunnerSlotSnapshot {
  bool Running = false;
  bool CanAcceptInteractiveInput = false;
  bool HasActiveTurn = false;
  protocol::RuntimeMeta ActiveMeta;
  std::string ActiveSession;
  std::string ResumeSessionID;
  std::string ClaudeLifecycle;
};

// What the views read of a session's live service; the session runtime implements it.
class LiveSessionService {
 public:
  virtual ~LiveSessionService() = default;
  virtual RunnerSlotSnapshot RuntimeSnapshot() const = 0;
  virtual data::ControllerSnapshot ControllerSnapshot() const = 0;
  // The slot holds a running runner.
  virtual bool IsRunning() const = 0;
};

// What the gateway knows of a session's live event stream; both zero without a live runtime.
struct TaskCursorSnapshot {
  int64_t LatestCursor = 0;
  util::Time LastOutputAt;
};

// The timeline normalised and, when the service has anything live, with the live controller
// and a runtime rebuilt from the live and stored values. svc may be null.
data::ProjectionSnapshot WithRuntimeSnapshot(data::ProjectionSnapshot snapshot,
                                             const LiveSessionService* svc);

// The service runs this session, or (allowStoredRuntime) the stored state says busy or the
// stored lifecycle is "active" or "starting".
bool SessionRecordRuntimeAlive(const data::SessionRecord& record, const LiveSessionService* svc,
                               bool allowStoredRuntime);

// The "agent_state" that restores the displayed state after a load; none when there is nothing
// to show.
std::optional<protocol::AgentStateEvent> RestoredAgentStateEventFromRecord(
    const data::SessionRecord& record, bool hasActiveRunner, bool externalNativeActive,
    const util::Clock& clock = util::RealClock());

// The "RECOVERING" state shown while a running session is resumed.
protocol::AgentStateEvent BuildResumeRecoveryStateEvent(
    std::string_view sessionID, const LiveSessionService* svc,
    const data::ProjectionSnapshot& projection, std::string_view lastKnownRuntimeState,
    const util::Clock& clock = util::RealClock());
bool ShouldEmitResumeRecoveryStateEvent(const LiveSessionService* svc,
                                        const data::ProjectionSnapshot& projection,
                                        std::string_view lastKnownRuntimeState);

// The runtime state a resume reports: the restored state when one was shown, else the live or
// stored controller state, else "RECOVERING" while the service runs.
std::string ResolvedResumeRuntimeState(std::string_view restoredState,
                                       const data::SessionRecord& record,
                                       const LiveSessionService* svc);

// The "task_snapshot" of a live service; none for a blank session id or without a service.
std::optional<protocol::TaskSnapshotEvent> BuildTaskSnapshotEvent(
    const LiveSessionService* svc, std::string_view sessionID, const TaskCursorSnapshot& cursor,
    std::string_view reason, bool syncing, const util::Clock& clock = util::RealClock());

// Busy states that a task snapshot keeps: any busy state but "THINKING", which is kept only
// while one of the lifecycles reads "active".
bool shouldPreserveBusyTaskSnapshotState(std::string_view state,
                                         std::initializer_list<std::string_view> lifecycles);

// A "pty" command that will first resume an agent session while nothing runs. Service offers
// IsRunning(), CanResumeAISession(req) and HasResumeSession(req); Request has Mode.
template <class Service, class Request>
bool ShouldEmitTransientResumeThinkingEvent(const Service* svc, const Request& req) {
  if (svc == nullptr || svc->IsRunning() || req.Mode != "pty") return false;
  return svc->CanResumeAISession(req) && svc->HasResumeSession(req);
}

}  // namespace quarvel::projection
