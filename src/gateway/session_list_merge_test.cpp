/*
 * Tests the list merge bottom up: first the classification and id functions, then the Codex dedupe
 * on hand-made summaries, then the whole merge and the delete lookup. The merge tests write native
 * sessions into a test home, pass the stored summaries as arguments and use a fake store for
 * metadata and deletions. Withholding a store capability or failing its next call exercises the
 * fallbacks. Expected lists are compared as ids in order, so the update times given to the
 * sessions matter as much as their presence.
 */
#include "gateway/session_list_merge.h"

#include <gtest/gtest.h>

#include "gateway/native_home_test_util.h"
#include "gateway/test_services.h"
#include "support/fake_store.h"

namespace quarvel::gateway {
namespace {

using nativetest::claudeAssistantLine;
using nativetest::claudeUserLine;
using nativetest::NativeHome;
using quarvel::testing::FakeStore;

// The creation time is fixed, and the default update time lies 1,000,000 seconds after it. Source
// and runtime stay unset, so the summary counts as an own session until a test changes it.
data::SessionSummary summary(std::string id, int64_t updated = 1'772'000'000) {
  data::SessionSummary s;
  s.ID = std::move(id);
  s.CreatedAt = util::Time::Unix(1'771'000'000);
  s.UpdatedAt = util::Time::Unix(updated);
  return s;
}

std::vector<std::string> ids(const std::vector<data::SessionSummary>& items) {
  std::vector<std::string> out;
  for (const auto& s : items) out.push_back(s.ID);
  return out;
}

using IDs = std::vector<std::string>;

TEST(SessionListClassification, FourTests) {
  struct Case {
    const char* name;
    data::SessionSummary item;
    bool codex, claude, native, codexNative;
  };
  // Changes one property of an otherwise plain own session, so a row's result can be put down to
  // that property alone.
  auto with = [](auto f) {
    data::SessionSummary s = summary("own");
    f(s);
    return s;
  };
  // The four flags stand in the order of the struct: codex, claude, native, codexNative. The rows
  // show where the tests part: the external flag does not make a summary Codex-native, and a Codex
  // mirror id does not make it external.
  Case cases[] = {
      {"own", summary("own"), false, false, false, false},
      {"external flag", with([](auto& s) { s.External = true; }), true, false, true, false},
      {"codex source", with([](auto& s) { s.Source = " Codex-Native "; }), true, false, true, true},
      {"claude source", with([](auto& s) { s.Source = "CLAUDE-native"; }), false, true, true,
       false},
      {"claude mirror id", summary(" claude-session:S"), false, true, true, false},
      {"codex mirror id", summary("codex-thread:T"), false, false, true, true},
      {"codex runtime source", with([](auto& s) { s.Runtime.Source = "codex-native"; }), false,
       false, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isExternalCodexSummary(c.item), c.codex) << c.name;
    EXPECT_EQ(isExternalClaudeSummary(c.item), c.claude) << c.name;
    EXPECT_EQ(isExternalNativeSessionSummary(c.item), c.native) << c.name;
    EXPECT_EQ(isCodexNativeSummary(c.item), c.codexNative) << c.name;
  }
  data::SessionSummary s = summary("codex-thread:T1");
  EXPECT_EQ(summaryCodexThreadID(s), "T1");
  // The resume id now beats the thread in the mirror id, and its blanks are trimmed.
  s.Runtime.ResumeSessionID = " T2 ";
  EXPECT_EQ(summaryCodexThreadID(s), "T2");
  s = summary("own");
  s.Runtime.ResumeSessionID = "S1";
  EXPECT_EQ(summaryClaudeSessionID(s), "");  // not a Claude run
  // Only the command changes: its program name is what makes this a Claude run, and the resume id
  // set earlier starts to count.
  s.Runtime.Command = "/opt/bin/claude --resume S1";
  EXPECT_EQ(summaryClaudeSessionID(s), "S1");
  EXPECT_EQ(summaryClaudeSessionID(summary("claude-session:S3")), "S3");
}

TEST(SessionListDedupe, OneSummaryPerCodexThread) {
  // Each summary built here is on thread X, so they share one key and only times and the external
  // mark decide between them.
  auto codex = [](std::string id, int64_t updated, int64_t created, bool external) {
    data::SessionSummary s = summary(std::move(id), updated);
    s.CreatedAt = util::Time::Unix(created);
    s.Runtime.ResumeSessionID = "X";
    s.Runtime.Engine = "codex";
    // Codex-native either way; external by its own source, not by its runtime's.
    s.Source = external ? "codex-native" : "quarvel";
    s.Runtime.Source = "codex-native";
    return s;
  };
  // The cases go through the preference rules one at a time. An update at 11 beats one at 10
  // although its creation, 1 against 5, is earlier; an own session at 9 still beats an external
  // one at 11. The last case has no duplicates and shows the sorting: 20, 9, 5.
  struct Case {
    const char* name;
    std::vector<data::SessionSummary> items;
    IDs want;
  } cases[] = {
      {"later creation wins a tie", {codex("a", 10, 1, true), codex("b", 10, 2, true)}, {"b"}},
      {"a full tie keeps the first", {codex("a", 10, 1, true), codex("b", 10, 1, true)}, {"a"}},
      {"later update wins", {codex("a", 10, 5, true), codex("b", 11, 1, true)}, {"b"}},
      {"the one not external wins", {codex("a", 9, 1, false), codex("b", 11, 1, true)}, {"a"}},
      {"others keep their ids",
       {summary("x", 5), codex("a", 9, 1, true), summary("y", 20)},
       {"y", "a", "x"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(dedupeCodexThreadSummaries(c.items)), c.want) << c.name;
  }
}

// GoogleTest builds a new fixture for each test, so native files, stored records and captured logs
// do not carry over.
class SessionListMergeTest : public ::testing::Test {
 protected:
  // A null s selects the fixture's store, so the case without a store cannot go through this
  // helper and calls mergeSessionSummaries directly.
  util::Result<std::vector<data::SessionSummary>> merge(
      const std::vector<data::SessionSummary>& items, std::string_view cwd = "",
      data::Store* s = nullptr) {
    return mergeSessionSummaries(util::Background(), s ? s : &store, items, cwd, home.natives);
  }
  // A failed merge is reported with its message and gives an empty list, so the test goes on to
  // its comparison without reading a missing value.
  std::vector<std::string> mergedIDs(const std::vector<data::SessionSummary>& items) {
    auto got = merge(items);
    EXPECT_TRUE(got) << got.error().Message();
    return got ? ids(*got) : IDs{};
  }
  // mtime is what places the session in the list: the times inside the lines are later than the
  // mtimes used in these tests, yet the expected orders follow the mtimes.
  void claudeSession(const std::string& sid, int64_t mtime) {
    home.Transcript("/w/app", sid,
                    {claudeUserLine(sid, "prompt of " + sid, "2026-03-01T09:00:00Z", "/w/app"),
                     claudeAssistantLine(sid, "reply", "2026-03-01T09:00:01Z")},
                    mtime);
  }

  NativeHome home;
  FakeStore store;
  fakes::LogCapture logs;
};

TEST_F(SessionListMergeTest, NativeSessionsJoinNewestFirst) {
  home.AddCodexThread("T1", "/w/app", 1'772'000'300);
  // H1 has the latest time of all and would come first if it were listed; its absence below shows
  // that an "exec" thread is left out.
  home.AddCodexThread("H1", "/w/app", 1'772'000'400, "exec");
  claudeSession("S1", 1'772'000'200);
  auto got = merge({summary("own", 1'772'000'100)});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(ids(*got), (IDs{"codex-thread:T1", "claude-session:S1", "own"}));
  EXPECT_EQ((*got)[0].Source, "codex-native");
  EXPECT_EQ((*got)[1].Source, "claude-native");
  // The own summary had no source and no runtime source, so the merge filled in the default.
  EXPECT_EQ((*got)[2].Source, "quarvel");
}

TEST_F(SessionListMergeTest, StoredSummariesStandForTheirMirrors) {
  // The native thread is 100 seconds newer than the stored summary and has another title, so
  // keeping "stored" shows that the listed id decides and not the time.
  home.AddCodexThread("X", "/w/app", 1'772'000'100, "cli", "", "fresh");
  data::SessionSummary stored = summary("codex-thread:X");
  stored.Title = "stored";
  auto got = merge({stored});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Title, "stored");
}

TEST_F(SessionListMergeTest, OwnSessionsTrackTheirNativeSessions) {
  home.AddCodexThread("X", "/w/app", 1'772'000'500);
  claudeSession("S", 1'772'000'200);
  data::SessionSummary ownCodex = summary("own-codex", 1'772'000'100);
  // The explicit source keeps the session from taking its runtime's codex-native, which would make
  // it external in the dedupe.
  ownCodex.Source = "quarvel";
  ownCodex.Runtime = nativetest::runtimeOf("X", "codex", "codex-native");
  data::SessionSummary copyOfX = summary("codex-thread:X", 1'772'000'050);
  copyOfX.External = true;
  copyOfX.Source = "codex-native";
  data::SessionSummary ownClaude = summary("own-claude", 1'772'000'000);
  // No Claude runtime is set: the UUID alone makes this session track S.
  ownClaude.ClaudeSessionUUID = "S";
  data::SessionSummary copyOfS = summary("claude-session:S", 1'772'000'010);
  copyOfS.Source = "claude-native";

  // The own Codex session wins the thread's key, being the only one not external; no copy of
  // S is listed, stored or native.
  EXPECT_EQ(mergedIDs({ownCodex, copyOfX, ownClaude, copyOfS}), (IDs{"own-codex", "own-claude"}));
  // With an empty source the own session takes its runtime's, counts as external too, and the
  // fresher native mirror wins.
  ownCodex.Source = "";
  // Both entries of thread X are external now, so the update times decide: 1,772,000,500 for the
  // mirror against 1,772,000,100 for the own session.
  EXPECT_EQ(mergedIDs({ownCodex, copyOfX, ownClaude}), (IDs{"codex-thread:X", "own-claude"}));
}

TEST_F(SessionListMergeTest, TrackingFallsBackToStoredRuntimeMetadata) {
  claudeSession("S", 1'772'000'200);
  data::SessionRecord rec;
  rec.Summary = summary("own");
  rec.Projection.Runtime = nativetest::runtimeOf("S", "claude");
  // The stored record names S as the session resumed, which the summary passed to the merge leaves
  // out.
  store.Put(rec);
  data::SessionSummary bare = summary("own");
  bare.Runtime.Engine = "claude";  // a Claude run whose summary does not name its session
  EXPECT_EQ(mergedIDs({bare}), (IDs{"own"}));
  // Without the metadata nothing links the own session to S, so the native session is listed too,
  // and first, being 200 seconds newer.
  store.Withhold<data::SessionRuntimeMetaStore>();
  EXPECT_EQ(mergedIDs({bare}), (IDs{"claude-session:S", "own"}));
}

TEST_F(SessionListMergeTest, DeletedAndHiddenSessionsAreLeftOut) {
  home.AddCodexThread("D", "/w/app");
  home.AddCodexThread("H", "/w/app", 1'772'000'100, "cli", "subagent");
  claudeSession("SD", 1'772'000'200);
  // The Claude ids come first, then the Codex threads.
  store.SetDeletedNativeSessions({{"SD"}, {"D"}});
  data::SessionSummary storedD = summary("codex-thread:D");
  data::SessionSummary resumesD = summary("own-d");
  // No engine is given; the runtime source codex-native and the resume id D are enough for this
  // own session to go with the deleted thread.
  resumesD.Runtime = nativetest::runtimeOf("D", "", "codex-native");
  data::SessionSummary storedH = summary("codex-thread:H");
  data::SessionSummary storedSD = summary("claude-session:SD");
  EXPECT_EQ(mergedIDs({storedD, resumesD, storedH, storedSD, summary("kept")}), (IDs{"kept"}));
  // Without the deletion capability nothing counts as deleted.
  store.Withhold<data::NativeSessionDeletionStore>();
  // H stays out, because hiding comes from the Codex files and not from the store. D returns from
  // its native thread, and SD is listed by its stored summary.
  EXPECT_EQ(mergedIDs({storedSD}), (IDs{"codex-thread:D", "claude-session:SD"}));
}

TEST_F(SessionListMergeTest, StoredMetadataCompletesNativeSessions) {
  claudeSession("S2", 1'772'000'200);
  data::SessionRecord stored;
  stored.Summary = summary("claude-session:S2");
  stored.Projection.Runtime.PermissionMode = "plan";
  store.Put(stored);  // in the store, yet not among the listed items (another folder's list)
  // With no stored items passed in, the entry comes from the transcript, and its permission mode
  // can only come from the stored metadata.
  auto got = merge({});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Runtime.PermissionMode, "plan");
  EXPECT_EQ((*got)[0].Ownership, "claude-native");
  store.Withhold<data::SessionRuntimeMetaStore>();
  got = merge({});
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[0].Runtime.PermissionMode, "");
}

TEST_F(SessionListMergeTest, UnreadableNativeSourcesAreLoggedAndSkipped) {
  claudeSession("S1", 1'772'000'200);
  // Both Codex readers fail on this file, one for hidden threads and one for the thread list, and
  // each logs its own warning while the Claude session is still listed.
  home.claude.home.Write(".codex/state_5.sqlite", "not a database, not at all, not even close");
  auto got = merge({summary("own")}, "/w/app");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(ids(*got), (IDs{"claude-session:S1", "own"}));
  // Counted before the second merge, which meets the same unreadable file and warns again.
  EXPECT_EQ(logs.Count({"[WARN][ws] list hidden codex sessions failed: cwd=\"/w/app\" err="}), 1u);
  EXPECT_EQ(logs.Count({"[WARN][ws] list codex native sessions failed: cwd=\"/w/app\" err="}), 1u);
  home.natives.Claude.UserHomeDir = []() -> util::Result<std::string> {
    return util::Fail("no home");
  };
  got = merge({summary("own")}, "/w/app");
  ASSERT_TRUE(got);
  EXPECT_EQ(ids(*got), (IDs{"own"}));
  EXPECT_EQ(logs.Count({"[WARN][ws] list claude native sessions failed: cwd=\"/w/app\" err="}), 1u);
}

TEST_F(SessionListMergeTest, OnlyTheDeletionSetReadFails) {
  // Fails the deletion read, whose error must reach the caller with its message unchanged.
  store.FailNext("DeletedNativeSessionIDs", util::Error("store closed"));
  auto got = merge({summary("own")});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "store closed");
  // No store: tracking from the summaries alone, no failure.
  auto without =
      mergeSessionSummaries(util::Background(), nullptr, {summary("own")}, "", home.natives);
  ASSERT_TRUE(without);
  EXPECT_EQ(ids(*without), (IDs{"own"}));
}

TEST_F(SessionListMergeTest, TheSummaryOfADeletion) {
  data::SessionRecord rec;
  rec.Summary = summary("own");
  rec.Summary.Title = "t";
  store.Put(rec);
  auto got = lookupSessionSummaryForDelete(util::Background(), &store, "own");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Title, "t");
  // The call counts tell which path was taken, as both give the same summary.
  EXPECT_EQ(store.CallCount("GetSessionSummary"), 1u);
  // Forces the fallback through the whole record.
  store.Withhold<data::SessionSummaryStore>();
  got = lookupSessionSummaryForDelete(util::Background(), &store, "own");
  ASSERT_TRUE(got);
  EXPECT_EQ(store.CallCount("GetSession"), 1u);
  // The error of the fallback read is passed on as it is.
  store.FailNext("GetSession", util::Error("boom"));
  EXPECT_EQ(lookupSessionSummaryForDelete(util::Background(), &store, "own").error().Message(),
            "boom");
  EXPECT_EQ(lookupSessionSummaryForDelete(util::Background(), nullptr, "own").error().Message(),
            "session store unavailable");
}

}  // namespace
}  // namespace quarvel::gateway
