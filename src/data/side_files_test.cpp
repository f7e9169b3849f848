/*
 * Checks the side-file code at two levels: first the plain functions on values built in memory,
 * then the locked operations on real files in the fixture's store. The plain tests mostly run
 * tables of inputs and expected results and need no store. The file tests create a session or
 * write its record by hand, damage or remove side files, call a Locked function with the fixture's
 * lock, and compare the returned value and often the bytes left on disk. Error texts are compared
 * whole, so a reworded message fails here.
 */
#include "data/side_files.h"

#include <gtest/gtest.h>

#include "data/session_store_fixture.h"

namespace quarvel::data {
namespace {

using testing::ErrorText;
using testing::Exists;
using testing::ReadAll;
using testing::StoreTest;
using testing::WriteAll;

// Offsets are bytes, and an end that cuts a character normally moves back. In euro the three-byte
// character fills bytes 1 to 3: start 0 with limit 3 would end at 3, so the end drops to 1. Start
// 1 with limit 1 cannot drop back without returning nothing, so the end goes forward to 4; a
// reader that continues from the returned end would otherwise never advance.
TEST(TerminalRangeBounds, Table) {
  const std::string three = "a\xC3\xA9";  // one-byte then two-byte character
  const std::string euro = "x\xE2\x82\xACy";
  struct Case {
    std::string content;
    int64_t start, limit, wantStart, wantEnd;
  } cases[] = {
      {three, 1, 1, 1, 3},    // the whole character that begins at start
      {three, 2, 1, 3, 3},    // start moved past the continuation byte, to the end
      {three, 0, 0, 0, 3},    // limit 0 means the default
      {three, -10, 2, 0, 1},  // negative start is 0; the end backs off the cut character
      {three, 99, 5, 3, 3},   // beyond the text: empty at the end
      {euro, 1, 1, 1, 4},     // limit 1 at a three-byte character returns it whole
      {euro, 0, 3, 0, 1},     // a limit ending inside a character ends before it
      {std::string("\xFF\xFE"), 0, 1, 0, 1},  // an invalid byte counts as one
  };
  for (const auto& c : cases) {
    auto [s, e] = terminalRangeBounds(c.content, c.start, c.limit);
    EXPECT_EQ(s, c.wantStart) << c.start << "/" << c.limit;
    EXPECT_EQ(e, c.wantEnd) << c.start << "/" << c.limit;
    // A shared text split after each byte gives the same bounds.
    util::SharedText split;
    // The copy takes a byte of its own at the shared end before split grows, which keeps split
    // from extending the same piece. Without this the text could stay in one piece and characters
    // lying across piece borders would go untested.
    for (char ch : c.content) {
      util::SharedText other = split;
      other.append("-");
      split.append(std::string_view(&ch, 1));
    }
    EXPECT_EQ(terminalTextRangeBounds(split, c.start, c.limit), std::pair(s, e)) << c.start;
  }
  // The text is longer than the 2,000,000 bytes asked for, so only the cap of 524,288 can decide
  // the first length. It is plain ASCII, so no boundary shifts the end: the second call covers
  // exactly 10 to 65,546.
  std::string big(3'000'000, 'z');
  auto [s, e] = terminalRangeBounds(big, 0, 2'000'000);
  EXPECT_EQ(e - s, kTerminalRangeMaxLimit);
  std::tie(s, e) = terminalRangeBounds(big, 10, -1);
  EXPECT_EQ(e - s, kTerminalRangeDefaultLimit);
}

// Blanks are dropped around a name but not inside it, and the error quotes the name with escapes,
// so a real tab appears as a backslash and a t.
TEST(NormalizeTerminalStream, Table) {
  struct Case {
    std::string in, want, err;
  } cases[] = {
      {"", "stdout", ""},
      {"  ", "stdout", ""},
      {" StdErr ", "stderr", ""},
      {"STDOUT", "stdout", ""},
      {"stdin", "", "unsupported terminal stream \"stdin\""},
      {"a\tb", "", "unsupported terminal stream \"a\\tb\""},
  };
  for (const auto& c : cases) {
    auto got = normalizeTerminalStream(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_EQ(ErrorText(got), c.err);
    }
  }
}

// Separates a missing file from a bad one. Version 0 with a blank id is what an empty object
// decodes to, and it alone gives the not-exist error that allows a rebuild; version 0 beside a
// real id is an unsupported version.
TEST(ValidateSessionSidecar, Table) {
  // The id from the file is compared without its surrounding blanks.
  EXPECT_TRUE(validateSessionSidecar("s1", 1, " s1 ", "diff"));
  auto missing = validateSessionSidecar("s1", 0, "  ", "context");
  EXPECT_EQ(ErrorText(missing), "session context sidecar missing for s1: file does not exist");
  EXPECT_TRUE(util::IsNotExist(missing.error()));
  EXPECT_EQ(ErrorText(validateSessionSidecar("s1", 1, "s2", "runtime metadata")),
            "session runtime metadata sidecar belongs to s2, not s1");
  EXPECT_EQ(ErrorText(validateSessionSidecar("s1", 2, "s1", "diff")),
            "unsupported session diff sidecar version: 2");
  auto zeroWithID = validateSessionSidecar("s1", 0, "s1", "terminal");
  EXPECT_EQ(ErrorText(zeroWithID), "unsupported session terminal sidecar version: 0");
  EXPECT_FALSE(util::IsNotExist(zeroWithID.error()));
}

// Used tokens are held between 0 and the limit: 150 of 100 becomes 100 and -5 becomes 0. A limit
// of 0 leaves no room, so 500 becomes 0 too.
TEST(ApplyRuntimeMeta, UsageClampAndCatalogDefaults) {
  struct Case {
    int64_t used, limit, wantUsed, wantLimit;
  } cases[] = {{500, 0, 0, 0}, {-5, 100, 0, 100}, {150, 100, 100, 100}, {40, 100, 40, 100}};
  for (const auto& c : cases) {
    sessionRuntimeMetaSidecar meta;
    meta.ContextWindowUsage = {c.used, c.limit};
    ProjectionSnapshot p;
    // Set beforehand so that the check below can tell a cleared step from one that was never
    // there.
    p.CurrentStep = SnapshotContext{};
    applyRuntimeMetaSidecarToProjection(p, meta);
    EXPECT_EQ(p.ContextWindowUsage.TokensUsed, c.wantUsed);
    EXPECT_EQ(p.ContextWindowUsage.TokenLimit, c.wantLimit);
    EXPECT_FALSE(p.CurrentStep.has_value()) << "a file without a step clears it";
    // Both catalog entries start as the same default value, so the two different domains can only
    // be filled in while applying.
    EXPECT_EQ(p.SkillCatalogMeta.Domain, "skill");
    EXPECT_EQ(p.MemoryCatalogMeta.Domain, "memory");
    EXPECT_EQ(p.MemoryCatalogMeta.SourceOfTruth, "claude");
    EXPECT_EQ(p.MemoryCatalogMeta.SyncState, "idle");
  }
}

// The record has no log rows, so the count of 7 comes from the summary. The stdout length is 3
// because the accented letter takes two bytes in UTF-8.
TEST(SideFileFormat, RuntimeMetaCountsAndEmptyFiles) {
  SessionRecord r;
  r.Summary.ID = "s1";
  r.Summary.EntryCount = 7;
  r.Projection.Diffs = {testing::Diff("a"), testing::Diff("b")};
  r.Projection.RawTerminalByStream = {{"stdout", "h\xC3\xA9"}, {"stderr", "x"}};
  auto sc = sidecarsFromRecord(r);
  EXPECT_EQ(util::json::Encode(sc.RuntimeMeta.Counts),
            R"({"LogEntryCount":7,"DiffCount":2,"TerminalExecutionCount":0,)"
            R"("TerminalStdoutLength":3,"TerminalStderrLength":1})");
  // An empty list is left out, while a false "enabled" is still written because its field lacks
  // kOmitEmpty.
  EXPECT_EQ(util::json::Encode(sc.Permission), R"({"version":1,"sessionId":"s1","enabled":false})");
  EXPECT_EQ(util::json::Encode(sc.TerminalExecution), R"({"version":1,"sessionId":"s1"})");
  EXPECT_EQ(projectionCounts(-3, {}).LogEntryCount, 0);
}

class SideFilesTest : public StoreTest {};

TEST_F(SideFilesTest, EmptyObjectIsRebuiltFromTheRecordFile) {
  ProjectionSnapshot p;
  p.LogEntries = testing::UserRows(3);
  p.Diffs = {testing::Diff("d1")};
  p.SessionContext.EnabledSkillNames = {"review"};
  auto s = CreateWith(p);
  // An empty object is valid JSON but holds neither version nor id, so each of these files counts
  // as missing.
  for (const char* suffix : {".runtime_meta.json", ".context.json", ".diffs.json"})
    WriteAll(File(s.ID, suffix), "{}");
  auto all = readSessionProjectionSidecarsLocked(*store, lock, s.ID);
  ASSERT_TRUE(all) << ErrorText(all);
  EXPECT_EQ(all->RuntimeMeta.Counts.LogEntryCount, 3) << "the stored count, not 0";
  EXPECT_TRUE(all->Diff.Diffs.empty()) << "diffs live only in their own file";
  EXPECT_EQ(all->Context.SessionContext.EnabledSkillNames, std::vector<std::string>{"review"});
  // Read from disk rather than from the result, to show that the rebuild was stored. Even with no
  // diffs the file must carry its version and id, or the next read would take it as missing again.
  auto onDisk = util::json::Decode<sessionDiffSidecar>(ReadAll(File(s.ID, ".diffs.json")));
  ASSERT_TRUE(onDisk);
  EXPECT_EQ(onDisk->Version, 1);
  EXPECT_EQ(onDisk->SessionID, s.ID);
}

// Unlike an empty object, these files must not be replaced, since a rebuild would destroy what
// they hold. The diffs row has both a wrong version and a wrong id and expects the version error,
// so the version is checked first. A file of zero bytes exists, so it fails to decode instead of
// counting as missing.
TEST_F(SideFilesTest, BrokenFilesFailWithoutRebuild) {
  auto s = Create();
  struct Case {
    const char* suffix;
    std::string content;
    std::string want;
  } cases[] = {
      {".diffs.json", R"({"version":2,"sessionId":"x"})",
       "unsupported session diff sidecar version: 2"},
      {".runtime_meta.json", R"({"version":1,"sessionId":"other"})",
       "session runtime metadata sidecar belongs to other, not " + s.ID},
      {".terminal.json", "", "decode session terminal sidecar: empty file"},
  };
  for (const auto& c : cases) {
    WriteAll(File(s.ID, c.suffix), c.content);
    auto got = readSessionProjectionSidecarsLocked(*store, lock, s.ID);
    EXPECT_EQ(ErrorText(got), c.want);
    EXPECT_EQ(ReadAll(File(s.ID, c.suffix)), c.content) << "left as it is";
    // Puts good files back before the next row. The read covers all six, so damage left over from
    // this row could be reported in place of the next one's.
    auto good = sidecarsFromRecord(*store->readSessionWithoutLogEntriesLocked(lock, s.ID));
    ASSERT_TRUE(writeProjectionSidecarsLocked(*store, lock, s.ID, good));
  }
}

// The reader adds an absent stream as empty text, so callers find both keys even when the file
// names one stream or, as in the second half, has no stream map.
TEST_F(SideFilesTest, TerminalFileReadsBothStreams) {
  auto s = Create();
  WriteAll(File(s.ID, ".terminal.json"),
           R"({"version":1,"sessionId":")" + s.ID + R"(","rawTerminalByStream":{"stdout":"x"}})");
  auto t = readSessionTerminalSidecarLocked(*store, lock, s.ID);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->RawTerminalByStream,
            (std::map<std::string, util::SharedText>{{"stderr", ""}, {"stdout", "x"}}));
  WriteAll(File(s.ID, ".terminal.json"), R"({"version":1,"sessionId":")" + s.ID + R"("})");
  t = readSessionTerminalSidecarLocked(*store, lock, s.ID);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->RawTerminalByStream.size(), 2u);
}

