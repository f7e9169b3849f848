// Every file the store replaces is flushed to stable storage before the rename that makes it
// visible, and its folder after it, so a crash or power failure never leaves a session, index or
// log-entries file empty or half written.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "data/session_store_fixture.h"
#include "data/test_fs.h"
#include "platform/fs.h"

namespace quarvel::data {
namespace {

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

// Each replacement: the temporary file is flushed, closed, renamed over the target, and the
// target's folder flushed, in that order.
void ExpectEveryReplacementFlushed(const std::vector<std::pair<std::string, std::string>>& ops) {
  int renames = 0;
  for (size_t i = 0; i < ops.size(); ++i) {
    if (ops[i].first != "rename") continue;
    ++renames;
    const std::string& target = ops[i].second;
    ASSERT_GE(i, 2u) << target;
    EXPECT_EQ(ops[i - 2].first, "sync") << target;
    EXPECT_EQ(ops[i - 1].first, "close") << target;
    EXPECT_EQ(ops[i - 2].second, ops[i - 1].second) << target << ": the temporary file";
    EXPECT_EQ(platform::DirOf(ops[i - 2].second), platform::DirOf(target)) << target;
    ASSERT_LT(i + 1, ops.size()) << target;
    EXPECT_EQ(ops[i + 1], std::make_pair(std::string("syncDir"), platform::DirOf(target)))
        << target;
  }
  EXPECT_GT(renames, 0) << "the operation replaced no file";
}

TEST_F(StoreDurabilityTest, ReplacedFilesAreFlushedBeforeTheRename) {
  SessionSummary s;
  ExpectEveryReplacementFlushed(Record([&] { s = Create(); }));
  ProjectionSnapshot p;
  p.LogEntries = UserRows(3);
  ExpectEveryReplacementFlushed(Record([&] { ASSERT_TRUE(store->SaveProjection(ctx, s.ID, p)); }));
  // An append rewrites the log-entries header through a replacement of the whole file.
  ExpectEveryReplacementFlushed(Record(
      [&] { ASSERT_TRUE(store->AppendSessionLogEntries(ctx, s.ID, {UserRow("one more")})); }));
  ExpectEveryReplacementFlushed(
      Record([&] { ASSERT_TRUE(store->SavePushToken(ctx, s.ID, "token", "ios")); }));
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
