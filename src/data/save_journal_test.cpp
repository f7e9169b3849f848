// Live saves (those naming the rows they kept) go through the store's save journal: one flushed
// record per save, the files changed after it without flushing, the terminal and execution side
// files written only at their changed end. The files must come out byte for byte as a full save
// writes them, and a process killed at any step must leave every file old or new.

#include "data/save_journal.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "data/session_store_fixture.h"
#include "data/store_ops.h"
#include "data/test_fs.h"
#include "platform/fs.h"
#include "util/clock.h"

namespace quarvel::data {
namespace {

using testing::Diff;
using testing::Execution;
using testing::FaultFS;
using testing::ReadAll;
using testing::ReplyRow;
using testing::TempDir;
using testing::UserRows;

using testing::kTestContext;

using testing::StoreFiles;

// The steps of one save that change the disk, by kind, and the names it renamed over.
struct saveSteps {
  std::vector<std::string> renamed;
  int syncs = 0;
};

class countingFS : public platform::ForwardingFileSystem {
 public:
  explicit countingFS(saveSteps& steps) : steps_(steps) {}
  util::Result<std::unique_ptr<platform::File>> Open(const std::string& path,
                                                     platform::OpenMode mode,
                                                     platform::FileMode perm) override {
    auto f = ForwardingFileSystem::Open(path, mode, perm);
    if (!f) return f;
    return std::unique_ptr<platform::File>(std::make_unique<file>(steps_, std::move(*f)));
  }
  util::Result<platform::TempFile> CreateTemp(const std::string& dir,
                                              const std::string& prefix) override {
    auto f = ForwardingFileSystem::CreateTemp(dir, prefix);
    if (f) f->Stream = std::make_unique<file>(steps_, std::move(f->Stream));
    return f;
  }
  util::Status Rename(const std::string& from, const std::string& to) override {
    steps_.renamed.push_back(platform::BaseOf(to));
    return ForwardingFileSystem::Rename(from, to);
  }
  util::Status SyncDir(const std::string& path) override {
    ++steps_.syncs;
    return ForwardingFileSystem::SyncDir(path);
  }

 private:
  class file final : public platform::ForwardingFile {
   public:
    file(saveSteps& steps, std::unique_ptr<platform::File> inner)
        : ForwardingFile(std::move(inner)), steps_(steps) {}
    util::Status Sync() override {
      ++steps_.syncs;
      return ForwardingFile::Sync();
    }

   private:
    saveSteps& steps_;
  };
  saveSteps& steps_;
};

// A store saving live (naming its kept rows) beside one saving each projection whole, on one
// clock, over copies of one session.
class SaveJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    live = *NewFileStore(liveDir.path());
    live->setClockForTest(&clock);
    auto s = live->CreateSession(kTestContext, "work");
    ASSERT_TRUE(s) << s.error().Message();
    id = s->ID;
    for (const auto& [name, bytes] : StoreFiles(liveDir.path()))
      testing::WriteAll(wholeDir.path() + "/" + name, bytes);
    whole = *NewFileStore(wholeDir.path());
    whole->setClockForTest(&clock);
  }

  saveSteps SaveBoth(const ProjectionSnapshot& p) {
    clock.Advance(std::chrono::seconds(1));
    saveSteps steps;
    countingFS counting(steps);
    live->setFileSystemForTest(&counting);
    auto saved = live->SaveProjectionWithOptions(
        kTestContext, id, p,
        {WithKeptLogEntries(revision, static_cast<int64_t>(p.LogEntries.size()) - 1)});
    live->setFileSystemForTest(nullptr);
    EXPECT_TRUE(saved) << saved.error().Message();
    revision = live->SessionRevision(id);
    auto full = whole->SaveProjection(kTestContext, id, p);
    EXPECT_TRUE(full) << full.error().Message();
    return steps;
  }

