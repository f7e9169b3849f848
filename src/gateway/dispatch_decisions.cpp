// The decision actions of one connection: plan and review decisions, permission decisions (with
// remembered rules) and permission modes.

#include "gateway/dispatch_decisions.h"

#include "gateway/async_actions.h"
#include "gateway/session_runtimes.h"
#include "gateway/permission_decisions.h"
#include "gateway/permission_rule_sets.h"
#include "gateway/projection_snapshots.h"
#include "gateway/session_runtimes.h"
#include "logx/logx.h"
#include "projection/review.h"
#include "session/errors.h"
#include "session/permission_prompts.h"
#include "session/permission_rules.h"
#include "session/requests.h"
#include "util/quote.h"
#include "util/text.h"

namespace quarvel::gateway {

using protocol::EventPtr;
using protocol::MakeEvent;

namespace {

// Lets " Accept " match "accept" in the checks of review and permission decisions.
std::string lowerTrimmed(std::string_view s) {
  return util::ToLower(util::TrimSpace(s));
}

// The first listed error kind the error is (also when wrapped) picks its text; else its own.
std::string decisionFailureText(
    const util::Error& err,
    std::initializer_list<std::pair<const util::ErrorKind*, const char*>> table) {
  for (const auto& [kind, text] : table) {
    if (util::Is(err, *kind)) return text;
  }
  return err.Message();
}

// Used twice by the review decision: for the check made before sending and for the same condition
// reported by the service afterwards.
const char* const kReviewNotInteractive =
    "当前 Claude 会话尚未进入可直接确认的交互阶段，请先等待当前会话就绪后再提交审核决策";

}  // namespace

// Collects what a decision needs about one session. A null svc means that no runner can take the
// decision, even when t.service is set; callers test svc before delivering and use t.service for
// state that exists without a runner.
DecisionActions::decisionTarget DecisionActions::decisionTargetFor(const std::string& id,
                                                                   std::string_view action) {
  decisionTarget d;
  d.t.id = id;
  std::tie(d.t.runtime, d.t.service) = targets_.RuntimeFor(id);
  d.t.sink = ctx_.RuntimeEventSink(id);
  if (d.t.service && d.t.service->HasRunners()) {
    d.svc = d.t.service.get();
    d.view = d.svc->View();
  }
  // Comes after the runtime and service are filled in, because the projection is built from them.
  d.projection = targets_.MutationProjection(action, d.t);
  // Without a service the controller state is empty, so the fallback chains of the callers pass
  // over it to the projection.
  d.controller = d.t.service ? d.t.service->ControllerSnapshot() : data::ControllerSnapshot{};
  return d;
}

// ---- plan_decision

void DecisionActions::PlanDecision(const protocol::PlanDecisionRequestEvent& req) {
  logx::Info("ws",
             "incoming action: {} action=plan_decision "
             "decision={} executionID={} groupID={} contextID={} promptPreview={}",
             ctx_.Log(), util::Quote(req.Decision), util::Quote(req.ExecutionID),
             util::Quote(req.GroupID), util::Quote(req.ContextID),
             util::Quote(wsDebugPreview(req.PromptMessage)));
  const std::string s = ctx_.SelectedSessionID();
  // Placed before any state is read, so a repeated click or a resent message has no effect beyond
  // the log line.
  if (!ctx_.AcceptClientAction(s, "plan_decision", req.Base)) {
    logx::Info("ws",
               "duplicate client action ignored: {} "
               "action=plan_decision clientActionID={}",
               ctx_.Log(s), req.Base.ClientActionID);
    return;
  }
  auto d = decisionTargetFor(s, "plan_decision");
  // These are references into d, which has to stay in place until the request is filled.
  const auto& active = d.controller.ActiveMeta;
  const auto& runtime = d.projection.Runtime;
  session::PlanDecisionRequest plan;
  // Passed on as received: unlike the review and permission decisions, the word is not checked
  // against a list here.
  plan.Decision = req.Decision;
  plan.Meta.Source = "plan-decision";
  // The command, directory and permission mode fall back from the request to the controller and
  // then to the stored projection. The engine and the target fields stop at the controller and may
  // stay empty.
  plan.Meta.Command = firstNonEmptyString({req.Command, active.Command, runtime.Command});
  plan.Meta.Engine = firstNonEmptyString({req.Engine, active.Engine});
  plan.Meta.CWD = firstNonEmptyString({req.CWD, active.CWD, runtime.CWD});
  plan.Meta.Target = firstNonEmptyString({req.Target, active.Target});
  plan.Meta.TargetType = firstNonEmptyString({req.TargetType, active.TargetType});
  plan.Meta.PermissionMode =
      firstNonEmptyString({req.PermissionMode, active.PermissionMode, runtime.PermissionMode});
  // From here on the values identify what is being decided and come from the request alone; a
  // guess from current state could attach the decision to a different plan.
  plan.Meta.ResumeSessionID = req.ResumeSessionID;
  plan.Meta.ExecutionID = req.ExecutionID;
  plan.Meta.GroupID = req.GroupID;
  plan.Meta.GroupTitle = req.GroupTitle;
  plan.Meta.ContextID = req.ContextID;
  plan.Meta.ContextTitle = req.ContextTitle;
  plan.Meta.TargetPath = req.TargetPath;
  plan.Meta.TargetText = req.TargetText;
  // Without runners the call is replaced by the matching error, so the text table below covers
  // that case too.
  util::Status st = d.svc ? d.svc->PlanDecision(ctx_.Context(), s, std::move(plan), d.t.sink)
                          : util::Fail(util::Error::Of(session::ErrNoActiveRunner));
  if (st) return;
  const std::string text = decisionFailureText(
      st.error(),
      {{&session::ErrNoActiveRunner, "当前没有可交互的 Claude 会话，无法继续处理该 plan 请求"},
       {&session::ErrRunnerStartTimeout, "当前 Claude 会话恢复超时，无法继续处理该 plan 请求"},
       {&session::ErrRunnerNotInteractive,
        "当前 Claude 会话尚未进入可提交 plan 的交互阶段，请先等待当前会话就绪后再提交"}});
  // The log keeps the error's own message, while the client gets the text chosen for its kind.
  logx::Warn("ws", "send plan decision failed: {} err={}", ctx_.Log(s), st.error().Message());
  ctx_.EmitError(s, text);
}

// ---- review_decision

void DecisionActions::ReviewDecision(const protocol::ReviewDecisionRequestEvent& req) {
  logx::Info("ws",
             "incoming action: {} action=review_decision "
             "decision={} executionID={} groupID={} groupTitle={} contextID={} contextTitle={} "
             "targetPath={} permissionMode={} isReviewOnly={}",
             ctx_.Log(), util::Quote(req.Decision), util::Quote(req.ExecutionID),
             util::Quote(req.GroupID), util::Quote(req.GroupTitle), util::Quote(req.ContextID),
             util::Quote(req.ContextTitle), util::Quote(req.TargetPath),
             util::Quote(req.PermissionMode), req.IsReviewOnly);
  // Checked before the action id is registered, so an invalid decision does not use up the id and
  // a corrected one can still be accepted under it.
  const std::string decision = lowerTrimmed(req.Decision);
  if (decision != "accept" && decision != "revert" && decision != "revise") {
    logx::Warn("ws",
               "reject invalid review decision: {} "
               "decision={}",
               ctx_.Log(), util::Quote(req.Decision));
    ctx_.EmitSelectedError("review decision must be one of: accept, revert, revise");
    return;
  }
  const std::string s = ctx_.SelectedSessionID();
  if (!ctx_.AcceptClientAction(s, "review_decision", req.Base)) {
    logx::Info("ws",
               "duplicate client action ignored: {} "
               "action=review_decision clientActionID={}",
               ctx_.Log(s), req.Base.ClientActionID);
    return;
  }
  auto d = decisionTargetFor(s, "review_decision");
  const auto& active = d.controller.ActiveMeta;
  // Computed before the runner check but applied only after it, so a refused decision leaves the
  // service's mode unchanged.
  const std::string mode = firstNonEmptyString(
      {req.PermissionMode, active.PermissionMode, d.projection.Runtime.PermissionMode});
  // Refused early, before the mode, the projection or the agent is touched. The first half also
  // guards the uses of svc that follow.
  if (!d.svc || !d.svc->RuntimeSnapshot().CanAcceptInteractiveInput) {
    ctx_.EmitError(s, kReviewNotInteractive);
    return;
  }
  if (!mode.empty()) d.svc->UpdatePermissionMode(mode);
  // A copy, because the projection is moved away at the end while the diff is still needed.
  // Without a current diff it is empty, and the chains below then depend on the request alone.
  const data::DiffContext current = d.projection.CurrentDiff.value_or(data::DiffContext{});
  logx::Info("ws",
             "review_decision routing: {} targetId={} groupId={} interactionType={} "
             "isReviewOnly={}",
             ctx_.Log(s).NoAddr(),
             util::Quote(firstNonEmptyString({req.ContextID, current.ContextID})),
             util::Quote(firstNonEmptyString({req.GroupID, current.GroupID})),
             util::Quote(firstNonEmptyString({active.BlockingKind, "none"})), req.IsReviewOnly);
  session::ReviewDecisionRequest review;
  review.Decision = decision;
  review.IsReviewOnly = req.IsReviewOnly;
  review.Meta.Source = "review-decision";
  review.Meta.ExecutionID = firstNonEmptyString({req.ExecutionID, current.ExecutionID});
  // The request's execution id outranks the current diff's group. With no GroupID, ExecutionID
  // "e1" and a current group "g1", the result is "e1"; the context id is used only when all three
  // are empty.
  review.Meta.GroupID =
      firstNonEmptyString({req.GroupID, req.ExecutionID, current.GroupID, req.ContextID});
  review.Meta.GroupTitle =
      firstNonEmptyString({req.GroupTitle, current.GroupTitle, req.ContextTitle});
  review.Meta.ContextID = firstNonEmptyString({req.ContextID, current.ContextID});
  review.Meta.ContextTitle = firstNonEmptyString({req.ContextTitle, current.Title});
  review.Meta.TargetPath = firstNonEmptyString({req.TargetPath, current.Path});
  // The agent's side receives the normalised decision word as the target text.
  review.Meta.TargetText = decision;
  review.Meta.Command = firstNonEmptyString({active.Command, d.projection.Runtime.Command});
  review.Meta.CWD = firstNonEmptyString({active.CWD, d.projection.Runtime.CWD});
  review.Meta.PermissionMode = mode;
  auto st = d.svc->ReviewDecision(ctx_.Context(), s, std::move(review), d.t.sink);
  // On failure the method returns before the projection is changed, so the stored review state
  // does not show a decision that was not delivered.
  if (!st) {
    const std::string text = decisionFailureText(
        st.error(),
        {{&engine::ErrInputNotSupported, "当前会话不支持交互输入，请先恢复 Claude PTY 会话"},
         {&session::ErrNoActiveRunner, "当前没有可交互会话，请先恢复会话后再审核 diff"},
         {&session::ErrRunnerStartTimeout, "当前会话恢复超时，请稍后重试再审核 diff"},
         {&session::ErrRunnerNotInteractive, kReviewNotInteractive}});
    logx::Warn("ws",
               "send review decision failed: {} "
               "decision={} err={}",
               ctx_.Log(s), decision, st.error().Message());
    ctx_.EmitError(s, text);
    return;
  }
  // Starts from the projection read before the decision was sent; d.projection is moved from and
  // must not be read after this.
  auto projection =
      projection::ApplyReviewDecisionToProjection(std::move(d.projection), req, decision, current);
  // Stored before the client hears of it, and before the event takes the projection over.
  targets_.Records().persistProjection(s, projection, false);
  ctx_.EmitEvent(projection::ReviewStateEventFromProjection(s, std::move(projection)));
}

// ---- permission_decision

void DecisionActions::PermissionDecision(const protocol::PermissionDecisionRequestEvent& req) {
  logx::Info("ws",
             "incoming action: {} "
             "action=permission_decision decision={} permissionRequestID={} permissionMode={} "
             "resumeSessionID={} targetPath={} contextID={} fallbackCWD={} "
             "fallbackCommandPreview={} promptPreview={}",
             ctx_.Log(), util::Quote(req.Decision), util::Quote(req.PermissionRequestID),
             util::Quote(req.PermissionMode), util::Quote(req.ResumeSessionID),
             util::Quote(req.TargetPath), util::Quote(req.ContextID), util::Quote(req.FallbackCWD),
             util::Quote(wsDebugPreview(req.FallbackCommand)),
             util::Quote(wsDebugPreview(req.PromptMessage)));
  // The accepted words differ from those of a review. As there, an invalid word is answered before
  // the action id is registered.
  const std::string decision = lowerTrimmed(req.Decision);
  if (decision != "approve" && decision != "deny") {
    logx::Warn("ws",
               "reject invalid permission decision: {} "
               "decision={}",
               ctx_.Log(), util::Quote(req.Decision));
    ctx_.EmitSelectedError("permission decision must be one of: approve, deny");
    return;
  }
  // The request's session comes first, then the selected one.
  std::string s = firstNonEmptyString({req.Base.SessionID, ctx_.SelectedSessionID()});
  if (!s.empty() && s != ctx_.SelectedTrimmed()) {
    ctx_.SwitchSession(s);
  } else if (s.empty() && !util::TrimSpace(req.ResumeSessionID).empty()) {
    // With neither available, a running session can still be found by the resume id the client
    // sent. If none matches, s stays empty and the decision goes on without a session switch.
    auto [found, rt] =
        targets_.Runtimes().FindByResumeSessionID(util::TrimSpace(req.ResumeSessionID));
    if (!found.empty() && rt) {
      s = found;
      ctx_.SwitchSession(s);
    }
  }
  // Placed after the session is settled, because the action is registered under that session's id.
  if (!ctx_.AcceptClientAction(s, "permission_decision", req.Base)) {
    logx::Info("ws",
               "duplicate client action ignored: {} "
               "action=permission_decision clientActionID={}",
               ctx_.Log(s), req.Base.ClientActionID);
    return;
  }
  auto d = decisionTargetFor(s, "permission_decision");

  // An answer to an older request: the phone gets the current prompt and nothing is carried out.
  const std::string clientRequestID(util::TrimSpace(req.PermissionRequestID));
  // Empty without runners, which turns off the comparison below.
  const std::string currentRequestID =
      d.svc ? std::string(util::TrimSpace(d.svc->CurrentPermissionRequestID(s))) : "";
  // Both ids have to be known. If the client answers "r1" while "r2" is pending, the answer is
  // held back; an answer without an id, or one given while no request is pending, goes on to
  // execution.
  if (!clientRequestID.empty() && !currentRequestID.empty() &&
      currentRequestID != clientRequestID) {
    // The prompt kept by the live runtime is preferred; only when it has none for the current id
    // is one rebuilt from the request and the view.
    EventPtr fresh =
        d.t.runtime ? d.t.runtime->Live().LatestPendingPermissionPrompt(currentRequestID) : nullptr;
    if (!fresh) {
      if (auto rebuilt = session::RefreshedPermissionPromptEvent(s, req, d.view)) {
        fresh = MakeEvent(std::move(*rebuilt));
      }
    }
    // If no current prompt could be found or rebuilt, the decision is not stopped here, and the
    // execution below settles what becomes of it.
    if (fresh) {
      logx::Info("ws",
                 "permission decision request id stale, refreshing current request id: "
                 "{} clientRequestID={} "
                 "currentRequestID={} decision={}",
                 ctx_.Log(s), util::Quote(clientRequestID), util::Quote(currentRequestID),
                 util::Quote(decision));
      ctx_.Emit(fresh);
      return;
    }
  }

  {
    // Declared outside the if so that the lock lasts to the end of this block, covering the merge
    // and the save. It is released before the rule is stored and the decision executed. Without a
    // runtime there is no live timeline to lock and the block runs unlocked.
    std::unique_lock<std::mutex> timeline;
    std::optional<StoredReadAhead> ahead;
    if (d.t.runtime) {
      // Read before the lock is taken, which keeps the store read from holding up events that need
      // the timeline.
      ahead = targets_.Records().readRawProjectionAhead(s);
      timeline = std::unique_lock(d.t.runtime->Live().timelineMutex());
    }
    // Merged with the live timeline under the timeline's lock, so an event reduced meanwhile is
    // kept; the stored timeline read ahead is used only while the store has not moved.
    auto [appended, added] = appendUserProjectionEntry(
        targets_.Records().buildRawProjectionSnapshotForService(s, d.t.service, std::move(ahead)),
        s, std::string(util::TrimSpace(req.PromptMessage)), "权限决策", ctx_.ConnectionID(),
        ctx_.RemoteAddr(), {}, targets_.Clock().Now());
    // If no entry was added, nothing is saved and d.projection stays as first read. Otherwise
    // d.projection gets a copy first, because the save consumes the merged one and the steps below
    // need it too.
    if (added) {
      d.projection = appended;
      targets_.PersistNow(s, std::move(appended));
    }
  }

  // Runs before the execution, which receives the projection with a session rule already in it. A
  // stored rule therefore remains even if carrying out this decision fails.
  rememberPermissionDecision(s, decision, req, d);

  auto st = executePermissionDecision(ctx_.Context(), s, d.svc, d.t.sink, req, d.projection,
                                      d.controller);
  if (st) return;
  const util::Error& err = st.error();
  std::string text;
  if (util::Is(err, session::ErrNoActiveRunner)) {
    text = "当前没有可交互的 Claude 会话，无法继续处理该权限请求";
  } else if (util::Is(err, session::ErrPermissionRequestExpired)) {
    // The request can still expire after the comparison of ids above. A rebuilt prompt then
    // replaces the error, so the user can answer the current request.
    if (auto rebuilt = session::RefreshedPermissionPromptEvent(s, req, d.view)) {
      logx::Info("ws",
                 "permission decision expired, refreshing current request id: {}"
                 " clientRequestID={} currentRequestID={}",
                 ctx_.Log(s), util::Quote(clientRequestID),
                 util::Quote(rebuilt->Base.Meta.PermissionRequestID));
      ctx_.EmitEvent(std::move(*rebuilt));
      return;
    }
    // Reached when no prompt could be rebuilt: the user has to wait for the agent to ask again.
    text = "当前权限请求已失效，请等待 AI 重新发起操作后再确认";
  } else {
    text = decisionFailureText(
        err,
        {{&engine::ErrInputNotSupported, "当前会话不支持交互输入，请先恢复 Claude PTY 会话"},
         {&session::ErrResumeSessionUnavailable,
          "当前没有可恢复的 Claude 会话，无法继续此次权限批准"},
         {&session::ErrResumeConversationNotFound,
          "当前 Claude 会话的 resume id 已失效或不存在，无法继续此次权限批准"},
         {&session::ErrRunnerStartTimeout, "Claude 会话恢复超时，无法继续此次权限批准"},
         {&session::ErrRunnerNotInteractive, "Claude 恢复后未进入可输入状态，无法继续刚才的操作"}});
  }
  logx::Warn("ws",
             "permission decision failed: {} decision={} "
             "err={}",
             ctx_.Log(s), decision, err.Message());
  ctx_.EmitError(s, text);
}

// Turns an approval into a rule for later requests. It changes d.projection for a session rule,
// and its failures are reported to the client without stopping the decision itself.
void DecisionActions::rememberPermissionDecision(
    const std::string& s, const std::string& decision,
    const protocol::PermissionDecisionRequestEvent& req, decisionTarget& d) {
  // The scope is trimmed but not lower-cased, so "Session" is not remembered. A denial or a scope
  // outside these two leaves rules and projection alone, and no rule list is sent.
  const std::string scope(util::TrimSpace(req.Scope));
  if (decision != "approve" || (scope != "session" && scope != "persistent")) return;
  // Built once, before the sets are changed, so the projection and the stored set receive the same
  // rule.
  const data::PermissionRule rule =
      session::BuildPermissionRule(req, scope, d.projection, d.controller, targets_.Clock());
  data::Store* store = store_.get();
  const util::ContextPtr& ctx = ctx_.Context();
  auto& sets = ruleSets_;
  if (scope == "persistent") {
    // The change is made inside the callback, on the set handed to it, and not on a copy read
    // earlier. Enabling the set goes with it: remembering a rule also switches on a set that was
    // off.
    auto saved = sets.ChangePersistent(ctx, store, [&](data::PermissionRuleSnapshot& set) {
      set.Enabled = true;
      set.Items = upsertPermissionRule(std::move(set.Items), rule);
      return util::Ok();
    });
    // Only the storing failed; the caller still carries out the approval.
    if (!saved) {
      logx::Error("ws",
                  "save persistent permission rule failed: {}"
                  " err={}",
                  ctx_.Log(s), saved.error().Message());
      // The user asked for a remembered rule: say that it was not stored.
      ctx_.EmitError(s, saved.error().Message());
    }
  } else {
    // The projection in hand is changed before the save, so the coming execution sees the rule
    // even when the store refuses it. The persistent branch leaves this projection as it is.
    d.projection.PermissionRulesEnabled = true;
    d.projection.PermissionRules = upsertPermissionRule(d.projection.PermissionRules, rule);
    auto saved = sets.ChangeSession(ctx, store, s, [&](data::SessionPermissionRuleSnapshot& set) {
      set.Enabled = true;
      set.Items = upsertPermissionRule(std::move(set.Items), rule);
      return util::Ok();
    });
    if (!saved) {
      logx::Error("ws",
                  "save session permission rule failed: {}"
                  " err={}",
                  ctx_.Log(s), saved.error().Message());
      ctx_.EmitError(s, saved.error().Message());
    } else {
      // Announced only after a successful save, and only for session rules.
      ctx_.SessionListChanged();
    }
  }
  // Sent after success and after failure alike, so the client's list can follow the rules after
  // either outcome.
  emitPermissionRuleList(ctx_.Emitter(), store, ctx, s);
}

// ---- set_permission_mode

void DecisionActions::SetPermissionMode(const protocol::PermissionModeUpdateRequestEvent& req) {
  const std::string s = ctx_.SelectedSessionID();
  // There is no check for a repeated action here: setting the same mode again asks for the same
  // end state.
  auto d = decisionTargetFor(s, "set_permission_mode");
  // A runtime recognised as codex gets the fixed name "codex" whatever its engine field says; any
  // other keeps the stored engine, which may be empty.
  const std::string engine = isCodexRuntime(d.projection.Runtime)
                                 ? "codex"
                                 : std::string(util::TrimSpace(d.projection.Runtime.Engine));
  if (d.svc) d.svc->UpdatePermissionModeForEngine(req.PermissionMode, engine);
  // Read back from the service after the update, since the mode it holds is what counts and may
  // differ from the requested one. With a service but no runners the update was skipped, and this
  // is the mode held before.
  const std::string effective =
      d.t.service ? d.t.service->ControllerSnapshot().ActiveMeta.PermissionMode : "";
  // Without a known mode the stored projection is left alone.
  if (!util::TrimSpace(effective).empty()) {
    // Built anew, because d.projection was read before the update.
    auto projection = targets_.MutationProjection("set_permission_mode", d.t);
    projection.Runtime.PermissionMode = effective;
    // These two modes also change the review state, so the client gets that state along with the
    // new mode. Other modes touch only the mode field.
    if (effective == "auto" || effective == "bypassPermissions") {
      projection = projection::ApplyAutoReviewAcceptanceToProjection(std::move(projection));
      ctx_.EmitEvent(projection::ReviewStateEventFromProjection(s, projection));
    }
    targets_.Records().persistProjection(s, std::move(projection), false);
  }
  // There is an agent state to send only with runners; otherwise the method ends here, after the
  // projection was stored.
  std::optional<protocol::AgentStateEvent> state = d.svc ? d.svc->AgentStateEvent() : std::nullopt;
  if (!state) return;
  // Overwritten so that the event shows the same mode that was stored above.
  state->Base.Meta.PermissionMode = effective;
  // Goes through the session's runtime sink, unlike the review state, which is emitted on the
  // connection directly.
  d.t.sink(MakeEvent(std::move(*state)));
}

}  // namespace quarvel::gateway
