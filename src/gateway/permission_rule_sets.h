#pragma once
// The stored permission rule sets: the persistent set and one set per session, their wire
// form, and the changes the phone and the automatic answers make to them. Every change reads a
// whole set, changes it and saves it whole under that set's own lock, so two changes made at the
// same time (a rule saved from the phone, a match counter raised by an automatic answer) never
// overwrite each other.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "data/records.h"
#include "data/store.h"
#include "protocol/event.h"
#include "protocol/records.h"
#include "util/context.h"
#include "util/error.h"

namespace quarvel::gateway {

class SessionTimelineLocks;

protocol::PermissionRule toProtocolPermissionRule(const data::PermissionRule& rule);
data::PermissionRule fromProtocolPermissionRule(const protocol::PermissionRule& rule);
// The rule with a blank id gets its derived id; a rule of the same id is replaced in place,
// keeping its creation time and match counters; any other rule is appended.
std::vector<data::PermissionRule> upsertPermissionRule(std::vector<data::PermissionRule> rules,
                                                       data::PermissionRule rule);
std::vector<data::PermissionRule> deletePermissionRule(
    const std::vector<data::PermissionRule>& rules, std::string_view id);

class PermissionRuleSets {
 public:
  using PersistentChange = std::function<util::Status(data::PermissionRuleSnapshot&)>;
  using SessionChange = std::function<util::Status(data::SessionPermissionRuleSnapshot&)>;

  // Reads the persistent set, changes it and saves it; a change that fails saves nothing.
  util::Status ChangePersistent(const util::ContextPtr& ctx, data::Store* store,
                                const PersistentChange& change);
  // The same for the session's set (the id of the saved set is always sessionID). Errors:
  // "session store unavailable", "session ID is required", "session permission rule store
  // unavailable", then the store's.
  util::Status ChangeSession(const util::ContextPtr& ctx, data::Store* store,
                             const std::string& sessionID, const SessionChange& change);
  // With the gateway's timeline locks a session's set changes under the session's timeline
  // lock, as every writer of the stored session does (a load of a mirror then never stores an
  // older set over a change); without them, under a lock of its own. Set before serving.
  void UseTimelineLocks(SessionTimelineLocks* locks) { timelineLocks_ = locks; }

 private:
  std::shared_ptr<std::mutex> sessionLock(const std::string& sessionID);

  std::mutex persistentMu_;  // held around each change of the persistent set
  std::mutex sessionsMu_;    // guards sessionLocks_
  std::map<std::string, std::weak_ptr<std::mutex>> sessionLocks_;
  SessionTimelineLocks* timelineLocks_ = nullptr;
};

// The "permission_rule_list_result" of the session (a blank id: session rules on, none listed).
util::Result<protocol::EventPtr> buildPermissionRuleListEvent(data::Store* store,
                                                              const util::ContextPtr& ctx,
                                                              const std::string& sessionID);
// Emits that event, or one "error" event for the session with the failure's text.
void emitPermissionRuleList(const std::function<void(const protocol::EventPtr&)>& emit,
                            data::Store* store, const util::ContextPtr& ctx,
                            const std::string& sessionID);

}  // namespace quarvel::gateway
