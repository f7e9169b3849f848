/*
 * Runs the session store's public operations against a directory on disk and checks both what they
 * answer and what the files hold afterwards. The fixture supplies the store, its context, its
 * directory and a lock proof for reading the index directly; two table tests call the marker
 * helpers without a store. Cases about refused or needless writes take a Snapshot of the directory
 * before and compare it after. Cases about failures or file reads install a FaultFS, whose
 * failWhen hook sees the operation and path and decides whether it fails. The last cases check
 * that threads sharing one store do not damage each other's sessions, and how far each operation
 * moves a session's revision.
 */
#include "data/store_ops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "data/session_store_fixture.h"
#include "data/side_files.h"
#include "data/test_fs.h"
#include "util/clock.h"
#include "util/quote.h"
#include "util/text.h"

namespace quarvel::data {
namespace {

using testing::ErrorText;
using testing::Exists;
using testing::FaultFS;
using testing::ListDir;
using testing::ReadAll;
using testing::StoreTest;
using testing::UserRow;
using testing::UserRows;
using testing::WriteAll;

// Adds nothing to StoreTest; it only gives these cases a suite name of their own to filter by.
class SessionOpsTest : public StoreTest {};

// Maps each name in the directory to the file's whole content, so comparing two snapshots catches
// added, removed and changed files. A file rewritten with the same bytes goes unnoticed.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& name : ListDir(dir)) out[name] = ReadAll(dir + "/" + name);
  return out;
}

// The context is cancelled before the first call, so the listed operations must answer its error
// without changing a file. Push tokens are the exception and are checked apart at the end.
TEST_F(SessionOpsTest, CancelledContextTouchesNothing) {
  auto s = Create();
  ASSERT_TRUE(store->SavePushToken(ctx, s.ID, "tok", "ios"));
  auto before = Snapshot(dir.path());
  auto [cancelled, cancel] = util::WithCancel(ctx);
  cancel();
  const std::string canceled = "context canceled";
  // Carries rows, so a save that got past the context check would show up in the snapshot
  // comparison.
  ProjectionSnapshot p;
  p.LogEntries = UserRows(2);
  // A braced list is evaluated left to right, so the calls run in the order written. DeleteSession
  // comes second: had it gone through, the calls after it on the same id would no longer find the
  // session and their texts would differ.
  std::vector<std::string> errors = {
      ErrorText(store->CreateSession(cancelled, "x")),
      ErrorText(store->DeleteSession(cancelled, s.ID)),
      ErrorText(store->GetSession(cancelled, s.ID)),
      ErrorText(store->GetSessionSummary(cancelled, s.ID)),
      ErrorText(store->ListSessions(cancelled)),
      ErrorText(store->SaveProjection(cancelled, s.ID, p)),
      ErrorText(store->AppendSessionLogEntries(cancelled, s.ID, UserRows(1))),
      ErrorText(store->UpsertSession(cancelled, SessionRecord{s, p, {}})),
      ErrorText(store->DeletedNativeSessionIDs(cancelled)),
      ErrorText(store->MarkClientAction(cancelled, s.ID, {"a1", "exec", "", {}},
                                        std::chrono::hours(24), 500)),
      ErrorText(store->GetSkillCatalogSnapshot(cancelled)),
      ErrorText(store->ListMemoryCatalog(cancelled)),
      ErrorText(store->SavePermissionRuleSnapshot(cancelled, {})),
      ErrorText(store->GetSessionHistoryWindow(cancelled, {s.ID, 0, 10})),
      ErrorText(store->GetSessionRuntimeMetadata(cancelled, s.ID)),
      ErrorText(store->SaveSessionContext(cancelled, {s.ID, {}})),
      ErrorText(store->GetSessionPermissionRuleSnapshot(cancelled, s.ID)),
      ErrorText(store->GetSessionDiffPage(cancelled, {s.ID, 0, 0})),
      ErrorText(store->GetSessionTerminalRange(cancelled, {s.ID, "stdout", 0, 0})),
      ErrorText(store->GetSessionTerminalExecutionPage(cancelled, {s.ID, 0, 0, false})),
      ErrorText(store->GetSessionTerminalExecution(cancelled, {s.ID, "e", false})),
  };
  // The number printed is the position in the list above, from 0; operation 1 is DeleteSession.
  for (size_t i = 0; i < errors.size(); ++i) EXPECT_EQ(errors[i], canceled) << "operation " << i;
  EXPECT_EQ(Snapshot(dir.path()), before);
  // Reading and saving a push token both succeed under the cancelled context. This has to follow
  // the snapshot comparison, because the save below replaces the token.
  auto token = store->GetPushToken(cancelled, s.ID);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->Token, "tok");
  EXPECT_TRUE(store->SavePushToken(cancelled, s.ID, "tok2", "ios"));
  EXPECT_EQ(store->GetPushToken(ctx, s.ID)->Token, "tok2");
}

