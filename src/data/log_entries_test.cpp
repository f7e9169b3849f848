/*
 * Exercises the store's per-session log entries, kept as two files: a log whose header line gives
 * the row count, followed by one JSON line per row, and an index holding the byte offset where
 * each row starts. Tests write or damage those files in a temporary directory, then read back
 * through the index, window and range calls and compare rows, error texts and raw bytes. Generated
 * rows are deterministic, so an expected result can be rebuilt from its numbers alone. A caller
 * reads the index first and hands it to the append, and offsets, header count and rows must agree
 * with one another.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "data/file_store.h"
#include "data/test_dir.h"
#include "data/test_fs.h"
#include "data/test_lock.h"
#include "support/log_capture.h"
#include "util/json.h"

namespace quarvel::data {
namespace {

using testing::Exists;
using testing::FaultFS;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

// At 27 characters this id makes the header for a one-digit count 71 bytes long, line feed
// included, so row 0 starts at offset 71.
const std::string kID = "session-1772352000799669385";

// Builds the same row for the same number, cycling through four kinds with i % 4, so four
// consecutive rows fill quite different fields and have different shapes. The number also goes
// into the timestamp, which keeps neighbouring rows unequal, so the removal of adjacent duplicates
// never drops one of them by accident.
SnapshotLogEntry makeRow(int i) {
  SnapshotLogEntry r;
  switch (i % 4) {
    case 0:
      r.Kind = "user";
      // Non-ASCII text, quotes and a line feed inside the message force the encoder to escape. An
      // unescaped line feed would split the row over two lines and upset the offsets and the line
      // counts checked below.
      r.Message = "第" + std::to_string(i) + "步: run the \"tests\"\nplease";
      r.Label = "回复";
      break;
    case 1:
      r.Kind = "terminal";
      r.Text = "ok " + std::to_string(i) + "\n";
      r.Stream = "stdout";
      r.ExecutionID = "exec-" + std::to_string(i);
      r.Phase = "finished";
      r.ExitCode = 0;
      break;
    case 2:
      r.Kind = "markdown";
      r.Message = "Reply " + std::to_string(i);
      r.Attachments = {TimelineAttachment{}};
      r.Attachments[0].ID = "att-" + std::to_string(i);
      r.Attachments[0].Kind = "image";
      r.Attachments[0].Size = 1024;
      break;
    default:
      r.Kind = "step";
      // Context has to be given a value before its members are set through the arrow.
      r.Context = SnapshotContext{};
      r.Context->ID = "step:" + std::to_string(i);
      r.Context->Type = "step";
      r.Context->Status = "done";
      break;
  }
  // Pads to two digits, so 7 gives "08:00:07Z". Larger numbers simply run on: 100 gives
  // "08:00:100Z", which is no clock time but still a distinct string to compare.
  r.Timestamp = "2026-03-01T08:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "Z";
  return r;
}

// The range is half-open: makeRows(8, 11) gives rows 8, 9 and 10. Its bounds therefore match the
// start and before values of the window reads.
std::vector<SnapshotLogEntry> makeRows(int from, int to) {
  std::vector<SnapshotLogEntry> out;
  for (int i = from; i < to; ++i) out.push_back(makeRow(i));
  return out;
}

// Gives each test its own directory and a store on it. The path helpers spell out the file names
// independently of the store, so a changed naming scheme shows up as a failure here.
class LogEntriesTest : public ::testing::Test {
 protected:
  LogEntriesTest() : store(tmp.path()) {}
  std::string logPath(const std::string& id = kID) { return tmp.File(id + ".log_entries.json"); }
  std::string idxPath(const std::string& id = kID) {
    return tmp.File(id + ".log_entries.idx.json");
  }
  // Reads the index and reports a failure without ending the test, returning a blank index so the
  // caller can go on. The error text is streamed after the macro, so it is evaluated only when the
  // check has failed and an error exists.
  sessionLogEntriesIndex index(const std::string& id = kID) {
    auto idx = store.readSessionLogEntriesIndexLocked(lock, id);
    EXPECT_TRUE(idx) << idx.error().Message();
    return idx ? *idx : sessionLogEntriesIndex{};
  }
  // Takes the read path for the whole timeline, which also goes through the remembered index and
  // any conversion or rebuild. A failed read is reported and then compared as no rows.
  std::vector<SnapshotLogEntry> all(const std::string& id = kID) {
    auto rows = store.readAllSessionLogEntriesIfAvailableLocked(lock, id);
    EXPECT_TRUE(rows) << rows.error().Message();
    return rows ? *rows : std::vector<SnapshotLogEntry>{};
  }
  // Reduces a status to its error text, so that one equality check covers both the failure and its
  // wording. The overload below does the same for calls that return a value.
  std::string errorOf(const util::Status& st) { return st ? "" : st.error().Message(); }
  template <class T>
  std::string errorOf(const util::Result<T>& r) {
    return r ? "" : r.error().Message();
  }

  // Must stay declared before the store: members are constructed in declaration order, and the
  // store's initializer already calls tmp.path(). Destruction runs the other way, so the directory
  // outlives the store.
  TempDir tmp;
  FileStore store;
};

TEST_F(LogEntriesTest, FullWriteGoldenAndOffsets) {
  auto rows = makeRows(0, 8);
  ASSERT_TRUE(store.writeSessionLogEntriesLocked(lock, kID, rows));
  std::string log = ReadAll(logPath());
  EXPECT_TRUE(testing::MatchesGolden("log_entries_8.json", log));
  EXPECT_TRUE(testing::MatchesGolden("log_entries_8.idx.json", ReadAll(idxPath())));

  // Spelled out by hand rather than encoded, which pins the key order and the absence of spaces.
  // The offsets depend on this exact length.
  std::string header = R"({"version":1,"sessionId":")" + kID +
                       R"(","entryCount":8})"
                       "\n";
  ASSERT_TRUE(log.starts_with(header));
  auto idx = index();
  ASSERT_EQ(idx.Offsets.size(), 8u);
  EXPECT_EQ(idx.Offsets[0], static_cast<int64_t>(header.size()));
  for (size_t i = 1; i < idx.Offsets.size(); ++i) {
    // Each row takes its encoded length plus one byte for the line feed, so row i starts where row
    // i - 1 started plus that sum.
    size_t lineLen = util::json::Encode(rows[i - 1]).size() + 1;
    EXPECT_EQ(idx.Offsets[i], idx.Offsets[i - 1] + static_cast<int64_t>(lineLen));
  }
  EXPECT_EQ(all(), rows);
}

TEST_F(LogEntriesTest, FullWriteOfNoRows) {
  // The id is used as given for the file name but trimmed for the sessionId in the header and the
  // index. An id of blanks alone trims to nothing and is refused, even with no rows to write.
  ASSERT_TRUE(store.writeSessionLogEntriesLocked(lock, " s1 ", {}));
  EXPECT_EQ(ReadAll(tmp.File(" s1 .log_entries.json")),
            "{\"version\":1,\"sessionId\":\"s1\",\"entryCount\":0}\n");
  EXPECT_EQ(ReadAll(tmp.File(" s1 .log_entries.idx.json")),
            R"({"version":1,"sessionId":"s1","entryCount":0,"offsets":[]})");
  EXPECT_EQ(errorOf(store.writeSessionLogEntriesLocked(lock, "  ", {})), "session id is required");
}

// A timeline of several megabytes is written in many pieces: the file is still the header and
// the rows' lines back to back, every offset points at its row, and a write failing part-way
// keeps the old file and leaves no temporary file behind.
TEST_F(LogEntriesTest, LongTimelineWrittenInPiecesIsByteIdentical) {
  std::vector<SnapshotLogEntry> rows;
  for (int i = 0; i < 6000; ++i) {
    SnapshotLogEntry r = makeRow(i);
    // Appends between 200 and 1099 characters, so row lengths keep changing and the ends of rows
    // do not fall at regular positions. The padding adds up to 3,807,000 bytes, and the remaining
    // fields carry the file past the size asserted below.
    r.Message += std::string(static_cast<size_t>(200 + i % 900), static_cast<char>('a' + i % 26));
    rows.push_back(std::move(r));
  }
  // Builds the expected file in memory, without the store, and refills the offsets as it goes.
  // Each offset is the size of the text before its row is added, so the first equals the header
  // length.
  auto expected = [](const std::vector<SnapshotLogEntry>& rs, std::vector<int64_t>& offsets) {
    std::string out = R"({"version":1,"sessionId":")" + kID + R"(","entryCount":)" +
                      std::to_string(rs.size()) + "}\n";
    offsets.clear();
    for (const auto& r : rs) {
      offsets.push_back(static_cast<int64_t>(out.size()));
      out += util::json::Encode(r) + "\n";
    }
    return out;
  };
  std::vector<int64_t> offsets;
  const std::string want = expected(rows, offsets);
  // Guards the test itself: a file that fitted in one or two writes would never reach the third
  // write, which is the one made to fail further down.
  ASSERT_GT(want.size(), 4u << 20);
  ASSERT_TRUE(store.writeSessionLogEntriesLocked(lock, kID, rows));
  EXPECT_EQ(ReadAll(logPath()), want);
  EXPECT_EQ(index().Offsets, offsets);
  EXPECT_EQ(all(), rows);

  FaultFS faults;
  store.setFileSystemForTest(&faults);
  std::atomic<int> writes = 0;
  faults.failWhen = [&](const std::string& op, const std::string& path) {
    // The order of the conditions matters, because the counter goes up only after operation and
    // path have matched. Writes to the index's temporary file, whose name contains
    // ".log_entries.idx.json", are not counted. Exactly the third matching write fails, when part
    // of the new content has already been written.
    return op == "write" && path.find(".log_entries.json.tmp-") != std::string::npos &&
           ++writes == 3;
  };
  // Dropping the last thousand rows changes the header count, so the new version differs from the
  // old file from its first line and cannot be mistaken for it.
  auto shorter = std::vector<SnapshotLogEntry>(rows.begin(), rows.begin() + 5000);
  auto st = store.writeSessionLogEntriesLocked(lock, kID, shorter);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("write temp file: ")) << st.error().Message();
  EXPECT_EQ(ReadAll(logPath()), want);
  EXPECT_EQ(testing::ListDir(tmp.path()).size(), 2u);  // the log file and its index

  // The same store writes the next version whole.
  faults.failWhen = nullptr;
  ASSERT_TRUE(store.writeSessionLogEntriesLocked(lock, kID, shorter));
  // Has to run before the index check that follows, since this call also replaces the offsets with
  // those of the shorter timeline.
  EXPECT_EQ(ReadAll(logPath()), expected(shorter, offsets));
  EXPECT_EQ(index().Offsets, offsets);
}

TEST_F(LogEntriesTest, AppendShiftsOffsetsWhenCountGainsADigit) {
  ASSERT_TRUE(store.writeSessionLogEntriesLocked(lock, kID, makeRows(0, 8)));
  auto idx = index();
  // The append works from the index the caller has just read, so that index must describe the file
  // as it stands.
  ASSERT_TRUE(store.appendSessionLogEntriesLocked(lock, kID, makeRows(8, 11), idx));
  EXPECT_TRUE(testing::MatchesGolden("log_entries_8_plus_3.json", ReadAll(logPath())));
  EXPECT_TRUE(testing::MatchesGolden("log_entries_8_plus_3.idx.json", ReadAll(idxPath())));
  auto after = index();
  EXPECT_EQ(after.EntryCount, 11);
  // Going from 8 to 11 rows makes the count two digits long, so the header grows from 71 to 72
  // bytes and each old row moves by one. Keeping the old offsets would make every read start one
  // byte early.
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(after.Offsets[i], idx.Offsets[i] + 1) << i;
  // Every offset points at the first byte of its row.
  std::string log = ReadAll(logPath());
  auto rows = makeRows(0, 11);
  // Compares the row's bytes together with its line feed, so an offset that is off by one or a row
  // with extra bytes after it both fail.
  for (size_t i = 0; i < 11; ++i)
    EXPECT_EQ(
        log.compare(static_cast<size_t>(after.Offsets[i]), 1 + util::json::Encode(rows[i]).size(),
                    util::json::Encode(rows[i]) + "\n"),
        0)
        << i;
  // A before of 0 stands for the end of the timeline and a limit of 0 for no limit, so this asks
  // for all 11 rows.
  auto window = store.readSessionLogEntryWindowLocked(lock, kID, 0, 0);
  ASSERT_TRUE(window) << window.error().Message();
  EXPECT_EQ(window->Rows, rows);
  // A further append without a digit change leaves the old offsets alone.
  ASSERT_TRUE(store.appendSessionLogEntriesLocked(lock, kID, makeRows(11, 12), after));
  auto third = index();
  // From 11 to 12 the count keeps two digits and the header its length, so no row moves.
  for (size_t i = 0; i < 11; ++i) EXPECT_EQ(third.Offsets[i], after.Offsets[i]);
  EXPECT_EQ(all(), makeRows(0, 12));
}

TEST_F(LogEntriesTest, AppendWithoutFileFailsAndCreatesNothing) {
  sessionLogEntriesIndex idx;
  // The missing file is reported rather than created, and the error stays recognisable as
  // not-exist, so callers can tell an absent timeline from a damaged one.
  auto st = store.appendSessionLogEntriesLocked(lock, "s2", makeRows(0, 1), idx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("session log entries sidecar missing for s2: "));
  EXPECT_TRUE(util::IsNotExist(st.error()));
  EXPECT_TRUE(testing::ListDir(tmp.path()).empty());
  EXPECT_TRUE(
      store.appendSessionLogEntriesLocked(lock, "s2", {}, idx));  // no rows: nothing touched
  // The blank id is checked with a row to append, because an append of no rows succeeds early, as
  // the call above shows.
  EXPECT_EQ(errorOf(store.appendSessionLogEntriesLocked(lock, " ", makeRows(0, 1), idx)),
            "session id is required");
}

// An append interrupted after its rows were written (here: the header rewrite fails) leaves
// uncounted rows at the end. The next append must not leave them between counted rows.
TEST_F(LogEntriesTest, AppendAfterInterruptedAppendKeepsRowsInPlace) {
  FaultFS faults;
  store.setFileSystemForTest(&faults);
  ASSERT_TRUE(store.writeSessionLogEntriesLocked(lock, kID, makeRows(0, 3)));
  auto idx = index();
  // The append's first write of a file of its own: the header rewrite's temporary file, or the
  // journal's of an append made in place.
  faults.failWhen = [](const std::string& op, const std::string& path) {
    return op == "createTemp" &&
           (path.ends_with(".log_entries.json.tmp-") || path.ends_with(".log_entries.tail.tmp-"));
  };
  // Rows 100 and 101 are unlike the rows 3 and 4 appended later, so any leftover of the
  // interrupted append would be recognisable in the results.
  auto st = store.appendSessionLogEntriesLocked(lock, kID, makeRows(100, 102), idx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("create temp log entries sidecar: "))
      << st.error().Message();
  faults.failWhen = nullptr;
  // Header and index still describe three rows; the orphans are not read.
  auto same = index();
  // The failed call must leave the index unchanged, which is what allows the retry below to use
  // it.
  EXPECT_EQ(same, idx);
  EXPECT_EQ(all(), makeRows(0, 3));

  ASSERT_TRUE(store.appendSessionLogEntriesLocked(lock, kID, makeRows(3, 5), same));
  auto expect = makeRows(0, 5);
  EXPECT_EQ(all(), expect);
  // The last two of five rows start at row 3, right where the leftovers lay, so a wrong offset
  // there would return row 100 or nothing readable.
  auto window = store.readSessionLogEntryWindowLocked(lock, kID, 0, 2);
  ASSERT_TRUE(window) << window.error().Message();
  EXPECT_EQ(window->Rows, makeRows(3, 5));
  // The file holds exactly the counted rows.
  std::string log = ReadAll(logPath());
  // One header line plus five rows makes 6 line feeds. Had the two leftover rows stayed in the
  // file, there would be 8.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 6);
}

// A range read refuses rows that do not start at their indexed offsets.
TEST_F(LogEntriesTest, RangeReadChecksEveryOffset) {
  auto rows = makeRows(0, 3);
  std::string header = R"({"version":1,"sessionId":")" + kID +
                       R"(","entryCount":3})"
                       "\n";
  std::string r0 = util::json::Encode(rows[0]) + "\n", r1 = util::json::Encode(rows[1]) + "\n",
              r2 = util::json::Encode(rows[2]) + "\n";
  // A valid row that no offset points at. It decodes without error, so it can be caught only by
  // comparing the position reached with the next offset.
  std::string orphan = util::json::Encode(makeRow(99)) + "\n";
  WriteAll(logPath(), header + r0 + r1 + orphan + r2);
  // The offset of row 2 skips the extra line, so it is larger than the end of row 1. Reading on
  // from row 1 therefore arrives at a position that is not the offset of row 2.
  int64_t o0 = header.size(), o1 = o0 + r0.size(), o2 = o1 + r1.size() + orphan.size();
  std::vector<int64_t> offsets = {o0, o1, o2};
  auto got = store.readSessionLogEntriesRangeLocked(lock, kID, offsets, 0, 3);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("decode session log entry row 2: "))
      << got.error().Message();
  // Starting at row 2 goes straight to its own offset and never meets the extra line, so the same
  // file and offsets give a good result.
  auto tail = store.readSessionLogEntriesRangeLocked(lock, kID, offsets, 2, 3);
  ASSERT_TRUE(tail) << tail.error().Message();
  EXPECT_EQ(*tail, std::vector<SnapshotLogEntry>{rows[2]});
}

// The end of a window is before, or the total of 10 when before is zero, negative or beyond it.
// The start is that end minus the limit, not below 0, and a limit of zero or less means from the
// first row. So 11 with limit 3 gives rows 7 to 9, and 2 with limit 5 gives rows 0 and 1.
TEST_F(LogEntriesTest, WindowBounds) {
  ASSERT_TRUE(store.writeSessionLogEntriesLocked(lock, kID, makeRows(0, 10)));
  struct Case {
    int64_t before, limit, wantStart, wantEnd;
  } cases[] = {{10, 3, 7, 10}, {2, 5, 0, 2},  {0, 3, 7, 10},   {11, 3, 7, 10},
               {5, 0, 0, 5},   {5, -1, 0, 5}, {-1, 20, 0, 10}, {3, 3, 0, 3}};
  for (const auto& c : cases) {
    auto w = store.readSessionLogEntryWindowLocked(lock, kID, c.before, c.limit);
    ASSERT_TRUE(w) << w.error().Message();
    EXPECT_EQ(w->Start, c.wantStart) << c.before << "/" << c.limit;
    EXPECT_EQ(w->Total, 10);
    EXPECT_EQ(w->Rows, makeRows(static_cast<int>(c.wantStart), static_cast<int>(c.wantEnd)));
  }
}

TEST_F(LogEntriesTest, RangeArgumentsAndMissingFile) {
  std::vector<int64_t> offsets = {10, 20};
  // An empty range succeeds without the file being there, so nothing needs to be opened for it.
  auto empty = store.readSessionLogEntriesRangeLocked(lock, "nofile", offsets, 1, 1);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // The bounds are checked before the file is looked for: these three calls name a session without
  // a file, yet the error is about the window. The total in the text is the number of offsets
  // passed in, not a count from disk.
  EXPECT_EQ(errorOf(store.readSessionLogEntriesRangeLocked(lock, "nofile", offsets, 0, 3)),
            "invalid session log entries window: start=0 before=3 total=2");
  EXPECT_EQ(errorOf(store.readSessionLogEntriesRangeLocked(lock, "nofile", offsets, -1, 1)),
            "invalid session log entries window: start=-1 before=1 total=2");
  EXPECT_EQ(errorOf(store.readSessionLogEntriesRangeLocked(lock, "nofile", offsets, 2, 1)),
            "invalid session log entries window: start=2 before=1 total=2");
  // With valid bounds the same call gets as far as the file and reports it missing, as a not-exist
  // error.
  auto missing = store.readSessionLogEntriesRangeLocked(lock, "nofile", offsets, 0, 1);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(util::IsNotExist(missing.error()));
  EXPECT_TRUE(
      missing.error().Message().starts_with("session log entries sidecar missing for nofile: "));
}

// Every check, with its text, as a reader meets it on disk.
TEST_F(LogEntriesTest, ChecksAndTheirTexts) {
  const std::string header1 = R"({"version":1,"sessionId":"s","entryCount":1})"
                              "\n";
  const std::string row = util::json::Encode(makeRow(0)) + "\n";
  // For the one-letter id the header is 45 bytes long, so the valid index entry reads 45. Deriving
  // it keeps the cases right if the header text changes.
  const std::string off = std::to_string(header1.size());
  // Each case breaks one thing and expects the message of that check. Several broken indexes count
  // 2 rows while the header counts 1, yet the expected text is about the index, so the index is
  // checked by itself before it is compared with the header. An owner is trimmed before it is
  // compared and printed, and a header without its line feed counts as EOF even though its JSON is
  // complete.
  struct Case {
    const char* name;
    std::string log, idx, want;
  } cases[] = {
      {"index version", header1 + row,
       R"({"version":2,"sessionId":"s","entryCount":1,"offsets":[)" + off + "]}",
       "unsupported session log entries index version: 2"},
      {"index owner", header1 + row,
       R"({"version":1,"sessionId":" other ","entryCount":1,"offsets":[)" + off + "]}",
       "session log entries index belongs to other, not s"},
      {"negative count", header1 + row,
       R"({"version":1,"sessionId":"s","entryCount":-1,"offsets":[]})",
       "session log entries index has negative count: -1"},
      {"count vs offsets", header1 + row,
       R"({"version":1,"sessionId":"s","entryCount":2,"offsets":[5]})",
       "session log entries index count mismatch: got 1 offsets, index count 2"},
      {"negative offset", header1 + row,
       R"({"version":1,"sessionId":"s","entryCount":2,"offsets":[-3,5]})",
       "session log entries index offset 0 is negative: -3"},
      {"not increasing", header1 + row,
       R"({"version":1,"sessionId":"s","entryCount":2,"offsets":[10,10]})",
       "session log entries index offset 1 is not increasing: 10 <= 10"},
      {"header version",
       R"({"version":2,"sessionId":"s","entryCount":1})"
       "\n" +
           row,
       R"({"version":1,"sessionId":"s","entryCount":1,"offsets":[)" + off + "]}",
       "unsupported session log entries sidecar version: 2"},
      {"header owner",
       R"({"version":1,"sessionId":"t","entryCount":1})"
       "\n" +
           row,
       R"({"version":1,"sessionId":"s","entryCount":1,"offsets":[)" + off + "]}",
       "session log entries sidecar belongs to t, not s"},
      {"header count",
       R"({"version":1,"sessionId":"s","entryCount":4})"
       "\n" +
           row,
       R"({"version":1,"sessionId":"s","entryCount":1,"offsets":[)" + off + "]}",
       "session log entries sidecar count mismatch: header count 4, index count 1"},
      {"header without line feed", R"({"version":1,"sessionId":"s","entryCount":1})",
       R"({"version":1,"sessionId":"s","entryCount":1,"offsets":[)" + off + "]}",
       "read session log entries sidecar header: EOF"},
      {"header garbage", "garbage\n",
       R"({"version":1,"sessionId":"s","entryCount":0,"offsets":[]})",
       "decode session log entries sidecar header: "},
      {"index garbage", header1 + row, "{\"version\":1,", "decode session log entries index: "},
      {"index empty", header1 + row, "", "decode session log entries index: "},
  };
  for (const auto& c : cases) {
    WriteAll(logPath("s"), c.log);
    WriteAll(idxPath("s"), c.idx);
    auto got = store.readSessionLogEntriesIndexLocked(lock, "s");
    ASSERT_FALSE(got) << c.name;
    // Matches the beginning only, because the decode messages go on with the parser's own text.
    EXPECT_TRUE(got.error().Message().starts_with(c.want))
        << c.name << ": " << got.error().Message();
    // Nothing readable was deleted or rewritten.
    EXPECT_EQ(ReadAll(logPath("s")), c.log) << c.name;
    EXPECT_EQ(ReadAll(idxPath("s")), c.idx) << c.name;
  }
}

TEST_F(LogEntriesTest, BadRowsOnDisk) {
  const std::string header = R"({"version":1,"sessionId":"s","entryCount":2})"
                             "\n";
  const std::string good = util::json::Encode(makeRow(0)) + "\n";
  int64_t o0 = header.size(), o1 = o0 + good.size();
  // The offsets go straight to the range read and no index file is written, so these cases concern
  // the rows alone. Both offsets are correct; just the content at the second one is bad.
  std::vector<int64_t> offsets = {o0, o1};
  // Two kinds of failure are kept apart. A whole line that does not decode names the row, while a
  // blank line, the end of the file or a line without its line feed means the rows ended early.
  // That last one is why complete JSON is still refused: without the line feed the row may have
  // been cut.
  struct Case {
    const char* name;
    std::string body, want;
  } cases[] = {
      {"garbage row", good + "{not json\n", "decode session log entry row 1: "},
      {"blank row", good + "   \n", "session log entries sidecar ended at row 1 before expected 2"},
      {"cut short", good, "session log entries sidecar ended at row 1 before expected 2"},
      {"last row without line feed", good + "{\"kind\":\"user\"}",
       "session log entries sidecar ended at row 1 before expected 2"},
      {"wrong type", good + "{\"kind\":5}\n", "decode session log entry row 1: "},
  };
  for (const auto& c : cases) {
    WriteAll(logPath("s"), header + c.body);
    auto got = store.readSessionLogEntriesRangeLocked(lock, "s", offsets, 0, 2);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Message().starts_with(c.want))
        << c.name << ": " << got.error().Message();
  }
  // A row line longer than the 4096-byte buffer is read whole.
  SnapshotLogEntry big = makeRow(0);
  big.Message = std::string(20000, 'x');
  // The long row stands between two short ones, so the read must also resume at the right place
  // after it.
  ASSERT_TRUE(store.writeSessionLogEntriesLocked(lock, "big", {makeRow(1), big, makeRow(2)}));
  EXPECT_EQ(all("big"), (std::vector<SnapshotLogEntry>{makeRow(1), big, makeRow(2)}));
}

TEST_F(LogEntriesTest, LegacyConversion) {
  auto rows = makeRows(0, 2);
  // The older layout is a single JSON object holding all rows, with no index beside it.
  sessionLogEntriesSidecar legacy;
  legacy.SessionID = "s";
  legacy.EntryCount = 2;
  legacy.LogEntries = rows;
  WriteAll(logPath("s"), util::json::Encode(legacy));
  // Merely reading the index converts the file: the log is rewritten as a header with one line per
  // row, and the index comes out with an offset for each.
  auto idx = index("s");
  EXPECT_EQ(idx.Offsets.size(), 2u);
  std::string log = ReadAll(logPath("s"));
  // Two rows and the header give 3 lines, so the single-object form is gone from disk.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3);
  EXPECT_TRUE(log.starts_with(R"({"version":1,"sessionId":"s","entryCount":2})"
                              "\n"));
  EXPECT_EQ(all("s"), rows);

  // entryCount 0 accepts any number of rows (adjacent duplicates removed).
  legacy.SessionID = "t";
  legacy.EntryCount = 0;
  // Three stored entries come back as two. A nonzero count has to match the entries instead, as
  // the next test shows with 3 against 2.
  legacy.LogEntries = {rows[0], rows[0], rows[1]};
  WriteAll(logPath("t"), util::json::Encode(legacy));
  EXPECT_EQ(all("t"), rows);
}

TEST_F(LogEntriesTest, LegacyFailures) {
  sessionLogEntriesSidecar legacy;
  legacy.SessionID = "s";
  legacy.EntryCount = 3;
  legacy.LogEntries = makeRows(0, 2);
  struct Case {
    const char* name;
    std::string content, want;
    bool notExist;
  } cases[] = {
      {"count", util::json::Encode(legacy),
       "session log entries sidecar count mismatch: got 2 entries, sidecar count 3", false},
      {"owner", R"({"sessionId":" other ","entryCount":0})",
       "session log entries sidecar belongs to other, not s", false},
      {"empty", "", "session log entries sidecar is empty", false},
      {"blank", " \n\t", "session log entries sidecar is empty", false},
      {"list", "[1,2]", "", true},
      {"garbage object", "{\"sessionId\":", "decode legacy session log entries sidecar: ", false},
      {"current layout with rows and no index",
       R"({"version":1,"sessionId":"s","entryCount":1})"
       "\n" +
           util::json::Encode(makeRow(0)) + "\n",
       "decode legacy session log entries sidecar: ", false},
  };
  for (const auto& c : cases) {
    WriteAll(logPath("s"), c.content);
    // With an index present the file would be read as the current layout, and the older one would
    // not be tried.
    std::remove(idxPath("s").c_str());
    auto got = store.readSessionLogEntriesIndexLocked(lock, "s");
    ASSERT_FALSE(got) << c.name;
    // A JSON list is the one content here reported as not-exist; the others are errors about a
    // file that is there.
    EXPECT_EQ(util::IsNotExist(got.error()), c.notExist) << c.name;
    EXPECT_TRUE(got.error().Message().starts_with(c.want))
        << c.name << ": " << got.error().Message();
    // A failed conversion must leave the input byte for byte and create no index, or the content
    // could not be examined or converted later.
    EXPECT_EQ(ReadAll(logPath("s")), c.content) << c.name;
    EXPECT_FALSE(Exists(idxPath("s"))) << c.name;
  }
  // A header-only current-layout file without index converts by itself.
  WriteAll(logPath("s"), "{\"version\":1,\"sessionId\":\"s\",\"entryCount\":0}\n");
  // A header alone is one complete JSON object with a count of 0, so it passes as the older layout
  // with no rows. With rows after it, as in the last case above, the text is no longer a single
  // object and decoding fails.
  EXPECT_EQ(index("s").EntryCount, 0);
}

// The first argument is the last row already stored, or nothing for an empty timeline. A row is
// dropped when it equals the one before it, so a, a, b, b, a becomes a, b, a: the final a stays
// because its neighbour differs. Stored a followed by a, a leaves nothing to append.
TEST_F(LogEntriesTest, AppendDedupe) {
  auto a = makeRow(0), b = makeRow(1), c = makeRow(2);
  EXPECT_TRUE(dedupeAppendLogEntries(a, {}).empty());
  EXPECT_EQ(dedupeAppendLogEntries(a, {a, b, c}), (std::vector<SnapshotLogEntry>{b, c}));
  EXPECT_TRUE(dedupeAppendLogEntries(a, {a, a}).empty());
  EXPECT_EQ(dedupeAppendLogEntries(std::nullopt, {a, a, b, b, a}),
            (std::vector<SnapshotLogEntry>{a, b, a}));
}

TEST_F(LogEntriesTest, LastRow) {
  ASSERT_TRUE(store.writeSessionLogEntriesLocked(lock, kID, makeRows(0, 4)));
  auto idx = index();
  auto last = store.readLastSessionLogEntryLocked(lock, kID, idx);
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, makeRow(3));
  // The index now counts 3 rows but still carries 4 offsets. It contradicts itself, so no row is
  // returned rather than a guess between row 2 and row 3.
  idx.EntryCount = 3;
  EXPECT_FALSE(store.readLastSessionLogEntryLocked(lock, kID, idx));
  sessionLogEntriesIndex none;
  EXPECT_FALSE(store.readLastSessionLogEntryLocked(lock, kID, none));
}

TEST_F(LogEntriesTest, WindowRebuildsFromRecordFile) {
  // Here the rows sit in the session's record file and there is no log file yet. The window read
  // moves them: it writes the log file and removes the rows from the record, so they are not
  // stored twice.
  SessionRecord legacy;
  legacy.Summary.ID = "s";
  legacy.Projection.LogEntries = makeRows(0, 5);
  WriteAll(tmp.File("s.json"), util::json::Encode(legacy));
  auto w = store.readSessionLogEntryWindowLocked(lock, "s", 0, 2);
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(w->Rows, makeRows(3, 5));
  EXPECT_EQ(w->Total, 5);
  EXPECT_TRUE(Exists(logPath("s")));
  EXPECT_EQ(ReadAll(tmp.File("s.json")).find("logEntries"), std::string::npos);

  SessionRecord counted;
  counted.Summary.ID = "c";
  // The record claims 3 entries but holds none. Building a file from it would turn lost rows into
  // an empty timeline, so the read reports the log as missing and creates nothing.
  counted.Summary.EntryCount = 3;
  WriteAll(tmp.File("c.json"), util::json::Encode(counted));
  auto miss = store.readSessionLogEntryWindowLocked(lock, "c", 0, 2);
  ASSERT_FALSE(miss);
  EXPECT_TRUE(util::IsNotExist(miss.error()));
  EXPECT_TRUE(miss.error().Message().starts_with("session log entries sidecar missing for c: "));
  EXPECT_FALSE(Exists(logPath("c")));

  // An index whose log-entries file is gone is rebuilt from the record.
  std::remove(logPath("s").c_str());
  // The first read took the rows out of the record, so they are put back here. The index of the
  // earlier log file is still on disk and must not be believed without it.
  SessionRecord withRows = legacy;
  WriteAll(tmp.File("s.json"), util::json::Encode(withRows));
  auto again = store.readSessionLogEntryWindowLocked(lock, "s", 0, 0);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->Rows, makeRows(0, 5));
}

// A process killed between the two writes of a full write or of an append leaves an index that
// decodes but describes another version of the log-entries file. Reads then rebuild the index
// from the file's own rows (with a WARN line) instead of failing or returning other rows.
TEST_F(LogEntriesTest, IndexOfAnotherFileVersionIsRebuiltFromTheFile) {
  // When the counts differ, as with 8 against 11, the header gives the old index away. With 4 rows
  // replaced by 4 others the counts agree, and the mismatch shows only where the offsets meet the
  // rows. In the last case one uncounted row follows the three counted ones, and the rebuild must
  // not take it in.
  struct Case {
    const char* name;
    std::vector<SnapshotLogEntry> first;
    // Changes the files after the first full write; the old index is put back afterwards.
    std::function<void()> change;
    std::vector<SnapshotLogEntry> want;
  } cases[] = {
      {"append killed before the index was replaced", makeRows(0, 8),
       [&] {
         ASSERT_TRUE(store.appendSessionLogEntriesLocked(lock, kID, makeRows(8, 11), index()));
       },
       makeRows(0, 11)},
      {"full write killed between its renames, another count", makeRows(0, 5),
       [&] { ASSERT_TRUE(store.writeSessionLogEntriesLocked(lock, kID, makeRows(10, 18))); },
       makeRows(10, 18)},
      {"full write killed between its renames, the same count", makeRows(0, 4),
       [&] { ASSERT_TRUE(store.writeSessionLogEntriesLocked(lock, kID, makeRows(6, 10))); },
       makeRows(6, 10)},
      {"append killed before the header was rewritten", makeRows(0, 3),
       [&] { WriteAll(logPath(), ReadAll(logPath()) + util::json::Encode(makeRow(3)) + "\n"); },
       makeRows(0, 3)},
  };
  quarvel::testing::LogCapture captured;
  // One case per call, so that a failed assertion ends only its own case.
  auto check = [&](const Case& c) {
    SCOPED_TRACE(c.name);
    // Drops the lines of earlier cases, so the warning looked for below must come from this one.
    captured.Clear();
    ASSERT_TRUE(store.writeSessionLogEntriesLocked(lock, kID, c.first));
    // Saved before the change and written back after it, because the change replaces the index as
    // well. This reproduces the state left when the second of the two writes never happened.
    const std::string oldIndex = ReadAll(idxPath());
    c.change();
    WriteAll(idxPath(), oldIndex);
    FileStore fresh(tmp.path());  // nothing remembered from the writes
    // Asks for just the last row, so the mismatch must be noticed even when a small part of the
    // file is read. Jumping to the old offset could otherwise return another row.
    auto last = fresh.readSessionLogEntryWindowLocked(lock, kID, 0, 1);
    ASSERT_TRUE(last) << errorOf(last);
    ASSERT_EQ(last->Rows.size(), 1u);
    EXPECT_EQ(last->Rows[0], c.want.back());
    EXPECT_EQ(last->Total, static_cast<int64_t>(c.want.size()));
    auto rows = fresh.readAllSessionLogEntriesIfAvailableLocked(lock, kID);
    ASSERT_TRUE(rows) << errorOf(rows);
    EXPECT_EQ(*rows, c.want);
    const std::string logged = captured.Text();
    EXPECT_NE(logged.find("[WARN][store] rebuilt log entries index of session " + kID),
              std::string::npos)
        << logged;
    // Both files are as a full write of those rows makes them.
    const std::string log = ReadAll(logPath()), idx = ReadAll(idxPath());
    // This write replaces both files, which is why the rebuilt bytes were read first. Equal bytes
    // also prove that uncounted rows are gone from the log.
    ASSERT_TRUE(store.writeSessionLogEntriesLocked(lock, kID, c.want));
    EXPECT_EQ(log, ReadAll(logPath()));
    EXPECT_EQ(idx, ReadAll(idxPath()));
  };
  for (const auto& c : cases) check(c);
}

// A log-entries file cut short inside its counted rows: windows before the cut are served, a
// window that reaches the cut fails there, and neither file is rewritten.
TEST_F(LogEntriesTest, FileCutShortServesTheRowsBeforeTheCut) {
  const auto rows = makeRows(0, 10);
  ASSERT_TRUE(store.writeSessionLogEntriesLocked(lock, kID, rows));
  const std::string log = ReadAll(logPath());
  const std::string idx = ReadAll(idxPath());
  const sessionLogEntriesIndex counted = index();
  const auto& offsets = counted.Offsets;
  // Gives the byte where a row starts, so that cuts can be placed relative to rows instead of at
  // fixed numbers.
  auto at = [&](int row) { return static_cast<size_t>(offsets[static_cast<size_t>(row)]); };
  // A cut exactly where a row starts leaves the earlier rows whole and that row absent. Removing
  // just the final line feed makes row 9 incomplete, although its JSON is all there.
  struct Case {
    const char* name;
    size_t size;  // bytes kept
    int cutRow;   // the first row that is not whole
  } cases[] = {
      {"inside a middle row", at(6) + 5, 6},
      {"where a middle row starts", at(6), 6},
      {"where the last row starts", at(9), 9},
      {"inside the last row", at(9) + 7, 9},
      {"before the last row's line feed", log.size() - 1, 9},
      {"right after the header", at(0), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAll(logPath(), log.substr(0, c.size));
    WriteAll(idxPath(), idx);
    FileStore fresh(tmp.path());
    struct Window {
      int64_t before, limit;
      int from, to;  // rows served, or from = -1 when the read fails
      int failRow;
    };
    // The first window covers all rows and fails at the cut. The second wants the last row alone
    // and goes directly to row 9, so it names row 9 wherever the cut is.
    std::vector<Window> windows = {{10, 0, -1, -1, c.cutRow}, {0, 1, -1, -1, 9}};
    // This window ends right at the cut, so for a cut in row 6 it serves rows 3 to 5. With the cut
    // at row 0 there is nothing to serve, and a before of 0 would mean the end of the timeline.
    if (c.cutRow > 0) windows.push_back({c.cutRow, 3, std::max(0, c.cutRow - 3), c.cutRow, 0});
    if (c.cutRow > 1) windows.push_back({1, 5, 0, 1, 0});
    for (const auto& w : windows) {
      auto got = fresh.readSessionLogEntryWindowLocked(lock, kID, w.before, w.limit);
      if (w.from < 0) {
        ASSERT_FALSE(got) << "before=" << w.before;
        EXPECT_EQ(got.error().Message(),
                  fmt::format("session log entries sidecar ended at row {} before expected {}",
                              w.failRow, w.before > 0 ? w.before : 10));
        continue;
      }
      ASSERT_TRUE(got) << "before=" << w.before << ": " << errorOf(got);
      EXPECT_EQ(got->Rows, makeRows(w.from, w.to));
      EXPECT_EQ(got->Start, w.from);
      // The total remains the indexed 10: the shorter file is not taken for a newer version with
      // fewer rows.
      EXPECT_EQ(got->Total, 10);
    }
    auto whole = fresh.readAllSessionLogEntriesIfAvailableLocked(lock, kID);
    ASSERT_FALSE(whole);
    EXPECT_EQ(
        whole.error().Message(),
        fmt::format("session log entries sidecar ended at row {} before expected 10", c.cutRow));
    // An append cannot put rows behind the cut either.
    EXPECT_FALSE(fresh.appendSessionLogEntriesLocked(lock, kID, makeRows(10, 11), counted));
    EXPECT_EQ(ReadAll(logPath()), log.substr(0, c.size));
    EXPECT_EQ(ReadAll(idxPath()), idx);
  }
}

// Damaged files never crash a reader and are never rewritten while an index describes them.
TEST_F(LogEntriesTest, DamagedFilesFailCleanly) {
  ASSERT_TRUE(store.writeSessionLogEntriesLocked(lock, kID, makeRows(0, 6)));
  const std::string log = ReadAll(logPath());
  const std::string idx = ReadAll(idxPath());
  std::vector<std::string> damaged;
  // Steps of 29 bytes put the cuts at varying places in header and rows. The first cut, at 0,
  // gives an empty file.
  for (size_t cut = 0; cut < log.size(); cut += 29) damaged.push_back(log.substr(0, cut));
  for (size_t at = 0; at < log.size(); at += 31) {
    std::string flipped = log;
    // XOR with a nonzero value changes the byte in every case. A line feed, 0x0A, becomes 0x50,
    // the letter P, which joins two lines into one.
    flipped[at] = static_cast<char>(flipped[at] ^ 0x5A);
    damaged.push_back(flipped);
  }
  damaged.push_back(std::string(200, '\0'));
  damaged.push_back("\xff\xfe garbage\n\n\n");
  // The results of the reads are ignored on purpose, since a changed letter inside a message can
  // still decode. What must hold for each content is that the calls return and both files keep
  // their bytes.
  for (const auto& content : damaged) {
    WriteAll(logPath(), content);
    WriteAll(idxPath(), idx);
    (void)store.readSessionLogEntriesIndexLocked(lock, kID);
    (void)store.readAllSessionLogEntriesIfAvailableLocked(lock, kID);
    (void)store.readSessionLogEntryWindowLocked(lock, kID, 0, 3);
    EXPECT_EQ(ReadAll(logPath()), content);
    EXPECT_EQ(ReadAll(idxPath()), idx);
  }
}

// A remembered index is used only while its file is unchanged.
TEST_F(LogEntriesTest, IndexChangedByAnotherWriterIsReadAgain) {
  ASSERT_TRUE(store.writeSessionLogEntriesLocked(lock, kID, makeRows(0, 3)));
  EXPECT_EQ(all(), makeRows(0, 3));
  // A second store on the same directory stands in for another process. The first store has
  // already read 3 rows and hears nothing of this write, so it can find the 5 rows only by looking
  // at the files again.
  FileStore other(tmp.path());
  ASSERT_TRUE(other.writeSessionLogEntriesLocked(lock, kID, makeRows(0, 5)));
  EXPECT_EQ(all(), makeRows(0, 5));
  std::remove(idxPath().c_str());
  std::remove(logPath().c_str());
  // With both files removed, the index remembered from the last read must not be handed out; the
  // answer is not-exist.
  auto gone = store.readSessionLogEntriesIndexLocked(lock, kID);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(util::IsNotExist(gone.error()));
}

TEST_F(LogEntriesTest, IdsThatAreNoFileNamesReadAsMissing) {
  // A real session s1 is there so that an id which wrongly resolved to its files would read
  // successfully and be noticed.
  ASSERT_TRUE(store.writeSessionLogEntriesLocked(lock, "s1", makeRows(0, 1)));
  // The explicit length 3 keeps the zero byte in the id. A system call that takes a C string would
  // stop at that byte and see plain "s1", the session that exists.
  for (std::string id : {std::string("s1\0", 3), std::string("../s1"), std::string("a/b"),
                         std::string(".."), std::string("index"), std::string("s1.terminal")}) {
    auto idx = store.readSessionLogEntriesIndexLocked(lock, id);
    ASSERT_FALSE(idx);
    EXPECT_TRUE(util::IsNotExist(idx.error()));
    EXPECT_FALSE(store.writeSessionLogEntriesLocked(lock, id, makeRows(0, 1)));
    sessionLogEntriesIndex none;
    auto st = store.appendSessionLogEntriesLocked(lock, id, makeRows(0, 1), none);
    ASSERT_FALSE(st);
    EXPECT_TRUE(util::IsNotExist(st.error()));
  }
  // The two files of s1 are still the only entries, so none of the refused writes and appends left
  // anything in the directory.
  EXPECT_EQ(testing::ListDir(tmp.path()),
            (std::vector<std::string>{"s1.log_entries.idx.json", "s1.log_entries.json"}));
}

}  // namespace
}  // namespace quarvel::data
