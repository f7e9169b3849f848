/*
 * Exercises the bounded reads and the context and rule saves through a store on a real folder.
 * Most tests build one session with known rows, diffs, terminal text and executions, then compare
 * pages with positions worked out by hand. Others remove a side file, make chosen reads fail, or
 * write through a second store on the same folder, to check what is read, rebuilt and remembered.
 * Expected numbers depend on the sizes set up in the shared session, so changing that data means
 * changing the tables too.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "data/session_store_fixture.h"
#include "data/side_files.h"
#include "data/test_fs.h"

namespace quarvel::data {
namespace {

using testing::Diff;
using testing::ErrorText;
using testing::Execution;
using testing::Exists;
using testing::FaultFS;
using testing::StoreTest;
using testing::UserRows;

class PartialReadsTest : public StoreTest {
 protected:
  // Creates a session with the given number of rows, three diffs, two executions and two terminal
  // streams. Row messages carry their index, which lets a test tell from the text where a window
  // begins.
  SessionSummary Rich(int rows = 300) {
    ProjectionSnapshot p;
    p.LogEntries = UserRows(rows, "row");
    p.Diffs = {Diff("d0"), Diff("d1"), Diff("d2")};
    // The stdout text is five bytes but three characters, since the middle one takes three bytes.
    // The literal is split because a following b would otherwise be read as part of the hex
    // escape.
    p.RawTerminalByStream = {{"stdout",
                              "a\xE2\x82\xAC"
                              "b"},
                             {"stderr", "oops"}};
    p.TerminalExecutions = {Execution("exec-1", "one"), Execution("exec-2", "two")};
    p.ContextWindowUsage = {500, 1000};
    return CreateWith(p);
  }
};

TEST_F(PartialReadsTest, HistoryWindowTable) {
  auto s = Rich(300);
  struct Case {
    // In order: the newest page, the page before it, a before smaller than the limit, a before
    // past the end, no limit, and a negative limit. For 180 and 120 the window runs from 60 up to
    // but not including 180.
    int64_t before, limit, wantStart, wantCount;
  } cases[] = {{0, 120, 180, 120},   {180, 120, 60, 120}, {50, 120, 0, 50},
               {400, 120, 180, 120}, {0, 0, 0, 300},      {100, -3, 0, 100}};
  for (const auto& c : cases) {
    // The spaces around the id check that it is trimmed before the lookup.
    auto w = store->GetSessionHistoryWindow(ctx, {" " + s.ID + " ", c.before, c.limit});
    ASSERT_TRUE(w) << ErrorText(w);
    EXPECT_EQ(w->LogEntryStart, c.wantStart) << c.before << "/" << c.limit;
    ASSERT_EQ(static_cast<int64_t>(w->LogEntries.size()), c.wantCount);
    EXPECT_EQ(w->LogEntryTotal, 300);
    // Checks the content as well as the reported index: a window starting at 180 must open with
    // "row 180".
    EXPECT_EQ(w->LogEntries.front().Message, "row " + std::to_string(c.wantStart));
    EXPECT_EQ(w->Record.Summary.EntryCount, 300);
    // Rows and diffs must not also arrive inside the record, which would defeat the bounded read.
    EXPECT_TRUE(w->Record.Projection.LogEntries.empty());
    EXPECT_TRUE(w->Record.Projection.Diffs.empty());
  }
  EXPECT_EQ(ErrorText(store->GetSessionHistoryWindow(ctx, {" ", 0, 1})), "session ID is required");
  // A session without rows is a valid window with total 0, not an error.
  auto empty = Create("e");
  auto w = store->GetSessionHistoryWindow(ctx, {empty.ID, 0, 10});
  ASSERT_TRUE(w);
  EXPECT_EQ(w->LogEntryTotal, 0);
  EXPECT_TRUE(w->LogEntries.empty());
}

TEST_F(PartialReadsTest, HistoryWindowReadsOnlyItsRowsAndRebuildsTheContextFile) {
  auto s = Rich(50);
  // Removed so that the file can exist at the end only if the window call rebuilt it.
  std::filesystem::remove(File(s.ID, ".context.json"));
  FaultFS faults;
  faults.failWhen = [&](const std::string& op, const std::string& path) {
    // The whole log-entries file is never read in one piece, nor any bulky side file.
    return op == "read" &&
           (path == File(s.ID, ".log_entries.json") || path == File(s.ID, ".diffs.json") ||
            path == File(s.ID, ".terminal.json"));
  };
  // Installed after the session is written and the context file removed, so the faults apply to
  // the window call and not to the setup.
  store->setFileSystemForTest(&faults);
  auto w = store->GetSessionHistoryWindow(ctx, {s.ID, 0, 5});
  ASSERT_TRUE(w) << ErrorText(w);
  EXPECT_EQ(w->LogEntries.size(), 5u);
  EXPECT_TRUE(Exists(File(s.ID, ".context.json")));
}

TEST_F(PartialReadsTest, RuntimeMetadataCarriesCounts) {
  auto s = Rich(20);
  auto m = store->GetSessionRuntimeMetadata(ctx, s.ID);
  ASSERT_TRUE(m) << ErrorText(m);
  // The counts are rows, diffs, executions, stdout bytes and stderr bytes: 5 for the multi-byte
  // text and 4 for "oops".
  EXPECT_EQ(m->Latest, (SessionProjectionCounts{20, 3, 2, 5, 4}));
  EXPECT_EQ(m->Record.Summary.EntryCount, 20);
  EXPECT_EQ(m->Record.Projection.ContextWindowUsage.TokensUsed, 500);
  EXPECT_TRUE(m->Record.Projection.Diffs.empty());
  // An empty id is reported as a session that does not exist, unlike the reads that reject it with
  // a message of their own.
  EXPECT_TRUE(util::IsNotExist(store->GetSessionRuntimeMetadata(ctx, "").error()));
}

TEST_F(PartialReadsTest, DiffPages) {
  auto s = Rich(1);
  struct Case {
    int64_t before, limit, wantStart;
    // Before 5 exceeds the three diffs and so means the end, and limit 0 takes all. Before 3 with
    // limit 2 starts at 1, and before 2 with limit 1 leaves d1 alone.
    std::vector<std::string> want;
  } cases[] = {{5, 0, 0, {"d0", "d1", "d2"}}, {3, 2, 1, {"d1", "d2"}}, {2, 1, 1, {"d1"}}};
  for (const auto& c : cases) {
    auto page = store->GetSessionDiffPage(ctx, {s.ID, c.before, c.limit});
    ASSERT_TRUE(page) << ErrorText(page);
    std::vector<std::string> got;
    for (const auto& d : page->Diffs) got.push_back(d.ContextID);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(page->DiffStart, c.wantStart);
    EXPECT_EQ(page->DiffTotal, 3);
    // Every diff comes shared beside the record, not copied into it.
    ASSERT_TRUE(page->AllDiffs);
    EXPECT_EQ(page->AllDiffs->size(), 3u);
    EXPECT_TRUE(page->Record.Projection.Diffs.empty());
    EXPECT_EQ(page->Latest.DiffCount, 3);
  }
}

// Side files decoded once are remembered only while they are unchanged: a save through this
// store and a write by another store on the same folder are both seen by the next page and
// range.
TEST_F(PartialReadsTest, RememberedSideFilesFollowEveryChange) {
  auto s = Rich(1);
  // Asks for the whole list anew on each call. It uses EXPECT and a check rather than ASSERT,
  // because ASSERT returns without a value and cannot be used in a lambda that returns one.
  auto diffIDs = [&] {
    std::vector<std::string> got;
    auto page = store->GetSessionDiffPage(ctx, {s.ID, 0, 0});
    EXPECT_TRUE(page) << ErrorText(page);
    if (page) {
      for (const auto& d : page->Diffs) got.push_back(d.ContextID);
    }
    return got;
  };
  auto stdoutText = [&] {
    auto r = store->GetSessionTerminalRange(ctx, {s.ID, "stdout", 0, 0});
    EXPECT_TRUE(r) << ErrorText(r);
    return r ? r->Content : std::string();
  };
  // These first reads also give the store something to remember; without them the later checks
  // could not show a stale answer.
  EXPECT_EQ(diffIDs(), (std::vector<std::string>{"d0", "d1", "d2"}));
  EXPECT_EQ(stdoutText(),
            "a\xE2\x82\xAC"
            "b");

  // Results kept across the save, to show that replacing remembered data does not alter what a
  // caller already holds.
  auto held = store->GetSessionTerminalRange(ctx, {s.ID, "stdout", 0, 0});
  ASSERT_TRUE(held && held->RawTerminalByStream);
  auto heldPage = store->GetSessionDiffPage(ctx, {s.ID, 0, 0});
  ASSERT_TRUE(heldPage && heldPage->AllDiffs);

  ProjectionSnapshot p;
  p.Diffs = {Diff("e0")};
  p.RawTerminalByStream = {{"stdout", "saved"}};
  ASSERT_TRUE(store->SaveProjection(ctx, s.ID, p));
  EXPECT_EQ(diffIDs(), (std::vector<std::string>{"e0"}));
  EXPECT_EQ(stdoutText(), "saved");
  // A range handed out before the save keeps the text it was given.
  EXPECT_EQ(held->RawTerminalByStream->at("stdout"),
            "a\xE2\x82\xAC"
            "b");
  // The held page still has its three diffs, although a fresh page now has only e0.
  ASSERT_EQ(heldPage->AllDiffs->size(), 3u);
  EXPECT_EQ(heldPage->AllDiffs->front().ContextID, "d0");

  // A second store on the same folder changes the files without going through the first one, so
  // the first must notice the change from the files themselves.
  auto other = *NewFileStore(dir.path());
  p.Diffs = {Diff("f0"), Diff("f1")};
  p.RawTerminalByStream = {{"stdout", "other"}};
  ASSERT_TRUE(other->SaveProjection(ctx, s.ID, p));
  EXPECT_EQ(diffIDs(), (std::vector<std::string>{"f0", "f1"}));
  EXPECT_EQ(stdoutText(), "other");
}

TEST_F(PartialReadsTest, TerminalRanges) {
  auto s = Rich(1);
  // Start 1 and limit 1 ask for a single byte, but the range widens to 4 so that the three-byte
  // character comes out whole. The stream name is trimmed and lowercased.
  auto r = store->GetSessionTerminalRange(ctx, {s.ID, " StdOut ", 1, 1});
  ASSERT_TRUE(r) << ErrorText(r);
  EXPECT_EQ(r->Stream, "stdout");
  EXPECT_EQ(r->Start, 1);
  EXPECT_EQ(r->End, 4);
  EXPECT_EQ(r->Content, "\xE2\x82\xAC");
  EXPECT_EQ(r->Total, 5);
  ASSERT_TRUE(r->RawTerminalByStream);
  EXPECT_EQ(r->RawTerminalByStream->at("stderr"), "oops");
  // Stream names may remain in the record, but their text must be empty, as it is handed out
  // through the shared map.
  for (const auto& [name, text] : r->Record.Projection.RawTerminalByStream)
    EXPECT_TRUE(text.empty()) << name;
  // The next range shares the same text instead of copying it.
  auto again = store->GetSessionTerminalRange(ctx, {s.ID, "stderr", 0, 0});
  ASSERT_TRUE(again);
  // Compares addresses, not contents: equal text in a second copy would fail here.
  EXPECT_EQ(again->RawTerminalByStream.get(), r->RawTerminalByStream.get());
  // A negative start counts as 0, and limit 0 reads to the end.
  r = store->GetSessionTerminalRange(ctx, {s.ID, "StdErr ", -10, 0});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Content, "oops");
  // An empty stream name means stdout, as the length of 5 shows. A start of 99 is pulled back to
  // the end, giving an empty range instead of an error.
  r = store->GetSessionTerminalRange(ctx, {s.ID, "", 99, 0});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Start, 5);
  EXPECT_EQ(r->End, 5);
  EXPECT_EQ(ErrorText(store->GetSessionTerminalRange(ctx, {s.ID, "stdin", 0, 0})),
            "unsupported terminal stream \"stdin\"");
  auto missing = store->GetSessionTerminalRange(ctx, {"session-9", "stdin", 0, 0});
  EXPECT_TRUE(util::IsNotExist(missing.error())) << "the missing session is reported first";
}

TEST_F(PartialReadsTest, ExecutionPagesAndSingleExecution) {
  auto s = Rich(1);
  // Limit 1 without a before selects the last execution, hence index 1 of 2.
  auto page = store->GetSessionTerminalExecutionPage(ctx, {s.ID, 0, 1, false});
  ASSERT_TRUE(page) << ErrorText(page);
  ASSERT_EQ(page->TerminalExecutions.size(), 1u);
  EXPECT_EQ(page->TerminalExecutions[0].ExecutionID, "exec-2");
  EXPECT_TRUE(page->TerminalExecutions[0].Stdout.empty());
  EXPECT_TRUE(page->TerminalExecutions[0].Stderr.empty());
  EXPECT_EQ(page->TerminalExecutions[0].Command, "go test ./...");
  // Output is left out of the page only; the record's full list still carries it.
  EXPECT_EQ(page->Record.Projection.TerminalExecutions[1].Stdout, "two");
  EXPECT_EQ(page->ExecutionStart, 1);
  EXPECT_EQ(page->ExecutionTotal, 2);

  auto one = store->GetSessionTerminalExecution(ctx, {s.ID, "  exec-1 ", true});
  ASSERT_TRUE(one) << ErrorText(one);
  EXPECT_EQ(one->TerminalExecution.Stdout, "one");
  EXPECT_EQ(one->Latest.TerminalExecutionCount, 2);
  EXPECT_EQ(ErrorText(store->GetSessionTerminalExecution(ctx, {s.ID, "exec-9", true})),
            "terminal execution exec-9 not found for session " + s.ID);
  EXPECT_EQ(ErrorText(store->GetSessionTerminalExecution(ctx, {" ", "exec-9", true})),
            "session id is required");
  EXPECT_EQ(ErrorText(store->GetSessionTerminalExecution(ctx, {s.ID, " ", true})),
            "execution id is required");
}

TEST_F(PartialReadsTest, SessionContextSaveAndRead) {
  auto s = Create();
  // The first input says it is not configured but names a skill with spaces, a duplicate and a
  // blank, and must come out configured. The second is empty and runs on the same session, so it
  // shows that the flag is cleared again. Their order matters.
  struct Case {
    SessionContext in;
    bool wantConfigured;
  } cases[] = {{{{" review ", "review", ""}, {}, false}, true}, {{{}, {}, false}, false}};
  for (const auto& c : cases) {
    auto saved = store->SaveSessionContext(ctx, {s.ID, c.in});
    ASSERT_TRUE(saved) << ErrorText(saved);
    auto got = store->GetSessionContext(ctx, " " + s.ID);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->SessionContext.Configured, c.wantConfigured);
    // Reads the side file directly, since the getter alone could not show that the flag reached
    // that file.
    auto file = readSessionContextSidecarLocked(*store, lock, s.ID);
    EXPECT_EQ(file->SessionContextSet, c.wantConfigured);
    auto full = store->GetSession(ctx, s.ID);
    EXPECT_EQ(full->Projection.SessionContextSet, c.wantConfigured);
  }
  EXPECT_EQ(store->GetSessionContext(ctx, s.ID)->SessionContext.EnabledSkillNames.size(), 0u);
  EXPECT_EQ(ErrorText(store->SaveSessionContext(ctx, {"", {}})), "session id is required");
  // Saving does not create a session: an unknown id gives a not-exist error.
  EXPECT_TRUE(util::IsNotExist(store->SaveSessionContext(ctx, {"session-7", {}}).error()));
}

TEST_F(PartialReadsTest, SessionPermissionRules) {
  auto s = Create();
  PermissionRule rule;
  rule.ID = "r1";
  rule.Enabled = true;
  rule.Engine = "Claude";
  auto saved = store->SaveSessionPermissionRuleSnapshot(ctx, {s.ID, true, {rule}});
  ASSERT_TRUE(saved) << ErrorText(saved);
  auto got = store->GetSessionPermissionRuleSnapshot(ctx, s.ID);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Enabled);
  ASSERT_EQ(got->Items.size(), 1u);
  EXPECT_EQ(got->SessionID, s.ID);
  auto full = store->GetSession(ctx, s.ID);
  EXPECT_TRUE(full->Projection.PermissionRulesEnabled);
  // The full session read and the rule snapshot must report the same rules.
  EXPECT_EQ(full->Projection.PermissionRules, got->Items);
}

// A timeline save never changes the session's rule set: a snapshot taken before a rule was
// remembered (saved later by the persistence worker) must not take the rule away.
TEST_F(PartialReadsTest, TimelineSavesKeepTheSessionPermissionRules) {
  auto s = Create();
  PermissionRule rule;
  rule.ID = "r1";
  rule.Enabled = true;
  ASSERT_TRUE(store->SaveSessionPermissionRuleSnapshot(ctx, {s.ID, true, {rule}}));
  PermissionRule stale;
  stale.ID = "old";
  struct Case {
    std::string name;
    bool enabled;
    std::vector<PermissionRule> rules;
  };
  // Both cases run on the same session. The first save carries rules switched off and an empty
  // list, the second a different rule; neither may replace r1.
  const std::vector<Case> cases = {{"without rules", false, {}},
                                   {"with stale rules", true, {stale}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProjectionSnapshot p;
    p.LogEntries.resize(1);
    p.LogEntries[0].Kind = "user";
    p.LogEntries[0].Message = "hello";
    p.PermissionRulesEnabled = c.enabled;
    p.PermissionRules = c.rules;
    auto saved = store->SaveProjection(ctx, s.ID, p);
    ASSERT_TRUE(saved) << ErrorText(saved);
    auto got = store->GetSessionPermissionRuleSnapshot(ctx, s.ID);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->Enabled);
    ASSERT_EQ(got->Items.size(), 1u);
    EXPECT_EQ(got->Items[0].ID, "r1");
    auto full = store->GetSession(ctx, s.ID);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->Projection.PermissionRules, got->Items);
    // Confirms that the save did take effect on the timeline. The second save also leaves one row,
    // so rows are replaced and not appended.
    EXPECT_EQ(full->Projection.LogEntries.size(), 1u);
  }
}

}  // namespace
}  // namespace quarvel::data
