/*
 * Checks the three delta builders and the reload form against tables of known counts, cursors and
 * limits, then against random histories. StatusRecord supplies a record with status and bulk
 * parts, so the tests can tell what a delta keeps from what it must leave out. Window and Counts
 * recast such a record as the store's view of it, which lets both row-carrying builders be
 * compared on the same data. The closing property test plays the phone: it appends the delivered
 * rows to its own and expects the full timeline.
 */
#include "projection/session_delta.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "projection/review.h"
#include "projection/test_views.h"

namespace quarvel::projection {
namespace {

using testing::FixedClock;
using testing::Json;
using testing::Record;
using testing::Rows;

// 6 * 1024 * 1024 bytes, that is 6 MiB.
constexpr int kBudget = 6291456;
constexpr int kRowLimit = 120;

// The other counts stay zero, so Known(0) with no cursor equals an empty report.
protocol::SessionDeltaKnown Known(int64_t rows, int64_t cursor = 0) {
  protocol::SessionDeltaKnown k;
  k.LogEntryCount = rows;
  k.EventCursor = cursor;
  return k;
}

// A record with status parts, so their presence can be checked.
data::SessionRecord StatusRecord(int rows, size_t filler = 20) {
  auto rec = Record(rows, filler);
  auto& p = rec.Projection;
  p.CurrentStep.emplace();
  p.CurrentStep->Message = "editing";
  p.ContextWindowUsage = {10, 100};
  p.SessionContext.EnabledSkillNames = {"review"};
  p.SkillCatalogMeta.SyncState = "synced";
  // Any non-blank ID makes the event resumable; the CanResume checks below rest on this line.
  p.Runtime.ResumeSessionID = "rid";
  // One diff, one execution and the three characters of "out" are the source of the 1, 1 and 3
  // expected in the latest counts.
  data::DiffContext d;
  d.ContextID = "d1";
  d.Path = "a.txt";
  d.Diff = "+x";
  d.PendingReview = true;
  p.Diffs = {d};
  p.TerminalExecutions = {protocol::TerminalExecution{.ExecutionID = "x",
                                                      .Command = "ls",
                                                      .CWD = "",
                                                      .StartedAt = "",
                                                      .FinishedAt = "",
                                                      .ExitCode = 0,
                                                      .Stdout = "out",
                                                      .Stderr = ""}};
  p.RawTerminalByStream = {{"stdout", "out"}, {"stderr", ""}};
  return rec;
}

// No delta ever carries diffs, review groups or terminal data.
void ExpectNoBulk(const protocol::SessionDeltaEvent& e) {
  // Looks at the encoded JSON rather than the struct, because the promise concerns what reaches
  // the phone: the keys must be missing altogether, not merely empty.
  auto j = Json(e);
  for (const char* key : {"upsertDiffs", "currentDiff", "reviewGroups", "activeReviewGroup",
                          "rawTerminalByStream", "terminalExecutions"})
    EXPECT_FALSE(j.contains(key)) << key;
}

// The keys of the full-sync form and nothing of the status.
void ExpectFullSyncForm(const protocol::SessionDeltaEvent& e, std::string_view reason) {
  EXPECT_TRUE(e.RequiresFullSync);
  EXPECT_TRUE(e.AppendLogEntries.empty());
  // The flag and the reason go together: an empty reason must leave PayloadLimited false.
  EXPECT_EQ(e.PayloadLimited, !reason.empty());
  EXPECT_EQ(e.PayloadLimitReason, reason);
  auto j = Json(e);
  for (const char* key : {"currentStep", "latestError", "appendLogEntries"})
    EXPECT_FALSE(j.contains(key)) << key;
  // Nested records are always written; here they are empty.
  for (const char* key :
       {"contextWindowUsage", "sessionContext", "skillCatalogMeta", "memoryCatalogMeta"})
    EXPECT_TRUE(!j.contains(key) || j.at(key).as_object().empty()) << key;
  for (const char* key : {"summary", "latest", "resumeRuntimeMeta", "requiresFullSync"})
    EXPECT_TRUE(j.contains(key)) << key;
  ExpectNoBulk(e);
}

// The live argument becomes the cursor's LatestCursor, with 0 standing for no live runtime. The
// fixed clock lets two events built from the same input compare equal.
protocol::SessionDeltaEvent FromRecord(const data::SessionRecord& rec,
                                       const protocol::SessionDeltaKnown& known, int64_t live,
                                       int budget = kBudget, int rowLimit = kRowLimit) {
  return SessionDeltaEventFromRecordWithPayloadLimit(rec, known, {live}, true, budget, rowLimit,
                                                     FixedClock());
}

TEST(SessionDelta, RecordBuilderCases) {
  // The known rows and the live cursor together decide the outcome. Known(3, 5) against live 5
  // sends nothing although 12 rows seem to be missing, since equal cursors win over the count;
  // Known(3, 4) against live 5 falls back to the count and sends rows 3 to 14.
  struct Case {
    const char* name;
    int rows;
    protocol::SessionDeltaKnown known;
    int64_t live;
    int rowLimit;
    bool fullSync;
    std::string reason;
    int firstRow;  // of the appended rows; -1 for none
  } cases[] = {
      {"knows nothing, over the row limit",
       121,
       {},
       0,
       kRowLimit,
       true,
       "payload_log_entry_limit_exceeded",
       -1},
      {"knows nothing, at the row limit", 120, {}, 0, kRowLimit, false, "", 0},
      {"knows nothing, no row limit", 300, {}, 0, 0, false, "", 0},
      {"knows 10 of 15", 15, Known(10), 0, kRowLimit, false, "", 10},
      {"knows 15 of 15", 15, Known(15), 0, kRowLimit, false, "", -1},
      {"claims 20 of 15", 15, Known(20), 0, kRowLimit, true, "", -1},
      {"negative count", 15, Known(-1), 0, kRowLimit, true, "", -1},
      {"cursor equals the live one", 15, Known(3, 5), 5, kRowLimit, false, "", -1},
      {"no live runtime: the count decides", 15, Known(3, 9), 0, kRowLimit, false, "", 3},
      {"older cursor of the same runtime", 15, Known(3, 4), 5, kRowLimit, false, "", 3},
      // Cursors start again at 1 for a new runtime entry: a larger cursor is stale and must not
      // hide the rows the phone lacks.
      {"stale larger cursor", 15, Known(3, 40), 5, kRowLimit, false, "", 3},
      {"more new rows than the limit", 200, Known(1), 0, kRowLimit, true, "payload_budget_exceeded",
       -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = StatusRecord(c.rows);
    auto e = FromRecord(rec, c.known, c.live, kBudget, c.rowLimit);
    EXPECT_EQ(e.DeltaBase, c.known);
    // The latest counts describe the whole timeline in every case, including those that end in a
    // reload, so the phone can see how far behind it is.
    EXPECT_EQ(e.Latest.LogEntryCount, c.rows);
    EXPECT_EQ(e.Latest.EventCursor, c.live);
    EXPECT_EQ(e.Latest.DiffCount, 1);
    EXPECT_EQ(e.Latest.TerminalExecutionCount, 1);
    EXPECT_EQ(e.Latest.TerminalStdoutLength, 3);
    EXPECT_TRUE(e.CanResume);
    EXPECT_TRUE(e.RuntimeAlive);
    EXPECT_EQ(e.Summary.ID, "s1");
    ExpectNoBulk(e);
    // The reload form lacks the status fields checked further down, so these cases stop here.
    if (c.fullSync) {
      ExpectFullSyncForm(e, c.reason);
      continue;
    }
    EXPECT_FALSE(e.RequiresFullSync);
    EXPECT_FALSE(e.PayloadLimited);
    EXPECT_TRUE(e.CurrentStep);
    EXPECT_EQ(e.ContextWindowUsage.TokensUsed, 10);
    // Being up to date is not a reload: the event still carries status, just no rows.
    if (c.firstRow < 0) {
      EXPECT_TRUE(e.AppendLogEntries.empty());
    } else {
      // Knowing 10 of 15 gives firstRow 10 and 5 appended rows. ASSERT stops the test on a wrong
      // size, since front() and back() on an empty vector are undefined. Comparing both ends
      // catches a slice that is shifted by one.
      ASSERT_EQ(e.AppendLogEntries.size(), static_cast<size_t>(c.rows - c.firstRow));
      EXPECT_EQ(e.AppendLogEntries.front().Message, rec.Projection.LogEntries[c.firstRow].Message);
      EXPECT_EQ(e.AppendLogEntries.back().Message, rec.Projection.LogEntries.back().Message);
    }
  }
}

TEST(SessionDelta, RecordBuilderByteBudget) {
  // 37 new rows of 200 KB each: over 6 MiB of JSON.
  auto rec = StatusRecord(40, 200000);
  // 37 rows are well under the row limit of 120, so the reason can only come from the bytes: 37 *
  // 200000 is 7.4 million against a budget of about 6.3 million.
  ExpectFullSyncForm(FromRecord(rec, Known(3), 0), "payload_budget_exceeded");
  // Without a byte budget they come.
  EXPECT_EQ(FromRecord(rec, Known(3), 0, 0).AppendLogEntries.size(), 37u);
  // The boundary: an event of exactly the budget's length fits.
  auto small = StatusRecord(5);
  // Built without a byte budget to learn the natural size n. The same input must then come back
  // unchanged with budget n and turn into a reload with n - 1, which pins the comparison to "at
  // most".
  auto e = FromRecord(small, Known(2), 0, 0);
  auto n = static_cast<int>(testing::Size(e));
  EXPECT_EQ(FromRecord(small, Known(2), 0, n), e);
  ExpectFullSyncForm(FromRecord(small, Known(2), 0, n - 1), "payload_budget_exceeded");
}

// Imitates a read of the newest rows: everything from start to the end, with the total of the full
// timeline. The start must lie between 0 and the row count, or the iterator arithmetic is
// undefined.
data::SessionHistoryWindow Window(const data::SessionRecord& full, int64_t start) {
  data::SessionHistoryWindow w;
  w.Record = full;
  // The rows travel in the window only; the record keeps its summary and status, which is why the
  // summary still counts 40 entries.
  w.Record.Projection.LogEntries.clear();
  w.LogEntries.assign(full.Projection.LogEntries.begin() + start, full.Projection.LogEntries.end());
  w.LogEntryStart = start;
  w.LogEntryTotal = static_cast<int64_t>(full.Projection.LogEntries.size());
  return w;
}

// The diff and stdout figures match StatusRecord, but here they are given directly, as the store
// would, and not derived from a projection.
data::SessionProjectionCounts Counts(int64_t rows) {
  data::SessionProjectionCounts c;
  c.LogEntryCount = rows;
  c.DiffCount = 1;
  c.TerminalStdoutLength = 3;
  return c;
}

TEST(SessionDelta, WindowBuilderCases) {
  auto full = StatusRecord(40);
  // All cases share 40 rows. With a window from 8 there are 32 rows at hand: Known(30) skips 22 of
  // them and gets 10, Known(8) skips none and gets 32, Known(40) skips all 32. Known(5) would
  // leave rows 5 to 7 missing, so it is out of range.
  struct Case {
    const char* name;
    int64_t windowStart;
    protocol::SessionDeltaKnown known;
    bool outOfRange;
    size_t rows;
  } cases[] = {
      {"knows 5, window from 8", 8, Known(5), true, 0},
      {"knows nothing, window from 8", 8, {}, true, 0},
      {"knows nothing, whole timeline", 0, {}, false, 40},
      {"knows 30, window from 8", 8, Known(30), false, 10},
      {"knows the window's start", 8, Known(8), false, 32},
      {"knows all", 8, Known(40), false, 0},
      {"claims more than the total", 8, Known(41), true, 0},
      {"negative", 0, Known(-2), true, 0},
      // The window builder has no cursor shortcut: the count decides.
      {"equal cursor", 8, Known(30, 7), false, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = SessionDeltaEventFromHistoryWindowWithCounts(
        Window(full, c.windowStart), Counts(40), c.known, {7}, false, kBudget, FixedClock());
    EXPECT_EQ(e.RequiresFullSync, c.outOfRange);
    // Here a range failure does count as payload limited, whereas the record builder reports a bad
    // count without flag or reason.
    EXPECT_EQ(e.PayloadLimited, c.outOfRange);
    EXPECT_EQ(e.PayloadLimitReason, c.outOfRange ? "history_window_out_of_range" : "");
    EXPECT_EQ(e.AppendLogEntries.size(), c.rows);
    if (c.rows > 0) {
      EXPECT_EQ(e.AppendLogEntries.back().Message, full.Projection.LogEntries.back().Message);
    }
    // Summary, counts and status stay, even out of range.
    EXPECT_EQ(e.Summary.ID, "s1");
    EXPECT_EQ(e.Summary.EntryCount, 40);
    EXPECT_EQ(e.Latest.LogEntryCount, 40);
    EXPECT_EQ(e.Latest.EventCursor, 7);
    EXPECT_EQ(e.Latest.DiffCount, 1);
    EXPECT_TRUE(e.CurrentStep);
    // The runtime is passed as not alive, yet the session can be resumed: that depends on the
    // stored resume ID alone.
    EXPECT_TRUE(e.CanResume);
    ExpectNoBulk(e);
  }
}

TEST(SessionDelta, WindowBuilderBudgetAndCounts) {
  auto full = StatusRecord(40, 200000);
  // The window covers the whole timeline, so the range check passes and only the byte budget can
  // force the reload.
  auto over = SessionDeltaEventFromHistoryWindowWithCounts(Window(full, 0), Counts(40), Known(3),
                                                           {}, false, kBudget, FixedClock());
  EXPECT_TRUE(over.RequiresFullSync);
  EXPECT_TRUE(over.PayloadLimited);
  EXPECT_EQ(over.PayloadLimitReason, "payload_budget_exceeded");
  EXPECT_TRUE(over.AppendLogEntries.empty());
  EXPECT_TRUE(over.CurrentStep);  // not the full-sync form: status stays
  EXPECT_EQ(over.ContextWindowUsage.TokenLimit, 100);
  // A budget of 0 means no byte limit for this builder too, and rows 3 to 39 all arrive.
  auto unlimited = SessionDeltaEventFromHistoryWindowWithCounts(
      Window(full, 0), Counts(40), Known(3), {}, false, 0, FixedClock());
  EXPECT_EQ(unlimited.AppendLogEntries.size(), 37u);
  // A negative stored count is reported as 0. The range check uses the window's own total of 2, so
  // Known(0) is still in range.
  auto negative = SessionDeltaEventFromHistoryWindowWithCounts(
      Window(StatusRecord(2), 0), Counts(-9), Known(0), {}, false, 0, FixedClock());
  EXPECT_EQ(negative.Latest.LogEntryCount, 0);
}

TEST(SessionDelta, MetadataBuilder) {
  data::SessionRuntimeMetadata meta;
  meta.Record = StatusRecord(0);
  meta.Latest = Counts(12);
  // The phone claims 20 rows where the store has 12, which the other builders would answer with a
  // reload. This one passes the caller's flag through in both directions.
  for (bool fullSync : {false, true}) {
    auto e =
        SessionDeltaEventFromRuntimeMetadata(meta, Known(20), {4}, true, fullSync, FixedClock());
    EXPECT_EQ(e.RequiresFullSync, fullSync);
    EXPECT_FALSE(e.PayloadLimited);
    EXPECT_TRUE(e.AppendLogEntries.empty());
    EXPECT_EQ(e.Latest.LogEntryCount, 12);
    EXPECT_EQ(e.Latest.EventCursor, 4);
    EXPECT_EQ(e.DeltaBase.LogEntryCount, 20);
    EXPECT_TRUE(e.CurrentStep);
    EXPECT_TRUE(e.CanResume);
    ExpectNoBulk(e);
  }
}

TEST(SessionDelta, FullSyncReasonIsTrimmed) {
  auto rec = StatusRecord(1);
  // The reason carries whitespace on both sides, including a newline, and must arrive without it.
  auto e =
      sessionDeltaFullSyncEvent(rec, Known(1), Known(2), runtimeMetaFromProjection(rec.Projection),
                                false, "  why \n", FixedClock());
  EXPECT_EQ(e.PayloadLimitReason, "why");
  EXPECT_TRUE(e.PayloadLimited);
  // A reason of nothing but whitespace counts as none.
  EXPECT_FALSE(
      sessionDeltaFullSyncEvent(rec, {}, {}, {}, false, " \t ", FixedClock()).PayloadLimited);
}

// Applying a delta to what the phone holds gives the latest rows, unless it asks for a full sync.
TEST(SessionDelta, PropertyDeltaBringsThePhoneUpToDate) {
  // The seed is fixed so that a failing round can be run again; the trace message below gives its
  // inputs.
  std::mt19937 rng(20261216);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  int synced = 0;
  for (int round = 0; round < 300; ++round) {
    int n = pick(0, 150);
    auto rec = Record(n, static_cast<size_t>(pick(0, 60)));
    std::vector<protocol::HistoryLogEntry> latestRows =
        protocolLogEntries(rec.Projection.LogEntries);
    // About a quarter of the rounds have no live runtime. In those the cursor shortcut is off,
    // even when the phone's cursor is 0 as well.
    int64_t live = pick(0, 3) == 0 ? 0 : pick(1, 50);
    protocol::SessionDeltaKnown known;
    switch (pick(0, 4)) {
      case 0:  // caught up with this runtime
        known = Known(n, live);
        break;
      case 1:  // behind, earlier in this runtime
        // The cursor stays below the live one, so the row count has to decide. For a live cursor
        // of 0 or 1 there is no smaller positive value, and 0 is used.
        known = Known(pick(0, n), live > 1 ? pick(1, static_cast<int>(live) - 1) : 0);
        break;
      case 2:  // from an earlier runtime entry: a cursor that is not this runtime's
        known = Known(pick(0, n), live + pick(1, 1000));
        break;
      case 3:  // nonsense counts (the gateway answers a count above the store's itself)
        // The cursor is kept above the live one on purpose: an equal cursor would make the record
        // builder ignore the nonsense count instead of rejecting it.
        known = Known(pick(0, 1) ? n + pick(1, 5) : -pick(1, 5), live + pick(1, 60));
        break;
      default:  // knows nothing
        break;
    }
    // The small values, 4000 bytes and 10 rows, push many rounds over a limit, while 0 switches
    // the limit off.
    int budget = std::array{0, kBudget, 4000}[pick(0, 2)];
    int rowLimit = std::array{0, kRowLimit, 10}[pick(0, 2)];
    SCOPED_TRACE(::testing::Message()
                 << "round " << round << " n=" << n << " known=" << known.LogEntryCount << "@"
                 << known.EventCursor << " live=" << live << " budget=" << budget
                 << " rowLimit=" << rowLimit);
    auto check = [&](const protocol::SessionDeltaEvent& e) {
      EXPECT_EQ(e.Latest.LogEntryCount, n);
      // A reload promises no rows, so there is nothing to apply; only the latest count was worth
      // checking.
      if (e.RequiresFullSync) return;
      ++synced;
      // These two guard the iterator arithmetic below. A delta that is not a reload for a count
      // outside 0 to n would itself be an error. A failed ASSERT leaves only this lambda, not the
      // test.
      ASSERT_GE(known.LogEntryCount, 0);
      ASSERT_LE(known.LogEntryCount, n);
      std::vector<protocol::HistoryLogEntry> phone(latestRows.begin(),
                                                   latestRows.begin() + known.LogEntryCount);
      // Comparing the joined list with the full one finds gaps, duplicates and wrong order at
      // once.
      phone.insert(phone.end(), e.AppendLogEntries.begin(), e.AppendLogEntries.end());
      EXPECT_EQ(phone, latestRows);
      EXPECT_TRUE(testing::Size(e) <= static_cast<size_t>(budget) || budget <= 0);
    };
    check(FromRecord(rec, known, live, budget, rowLimit));
    // Any start up to n is allowed, where n gives an empty window. Starts beyond the phone's count
    // lead to a reload. The row limit plays no part in this builder.
    int windowStart = pick(0, n);
    check(SessionDeltaEventFromHistoryWindowWithCounts(Window(rec, windowStart), Counts(n), known,
                                                       {live}, false, budget, FixedClock()));
  }
  // Without this the test could pass by asking for a reload every time. Each round counts up to
  // twice, once per builder, so 600 is the ceiling.
  EXPECT_GT(synced, 150);  // most rounds really bridge the gap
}

}  // namespace
}  // namespace quarvel::projection
