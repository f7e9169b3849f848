/*
 * Exercises the store's file layer against a real temporary folder, reading the resulting files
 * back as text as well as through the store. Most cases start from one richly filled record,
 * written either through the store or encoded directly to imitate a legacy file with its rows
 * embedded. The tests then check what a light read, a full read and a record-only write keep, move
 * or drop. Failure cases assert the error prefix, whether it counts as "not exist", and in several
 * places that the files on disk were left untouched. A fault-injecting file system stands in where
 * a real disk would not fail on demand.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "data/file_store.h"
#include "data/test_dir.h"
#include "data/test_fs.h"
#include "data/test_lock.h"
#include "util/json.h"

namespace quarvel::data {
namespace {

using testing::Exists;
using testing::FaultFS;
using testing::ListDir;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

// Fills keys the record file keeps and keys that live elsewhere, so a test can see on which side
// of the split each one lands. The id is used for both the summary and the controller.
SessionRecord fullRecord(const std::string& id) {
  SessionRecord r;
  r.Summary.ID = id;
  // Non-ASCII text, so the golden files also pin how such characters are encoded.
  r.Summary.Title = "修复登录页";
  // The uneven nanoseconds would expose a time format that cuts the fraction short; the update
  // time has a fraction ending in zeros and AckedAt has none.
  r.Summary.CreatedAt = Time::Unix(1772352000, 799669385);
  r.Summary.UpdatedAt = Time::Unix(1772355600, 120000000);
  // Matches the two rows below. Tests that clear or resize the rows leave this at 2 unless they
  // set it, which matters to readSessionLocked.
  r.Summary.EntryCount = 2;
  r.Summary.Runtime.Engine = "claude";
  r.Summary.Runtime.Source = "quarvel";
  r.Summary.ClaudeSessionUUID = "83571c83-448b-48da-bc31-40561ec9cc4c";
  auto& p = r.Projection;
  p.LogEntries.resize(2);
  p.LogEntries[0].Kind = "user";
  p.LogEntries[0].Message = "fix the login page";
  p.LogEntries[1].Kind = "markdown";
  p.LogEntries[1].Message = "Done";
  p.Diffs.resize(1);
  p.Diffs[0].ContextID = "src/app.ts";
  p.CurrentDiff = p.Diffs[0];
  p.ReviewGroups.resize(1);
  p.ReviewGroups[0].ID = "g1";
  p.ActiveReviewGroup = p.ReviewGroups[0];
  // One stream has text and the other is present but empty, so losing an empty stream would show
  // up in a comparison.
  p.RawTerminalByStream = {{"stdout", "ok\n"}, {"stderr", ""}};
  p.TerminalExecutions.resize(1);
  p.TerminalExecutions[0].ExecutionID = "exec-1";
  p.TerminalExecutions[0].ExitCode = 0;
  p.CurrentStep = SnapshotContext{};
  p.CurrentStep->ID = "step:1";
  p.Controller.SessionID = id;
  p.Controller.State = "IDLE";
  p.Runtime.CWD = "/home/dev/src";
  p.ContextWindowUsage = {100, 200000};
  p.SessionContext.EnabledSkillNames = {"code-review"};
  p.SessionContext.Configured = true;
  p.SessionContextSet = true;
  p.PermissionRulesEnabled = true;
  p.PermissionRules.resize(1);
  p.PermissionRules[0].ID = "rule-1";
  p.PermissionRules[0].Enabled = true;
  p.PermissionRules[0].CreatedAt = Time::Unix(1772352000, 5);
  p.SkillCatalogMeta.Domain = "skill";
  ClientActionRecord a;
  a.ClientActionID = "ca-1";
  a.Action = "exec";
  a.Status = "accepted";
  a.AckedAt = Time::Unix(1772352001);
  r.ClientActions = {a};
  return r;
}

class RecordFilesTest : public ::testing::Test {
 protected:
  RecordFilesTest() : store(tmp.path()) {}
  // Gives an empty string on success, so a starts_with check on it fails when an expected error
  // did not happen.
  template <class T>
  static std::string errorOf(const T& r) {
    return r ? "" : r.error().Message();
  }
  // Declared before the store because members are built in declaration order and the store's
  // constructor takes this folder's path.
  TempDir tmp;
  FileStore store;
};

// Pins the exact text of a record-only write, then checks that the light read returns the kept
// keys unchanged.
TEST_F(RecordFilesTest, RecordFileGoldenHoldsNoMovedKeys) {
  ASSERT_TRUE(store.writeSessionRecordOnlyLocked(lock, fullRecord("session-1")));
  std::string text = ReadAll(tmp.File("session-1.json"));
  EXPECT_TRUE(testing::MatchesGolden("record_session-1.json", text));
  // The controller has a reviewGroups key of its own inside the record file. The search passes
  // because fullRecord leaves the controller's list empty and empty lists are omitted.
  for (const char* key :
       {"\"logEntries\"", "\"diffs\"", "\"currentDiff\"", "\"reviewGroups\"",
        "\"activeReviewGroup\"", "\"rawTerminalByStream\"", "\"terminalExecutions\""})
    EXPECT_EQ(text.find(key), std::string::npos) << key;
  // The light decode brings back every kept key.
  auto light = store.readSessionWithoutLogEntriesLocked(lock, "session-1");
  ASSERT_TRUE(light) << light.error().Message();
  // The rows are not cleared by hand below, so the final comparison also requires the light
  // normalisation to drop them.
  auto want = normalizeSessionRecordLightweight(fullRecord("session-1"));
  want.Projection.Diffs.clear();
  want.Projection.CurrentDiff.reset();
  want.Projection.ReviewGroups.clear();
  want.Projection.ActiveReviewGroup.reset();
  // The text is gone but both stream names remain: the light read starts from an empty map, and
  // normalising is expected to add the two empty entries.
  want.Projection.RawTerminalByStream = {{"stderr", ""}, {"stdout", ""}};
  want.Projection.TerminalExecutions.clear();
  EXPECT_EQ(*light, want);
}

// Covers the exact stored form of the index and the inputs that must read as an empty list rather
// than as an error.
TEST_F(RecordFilesTest, IndexGoldenAndEmptyForms) {
  fileIndex index;
  // The newer-numbered session comes first on purpose; the comparison after reading back also
  // checks that the order survives.
  index.Sessions = {fullRecord("session-2").Summary, fullRecord("session-1").Summary};
  index.DeletedNativeClaude = {"83571c83-448b-48da-bc31-40561ec9cc4c"};
  ASSERT_TRUE(store.writeIndexLocked(lock, index));
  EXPECT_TRUE(testing::MatchesGolden("index.json", ReadAll(store.indexPath())));
  auto back = store.readIndexLocked(lock);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, index);

  struct Case {
    const char* name;
    // No value means the file does not exist, while an empty string means it exists with zero
    // bytes.
    std::optional<std::string> content;
    std::string wantErr;
  } cases[] = {{"missing", std::nullopt, ""},
               {"zero bytes", "", ""},
               {"null sessions", R"({"sessions":null})", ""},
               {"garbage", "{\"sessions\":[", "decode session index: "},
               {"wrong type", R"({"sessions":{}})", "decode session index: "}};
  for (const auto& c : cases) {
    // Starts each case without a file; otherwise "missing" would read the index written above.
    std::remove(store.indexPath().c_str());
    if (c.content) WriteAll(store.indexPath(), *c.content);
    auto got = store.readIndexLocked(lock);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got) << c.name;
      EXPECT_TRUE(got->Sessions.empty()) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().Message().starts_with(c.wantErr)) << c.name;
      // A failed read must leave the damaged file as it was, so its content can still be
      // recovered.
      EXPECT_EQ(ReadAll(store.indexPath()), *c.content);
    }
  }
}

// Runs the same file contents through both readers. They differ on one case alone: text after the
// record, which the light read accepts and the full one refuses.
TEST_F(RecordFilesTest, LightAndFullDecode) {
  SessionRecord r = fullRecord("s");
  // The summary still counts 2 rows. Neither reader used here checks that; readSessionLocked is
  // the one that does.
  r.Projection.LogEntries.clear();
  std::string json = util::json::Encode(r);
  struct Case {
    const char* name;
    std::string content;
    bool lightOK, fullOK;
  } cases[] = {
      {"plain", json, true, true},
      {"trailing text", json + "\n{\"x\":1} junk", true, false},
      {"truncated", json.substr(0, json.size() / 2), false, false},
      {"empty", "", false, false},
      {"foreign", "[1,2,3]", false, false},
      {"wrong type", R"({"summary":{"id":5}})", false, false},
  };
  for (const auto& c : cases) {
    WriteAll(tmp.File("s.json"), c.content);
    auto light = store.readSessionWithoutLogEntriesLocked(lock, "s");
    auto full = store.readSessionFileLocked(lock, "s");
    EXPECT_EQ(bool(light), c.lightOK) << c.name << ": " << errorOf(light);
    EXPECT_EQ(bool(full), c.fullOK) << c.name << ": " << errorOf(full);
    if (!light) {
      EXPECT_TRUE(errorOf(light).starts_with("decode session record: ")) << c.name;
    }
    if (!full) {
      EXPECT_TRUE(errorOf(full).starts_with("decode session record: ")) << c.name;
    }
    // Reading must not repair or rewrite the file, whether it succeeded or failed.
    EXPECT_EQ(ReadAll(tmp.File("s.json")), c.content) << c.name;
  }
  auto missing = store.readSessionWithoutLogEntriesLocked(lock, "nobody");
  ASSERT_FALSE(missing);
  // The wrapped message names the session, yet the error must still be recognised as "not exist".
  EXPECT_TRUE(util::IsNotExist(missing.error()));
  EXPECT_TRUE(errorOf(missing).starts_with("session not found: nobody: "));
}

TEST_F(RecordFilesTest, LegacyRecordLightReadSkipsRowsFullReadHasThem) {
  SessionRecord legacy = fullRecord("s");
  // Encoding a whole SessionRecord puts rows, diffs and terminal data into the projection, which
  // is the legacy layout; the store's own record-only write leaves them out.
  WriteAll(tmp.File("s.json"), util::json::Encode(legacy));
  legacyProjectionKeys kept;
  auto light = store.readSessionWithoutLogEntriesLocked(lock, "s", &kept);
  ASSERT_TRUE(light);
  EXPECT_TRUE(light->Projection.LogEntries.empty());
  EXPECT_TRUE(light->Projection.Diffs.empty());
  // The count comes from the summary, so it is right even though no rows were loaded.
  EXPECT_EQ(light->Summary.EntryCount, 2);
  // The skipped keys are not lost: they are handed out separately for a later write.
  EXPECT_TRUE(kept.Any());
  auto full = store.readSessionFileLocked(lock, "s");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->Projection.LogEntries.size(), 2u);
  EXPECT_EQ(full->Projection.Diffs.size(), 1u);
}

// A write of the record file alone after a light read must not lose what a legacy-layout file
// still holds: rows, diffs, review groups, terminal text and executions.
TEST_F(RecordFilesTest, RecordOnlyWriteKeepsLegacyMovedKeys) {
  SessionRecord legacy = fullRecord("s");
  WriteAll(tmp.File("s.json"), util::json::Encode(legacy));
  legacyProjectionKeys kept;
  auto light = store.readSessionWithoutLogEntriesLocked(lock, "s", &kept);
  ASSERT_TRUE(light);
  SessionRecord changed = *light;
  ClientActionRecord extra;
  extra.ClientActionID = "ca-2";
  changed.ClientActions.push_back(extra);
  // The changed record has no rows or diffs of its own, so whatever the next read finds of them
  // came through the kept keys.
  ASSERT_TRUE(store.writeSessionRecordOnlyLocked(lock, changed, &kept));

  auto full = store.readSessionFileLocked(lock, "s");
  ASSERT_TRUE(full) << full.error().Message();
  EXPECT_EQ(full->Projection.LogEntries, legacy.Projection.LogEntries);
  EXPECT_EQ(full->Projection.Diffs, legacy.Projection.Diffs);
  EXPECT_EQ(full->Projection.CurrentDiff, legacy.Projection.CurrentDiff);
  EXPECT_EQ(full->Projection.ReviewGroups, legacy.Projection.ReviewGroups);
  EXPECT_EQ(full->Projection.ActiveReviewGroup, legacy.Projection.ActiveReviewGroup);
  EXPECT_EQ(full->Projection.RawTerminalByStream, legacy.Projection.RawTerminalByStream);
  EXPECT_EQ(full->Projection.TerminalExecutions, legacy.Projection.TerminalExecutions);
  EXPECT_EQ(full->ClientActions.size(), 2u);

  // Without the kept keys the write clears them, as a full write does.
  ASSERT_TRUE(store.writeSessionRecordOnlyLocked(lock, changed));
  auto cleared = store.readSessionFileLocked(lock, "s");
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->Projection.LogEntries.empty());
  EXPECT_TRUE(cleared->Projection.TerminalExecutions.empty());
}

// A full read of a legacy file has a side effect: rows move into their own file with an index, and
// the record file is rewritten without them.
TEST_F(RecordFilesTest, FullReadMovesEmbeddedRows) {
  SessionRecord legacy = fullRecord("s");
  // Five rows against a summary count of 2. The count does not stop the move, since it is only
  // checked when no embedded rows exist.
  legacy.Projection.LogEntries.resize(5);
  for (int i = 0; i < 5; ++i) {
    legacy.Projection.LogEntries[i].Kind = "user";
    // Different messages keep the rows from being dropped as adjacent repeats, so the count stays
    // 5.
    legacy.Projection.LogEntries[i].Message = "row " + std::to_string(i);
  }
  WriteAll(tmp.File("s.json"), util::json::Encode(legacy));
  auto got = store.readSessionLocked(lock, "s");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Projection.LogEntries, legacy.Projection.LogEntries);
  EXPECT_TRUE(Exists(tmp.File("s.log_entries.json")));
  EXPECT_TRUE(Exists(tmp.File("s.log_entries.idx.json")));
  EXPECT_EQ(ReadAll(tmp.File("s.json")).find("logEntries"), std::string::npos);

  // Embedded rows whose count differs from the file's win, and both files are rewritten.
  SessionRecord again = legacy;
  // The rows file now holds 5 and the record 3. The counts differ, so the embedded 3 replace the
  // 5, and the index read below must say 3.
  again.Projection.LogEntries.resize(3);
  WriteAll(tmp.File("s.json"), util::json::Encode(again));
  auto won = store.readSessionLocked(lock, "s");
  ASSERT_TRUE(won);
  EXPECT_EQ(won->Projection.LogEntries, again.Projection.LogEntries);
  auto idx = store.readSessionLogEntriesIndexLocked(lock, "s");
  ASSERT_TRUE(idx);
  EXPECT_EQ(idx->EntryCount, 3);
}

// A summary that counts 3 rows with none stored anywhere must fail the full read, and must fail
// before any side file is written.
TEST_F(RecordFilesTest, CountedRowsWithoutLogFile) {
  SessionRecord r = fullRecord("s");
  r.Projection.LogEntries.clear();
  r.Summary.EntryCount = 3;
  WriteAll(tmp.File("s.json"), util::json::Encode(r));
  auto full = store.readSessionLocked(lock, "s");
  ASSERT_FALSE(full);
  EXPECT_TRUE(util::IsNotExist(full.error()));
  EXPECT_TRUE(errorOf(full).starts_with("session log entries sidecar missing for s: "))
      << errorOf(full);
  EXPECT_FALSE(Exists(tmp.File("s.log_entries.json")));
  EXPECT_FALSE(Exists(tmp.File("s.log_entries.idx.json")));
  // The light read never looks for rows, so the session can still be listed.
  EXPECT_TRUE(store.readSessionWithoutLogEntriesLocked(lock, "s"));
}

TEST_F(RecordFilesTest, IdsThatAreNoFileNames) {
  // An index is in place as the thing to protect: cut at its zero byte, the path made from the
  // second id would end in "index.json" and hit this very file.
  WriteAll(store.indexPath(), "{\"sessions\":[]}");
  for (std::string id :
       {std::string("index\0", 6), std::string("index.json\0x", 12), std::string("../s"),
        std::string("a\\b"), std::string(".."), std::string(""), std::string("a\x01")}) {
    auto light = store.readSessionWithoutLogEntriesLocked(lock, id);
    ASSERT_FALSE(light);
    // Reads treat such an id as an absent session, so callers need no separate case for it.
    EXPECT_TRUE(util::IsNotExist(light.error()));
    EXPECT_TRUE(errorOf(light).starts_with("session not found: "));
    auto full = store.readSessionFileLocked(lock, id);
    ASSERT_FALSE(full);
    EXPECT_TRUE(util::IsNotExist(full.error()));
    SessionRecord r;
    r.Summary.ID = id;
    // Writes must refuse it outright, both record-only and whole-session, and the last two checks
    // show that nothing was created or changed.
    EXPECT_FALSE(store.writeSessionRecordOnlyLocked(lock, r));
    EXPECT_FALSE(store.writeSessionLocked(lock, r));
  }
  EXPECT_EQ(ReadAll(store.indexPath()), "{\"sessions\":[]}");
  EXPECT_EQ(ListDir(tmp.path()), std::vector<std::string>{"index.json"});
}

// Breaks each step of the replacement in turn. Whatever step fails, the target must keep its old
// text and no temporary file may stay behind.
TEST_F(RecordFilesTest, AtomicReplacement) {
  FaultFS faults;
  store.setFileSystemForTest(&faults);
  const std::string target = tmp.File("x.json");
  WriteAll(target, "old");
  struct Case {
    const char* op;
    const char* want;
  } cases[] = {{"createTemp", "create temp file: "}, {"write", "write temp file: "},
               {"chmod", "chmod temp file: "},       {"close", "close temp file: "},
               {"rename", "replace file: "},         {"mkdir", "create parent dir: "}};
  for (const auto& c : cases) {
    // A std::string copy that the lambda captures by value and can compare with the operation name
    // it is given.
    std::string op = c.op;
    faults.failWhen = [op](const std::string& o, const std::string&) { return o == op; };
    auto st = writeJSONFileAtomic(faults, target, "new", 0644);
    ASSERT_FALSE(st) << c.op;
    EXPECT_TRUE(st.error().Message().starts_with(c.want)) << st.error().Message();
    EXPECT_EQ(ReadAll(target), "old") << c.op;
    EXPECT_EQ(ListDir(tmp.path()), std::vector<std::string>{"x.json"}) << c.op;
  }
  // With no predicate set the operations go through, so the same call now has to succeed.
  faults.failWhen = nullptr;
  ASSERT_TRUE(writeJSONFileAtomic(faults, target, "new", 0644));
  EXPECT_EQ(ReadAll(target), "new");
  EXPECT_EQ(ListDir(tmp.path()), std::vector<std::string>{"x.json"});
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask strips the file type bits from st_mode and leaves the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // A removed parent folder is created again.
  ASSERT_TRUE(writeJSONFileAtomic(faults, tmp.File("gone/again/y.json"), "{}", 0644));
  EXPECT_EQ(ReadAll(tmp.File("gone/again/y.json")), "{}");
}

// Compares the two readers on one path: the lenient one accepts a missing or empty file, the
// strict one refuses both, and broken JSON fails in either.
TEST_F(RecordFilesTest, LenientAndStrictReaders) {
  PermissionRuleSnapshot snap;
  // A non-default value, so a reader that resets its target when there is no file would be
  // noticed.
  snap.Enabled = true;
  const std::string path = tmp.File("f.json");
  EXPECT_TRUE(store.readJSONFileLocked(lock, path, snap, "read f", "decode f"));
  EXPECT_TRUE(snap.Enabled);  // left as it was
  auto strictMissing = store.readStrictJSONFileLocked(lock, path, snap, "read f", "decode f");
  ASSERT_FALSE(strictMissing);
  EXPECT_TRUE(util::IsNotExist(strictMissing.error()));
  EXPECT_TRUE(errorOf(strictMissing).starts_with("read f: "));
  WriteAll(path, "");
  EXPECT_TRUE(store.readJSONFileLocked(lock, path, snap, "read f", "decode f"));
  auto strictEmpty = store.readStrictJSONFileLocked(lock, path, snap, "read f", "decode f");
  ASSERT_FALSE(strictEmpty);
  // An empty file is a decode problem, not an absent file, and callers must be able to tell the
  // two apart.
  EXPECT_FALSE(util::IsNotExist(strictEmpty.error()));
  EXPECT_EQ(errorOf(strictEmpty), "decode f: empty file");
  WriteAll(path, "{oops");
  EXPECT_TRUE(errorOf(store.readJSONFileLocked(lock, path, snap, "read f", "decode f"))
                  .starts_with("decode f: "));
  EXPECT_TRUE(errorOf(store.readStrictJSONFileLocked(lock, path, snap, "read f", "decode f"))
                  .starts_with("decode f: "));

  FaultFS faults;
  // The file still holds broken JSON, so the "read f: " prefix proves that the injected fault was
  // hit before decoding. Lenient means forgiving absence, not failing reads.
  faults.failWhen = [](const std::string& op, const std::string&) { return op == "read"; };
  store.setFileSystemForTest(&faults);
  EXPECT_TRUE(errorOf(store.readJSONFileLocked(lock, path, snap, "read f", "decode f"))
                  .starts_with("read f: "));
}

TEST_F(RecordFilesTest, CatalogAndRuleReaders) {
  auto rules = store.readPermissionRuleSnapshotLocked(lock);
  ASSERT_TRUE(rules);
  EXPECT_FALSE(rules->Enabled);
  EXPECT_TRUE(rules->Items.empty());

  // A bare list, with " b " first in the file. The checks below expect "a" in front and the domain
  // filled in, so both come from normalising.
  WriteAll(store.skillCatalogPath(), R"([{"name":" b "},{"name":"a","source":"builtin"}])");
  auto skills = store.readSkillCatalogSnapshotLocked(lock);
  ASSERT_TRUE(skills) << skills.error().Message();
  ASSERT_EQ(skills->Items.size(), 2u);
  EXPECT_EQ(skills->Items[0].Name, "a");
  EXPECT_EQ(skills->Meta.Domain, "skill");
  // An object whose items are a number fits neither accepted form, so the decode error has to
  // surface.
  WriteAll(store.skillCatalogPath(), R"({"items":5})");
  EXPECT_TRUE(
      errorOf(store.readSkillCatalogSnapshotLocked(lock)).starts_with("decode skill catalog: "));

  // The list form that works for skills is an error for memories.
  WriteAll(store.memoryCatalogPath(), R"([{"id":"m"}])");
  EXPECT_TRUE(
      errorOf(store.readMemoryCatalogSnapshotLocked(lock)).starts_with("decode memory catalog: "));
  WriteAll(store.memoryCatalogPath(), R"({"items":[{"id":" m ","title":" t "}]})");
  auto mem = store.readMemoryCatalogSnapshotLocked(lock);
  ASSERT_TRUE(mem);
  EXPECT_EQ(mem->Items[0].ID, "m");
  EXPECT_EQ(mem->Meta.Domain, "memory");

  // The engine is written with a capital to show that rules are normalised on reading, while the
  // enabled flag passes through as stored.
  WriteAll(store.permissionRulesPath(),
           R"({"enabled":true,"items":[{"id":"r","engine":"Claude"}]})");
  rules = store.readPermissionRuleSnapshotLocked(lock);
  ASSERT_TRUE(rules);
  EXPECT_TRUE(rules->Enabled);
  EXPECT_EQ(rules->Items[0].Engine, "claude");
  WriteAll(store.permissionRulesPath(), "nope");
  EXPECT_TRUE(errorOf(store.readPermissionRuleSnapshotLocked(lock))
                  .starts_with("decode permission rules: "));
}

}  // namespace
}  // namespace quarvel::data