TEST_F(SessionOpsTest, CreateSessionIdTitleAndIndex) {
  auto first = Create("first");
  // A title of blanks counts as no title, so the creation time in local time, to the minute, takes
  // its place.
  auto s = Create("   ");
  // The id is built from CreatedAt in nanoseconds: a time of 1700000000000000001 gives
  // "session-1700000000000000001". Two sessions with the same CreatedAt would therefore share an
  // id.
  EXPECT_EQ(s.ID, "session-" + std::to_string(s.CreatedAt.UnixNanos()));
  EXPECT_EQ(s.Title, s.CreatedAt.Local().FormatLayout("%Y-%m-%d %H:%M"));
  EXPECT_EQ(s.UpdatedAt, s.CreatedAt);
  // The text form is 8-4-4-4-12 hex digits with four hyphens, 36 characters. Index 14 is the first
  // digit of the third group (8+1+4+1), which holds the UUID version, 4 for a random one.
  EXPECT_EQ(s.ClaudeSessionUUID.size(), 36u);
  EXPECT_EQ(s.ClaudeSessionUUID, util::ToLower(s.ClaudeSessionUUID));
  EXPECT_EQ(s.ClaudeSessionUUID[14], '4');
  auto index = store->readIndexLocked(lock);
  ASSERT_TRUE(index);
  ASSERT_EQ(index->Sessions.size(), 2u);
  // The index is kept newest first, so the session created second comes before "first".
  EXPECT_EQ(index->Sessions[0].ID, s.ID);
  // The record file and all eight side files exist straight after creation.
  for (const char* suffix : {".json", ".log_entries.json", ".log_entries.idx.json",
                             ".runtime_meta.json", ".context.json", ".permission.json",
                             ".diffs.json", ".terminal.json", ".terminal_executions.json"})
    EXPECT_TRUE(Exists(File(s.ID, suffix))) << suffix;
}

// Creates sessions as fast as possible, when two clock readings are most likely to be equal.
TEST_F(SessionOpsTest, SessionIdsNeverRepeat) {
  std::set<std::string> ids;
  int64_t last = 0;
  for (int i = 0; i < 100; ++i) {
    auto s = Create("t");
    // Each creation time must be strictly later than the last, even when the clock has not moved
    // on, since the id is derived from it.
    EXPECT_GT(s.CreatedAt.UnixNanos(), last);
    last = s.CreatedAt.UnixNanos();
    ids.insert(s.ID);
  }
  EXPECT_EQ(ids.size(), 100u);
  // Updating the index replaces an entry with the same id, so a repeated id would leave fewer than
  // 100 entries here.
  EXPECT_EQ(store->readIndexLocked(lock)->Sessions.size(), 100u);
}

// Only the first word counts, cut to its last path element and lower-cased. The first row gives
// "claude.exe", which matches as name plus ".exe"; "claude-code" is a different name, and "npx
// claude" has npx as its head.
TEST(CommandHead, Table) {
  struct Case {
    const char* command;
    bool claude;
  } cases[] = {
      {R"(C:\Tools\Claude.EXE --resume x)", true},
      {"/usr/local/bin/claude -p", true},
      {"  claude", true},
      {"claude-code run", false},
      {"", false},
      {"   ", false},
      {"npx claude", false},
  };
  for (const auto& c : cases) EXPECT_EQ(commandHeadIs(c.command, "claude"), c.claude) << c.command;
}

