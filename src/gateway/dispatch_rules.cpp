// The stored permission rule actions of one connection: list, add or change, delete, and switch
// a set on or off. They work on the connection's selected session.

#include "gateway/dispatch_internal.h"
#include "gateway/permission_rule_sets.h"
#include "logx/logx.h"

namespace quarvel::gateway::dispatch_detail {

void clientDispatcher::handlePermissionRuleList() {
  const std::string target = selectedTrimmed();
  if (!target.empty() && !targetIsCurrentSession(target, "permission_rule_list")) return;
  asyncActions_.startAsyncSingleEventAction(
      "permission_rule_list", connectionID_ + ":permission_rule_list:" + target, target,
      [store = h_.SessionStore, ctx = conn_->Context(),
       target]() -> std::pair<EventPtr, std::optional<util::Error>> {
        auto event = buildPermissionRuleListEvent(store.get(), ctx, target);
        if (!event) return {nullptr, event.error()};
        return {*event, std::nullopt};
      });
}

void clientDispatcher::answerRuleChange(bool sessionSet, const util::Status& changed) {
  const std::string target = selected();
  if (!changed) {
    emitSelectedError(changed.error().Message());
    return;
  }
  if (sessionSet) invalidateSessionListCacheForMutation();
  emitPermissionRuleList([this](const EventPtr& e) { emit(e); }, h_.SessionStore.get(),
                         conn_->Context(), target);
}

void clientDispatcher::handlePermissionRuleUpsert(const protocol::PermissionRuleRequestEvent& req) {
  data::PermissionRule rule = fromProtocolPermissionRule(req.Rule);
  if (rule.ID.empty()) {
    emitSelectedError("permission rule id is required");
    return;
  }
  auto& sets = h_.permissionRuleSets();
  if (rule.Scope == "persistent") {
    answerRuleChange(false, sets.ChangePersistent(conn_->Context(), h_.SessionStore.get(),
                                                  [&](data::PermissionRuleSnapshot& set) {
                                                    set.Items = upsertPermissionRule(
                                                        std::move(set.Items), rule);
                                                    return util::Ok();
                                                  }));
    return;
  }
  answerRuleChange(true, sets.ChangeSession(conn_->Context(), h_.SessionStore.get(), selected(),
                                            [&](data::SessionPermissionRuleSnapshot& set) {
                                              set.Items =
                                                  upsertPermissionRule(std::move(set.Items), rule);
                                              return util::Ok();
                                            }));
}

void clientDispatcher::handlePermissionRuleDelete(
    const protocol::PermissionRuleDeleteRequestEvent& req) {
  const std::string id(util::TrimSpace(req.ID));
  auto& sets = h_.permissionRuleSets();
  if (util::TrimSpace(req.Scope) == "persistent") {
    answerRuleChange(false, sets.ChangePersistent(conn_->Context(), h_.SessionStore.get(),
                                                  [&](data::PermissionRuleSnapshot& set) {
                                                    set.Items = deletePermissionRule(set.Items, id);
                                                    return util::Ok();
                                                  }));
    return;
  }
  answerRuleChange(true, sets.ChangeSession(conn_->Context(), h_.SessionStore.get(), selected(),
                                            [&](data::SessionPermissionRuleSnapshot& set) {
                                              set.Items = deletePermissionRule(set.Items, id);
                                              return util::Ok();
                                            }));
}

void clientDispatcher::handlePermissionRulesSetEnabled(
    const protocol::PermissionRuleToggleRequestEvent& req) {
  auto& sets = h_.permissionRuleSets();
  if (util::TrimSpace(req.Scope) == "persistent") {
    answerRuleChange(false, sets.ChangePersistent(conn_->Context(), h_.SessionStore.get(),
                                                  [&](data::PermissionRuleSnapshot& set) {
                                                    set.Enabled = req.Enabled;
                                                    return util::Ok();
                                                  }));
    return;
  }
  answerRuleChange(true, sets.ChangeSession(conn_->Context(), h_.SessionStore.get(), selected(),
                                            [&](data::SessionPermissionRuleSnapshot& set) {
                                              set.Enabled = req.Enabled;
                                              return util::Ok();
                                            }));
}

}  // namespace quarvel::gateway::dispatch_detail
