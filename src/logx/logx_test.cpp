/*
 * Exercises the log through its public functions, with output and clock replaced by the test hooks
 * so that whole entries can be compared as text. The fixture gathers the entries in a vector and
 * stops the clock at one local time, which makes the header a fixed string. Both hooks act on the
 * whole process, so they are put back after each test.
 */
#include "logx/logx.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace quarvel::logx {
namespace {

class LogxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The vector has no lock of its own; the concurrent test relies on the log calling this under
    // its process-wide lock.
    SetOutput([this](std::string_view e) { entries_.emplace_back(e); });
    // 2026-06-09 14:24:21 in the local zone.
    struct tm tmv {};
    tmv.tm_year = 2026 - 1900;
    tmv.tm_mon = 5;
    tmv.tm_mday = 9;
    tmv.tm_hour = 14;
    tmv.tm_min = 24;
    tmv.tm_sec = 21;
    // A negative value lets mktime work out daylight saving for that date, so the header reads
    // 14:24:21 in the local zone.
    tmv.tm_isdst = -1;
    long long t = static_cast<long long>(mktime(&tmv));
    SetNowForTest([t] { return t; });
  }
  void TearDown() override {
    // The hook holds a pointer to this fixture, so it must go before the fixture is destroyed.
    SetOutput(nullptr);
    SetNowForTest(nullptr);
  }
  std::vector<std::string> entries_;
};

TEST_F(LogxTest, LineFormat) {
  Info("bootstrap", "Loading configuration");
  Warn("  ws  ", "a {} b", 7);
  Error("", "no component");
  Error(" \t", "blank component");
  Info("ws", "   ", 1, 2);   // blank format: header and bare prefix only
  Info("ws", "  padded  ");  // the format is not trimmed
  Info("ws", "ends with newline\n");
  Line("ERROR", "push", "multi\nline");
  ASSERT_EQ(entries_.size(), 8u);
  const std::string h = "2026/06/09 14:24:21 ";
  EXPECT_EQ(entries_[0], h + "[INFO][bootstrap] Loading configuration\n");
  EXPECT_EQ(entries_[1], h + "[WARN][ws] a 7 b\n");
  EXPECT_EQ(entries_[2], h + "[ERROR] no component\n");
  EXPECT_EQ(entries_[3], h + "[ERROR] blank component\n");
  EXPECT_EQ(entries_[4], h + "[INFO][ws]\n");
  EXPECT_EQ(entries_[5], h + "[INFO][ws]   padded  \n");
  EXPECT_EQ(entries_[6], h + "[INFO][ws] ends with newline\n");
  EXPECT_EQ(entries_[7], h + "[ERROR][push] multi\nline\n");
}

// Kept out of line to have a frame of its own, whose name the tests look for in the stack text.
[[gnu::noinline]] void throwingFrame() {
  throw Panic("boom");
}

TEST_F(LogxTest, RecoverLogsPanicWithStack) {
  EXPECT_TRUE(Recover("push", "", [] {}));
  EXPECT_TRUE(entries_.empty());  // a normal end writes nothing
  EXPECT_FALSE(Recover("push", "", [] { throwingFrame(); }));
  EXPECT_FALSE(Recover("bootstrap", " server startup panic ",
                       [] { throw std::runtime_error("AUTH_TOKEN is required"); }));
  ASSERT_EQ(entries_.size(), 2u);
  const std::string h = "2026/06/09 14:24:21 ";
  // Searching backwards from position 0 can match only at the start, so the stack that follows the
  // prefix may vary.
  EXPECT_EQ(entries_[0].rfind(h + "[ERROR][push] panic recovered: boom\n", 0), 0u) << entries_[0];
  EXPECT_NE(entries_[0].find("throwingFrame"), std::string::npos) << entries_[0];
  EXPECT_EQ(
      entries_[1].rfind(h + "[ERROR][bootstrap] server startup panic: AUTH_TOKEN is required\n", 0),
      0u);
  EXPECT_EQ(entries_[1].back(), '\n');
}

// Anonymous resident memory of the process in KiB (what a leaked per-thread state occupies).
long residentAnonKiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = -1;
  while (status >> key) {
    if (key == "RssAnon:") {
      status >> value;
      break;
    }
    // Skips the rest of the line so the next read lands on a key. Without an RssAnon line the
    // result stays -1, which the test's ASSERT_GT rejects.
    status.ignore(1 << 12, '\n');
  }
  return value;
}

// Symbolising a trace on a thread used to leave tens of megabytes behind per thread, for good.
TEST_F(LogxTest, StacksFormattedOnManyThreadsCostNoLastingMemory) {
  auto formatOnce = [] {
    EXPECT_NE(StackTrace().find("logx_test.cpp"), std::string::npos);
    EXPECT_FALSE(Recover("ws", "", [] { throwingFrame(); }));
  };
  std::thread(formatOnce).join();  // whatever is built once for the process
  long before = residentAnonKiB();
  ASSERT_GT(before, 0);
  // Each thread ends before the next starts, so growth is what ended threads left behind; the
  // limit of 32 MiB comes to 2 MiB for each of the 16.
  for (int i = 0; i < 16; ++i) std::thread(formatOnce).join();
  long grown = residentAnonKiB() - before;
  EXPECT_LT(grown, 32 * 1024) << "KiB kept after formatting stacks on 16 threads";
  EXPECT_EQ(entries_.size(), 17u);
  EXPECT_NE(entries_.back().find("throwingFrame"), std::string::npos) << entries_.back();
}

TEST_F(LogxTest, AuthTokenSummary) {
  EXPECT_EQ(AuthTokenSummary("secret"), "configured");
  EXPECT_EQ(AuthTokenSummary("   "), "not configured");
  // UTF-8 for the no-break space U+00A0, which has to count as white space too.
  EXPECT_EQ(AuthTokenSummary("\xC2\xA0"), "not configured");
  EXPECT_EQ(AuthTokenSummary(""), "not configured");
}

TEST_F(LogxTest, ConcurrentEntriesNeverInterleave) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Info("ws", "thread {} line {}\nsecond line", t, i);
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(entries_.size(), 800u);
  for (const auto& e : entries_) {
    EXPECT_NE(e.find("] thread "), std::string::npos);
    // These 12 characters are the 11 of "second line" and the newline, so both lines arrived in
    // one entry.
    EXPECT_EQ(e.substr(e.size() - 12), "second line\n");
  }
}

}  // namespace
}  // namespace quarvel::logx