// Shows which native ids a deleted session leaves behind, by engine, command and origin. Mirrors
// of external sessions leave none, whichever ids they carry.
TEST(NativeDeletionMarkers, Table) {
  struct Case {
    const char* name;
    SessionSummary summary;
    std::vector<std::string> claude, codex;
  };
  // The resume id of a codex run goes into both lists, so "thread-9" is expected next to "u-1"
  // among the Claude ids as well as alone among the Codex ones. Both ids are padded to show that
  // they are trimmed.
  SessionSummary uuidOnly;
  uuidOnly.ClaudeSessionUUID = " u-1 ";
  uuidOnly.Runtime.Engine = "codex";
  uuidOnly.Runtime.ResumeSessionID = "  thread-9 ";
  // No engine is set here; the head of the command alone marks the run as Claude's, and the Codex
  // list stays empty.
  SessionSummary claudeCmd;
  claudeCmd.Runtime.Command = "claude --resume r";
  claudeCmd.Runtime.ResumeSessionID = "r";
  SessionSummary external;
  external.External = true;
  external.ClaudeSessionUUID = "u";
  // The source is matched trimmed and without regard to case, so this counts as a mirror and its
  // resume id gives no marker.
  SessionSummary codexMirror;
  codexMirror.Source = " Codex-Native ";
  codexMirror.Runtime.ResumeSessionID = "t";
  SessionSummary claudeOwned;
  claudeOwned.Ownership = "claude-native";
  claudeOwned.ClaudeSessionUUID = "u";
  Case cases[] = {
      {"uuid plus codex run", uuidOnly, {"u-1", "thread-9"}, {"thread-9"}},
      {"claude command", claudeCmd, {"r"}, {}},
      {"external mirror", external, {}, {}},
      {"codex mirror by source", codexMirror, {}, {}},
      {"claude mirror by ownership", claudeOwned, {}, {}},
  };
  for (const auto& c : cases) {
    auto m = nativeDeletionMarkersForSummary(c.summary);
    EXPECT_EQ(m.ClaudeSessionIDs, c.claude) << c.name;
    EXPECT_EQ(m.CodexThreadIDs, c.codex) << c.name;
  }
  // " b" and "b" become one entry after trimming, as do the two "a"; "" and "  " are dropped, and
  // "c " is added as "c".
  EXPECT_EQ(mergeStringSet({" b", "a", "", "b"}, {"c ", "a", "  "}),
            (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(SessionOpsTest, DeleteRecordsMarkersAndRemovesEveryFile) {
  auto s = Create();
  SessionRecord r;
  r.Summary = s;
  // Gives the session a Codex thread id as well as its Claude UUID, so the delete has a marker of
  // each kind to record.
  r.Summary.Runtime.Engine = "codex";
  r.Summary.Runtime.ResumeSessionID = " thr-1 ";
  ASSERT_TRUE(store->UpsertSession(ctx, r));
  auto other = Create("keep");
  WriteAll(dir.File("index.json.tmp-other"), "x");  // not the store's: never touched
  ASSERT_TRUE(store->DeleteSession(ctx, s.ID));
  // Record and side file names contain the session id, so finding it in no name shows that none of
  // them was left behind.
  for (const auto& name : ListDir(dir.path()))
    EXPECT_EQ(name.find(s.ID), std::string::npos) << name;
  // The markers outlive the session's files: they are still answered after the record that held
  // the ids is gone.
  auto set = store->DeletedNativeSessionIDs(ctx);
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->ClaudeSessionIDs.contains(s.ClaudeSessionUUID));
  EXPECT_TRUE(set->CodexThreadIDs.contains("thr-1"));
  auto list = store->ListSessions(ctx);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, other.ID);
  auto unknown = store->DeleteSession(ctx, "session-404");
  EXPECT_TRUE(ErrorText(unknown).starts_with("session not found: session-404: "));
  // The error must still be recognised as not-exist beneath its added text, so that callers can
  // test its kind instead of its wording.
  EXPECT_TRUE(util::IsNotExist(unknown.error()));
}

// A side file that is already gone counts as removed and does not stop the delete.
TEST_F(SessionOpsTest, DeleteWithoutSideFilesSucceeds) {
  auto s = Create();
  for (const char* suffix : {".runtime_meta.json", ".context.json", ".diffs.json",
                             ".log_entries.json", ".log_entries.idx.json"})
    std::filesystem::remove(File(s.ID, suffix));
  EXPECT_TRUE(store->DeleteSession(ctx, s.ID));
}

// A delete that fails half-way (the record file already removed) must not leave a session that
// is listed for ever and can never be deleted.
TEST_F(SessionOpsTest, HalfFailedDeleteCanBeFinished) {
  FaultFS faults;
  store->setFileSystemForTest(&faults);
  auto s = Create();
  // Fails the removal of this one file and lets every other file operation through.
  faults.failWhen = [&](const std::string& op, const std::string& path) {
    return op == "remove" && path == File(s.ID, ".context.json");
  };
  auto first = store->DeleteSession(ctx, s.ID);
  ASSERT_FALSE(first);
  EXPECT_TRUE(ErrorText(first).starts_with("delete session context sidecar: ")) << ErrorText(first);
  // The record file goes before the context file, so the failure leaves the session without a
  // record but still in the index. That entry is what allows the delete to be tried again.
  EXPECT_FALSE(Exists(File(s.ID, ".json")));
  EXPECT_EQ(store->ListSessions(ctx)->size(), 1u) << "the index still lists it";

  faults.failWhen = nullptr;
  // With the record file missing, the index entry is enough for the delete to go ahead. Once the
  // entry is gone too, the third call below answers not found.
  ASSERT_TRUE(store->DeleteSession(ctx, s.ID)) << "second delete";
  EXPECT_TRUE(store->ListSessions(ctx)->empty());
  EXPECT_FALSE(Exists(File(s.ID, ".context.json")));
  // The UUID must end up among the markers even though the record file was already gone when the
  // second delete began.
  EXPECT_TRUE(store->DeletedNativeSessionIDs(ctx)->ClaudeSessionIDs.contains(s.ClaudeSessionUUID));
  EXPECT_TRUE(ErrorText(store->DeleteSession(ctx, s.ID)).starts_with("session not found: " + s.ID));
}

// Ids that are plain file names but name the store's own files (the index, the push tokens,
// a catalog, another session's side files) are refused by every operation: writes with the
// plain-file-name error, everything else as a missing session; no file changes.
TEST_F(SessionOpsTest, IdsNamingStoreFilesTouchNothing) {
  // Fills the session's side files, the push tokens, the skill catalog and the permission rules
  // first, so that a stray write or removal through one of the ids below changes the snapshot.
  ProjectionSnapshot p;
  p.LogEntries = UserRows(3, "keep");
  p.Diffs = {testing::Diff("d1")};
  p.RawTerminalByStream = {{"stdout", "out"}};
  auto s = CreateWith(p);
  ASSERT_TRUE(store->SavePushToken(ctx, s.ID, "tok", "ios"));
  SkillDefinition skill;
  skill.Name = "lint";
  SkillCatalogSnapshot skills;
  skills.Items = {skill};
  ASSERT_TRUE(store->SaveSkillCatalogSnapshot(ctx, skills));
  PermissionRuleSnapshot rules;
  rules.Enabled = true;
  ASSERT_TRUE(store->SavePermissionRuleSnapshot(ctx, rules));
  const auto before = Snapshot(dir.path());

  // A record file is named by the id plus ".json", so an id such as s.ID + ".diffs" would land on
  // the session's own diffs file. "Index" is there for file systems that ignore case.
  const std::string ids[] = {
      "index",
      "Index",
      "push_tokens",
      "skills.catalog",
      "memory.catalog",
      "permissions.rules",
      s.ID + ".log_entries",
      s.ID + ".log_entries.idx",
      s.ID + ".terminal",
      s.ID + ".diffs",
      s.ID + ".runtime_meta",
      s.ID + ".terminal_executions",
  };
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    // Generic because the operations answer different result types. A failed EXPECT does not stop
    // the test, hence the check before error() is read.
    auto missing = [&](const auto& got) {
      EXPECT_TRUE(ErrorText(got).starts_with("session not found: " + id + ": ")) << ErrorText(got);
      if (!got) {
        EXPECT_TRUE(util::IsNotExist(got.error()));
      }
    };
    // Upsert may create a session, so it has to refuse the id by its form; the operations after it
    // need an existing session and report it missing.
    SessionRecord r;
    r.Summary.ID = id;
    r.Projection = p;
    EXPECT_EQ(ErrorText(store->UpsertSession(ctx, r)),
              "session id is not a plain file name: " + util::Quote(id));
    missing(store->SaveProjection(ctx, id, p));
    missing(store->AppendSessionLogEntries(ctx, id, {UserRow("more")}));
    missing(store->DeleteSession(ctx, id));
    missing(store->GetSession(ctx, id));
    missing(store->GetSessionHistoryWindow(ctx, {id, 0, 10}));
    missing(store->GetSessionTerminalRange(ctx, {id, "stdout", 0, 10}));
    missing(store->SaveSessionContext(ctx, {id, {}}));
    ClientActionRecord action;
    action.ClientActionID = "a1";
    missing(store->MarkClientAction(ctx, id, action, std::chrono::hours(1), 10));
  }
  EXPECT_EQ(Snapshot(dir.path()), before);
  // Reads the session back through the store too, so damage to cached state would show even with
  // the files unchanged.
  auto got = store->GetSession(ctx, s.ID);
  ASSERT_TRUE(got) << ErrorText(got);
  EXPECT_EQ(got->Projection.LogEntries.size(), 3u);
  EXPECT_EQ(got->Projection.RawTerminalByStream.at("stdout"), "out");
}

