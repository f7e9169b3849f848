// Every file the store replaces is flushed to stable storage before the rename that makes it
// visible, and its folder after it, so a crash or power failure never leaves a session, index or
// log-entries file empty or half written.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "data/session_store_fixture.h"
#include "data/test_fs.h"
#include "platform/fs.h"
#include "util/clock.h"

namespace quarvel::data {
namespace {

using testing::Diff;
using testing::Execution;
using testing::FaultFS;
using testing::StoreTest;
using testing::UserRow;
using testing::UserRows;

class StoreDurabilityTest : public StoreTest {
 protected:
  // The file operations of fn, in order, as (operation, path).
  template <class Fn>
  std::vector<std::pair<std::string, std::string>> Record(Fn&& fn) {
    std::vector<std::pair<std::string, std::string>> ops;
    FaultFS recording;
    recording.failWhen = [&](const std::string& op, const std::string& path) {
      ops.emplace_back(op, path);
      return false;
    };
    store->setFileSystemForTest(&recording);
    fn();
    store->setFileSystemForTest(nullptr);
    return ops;
  }
};

// Each replacement: a temporary file of the target, in the target's folder, is flushed and
// closed before the rename over the target, and the target's folder is flushed after it (an
// operation that replaces several files may flush all their temporary files first and their
// folder once after the last rename).
void ExpectEveryReplacementFlushed(const std::vector<std::pair<std::string, std::string>>& ops) {
  int renames = 0;
  for (size_t i = 0; i < ops.size(); ++i) {
    if (ops[i].first != "rename") continue;
    ++renames;
    const std::string& target = ops[i].second;
    const std::string dir = platform::DirOf(target);
    auto isTemp = [&](const std::string& p) {
      return platform::DirOf(p) == dir &&
             platform::BaseOf(p).starts_with(platform::TempPrefixFor(target));
    };
    // The newest temporary file of this target flushed before the rename, closed after that.
    std::optional<size_t> synced;
    for (size_t j = 0; j < i; ++j) {
      if (ops[j].first == "sync" && isTemp(ops[j].second)) synced = j;
    }
    ASSERT_TRUE(synced) << target << ": no temporary file flushed before the rename";
    bool closed = false;
    for (size_t j = *synced + 1; j < i; ++j) {
      closed = closed || (ops[j].first == "close" && ops[j].second == ops[*synced].second);
    }
    EXPECT_TRUE(closed) << target << ": the flushed temporary file was not closed";
    bool folderFlushed = false;
    for (size_t j = i + 1; j < ops.size(); ++j) {
      folderFlushed = folderFlushed || ops[j] == std::make_pair(std::string("syncDir"), dir);
    }
    EXPECT_TRUE(folderFlushed) << target << ": the folder was not flushed after the rename";
  }
  EXPECT_GT(renames, 0) << "the operation replaced no file";
}

TEST_F(StoreDurabilityTest, ReplacedFilesAreFlushedBeforeTheRename) {
  SessionSummary s;
  ExpectEveryReplacementFlushed(Record([&] { s = Create(); }));
  ProjectionSnapshot p;
  p.LogEntries = UserRows(3);
  auto save = Record([&] { ASSERT_TRUE(store->SaveProjection(ctx, s.ID, p)); });
  ExpectEveryReplacementFlushed(save);
  // A save replaces its files together: their one folder is flushed once.
  EXPECT_EQ(
      std::count_if(save.begin(), save.end(), [](const auto& op) { return op.first == "syncDir"; }),
      1);
  // An append commits its rows through a journal file, replaced as the other files are.
  ExpectEveryReplacementFlushed(Record(
      [&] { ASSERT_TRUE(store->AppendSessionLogEntries(ctx, s.ID, {UserRow("one more")})); }));
  ExpectEveryReplacementFlushed(
      Record([&] { ASSERT_TRUE(store->SavePushToken(ctx, s.ID, "token", "ios")); }));
}

// A save rewrites only the files whose bytes change; a file someone else changed or replaced
// since the last save is written again even when the new bytes equal the ones saved before.
TEST_F(StoreDurabilityTest, ASaveLeavesUnchangedFilesAloneAndRewritesTouchedOnes) {
  util::FakeClock clock{Time::Unix(1'772'719'620)};
  store->setClockForTest(&clock);
  SessionSummary s = Create();
  ProjectionSnapshot p;
  p.LogEntries = UserRows(3);
  p.Diffs = {Diff("d0"), Diff("d1")};
  p.TerminalExecutions = {Execution("e1", "ok")};
  p.RawTerminalByStream = {{"stdout", "out"}, {"stderr", "err"}};
  ASSERT_TRUE(store->SaveProjection(ctx, s.ID, p));
  auto renamed = [&](const std::vector<std::pair<std::string, std::string>>& ops) {
    std::vector<std::string> out;
    for (const auto& [op, path] : ops) {
      if (op == "rename") out.push_back(platform::BaseOf(path));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  auto save = [&] {
    clock.Advance(std::chrono::seconds(1));
    auto ops = Record([&] { ASSERT_TRUE(store->SaveProjection(ctx, s.ID, p)); });
    ExpectEveryReplacementFlushed(ops);
    return ops;
  };
  const std::string diffs = *store->sessionDiffsPath(s.ID);
  const std::string terminal = *store->sessionTerminalPath(s.ID);
  const std::string savedDiffs = *platform::OsFS().ReadFile(diffs);

  // The same projection again: only the record and the index carry the new update time.
  EXPECT_EQ(renamed(save()), (std::vector<std::string>{"index.json", s.ID + ".json"}));

  // One more row: the log-entries files and the counts change, the other side files do not.
  p.LogEntries.push_back(UserRow("four"));
  EXPECT_EQ(renamed(save()),
            (std::vector<std::string>{"index.json", s.ID + ".json", s.ID + ".log_entries.idx.json",
                                      s.ID + ".log_entries.json", s.ID + ".runtime_meta.json"}));

  // Someone else's edit of a side file is undone by the next save; a replacement with the
  // very same bytes is flushed again by it too (this store did not write that version).
  ASSERT_TRUE(platform::WriteFileAtomic(platform::OsFS(), diffs, "{\"version\":1}"));
  ASSERT_TRUE(
      platform::WriteFileAtomic(platform::OsFS(), terminal, *platform::OsFS().ReadFile(terminal)));
  auto ops = save();
  auto names = renamed(ops);
  EXPECT_TRUE(std::count(names.begin(), names.end(), s.ID + ".diffs.json")) << names.size();
  EXPECT_TRUE(std::count(names.begin(), names.end(), s.ID + ".terminal.json")) << names.size();
  EXPECT_EQ(*platform::OsFS().ReadFile(diffs), savedDiffs);

  auto got = store->GetSession(ctx, s.ID);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Projection.LogEntries.size(), 4u);
  EXPECT_EQ(got->Projection.Diffs, p.Diffs);
  EXPECT_EQ(got->Projection.TerminalExecutions, p.TerminalExecutions);
  EXPECT_EQ(got->Projection.RawTerminalByStream, p.RawTerminalByStream);
  store->setClockForTest(nullptr);
}

// A folder that cannot be flushed does not undo a replacement that is already visible.
TEST_F(StoreDurabilityTest, FolderFlushFailureKeepsTheSave) {
  SessionSummary s = Create();
  FaultFS faults;
  faults.failWhen = [](const std::string& op, const std::string&) { return op == "syncDir"; };
  store->setFileSystemForTest(&faults);
  ProjectionSnapshot p;
  p.LogEntries = UserRows(2);
  auto saved = store->SaveProjection(ctx, s.ID, p);
  store->setFileSystemForTest(nullptr);
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(store->GetSession(ctx, s.ID)->Projection.LogEntries.size(), 2u);
}

}  // namespace
}  // namespace quarvel::data
