#include "platform/path_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "support/temp_dir.h"

namespace quarvel::platform {
namespace {

TEST(PathLock, KeysAreCleanedAbsolutePaths) {
  const std::string cwd = std::filesystem::current_path().string();
  struct {
    std::string path, key;
  } cases[] = {{"/a/b/../c", "/a/c"},
               {"/a//b/./t.jsonl", "/a/b/t.jsonl"},
               {"/a/b/", "/a/b"},
               {"x/./y", cwd + "/x/y"},
               {"x/../../y", std::filesystem::path(cwd).parent_path().string() + "/y"}};
  for (const auto& c : cases) EXPECT_EQ(PathLockKey(c.path), c.key) << c.path;
}

// Two spellings of one file take one lock: the second waits until the first is released.
TEST(PathLock, SpellingsOfOneFileShareTheLock) {
  testing::TempDir dir;
  const std::string plain = dir.path() + "/t.jsonl";
  const std::string detour = dir.path() + "/./sub/../t.jsonl";
  std::atomic<bool> second{false};
  std::thread other;
  {
    PathLock first(plain);
    other = std::thread([&] {
      PathLock lock(detour);
      second = true;
    });
    // The other thread had the time to take the lock if it were free.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(second.load());
  }
  other.join();
  EXPECT_TRUE(second.load());
}

}  // namespace
}  // namespace quarvel::platform