// Unlike an upsert, saving a projection never creates the session: the call fails and leaves no
// file behind.
TEST_F(SessionOpsTest, SaveProjectionNeedsTheSession) {
  auto before = Snapshot(dir.path());
  auto got = store->SaveProjection(ctx, "session-1", {});
  EXPECT_TRUE(ErrorText(got).starts_with("session not found: session-1: ")) << ErrorText(got);
  EXPECT_TRUE(util::IsNotExist(got.error()));
  EXPECT_EQ(Snapshot(dir.path()), before);
}

// A projection without rows means the rows are left alone, not deleted; one with rows replaces the
// stored ones as a whole.
TEST_F(SessionOpsTest, SaveWithoutRowsKeepsTheStoredRows) {
  ProjectionSnapshot p;
  p.LogEntries = UserRows(12, "fix the build");
  auto s = CreateWith(p);
  ASSERT_EQ(s.EntryCount, 12);
  const std::string logFile = ReadAll(File(s.ID, ".log_entries.json"));
  ProjectionSnapshot empty;
  empty.Diffs = {testing::Diff("d1")};
  // Carries a diff and a sync count but no rows: those two are stored, while the entry count,
  // title and preview stay as the 12 stored rows made them.
  auto kept = store->SaveProjectionWithOptions(ctx, s.ID, empty, {WithJSONLSyncEntryCount(5)});
  ASSERT_TRUE(kept) << ErrorText(kept);
  EXPECT_EQ(kept->EntryCount, 12);
  EXPECT_EQ(kept->Title, s.Title);
  EXPECT_EQ(kept->LastPreview, s.LastPreview);
  EXPECT_EQ(kept->JSONLSyncEntryCount, 5);
  EXPECT_EQ(ReadAll(File(s.ID, ".log_entries.json")), logFile);
  auto full = store->GetSession(ctx, s.ID);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->Projection.LogEntries.size(), 12u);
  EXPECT_EQ(full->Projection.Diffs.size(), 1u);

  ProjectionSnapshot three;
  three.LogEntries = UserRows(3, "other");
  // Three rows replace the twelve; they are not added to them, so the count is 3 and not 15.
  auto replaced = store->SaveProjection(ctx, s.ID, three);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->EntryCount, 3);
  EXPECT_EQ(store->GetSession(ctx, s.ID)->Projection.LogEntries.size(), 3u);
}

