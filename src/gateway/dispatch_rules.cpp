// The stored permission rule actions of one connection: list, add or change, delete, and switch
// a set on or off. They work on the connection's selected session.

#include "gateway/async_actions.h"
#include "gateway/dispatch_decisions.h"
#include "gateway/permission_rule_sets.h"
#include "logx/logx.h"
#include "util/text.h"

namespace quarvel::gateway {

using protocol::EventPtr;
using protocol::MakeEvent;

// Builds the rule list through async_ and answers with one event. With no session selected the
// check of the target is skipped and the list is built for an empty session ID.
void DecisionActions::RuleList() {
  const std::string target = ctx_.SelectedTrimmed();
  if (!target.empty() && !ctx_.TargetIsCurrentSession(target, "permission_rule_list")) return;
  // The second argument joins connection, action and session, as in
  // "conn-1:permission_rule_list:s1", so the same request from another connection or for another
  // session has a key of its own. The lambda captures copies and not this, because it may run
  // after RuleList has returned.
  async_.startAsyncSingleEventAction(
      "permission_rule_list", ctx_.ConnectionID() + ":permission_rule_list:" + target, target,
      [store = store_, ctx = ctx_.Context(),
       target]() -> std::pair<EventPtr, std::optional<util::Error>> {
        auto event = buildPermissionRuleListEvent(store.get(), ctx, target);
        if (!event) return {nullptr, event.error()};
        return {*event, std::nullopt};
      });
}

// Common end of the upsert, delete and switch actions. A failed change is answered with its error
// and no list. After a stored one the full rule list is sent; if the session's own set changed,
// the session list is reported as changed first.
void DecisionActions::answerRuleChange(bool sessionSet, const util::Status& changed) {
  const std::string target = ctx_.SelectedSessionID();
  if (!changed) {
    ctx_.EmitSelectedError(changed.error().Message());
    return;
  }
  if (sessionSet) ctx_.SessionListChanged();
  emitPermissionRuleList(ctx_.Emitter(), store_.get(), ctx_.Context(), target);
}

void DecisionActions::RuleUpsert(const protocol::PermissionRuleRequestEvent& req) {
  data::PermissionRule rule = fromProtocolPermissionRule(req.Rule);
  if (rule.ID.empty()) {
    ctx_.EmitSelectedError("permission rule id is required");
    return;
  }
  auto& sets = ruleSets_;
  // Compared exactly: a rule with scope "Persistent" goes into the selected session's set and
  // keeps that spelling.
  if (rule.Scope == "persistent") {
    answerRuleChange(
        false,
        sets.ChangePersistent(ctx_.Context(), store_.get(), [&](data::PermissionRuleSnapshot& set) {
          // rule is captured by reference, so ChangePersistent has to run this callback before it
          // returns; the same holds for ChangeSession below.
          set.Items = upsertPermissionRule(std::move(set.Items), rule);
          return util::Ok();
        }));
    return;
  }
  answerRuleChange(true, sets.ChangeSession(ctx_.Context(), store_.get(), ctx_.SelectedSessionID(),
                                            [&](data::SessionPermissionRuleSnapshot& set) {
                                              set.Items =
                                                  upsertPermissionRule(std::move(set.Items), rule);
                                              return util::Ok();
                                            }));
}

// ID and scope are both trimmed, so " s1 " deletes s1. An ID that is not in the set is no error:
// the answer is the list with the same rules as before.
void DecisionActions::RuleDelete(const protocol::PermissionRuleDeleteRequestEvent& req) {
  const std::string id(util::TrimSpace(req.ID));
  auto& sets = ruleSets_;
  if (util::TrimSpace(req.Scope) == "persistent") {
    answerRuleChange(false, sets.ChangePersistent(ctx_.Context(), store_.get(),
                                                  [&](data::PermissionRuleSnapshot& set) {
                                                    set.Items = deletePermissionRule(set.Items, id);
                                                    return util::Ok();
                                                  }));
    return;
  }
  answerRuleChange(true, sets.ChangeSession(ctx_.Context(), store_.get(), ctx_.SelectedSessionID(),
                                            [&](data::SessionPermissionRuleSnapshot& set) {
                                              set.Items = deletePermissionRule(set.Items, id);
                                              return util::Ok();
                                            }));
}

// Switches a whole set and leaves its rules in place. " persistent " is trimmed and means the
// global set; any other scope, an empty one included, means the selected session's.
void DecisionActions::RulesSetEnabled(const protocol::PermissionRuleToggleRequestEvent& req) {
  auto& sets = ruleSets_;
  if (util::TrimSpace(req.Scope) == "persistent") {
    answerRuleChange(false, sets.ChangePersistent(ctx_.Context(), store_.get(),
                                                  [&](data::PermissionRuleSnapshot& set) {
                                                    set.Enabled = req.Enabled;
                                                    return util::Ok();
                                                  }));
    return;
  }
  answerRuleChange(true, sets.ChangeSession(ctx_.Context(), store_.get(), ctx_.SelectedSessionID(),
                                            [&](data::SessionPermissionRuleSnapshot& set) {
                                              set.Enabled = req.Enabled;
                                              return util::Ok();
                                            }));
}

}  // namespace quarvel::gateway
