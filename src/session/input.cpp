// Input, stop, compaction, decisions and permission modes of a session's service.

#include "logx/logx.h"
#include "session/command_heads.h"
#include "session/prepare.h"
#include "session/service.h"
#include "util/text.h"

namespace quarvel::session {

namespace {

// True when one of the listed fields is set. SendInput and SendPermissionDecision write to the
// slot's metadata only then, so a request that carries, say, just a Command or a CWD leaves the
// slot as it was.
bool carriesSomething(const protocol::RuntimeMeta& m) {
  return !m.Source.empty() || !m.SkillName.empty() || !m.ResumeSessionID.empty() ||
         !m.ExecutionID.empty() || !m.GroupID.empty() || !m.GroupTitle.empty() ||
         !m.ContextID.empty() || !m.ContextTitle.empty() || !m.TargetText.empty() ||
         !m.TargetPath.empty() || !m.PermissionMode.empty() || !m.CodexSandboxMode.empty();
}

// Only the message is lowered, so text must be given in lower case or it cannot match.
bool lowerContains(const util::Error& err, std::string_view text) {
  return util::Contains(util::ToLower(err.Message()), text);
}

// Matches the error value or, failing that, its wording. The wording test is case-sensitive,
// unlike lowerContains.
bool noActiveRunner(const util::Error& err) {
  return err.Is(ErrNoActiveRunner) || util::Contains(err.Message(), "no active pty session");
}

// A runner's failure to take input, as the fixed error values the client understands.
util::Error mapInputError(util::Error err) {
  if (err.Is(ErrInputNotSupported)) return util::Error::Of(ErrInputNotSupported);
  if (noActiveRunner(err)) return util::Error::Of(ErrNoActiveRunner);
  if (lowerContains(err, "no conversation found with session id"))
    return util::Error::Of(ErrResumeConversationNotFound);
  if (err.Is(ErrRunnerNotInteractive) ||
      util::Contains(err.Message(), "runner is not ready for interactive input"))
    return util::Error::Of(ErrRunnerNotInteractive);
  // An unmatched error keeps its identity. sendInputWhenRunnerReady depends on this to recognise
  // an exceeded deadline that comes out of Write.
  return err;
}

// The permission twin of mapInputError: a missing control request is tested first, and errors
// about readiness for input are not translated.
util::Error mapPermissionError(util::Error err) {
  if (err.Is(ErrNoPendingControlRequest)) return util::Error::Of(ErrNoPendingControlRequest);
  if (noActiveRunner(err)) return util::Error::Of(ErrNoActiveRunner);
  if (lowerContains(err, "no conversation found with session id"))
    return util::Error::Of(ErrResumeConversationNotFound);
  return err;
}

// Folds the codex wording for a missing session into ErrNoActiveRunner, so callers need to test
// one value only.
util::Error mapCompactError(util::Error err) {
  if (err.Is(ErrNoActiveRunner) || lowerContains(err, "no active codex session"))
    return util::Error::Of(ErrNoActiveRunner);
  return err;
}

}  // namespace

// Works on a copy of the slot taken before closeActive, because the stopped event and the
// controller still need the run's metadata after the close. sessionID only labels the event.
util::Status Service::StopActive(std::string_view sessionID, Emitter emit) {
  CurrentRun cur = manager_.current();
  if (!cur.Runner || cur.Session.empty()) return util::Fail(ErrNoActiveRunner);
  manager_.closeActive();
  if (emit) {
    auto stopped = protocol::MakeEvent(
        protocol::NewSessionStateEvent(std::string(sessionID), "stopped", "已停止当前运行"));
    emit(protocol::ApplyRuntimeMeta(stopped, cur.Meta));
  }
  emitAll(emit, controller_.OnCommandFinished(cur.Meta));
  return util::Ok();
}

// Writes text to the running engine in a fixed order: normalise the mode, merge the metadata, set
// the runner's mode, write, then tell the controller. The controller hears of the input only once
// Write has succeeded, while the metadata merge comes earlier and stays in place if Write fails.
util::Status Service::SendInput(util::ContextPtr ctx, std::string_view /*sessionID*/,
                                InputRequest req, Emitter emit) {
  CurrentRun cur = manager_.current();
  if (!cur.Runner || cur.Session.empty()) return util::Fail(ErrNoActiveRunner);
  protocol::RuntimeMeta& reqMeta = req.Meta;
  // Done before the merge, so that the slot and the runner both receive the normalised mode. The
  // request's metadata is offered first, the running one's second.
  if (!reqMeta.PermissionMode.empty())
    reqMeta.PermissionMode =
        normalizePermissionModeForRuntime(reqMeta.PermissionMode, {&reqMeta, &cur.Meta});
  protocol::RuntimeMeta effective = cur.Meta;
  if (carriesSomething(reqMeta)) {
    // The merge happens inside the slot's write, so nothing written meanwhile is lost.
    effective = manager_.updateMeta(
        [&](protocol::RuntimeMeta& m) { m = protocol::MergeRuntimeMeta(m, reqMeta); });
    if (!reqMeta.PermissionMode.empty())
      setRunnerPermissionMode(cur.Runner, reqMeta.PermissionMode);
  }
  if (util::Status st = cur.Runner->Write(std::move(ctx), req.Data); !st)
    return util::Fail(mapInputError(std::move(st).error()));
  emitAll(emit, controller_.OnInputSent(effective));
  return util::Ok();
}

// Delivers input in up to three stages: straight to the runner, after waiting for a run that is
// still starting, and by resuming the stored conversation. Only ErrNoActiveRunner leads on to the
// next stage. ctx, inputReq and emit are passed as copies until the final call, since a later
// stage may need them again.
util::Status Service::SendInputOrResume(util::ContextPtr ctx, std::string_view sessionID,
                                        ExecuteRequest execReq, InputRequest inputReq,
                                        Emitter emit) {
  util::Status st = SendInput(ctx, sessionID, inputReq, emit);
  if (st || !st.error().Is(ErrNoActiveRunner)) return st;
  // A run holds the slot but its runner has no open input yet (the start was asked for just
  // before this text): wait for it, as after a resume. A resume now would only be refused by
  // the held slot and the text lost; when the run ends without opening its input, resume.
  if (manager_.isRunning()) {
    st = sendInputWhenRunnerReady(ctx, sessionID, inputReq, emit);
    // A run that ended during the wait gives ErrNoActiveRunner and falls through to the resume.
    // One that is still running but not ready gives ErrRunnerNotInteractive, which is returned, as
    // its slot is still held.
    if (st || !st.error().Is(ErrNoActiveRunner)) return st;
  }
  if (execReq.Mode != engine::kModePty || !CanResumeAISession(execReq) ||
      !HasResumeSession(execReq))
    return util::Fail(ErrNoActiveRunner);
  // Copied first because execReq is moved in the next call, and reading its mode among the same
  // arguments could find it already emptied.
  std::string mode = execReq.PermissionMode;
  QUARVEL_TRY_ASSIGN(ExecuteRequest resume, buildDetachedResumeRequest(std::move(execReq), mode));
  // Taken before resume is moved into Execute. It later lays the resumed run's session id and mode
  // over the input's metadata.
  protocol::RuntimeMeta overlay;
  overlay.ResumeSessionID = resume.Meta.ResumeSessionID;
  overlay.PermissionMode = resume.PermissionMode;
  QUARVEL_TRY(Execute(ctx, sessionID, std::move(resume), emit));
  // Needed before the wait for input: waitForInteractive gives up at once when nothing is running,
  // so a run that has not taken the slot yet would look like one that has ended.
  QUARVEL_TRY(waitForRunnerStart(ctx));
  inputReq.Meta = protocol::MergeRuntimeMeta(inputReq.Meta, overlay);
  return sendInputWhenRunnerReady(std::move(ctx), sessionID, std::move(inputReq), std::move(emit));
}

namespace {

// ctx on the given clock, so its deadlines run on that clock's time.
util::ContextPtr onClock(const util::ContextPtr& ctx, const util::Clock& clock) {
  // Compares the clocks by address; a context already on this clock is returned unwrapped.
  if (&ctx->GetClock() == &clock) return ctx;
  return util::WithClock(ctx, clock);
}

}  // namespace

// Polls until a run holds the slot. The result starts as ErrNoActiveRunner, so running out of time
// needs no case of its own.
util::Status Service::waitForRunnerStart(util::ContextPtr ctx) {
  auto [wait, cancel] = util::WithTimeout(onClock(ctx, clock_), timings_.runnerStartWait);
  util::Status result = util::Fail(ErrNoActiveRunner);
  while (true) {
    if (manager_.isRunning()) {
      result = util::Ok();
      break;
    }
    // A true result means the wait is over, by time-out or by the caller's context. One last look
    // catches a start within the final interval: with a 50 ms interval and a 120 ms limit, the
    // slot is checked at 0, 50 and 100 ms and once more at the end.
    if (wait->WaitFor(timings_.pollInterval)) {
      if (manager_.isRunning()) result = util::Ok();
      break;
    }
  }
  // The loop leaves by break rather than return so that the timed context is cancelled on each way
  // out.
  cancel();
  return result;
}

// Polls until the runner takes input. It ends with ErrNoActiveRunner if the run is gone, and with
// ErrRunnerNotInteractive if the run is still there when time is up.
util::Status Service::waitForInteractive(util::ContextPtr ctx) {
  auto [wait, cancel] = util::WithTimeout(onClock(ctx, clock_), timings_.interactiveWait);
  // A runner that starts its agent with the first input takes input before it reports any as
  // accepted: waiting for that would only end in the time-out.
  auto takesInput = [&](const Snapshot& snap) {
    if (snap.CanAcceptInteractiveInput) return true;
    // Read again at each poll, since the slot may have changed. The shared pointer keeps the
    // engine alive while lazy points into it, and an empty slot casts to null and counts as not
    // ready.
    std::shared_ptr<engine::Engine> run = manager_.current().Runner;
    auto* lazy = dynamic_cast<engine::FirstInputStarter*>(run.get());
    return lazy && lazy->StartsOnFirstInput();
  };
  util::Status result = util::Ok();
  while (true) {
    Snapshot snap = manager_.snapshot();
    if (takesInput(snap)) break;
    if (!snap.Running) {
      result = util::Fail(ErrNoActiveRunner);
      break;
    }
    if (wait->WaitFor(timings_.pollInterval)) {
      snap = manager_.snapshot();
      if (!takesInput(snap))
        result = util::Fail(snap.Running ? ErrRunnerNotInteractive : ErrNoActiveRunner);
      break;
    }
  }
  cancel();
  return result;
}

// Uses two separate limits: interactiveWait for the runner to become ready, then
// resumedInputReadyTimeout for the delivery alone.
util::Status Service::sendInputWhenRunnerReady(util::ContextPtr ctx, std::string_view sessionID,
                                               InputRequest req, Emitter emit) {
  QUARVEL_TRY(waitForInteractive(ctx));
  auto [deliver, cancel] =
      util::WithTimeout(onClock(ctx, clock_), timings_.resumedInputReadyTimeout);
  util::Status st = SendInput(deliver, sessionID, std::move(req), std::move(emit));
  cancel();
  // The deadline was the delivery's own only if the caller's context is still live; then it
  // becomes ErrRunnerStartTimeout. If the caller's context has ended, the original error is kept.
  if (!st && st.error().Is(util::kErrDeadlineExceeded) && !ctx->Err())
    return util::Fail(ErrRunnerStartTimeout);
  return st;
}

// Compacts the running engine's context. With an empty slot it first rebuilds a request from the
// last known metadata, resumes that conversation and waits for it to take input.
util::Status Service::Compact(util::ContextPtr ctx, std::string_view sessionID,
                              const protocol::RuntimeMeta& requestMeta, Emitter emit) {
  CurrentRun cur = manager_.current();
  Snapshot snap = manager_.snapshot();
  // Layered from oldest to newest: the snapshot, the current run, then the request.
  protocol::RuntimeMeta effective = protocol::MergeRuntimeMeta(
      protocol::MergeRuntimeMeta(snap.ActiveMeta, cur.Meta), requestMeta);
  if (!cur.Runner || cur.Session.empty()) {
    // Takes a pointer to a member and returns that field's first non-empty value. With CWD empty
    // in effective and in cur but "/work" in the snapshot, first(&M::CWD) gives "/work".
    auto first = [&](auto field) {
      return firstNonEmptyString({effective.*field, cur.Meta.*field, snap.ActiveMeta.*field});
    };
    using M = protocol::RuntimeMeta;
    protocol::RuntimeMeta meta;
    meta.Command = first(&M::Command);
    meta.CWD = first(&M::CWD);
    meta.PermissionMode = first(&M::PermissionMode);
    meta.Engine = first(&M::Engine);
    meta.CodexSandboxMode = first(&M::CodexSandboxMode);
    // Has a fourth source, because the snapshot also keeps a resume id outside its metadata.
    meta.ResumeSessionID =
        firstNonEmptyString({effective.ResumeSessionID, cur.Meta.ResumeSessionID,
                             snap.ActiveMeta.ResumeSessionID, snap.ResumeSessionID});
    std::string mode = meta.PermissionMode;
    ExecuteRequest req =
        NewExecuteRequest(meta.Command, meta.CWD, engine::kModePty, meta.PermissionMode, meta);
    util::Result<ExecuteRequest> resume = buildDetachedResumeRequest(std::move(req), mode);
    if (!resume) return util::Fail(ErrNoActiveRunner);
    QUARVEL_TRY(Execute(ctx, sessionID, std::move(*resume), emit));
    QUARVEL_TRY(waitForInteractive(ctx));
    // cur still describes the empty slot, so it is read again, and effective is rebuilt on the new
    // run's metadata.
    cur = manager_.current();
    if (!cur.Runner || cur.Session.empty()) return util::Fail(ErrNoActiveRunner);
    effective = protocol::MergeRuntimeMeta(cur.Meta, requestMeta);
  }
  auto* compactor = dynamic_cast<engine::ContextCompactor*>(cur.Runner.get());
  if (!compactor) return util::Fail(ErrInputNotSupported);
  if (util::Status st = compactor->Compact(ctx); !st)
    return util::Fail(mapCompactError(std::move(st).error()));
  // Set only after Compact succeeded, so a failed compaction does not label the run as compacting.
  effective.Source = "compact";
  effective.Target = "compact";
  effective.TargetType = "compact";
  effective.TargetText = "compact";
  effective.ClaudeLifecycle = "active";
  manager_.updateMeta(
      [&](protocol::RuntimeMeta& m) { m = protocol::MergeRuntimeMeta(m, effective); });
  emitAll(emit, controller_.OnInputSent(effective));
  return util::Ok();
}

// Answers the runner's pending permission request. Each refusal comes before the metadata is
// merged or the mode set, so a refused decision changes neither.
util::Status Service::SendPermissionDecision(util::ContextPtr ctx, std::string_view /*sessionID*/,
                                             std::string_view decision, protocol::RuntimeMeta meta,
                                             Emitter emit) {
  CurrentRun cur = manager_.current();
  if (!cur.Runner || cur.Session.empty()) return util::Fail(ErrNoActiveRunner);
  if (!meta.PermissionMode.empty())
    meta.PermissionMode =
        normalizePermissionModeForRuntime(meta.PermissionMode, {&meta, &cur.Meta});
  auto* writer = dynamic_cast<engine::PermissionResponseWriter*>(cur.Runner.get());
  if (!writer) return util::Fail(ErrInputNotSupported);
  if (!writer->HasPendingPermissionRequest()) return util::Fail(ErrNoPendingControlRequest);
  // A blank id accepts whichever request is pending. Otherwise the trimmed ids must be equal: "
  // req-7 " answers "req-7", but is refused when "req-8" is pending, so a late answer cannot
  // settle a newer request.
  if (std::string_view want = util::TrimSpace(meta.PermissionRequestID); !want.empty()) {
    std::string pending(util::TrimSpace(writer->CurrentPermissionRequestID()));
    if (pending.empty() || pending != want) return util::Fail(ErrNoPendingControlRequest);
  }
  protocol::RuntimeMeta effective = cur.Meta;
  if (carriesSomething(meta)) {
    effective = manager_.updateMeta(
        [&](protocol::RuntimeMeta& m) { m = protocol::MergeRuntimeMeta(m, meta); });
    if (!meta.PermissionMode.empty()) setRunnerPermissionMode(cur.Runner, meta.PermissionMode);
  }
  if (util::Status st = writer->WritePermissionResponse(std::move(ctx), decision); !st)
    return util::Fail(mapPermissionError(std::move(st).error()));
  emitAll(emit, controller_.OnInputSent(effective));
  return util::Ok();
}

// Returns an empty string when there is no runner, no pending request, or a different session in
// the slot. A blank sessionID skips the session check.
std::string Service::CurrentPermissionRequestID(std::string_view sessionID) {
  CurrentRun cur = manager_.current();
  if (!cur.Runner || cur.Session.empty()) return {};
  std::string_view want = util::TrimSpace(sessionID);
  if (!want.empty() && want != cur.Session) return {};
  auto* writer = dynamic_cast<engine::PermissionResponseWriter*>(cur.Runner.get());
  if (!writer || !writer->HasPendingPermissionRequest()) return {};
  return std::string(util::TrimSpace(writer->CurrentPermissionRequestID()));
}

util::Status Service::ReviewDecision(util::ContextPtr ctx, std::string_view sessionID,
                                     ReviewDecisionRequest req, Emitter emit) {
  std::string decision = util::ToLower(util::TrimSpace(req.Decision));
  if (decision.empty()) return util::Fail("review decision is required");
  protocol::RuntimeMeta meta = req.Meta;
  if (!meta.PermissionMode.empty())
    meta.PermissionMode = normalizePermissionModeForRuntime(meta.PermissionMode, {&meta});
  // A non-empty Source also makes carriesSomething true, so SendInput merges this metadata into
  // the slot.
  meta.Source = "review-decision";
  meta.TargetText = decision;
  // For a review-only request, decisions other than revert go to the controller alone and need no
  // active runner.
  if (req.IsReviewOnly && decision != "revert") {
    emitAll(emit, controller_.OnInputSent(meta));
    return util::Ok();
  }
  std::string payload = reviewDecisionPayload(decision, meta);
  if (payload.empty()) return util::Fail("review decision must be one of: accept, revert, revise");
  InputRequest input;
  input.Meta = meta;
  input.Data = std::move(payload);
  return SendInput(std::move(ctx), sessionID, std::move(input), std::move(emit));
}

// Sends the decision to the runner as a line of text. Unlike ReviewDecision it keeps the letter
// case and accepts any non-blank text.
util::Status Service::PlanDecision(util::ContextPtr ctx, std::string_view sessionID,
                                   PlanDecisionRequest req, Emitter emit) {
  std::string decision(util::TrimSpace(req.Decision));
  if (decision.empty()) return util::Fail("plan decision is required");
  protocol::RuntimeMeta meta = req.Meta;
  // Must come before the mode is normalised, since both candidates given to the normaliser carry
  // this command.
  if (util::TrimSpace(meta.Command).empty()) meta.Command = "claude";
  if (!meta.PermissionMode.empty()) {
    protocol::RuntimeMeta commandOnly;
    commandOnly.Command = meta.Command;
    meta.PermissionMode =
        normalizePermissionModeForRuntime(meta.PermissionMode, {&meta, &commandOnly});
  }
  meta.Source = "plan-decision";
  meta.TargetText = decision;
  if (!meta.ResumeSessionID.empty())
    meta.ResumeSessionID = std::string(util::TrimSpace(meta.ResumeSessionID));
  InputRequest input;
  input.Meta = meta;
  // The newline ends the input line: " approve " is sent as "approve\n".
  input.Data = decision + "\n";
  return SendInput(std::move(ctx), sessionID, std::move(input), std::move(emit));
}

void Service::UpdatePermissionMode(std::string_view mode) {
  updatePermissionMode(NormalizeClaudePermissionMode(mode));
}

void Service::UpdatePermissionModeForEngine(std::string_view mode, std::string_view engine) {
  updatePermissionMode(NormalizePermissionModeForEngine(mode, engine));
}

// Expects a mode its caller has normalised, and writes it to the slot, the controller and the
// runner so that the three agree.
void Service::updatePermissionMode(const std::string& mode) {
  manager_.updateMeta([&](protocol::RuntimeMeta& m) { m.PermissionMode = mode; });
  controller_.UpdatePermissionMode(mode);
  setRunnerPermissionMode(manager_.currentRunner(), mode);
}

// Merges outside metadata into the slot and passes on the parts held elsewhere too: the resume id
// to the manager's separate record, the mode to the controller and the runner.
void Service::SyncRuntimeMeta(protocol::RuntimeMeta meta) {
  if (!util::TrimSpace(meta.PermissionMode).empty()) {
    Snapshot snap = manager_.snapshot();
    data::ControllerSnapshot controller = controller_.Snapshot();
    // The incoming metadata is offered first, then the slot's, then the controller's, so a mode
    // that arrives without its engine can still be judged by what is already known.
    meta.PermissionMode = normalizePermissionModeForRuntime(
        meta.PermissionMode, {&meta, &snap.ActiveMeta, &controller.ActiveMeta});
  }
  manager_.updateMeta([&](protocol::RuntimeMeta& m) { m = protocol::MergeRuntimeMeta(m, meta); });
  if (!util::TrimSpace(meta.ResumeSessionID).empty())
    manager_.updateResumeSessionID(meta.ResumeSessionID);
  // An empty mode leaves the controller's and the runner's modes untouched.
  if (!meta.PermissionMode.empty()) {
    controller_.UpdatePermissionMode(meta.PermissionMode);
    setRunnerPermissionMode(manager_.currentRunner(), meta.PermissionMode);
  }
}

}  // namespace quarvel::session
