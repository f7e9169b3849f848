#pragma once
// The agent-state controller of one session: the state machine that tells the phone what the
// agent is doing. The service feeds it the start of a run, every runner event, each delivered
// input and the end of a run; each call updates the state and returns the "agent_state" events
// for the caller to send once the call has returned. It also keeps the session's agent
// lifecycle, the active run's metadata, the last tool step, the files the agent changed with
// their review state, and the permission requests already answered.
//
// Every method holds the controller's own lock from entry to return and calls out to nothing
// but pure helpers, so it may be called from any task.

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/records.h"
#include "protocol/event.h"
#include "protocol/run_events.h"
#include "protocol/runtime_meta.h"
#include "protocol/session_events.h"
#include "util/clock.h"

namespace quarvel::session {

inline constexpr const char* kStateIdle = "IDLE";
inline constexpr const char* kStateThinking = "THINKING";
inline constexpr const char* kStateRunningTool = "RUNNING_TOOL";
inline constexpr const char* kStateWaitInput = "WAIT_INPUT";

struct ControllerTimings {
  // A log line equal to the last one within this time is a repeat.
  std::chrono::nanoseconds logRepeatWindow = std::chrono::milliseconds(300);
};

class Controller {
 public:
  using Events = std::vector<protocol::AgentStateEvent>;

  explicit Controller(std::string sessionID, const util::Clock& clock = util::RealClock(),
                      ControllerTimings timings = {});

  Events OnExecStart(std::string_view command, const protocol::RuntimeMeta& meta);
  // A runner event, already stamped with the run's metadata; only file changes, steps, log
  // lines, session states and prompt requests are looked at.
  Events OnRunnerEvent(const protocol::EventValue& event);
  Events OnInputSent(const protocol::RuntimeMeta& meta);
  Events OnCommandFinished(const protocol::RuntimeMeta& meta);
  protocol::AgentStateEvent InitialEvent();
  data::ControllerSnapshot Snapshot() const;
  // Changes whenever Snapshot() may answer differently (never goes back to an earlier value):
  // a reader that saw a generation can keep what it made of that snapshot while it stays.
  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }
  void RecordUserInput(std::string_view input);
  void UpdatePermissionMode(std::string_view mode);

 private:
  protocol::AgentStateEvent newAgentStateEventLocked(std::string message, bool awaitInput);
  std::string deriveClaudeLifecycleLocked() const;
  void refreshClaudeLifecycleLocked();
  void applyWorkingLifecycleLocked(const protocol::RuntimeMeta& eventMeta);
  // True when it changed anything.
  bool applyEventMetaLocked(const protocol::RuntimeMeta& eventMeta);
  void mergeInputMetaLocked(const protocol::RuntimeMeta& meta);
  void pickCurrentChangeLocked();
  void upsertRecentDiffLocked(const data::DiffContext& diff);
  void markRecentDiffPendingLocked(std::string_view contextID, std::string_view targetPath,
                                   bool pending);
  Events onFileDiffLocked(const protocol::FileDiffEvent& e);
  Events onStepLocked(const protocol::StepUpdateEvent& e);
  Events onLogLocked(const protocol::LogEvent& e, std::chrono::steady_clock::time_point now);
  Events onPromptLocked(const protocol::PromptRequestEvent& e);

  const util::Clock& clock_;
  const ControllerTimings timings_;
  mutable std::mutex mu_;  // guards every field below
  // Raised under mu_ by every change a snapshot shows; read without it.
  std::atomic<uint64_t> generation_{1};
  void changedLocked() { generation_.fetch_add(1, std::memory_order_acq_rel); }
  std::string sessionID_;
  std::string currentState_ = kStateIdle;
  std::string currentCommand_;
  std::string claudeLifecycle_;
  std::string lastStep_;
  std::string lastTool_;
  std::string resumeSession_;
  std::string lastUserInput_;
  protocol::RuntimeMeta activeMeta_;
  std::vector<data::DiffContext> recentDiffs_;
  data::DiffContext recentDiff_;
  std::string lastLogMsg_;
  std::optional<std::chrono::steady_clock::time_point> lastLogTime_;
  std::string lastStepMsg_;
  std::string lastStepStatus_;
  std::string lastPromptMsg_;
  std::vector<std::string> resolvedPermissionIDs_;
};

}  // namespace quarvel::session
