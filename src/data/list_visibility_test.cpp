/*
 * Tests which sessions a list shows and how listing repairs the index. The first two tests call
 * the selection and the untouched check directly with records built in memory. The ListTest cases
 * go through a real store: they create or save sessions, sometimes alter the index or the disk
 * behind its back, then list and compare both the result and the stored index. FaultFS is put in
 * place only after the setup, so that it sees just the file operations of the listing.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "data/session_store_fixture.h"
#include "data/store_ops.h"
#include "data/test_fs.h"

namespace quarvel::data {
namespace {

using testing::ErrorText;
using testing::FaultFS;
using testing::ReadAll;
using testing::StoreTest;
using testing::UserRows;

SessionSummary Item(const std::string& id, int64_t updated, int64_t created = 0) {
  SessionSummary s;
  s.ID = id;
  s.UpdatedAt = Time::Unix(updated);
  s.CreatedAt = Time::Unix(created);
  return s;
}

std::vector<std::string> Ids(const std::vector<SessionSummary>& items) {
  std::vector<std::string> out;
  for (const auto& s : items) out.push_back(s.ID);
  return out;
}

// When every item is untouched the newest is kept: by update time first, then by creation time,
// then by position. In the case with equal updates, a was created at 1 and b at 2, so b wins.
TEST(SelectVisibleSessions, Table) {
  struct Case {
    const char* name;
    std::vector<SessionSummary> items;
    std::set<std::string> untouched;
    std::vector<std::string> want;
  } cases[] = {
      {"empty", {}, {}, {}},
      {"used ones only", {Item("a", 1), Item("b", 2), Item("c", 3)}, {"a", "c"}, {"b"}},
      {"one untouched", {Item("a", 1)}, {"a"}, {"a"}},
      {"newest untouched", {Item("a", 1), Item("b", 3), Item("c", 2)}, {"a", "b", "c"}, {"b"}},
      {"equal update, later creation", {Item("a", 5, 1), Item("b", 5, 2)}, {"a", "b"}, {"b"}},
      {"all equal, earlier wins", {Item("a", 5, 1), Item("b", 5, 1)}, {"a", "b"}, {"a"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Ids(selectVisibleSessions(c.items, c.untouched)), c.want) << c.name;
}

TEST(UntouchedAutoSession, Table) {
  // The base record counts as untouched. Each case changes one field of a fresh copy, so a wrong
  // result points at that field.
  auto base = [] {
    SessionRecord r;
    r.Summary.ID = "session-1";
    r.Summary.Title = "2026-03-05 14:07";
    return r;
  };
  struct Case {
    const char* name;
    SessionRecord record;
    bool want;
  };
  std::vector<Case> cases;
  cases.push_back({"timestamp title", base(), true});
  auto placeholder = base();
  placeholder.Summary.Title = "  Session ";
  cases.push_back({"placeholder title", placeholder, true});
  auto named = base();
  named.Summary.Title = "fix the login";
  cases.push_back({"meaningful title", named, false});
  auto resumed = base();
  resumed.Summary.Runtime.ResumeSessionID = "r-1";
  cases.push_back({"resume id", resumed, false});
  auto command = base();
  // The command is set in the projection only, which shows that the summary isn't the only half
  // looked at.
  command.Projection.Runtime.Command = "claude";
  cases.push_back({"command", command, false});
  auto rows = base();
  rows.Summary.EntryCount = 2;
  cases.push_back({"entry count", rows, false});
  auto preview = base();
  preview.Summary.LastPreview = "hi";
  cases.push_back({"preview", preview, false});
  auto claudeMirror = base();
  claudeMirror.Summary.Source = "claude-native";
  cases.push_back({"claude mirror", claudeMirror, false});
  auto codexMirror = base();
  // The leading space and capitals check that the source is trimmed and compared without regard to
  // case.
  codexMirror.Summary.Source = " CODEX-native";
  cases.push_back({"codex mirror", codexMirror, false});
  auto quarvel = base();
  quarvel.Summary.Runtime.Source = " Quarvel ";
  cases.push_back({"own source", quarvel, true});
  auto external = base();
  external.Summary.External = true;
  cases.push_back({"external", external, false});
  for (const auto& c : cases) EXPECT_EQ(isUntouchedAutoSessionRecord(c.record), c.want) << c.name;
}

class ListTest : public StoreTest {};

TEST_F(ListTest, OnlyTheNewestOfUntouchedSessionsStays) {
  auto a = Create("");
  auto b = Create("");
  auto c = Create("");
  auto list = store->ListSessions(ctx);
  ASSERT_TRUE(list);
  ASSERT_EQ(Ids(*list), std::vector<std::string>{c.ID});
  // The index on disk shrinks along with the returned list, so hiding isn't just a filter on the
  // result.
  EXPECT_EQ(Ids(store->readIndexLocked(lock)->Sessions), std::vector<std::string>{c.ID});
  // A hidden session comes back with its next save.
  ProjectionSnapshot p;
  p.LogEntries = UserRows(1);
  // The save puts a back into the index with one log row. As a now counts as used, the next list
  // drops c, which is still untouched.
  ASSERT_TRUE(store->SaveProjection(ctx, a.ID, p));
  list = store->ListSessions(ctx);
  EXPECT_EQ(Ids(*list), std::vector<std::string>{a.ID});
  (void)b;
}

TEST_F(ListTest, UsedSessionHidesUntouchedOnes) {
  Create("");
  ProjectionSnapshot p;
  // The used session sits between two untouched ones, so it must win over the later one too.
  // Recency matters only when no session has been used.
  p.LogEntries = UserRows(2);
  auto used = CreateWith(p, "");
  Create("");
  auto list = store->ListSessions(ctx);
  EXPECT_EQ(Ids(*list), std::vector<std::string>{used.ID});
}

TEST_F(ListTest, IndexIsRefreshedFromRecordFiles) {
  ProjectionSnapshot p;
  p.LogEntries = UserRows(5);
  auto s = CreateWith(p, "kept title");
  auto index = store->readIndexLocked(lock);
  // The index now says 3 entries while the record file still holds 5. The record must win, both in
  // the list and in the rewritten index.
  index->Sessions[0].EntryCount = 3;
  ASSERT_TRUE(store->writeIndexLocked(lock, *index));
  auto list = store->ListSessions(ctx);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].EntryCount, 5);
  EXPECT_EQ(store->readIndexLocked(lock)->Sessions[0].EntryCount, 5) << "index rewritten";
}

TEST_F(ListTest, MissingRecordKeepsItsEntryAndUnchangedListsWriteNothing) {
  auto gone = Create("gone");
  auto kept = Create("kept");
  ASSERT_TRUE(store->ListSessions(ctx));  // settles the index
  // With the record gone, reading it fails and the index entry is copied as it stands, so both
  // sessions are still listed.
  std::filesystem::remove(File(gone.ID, ".json"));
  FaultFS faults;
  int indexWrites = 0;
  faults.failWhen = [&](const std::string& op, const std::string& path) {
    // The index is replaced by a rename onto its path, so counting those renames counts index
    // writes. Returning false lets each operation go through.
    if (op == "rename" && path == dir.File("index.json")) ++indexWrites;
    return false;
  };
  store->setFileSystemForTest(&faults);
  auto list = store->ListSessions(ctx);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
  ASSERT_TRUE(store->ListSessions(ctx));
  EXPECT_EQ(indexWrites, 0);
  (void)kept;
}

TEST_F(ListTest, IndexWriteFailureIsReported) {
  auto s = Create("x");
  auto index = store->readIndexLocked(lock);
  // The stale title makes the entry differ from its record, which forces a rewrite. Without it the
  // listing would write nothing and the injected failure would never be reached.
  index->Sessions[0].Title = "stale";
  ASSERT_TRUE(store->writeIndexLocked(lock, *index));
  FaultFS faults;
  faults.failWhen = [&](const std::string& op, const std::string& path) {
    // Only the final rename onto the index fails, so reading the index and the records still works
    // and the error can come from the replacement alone.
    return op == "rename" && path == dir.File("index.json");
  };
  store->setFileSystemForTest(&faults);
  auto list = store->ListSessions(ctx);
  ASSERT_FALSE(list);
  EXPECT_TRUE(ErrorText(list).starts_with("replace file: ")) << ErrorText(list);
  (void)s;
}

}  // namespace
}  // namespace quarvel::data
