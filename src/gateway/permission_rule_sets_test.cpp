/*
 * Exercises the rule conversions, the list edits and the locked changes against a fake store. The
 * concurrency test uses a hook on the store's saves to force two changes to overlap, and then
 * counts the rules that survived. The remaining tests run on one thread and check values, the
 * order of errors and the list built without a session.
 */
#include "gateway/permission_rule_sets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "protocol/catalog_events.h"
#include "support/fake_store.h"

namespace quarvel::gateway {
namespace {

using testing::FakeStore;

// An enabled session rule of kind "shell". With an empty id it lets the upsert test see how the id
// is derived.
data::PermissionRule rule(std::string id, std::string head = "") {
  data::PermissionRule r;
  r.ID = std::move(id);
  r.Scope = "session";
  r.Enabled = true;
  r.Kind = "shell";
  r.CommandHead = std::move(head);
  return r;
}

TEST(PermissionRuleSets, WireFormRoundTrip) {
  // The values are positional. The blank scope and empty kind bring out the defaults, the spaces
  // and capitals the normalising, and "garbage" the time that cannot be read.
  protocol::PermissionRule wire{
      " r1 ",    " ", true, " Codex ", "", " NPM ", " /src ", " s ", "2026-01-02T03:04:05+08:00",
      "garbage", 3};
  auto stored = fromProtocolPermissionRule(wire);
  EXPECT_EQ(stored.ID, "r1");
  EXPECT_EQ(stored.Scope, "session");
  EXPECT_EQ(stored.Engine, "codex");
  EXPECT_EQ(stored.Kind, "generic");
  EXPECT_EQ(stored.CommandHead, "npm");
  EXPECT_EQ(stored.TargetPathPrefix, "/src");
  EXPECT_EQ(stored.MatchCount, 3);
  EXPECT_TRUE(stored.LastMatchedAt.IsZero());
  auto back = toProtocolPermissionRule(stored);
  // The time comes back with its +08:00 offset, so it is neither moved to UTC nor to the local
  // zone on the way.
  EXPECT_EQ(back.CreatedAt, "2026-01-02T03:04:05+08:00");
  EXPECT_EQ(back.LastMatchedAt, "");
  // A wire rule without "enabled" is stored disabled.
  EXPECT_FALSE(fromProtocolPermissionRule(protocol::PermissionRule{}).Enabled);
}

TEST(PermissionRuleSets, UpsertKeepsCountersAndOrderDeleteIsExact) {
  auto first = rule("a", "git");
  first.MatchCount = 4;
  first.CreatedAt = util::Time::Unix(1000);
  std::vector<data::PermissionRule> rules = {first, rule("b")};
  // Sent with 0 matches and no creation time, so the 4 and the time 1000 found below can only come
  // from the stored rule.
  auto replaced = rule("a", "npm");
  replaced.MatchCount = 0;
  rules = upsertPermissionRule(rules, replaced);
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].CommandHead, "npm");
  EXPECT_EQ(rules[0].MatchCount, 4);
  EXPECT_EQ(rules[0].CreatedAt, util::Time::Unix(1000));
  rules = upsertPermissionRule(rules, rule("", "ls"));
  ASSERT_EQ(rules.size(), 3u);
  // The rule's fields joined by bars; its blank engine and blank path leave the empty places.
  EXPECT_EQ(rules[2].ID, "session||shell|ls|");
  // "A" is not "a", so all three rules stay; the exact id then leaves two.
  EXPECT_EQ(deletePermissionRule(rules, "A").size(), 3u);
  EXPECT_EQ(deletePermissionRule(rules, "a").size(), 2u);
}

// Two changes of one set at the same time: each save waits (up to a deadline) for the other
// change to reach its save too, which it can only do when nothing serialises read and save.
TEST(PermissionRuleSets, ConcurrentChangesOfOneSetAreNotLost) {
  auto store = std::make_shared<FakeStore>();
  auto created = store->CreateSession(util::Background(), "t");
  ASSERT_TRUE(created);
  const std::string id = created->ID;
  std::mutex mu;
  std::condition_variable cv;
  int saves = 0;
  // With the lock working, the first save sees saves at 1, waits out its 300 ms and goes on; the
  // second then makes it 2 and passes at once. With no lock both changes would have read the set
  // before either saved, and the later save would drop the other's rule, leaving 1 item and not 2.
  store->OnCall([&](const std::string& method) {
    if (method != "SavePermissionRuleSnapshot" && method != "SaveSessionPermissionRuleSnapshot") {
      return;
    }
    std::unique_lock lk(mu);
    ++saves;
    cv.notify_all();
    cv.wait_for(lk, std::chrono::milliseconds(300), [&] { return saves % 2 == 0; });
  });
  // No timeline locks are given, so the session changes below go through the class's own
  // per-session mutexes.
  PermissionRuleSets sets;
  // Both threads are joined before it returns, so the count of saves is even again when the next
  // pair starts at 3.
  auto addBoth = [&](auto change) {
    std::thread a([&] { change("a"); });
    std::thread b([&] { change("b"); });
    a.join();
    b.join();
  };
  addBoth([&](const std::string& name) {
    ASSERT_TRUE(sets.ChangePersistent(util::Background(), store.get(),
                                      [&](data::PermissionRuleSnapshot& set) {
                                        set.Items = upsertPermissionRule(set.Items, rule(name));
                                        return util::Ok();
                                      }));
  });
  addBoth([&](const std::string& name) {
    ASSERT_TRUE(sets.ChangeSession(util::Background(), store.get(), id,
                                   [&](data::SessionPermissionRuleSnapshot& set) {
                                     set.Items = upsertPermissionRule(set.Items, rule(name));
                                     return util::Ok();
                                   }));
  });
  // The hook refers to local variables of this test and is taken off once the threads that could
  // run it have ended.
  store->OnCall(nullptr);
  auto persistent = store->GetPermissionRuleSnapshot(util::Background());
  ASSERT_TRUE(persistent);
  EXPECT_EQ(persistent->Items.size(), 2u);
  auto session = store->GetSessionPermissionRuleSnapshot(util::Background(), id);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->Items.size(), 2u);
}

TEST(PermissionRuleSets, SessionChangeChecksAndListWithoutSession) {
  auto store = std::make_shared<FakeStore>();
  PermissionRuleSets sets;
  auto none = [](data::SessionPermissionRuleSnapshot&) { return util::Ok(); };
  struct Case {
    data::Store* store;
    std::string id, err;
  };
  // Neither case gets as far as reading a set: the missing store is reported first, then the id
  // that is blank after trimming.
  const std::vector<Case> cases = {
      {nullptr, "s", "session store unavailable"},
      {store.get(), "  ", "session ID is required"},
  };
  for (const auto& c : cases) {
    auto st = sets.ChangeSession(util::Background(), c.store, c.id, none);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.err);
  }
  // From here on the store does not offer the per-session interface. A change needs it and fails,
  // while the list for a blank id below still succeeds.
  store->Withhold<data::SessionPermissionRuleStore>();
  auto st = sets.ChangeSession(util::Background(), store.get(), "s", none);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "session permission rule store unavailable");

  auto list = buildPermissionRuleListEvent(store.get(), util::Background(), "");
  ASSERT_TRUE(list);
  const auto* got = (*list)->Get<protocol::PermissionRuleListResultEvent>();
  ASSERT_NE(got, nullptr);
  EXPECT_TRUE(got->SessionEnabled);
  EXPECT_TRUE(got->SessionRules.empty());
}

}  // namespace
}  // namespace quarvel::gateway
