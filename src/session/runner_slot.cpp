/*
 * Guards the state of one session's run and keeps its resume id, metadata and lifecycle in step.
 * Public methods take the mutex and call the helpers ending in Locked, which expect it to be held
 * and would deadlock if they took it again. A run enters through start, its events pass through
 * mapRunnerEvent, and it leaves through finishIfCurrent or closeActive, while the resume id stays
 * for the next run. Changes raise a counter that stateKey combines with the runner's live flags.
 */
#include "session/runner_slot.h"

#include "session/command_heads.h"
#include "util/text.h"

namespace quarvel::session {

namespace {

bool reportsActiveTurn(engine::Engine* run) {
  // The cast of a null pointer gives null, so an empty slot and a runner without this interface
  // both read as false.
  auto* p = dynamic_cast<engine::TurnStateProvider*>(run);
  return p && p->HasActiveTurn();
}

bool acceptsInput(engine::Engine* run) {
  auto* p = dynamic_cast<engine::InteractiveStateProvider*>(run);
  return p && p->CanAcceptInteractiveInput();
}

}  // namespace

std::string RunnerSlot::deriveClaudeLifecycleLocked(const protocol::RuntimeMeta& meta) const {
  // A recognised lifecycle in the metadata wins before the runner is looked at at all.
  if (std::string l = normalizeClaudeLifecycle(meta.ClaudeLifecycle); !l.empty()) return l;
  engine::Engine* run = activeRunner_.get();
  bool isClaude = runnerIsClaudeSession(run, {util::TrimSpace(meta.Command)});
  std::string resume = firstNonEmptyString({meta.ResumeSessionID, resumeSessionID_});
  // A runner whose session id is blank is treated like no runner: a claude command without a
  // resume id gives "unknown" even while it runs.
  if (!run || util::TrimSpace(activeSession_).empty()) {
    if (!resume.empty()) return "resumable";
    return isClaude ? "unknown" : "inactive";
  }
  if (!isClaude) return resume.empty() ? "inactive" : "resumable";
  // The turn is asked before the input, so a runner that reports both, with a resume id, is
  // "active" and not "waiting_input".
  if (reportsActiveTurn(run)) return resume.empty() ? "starting" : "active";
  if (acceptsInput(run)) return "waiting_input";
  return resume.empty() ? "starting" : "active";
}

void RunnerSlot::updateResumeSessionIDLocked(std::string_view id) {
  std::string_view t = util::TrimSpace(id);
  // A blank id is ignored, so an event that names none cannot erase a known one.
  if (t.empty()) return;
  resumeSessionID_ = std::string(t);
  activeMeta_.ResumeSessionID = resumeSessionID_;
  // Must follow the two assignments above, because the derivation reads the resume id.
  claudeLifecycle_ = deriveClaudeLifecycleLocked(activeMeta_);
  activeMeta_.ClaudeLifecycle = claudeLifecycle_;
}

void RunnerSlot::updateMetaLocked(const std::function<void(protocol::RuntimeMeta&)>& fn) {
  fn(activeMeta_);
  if (std::string_view r = util::TrimSpace(activeMeta_.ResumeSessionID); !r.empty())
    resumeSessionID_ = std::string(r);
  claudeLifecycle_ = deriveClaudeLifecycleLocked(activeMeta_);
  activeMeta_.ClaudeLifecycle = claudeLifecycle_;
}

protocol::RuntimeMeta RunnerSlot::snapshotMetaLocked() {
  protocol::RuntimeMeta meta = activeMeta_;
  // Fills only the copy. After a run has ended the stored metadata is empty, yet the snapshot
  // still names the id to resume.
  if (util::TrimSpace(meta.ResumeSessionID).empty()) meta.ResumeSessionID = resumeSessionID_;
  claudeLifecycle_ = deriveClaudeLifecycleLocked(meta);
  meta.ClaudeLifecycle = claudeLifecycle_;
  return meta;
}

void RunnerSlot::clearLocked() {
  activeRunner_.reset();
  activeCancel_ = nullptr;
  activeMeta_ = {};
  activeSession_.clear();
  // The resume id is deliberately left in place here, and it decides what the free slot reports.
  claudeLifecycle_ = util::TrimSpace(resumeSessionID_).empty() ? "inactive" : "resumable";
}

util::Status RunnerSlot::start(std::string sessionID, Runner run, std::function<void()> cancel,
                               protocol::RuntimeMeta meta) {
  std::lock_guard lk(mu_);
  // Checked before anything is touched, so a refused start does not even move the state key.
  if (activeRunner_) return util::Fail("another command is already running");
  ++generation_;
  activeRunner_ = std::move(run);
  activeCancel_ = std::move(cancel);
  activeMeta_ = std::move(meta);
  activeSession_ = std::move(sessionID);
  if (std::string_view r = util::TrimSpace(activeMeta_.ResumeSessionID); !r.empty())
    resumeSessionID_ = std::string(r);
  claudeLifecycle_ = deriveClaudeLifecycleLocked(activeMeta_);
  activeMeta_.ClaudeLifecycle = claudeLifecycle_;
  return util::Ok();
}

CurrentRun RunnerSlot::current() const {
  std::lock_guard lk(mu_);
  return {activeRunner_, activeMeta_, activeSession_};
}

RunnerSlot::Runner RunnerSlot::currentRunner() const {
  std::lock_guard lk(mu_);
  return activeRunner_;
}

bool RunnerSlot::finishIfCurrent(const engine::Engine* run) {
  std::lock_guard lk(mu_);
  // Compares addresses only and never reads through run, so a late finish of a replaced runner
  // returns false and leaves its successor in place.
  if (!activeRunner_ || activeRunner_.get() != run) return false;
  clearLocked();
  ++generation_;
  return true;
}

bool RunnerSlot::isRunning() const {
  std::lock_guard lk(mu_);
  return activeRunner_ != nullptr;
}

protocol::RuntimeMeta RunnerSlot::updateMeta(
    const std::function<void(protocol::RuntimeMeta&)>& fn) {
  std::lock_guard lk(mu_);
  protocol::RuntimeMeta result;
  ++generation_;
  updateMetaLocked([&](protocol::RuntimeMeta& m) {
    fn(m);
    // Copied inside the callback, because updateMetaLocked writes the derived lifecycle into the
    // metadata after fn returns.
    result = m;
  });
  return result;
}

void RunnerSlot::updateResumeSessionID(std::string_view id) {
  std::lock_guard lk(mu_);
  // Raised even when the id turns out blank: a moved key with an equal snapshot costs only a
  // needless comparison, the reverse would hide a change.
  ++generation_;
  updateResumeSessionIDLocked(id);
}

void RunnerSlot::closeActive() {
  Runner run;
  std::function<void()> cancel;
  {
    std::lock_guard lk(mu_);
    // The runner and its cancel function are moved out under the lock and called after it is
    // released, so they may call back into the slot. The local also keeps the runner alive until
    // Close returns. A second call finds both empty and calls neither.
    run = std::move(activeRunner_);
    ++generation_;
    cancel = std::move(activeCancel_);
    clearLocked();
  }
  if (cancel) cancel();
  if (run) (void)run->Close();
}

Snapshot RunnerSlot::snapshot() {
  std::lock_guard lk(mu_);
  Snapshot s;
  s.Running = activeRunner_ != nullptr;
  s.CanAcceptInteractiveInput = acceptsInput(activeRunner_.get());
  s.HasActiveTurn = reportsActiveTurn(activeRunner_.get());
  // Must come before ClaudeLifecycle is read below, since this call refreshes the stored value.
  s.ActiveMeta = snapshotMetaLocked();
  s.ActiveSession = activeSession_;
  s.ResumeSessionID = resumeSessionID_;
  s.ClaudeLifecycle = claudeLifecycle_;
  return s;
}

std::optional<protocol::RuntimeMeta> RunnerSlot::mapRunnerEvent(
    engine::Engine* run, const protocol::RuntimeMeta& incoming,
    const protocol::RuntimeMeta& prepared,
    const std::function<void(protocol::RuntimeMeta&)>& mapLifecycle) {
  std::lock_guard lk(mu_);
  if (!activeRunner_ || activeRunner_.get() != run) return std::nullopt;
  // Most events leave the slot as it was; only a real change counts as one.
  const protocol::RuntimeMeta metaBefore = activeMeta_;
  const std::string resumeBefore = resumeSessionID_;
  // The runner's own id is applied first and the one resolved from the event second, so the second
  // stays when they differ.
  if (auto* p = dynamic_cast<engine::ClaudeSessionProvider*>(run))
    updateResumeSessionIDLocked(p->ClaudeSessionID());
  if (!util::TrimSpace(incoming.ResumeSessionID).empty())
    updateResumeSessionIDLocked(resolveResumeSessionID(run, {&incoming, &prepared}));
  protocol::RuntimeMeta mapped = protocol::MergeRuntimeMeta(snapshotMetaLocked(), incoming);
  mapLifecycle(mapped);
  updateMetaLocked([&](protocol::RuntimeMeta& m) { m = mapped; });
  // Compares the state after all the steps with the state before them, so a value written again
  // unchanged does not move the key.
  if (activeMeta_ != metaBefore || resumeSessionID_ != resumeBefore) ++generation_;
  return mapped;
}

RunnerSlot::StateKey RunnerSlot::stateKey() const {
  std::lock_guard lk(mu_);
  // The runner changes these two flags without telling the slot, so the counter alone would miss
  // them.
  return {generation_, acceptsInput(activeRunner_.get()), reportsActiveTurn(activeRunner_.get())};
}

}  // namespace quarvel::session
