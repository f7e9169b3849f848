/*
 * Applies run starts, runner events, delivered inputs and run ends to one set of fields, each
 * yielding one agent_state event or none. Public methods take mu_; helpers ending in Locked expect
 * it held and must not lock again, as the mutex is not recursive. A handler changes state,
 * metadata and lifecycle first and builds the event last, because the event is read from those
 * fields. The lifecycle is held in both claudeLifecycle_ and activeMeta_, so code that sets one
 * must set the other.
 */
#include "session/controller.h"

#include <algorithm>

#include "session/command_heads.h"
#include "util/text.h"

namespace quarvel::session {

namespace {

// Decides whether an input is merged into the active metadata. A permission mode, blocking kind or
// lifecycle alone does not count; OnInputSent applies those three itself.
bool hasInputMeta(const protocol::RuntimeMeta& m) {
  return !m.Source.empty() || !m.SkillName.empty() || !m.ResumeSessionID.empty() ||
         !m.ContextID.empty() || !m.ContextTitle.empty() || !m.TargetText.empty() ||
         !m.TargetPath.empty();
}

constexpr size_t kMaxResolvedPermissionIDs = 50;

}  // namespace

// The clock is kept by reference and must outlive the controller.
Controller::Controller(std::string sessionID, const util::Clock& clock, ControllerTimings timings)
    : clock_(clock), timings_(timings), sessionID_(std::move(sessionID)) {}

// Reads the fields as they stand, so callers update them first. It also writes: the refresh stores
// the derived lifecycle, which the merged metadata then carries.
protocol::AgentStateEvent Controller::newAgentStateEventLocked(std::string message,
                                                               bool awaitInput) {
  protocol::AgentStateEvent e =
      protocol::NewAgentStateEvent(sessionID_, currentState_, std::move(message), awaitInput,
                                   currentCommand_, lastStep_, lastTool_);
  refreshClaudeLifecycleLocked();
  std::string blocking;
  // An event that awaits input names a blocking kind, "ready" if the active metadata has none.
  // That default goes into the event only, not into activeMeta_.
  if (awaitInput) {
    blocking = normalizeBlockingKind(activeMeta_.BlockingKind);
    if (blocking.empty()) blocking = "ready";
  }
  protocol::RuntimeMeta overlay;
  overlay.ResumeSessionID = resumeSession_;
  overlay.ClaudeLifecycle = claudeLifecycle_;
  overlay.BlockingKind = blocking;
  e.Base.Meta = protocol::MergeRuntimeMeta(activeMeta_, overlay);
  return e;
}

// A valid lifecycle already in activeMeta_ wins; the rules below only fill a gap. For a shell
// command with resume id "r1", WAIT_INPUT gives "waiting_input" and THINKING gives "resumable".
std::string Controller::deriveClaudeLifecycleLocked() const {
  if (std::string l = normalizeClaudeLifecycle(activeMeta_.ClaudeLifecycle); !l.empty()) return l;
  bool claude = isClaudeCommand(currentCommand_);
  bool resumable = !util::TrimSpace(resumeSession_).empty();
  if (currentState_ == kStateWaitInput && (claude || resumable)) return "waiting_input";
  // Tested before resumable, or a working Claude run that has a resume id would be reported as
  // merely resumable.
  if ((currentState_ == kStateThinking || currentState_ == kStateRunningTool) && claude)
    return "active";
  if (resumable) return "resumable";
  if (claude) return "unknown";
  return "inactive";
}

void Controller::refreshClaudeLifecycleLocked() {
  claudeLifecycle_ = deriveClaudeLifecycleLocked();
  if (!claudeLifecycle_.empty()) activeMeta_.ClaudeLifecycle = claudeLifecycle_;
}

// Used when work is seen: the event's own valid lifecycle wins, otherwise a Claude command goes
// from "starting" to "active" and another command keeps what it had.
void Controller::applyWorkingLifecycleLocked(const protocol::RuntimeMeta& eventMeta) {
  std::string fallback = isClaudeCommand(currentCommand_) ? "active" : claudeLifecycle_;
  claudeLifecycle_ = firstNonEmpty({normalizeClaudeLifecycle(eventMeta.ClaudeLifecycle), fallback});
  activeMeta_.ClaudeLifecycle = claudeLifecycle_;
}

// Empty or invalid fields leave the state alone. The result lets onLogLocked raise the generation
// only for real changes, so a long output repeating the same metadata does not.
bool Controller::applyEventMetaLocked(const protocol::RuntimeMeta& eventMeta) {
  bool changed = false;
  if (!eventMeta.ResumeSessionID.empty() && resumeSession_ != eventMeta.ResumeSessionID) {
    resumeSession_ = eventMeta.ResumeSessionID;
    changed = true;
  }
  if (std::string l = normalizeClaudeLifecycle(eventMeta.ClaudeLifecycle); !l.empty()) {
    changed = changed || claudeLifecycle_ != l || activeMeta_.ClaudeLifecycle != l;
    claudeLifecycle_ = l;
    activeMeta_.ClaudeLifecycle = l;
  }
  return changed;
}

void Controller::mergeInputMetaLocked(const protocol::RuntimeMeta& meta) {
  if (hasInputMeta(meta)) activeMeta_ = protocol::MergeRuntimeMeta(activeMeta_, meta);
}

// Chooses the last pending entry by position, or the last entry if none is pending. With a.go and
// b.go pending and c.go accepted, in that order, it is b.go.
void Controller::pickCurrentChangeLocked() {
  for (auto it = recentDiffs_.rbegin(); it != recentDiffs_.rend(); ++it) {
    if (it->PendingReview) {
      recentDiff_ = *it;
      return;
    }
  }
  recentDiff_ = recentDiffs_.empty() ? data::DiffContext{} : recentDiffs_.back();
}

// Replaces the first entry that shares a non-empty context id or path and keeps its position; a
// diff with neither is appended, since empty values identify nothing.
void Controller::upsertRecentDiffLocked(const data::DiffContext& diff) {
  std::string_view id = util::TrimSpace(diff.ContextID);
  std::string_view path = util::TrimSpace(diff.Path);
  for (data::DiffContext& d : recentDiffs_) {
    if ((!id.empty() && util::TrimSpace(d.ContextID) == id) ||
        (!path.empty() && util::TrimSpace(d.Path) == path)) {
      d = diff;
      return;
    }
  }
  recentDiffs_.push_back(diff);
}

// Both arguments must come trimmed, as only the stored side is trimmed here. Unlike the upsert,
// this marks every matching entry.
void Controller::markRecentDiffPendingLocked(std::string_view contextID,
                                             std::string_view targetPath, bool pending) {
  auto matches = [&](const data::DiffContext& d) {
    return (!contextID.empty() && util::TrimSpace(d.ContextID) == contextID) ||
           (!targetPath.empty() && util::TrimSpace(d.Path) == targetPath);
  };
  const data::DiffContext* first = nullptr;
  for (data::DiffContext& d : recentDiffs_) {
    if (!matches(d)) continue;
    d.PendingReview = pending;
    if (!first) first = &d;
  }
  // With a single change on record, a decision that names something else, or nothing, is taken to
  // mean that change.
  if (!first && recentDiffs_.size() == 1) {
    recentDiffs_[0].PendingReview = pending;
    first = &recentDiffs_[0];
  }
  // recentDiff_ is a copy, not a view into the list, so its flag has to be set as well.
  if (first) recentDiff_ = *first;
  if (matches(recentDiff_) || recentDiffs_.size() == 1) recentDiff_.PendingReview = pending;
}

// Replaces the active metadata instead of merging, so the previous run's permission mode or
// blocking kind does not leak in. The recorded changes and answered permission ids carry over to
// the new run.
Controller::Events Controller::OnExecStart(std::string_view command,
                                           const protocol::RuntimeMeta& meta) {
  std::lock_guard lk(mu_);
  changedLocked();
  currentCommand_ = std::string(command);
  currentState_ = kStateThinking;
  lastStep_.clear();
  lastTool_.clear();
  lastUserInput_.clear();
  activeMeta_ = meta;
  resumeSession_ = extractResumeSessionID(command, meta.ResumeSessionID);
  // Without a valid lifecycle in the metadata, "claude" gives "starting" even with a resume id,
  // "tool --resume r1" gives "resumable" and "bash" gives "inactive".
  std::string fallback = isClaudeCommand(command)                   ? "starting"
                         : !util::TrimSpace(resumeSession_).empty() ? "resumable"
                                                                    : "inactive";
  claudeLifecycle_ = firstNonEmpty({normalizeClaudeLifecycle(meta.ClaudeLifecycle), fallback});
  activeMeta_.ClaudeLifecycle = claudeLifecycle_;
  std::string message = meta.SkillName.empty() ? "思考中" : "执行 skill：" + meta.SkillName;
  return {newAgentStateEventLocked(std::move(message), false)};
}

Controller::Events Controller::onFileDiffLocked(const protocol::FileDiffEvent& e) {
  const protocol::RuntimeMeta& meta = e.Base.Meta;
  currentState_ = kStateRunningTool;
  applyWorkingLifecycleLocked(meta);
  if (!e.Path.empty()) lastTool_ = e.Path;
  bool autoAccept =
      shouldAutoAcceptReviewForPermissionMode({meta.PermissionMode, activeMeta_.PermissionMode});
  data::DiffContext d;
  // The context id is what later diffs and review decisions match on, so it falls back to the
  // path, then the title. A bare diff of a.go gets "a.go" as both id and path.
  d.ContextID = firstNonEmpty({meta.ContextID, e.Path, e.Title});
  d.Title = firstNonEmpty({e.Title, meta.ContextTitle, "Diff 预览"});
  d.Path = firstNonEmpty({e.Path, meta.TargetPath});
  d.Diff = e.Diff;
  d.Lang = e.Lang;
  d.PendingReview = !autoAccept;
  d.ReviewStatus = autoAccept ? "accepted" : "pending";
  recentDiff_ = d;
  upsertRecentDiffLocked(d);
  // Picked again after the upsert, so a change accepted at once does not hide an older one still
  // pending.
  pickCurrentChangeLocked();
  return {newAgentStateEventLocked(e.Title.empty() ? "查看代码改动" : e.Title, false)};
}

Controller::Events Controller::onStepLocked(const protocol::StepUpdateEvent& e) {
  // The same message with the same or no status is a repeat. An empty message with status
  // "running" still passes as a first step, because the remembered status starts empty.
  if (e.Message == lastStepMsg_ && (e.Status == lastStepStatus_ || e.Status.empty())) return {};
  lastStepMsg_ = e.Message;
  lastStepStatus_ = e.Status;
  // A finished step leaves state and last step alone, but it was remembered above, so the same
  // step starting again is not taken for a repeat.
  if (isTerminalStepStatus(e.Status)) return {};
  if (!e.Message.empty()) lastStep_ = e.Message;
  currentState_ = kStateRunningTool;
  applyWorkingLifecycleLocked(e.Base.Meta);
  lastTool_ = e.Target;
  return {newAgentStateEventLocked(e.Message.empty() ? "执行工具中" : e.Message, false)};
}

Controller::Events Controller::onLogLocked(const protocol::LogEvent& e,
                                           std::chrono::steady_clock::time_point now) {
  const protocol::RuntimeMeta& meta = e.Base.Meta;
  // Comes before the repeat check, so metadata on a repeated line still counts.
  if (applyEventMetaLocked(meta)) changedLocked();
  // A dropped repeat does not restart the window. With 300 ms, equal lines at 0, 299 and 300 ms
  // are examined, dropped and examined. The unset time keeps a first empty line from matching the
  // initial empty text.
  if (e.Message == lastLogMsg_ && lastLogTime_ && now - *lastLogTime_ < timings_.logRepeatWindow)
    return {};
  lastLogMsg_ = e.Message;
  lastLogTime_ = now;
  // A prompt line counts only while thinking; the same text printed during a tool run leaves the
  // state at RUNNING_TOOL.
  if (isAICommand(currentCommand_) && currentState_ == kStateThinking && isAIPrompt(e.Message)) {
    changedLocked();
    currentState_ = kStateWaitInput;
    if (isClaudeCommand(currentCommand_)) {
      claudeLifecycle_ = "waiting_input";
      activeMeta_.ClaudeLifecycle = claudeLifecycle_;
      activeMeta_.BlockingKind = normalizeBlockingKind(meta.BlockingKind);
    }
    bool blank = util::TrimSpace(e.Message).empty();
    return {newAgentStateEventLocked(blank ? "等待输入" : e.Message, true)};
  }
  return {};
}

Controller::Events Controller::onPromptLocked(const protocol::PromptRequestEvent& e) {
  const protocol::RuntimeMeta& meta = e.Base.Meta;
  std::string_view requestID = util::TrimSpace(meta.PermissionRequestID);
  // Equal text is a repeat only while still waiting and with no request id or the active one. A
  // new id is a new question even if worded the same.
  if (e.Message == lastPromptMsg_ && currentState_ == kStateWaitInput &&
      (requestID.empty() || requestID == util::TrimSpace(activeMeta_.PermissionRequestID)))
    return {};
  lastPromptMsg_ = e.Message;
  currentState_ = kStateWaitInput;
  if (!meta.ResumeSessionID.empty()) resumeSession_ = meta.ResumeSessionID;
  activeMeta_ = protocol::MergeRuntimeMeta(activeMeta_, meta);
  claudeLifecycle_ = "waiting_input";
  activeMeta_.ClaudeLifecycle = claudeLifecycle_;
  activeMeta_.BlockingKind = normalizeBlockingKind(meta.BlockingKind);
  // Assigned even when empty, so that a permission request does not show the target or context of
  // an earlier one.
  if (activeMeta_.BlockingKind == "permission") {
    activeMeta_.PermissionRequestID = util::TrimSpaceCopy(meta.PermissionRequestID);
    activeMeta_.ContextID = util::TrimSpaceCopy(meta.ContextID);
    activeMeta_.ContextTitle = util::TrimSpaceCopy(meta.ContextTitle);
    activeMeta_.TargetPath = util::TrimSpaceCopy(meta.TargetPath);
    activeMeta_.Target = util::TrimSpaceCopy(meta.Target);
    activeMeta_.TargetType = util::TrimSpaceCopy(meta.TargetType);
  }
  return {newAgentStateEventLocked(e.Message.empty() ? "等待输入" : e.Message, true)};
}

Controller::Events Controller::OnRunnerEvent(const protocol::EventValue& event) {
  auto now = clock_.Steady();
  std::lock_guard lk(mu_);
  // A log line (most events) changes what a snapshot shows only now and then; it says so itself.
  if (auto* e = event.Get<protocol::LogEvent>()) return onLogLocked(*e, now);
  changedLocked();
  if (auto* e = event.Get<protocol::FileDiffEvent>()) return onFileDiffLocked(*e);
  if (auto* e = event.Get<protocol::StepUpdateEvent>()) return onStepLocked(*e);
  if (auto* e = event.Get<protocol::SessionStateEvent>()) {
    // The result can be ignored, as the generation was raised above for everything but log lines.
    applyEventMetaLocked(e->Base.Meta);
    return {};
  }
  if (auto* e = event.Get<protocol::PromptRequestEvent>()) return onPromptLocked(*e);
  return {};
}

Controller::Events Controller::OnInputSent(const protocol::RuntimeMeta& meta) {
  std::lock_guard lk(mu_);
  changedLocked();
  mergeInputMetaLocked(meta);
  // Accept and revert both end the review and revise reopens it; other texts change no flag.
  // ReviewStatus stays as recorded.
  if (meta.Source == "review-decision") {
    std::string_view decision = util::TrimSpace(meta.TargetText);
    std::string_view id = util::TrimSpace(meta.ContextID);
    std::string_view path = util::TrimSpace(meta.TargetPath);
    if (decision == "accept" || decision == "revert") {
      markRecentDiffPendingLocked(id, path, false);
    } else if (decision == "revise") {
      markRecentDiffPendingLocked(id, path, true);
    }
    pickCurrentChangeLocked();
  }
  if (!meta.PermissionMode.empty()) activeMeta_.PermissionMode = meta.PermissionMode;
  // Overwritten even with an empty value, so the kind of the question just answered does not
  // linger.
  activeMeta_.BlockingKind = normalizeBlockingKind(meta.BlockingKind);
  if (std::string l = normalizeClaudeLifecycle(meta.ClaudeLifecycle); !l.empty()) {
    claudeLifecycle_ = l;
  } else if (isClaudeCommand(currentCommand_)) {
    claudeLifecycle_ = "active";
  }
  activeMeta_.ClaudeLifecycle = claudeLifecycle_;
  bool permissionDecision = meta.Source == "permission-decision";
  // A denial puts the agent back to waiting and returns before the id is recorded as resolved.
  if (permissionDecision && util::ToLower(util::TrimSpace(meta.TargetText)) == "deny") {
    currentState_ = kStateWaitInput;
    activeMeta_.BlockingKind = "ready";
    activeMeta_.PermissionRequestID.clear();
    return {newAgentStateEventLocked("已拒绝权限，可继续输入", true)};
  }
  if (permissionDecision) {
    std::string id = util::TrimSpaceCopy(meta.PermissionRequestID);
    if (!id.empty() && std::find(resolvedPermissionIDs_.begin(), resolvedPermissionIDs_.end(),
                                 id) == resolvedPermissionIDs_.end()) {
      resolvedPermissionIDs_.push_back(id);
      // Drops the oldest ids from the front: at 51 entries, one goes.
      if (resolvedPermissionIDs_.size() > kMaxResolvedPermissionIDs) {
        resolvedPermissionIDs_.erase(
            resolvedPermissionIDs_.begin(),
            resolvedPermissionIDs_.end() - static_cast<std::ptrdiff_t>(kMaxResolvedPermissionIDs));
      }
    }
    // Done after the merge and the assignment above, either of which could leave the answered
    // request in activeMeta_.
    activeMeta_.PermissionRequestID.clear();
    activeMeta_.BlockingKind.clear();
  }
  currentState_ = kStateThinking;
  return {
      newAgentStateEventLocked(permissionDecision ? "根据权限决策继续处理中" : "思考中", false)};
}

Controller::Events Controller::OnCommandFinished(const protocol::RuntimeMeta& meta) {
  std::lock_guard lk(mu_);
  changedLocked();
  mergeInputMetaLocked(meta);
  // A command that ends while input is awaited does not end the conversation: command, state and
  // remembered texts stay, and the prompt is announced again.
  if (currentState_ == kStateWaitInput) {
    refreshClaudeLifecycleLocked();
    activeMeta_.BlockingKind = "ready";
    bool blank = util::TrimSpace(lastPromptMsg_).empty();
    return {newAgentStateEventLocked(blank ? "等待输入" : lastPromptMsg_, true)};
  }
  // The remembered texts are cleared too, or the next run's first step could be dropped as a
  // repeat. resumeSession_ stays and decides between "resumable" and "inactive".
  currentState_ = kStateIdle;
  currentCommand_.clear();
  lastStep_.clear();
  lastTool_.clear();
  lastLogMsg_.clear();
  lastStepMsg_.clear();
  lastStepStatus_.clear();
  lastPromptMsg_.clear();
  std::string l = normalizeClaudeLifecycle(meta.ClaudeLifecycle);
  if (l.empty()) l = resumeSession_.empty() ? "inactive" : "resumable";
  claudeLifecycle_ = l;
  activeMeta_.ClaudeLifecycle = l;
  return {
      newAgentStateEventLocked(resumeSession_.empty() ? "空闲" : "会话已暂停，可继续对话", false)};
}

// Only the message says idle; the state is the current one, so during a run it can be THINKING.
// The generation is raised because building the event may store a lifecycle.
protocol::AgentStateEvent Controller::InitialEvent() {
  std::lock_guard lk(mu_);
  changedLocked();
  return newAgentStateEventLocked("空闲", false);
}

// Copies everything under one lock, so the fields belong to the same moment. A change to a field
// copied here has to raise the generation.
data::ControllerSnapshot Controller::Snapshot() const {
  std::lock_guard lk(mu_);
  data::ControllerSnapshot s;
  s.SessionID = sessionID_;
  s.State = currentState_;
  s.CurrentCommand = currentCommand_;
  s.LastStep = lastStep_;
  s.LastTool = lastTool_;
  s.ResumeSession = resumeSession_;
  s.ClaudeLifecycle = claudeLifecycle_;
  s.LastUserInput = lastUserInput_;
  s.ActiveMeta = activeMeta_;
  s.RecentDiffs = recentDiffs_;
  s.RecentDiff = recentDiff_;
  s.ResolvedPermissionIDs = resolvedPermissionIDs_;
  return s;
}

// Blank input keeps the previous text; other input is stored untrimmed.
void Controller::RecordUserInput(std::string_view input) {
  std::lock_guard lk(mu_);
  changedLocked();
  if (!util::TrimSpace(input).empty()) lastUserInput_ = std::string(input);
}

// An empty mode clears the stored one here, whereas OnInputSent ignores an empty mode.
void Controller::UpdatePermissionMode(std::string_view mode) {
  std::lock_guard lk(mu_);
  changedLocked();
  activeMeta_.PermissionMode = util::TrimSpaceCopy(mode);
}

}  // namespace quarvel::session
