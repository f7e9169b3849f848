/*
 * Checks how opening a file store prepares its base directory and which session ids may turn into
 * file names. The opening tests work on real temporary directories and look at the disk
 * afterwards, while the id test builds a FileStore over the path /base and compares returned
 * values alone. Process state is touched in one place, where HOME is replaced for the length of a
 * single call.
 */
#include "data/file_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "data/test_dir.h"

namespace quarvel::data {
namespace {

using testing::TempDir;

TEST(FileStoreOpen, CreatesDirectoryWithParentsAndNoFiles) {
  TempDir tmp;
  std::string dir = tmp.File("a/b/sessions");
  auto store = NewFileStore(dir);
  ASSERT_TRUE(store) << store.error().Message();
  EXPECT_EQ((*store)->BaseDir(), dir);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Opening makes the directory and its parents but no files, so the paths compared below are
  // computed names with nothing behind them yet.
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  EXPECT_EQ((*store)->indexPath(), dir + "/index.json");
  EXPECT_EQ((*store)->skillCatalogPath(), dir + "/skills.catalog.json");
  EXPECT_EQ((*store)->memoryCatalogPath(), dir + "/memory.catalog.json");
  EXPECT_EQ((*store)->permissionRulesPath(), dir + "/permissions.rules.json");
  EXPECT_EQ((*store)->pushTokensPath(), dir + "/push_tokens.json");
  // Opening again over the existing directory changes nothing.
  ASSERT_TRUE(NewFileStore(dir));
  EXPECT_TRUE(std::filesystem::is_empty(dir));
}

TEST(FileStoreOpen, BlankBaseDirUsesHome) {
  TempDir tmp;
  std::string oldHome = getenv("HOME") ? getenv("HOME") : "";
  setenv("HOME", tmp.path().c_str(), 1);
  auto store = NewFileStore("  \t");
  // HOME goes back before the assertions, because a failing ASSERT_TRUE leaves the test at once
  // and later tests would then run with the temporary home.
  setenv("HOME", oldHome.c_str(), 1);
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->BaseDir(), tmp.path() + "/.quarvel/sessions");
  EXPECT_TRUE(std::filesystem::is_directory(tmp.path() + "/.quarvel/sessions"));
}

TEST(FileStoreOpen, DefaultBaseDir) {
  EXPECT_EQ(defaultBaseDir("/home/x"), "/home/x/.quarvel/sessions");
  // With no home, or a blank one, the result is a relative path, so it depends on the working
  // directory.
  EXPECT_EQ(defaultBaseDir(std::nullopt), ".quarvel/sessions");
  EXPECT_EQ(defaultBaseDir("  "), ".quarvel/sessions");
}

TEST(FileStoreOpen, BaseDirWithBlanksIsKeptUnchanged) {
  TempDir tmp;
  // Only a wholly blank argument falls back to the home directory. Trimming this one would name a
  // different directory.
  std::string dir = tmp.File(" spaced ");
  auto store = NewFileStore(dir);
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->BaseDir(), dir);
  EXPECT_TRUE(std::filesystem::is_directory(dir));
}

TEST(FileStoreOpen, UncreatableDirectoryFails) {
  TempDir tmp;
  // A regular file in the parent position makes directory creation fail even for a user with full
  // rights.
  testing::WriteAll(tmp.File("file"), "x");
  auto store = NewFileStore(tmp.File("file/sub"));
  ASSERT_FALSE(store);
  EXPECT_TRUE(store.error().Message().starts_with("create session dir: "))
      << store.error().Message();
}

// The yes-or-no check and sessionPath must agree on each id. The case with an embedded NUL passes
// its length, 7, because a plain literal would stop at "index" and test the wrong thing.
TEST(SessionFileNames, OnlyPlainComponentsBecomePaths) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"session-1765", true},
      {"claude-session:abc", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"a\\b", false},
      {std::string("index\0x", 7), false},
      {"a\nb", false},
      {"a\x7f", false},
      {"...", true},
      {"会话", true},
      // Ids that would name the store's own files.
      {"index", false},
      {"INDEX", false},
      {"push_tokens", false},
      {"skills.catalog", false},
      {"memory.catalog", false},
      {"permissions.rules", false},
      {"s1.log_entries", false},
      {"s1.log_entries.idx", false},
      {"s1.runtime_meta", false},
      {"s1.context", false},
      {"s1.permission", false},
      {"s1.diffs", false},
      {"s1.Terminal", false},
      {"s1.terminal_executions", false},
      {".terminal", false},
      {"index2", true},
      {"my-index", true},
      {"s1.terminal.x", true},
      {"s1.log_entries_x", true},
  };
  FileStore store("/base");
  for (const auto& c : cases) {
    EXPECT_EQ(IsPlainSessionFileName(c.id), c.ok) << c.id;
    EXPECT_EQ(store.sessionPath(c.id).has_value(), c.ok) << c.id;
  }
  // Session s1 owns this file, which is why the table rejects s1.log_entries.idx as an id of its
  // own.
  EXPECT_EQ(*store.sessionLogEntriesIndexPath("s1"), "/base/s1.log_entries.idx.json");
  EXPECT_EQ(*store.sessionTerminalExecutionsPath("s1"), "/base/s1.terminal_executions.json");
}

}  // namespace
}  // namespace quarvel::data
