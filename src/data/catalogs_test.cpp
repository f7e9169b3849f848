/*
 * Drives the store through its public calls and checks both what they return and what they leave
 * on disk. The catalog tests cover defaults and whole-file saves. The client action tests run on a
 * fake clock, so expiry can be stepped through exactly, and they also cover record files in the
 * older layout. The push token tests compare the stored text itself, then damage the file or
 * inject file system faults to see which tokens survive.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "data/session_store_fixture.h"
#include "data/test_fs.h"
#include "util/clock.h"

namespace quarvel::data {
namespace {

using std::chrono::hours;
using testing::ErrorText;
using testing::FaultFS;
using testing::ListDir;
using testing::ReadAll;
using testing::StoreTest;
using testing::WriteAll;

class CatalogsTest : public StoreTest {};

TEST_F(CatalogsTest, MissingFilesReadAsDefaults) {
  auto skills = store->GetSkillCatalogSnapshot(ctx);
  ASSERT_TRUE(skills);
  EXPECT_EQ(skills->Meta.Domain, "skill");
  EXPECT_TRUE(skills->Items.empty());
  // Saving the defaults and reading them back must give an equal snapshot, which shows that
  // normalizing on save adds nothing to an empty catalog.
  ASSERT_TRUE(store->SaveSkillCatalogSnapshot(ctx, *skills));
  EXPECT_EQ(*store->GetSkillCatalogSnapshot(ctx), *skills);
  auto rules = store->GetPermissionRuleSnapshot(ctx);
  ASSERT_TRUE(rules);
  EXPECT_FALSE(rules->Enabled);
  EXPECT_TRUE(rules->Items.empty());
  EXPECT_TRUE(store->ListMemoryCatalog(ctx)->empty());
}

TEST_F(CatalogsTest, SavesReplaceWholeFiles) {
  SkillCatalogSnapshot skills;
  // The names go in as "b", "a" and the first one read back is "a", so the catalog is ordered on
  // its way through the store and not kept in the caller's order.
  skills.Items.resize(2);
  skills.Items[0].Name = "b";
  skills.Items[1].Name = "a";
  ASSERT_TRUE(store->SaveSkillCatalogSnapshot(ctx, skills));
  auto names = store->ListSkillCatalog(ctx);
  ASSERT_EQ(names->size(), 2u);
  EXPECT_EQ((*names)[0].Name, "a");
  PermissionRuleSnapshot rules;
  rules.Enabled = false;
  rules.Items.resize(1);
  rules.Items[0].ID = "r1";
  // The rule's own flag is on while the snapshot's is off; the two are separate, and the rule must
  // still be there after the save.
  rules.Items[0].Enabled = true;
  ASSERT_TRUE(store->SavePermissionRuleSnapshot(ctx, rules));
  auto got = store->GetPermissionRuleSnapshot(ctx);
  EXPECT_FALSE(got->Enabled);
  EXPECT_EQ(got->Items.size(), 1u) << "switched off, rules kept";
  MemoryCatalogSnapshot memories;
  memories.Items.resize(1);
  memories.Items[0].ID = "m1";
  memories.Items[0].Content = "c";
  ASSERT_TRUE(store->SaveMemoryCatalogSnapshot(ctx, memories));
  EXPECT_EQ(store->ListMemoryCatalog(ctx)->size(), 1u);
  // A name containing ".tmp-" would be a temporary file left behind by one of the saves above.
  for (const auto& name : ListDir(dir.path())) EXPECT_EQ(name.find(".tmp-"), std::string::npos);
  EXPECT_FALSE(store->SaveSkillCatalog(ctx, {}));
}

class ClientActionTest : public StoreTest {
 protected:
  // The base set-up has to run first, because the next line already uses the store.
  void SetUp() override {
    StoreTest::SetUp();
    store->setClockForTest(&clock);
  }
  // The action is padded on purpose, so that trimming is tested, and the time is left zero, so
  // that the entry takes its stamp from the fake clock.
  Result<bool> Mark(const std::string& sid, const std::string& id, int limit = 500,
                    const std::string& status = "") {
    return store->MarkClientAction(ctx, sid, {id, " exec ", status, {}}, hours(24), limit);
  }
  util::FakeClock clock{Time::Unix(1'800'000'000)};
};

TEST_F(ClientActionTest, DuplicatesWriteNothing) {
  auto s = Create();
  auto first = Mark(s.ID, "a-1");
  ASSERT_TRUE(first) << ErrorText(first);
  EXPECT_FALSE(*first);
  const std::string record = ReadAll(File(s.ID, ".json"));
  // Both ids are padded here, yet the call must find the first entry. The record's bytes are
  // compared afterwards, so a rewrite that changed even the formatting would fail the test.
  auto again = Mark(" " + s.ID + " ", "  a-1 ");
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
  EXPECT_EQ(ReadAll(File(s.ID, ".json")), record);
  auto got = store->GetSession(ctx, s.ID);
  ASSERT_EQ(got->ClientActions.size(), 1u);
  EXPECT_EQ(got->ClientActions[0].Status, "accepted");
  EXPECT_EQ(got->ClientActions[0].Action, "exec");
  EXPECT_EQ(got->ClientActions[0].AckedAt, clock.Now().UTC());
}

TEST_F(ClientActionTest, ExpiryLimitAndErrors) {
  auto s = Create();
  ASSERT_FALSE(*Mark(s.ID, "old"));
  // One hour past the 24-hour ttl that Mark passes.
  clock.Advance(hours(25));
  auto expired = Mark(s.ID, "old", 500, " done ");
  ASSERT_TRUE(expired);
  EXPECT_FALSE(*expired) << "pruned after 24 hours, so new again";
  auto got = store->GetSession(ctx, s.ID)->ClientActions;
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Status, "done");
  EXPECT_EQ(got[0].AckedAt, clock.Now().UTC());

  // With a limit of 2 the list goes from old to old, x0, then x0, x1, then x1, x2. The clock
  // stands still meanwhile, so entries with equal times must keep the order in which they were
  // added.
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(*Mark(s.ID, "x" + std::to_string(i), 2));
  got = store->GetSession(ctx, s.ID)->ClientActions;
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ClientActionID, "x1");
  EXPECT_EQ(got[1].ClientActionID, "x2");

  EXPECT_EQ(ErrorText(Mark(" ", "a")), "session id is required");
  EXPECT_EQ(ErrorText(Mark(s.ID, " ")), "client action id is required");
  auto missing = Mark("session-404", "a");
  EXPECT_TRUE(ErrorText(missing).starts_with("session not found: session-404"));
}

TEST_F(ClientActionTest, LimitZeroKeepsFiveHundred) {
  auto s = Create();
  SessionRecord r = *store->GetSession(ctx, s.ID);
  for (int i = 0; i < 500; ++i)
    r.ClientActions.push_back({"c" + std::to_string(i), "exec", "accepted", clock.Now().UTC()});
  // The 500 entries are stored in one call. Marking one more with limit 0 makes 501, so c0 is
  // dropped, c1 becomes the first and "new" the last.
  ASSERT_TRUE(store->UpsertSession(ctx, r));
  ASSERT_FALSE(*Mark(s.ID, "new", 0));
  auto got = store->GetSession(ctx, s.ID)->ClientActions;
  ASSERT_EQ(got.size(), 500u);
  EXPECT_EQ(got.front().ClientActionID, "c1");
  EXPECT_EQ(got.back().ClientActionID, "new");
}

// A record file of the older layout embeds rows, diffs and terminal data. Narrow writes of the
// record file must not drop them before the session has been moved to the current layout.
TEST_F(ClientActionTest, NarrowWritesKeepLegacyContent) {
  const std::string id = "session-77";
  WriteAll(dir.File(id + ".json"),
           R"({"summary":{"id":"session-77","title":"legacy","createdAt":"2026-03-01T10:00:00Z",)"
           R"("updatedAt":"2026-03-01T10:00:00Z","entryCount":3},"projection":{)"
           R"("diffs":[{"contextId":"c1","path":"a.go"}],)"
           R"("logEntries":[{"kind":"user","message":"one"},{"kind":"user","message":"two"},)"
           R"({"kind":"user","message":"three"}],"rawTerminalByStream":{"stdout":"built ok"},)"
           R"("terminalExecutions":[{"executionId":"exec-1","stdout":"built ok"}]}})");
  // Three different narrow writes follow one another with no full read between them, so each has
  // to carry the embedded content forward for the next.
  ASSERT_FALSE(*Mark(id, "a-1"));
  ASSERT_TRUE(store->SaveSessionContext(ctx, {id, {{"review"}, {}, false}}));
  ASSERT_TRUE(store->SaveSessionPermissionRuleSnapshot(ctx, {id, true, {}}));
  // This full read is what moves the rows out, so the check at the end that the record file no
  // longer holds "logEntries" has to come after it.
  auto got = store->GetSession(ctx, id);
  ASSERT_TRUE(got) << ErrorText(got);
  ASSERT_EQ(got->Projection.LogEntries.size(), 3u);
  EXPECT_EQ(got->Projection.LogEntries[2].Message, "three");
  ASSERT_EQ(got->Projection.Diffs.size(), 1u);
  EXPECT_EQ(got->Projection.RawTerminalByStream.at("stdout"), "built ok");
  EXPECT_EQ(got->Projection.TerminalExecutions.size(), 1u);
  EXPECT_EQ(got->ClientActions.size(), 1u);
  EXPECT_EQ(got->Projection.SessionContext.EnabledSkillNames, std::vector<std::string>{"review"});
  EXPECT_TRUE(got->Projection.PermissionRulesEnabled);
  EXPECT_EQ(ReadAll(dir.File(id + ".json")).find("logEntries"), std::string::npos)
      << "moved to the log-entries file by the full read";
}

class PushTokenTest : public StoreTest {};

TEST_F(PushTokenTest, FormatSortingAndMode) {
  // With no token file yet, the lookup succeeds with an empty token and is not an error.
  auto none = store->GetPushToken(ctx, "s1");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Token, "");
  ASSERT_TRUE(store->SavePushToken(ctx, "s2", "t2", "ios"));
  ASSERT_TRUE(store->SavePushToken(ctx, "s1", "t1", "android"));
  ASSERT_TRUE(store->SavePushToken(ctx, "s1", "t1b", "ios"));
  // s2 was saved first but s1 is written first, so sessions are sorted by id. The second save for
  // s1 replaced both its platform and its token.
  EXPECT_EQ(ReadAll(dir.File("push_tokens.json")),
            "{\n  \"s1\": {\n    \"platform\": \"ios\",\n    \"token\": \"t1b\"\n  },\n"
            "  \"s2\": {\n    \"platform\": \"ios\",\n    \"token\": \"t2\"\n  }\n}");
  struct stat st {};
  ASSERT_EQ(::stat(dir.File("push_tokens.json").c_str(), &st), 0);
  // The mask removes the file type bits; what is left must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(store->GetPushToken(ctx, "s2")->Token, "t2");
}

TEST_F(PushTokenTest, UndecodableContent) {
  WriteAll(dir.File("push_tokens.json"), "not json");
  EXPECT_FALSE(store->GetPushToken(ctx, "s1"));
  // Content that is not JSON fails a read but does not block a save, which starts a new file with
  // its own entry.
  ASSERT_TRUE(store->SavePushToken(ctx, "s1", "t", "ios"));
  EXPECT_EQ(store->GetPushToken(ctx, "s1")->Token, "t");
  // Here the JSON is well formed and only "b" has the wrong type. The read of "a" fails all the
  // same, but the next save keeps "a" and drops nothing that could be decoded.
  WriteAll(dir.File("push_tokens.json"), R"({"a":{"token":"x"},"b":7})");
  EXPECT_FALSE(store->GetPushToken(ctx, "a")) << "a type error fails the read";
  ASSERT_TRUE(store->SavePushToken(ctx, "c", "t", "ios"));
  EXPECT_EQ(store->GetPushToken(ctx, "a")->Token, "x") << "entries that decoded stay";
}

// A read failure that is not "missing" must not make the next registration drop every other
// session's token, and a failed write must leave the old file whole.
TEST_F(PushTokenTest, TransientFailuresLoseNoTokens) {
  ASSERT_TRUE(store->SavePushToken(ctx, "s1", "t1", "ios"));
  const std::string before = ReadAll(dir.File("push_tokens.json"));
  FaultFS faults;
  store->setFileSystemForTest(&faults);
  // Only reads of the token file fail. The save must then give up, since going on as if the file
  // were empty would write s2 alone and lose s1.
  faults.failWhen = [&](const std::string& op, const std::string& path) {
    return op == "read" && path == dir.File("push_tokens.json");
  };
  EXPECT_FALSE(store->SavePushToken(ctx, "s2", "t2", "ios"));
  EXPECT_EQ(ReadAll(dir.File("push_tokens.json")), before);
  // Now reading works and writing fails: the old bytes must stay, and no temporary file may be
  // left.
  faults.failWhen = [&](const std::string& op, const std::string&) { return op == "write"; };
  EXPECT_FALSE(store->SavePushToken(ctx, "s2", "t2", "ios"));
  EXPECT_EQ(ReadAll(dir.File("push_tokens.json")), before);
  for (const auto& name : ListDir(dir.path())) EXPECT_EQ(name.find(".tmp-"), std::string::npos);
  // With the faults cleared the same save goes through, and both sessions have their tokens.
  faults.failWhen = nullptr;
  ASSERT_TRUE(store->SavePushToken(ctx, "s2", "t2", "ios"));
  EXPECT_EQ(store->GetPushToken(ctx, "s1")->Token, "t1");
  EXPECT_EQ(store->GetPushToken(ctx, "s2")->Token, "t2");
}

}  // namespace
}  // namespace quarvel::data
