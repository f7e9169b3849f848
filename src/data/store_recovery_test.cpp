#include "data/store_recovery.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "data/session_store_fixture.h"
#include "data/store_ops.h"

namespace quarvel::data {
namespace {

using testing::ErrorText;
using testing::Exists;
using testing::ReadAll;
using testing::UserRows;
using testing::WriteAll;

ProjectionSnapshot Timeline(int rows, const std::string& prefix) {
  ProjectionSnapshot p;
  p.LogEntries = UserRows(rows, prefix);
  p.Diffs = {testing::Diff(prefix)};
  p.RawTerminalByStream = {{"stdout", prefix + " out"}};
  return p;
}

// A directory as a killed process leaves it: temporary files, a record without side files, a
// log-entries file without its index, a cut-off log index and a cut-off session index. A new
// store opened on it serves every session whose data is still on disk.
TEST(StoreRecovery, KilledProcessDirectoryServesEverySession) {
  testing::TempDir dir;
  std::vector<std::string> ids;
  {
    auto store = *NewFileStore(dir.path());
    auto ctx = util::Background();
    for (int i = 0; i < 5; ++i) {
      auto s = store->CreateSession(ctx, "session " + std::to_string(i));
      ASSERT_TRUE(s);
      ASSERT_TRUE(store->SaveProjection(ctx, s->ID, Timeline(4 + i, "s" + std::to_string(i))));
      ids.push_back(s->ID);
    }
  }
  auto path = [&](int i, const std::string& suffix) { return dir.File(ids[i] + suffix); };
  // 0: intact, with stray temporary files beside it.
  WriteAll(dir.File("." + ids[0] + ".json.tmp-1a2b3c"), "{\"summary\":");
  WriteAll(dir.File(".index.json.tmp-99"), "");
  // 1: the record and its rows, but none of the six side files.
  for (const char* suffix : {".runtime_meta.json", ".context.json", ".permission.json",
                             ".diffs.json", ".terminal.json", ".terminal_executions.json"})
    std::filesystem::remove(path(1, suffix));
  // 2: the log-entries file without its index.
  std::filesystem::remove(path(2, ".log_entries.idx.json"));
  // 3: an index cut off half-way.
  std::string idx = ReadAll(path(3, ".log_entries.idx.json"));
  WriteAll(path(3, ".log_entries.idx.json"), idx.substr(0, idx.size() / 2));
  // 4: intact; and the session index itself cut off.
  std::string index = ReadAll(dir.File("index.json"));
  WriteAll(dir.File("index.json"), index.substr(0, index.size() / 2));

  auto store = *NewFileStore(dir.path());
  auto ctx = util::Background();
  auto list = store->ListSessions(ctx);
  ASSERT_TRUE(list) << ErrorText(list);
  EXPECT_EQ(list->size(), 5u);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const std::string prefix = "s" + std::to_string(i);
    auto window = store->GetSessionHistoryWindow(ctx, {ids[i], 0, 2});
    ASSERT_TRUE(window) << ErrorText(window);
    EXPECT_EQ(window->LogEntryTotal, 4 + i);
    auto got = store->GetSession(ctx, ids[i]);
    ASSERT_TRUE(got) << ErrorText(got);
    ASSERT_EQ(got->Projection.LogEntries.size(), static_cast<size_t>(4 + i));
    EXPECT_EQ(got->Projection.LogEntries.back().Message, prefix + " " + std::to_string(3 + i));
    auto meta = store->GetSessionRuntimeMetadata(ctx, ids[i]);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->Latest.LogEntryCount, 4 + i);
    EXPECT_EQ(meta->Record.Summary.EntryCount, 4 + i);
    if (i != 1) {  // the side files of session 1 are gone, with the diffs and text in them
      EXPECT_EQ(got->Projection.Diffs.size(), 1u);
      EXPECT_EQ(got->Projection.RawTerminalByStream.at("stdout"), prefix + " out");
    }
    EXPECT_TRUE(store->AppendSessionLogEntries(ctx, ids[i], {testing::UserRow("after")}));
    EXPECT_EQ(store->GetSession(ctx, ids[i])->Projection.LogEntries.size(),
              static_cast<size_t>(5 + i));
  }
  EXPECT_TRUE(Exists(dir.File("." + ids[0] + ".json.tmp-1a2b3c"))) << "not the store's to delete";
}

TEST(StoreRecovery, IndexOfAnIncompleteLogFileIsNotInvented) {
  testing::TempDir dir;
  auto store = *NewFileStore(dir.path());
  auto ctx = util::Background();
  auto s = store->CreateSession(ctx, "x");
  ASSERT_TRUE(store->SaveProjection(ctx, s->ID, Timeline(3, "r")));
  std::filesystem::remove(dir.File(s->ID + ".log_entries.idx.json"));
  std::string log = ReadAll(dir.File(s->ID + ".log_entries.json"));
  WriteAll(dir.File(s->ID + ".log_entries.json"),
           log.substr(0, log.rfind('\n', log.size() - 2) + 1));
  storeOperation op(*store);
  auto recovered = recoverSessionLogEntriesIndexLocked(*store, op.lock(), s->ID);
  ASSERT_TRUE(recovered);
  EXPECT_FALSE(*recovered);
  EXPECT_FALSE(Exists(dir.File(s->ID + ".log_entries.idx.json")));
}

// An append killed after its header rewrite and before its index was replaced: the session
// still opens, windows, appends and saves without rows, with every row it holds.
TEST(StoreRecovery, AppendKilledBeforeItsIndexLosesNoOperation) {
  testing::TempDir dir;
  auto store = *NewFileStore(dir.path());
  auto ctx = util::Background();
  auto s = store->CreateSession(ctx, "x");
  ASSERT_TRUE(store->SaveProjection(ctx, s->ID, Timeline(8, "r")));
  const std::string idxPath = dir.File(s->ID + ".log_entries.idx.json");
  const std::string oldIndex = ReadAll(idxPath);
  ASSERT_TRUE(store->AppendSessionLogEntries(ctx, s->ID, UserRows(3, "late")));
  WriteAll(idxPath, oldIndex);

  auto reopened = *NewFileStore(dir.path());
  auto got = reopened->GetSession(ctx, s->ID);
  ASSERT_TRUE(got) << ErrorText(got);
  EXPECT_EQ(got->Projection.LogEntries.size(), 11u);
  auto window = reopened->GetSessionHistoryWindow(ctx, {s->ID, 0, 2});
  ASSERT_TRUE(window) << ErrorText(window);
  EXPECT_EQ(window->LogEntryTotal, 11);
  EXPECT_EQ(window->LogEntries.back().Message, "late 2");
  ASSERT_TRUE(reopened->AppendSessionLogEntries(ctx, s->ID, {testing::UserRow("after")}));
  ProjectionSnapshot noRows;
  noRows.Diffs = {testing::Diff("d")};
  auto saved = reopened->SaveProjection(ctx, s->ID, noRows);
  ASSERT_TRUE(saved) << ErrorText(saved);
  EXPECT_EQ(saved->EntryCount, 12);
  EXPECT_EQ(reopened->GetSession(ctx, s->ID)->Projection.LogEntries.back().Message, "after");
}

}  // namespace
}  // namespace quarvel::data
