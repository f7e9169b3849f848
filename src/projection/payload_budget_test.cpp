#include "projection/payload_budget.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "projection/history_views.h"
#include "projection/review.h"
#include "projection/test_views.h"

namespace quarvel::projection {
namespace {

using testing::FixedClock;
using testing::Record;
using testing::Rows;
using testing::Size;

protocol::SessionHistoryEvent History(const data::SessionRecord& rec, int budget) {
  return SessionHistoryWindowEventFromRecordWithCursorAndPayloadLimit(rec, false, 120, {7}, budget,
                                                                      FixedClock());
}

TEST(PayloadBudget, FitsIsTheExactEncodedLength) {
  auto e = History(Record(5), 0);
  auto n = static_cast<int>(Size(e));
  ASSERT_EQ(util::json::Encode(e).size(), static_cast<size_t>(n));
  EXPECT_TRUE(fitsProtocolPayloadBudget(e, n));
  EXPECT_FALSE(fitsProtocolPayloadBudget(e, n - 1));
  EXPECT_TRUE(fitsProtocolPayloadBudget(e, 0));
  EXPECT_TRUE(fitsProtocolPayloadBudget(e, -1));
}

TEST(PayloadBudget, RowTextEstimateCountsEveryTextAndStopsAtTheBudget) {
  data::SnapshotLogEntry r;
  r.Kind = "ab";        // 2
  r.Message = "héllo";  // 6 bytes
  r.Phase = "p";        // 1
  r.ExitCode = 123456;  // numbers are not counted
  r.Context.emplace();
  r.Context->Diff = "dd";           // 2
  r.Context->ReviewStatus = "rrr";  // 3
  r.Context->PendingReview = true;
  protocol::TimelineAttachment a;
  a.Source = "ssss";  // 4
  a.MIMEType = "m";   // 1
  a.Size = 99999;
  r.Attachments = {a};
  snapshotLogWindow w{{r, r}, 0, 2};
  const int sum = 2 * (2 + 6 + 1 + 2 + 3 + 4 + 1);
  EXPECT_EQ(snapshotContextPayloadBytes(*r.Context), 5u);
  EXPECT_FALSE(snapshotLogWindowExceedsPayloadBudget(w, sum));
  EXPECT_TRUE(snapshotLogWindowExceedsPayloadBudget(w, sum - 1));
  EXPECT_FALSE(snapshotLogWindowExceedsPayloadBudget(w, 0));
  EXPECT_FALSE(snapshotLogWindowExceedsPayloadBudget(w, -5));
}

TEST(PayloadBudget, NewestSuffixSearch) {
  snapshotLogWindow w{Rows(10), 100, 200};
  int calls = 0;
  auto r = shrinkSnapshotWindowEntries(w, [&](const snapshotLogWindow& c) {
    ++calls;
    EXPECT_EQ(c.total, 200);
    EXPECT_EQ(c.start, 100 + 10 - static_cast<int64_t>(c.entries.size()));
    return c.entries.size() <= 3;
  });
  ASSERT_EQ(r.entries.size(), 3u);
  EXPECT_EQ(r.start, 107);
  EXPECT_EQ(r.entries.front().Message, w.entries[7].Message);
  EXPECT_LE(calls, 5);  // log2(10) + 1, rounded up

  // Everything fits: the whole window, start unchanged.
  auto all = shrinkSnapshotWindowEntries(w, [](const snapshotLogWindow&) { return true; });
  EXPECT_EQ(all.entries.size(), 10u);
  EXPECT_EQ(all.start, 100);
  // Not even no rows fit: no rows, start at the window's end.
  auto none = shrinkSnapshotWindowEntries(w, [](const snapshotLogWindow&) { return false; });
  EXPECT_TRUE(none.entries.empty());
  EXPECT_EQ(none.start, 110);
  // An empty window never asks.
  snapshotLogWindow empty{{}, 4, 9};
  auto e = shrinkSnapshotWindowEntries(empty, [&](const snapshotLogWindow&) {
    ADD_FAILURE() << "fit test called for an empty window";
    return true;
  });
  EXPECT_TRUE(e.entries.empty());
  EXPECT_EQ(e.start, 4);
}

TEST(PayloadBudget, ShrunkRowsKeepTotalAndMovePosition) {
  auto rec = Record(10);
  snapshotLogWindow w{rec.Projection.LogEntries, 100, 200};
  protocol::SessionHistoryEvent base = History(rec, 0);
  base.LogEntries.clear();
  // The budget of the event with exactly the newest 3 rows.
  protocol::SessionHistoryEvent three = base;
  three.LogEntries = protocolLogEntries({w.entries.begin() + 7, w.entries.end()});
  three.LogEntryStart = 107;
  three.HasMoreBefore = true;
  auto n = static_cast<int>(Size(three));
  auto got = shrinkSessionHistoryEntriesToPayloadBudget(base, w, n);
  EXPECT_EQ(got, three);
  EXPECT_EQ(got.LogEntryTotal, base.LogEntryTotal);
  // One more row does not fit.
  protocol::SessionHistoryEvent four = three;
  four.LogEntries.insert(four.LogEntries.begin(), protocolLogEntry(w.entries[6]));
  four.LogEntryStart = 106;
  EXPECT_GT(Size(four), static_cast<size_t>(n));
  // One byte less: only two rows.
  EXPECT_EQ(shrinkSessionHistoryEntriesToPayloadBudget(base, w, n - 1).LogEntries.size(), 2u);
}

// A record whose session_history can be made to stop at each stage of the ladder: the current
// step outweighs all rows, and the catalog state outweighs the rows too.
data::SessionRecord LadderRecord() {
  auto rec = Record(6, 200);
  auto& p = rec.Projection;
  p.CurrentStep.emplace();
  p.CurrentStep->ID = "step:1";
  p.CurrentStep->Message = std::string(5000, 's');
  p.LatestError.emplace();
  p.LatestError->Message = "boom";
  p.ContextWindowUsage = {10, 100};
  p.SessionContext.EnabledSkillNames = {"review"};
  p.SkillCatalogMeta.VersionToken = std::string(3000, 'v');
  p.Runtime.ResumeSessionID = "rid";
  data::DiffContext d;
  d.ContextID = "d1";
  d.Path = "a.txt";
  d.Diff = "+x";
  p.Diffs = {d};
  p.RawTerminalByStream = {{"stdout", "12345"}, {"stderr", ""}};
  return rec;
}

// f(B) for the ladder, and the check that B is a boundary: f(B) is `want`, and f(B - 1) is not.
void ExpectBoundary(const data::SessionRecord& rec, const protocol::SessionHistoryEvent& want,
                    const char* stage) {
  SCOPED_TRACE(stage);
  auto n = static_cast<int>(Size(want));
  auto at = History(rec, n);
  EXPECT_EQ(util::json::Encode(at), util::json::Encode(want));
  EXPECT_LE(Size(at), static_cast<size_t>(n));
  EXPECT_NE(util::json::Encode(History(rec, n - 1)), util::json::Encode(want));
}

TEST(PayloadBudget, HistoryLadderBoundaryOfEachStage) {
  auto rec = LadderRecord();
  protocol::SessionHistoryEvent full = History(rec, 0);
  ASSERT_FALSE(full.PayloadLimited);
  ASSERT_EQ(full.LogEntries.size(), 6u);
  ExpectBoundary(rec, full, "fits whole");
  EXPECT_TRUE(History(rec, static_cast<int>(Size(full)) - 1).PayloadLimited);

  auto dropRows = [](protocol::SessionHistoryEvent e, size_t keep) {
    size_t drop = e.LogEntries.size() - keep;
    e.LogEntries.erase(e.LogEntries.begin(), e.LogEntries.begin() + static_cast<long>(drop));
    e.LogEntryStart += static_cast<int64_t>(drop);
    e.HasMoreBefore = e.LogEntryStart > 0;
    return e;
  };
  protocol::SessionHistoryEvent marked = full;
  marked.PayloadLimited = true;
  marked.PayloadLimitReason = "payload_budget_exceeded";

  // Stage 1: rows only.
  ExpectBoundary(rec, dropRows(marked, 5), "stage 1, five rows");
  ExpectBoundary(rec, dropRows(marked, 1), "stage 1, one row");

  // Stage 2: without current step and latest error, all rows back.
  protocol::SessionHistoryEvent stage2 = marked;
  stage2.CurrentStep.reset();
  stage2.LatestError.reset();
  ASSERT_LT(Size(stage2), Size(dropRows(marked, 0)));
  ExpectBoundary(rec, stage2, "stage 2, all rows");
  auto s2 = History(rec, static_cast<int>(Size(stage2)));
  EXPECT_EQ(s2.ContextWindowUsage, full.ContextWindowUsage);
  EXPECT_EQ(s2.SessionContext, full.SessionContext);
  EXPECT_EQ(s2.SkillCatalogMeta, full.SkillCatalogMeta);
  ExpectBoundary(rec, dropRows(stage2, 2), "stage 2, two rows");

  // Stage 3: without usage, session context and catalog states.
  protocol::SessionHistoryEvent stage3 = stage2;
  stage3.ContextWindowUsage = {};
  stage3.SessionContext = {};
  stage3.SkillCatalogMeta = {};
  stage3.MemoryCatalogMeta = {};
  ASSERT_LT(Size(stage3), Size(dropRows(stage2, 0)));
  ExpectBoundary(rec, stage3, "stage 3, all rows");
  ExpectBoundary(rec, dropRows(stage3, 1), "stage 3, one row");

  // Stage 4: below stage 3 without rows, no rows and returned as it is (for this lightweight
  // event the same as stage 3 without rows); what must survive does.
  auto n0 = static_cast<int>(Size(dropRows(stage3, 0)));
  EXPECT_EQ(History(rec, n0), dropRows(stage3, 0));
  auto last = History(rec, n0 - 1);
  EXPECT_TRUE(last.PayloadLimited);
  EXPECT_TRUE(last.LogEntries.empty());
  EXPECT_EQ(last.LogEntryStart, 6);
  EXPECT_TRUE(last.HasMoreBefore);
  EXPECT_EQ(last.LogEntryTotal, 6);
  EXPECT_EQ(last.Summary, full.Summary);
  EXPECT_EQ(last.Latest, full.Latest);
  EXPECT_TRUE(last.CanResume);
  EXPECT_EQ(last.ResumeRuntimeMeta, full.ResumeRuntimeMeta);
  EXPECT_EQ(History(rec, 1), last);  // over budget, still returned
}

TEST(PayloadBudget, HistoryPageLadder) {
  data::SessionHistoryWindow w;
  w.Record = Record(0);
  w.Record.Projection.Runtime.ResumeSessionID = "rid";
  w.Record.Projection.Runtime.CWD = std::string(500, 'c');
  w.LogEntries = Rows(8, 50);
  w.LogEntryStart = 20;
  w.LogEntryTotal = 28;
  auto page = [&](int budget) {
    return SessionHistoryPageEventFromWindowWithPayloadLimit(w, budget, FixedClock());
  };
  auto full = page(0);
  ASSERT_EQ(full.LogEntries.size(), 8u);
  EXPECT_EQ(full.Latest.EventCursor, 0);
  EXPECT_FALSE(testing::Json(full).at("latest").as_object().contains("eventCursor"));
  auto n = static_cast<int>(Size(full));
  EXPECT_EQ(page(n), full);
  auto cut = page(n - 1);
  EXPECT_TRUE(cut.PayloadLimited);
  EXPECT_EQ(cut.LogEntries.size(), 7u);
  EXPECT_EQ(cut.LogEntryStart, 21);
  EXPECT_EQ(cut.LogEntryTotal, 28);
  EXPECT_EQ(cut.ResumeRuntimeMeta, full.ResumeRuntimeMeta);

  // Below the page without rows, the resume metadata goes and rows come back.
  protocol::SessionHistoryPageEvent empty = cut;
  empty.LogEntries.clear();
  empty.LogEntryStart = 28;
  empty.HasMoreBefore = true;
  auto e0 = static_cast<int>(Size(empty));
  EXPECT_EQ(page(e0), empty);
  auto bare = page(e0 - 1);
  EXPECT_TRUE(bare.PayloadLimited);
  EXPECT_EQ(bare.ResumeRuntimeMeta, protocol::RuntimeMeta{});
  EXPECT_GT(bare.LogEntries.size(), 0u);
  EXPECT_LE(Size(bare), static_cast<size_t>(e0 - 1));

  // Rows whose text alone is over the budget go straight to the search.
  auto small = page(300);
  EXPECT_TRUE(small.PayloadLimited);
  EXPECT_LT(small.LogEntries.size(), 8u);
}

}  // namespace
}  // namespace quarvel::projection