TEST_F(SideFilesTest, LegacyRecordGetsItsDiffsAndTerminalFiles) {
  const std::string id = "session-42";
  // Written by hand so that the session starts with a record file alone, its diffs and terminal
  // text still inside the projection.
  WriteAll(dir.File(id + ".json"),
           R"({"summary":{"id":"session-42","title":"old","createdAt":"2026-03-01T10:00:00Z",)"
           R"("updatedAt":"2026-03-01T10:00:00Z"},"projection":{"diffs":[{"contextId":"c1",)"
           R"("path":"a.go"}],"rawTerminalByStream":{"stdout":"built"}}})");
  // The fallback passed here is empty, so the diff found can only come from decoding the record
  // file itself.
  auto diffs = readOrRebuildSessionDiffSidecarLocked(*store, lock, id, {});
  ASSERT_TRUE(diffs) << ErrorText(diffs);
  ASSERT_EQ(diffs->Diffs.size(), 1u);
  EXPECT_EQ(diffs->Diffs[0].ContextID, "c1");
  auto term = readOrRebuildSessionTerminalSidecarLocked(*store, lock, id, {});
  ASSERT_TRUE(term);
  EXPECT_EQ(term->RawTerminalByStream["stdout"], "built");
  EXPECT_TRUE(Exists(dir.File(id + ".diffs.json")));
  EXPECT_TRUE(Exists(dir.File(id + ".terminal.json")));
}

// The count is changed inside an existing file, which Create provides. Once that file is gone the
// update does not rebuild it but returns not-exist, which a caller can tell from other failures.
TEST_F(SideFilesTest, CountUpdateNeedsTheRuntimeMetaFile) {
  auto s = Create();
  ASSERT_TRUE(updateRuntimeMetaCountLocked(*store, lock, s.ID, 12));
  EXPECT_EQ(readSessionRuntimeMetaSidecarLocked(*store, lock, s.ID)->Counts.LogEntryCount, 12);
  std::filesystem::remove(File(s.ID, ".runtime_meta.json"));
  auto st = updateRuntimeMetaCountLocked(*store, lock, s.ID, 13);
  ASSERT_FALSE(st);
  EXPECT_TRUE(util::IsNotExist(st.error()));
}

}  // namespace
}  // namespace quarvel::data
