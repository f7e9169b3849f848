/*
 * Carries permission decisions to a session's runner and answers prompts from stored rules. Both
 * paths end in executePermissionDecision, which turns a request into a plan and then sends a
 * decision, typed input, or first one and then the other. The automatic path filters the event,
 * loads the session's rules, builds the match context and the decision from the same state, and
 * tries session rules before persistent ones. Only after the runner has taken the answer are the
 * rule's match counter, the notice and the refreshed list dealt with.
 */
#include "gateway/permission_decisions.h"

#include "logx/logx.h"
#include "projection/normalizer.h"
#include "protocol/run_events.h"
#include "session/errors.h"
#include "session/permission_rules.h"
#include "session/requests.h"
#include "util/text.h"

namespace quarvel::gateway {

using util::Error;
using util::Fail;
using util::Ok;

util::Status executePermissionDecision(const util::ContextPtr& ctx, const std::string& sessionID,
                                       RuntimeService* service,
                                       const PermissionEmit& emitAndPersist,
                                       const protocol::PermissionDecisionRequestEvent& req,
                                       const data::ProjectionSnapshot& projection,
                                       const data::ControllerSnapshot& controller) {
  // The plan is built before the service is checked, so a request that cannot be planned reports
  // that error even when no runner exists.
  QUARVEL_TRY_ASSIGN(auto plan, session::BuildPermissionDecisionPlan(req, projection, controller));
  if (!service || !service->HasRunners()) return Fail(Error::Of(session::ErrNoActiveRunner));
  // The mode change comes before the decision is sent and is not rolled back if sending fails. A
  // blank mode leaves the current one alone.
  if (!util::TrimSpace(plan.Meta.PermissionMode).empty()) {
    service->UpdatePermissionModeForEngine(plan.Meta.PermissionMode, plan.Meta.Engine);
  }
  auto sendDecision = [&]() -> util::Status {
    auto st =
        service->SendPermissionDecision(ctx, sessionID, plan.Decision, plan.Meta, emitAndPersist);
    // Only the missing pending request is translated, to tell the caller that the prompt has
    // expired; other errors pass through unchanged.
    if (!st && util::Is(st.error(), session::ErrNoPendingControlRequest)) {
      return Fail(Error::Of(session::ErrPermissionRequestExpired));
    }
    return st;
  };
  if (plan.Action != session::kPermissionDecisionDenyThenInput) return sendDecision();

  // A denial with follow-up text first tries to answer the pending request, and success ends here
  // without typing the prompt. The service is called directly because sendDecision would turn the
  // missing-request error into the expired one, and the check below would no longer recognise it.
  // A missing request or unsupported input falls through to typed input; other errors are
  // returned.
  if (!util::TrimSpace(plan.Meta.PermissionRequestID).empty()) {
    auto st =
        service->SendPermissionDecision(ctx, sessionID, plan.Decision, plan.Meta, emitAndPersist);
    if (st) return Ok();
    if (!util::Is(st.error(), session::ErrNoPendingControlRequest) &&
        !util::Is(st.error(), session::ErrInputNotSupported)) {
      return st;
    }
  }
  // Reached when the plan has no request ID or the denial could not be delivered, so the
  // instruction goes in as ordinary input with the same metadata.
  session::InputRequest input;
  input.Meta = plan.Meta;
  input.Data = plan.Prompt;
  return service->SendInput(ctx, sessionID, std::move(input), emitAndPersist);
}

namespace {

// The prompt text of an event that stored rules may answer.
std::optional<std::string> qualifyingPromptText(const protocol::EventPtr& event) {
  // An event of either type that fails its rule check yields nullopt, as do all other event types,
  // and the caller then leaves the event unanswered.
  if (const auto* p = event->Get<protocol::PromptRequestEvent>()) {
    if (session::LooksLikePermissionPromptForRule(*p)) return p->Message;
  } else if (const auto* i = event->Get<protocol::InteractionRequestEvent>()) {
    if (session::LooksLikePermissionInteractionForRule(*i)) return i->Message;
  }
  return std::nullopt;
}

}  // namespace

// False means that no rule answered and the prompt is still open; an error means that a lookup or
// the delivery failed.
util::Result<bool> maybeAutoApplyPermissionEvent(
    const util::ContextPtr& ctx, data::Store* store, PermissionRuleSets& sets,
    const std::string& sessionIDRaw, const protocol::EventPtr& event, RuntimeService* service,
    const PermissionEmit& emit, const PermissionEmit& emitAndPersist, const util::Clock& clock) {
  if (!store || !event) return false;
  const std::string sessionID(util::TrimSpace(sessionIDRaw));
  // Stays null only for a blank session ID, in which case the session rules are skipped and the
  // persistent ones can still match. With an ID, a store lacking this interface is an error.
  data::SessionPermissionRuleStore* sessionRules = nullptr;
  if (!sessionID.empty()) {
    sessionRules = data::StoreAs<data::SessionPermissionRuleStore>(store);
    if (!sessionRules) return Fail(Error("session permission rule store unavailable"));
  }
  auto prompt = qualifyingPromptText(event);
  if (!prompt) return false;
  // Nothing can answer the runner without the session's service.
  if (!service || !service->HasRunners()) return false;

  // Starts from a normalized empty projection and fills in only the rule fields, so matching sees
  // the session's rules but not its stored timeline.
  data::ProjectionSnapshot projection = projection::NormalizeProjectionSnapshot({});
  if (sessionRules) {
    QUARVEL_TRY_ASSIGN(auto set, sessionRules->GetSessionPermissionRuleSnapshot(ctx, sessionID));
    projection.PermissionRulesEnabled = set.Enabled;
    projection.PermissionRules = set.Items;
  }
  // Taken once and used for both the match context and the decision, so a rule is judged against
  // the same controller state that the answer is built from.
  const data::ControllerSnapshot controller = service->ControllerSnapshot();
  const auto matchCtx =
      session::PermissionContextFromPrompt(*prompt, event->Meta(), projection, controller);
  const auto decision = session::BuildPermissionDecisionFromEvent(sessionID, *prompt, event->Meta(),
                                                                  projection, controller);

  // The decision reaches the runner first; from then on the prompt is answered, whatever
  // happens to the rule's counters.
  auto apply = [&](const data::PermissionRule& rule, const char* scopeLabel,
                   const std::function<util::Status()>& markMatched,
                   const std::string& message) -> util::Result<bool> {
    // A failed delivery returns here, before the counter changes or a notice goes out, so a rule
    // is not reported as applied when the runner never got the answer.
    QUARVEL_TRY(executePermissionDecision(ctx, sessionID, service, emitAndPersist, decision,
                                          projection, controller));
    if (auto st = markMatched(); !st) {
      logx::Error("ws", "save permission rule match failed: sessionID={} scope={} ruleID={} err={}",
                  sessionID, scopeLabel, rule.ID, st.error().Message());
    }
    emit(protocol::MakeEvent(protocol::NewPermissionAutoAppliedEvent(sessionID, rule.ID, rule.Scope,
                                                                     rule.Summary, message)));
    // Sent after the counter update, so the list can reflect the new match.
    emitPermissionRuleList(emit, store, ctx, sessionID);
    return true;
  };

  // A matching session rule settles the outcome: even if delivering it fails, the persistent rules
  // are not tried. A disabled set or one without a match moves on to them.
  if (sessionRules && projection.PermissionRulesEnabled) {
    if (auto rule = session::MatchPermissionRule(projection.PermissionRules, matchCtx)) {
      return apply(
          *rule, "session",
          [&] {
            // The change is made to the set passed to the callback, finding the rule by ID, and
            // not to the snapshot read earlier, which may be out of date by now.
            return sets.ChangeSession(
                ctx, store, sessionID, [&](data::SessionPermissionRuleSnapshot& set) {
                  set.Items = session::MarkPermissionRuleMatched(set.Items, rule->ID, clock);
                  return Ok();
                });
          },
          "已按会话权限规则自动允许");
    }
  }
  QUARVEL_TRY_ASSIGN(auto persistent, store->GetPermissionRuleSnapshot(ctx));
  if (!persistent.Enabled) return false;
  auto rule = session::MatchPermissionRule(persistent.Items, matchCtx);
  if (!rule) return false;
  return apply(
      *rule, "persistent",
      [&] {
        return sets.ChangePersistent(ctx, store, [&](data::PermissionRuleSnapshot& set) {
          set.Enabled = true;
          set.Items = session::MarkPermissionRuleMatched(set.Items, rule->ID, clock);
          return Ok();
        });
      },
      "已按长期权限规则自动允许");
}

}  // namespace quarvel::gateway