// An empty context that is not marked as set keeps the stored one, so callers that know nothing of
// the context cannot wipe it by saving.
TEST_F(SessionOpsTest, SessionContextIsInheritedUntilSet) {
  ProjectionSnapshot p;
  p.SessionContext.EnabledMemoryIDs = {"m1"};
  auto s = CreateWith(p);
  ProjectionSnapshot unset;
  unset.LogEntries = UserRows(1);
  ASSERT_TRUE(store->SaveProjection(ctx, s.ID, unset));
  auto got = store->GetSession(ctx, s.ID);
  EXPECT_EQ(got->Projection.SessionContext.EnabledMemoryIDs, std::vector<std::string>{"m1"});
  EXPECT_TRUE(got->Projection.SessionContextSet);
  // Naming a skill is enough for the context to count as given. It replaces the stored one whole
  // instead of merging, so "m1" disappears.
  ProjectionSnapshot skills = unset;
  skills.SessionContext.EnabledSkillNames = {"review"};
  ASSERT_TRUE(store->SaveProjection(ctx, s.ID, skills));
  got = store->GetSession(ctx, s.ID);
  EXPECT_TRUE(got->Projection.SessionContext.EnabledMemoryIDs.empty());
  EXPECT_EQ(got->Projection.SessionContext.EnabledSkillNames, std::vector<std::string>{"review"});
}

