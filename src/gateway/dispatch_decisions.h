#pragma once
// The decisions family of a connection: plan and review decisions, permission decisions (with
// remembered rules), the permission mode, and the stored permission rules (list, add or change,
// delete, switch a set on or off). Each works on the session an action targets and answers
// through the action context.

#include <memory>
#include <string>
#include <string_view>

#include "data/records.h"
#include "gateway/action_context.h"
#include "gateway/action_targets.h"
#include "protocol/requests.h"
#include "util/error.h"

namespace quarvel::data {
class Store;
}
namespace quarvel::session {
class ServiceView;
}

namespace quarvel::gateway {

class AsyncEventActions;
class PermissionRuleSets;

class DecisionActions {
 public:
  // store may be null (no session store).
  DecisionActions(ActionContext& ctx, ActionTargets& targets, PermissionRuleSets& ruleSets,
                  AsyncEventActions& async, std::shared_ptr<data::Store> store)
      : ctx_(ctx),
        targets_(targets),
        ruleSets_(ruleSets),
        async_(async),
        store_(std::move(store)) {}

  void PlanDecision(const protocol::PlanDecisionRequestEvent& req);
  void ReviewDecision(const protocol::ReviewDecisionRequestEvent& req);
  void PermissionDecision(const protocol::PermissionDecisionRequestEvent& req);
  void SetPermissionMode(const protocol::PermissionModeUpdateRequestEvent& req);

  void RuleList();
  void RuleUpsert(const protocol::PermissionRuleRequestEvent& req);
  void RuleDelete(const protocol::PermissionRuleDeleteRequestEvent& req);
  void RulesSetEnabled(const protocol::PermissionRuleToggleRequestEvent& req);

 private:
  struct decisionTarget {
    ActionTarget t;
    RuntimeService* svc = nullptr;         // null without a session runtime; t.service's
    session::ServiceView* view = nullptr;  // svc's view of the runner slot
    data::ProjectionSnapshot projection;
    data::ControllerSnapshot controller;
  };
  decisionTarget decisionTargetFor(const std::string& id, std::string_view action);
  // Stores the rule an approval asks to remember and sends the rule list.
  void rememberPermissionDecision(const std::string& s, const std::string& decision,
                                  const protocol::PermissionDecisionRequestEvent& req,
                                  decisionTarget& d);
  // The rule list after a successful change, else the change's error.
  void answerRuleChange(bool sessionSet, const util::Status& changed);

  ActionContext& ctx_;
  ActionTargets& targets_;
  PermissionRuleSets& ruleSets_;
  AsyncEventActions& async_;
  const std::shared_ptr<data::Store> store_;
};

}  // namespace quarvel::gateway
