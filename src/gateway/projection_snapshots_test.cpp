/*
 * Exercises the timeline helpers through what they return: the tests build small snapshots by
 * hand, pass them in and compare the result, and they share no state with each other. A fake
 * runtime service plays the live session, and a fake store supplies a record and fails on request,
 * so the retry and overlay paths run without a real session. Two tests also count log lines by
 * their wording, so rewording one of those messages means changing the expectation here.
 */
#include "gateway/projection_snapshots.h"

#include <gtest/gtest.h>

#include "gateway/test_services.h"
#include "support/fake_store.h"

namespace quarvel::gateway {
namespace {

using quarvel::testing::FakeStore;

// Only kind and message are set. Two rows built from the same arguments therefore have the same
// content, which the merge tests use to make duplicates.
data::SnapshotLogEntry row(std::string kind, std::string msg) {
  data::SnapshotLogEntry e;
  e.Kind = std::move(kind);
  e.Message = std::move(msg);
  return e;
}

TEST(ProjectionSnapshots, UserRows) {
  const util::Time now = util::Time::Unix(1'700'000'000, 500'000'000, 3600);
  data::ProjectionSnapshot p;
  // The helper takes its snapshot by value, so p stays empty and serves as the starting point of
  // each later call. Blank text without an attachment adds no row.
  auto [same, added] = appendUserProjectionEntry(p, "s", "  ", "命令", "c", "r", {}, now);
  EXPECT_FALSE(added);
  EXPECT_TRUE(same.RawTerminalByStream.empty());  // left as it was, not normalised
  fakes::LogCapture logs;
  // Here the text is real and the blank session id alone stops the append; the capture is opened
  // before the call to see the warning.
  EXPECT_FALSE(appendUserProjectionEntry(p, " ", "ls", "命令", "c1", "r1", {}, now).second);
  EXPECT_EQ(logs.Count({"skip append user projection entry because session id is empty: "
                        "connectionID=c1 remoteAddr=r1"}),
            1u);
  // One attachment is enough to make a row out of blank text, and the message keeps its single
  // space instead of being trimmed.
  data::TimelineAttachment img;
  img.ID = "a1";
  auto [withImage, ok] = appendUserProjectionEntry(p, "s", " ", "回复", "c", "r", {img}, now);
  ASSERT_TRUE(ok);
  ASSERT_EQ(withImage.LogEntries.size(), 1u);
  EXPECT_EQ(withImage.LogEntries[0].Message, " ");
  EXPECT_EQ(withImage.LogEntries[0].Label, "回复");
  // The input lies half a second past 22:13:20 with an offset of 3600 seconds; the row's stamp is
  // in UTC and drops the fraction.
  EXPECT_EQ(withImage.LogEntries[0].Timestamp, "2023-11-14T22:13:20Z");
  EXPECT_EQ(withImage.LogEntries[0].Attachments.size(), 1u);
}

// The loaded timeline has a current diff but an empty diff list. Finalizing must carry that diff
// into the list, so the list ends with exactly one entry, a.go.
TEST(ProjectionSnapshots, FinalizeKeepsTheLoadedCurrentDiff) {
  data::ProjectionSnapshot p;
  data::DiffContext d;
  d.Path = "a.go";
  d.Diff = "+x";
  p.CurrentDiff = d;
  fakes::FakeRuntimeService svc("s");
  auto out = finalizeProjectionSnapshotForRuntimeService("s", &svc, p);
  ASSERT_EQ(out.Diffs.size(), 1u);
  EXPECT_EQ(out.Diffs[0].Path, "a.go");
}

TEST(ProjectionSnapshots, LiveServiceOverlay) {
  data::ProjectionSnapshot p;
  p.Runtime.SourcePath = "/x.jsonl";
  p.Runtime.SourceSize = 9;
  p.Runtime.Command = "stored";
  fakes::FakeRuntimeService idle("s");
  EXPECT_EQ(withRuntimeSnapshot(&idle, p).Runtime.SourceSize, 9);  // nothing live: unchanged
  // A running service with an active slot replaces the stored command and directory. The source
  // path and size describe the stored origin, so they are cleared (9 becomes 0) and the source
  // turns into quarvel.
  fakes::FakeRuntimeService live("s");
  live.SetRunning(true);
  RuntimeSlotSnapshot slot;
  slot.ActiveMeta.Command = "claude";
  slot.ActiveMeta.CWD = "/w";
  live.SetSlot(slot);
  auto out = withRuntimeSnapshot(&live, p);
  EXPECT_EQ(out.Runtime.SourceSize, 0);
  EXPECT_EQ(out.Runtime.SourcePath, "");
  EXPECT_EQ(out.Runtime.Command, "claude");
  EXPECT_EQ(out.Runtime.CWD, "/w");
  EXPECT_EQ(out.Runtime.Source, "quarvel");
}

TEST(ProjectionSnapshots, CacheMergeRules) {
  data::ProjectionSnapshot current, incoming;
  current.LogEntries = {row("user", "a"), row("markdown", "b")};
  // Row b is in both lists and must appear once: a, b plus b, c gives a, b, c.
  incoming.LogEntries = {row("markdown", "b"), row("user", "c")};
  current.ContextWindowUsage = {10, 100};
  // The incoming limit of 0 counts as not known, so the cached 100 survives the merge.
  incoming.ContextWindowUsage = {5, 0};
  current.SessionContext.EnabledSkillNames = {"lint"};
  current.SessionContext.Configured = true;
  current.PermissionRulesEnabled = true;
  current.SkillCatalogMeta.SyncState = "synced";
  current.MemoryCatalogMeta.SyncState = "synced";
  // The two catalogs show both directions: the incoming memory state is set and wins over synced,
  // while the incoming skill state is left unset and the cached one stays.
  incoming.MemoryCatalogMeta.SyncState = "draft";
  auto out = mergeProjectionSnapshotsForCache(current, incoming);
  ASSERT_EQ(out.LogEntries.size(), 3u);
  EXPECT_EQ(out.LogEntries[2].Message, "c");
  EXPECT_EQ(out.ContextWindowUsage.TokenLimit, 100);
  EXPECT_EQ(out.SessionContext.EnabledSkillNames, (std::vector<std::string>{"lint"}));
  // Neither input sets this flag here; the merge result carries it because the cached context has
  // content.
  EXPECT_TRUE(out.SessionContextSet);
  EXPECT_TRUE(out.PermissionRulesEnabled);
  EXPECT_EQ(out.SkillCatalogMeta.SyncState, "synced");
  EXPECT_EQ(out.MemoryCatalogMeta.SyncState, "draft");
  // An incoming timeline without rows keeps every cached row.
  EXPECT_EQ(mergeProjectionSnapshotsForCache(current, {}).LogEntries.size(), 2u);
}

// Equal rows are counted: a timeline that holds the same row more often than the other one
// keeps each of them, and rows both hold are not doubled.
TEST(ProjectionSnapshots, CacheMergeCountsEqualRows) {
  const auto a = row("markdown", "OK"), b = row("user", "go on");
  struct Case {
    std::vector<data::SnapshotLogEntry> current, incoming;
    std::vector<std::string> want;
  };
  // For each distinct row the result holds the larger of the two counts, not their sum: two OK
  // rows against three give three, not five. The first two cases swap the sides, so a shorter
  // incoming timeline must not drop cached rows.
  const std::vector<Case> cases = {
      {{a}, {a, b, a}, {"OK", "go on", "OK"}},
      {{a, b, a}, {a}, {"OK", "go on", "OK"}},
      {{a, a}, {a, a, a}, {"OK", "OK", "OK"}},
      {{a, b}, {a, b}, {"OK", "go on"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    data::ProjectionSnapshot current, incoming;
    current.LogEntries = cases[i].current;
    incoming.LogEntries = cases[i].incoming;
    std::vector<std::string> got;
    for (const auto& e : mergeProjectionSnapshotsForCache(current, incoming).LogEntries) {
      got.push_back(e.Message);
    }
    // Messages are compared as a sequence, so a merge that keeps the right counts but changes the
    // order fails too.
    EXPECT_EQ(got, cases[i].want) << "case " << i;
  }
}

// The flag reports a real change only: an equal command or an empty meta yields false. A meta with
// just a resume id sets that id and leaves the stored command, so empty fields do not erase.
TEST(ProjectionSnapshots, ResumeRuntimeMeta) {
  data::ProjectionSnapshot p;
  p.Runtime.Command = "claude";
  protocol::RuntimeMeta same;
  same.Command = "claude";
  EXPECT_FALSE(projectionWithResumeRuntimeMeta(p, same).second);
  EXPECT_FALSE(projectionWithResumeRuntimeMeta(p, {}).second);
  protocol::RuntimeMeta m;
  m.ResumeSessionID = "r-1";
  auto [out, changed] = projectionWithResumeRuntimeMeta(p, m);
  EXPECT_TRUE(changed);
  EXPECT_EQ(out.Runtime.ResumeSessionID, "r-1");
  EXPECT_EQ(out.Runtime.Command, "claude");
}

TEST(ProjectionSnapshots, StoreReadsRetryOnceAfterACancelledContext) {
  FakeStore store;
  data::SessionRecord r;
  r.Summary.ID = "s";
  r.Projection.LogEntries = {row("user", "x")};
  store.Put(r);
  auto [ctx, cancel] = util::WithCancel(util::Background());
  cancel();
  // The injected error is of the cancelled kind, which earns a second read; the row found below
  // comes from that read.
  store.FailNext("GetSession", util::Error::Of(util::kErrContextCanceled));
  auto p = readProjectionFromSessionStoreRaw(&store, ctx, "s", "c", "r",
                                             std::chrono::milliseconds(500), util::RealClock());
  EXPECT_EQ(p.LogEntries.size(), 1u);
  fakes::LogCapture logs;
  // A plain error gets one attempt. The caller still receives a usable timeline, without rows but
  // with both terminal streams.
  store.FailNext("GetSession", util::Error("broken"));
  auto missing = readProjectionFromSessionStoreRaw(
      &store, util::Background(), "s", "c", "r", std::chrono::milliseconds(500), util::RealClock());
  EXPECT_TRUE(missing.LogEntries.empty());
  EXPECT_EQ(missing.RawTerminalByStream.size(), 2u);
  EXPECT_EQ(logs.Count({"read projection from session store failed: connectionID=c sessionID=s "
                        "remoteAddr=r err=broken"}),
            1u);
  // Two calls belong to the first read, its failure and its retry, and one to the second.
  EXPECT_EQ(store.CallCount("GetSession"), 3u);  // no retry after a plain failure
}

TEST(ProjectionSnapshots, DebugPreview) {
  struct Case {
    std::string in, want;
  };
  // Secrets lose only their value, so the option or key name stays readable. The outer blanks go
  // before line breaks are written as visible escapes. The last two cases fix the cut: 240
  // characters pass whole, 241 become 240 and an ellipsis.
  const Case cases[] = {
      {"curl -H 'Authorization: Bearer abc.def' x", "curl -H 'Authorization: Bearer <redacted>' x"},
      {"deploy --password hunter2 now", "deploy --password <redacted> now"},
      {"API_KEY=sk-123 run", "API_KEY=<redacted> run"},
      {"  two\nlines\rend  ", "two\\nlines\\rend"},
      {"   ", ""},
      {std::string(241, 'x'), std::string(240, 'x') + "…"},
      {std::string(240, 'x'), std::string(240, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(wsDebugPreview(c.in), c.want) << c.in;
}

TEST(ProjectionSnapshots, SmallHelpers) {
  EXPECT_TRUE(toProtocolSummaries({}).empty());
  EXPECT_EQ(fallback("  ", "command"), "command");
  // Trimming only decides whether the value is blank; a value that is used keeps its spaces.
  EXPECT_EQ(fallback(" x ", "command"), " x ");
  // The leading space shows that the id is trimmed before its prefix is matched.
  EXPECT_EQ(nativeMirrorSourceForSessionID(" claude-session:1"), "claude-native");
  EXPECT_EQ(nativeMirrorSourceForSessionID("codex-thread:1"), "codex-native");
  EXPECT_EQ(nativeMirrorSourceForSessionID("session-1"), "quarvel");
  EXPECT_EQ(taskCursorSnapshot(nullptr).LatestCursor, 0);
}

}  // namespace
}  // namespace quarvel::gateway