// After the first access a save finds the session in the meta cache and reads no record file.
TEST_F(SessionOpsTest, RepeatedSavesReadNoRecordFile) {
  FaultFS faults;
  store->setFileSystemForTest(&faults);
  ProjectionSnapshot p;
  p.LogEntries = UserRows(4);
  auto s = CreateWith(p);
  std::atomic<int> recordReads{0};
  // Always returns false, so nothing fails; the hook just counts reads of the record file. It is
  // installed after the session is created, which leaves the creation's own reads out of the
  // count.
  faults.failWhen = [&](const std::string& op, const std::string& path) {
    if (op == "read" && path == File(s.ID, ".json")) ++recordReads;
    return false;
  };
  p.LogEntries.push_back(UserRow("more"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store->SaveProjection(ctx, s.ID, p));
  // A save without rows must keep the stored count, title and preview, and has to get them without
  // reading the record file too.
  ASSERT_TRUE(store->SaveProjection(ctx, s.ID, {}));
  EXPECT_EQ(recordReads.load(), 0);
}

// Rows equal to the last stored row are dropped from the front of an append, which lets a caller
// send its last row again without doubling it.
TEST_F(SessionOpsTest, AppendDedupesAgainstTheLastRow) {
  ProjectionSnapshot p;
  p.LogEntries = UserRows(2);
  auto s = CreateWith(p);
  auto before = Snapshot(dir.path());
  // Both copies equal the last stored row, so nothing is left to append and no file is written.
  auto same = store->AppendSessionLogEntries(ctx, s.ID, {p.LogEntries.back(), p.LogEntries.back()});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->EntryCount, 2);
  EXPECT_EQ(Snapshot(dir.path()), before) << "nothing written";

  // With no rows, just the sync count changes. UpdatedAt stays, so the session keeps its place in
  // a list sorted by that time.
  auto countOnly = store->AppendSessionLogEntries(ctx, s.ID, {}, {WithJSONLSyncEntryCount(9)});
  ASSERT_TRUE(countOnly);
  EXPECT_EQ(countOnly->JSONLSyncEntryCount, 9);
  EXPECT_EQ(countOnly->UpdatedAt, same->UpdatedAt);
  EXPECT_EQ(ReadAll(File(s.ID, ".log_entries.json")), before[s.ID + ".log_entries.json"]);

  // The repeated row is dropped and "new" is kept, so 2 rows become 3. The runtime metadata, the
  // full record and the list must all agree with that.
  auto grown = store->AppendSessionLogEntries(ctx, s.ID, {p.LogEntries.back(), UserRow("new")});
  ASSERT_TRUE(grown);
  EXPECT_EQ(grown->EntryCount, 3);
  EXPECT_EQ(store->GetSessionRuntimeMetadata(ctx, s.ID)->Latest.LogEntryCount, 3);
  EXPECT_EQ(store->GetSession(ctx, s.ID)->Projection.LogEntries.back().Message, "new");
  EXPECT_EQ(store->ListSessions(ctx)->front().EntryCount, 3);
  EXPECT_EQ(ErrorText(store->AppendSessionLogEntries(ctx, "  ", UserRows(1))),
            "session id is required");
}

// Terminal output rows give no preview; appending them must not blank the list preview.
TEST_F(SessionOpsTest, TerminalOnlyAppendKeepsThePreview) {
  ProjectionSnapshot p;
  p.LogEntries = {UserRow("deploy the staging stack")};
  auto s = CreateWith(p, "  ");
  ASSERT_EQ(s.LastPreview, "deploy the staging stack");
  // Neither row yields a preview, so the stored one stays, in the answer and in the summary read
  // back. The user row appended afterwards does replace it.
  auto appended = store->AppendSessionLogEntries(
      ctx, s.ID, {testing::TerminalRow("building..."), testing::TerminalRow("done")});
  ASSERT_TRUE(appended);
  EXPECT_EQ(appended->LastPreview, "deploy the staging stack");
  EXPECT_EQ(store->GetSessionSummary(ctx, s.ID)->LastPreview, "deploy the staging stack");
  auto later = store->AppendSessionLogEntries(ctx, s.ID, {UserRow("now run the tests")});
  EXPECT_EQ(later->LastPreview, "now run the tests");
}

