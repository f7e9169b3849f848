/*
 * Checks that stored windows, terminal ranges and pages become the right events, with and without
 * a payload budget. The tests fill data records through small helpers, call the gateway's builders
 * with a fixed clock so that two events can be compared whole, and then look at positions, totals
 * and counts. Budget cases first build an event, measure it with Size, and pass that size or one
 * byte less as the budget, which puts the test exactly on the edge between fitting and shrinking.
 * Where the edge lies inside the shrinking search, the expected candidate is rebuilt from the
 * projection by the shared lower-level builders, with the same cursor, timestamp and limited mark.
 */
#include "projection/history_views.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "projection/normalizer.h"
#include "projection/payload_budget.h"
#include "projection/test_views.h"
#include "util/json.h"

namespace quarvel::projection {
namespace {

using testing::FixedClock;
using testing::Json;
using testing::Record;
using testing::Rows;
using testing::Size;

// The pending flag and the review status are set in step because group rebuilding reads them
// separately: the flag for the pending count, the text for the accepted count. The id "a" gives
// path "a.txt" and title "Editing a"; body is the diff's size in bytes, the part that budget tests
// vary.
data::DiffContext diffContext(std::string id, std::string group, bool pending, size_t body = 20) {
  data::DiffContext d;
  d.ContextID = id;
  d.Path = id + ".txt";
  d.Title = "Editing " + id;
  d.Diff = std::string(body, '+');
  d.GroupID = std::move(group);
  d.PendingReview = pending;
  d.ReviewStatus = pending ? "pending" : "accepted";
  return d;
}

// The out argument sets how many bytes of stdout the execution weighs. Stderr holds one byte so
// that a test can tell whether stripping reached it as well.
data::TerminalExecution Exec(std::string id, size_t out = 20) {
  data::TerminalExecution x;
  x.ExecutionID = std::move(id);
  x.Command = "ls";
  x.Stdout = std::string(out, 'o');
  x.Stderr = "e";
  return x;
}

// With 500 rows and limit 120 the window starts at 500 - 120 = 380. Limits of 0, -3, 500 and 600
// give the whole timeline from 0.
TEST(HistoryWindow, RecordWindowByLimit) {
  struct Case {
    int rows, limit;
    size_t count;
    int64_t start;
  } cases[] = {{500, 0, 500, 0},     {500, -3, 500, 0}, {500, 500, 500, 0}, {500, 600, 500, 0},
               {500, 120, 120, 380}, {500, 1, 1, 499},  {0, 120, 0, 0},     {1, 1, 1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rows << " rows, limit " << c.limit);
    auto rec = Record(c.rows, 4);
    auto e = SessionHistoryWindowEventFromRecordWithCursorAndPayloadLimit(rec, true, c.limit, {3},
                                                                          0, FixedClock());
    ASSERT_EQ(e.LogEntries.size(), c.count);
    EXPECT_EQ(e.LogEntryStart, c.start);
    EXPECT_EQ(e.LogEntryTotal, c.rows);
    EXPECT_EQ(e.HasMoreBefore, c.start > 0);
    // The case without rows has no front element to read. For the others, comparing the first
    // message with the record's row at start shows that the newest rows were kept, still oldest
    // first.
    if (c.count > 0) {
      EXPECT_EQ(e.LogEntries.front().Message, rec.Projection.LogEntries[c.start].Message);
    }
    // The latest counts describe the whole timeline and not the window: with limit 1 one row is
    // sent and this is still 500.
    EXPECT_EQ(e.Latest.LogEntryCount, c.rows);
    EXPECT_EQ(e.Latest.EventCursor, 3);
    EXPECT_EQ(e.Base.Type, "session_history");
    EXPECT_EQ(e.Base.SessionID, "s1");
    EXPECT_TRUE(e.RuntimeAlive);
  }
}

// A start of -5 is raised to 0, and a total of 3 is then raised to 0 + 10 rows = 10. The total is
// repaired from the repaired start, and the summary takes the same number.
TEST(HistoryWindow, StoreWindowPositionIsRepaired) {
  data::SessionHistoryWindow w;
  w.Record = Record(0);
  w.LogEntries = Rows(10);
  w.LogEntryStart = -5;
  w.LogEntryTotal = 3;
  auto split = projectionAndSnapshotWindowFromSessionHistoryWindow(w);
  EXPECT_EQ(split.Window.start, 0);
  EXPECT_EQ(split.Window.total, 10);
  EXPECT_EQ(split.Record.Summary.EntryCount, 10);
  EXPECT_TRUE(split.Record.Projection.LogEntries.empty());
  auto e =
      SessionHistoryWindowEventFromWindowWithCursorAndPayloadLimit(w, false, {}, 0, FixedClock());
  EXPECT_EQ(e.LogEntryStart, 0);
  EXPECT_EQ(e.LogEntryTotal, 10);
  EXPECT_EQ(e.Summary.EntryCount, 10);
  EXPECT_EQ(e.LogEntries.size(), 10u);

  // This position is consistent, as 30 + 10 rows does not pass 100, so it goes through unchanged.
  w.LogEntryStart = 30;
  w.LogEntryTotal = 100;
  e = SessionHistoryWindowEventFromWindowWithCursorAndPayloadLimit(w, false, {}, 0, FixedClock());
  EXPECT_EQ(e.LogEntryStart, 30);
  EXPECT_EQ(e.LogEntryTotal, 100);
  EXPECT_TRUE(e.HasMoreBefore);
}

// A page beyond the end keeps its start of 500 although it has no rows, and still reports older
// ones, since that depends on start alone. The total that is too small becomes 9 + 3 = 12.
TEST(HistoryPage, PositionsOfThePage) {
  struct Case {
    const char* name;
    int rows;
    int64_t start, total;
    int64_t wantStart, wantTotal;
  } cases[] = {
      {"empty timeline", 0, 0, 0, 0, 0},         {"one row at the start", 1, 0, 1, 0, 1},
      {"one row further on", 1, 5, 6, 5, 6},     {"a full page", 120, 380, 500, 380, 500},
      {"beyond the end", 0, 500, 500, 500, 500}, {"total too small", 3, 9, 2, 9, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    data::SessionHistoryWindow w;
    w.Record = Record(0);
    w.LogEntries = Rows(c.rows);
    w.LogEntryStart = c.start;
    w.LogEntryTotal = c.total;
    auto e = SessionHistoryPageEventFromWindowWithPayloadLimit(w, 6291456, FixedClock());
    EXPECT_EQ(e.LogEntries.size(), static_cast<size_t>(c.rows));
    EXPECT_EQ(e.LogEntryStart, c.wantStart);
    EXPECT_EQ(e.LogEntryTotal, c.wantTotal);
    EXPECT_EQ(e.HasMoreBefore, c.wantStart > 0);
    EXPECT_EQ(e.Latest.LogEntryCount, c.wantTotal);
    EXPECT_FALSE(e.PayloadLimited);
    EXPECT_EQ(e.Base.Type, "session_history_page");
  }
}

TEST(HistoryWindow, LightweightLeavesOutBulkButCountsIt) {
  auto rec = Record(3);
  auto& p = rec.Projection;
  p.Diffs = {diffContext("a", "g1", true), diffContext("b", "g1", false)};
  p.TerminalExecutions = {Exec("x1")};
  // The accented letter takes two bytes in UTF-8, so five characters measure 6 and the test can
  // tell a byte length from a character count.
  p.RawTerminalByStream = {{"stdout", "héllo"}, {"stderr", "err"}};
  p.CurrentStep.emplace();
  p.CurrentStep->Message = "running";
  // Normalising fills the resume id from the controller only when it is empty, and blanks are not
  // empty. They therefore reach the event builder, which must not take them for a session that can
  // be resumed.
  p.Runtime.ResumeSessionID = "   ";
  auto e = SessionHistoryWindowEventFromRecordWithCursorAndPayloadLimit(rec, false, 120, {}, 0,
                                                                        FixedClock());
  // The encoded form is inspected because the bulk fields must be missing as keys, which empty
  // lists in the event would not prove.
  auto j = Json(e);
  for (const char* key : {"diffs", "currentDiff", "reviewGroups", "activeReviewGroup",
                          "rawTerminalByStream", "terminalExecutions"})
    EXPECT_FALSE(j.contains(key)) << key;
  EXPECT_TRUE(j.contains("currentStep"));
  EXPECT_EQ(e.Latest.DiffCount, 2);
  EXPECT_EQ(e.Latest.TerminalExecutionCount, 1);
  EXPECT_EQ(e.Latest.TerminalStdoutLength, 6);  // bytes
  EXPECT_EQ(e.Latest.TerminalStderrLength, 3);
  EXPECT_FALSE(e.CanResume);  // a resume id of blanks

  // The full form carries them.
  auto pn = NormalizeProjectionSnapshot(p);
  // The projection has to be normalised before this call, since the active group comes from there:
  // both diffs rebuild into g1, which is pending because "a" is. Limit 0 takes the rows whole.
  auto full = sessionHistoryWindowEventFromProjection(
      rec, pn, snapshotLogEntryWindow(pn.LogEntries, 0), false, {});
  EXPECT_EQ(full.Diffs.size(), 2u);
  EXPECT_TRUE(full.ActiveReviewGroup);
  EXPECT_EQ(full.TerminalExecutions.size(), 1u);

  p.Runtime.ResumeSessionID = "rid";
  EXPECT_TRUE(SessionHistoryWindowEventFromRecordWithCursorAndPayloadLimit(rec, false, 120, {}, 0,
                                                                           FixedClock())
                  .CanResume);
}

// Budgets of 0 and -1 must both leave 200 rows of 40000 bytes whole, and a terminal range must
// likewise keep its content.
TEST(HistoryWindow, NoBudgetNeverLimits) {
  auto rec = Record(200, 40000);  // 8 MB of rows
  for (int budget : {0, -1}) {
    auto e = SessionHistoryWindowEventFromRecordWithCursorAndPayloadLimit(rec, false, 0, {}, budget,
                                                                          FixedClock());
    EXPECT_FALSE(e.PayloadLimited);
    EXPECT_EQ(e.LogEntries.size(), 200u);
  }
  data::SessionTerminalRange r;
  r.Content = std::string(1000, 'x');
  EXPECT_FALSE(SessionTerminalRangeEventFromRangeWithPayloadLimit(r, {}, 0).PayloadLimited);
}

// Halving rounds down, so 3 gives 1, while 1 gives 0 and is raised to 1. 1048576 halves to exactly
// the maximum, and 1048578 would give 524289, which is capped.
TEST(TerminalRange, SuggestedLimit) {
  struct Case {
    int budget;
    int64_t want;
  } cases[] = {{0, 65536},        {-7, 65536},       {1, 1},           {2, 1}, {3, 1}, {1000, 500},
               {1048576, 524288}, {1048578, 524288}, {6291456, 524288}};
  for (const auto& c : cases) EXPECT_EQ(suggestedTerminalRangeLimit(c.budget), c.want) << c.budget;
}

// When the content goes, End falls back to Start, so the event describes an empty range at 100 and
// does not claim bytes it does not carry. Total stays 5000, so the phone still knows how much
// there is.
TEST(TerminalRange, OverBudgetDropsContentNotRange) {
  data::SessionTerminalRange r;
  r.Record = Record(0);
  r.Stream = " stdout ";
  r.Start = 100;
  r.End = 2100;
  r.Total = 5000;
  r.Content = std::string(2000, 'x');
  // A negative count from the store is raised to 0 in the event.
  r.Latest.LogEntryCount = -4;
  r.Latest.TerminalStdoutLength = 5000;
  auto fits = SessionTerminalRangeEventFromRangeWithPayloadLimit(r, {9}, 0, FixedClock());
  EXPECT_EQ(fits.Stream, "stdout");
  EXPECT_EQ(fits.Content.size(), 2000u);
  EXPECT_EQ(fits.Latest.EventCursor, 9);
  EXPECT_EQ(fits.Latest.LogEntryCount, 0);
  // A budget equal to the event's size still fits; the loop below shows that one byte less does
  // not.
  EXPECT_EQ(SessionTerminalRangeEventFromRangeWithPayloadLimit(r, {9}, static_cast<int>(Size(fits)),
                                                               FixedClock()),
            fits);
  // Not even the event without content fits in 1 byte. It is returned all the same, since there is
  // nothing further to give up, with a suggested limit of 1; for 1000 the suggestion is 500.
  for (int budget : {1, 1000, static_cast<int>(Size(fits)) - 1}) {
    auto e = SessionTerminalRangeEventFromRangeWithPayloadLimit(r, {9}, budget, FixedClock());
    EXPECT_TRUE(e.Content.empty());
    EXPECT_EQ(e.Start, 100);
    EXPECT_EQ(e.End, 100);
    EXPECT_EQ(e.Total, 5000);
    EXPECT_TRUE(e.PayloadLimited);
    EXPECT_EQ(e.PayloadLimitReason, "payload_budget_exceeded");
    EXPECT_EQ(e.SuggestedLimit, suggestedTerminalRangeLimit(budget));
  }
}

// The projection's diffs are the session's full list and pageDiffs the part cut from it, beginning
// at start. The total is read from the record because the argument has been moved from by then.
data::SessionDiffPage DiffPage(std::vector<data::DiffContext> projectionDiffs,
                               std::vector<data::DiffContext> pageDiffs, int64_t start) {
  data::SessionDiffPage page;
  page.Record = Record(0);
  page.Record.Projection.Diffs = std::move(projectionDiffs);
  page.Diffs = std::move(pageDiffs);
  page.DiffStart = start;
  page.DiffTotal = static_cast<int64_t>(page.Record.Projection.Diffs.size());
  page.Latest.DiffCount = page.DiffTotal;
  page.Latest.TerminalStdoutLength = 0;
  return page;
}

TEST(DiffPage, GroupsAndCurrentDiffFromThePageOnly) {
  // The newest pending diff "c" is the projection's current diff, and g2 its active group.
  std::vector<data::DiffContext> all = {
      diffContext("a", "g1", false), diffContext("b", "g1", false), diffContext("c", "g2", true)};
  // This page holds "a" and "b" but not "c". The event must not point at a diff or group that the
  // phone has not been sent with it.
  auto page = DiffPage(all, {all[0], all[1]}, 0);
  page.DiffTotal = 3;
  page.Latest.LogEntryCount = 12;
  auto e = SessionDiffPageEventFromPageWithPayloadLimit(page, {5}, 0, FixedClock());
  EXPECT_EQ(e.Diffs.size(), 2u);
  EXPECT_FALSE(e.CurrentDiff);
  ASSERT_EQ(e.ReviewGroups.size(), 1u);
  EXPECT_EQ(e.ReviewGroups[0].ID, "g1");
  ASSERT_TRUE(e.ActiveReviewGroup);  // g2 is not on the page: the page's first group
  EXPECT_EQ(e.ActiveReviewGroup->ID, "g1");
  EXPECT_EQ(e.DiffTotal, 3);
  EXPECT_EQ(e.Latest.LogEntryCount, 12);
  EXPECT_EQ(e.Latest.EventCursor, 5);
  EXPECT_FALSE(e.HasMoreBefore);

  // The last diff alone, at position 2: now the current diff and its group g2 are on the page, and
  // two older diffs remain before it.
  auto last = DiffPage(all, {all[2]}, 2);
  auto e2 = SessionDiffPageEventFromPageWithPayloadLimit(last, {5}, 0, FixedClock());
  ASSERT_TRUE(e2.CurrentDiff);
  EXPECT_EQ(e2.CurrentDiff->ID, "c");
  EXPECT_TRUE(e2.HasMoreBefore);
  EXPECT_EQ(e2.ActiveReviewGroup->ID, "g2");
}

// The page the shrinking search measures for these diffs: built from the projection's own
// totals and counts, marked limited.
template <class Page>
protocol::SessionDiffPageEvent DiffCandidate(const Page& page, std::vector<data::DiffContext> kept,
                                             int64_t start) {
  // The groups and the current diff come from normalising, so they must be in place before the
  // candidate is built and measured.
  auto p = NormalizeProjectionSnapshot(page.Record.Projection);
  auto c = sessionDiffPageEventFromProjection(page.Record, p,
                                              snapshotDiffWindow{std::move(kept), start}, {5});
  // The timestamp is part of both the comparison and the measured size, so it must be the one the
  // builder takes from the same fixed clock.
  c.Base.Timestamp = FixedClock().Now().UTC();
  // The mark adds bytes of its own. Measuring before setting it would give a budget too small for
  // the event that is really sent.
  markSessionDiffPagePayloadLimited(c);
  return c;
}

TEST(DiffPage, ShrinksToTheNewestDiffsThatFit) {
  std::vector<data::DiffContext> all;
  for (int i = 0; i < 5; ++i) all.push_back(diffContext("d" + std::to_string(i), "g", false, 100));
  auto page = DiffPage(all, all, 0);
  // The two newest of five diffs, at position 3. Its size as the budget must give exactly this
  // event, and one byte less must leave a single diff.
  auto two = DiffCandidate(page, {all[3], all[4]}, 3);
  auto n = static_cast<int>(Size(two));
  auto e = SessionDiffPageEventFromPageWithPayloadLimit(page, {5}, n, FixedClock());
  EXPECT_EQ(e, two);
  EXPECT_TRUE(e.PayloadLimited);
  EXPECT_EQ(e.DiffStart, 3);
  EXPECT_TRUE(e.HasMoreBefore);
  // The diffs that stay keep their bodies: shrinking drops whole diffs first and empties bodies
  // only as a later step.
  EXPECT_EQ(e.Diffs[0].Diff.size(), 100u);
  EXPECT_EQ(
      SessionDiffPageEventFromPageWithPayloadLimit(page, {5}, n - 1, FixedClock()).Diffs.size(),
      1u);
}

TEST(DiffPage, StillOverBudgetLosesBodiesOnly) {
  std::vector<data::DiffContext> all = {diffContext("a", "g", true, 200),
                                        diffContext("b", "g", false, 200)};
  all[0].Path = "src/a.txt";
  auto page = DiffPage(all, all, 0);
  // The store's totals take more digits than the projection's: the best candidate fits, the
  // final page does not.
  page.DiffTotal = 2000000000;
  page.Latest.DiffCount = 2000000000;
  page.Latest.LogEntryCount = 999999999;
  page.Latest.TerminalExecutionCount = 999999999;
  page.Latest.TerminalStdoutLength = 999999999;
  page.Latest.TerminalStderrLength = 999999999;
  // Both diffs fit this budget while the totals are the projection's. With the store's totals in
  // place the event outgrows it: DiffTotal alone goes from 2 to 2000000000, nine digits more.
  auto n = static_cast<int>(Size(DiffCandidate(page, all, 0)));
  auto e = SessionDiffPageEventFromPageWithPayloadLimit(page, {5}, n, FixedClock());
  EXPECT_TRUE(e.PayloadLimited);
  ASSERT_EQ(e.Diffs.size(), 2u);
  EXPECT_EQ(e.Diffs[0].Path, "src/a.txt");
  EXPECT_EQ(e.Diffs[0].Title, "Editing a");
  EXPECT_EQ(e.Diffs[0].ReviewStatus, "pending");
  EXPECT_EQ(e.DiffTotal, 2000000000);
  for (const auto& d : e.Diffs) EXPECT_TRUE(d.Diff.empty());
  // "a" is the current diff although "b" is newer, because a pending diff goes before an accepted
  // one. The current diff, the groups and the active group carry copies of the bodies, so
  // stripping has to reach them as well as the list.
  ASSERT_TRUE(e.CurrentDiff);
  EXPECT_TRUE(e.CurrentDiff->Diff.empty());
  EXPECT_EQ(e.CurrentDiff->Path, "src/a.txt");
  for (const auto& g : e.ReviewGroups)
    for (const auto& f : g.Files) EXPECT_TRUE(f.Diff.empty());
  ASSERT_TRUE(e.ActiveReviewGroup);
  for (const auto& f : e.ActiveReviewGroup->Files) EXPECT_TRUE(f.Diff.empty());
}

// A page whose diffs come shared beside the record gives the same event, byte for byte, as the
// same page with the diffs in the record: current diff, review groups (stored or rebuilt),
// active group, shrinking and bodies stripped alike.
TEST(DiffPage, SharedDiffsGiveTheSameEventAsDiffsInTheRecord) {
  // Twelve diffs in three groups of four: d0 to d3 in g0, d4 to d7 in g1, d8 to d11 in g2. Only d5
  // is pending, so it is the projection's current diff; a page from 4 contains it and a page from
  // 8 does not.
  std::vector<data::DiffContext> many;
  for (int i = 0; i < 12; ++i)
    many.push_back(diffContext("d" + std::to_string(i), "g" + std::to_string(i / 4), i == 5, 120));
  struct Case {
    std::string name;
    std::vector<data::DiffContext> all;
    size_t pageFrom;
    bool storedGroups;
    std::optional<data::DiffContext> current;
  } cases[] = {
      {"groups rebuilt", many, 8, false, std::nullopt},
      {"stored groups", many, 4, true, many[2]},
      {"no diffs but a current one", {}, 0, false, diffContext("only", "g", true)},
      {"no diffs", {}, 0, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<data::DiffContext> pageDiffs(c.all.begin() + static_cast<int64_t>(c.pageFrom),
                                             c.all.end());
    auto inRecord = DiffPage(c.all, pageDiffs, static_cast<int64_t>(c.pageFrom));
    inRecord.Record.Projection.CurrentDiff = c.current;
    if (c.storedGroups) {
      // One stored group of two files differs from the three that a rebuild would give, so the
      // case shows that stored groups are kept in both forms.
      inRecord.Record.Projection.ReviewGroups = RebuildReviewGroups({c.all[0], c.all[1]});
    }
    // The two pages differ in one thing: here the list leaves the record and is handed over
    // through AllDiffs.
    auto beside = inRecord;
    beside.Record.Projection.Diffs.clear();
    beside.AllDiffs = std::make_shared<const std::vector<data::DiffContext>>(c.all);
    auto full = NormalizeProjectionSnapshot(inRecord.Record.Projection);
    auto apart = beside.Record.Projection;
    // With no diffs but a current one, both ways make a list of one from it, so the count is 1 and
    // not the size of the list passed in.
    EXPECT_EQ(NormalizeProjectionSnapshotBesideDiffs(apart, c.all),
              static_cast<int64_t>(full.Diffs.size()));
    // A list held apart is not copied into the projection, so it is put back before comparing.
    // When it is empty, the projection may already hold the current diff as its list, which must
    // not be overwritten.
    if (!c.all.empty()) apart.Diffs = c.all;
    EXPECT_EQ(apart, full);
    // 136 budgets, from none at 0 up to 4995, take both forms through the same sequence of
    // fallbacks.
    for (int budget = 0; budget <= 5000; budget += 37) {
      SCOPED_TRACE(budget);
      auto want = SessionDiffPageEventFromPageWithPayloadLimit(inRecord, {5}, budget, FixedClock());
      auto got = SessionDiffPageEventFromPageWithPayloadLimit(beside, {5}, budget, FixedClock());
      EXPECT_EQ(util::json::Encode(got), util::json::Encode(want));
    }
  }
}

TEST(ExecutionPage, OutputAndShrinking) {
  data::SessionTerminalExecutionPage page;
  page.Record = Record(0);
  for (int i = 0; i < 4; ++i)
    page.Record.Projection.TerminalExecutions.push_back(Exec("x" + std::to_string(i), 300));
  page.TerminalExecutions = page.Record.Projection.TerminalExecutions;
  page.ExecutionStart = 0;
  page.ExecutionTotal = 4;
  page.IncludeOutput = false;
  // Without output the executions stay and keep their command; only stdout and stderr are emptied.
  auto without =
      SessionTerminalExecutionPageEventFromPageWithPayloadLimit(page, {2}, 0, FixedClock());
  ASSERT_EQ(without.TerminalExecutions.size(), 4u);
  EXPECT_TRUE(without.TerminalExecutions[0].Stdout.empty());
  EXPECT_EQ(without.TerminalExecutions[0].Command, "ls");
  EXPECT_EQ(without.Latest.EventCursor, 2);

  page.IncludeOutput = true;
  auto with = SessionTerminalExecutionPageEventFromPageWithPayloadLimit(page, {2}, 0, FixedClock());
  EXPECT_EQ(with.TerminalExecutions[0].Stdout.size(), 300u);
  EXPECT_TRUE(with.IncludeOutput);
  // A little less than all four: the newest three.
  auto three = SessionTerminalExecutionPageEventFromPageWithPayloadLimit(
      page, {2}, static_cast<int>(Size(with)) - 1, FixedClock());
  EXPECT_TRUE(three.PayloadLimited);
  ASSERT_EQ(three.TerminalExecutions.size(), 3u);
  EXPECT_EQ(three.TerminalExecutions[0].ExecutionID, "x1");
  EXPECT_EQ(three.ExecutionStart, 1);
  EXPECT_TRUE(three.IncludeOutput);

  // Still over after shrinking (the store's totals are longer): no output, and it says so.
  page.ExecutionTotal = 4000000000;
  page.Latest.TerminalExecutionCount = 4000000000;
  page.Latest.LogEntryCount = 999999999;
  page.Latest.TerminalStdoutLength = 999999999;
  page.Latest.TerminalStderrLength = 999999999;
  auto p = NormalizeProjectionSnapshot(page.Record.Projection);
  // All four executions fit in this form, where the total is the projection's 4. The final page
  // carries 4000000000 instead and no longer fits, so the next step has to follow.
  auto cand = sessionTerminalExecutionPageEventFromProjection(
      page.Record, p, snapshotTerminalExecutionWindow{page.TerminalExecutions, 0}, true, {2});
  cand.Base.Timestamp = FixedClock().Now().UTC();
  markSessionTerminalExecutionPagePayloadLimited(cand);
  auto stripped = SessionTerminalExecutionPageEventFromPageWithPayloadLimit(
      page, {2}, static_cast<int>(Size(cand)), FixedClock());
  // The page asked for output, yet the flag turns false so that the phone does not read the
  // emptied fields as commands that printed nothing.
  EXPECT_FALSE(stripped.IncludeOutput);
  EXPECT_TRUE(stripped.PayloadLimited);
  ASSERT_EQ(stripped.TerminalExecutions.size(), 4u);
  for (const auto& x : stripped.TerminalExecutions) {
    EXPECT_TRUE(x.Stdout.empty());
    EXPECT_TRUE(x.Stderr.empty());
  }
}

}  // namespace
}  // namespace quarvel::projection
