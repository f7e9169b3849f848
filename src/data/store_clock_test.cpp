// The store takes every time it writes (creation and update times, ids, fallback titles) from
// its clock, so a test that fixes the clock fixes what is stored.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "data/session_store_fixture.h"
#include "util/clock.h"

namespace quarvel::data {
namespace {

using testing::StoreTest;

class StoreClockTest : public StoreTest {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    StoreTest::SetUp();
    store->setClockForTest(&clock);
  }
  void TearDown() override { store->setClockForTest(nullptr); }

  util::FakeClock clock{Time::Unix(1'772'719'620)};  // 2026-03-05 14:07 UTC
};

TEST_F(StoreClockTest, CreatedSessionsTakeTheClocksTime) {
  SessionSummary a = Create("");
  SessionSummary b = Create("");
  EXPECT_EQ(a.Title, "2026-03-05 14:07");
  EXPECT_EQ(a.CreatedAt, clock.Now().UTC());
  EXPECT_EQ(a.ID, "session-1772719620000000000");
  // Two sessions in one tick of a clock that does not move still get two ids.
  EXPECT_NE(a.ID, b.ID);
  EXPECT_EQ(b.CreatedAt.UnixNanos(), a.CreatedAt.UnixNanos() + 1);
}

TEST_F(StoreClockTest, UpsertFillsMissingTimesAndTitleFromTheClock) {
  clock.Advance(std::chrono::minutes(61));
  SessionRecord r;
  r.Summary.ID = "imported";
  auto saved = store->UpsertSession(ctx, r);
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(saved->Title, "2026-03-05 15:08");
  EXPECT_EQ(saved->CreatedAt, clock.Now().UTC());
  EXPECT_EQ(saved->UpdatedAt, clock.Now().UTC());
}

}  // namespace
}  // namespace quarvel::data