// A title made from the creation time is a placeholder that the first user row may replace; a
// title given by the caller stays.
TEST_F(SessionOpsTest, AppendReplacesATimestampTitle) {
  auto s = Create("");
  auto appended = store->AppendSessionLogEntries(ctx, s.ID, {UserRow("rename the module")});
  ASSERT_TRUE(appended);
  EXPECT_EQ(appended->Title, "rename the module");
  auto named = Create("my title");
  appended = store->AppendSessionLogEntries(ctx, named.ID, {UserRow("something else")});
  EXPECT_EQ(appended->Title, "my title");
}

TEST_F(SessionOpsTest, UpsertKeepsStoredPreviewAndUUID) {
  ProjectionSnapshot p;
  p.LogEntries = {UserRow("look at the logs")};
  auto s = CreateWith(p);
  // Sets nothing but the id and creation time, to show what an upsert fills in: the title and
  // UpdatedAt come from CreatedAt, the preview and UUID from the stored session.
  SessionRecord r;
  r.Summary.ID = s.ID;
  r.Summary.CreatedAt = s.CreatedAt;
  auto up = store->UpsertSession(ctx, r);
  ASSERT_TRUE(up) << ErrorText(up);
  EXPECT_EQ(up->Title, s.CreatedAt.Local().FormatLayout("%Y-%m-%d %H:%M"));
  EXPECT_EQ(up->LastPreview, "look at the logs");
  EXPECT_EQ(up->ClaudeSessionUUID, s.ClaudeSessionUUID);
  EXPECT_EQ(store->GetSessionSummary(ctx, s.ID)->LastPreview, "look at the logs");
  EXPECT_EQ(up->UpdatedAt, s.CreatedAt);
  SessionRecord blank;
  blank.Summary.ID = "  ";
  EXPECT_EQ(ErrorText(store->UpsertSession(ctx, blank)), "session id is required");
}

TEST_F(SessionOpsTest, UpsertCreatesANewSession) {
  SessionRecord r;
  // The id has a colon and no "session-" prefix, so ids are not limited to the form CreateSession
  // makes. CreatedAt is left zero and must be filled in.
  r.Summary.ID = "claude-session:abc";
  r.Summary.External = true;
  r.Projection.LogEntries = UserRows(2);
  auto up = store->UpsertSession(ctx, r);
  ASSERT_TRUE(up) << ErrorText(up);
  EXPECT_FALSE(up->CreatedAt.IsZero());
  EXPECT_EQ(up->EntryCount, 2);
  EXPECT_EQ(store->GetSession(ctx, r.Summary.ID)->Projection.LogEntries.size(), 2u);
}