  TempDir liveDir{"quarvel-journal-live"};
  TempDir wholeDir{"quarvel-journal-whole"};
  util::FakeClock clock{Time::Unix(1'772'719'620)};
  std::shared_ptr<FileStore> live, whole;
  std::string id;
  uint64_t revision = 0;
};

bool renames(const saveSteps& steps, std::string_view suffix) {
  for (const auto& n : steps.renamed)
    if (n.ends_with(suffix)) return true;
  return false;
}

// Every kind of change to the terminal text and the executions: after each, both stores hold
// the same bytes in every file, the side files change in place where only their end did, a
// fresh store reads the same session, and the live save flushed once.
TEST_F(SaveJournalTest, LiveSavesWriteWhatAFullSaveWrites) {
  ProjectionSnapshot p;
  p.LogEntries = UserRows(3);
  p.RawTerminalByStream = {{"stdout", "$ make\n"}, {"stderr", ""}};
  p.TerminalExecutions = {Execution("e1", "built"), Execution("e2", "running")};
  p.TerminalExecutions[1].FinishedAt.clear();
  p.TerminalExecutions[1].ExitCode.reset();
  p.TerminalExecutions[1].Stderr.clear();
  p.Diffs = {Diff("d1")};
  SaveBoth(p);

  struct step {
    std::string name;
    std::function<void(ProjectionSnapshot&)> change;
    bool terminalInPlace, executionsInPlace;
  };
  const std::vector<step> steps = {
      {"output grows",
       [](ProjectionSnapshot& q) {
         q.RawTerminalByStream["stdout"] += "cc -c a.c\n\"quoted\"\t\x01 中文\n";
         q.TerminalExecutions[1].Stdout += "\nstill running 中";
       },
       true, true},
      {"the running execution's output grows once more",
       [](ProjectionSnapshot& q) { q.TerminalExecutions[1].Stdout += "\nand more"; }, true, true},
      {"nothing but a row changes",
       [](ProjectionSnapshot& q) { q.LogEntries.push_back(ReplyRow("row")); }, true, true},
      {"an execution finishes and another starts",
       [](ProjectionSnapshot& q) {
         q.TerminalExecutions[1].ExitCode = 0;
         q.TerminalExecutions[1].FinishedAt = "2026-03-05T14:08:00Z";
         q.TerminalExecutions.push_back(Execution("e3", "third"));
       },
       true, true},
      {"executions added",
       [](ProjectionSnapshot& q) {
         q.TerminalExecutions.push_back(Execution("e4", "fourth"));
         q.TerminalExecutions.push_back(Execution("e5", "fifth"));
       },
       true, true},
      {"the last executions removed", [](ProjectionSnapshot& q) { q.TerminalExecutions.resize(3); },
       true, true},
      {"an earlier execution changes",
       [](ProjectionSnapshot& q) { q.TerminalExecutions[0].Stdout = "rebuilt"; }, true, true},
      {"the output ends inside a character",
       [](ProjectionSnapshot& q) { q.RawTerminalByStream["stdout"] += "\xe4\xb8"; }, true, true},
      {"the character is finished",
       [](ProjectionSnapshot& q) { q.RawTerminalByStream["stdout"] += "\xad more"; }, false, true},
      {"stderr grows",
       [](ProjectionSnapshot& q) { q.RawTerminalByStream["stderr"] += "warning\n"; }, false, true},
      {"stdout is cut",
       [](ProjectionSnapshot& q) { q.RawTerminalByStream["stdout"] = "cleared\n"; }, false, true},
      {"output grows again",
       [](ProjectionSnapshot& q) { q.RawTerminalByStream["stdout"] += "next\n"; }, true, true},
      {"every execution removed", [](ProjectionSnapshot& q) { q.TerminalExecutions.clear(); }, true,
       false},
      {"executions come back",
       [](ProjectionSnapshot& q) { q.TerminalExecutions = {Execution("e6", "again")}; }, true,
       false},
      {"diffs change", [](ProjectionSnapshot& q) { q.Diffs.push_back(Diff("d2")); }, true, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.change(p);
    saveSteps done = SaveBoth(p);
    EXPECT_EQ(renames(done, ".terminal.json"), !s.terminalInPlace);
    EXPECT_EQ(renames(done, ".terminal_executions.json"), !s.executionsInPlace);
    // The journal's record only: its folder too when the journal is new.
    EXPECT_LE(done.syncs, 2);
    EXPECT_EQ(StoreFiles(liveDir.path()), StoreFiles(wholeDir.path()));
    auto reread = *NewFileStore(liveDir.path());
    auto got = reread->GetSession(kTestContext, id);
    ASSERT_TRUE(got) << got.error().Message();
    auto want = whole->GetSession(kTestContext, id);
    ASSERT_TRUE(want) << want.error().Message();
    EXPECT_EQ(got->Projection.RawTerminalByStream, want->Projection.RawTerminalByStream);
    EXPECT_EQ(got->Projection.TerminalExecutions, p.TerminalExecutions);
    EXPECT_EQ(got->Projection.LogEntries, p.LogEntries);
  }
}

// A running execution's output that grew by more than goes in place between two saves is
// written whole (streamed, never copied out first); the save after it goes in place again.
TEST_F(SaveJournalTest, OutputGrownPastTheInPlaceLimitIsWrittenWhole) {
  ProjectionSnapshot p;
  p.LogEntries = UserRows(2);
  p.TerminalExecutions = {Execution("e1", "built"), Execution("e2", "running")};
  p.TerminalExecutions[1].Stderr.clear();
  SaveBoth(p);
  p.TerminalExecutions[1].Stdout += std::string(FileStore::kJournalInPlaceLimit + 1, 'x');
  EXPECT_TRUE(renames(SaveBoth(p), ".terminal_executions.json"));
  EXPECT_EQ(StoreFiles(liveDir.path()), StoreFiles(wholeDir.path()));
  p.TerminalExecutions[1].Stdout += " done";
  EXPECT_FALSE(renames(SaveBoth(p), ".terminal_executions.json"));
  EXPECT_EQ(StoreFiles(liveDir.path()), StoreFiles(wholeDir.path()));
  auto got = (*NewFileStore(liveDir.path()))->GetSession(kTestContext, id);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Projection.TerminalExecutions, p.TerminalExecutions);
}

// A file changed behind the store's back (here: written by hand) is written whole, not patched
// on top of what the store believes it holds.
TEST_F(SaveJournalTest, AFileChangedBehindTheStoreIsWrittenWhole) {
  ProjectionSnapshot p;
  p.LogEntries = UserRows(2);
  p.RawTerminalByStream = {{"stdout", "one\n"}, {"stderr", ""}};
  p.TerminalExecutions = {Execution("e1", "out")};
  SaveBoth(p);
  clock.Advance(std::chrono::seconds(1));
  const std::string terminal = *live->sessionTerminalPath(id);
  const std::string executions = *live->sessionTerminalExecutionsPath(id);
  testing::WriteAll(terminal, ReadAll(terminal) + " ");
  testing::WriteAll(executions, ReadAll(executions) + "  ");
  p.RawTerminalByStream["stdout"] += "two\n";
  p.TerminalExecutions[0].Stdout += " more";
  saveSteps done = SaveBoth(p);
  EXPECT_TRUE(renames(done, ".terminal.json"));
  EXPECT_TRUE(renames(done, ".terminal_executions.json"));
  EXPECT_EQ(StoreFiles(liveDir.path()), StoreFiles(wholeDir.path()));
}

// The journal's records: what is cut off or garbled at the end is not a record.
TEST(SaveJournalRecords, OnlyWholeRecordsAreRead) {
  std::vector<saveJournalChange> first = {{"a.json", false, 0, 0644, "", "{\"x\":1}"},
                                          {"b.json", true, 7, 0644, "head", "tail\n"}};
  std::vector<saveJournalChange> second = {{"a.json", false, 0, 0644, "", "{\"x\":2}"}};
  const std::string one = encodeSaveJournalRecord(first);
  const std::string two = encodeSaveJournalRecord(second);
  bool cut = true;
  auto both = decodeSaveJournal(one + two, &cut);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_FALSE(cut);
  EXPECT_EQ(both[0][1].Head, "head");
  EXPECT_EQ(both[0][1].Data, "tail\n");
  EXPECT_EQ(both[0][1].From, 7);
  EXPECT_EQ(both[1][0].Data, "{\"x\":2}");
  for (size_t n = 0; n < two.size(); ++n) {
    auto read = decodeSaveJournal(one + two.substr(0, n), &cut);
    EXPECT_EQ(read.size(), 1u) << n;
    EXPECT_EQ(cut, n > 0) << n;
  }
  std::string garbled = one + two;
  garbled[garbled.size() - 2] ^= 1;
  EXPECT_EQ(decodeSaveJournal(garbled, &cut).size(), 1u);
  EXPECT_TRUE(cut);
  // A name that leaves the store folder is no record.
  EXPECT_TRUE(decodeSaveJournal(encodeSaveJournalRecord({{"../x", false, 0, 0644, "", "x"}}), &cut)
                  .empty());
  EXPECT_TRUE(cut);
}

// ---- Crashes
// -------------------------------------------------------------------------------------

ProjectionSnapshot sessionAt(int n) {
  ProjectionSnapshot p;
  p.LogEntries = UserRows(4 + n);
  p.RawTerminalByStream = {{"stdout", "$ run\n"}, {"stderr", ""}};
  p.TerminalExecutions = {Execution("e1", "done")};
  p.TerminalExecutions[0].Stderr.clear();
  for (int i = 0; i < n; ++i) {
    p.RawTerminalByStream["stdout"] += "line " + std::to_string(i) + "\n";
    p.TerminalExecutions.back().Stdout += "\nout " + std::to_string(i);
  }
  if (n > 1) p.TerminalExecutions.push_back(Execution("e2", "second"));
  p.Diffs = {Diff("d" + std::to_string(n))};
  return p;
}

bool sameSession(const SessionRecord& got, const ProjectionSnapshot& want) {
  return got.Projection.LogEntries == want.LogEntries &&
         got.Projection.RawTerminalByStream == want.RawTerminalByStream &&
         got.Projection.TerminalExecutions == want.TerminalExecutions &&
         got.Projection.Diffs == want.Diffs;
}

// Three live saves, the last killed at each of its steps in turn (the journal's checkpoint, run
// by the store's end, among them): a store opened afterwards reads the second save's session or
// the third's in every file, and takes the next save.
TEST(SaveJournalCrash, ACrashAtAnyStepLeavesTheOldOrTheNewSession) {
  bool finished = false, sawOld = false, sawNew = false;
  for (int crashAt = 1; !finished && crashAt < 300; ++crashAt) {
    SCOPED_TRACE("crash at step " + std::to_string(crashAt));
    TempDir dir("quarvel-journal-crash");
    std::string id;
    testing::NoSyncFS noSync;
    const ProjectionSnapshot before = sessionAt(2), after = sessionAt(3);
    {
      auto store = *NewFileStore(dir.path());
      store->setFileSystemForTest(&noSync);
      auto s = store->CreateSession(kTestContext, "work");
      ASSERT_TRUE(s);
      id = s->ID;
      uint64_t revision = store->SessionRevision(id);
      for (const auto& p : {sessionAt(1), before}) {
        ASSERT_TRUE(store->SaveProjectionWithOptions(
            kTestContext, id, p,
            {WithKeptLogEntries(revision, static_cast<int64_t>(p.LogEntries.size()) - 1)}));
        revision = store->SessionRevision(id);
      }
      testing::CrashFS crash(noSync, crashAt);
      store->setFileSystemForTest(&crash);
      (void)store->SaveProjectionWithOptions(
          kTestContext, id, after,
          {WithKeptLogEntries(revision, static_cast<int64_t>(after.LogEntries.size()) - 1)});
      // The store's end checkpoints the journal through the same file system.
      store.reset();
      finished = !crash.crashed();
    }
    auto reopened = *NewFileStore(dir.path());
    reopened->setFileSystemForTest(&noSync);
    auto got = reopened->GetSession(kTestContext, id);
    ASSERT_TRUE(got) << got.error().Message();
    const bool isOld = sameSession(*got, before), isNew = sameSession(*got, after);
    ASSERT_TRUE(isOld || isNew);
    sawOld = sawOld || isOld;
    sawNew = sawNew || isNew;
    if (finished) {
      EXPECT_TRUE(isNew);
    }
    EXPECT_FALSE(testing::Exists(dir.path() + "/" + std::string(kSaveJournalName)));
    // The narrow reads agree with the full one.
    SessionTerminalRangeRequest range;
    range.SessionID = id;
    range.Stream = "stdout";
    auto text = reopened->GetSessionTerminalRange(kTestContext, range);
    ASSERT_TRUE(text) << text.error().Message();
    EXPECT_EQ(text->Content, got->Projection.RawTerminalByStream.at("stdout"));
    ProjectionSnapshot next = isNew ? after : before;
    next.LogEntries.push_back(ReplyRow("after the crash"));
    next.RawTerminalByStream["stdout"] += "after\n";
    ASSERT_TRUE(reopened->SaveProjectionWithOptions(
        kTestContext, id, next, {WithKeptLogEntries(reopened->SessionRevision(id), 0)}));
    auto again = reopened->GetSession(kTestContext, id);
    ASSERT_TRUE(again);
    EXPECT_TRUE(sameSession(*again, next));
  }
  EXPECT_TRUE(finished);
  EXPECT_TRUE(sawOld);
  EXPECT_TRUE(sawNew);
}

// A write that does not go through the journal (here the store's own append) makes the
// journaled changes durable first, so that no later replay of the journal undoes it.
TEST(SaveJournalCrash, AWriteOutsideTheJournalCheckpointsItFirst) {
  TempDir dir("quarvel-journal-direct");
  auto store = *NewFileStore(dir.path());
  auto s = store->CreateSession(kTestContext, "work");
  ASSERT_TRUE(s);
  ProjectionSnapshot p = sessionAt(1);
  ASSERT_TRUE(store->SaveProjectionWithOptions(kTestContext, s->ID, p, {WithKeptLogEntries(0, 0)}));
  const std::string journal = dir.path() + "/" + std::string(kSaveJournalName);
  EXPECT_TRUE(testing::Exists(journal));
  ASSERT_TRUE(store->AppendSessionLogEntries(kTestContext, s->ID, {ReplyRow("appended")}));
  EXPECT_FALSE(testing::Exists(journal));
  // A journal left by a killed process would be made again by the next store: none is left.
  auto reopened = *NewFileStore(dir.path());
  auto got = reopened->GetSession(kTestContext, s->ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Projection.LogEntries.back(), ReplyRow("appended"));
}

}  // namespace
}  // namespace quarvel::data
