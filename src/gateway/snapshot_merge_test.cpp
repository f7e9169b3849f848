/*
 * Checks the snapshot merges on small hand-made rows, stream maps and terminal executions, and the
 * time sort on random rows as well. The row tables reduce each result to its messages, so a
 * message serves as the row's name in the expected order. A failed table case is reported by name
 * and the loop goes on with the next. The random test carries its own simple insertion sort as the
 * reference. Each test calls the merge functions directly and shares no state with the others.
 */
#include "gateway/snapshot_merge.h"

#include <gtest/gtest.h>

#include <random>

namespace quarvel::gateway {
namespace {

// Kind is fixed and the fields not set here keep their defaults, so two untouched rows from this
// helper have the same identity exactly when message and timestamp match.
data::SnapshotLogEntry row(std::string message, std::string timestamp = "") {
  data::SnapshotLogEntry e;
  e.Kind = "markdown";
  e.Message = std::move(message);
  e.Timestamp = std::move(timestamp);
  return e;
}

// Only order, count and message are compared. Where two rows share a message, as the two E rows
// below do, the count proves that both were kept.
std::vector<std::string> messages(const std::vector<data::SnapshotLogEntry>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.Message);
  return out;
}

using Names = std::vector<std::string>;

// With a base that has rows, a case turns on whether two rows get the same key: a match uses up
// one base row and adds nothing, a mismatch appends the overlay row. In the first case B is met in
// the base and C is not, hence A, B, C.
TEST(SnapshotMerge, RowsByIdentity) {
  // The context id is fixed, so two contexts made here differ only by their timestamp.
  auto withContext = [](data::SnapshotLogEntry e, std::string ts) {
    data::SnapshotContext c;
    c.ID = "c1";
    c.Timestamp = std::move(ts);
    e.Context = c;
    return e;
  };
  data::SnapshotLogEntry attached = row("B");
  attached.Attachments.push_back({});
  data::SnapshotLogEntry exit0 = row("E");
  // The key holds "0" for this row and an empty part for a row without a code, so the two stay
  // distinct.
  exit0.ExitCode = 0;
  struct Case {
    const char* name;
    std::vector<data::SnapshotLogEntry> base, overlay;
    Names want;
  } cases[] = {
      {"new overlay rows follow the base",
       {row("A"), row("B")},
       {row("B"), row("C")},
       {"A", "B", "C"}},
      {"base duplicates stay", {row("A"), row("A")}, {}, {"A", "A"}},
      {"an empty base takes the overlay as it is", {}, {row("C"), row("C")}, {"C", "C"}},
      {"both empty", {}, {}, {}},
      {"attachments are no part of the identity", {row("B")}, {attached}, {"B"}},
      {"a trailing blank is", {row("B")}, {row("B ")}, {"B", "B "}},
      {"exit code 0 differs from none", {row("E")}, {exit0}, {"E", "E"}},
      {"the context is part of it",
       {withContext(row("X"), "")},
       {withContext(row("X"), "t")},
       {"X", "X"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(messages(mergeSnapshotLogEntries(c.base, c.overlay)), c.want) << c.name;
  }
  // No row, context or not, has the key of another: absent parts are empty, not skipped.
  EXPECT_NE(snapshotLogEntryKey(row("A")), snapshotLogEntryKey(withContext(row("A"), "")));
  // The A sits in the label here and in the message of the other row. An empty part still keeps
  // its separator, so the A lands one separator later and the keys differ.
  data::SnapshotLogEntry shifted = row("");
  shifted.Label = "A";
  EXPECT_NE(snapshotLogEntryKey(row("A")), snapshotLogEntryKey(shifted));
}

TEST(SnapshotMerge, RowTimes) {
  // This timestamp is not blank but does not parse, so the time has to come from the context,
  // whose surrounding blanks are trimmed before parsing.
  data::SnapshotLogEntry byContext = row("c", "yesterday");
  byContext.Context = data::SnapshotContext{};
  byContext.Context->Timestamp = " 2026-01-01T09:00:00.5Z ";
  auto t = snapshotLogEntryTime(byContext);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->UnixMillis(), util::Time::ParseRFC3339("2026-01-01T09:00:00.5Z")->UnixMillis());
  EXPECT_FALSE(snapshotLogEntryTime(row("x", "   ")));
  // A clock time without a date is not RFC 3339, while a numeric offset in place of Z is.
  EXPECT_FALSE(snapshotLogEntryTime(row("x", "10:00")));
  EXPECT_TRUE(snapshotLogEntryTime(row("x", "2026-01-01T10:00:00+02:00")));

  // In the tie case 11:00 at +01:00 is 10:00 UTC, so all three times are equal though their texts
  // differ. In the last case u splits the timed rows into the runs 11 and 10, 09. Only the second
  // run changes, and 11 stays in front although it is the latest.
  struct Case {
    const char* name;
    std::vector<data::SnapshotLogEntry> rows;
    Names want;
  } cases[] = {
      {"by time",
       {row("10", "2026-01-01T10:00:00Z"), row("09", "2026-01-01T09:00:00Z")},
       {"09", "10"}},
      {"equal times keep their order",
       {row("a", "2026-01-01T10:00:00Z"), row("b", "2026-01-01T10:00:00.000Z"),
        row("c", "2026-01-01T11:00:00+01:00")},
       {"a", "b", "c"}},
      {"untimed rows keep their order", {row("x"), row("y", "junk"), row("z")}, {"x", "y", "z"}},
      {"the context's time counts", {row("10", "2026-01-01T10:00:00Z"), byContext}, {"c", "10"}},
      {"an untimed row stays between timed rows",
       {row("11", "2026-01-01T11:00:00Z"), row("u"), row("10", "2026-01-01T10:00:00Z"),
        row("09", "2026-01-01T09:00:00Z")},
       {"11", "u", "09", "10"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(messages(sortSnapshotLogEntriesByTime(c.rows)), c.want) << c.name;
  }
  // The merge alone gives 10, 09, since an unmatched overlay row goes to the end; the sort then
  // brings 09 forward.
  EXPECT_EQ(messages(mergeCodexMirrorLogEntries({row("10", "2026-01-01T10:00:00Z")},
                                                {row("09", "2026-01-01T09:00:00Z")})),
            (Names{"09", "10"}));
}

// The time sort against a plain insertion sort with the same order, on timed, untimed and
// unparsable rows in random mixes: the same permutation every time, and equal times in order.
TEST(SnapshotMerge, TimeSortOfRandomRowsMatchesAnInsertionSort) {
  // The fixed seed draws the same rows on each run, so a failing round can be repeated.
  std::mt19937 rng(20261217);
  const char* kinds[] = {"2026-01-01T10:00:0%dZ", "", "garbage", "ctx"};
  for (int round = 0; round < 400; ++round) {
    const int n = static_cast<int>(rng() % 40);
    std::vector<data::SnapshotLogEntry> rows;
    for (int i = 0; i < n; ++i) {
      // The message is the input index. The reference order and the tie check below read it back
      // as the row's input position.
      data::SnapshotLogEntry e = row(std::to_string(i));
      const int kind = static_cast<int>(rng() % 4);
      const int second = static_cast<int>(rng() % 4);  // few distinct times: many ties
      if (kind == 0) {
        e.Timestamp = fmt::format(fmt::runtime(kinds[0]), second);
      } else if (kind == 2) {
        e.Timestamp = kinds[2];
      } else if (kind == 3) {
        e.Context = data::SnapshotContext{};
        e.Context->Timestamp = fmt::format("2026-01-01T10:00:0{}Z", second);
      }
      rows.push_back(std::move(e));
    }
    // The reference: insertion sort, each row moved left past the rows it is strictly before.
    std::vector<data::SnapshotLogEntry> want = rows;
    // Time decides only when both rows have one and the two differ; otherwise the input index
    // does. A row therefore never moves left past an untimed row, which has the lower index.
    auto before = [](const data::SnapshotLogEntry& a, const data::SnapshotLogEntry& b) {
      auto ta = snapshotLogEntryTime(a), tb = snapshotLogEntryTime(b);
      if (ta && tb && !ta->Equal(*tb)) return ta->Before(*tb);
      return std::stoi(a.Message) < std::stoi(b.Message);
    };
    // The inner loop stops at the first left neighbour the row is not before, even if a later time
    // lies further left. Searching on past that neighbour would give another permutation.
    for (size_t i = 1; i < want.size(); ++i) {
      for (size_t j = i; j > 0 && before(want[j], want[j - 1]); --j)
        std::swap(want[j], want[j - 1]);
    }
    auto got = sortSnapshotLogEntriesByTime(rows);
    ASSERT_EQ(messages(got), messages(want)) << "round " << round;
    // Checks each pair in the result without help from the reference, including equal times on
    // both sides of an untimed row. The indexes are compared as numbers because as text "10" would
    // come before "9".
    for (size_t i = 0; i < got.size(); ++i) {
      for (size_t j = i + 1; j < got.size(); ++j) {
        auto ti = snapshotLogEntryTime(got[i]), tj = snapshotLogEntryTime(got[j]);
        if (ti && tj && ti->Equal(*tj)) {
          EXPECT_LT(std::stoi(got[i].Message), std::stoi(got[j].Message)) << "round " << round;
        }
      }
    }
  }
}

TEST(SnapshotMerge, TerminalTextByStream) {
  using Map = std::map<std::string, util::SharedText>;
  // Each expected map holds both streams because the merge writes stdout and stderr even when
  // neither input has them, then with empty text.
  struct Case {
    const char* name;
    Map base, overlay, want;
  } cases[] = {
      {"blank overlay text keeps the base's",
       {{"stdout", " "}},
       {{"stdout", "  ls\n"}},
       {{"stdout", "ls"}, {"stderr", ""}}},
      {"a missing stream keeps the base's",
       {{"stderr", " err "}},
       {{"stdout", "out"}},
       {{"stdout", "out"}, {"stderr", "err"}}},
      {"other streams are dropped",
       {{"pty", "x"}},
       {{"pty", "y"}},
       {{"stdout", ""}, {"stderr", ""}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mergeRawTerminalByStream(c.base, c.overlay), c.want) << c.name;
  }
}

TEST(SnapshotMerge, TerminalExecutions) {
  auto exec = [](std::string id, std::string out, std::optional<int64_t> code = std::nullopt) {
    data::TerminalExecution e;
    e.ExecutionID = std::move(id);
    e.Stdout = std::move(out);
    e.ExitCode = code;
    return e;
  };
  // The id " e1 " trims to e1 and meets the base execution: its blank output leaves "a" in place,
  // its code 2 is taken. The first e9 is appended at position 1 and indexed there, so the second
  // finds it. The execution without an id is appended last, which makes three.
  auto got = mergeTerminalExecutions({exec("e1", "a")}, {exec(" e1 ", "  ", 2), exec("e9", "x"),
                                                         exec("e9", "y"), exec("", "blank")});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].ExecutionID, "e1");
  EXPECT_EQ(got[0].Stdout, "a");
  EXPECT_EQ(got[0].ExitCode, 2);
  EXPECT_EQ(got[1].ExecutionID, "e9");
  EXPECT_EQ(got[1].Stdout, "y");  // the second e9 merged into the first
  EXPECT_EQ(got[2].Stdout, "blank");
  // Of two base executions with one id the later takes the overlay's.
  got = mergeTerminalExecutions({exec("e1", "first"), exec("e1", "second")}, {exec("e1", "new")});
  // The index keeps one position per id and the second base execution overwrites the first, so
  // position 1 is merged and position 0 is left alone.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Stdout, "first");
  EXPECT_EQ(got[1].Stdout, "new");
  // An empty base gives the overlay unchanged, untrimmed.
  got = mergeTerminalExecutions({}, {exec(" e2 ", " z ")});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Stdout, " z ");
}

}  // namespace
}  // namespace quarvel::gateway
