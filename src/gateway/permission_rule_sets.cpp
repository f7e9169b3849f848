/*
 * Converts permission rules between their stored and wire forms, edits rule lists, and applies
 * changes to the stored sets. A change takes the set's lock, reads the set, runs the caller's
 * function on it and saves the result; the list functions are pure and are meant to be called from
 * inside such a function. Session sets are locked by session, through the gateway's timeline locks
 * when these were given. The rule list event is built from plain reads that take none of these
 * locks.
 */
#include "gateway/permission_rule_sets.h"

#include "gateway/mirror_records.h"
#include "protocol/catalog_events.h"
#include "protocol/run_events.h"
#include "session/permission_rules.h"
#include "util/json_convert.h"
#include "util/text.h"

namespace quarvel::gateway {

using util::Error;
using util::Fail;
using util::Ok;

namespace {

// A rule that was never matched has a zero time, which goes out as an empty string and not as a
// date in the distant past.
std::string formatRuleTime(const util::Time& t) {
  return t.IsZero() ? "" : t.FormatRFC3339();
}

// Text that does not parse gives the zero time and no error, so a bad date from the phone does not
// stop the rule from being stored.
util::Time parseRuleTime(std::string_view text) {
  auto t = util::Time::ParseRFC3339(util::TrimSpace(text));
  return t ? *t : util::Time();
}

}  // namespace

protocol::PermissionRule toProtocolPermissionRule(const data::PermissionRule& r) {
  // Convert fills the fields the two forms share; both times are then set by hand because an unset
  // one has to become empty text.
  auto out = util::json::Convert<protocol::PermissionRule>(r);
  out.CreatedAt = formatRuleTime(r.CreatedAt);
  out.LastMatchedAt = formatRuleTime(r.LastMatchedAt);
  return out;
}

// Brings what the phone sent into one spelling: " Codex " is stored as "codex" and " NPM " as
// "npm", while a path is trimmed but keeps its case. A blank scope becomes "session" and a blank
// kind "generic".
data::PermissionRule fromProtocolPermissionRule(const protocol::PermissionRule& r) {
  data::PermissionRule out;
  out.ID = util::TrimSpaceCopy(r.ID);
  out.Scope = util::TrimSpaceCopy(r.Scope);
  if (out.Scope.empty()) out.Scope = "session";
  out.Enabled = r.Enabled;
  out.Engine = util::ToLower(util::TrimSpace(r.Engine));
  out.Kind = util::TrimSpaceCopy(r.Kind);
  if (out.Kind.empty()) out.Kind = "generic";
  out.CommandHead = util::ToLower(util::TrimSpace(r.CommandHead));
  out.TargetPathPrefix = util::TrimSpaceCopy(r.TargetPathPrefix);
  out.Summary = util::TrimSpaceCopy(r.Summary);
  out.CreatedAt = parseRuleTime(r.CreatedAt);
  out.LastMatchedAt = parseRuleTime(r.LastMatchedAt);
  out.MatchCount = r.MatchCount;
  return out;
}

std::vector<data::PermissionRule> upsertPermissionRule(std::vector<data::PermissionRule> rules,
                                                       data::PermissionRule rule) {
  // The id is derived before the search, so saving the same rule twice without an id replaces the
  // first copy and does not add a second.
  if (util::TrimSpace(rule.ID).empty()) rule.ID = session::PermissionRuleID(rule);
  for (auto& existing : rules) {
    if (existing.ID != rule.ID) continue;
    // The stored counters win over the incoming ones: with 4 matches stored and 0 sent, the rule
    // keeps 4. A counter therefore cannot be raised through this function.
    rule.CreatedAt = existing.CreatedAt;
    rule.MatchCount = existing.MatchCount;
    rule.LastMatchedAt = existing.LastMatchedAt;
    existing = std::move(rule);
    return rules;
  }
  rules.push_back(std::move(rule));
  return rules;
}

// Ids are compared exactly, with no trimming or case folding. An unknown id returns the whole list
// and is not an error.
std::vector<data::PermissionRule> deletePermissionRule(
    const std::vector<data::PermissionRule>& rules, std::string_view id) {
  std::vector<data::PermissionRule> out;
  for (const auto& r : rules) {
    if (r.ID != id) out.push_back(r);
  }
  return out;
}

// ---- Rule sets
// ---------------------------------------------------------------------------------------

util::Status PermissionRuleSets::ChangePersistent(const util::ContextPtr& ctx, data::Store* store,
                                                  const PersistentChange& change) {
  if (!store) return Fail(Error("session store unavailable"));
  // Held from the read to the end of the save. The change runs under it, so it must not call
  // ChangePersistent on the same object: the mutex is not recursive.
  std::lock_guard lk(persistentMu_);
  QUARVEL_TRY_ASSIGN(auto set, store->GetPermissionRuleSnapshot(ctx));
  QUARVEL_TRY(change(set));
  return store->SavePermissionRuleSnapshot(ctx, set);
}

util::Status PermissionRuleSets::ChangeSession(const util::ContextPtr& ctx, data::Store* store,
                                               const std::string& sessionIDRaw,
                                               const SessionChange& change) {
  if (!store) return Fail(Error("session store unavailable"));
  // Trimmed before it is used as a key, so " s1 " and "s1" share one lock and one stored set.
  const std::string sessionID = util::TrimSpaceCopy(sessionIDRaw);
  if (sessionID.empty()) return Fail(Error("session ID is required"));
  auto* rules = data::StoreAs<data::SessionPermissionRuleStore>(store);
  if (!rules) return Fail(Error("session permission rule store unavailable"));
  SessionTimelineLocks::Guard timeline;
  // Declared before ownLock so that it is destroyed after it: the mutex must still exist when the
  // lock lets go, and the map holds just a weak reference.
  std::shared_ptr<std::mutex> own;
  std::unique_lock<std::mutex> ownLock;
  if (timelineLocks_) {
    timeline = timelineLocks_->Lock(sessionID);
  } else {
    own = sessionLock(sessionID);
    ownLock = std::unique_lock(*own);
  }
  QUARVEL_TRY_ASSIGN(auto set, rules->GetSessionPermissionRuleSnapshot(ctx, sessionID));
  QUARVEL_TRY(change(set));
  // Set after the change has run, so a change cannot redirect the save to another session.
  set.SessionID = sessionID;
  QUARVEL_TRY(rules->SaveSessionPermissionRuleSnapshot(ctx, set));
  return Ok();
}

// Callers for one session share a mutex as long as one of them keeps the returned pointer.
// sessionsMu_ is released on return, so a slow change in one session does not hold up another.
std::shared_ptr<std::mutex> PermissionRuleSets::sessionLock(const std::string& sessionID) {
  std::lock_guard lk(sessionsMu_);
  // Locks nobody holds any more are dropped on the way, so the map stays as small as the
  // number of changes in progress.
  std::erase_if(sessionLocks_, [](const auto& kv) { return kv.second.expired(); });
  // A new entry is an empty weak_ptr, whose lock() gives null just as an expired one does, so both
  // get a fresh mutex below.
  auto& slot = sessionLocks_[sessionID];
  auto lock = slot.lock();
  if (!lock) {
    lock = std::make_shared<std::mutex>();
    slot = lock;
  }
  return lock;
}

// ---- Rule list
// ---------------------------------------------------------------------------------------

util::Result<protocol::EventPtr> buildPermissionRuleListEvent(data::Store* store,
                                                              const util::ContextPtr& ctx,
                                                              const std::string& sessionID) {
  if (!store) return Fail(Error("session store unavailable"));
  bool sessionEnabled = true;
  std::vector<protocol::PermissionRule> sessionRules;
  // With a blank id the per-session store is not asked for, so the list also works on a store that
  // lacks it.
  if (!util::TrimSpace(sessionID).empty()) {
    auto* rules = data::StoreAs<data::SessionPermissionRuleStore>(store);
    if (!rules) return Fail(Error("session permission rule store unavailable"));
    QUARVEL_TRY_ASSIGN(auto set, rules->GetSessionPermissionRuleSnapshot(ctx, sessionID));
    sessionEnabled = set.Enabled;
    for (const auto& r : set.Items) sessionRules.push_back(toProtocolPermissionRule(r));
  }
  // The persistent rules are read for any session id. If this read fails the whole list fails, and
  // no half-filled list is sent.
  QUARVEL_TRY_ASSIGN(auto persistent, store->GetPermissionRuleSnapshot(ctx));
  std::vector<protocol::PermissionRule> persistentRules;
  for (const auto& r : persistent.Items) persistentRules.push_back(toProtocolPermissionRule(r));
  return protocol::MakeEvent(protocol::NewPermissionRuleListResultEvent(
      sessionID, sessionEnabled, persistent.Enabled, std::move(sessionRules),
      std::move(persistentRules)));
}

void emitPermissionRuleList(const std::function<void(const protocol::EventPtr&)>& emit,
                            data::Store* store, const util::ContextPtr& ctx,
                            const std::string& sessionID) {
  auto event = buildPermissionRuleListEvent(store, ctx, sessionID);
  if (event) {
    emit(*event);
    return;
  }
  emit(protocol::MakeEvent(protocol::NewErrorEvent(sessionID, event.error().Message(), "")));
}

}  // namespace quarvel::gateway