// Operations of several threads against one store: every session ends intact.
TEST_F(SessionOpsTest, ConcurrentOperationsKeepEverySessionIntact) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 8;
  // Sized before the threads start, so each one writes its own slot without moving the others; the
  // slots are read after the joins.
  std::vector<std::string> ids(kThreads);
  // The threads only count failures; the number is checked once they have all been joined.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto s = store->CreateSession(ctx, "thread " + std::to_string(t));
      if (!s) {
        ++failures;
        return;
      }
      ids[t] = s->ID;
      ProjectionSnapshot p;
      p.LogEntries = UserRows(3, "t" + std::to_string(t));
      if (!store->SaveProjection(ctx, s->ID, p)) ++failures;
      for (int r = 0; r < kRounds; ++r) {
        // The text differs by thread and round, so no row equals the one before it and none is
        // dropped as a repeat. A lost row therefore means a lost write.
        if (!store->AppendSessionLogEntries(
                ctx, s->ID, {UserRow("t" + std::to_string(t) + " round " + std::to_string(r))}))
          ++failures;
        if (!store->MarkClientAction(ctx, s->ID, {"a" + std::to_string(r), "exec", "", {}},
                                     std::chrono::hours(24), 500))
          ++failures;
        if (!store->ListSessions(ctx)) ++failures;
        if (!store->GetSessionHistoryWindow(ctx, {s->ID, 0, 5})) ++failures;
        if (!store->SaveSessionContext(ctx, {s->ID, {{"skill"}, {}, false}})) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto list = store->ListSessions(ctx);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), static_cast<size_t>(kThreads));
  for (int t = 0; t < kThreads; ++t) {
    auto got = store->GetSession(ctx, ids[t]);
    ASSERT_TRUE(got) << ErrorText(got);
    // 3 saved rows plus 8 appended ones make 11; the last must be the thread's own "round 7". The
    // 8 different action ids must all be kept as well.
    ASSERT_EQ(got->Projection.LogEntries.size(), static_cast<size_t>(3 + kRounds));
    EXPECT_EQ(got->Projection.LogEntries.back().Message,
              "t" + std::to_string(t) + " round " + std::to_string(kRounds - 1));
    EXPECT_EQ(got->ClientActions.size(), static_cast<size_t>(kRounds));
    EXPECT_EQ(got->Summary.EntryCount, 3 + kRounds);
    EXPECT_EQ(got->Projection.SessionContext.EnabledSkillNames, std::vector<std::string>{"skill"});
  }
}

}  // namespace
}  // namespace quarvel::data

namespace quarvel::data {
namespace {

// The session revision: every operation that may write a session moves it by exactly one (the
// gateway's persistence tells its own save from another writer's by that step); reads and other
// sessions' writes leave it.
TEST_F(SessionOpsTest, EveryWriteOfASessionMovesItsRevisionByOne) {
  const std::string id = Create().ID;
  const std::string other = Create("other").ID;
  auto* revisions = StoreAs<SessionRevisionStore>(store.get());
  ASSERT_NE(revisions, nullptr);
  // Creating the other session in between did not move this one's revision.
  EXPECT_EQ(revisions->SessionRevision(id), 1u);  // its creation
  ProjectionSnapshot p;
  p.LogEntries = {UserRow("hello")};
  // One row of the table: run makes the call and reports success as a bool, since the operations
  // answer different types, and moves is the expected growth of the revision.
  struct Step {
    std::string name;
    std::function<bool()> run;
    uint64_t moves;
  } steps[] = {
      {"save", [&] { return bool(store->SaveProjection(ctx, id, p)); }, 1},
      {"save with options",
       [&] {
         return bool(store->SaveProjectionWithOptions(ctx, id, p, {WithJSONLSyncEntryCount(1)}));
       },
       1},
      {"append", [&] { return bool(store->AppendSessionLogEntries(ctx, id, {UserRow("more")})); },
       1},
      {"context",
       [&] {
         return bool(store->SaveSessionContext(ctx, {id, {}}));
       },
       1},
      {"rules",
       [&] {
         return bool(store->SaveSessionPermissionRuleSnapshot(ctx, {id, true, {}}));
       },
       1},
      {"client action",
       [&] {
         return bool(store->MarkClientAction(ctx, id, {"a-1", "exec", "ok", {}},
                                             std::chrono::hours(1), 10));
       },
       1},
      {"read", [&] { return bool(store->GetSession(ctx, id)); }, 0},
      {"window",
       [&] {
         return bool(store->GetSessionHistoryWindow(ctx, {id, 0, 10}));
       },
       0},
      {"other session", [&] { return bool(store->SaveProjection(ctx, other, p)); }, 0},
      {"upsert",
       [&] {
         // Reads the record and writes it back unchanged. The read does not move the revision and
         // the write does, so the step counts 1.
         auto rec = store->GetSession(ctx, id);
         return rec && bool(store->UpsertSession(ctx, *rec));
       },
       1},
      {"delete", [&] { return bool(store->DeleteSession(ctx, id)); }, 1},
  };
  // The steps share one session and run in order, so the delete has to be last. Eight of them move
  // the revision, taking it from 1 to 9.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // The padded id must find the same revision as the plain one used below.
    const uint64_t before = revisions->SessionRevision(" " + id + " ");
    ASSERT_TRUE(step.run());
    // The revision must still be readable after the delete, when the session itself is gone.
    EXPECT_EQ(revisions->SessionRevision(id), before + step.moves);
  }
}

}  // namespace
}  // namespace quarvel::data
