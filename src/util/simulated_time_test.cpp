// Timers, context deadlines and waits on the fake clock, and context callback lifetimes.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_clock.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/timer_service.h"

namespace quarvel::util {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, LongTimerAndDeadlineRunWithoutWaiting) {
  FakeClock clock(Time::Unix(1000));
  std::vector<std::string> seen;
  (void)clock.Timers().After(30s,
                             [&] { seen.push_back("timer at " + clock.Now().FormatRFC3339()); });
  auto root = WithClock(Background(), clock);
  auto [ctx, cancel] = WithTimeout(root, 12s);
  ctx->OnDone([&] { seen.push_back("deadline at " + clock.Now().FormatRFC3339()); });
  EXPECT_EQ(ctx->Deadline(), clock.Steady() + 12s);

  clock.Advance(11s + 999ms);
  EXPECT_FALSE(ctx->Done());
  EXPECT_TRUE(seen.empty());
  clock.Advance(1ms);
  ASSERT_TRUE(ctx->Done());
  EXPECT_TRUE(ctx->Err()->Is(kErrDeadlineExceeded));
  clock.Advance(18s);
  EXPECT_EQ(seen, (std::vector<std::string>{"deadline at 1970-01-01T00:16:52Z",
                                            "timer at 1970-01-01T00:17:10Z"}));
  EXPECT_EQ(clock.Timers().Pending(), 0u);
  cancel();
}

TEST(FakeClock, RunsDueTimersInOrderAtTheirTimes) {
  FakeClock clock(Time::Unix(0));
  std::vector<std::string> order;
  auto at = [&](std::string name) {
    return [&order, &clock, name] {
      order.push_back(name + "@" + std::to_string(clock.Now().UnixSeconds()));
    };
  };
  auto& timers = clock.Timers();
  (void)timers.After(5s, at("e"));
  (void)timers.After(1s, [&] {
    order.push_back("a@" + std::to_string(clock.Now().UnixSeconds()));
    (void)timers.After(1s, at("b"));  // set by a callback, due within the same step
  });
  (void)timers.After(3s, at("c1"));
  (void)timers.After(3s, at("c2"));  // same due time: in the order they were set
  auto stopped = timers.After(4s, at("never"));
  (void)timers.After(11s, at("later"));
  EXPECT_TRUE(timers.Stop(stopped));
  EXPECT_FALSE(timers.Stop(stopped));

  clock.Advance(10s);
  EXPECT_EQ(order, (std::vector<std::string>{"a@1", "b@2", "c1@3", "c2@3", "e@5"}));
  EXPECT_EQ(clock.Now().UnixSeconds(), 10);
  EXPECT_EQ(timers.Pending(), 1u);
  EXPECT_TRUE(clock.AdvanceToNext());
  EXPECT_EQ(order.back(), "later@11");
  EXPECT_FALSE(clock.AdvanceToNext());

  // A timer without delay runs at the next step, even a step of zero.
  (void)timers.After(0s, at("now"));
  EXPECT_EQ(order.size(), 6u);
  clock.Advance(0s);
  EXPECT_EQ(order.back(), "now@11");
}

TEST(FakeClock, DeadlinesFollowTheClockDownTheTree) {
  FakeClock clock;
  auto root = WithClock(Background(), clock);
  auto [outer, cancelOuter] = WithTimeout(root, 5s);
  auto [inner, cancelInner] = WithTimeout(outer, 1h);  // the parent's earlier deadline holds
  auto [sibling, cancelSibling] = WithTimeout(root, 2s);
  EXPECT_EQ(inner->Deadline(), outer->Deadline());
  cancelSibling();  // an ended context takes its deadline timer with it
  EXPECT_EQ(clock.Timers().Pending(), 1u);
  {
    auto [dropped, cancelDropped] = WithTimeout(root, 3s);
    EXPECT_EQ(clock.Timers().Pending(), 2u);
  }
  EXPECT_EQ(clock.Timers().Pending(), 1u);  // and so does a dropped one

  clock.Advance(5s);
  EXPECT_TRUE(inner->Err()->Is(kErrDeadlineExceeded));
  EXPECT_TRUE(sibling->Err()->Is(kErrContextCanceled));
  EXPECT_FALSE(root->Done());
  auto [past, cancelPast] = WithTimeout(root, 0s);
  EXPECT_TRUE(past->Done());
  cancelOuter();
  cancelInner();
  cancelPast();
}

TEST(FakeClock, WaitForEndsWhenTheClockPassesTheTimeout) {
  FakeClock clock;
  auto ctx = WithClock(Background(), clock);
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = ctx->WaitFor(10s) ? 1 : 0; });
  ASSERT_TRUE(testing::WaitForTimers(clock, 1));
  clock.Advance(9s);
  EXPECT_EQ(result.load(), -1);
  clock.Advance(1s);
  waiter.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(clock.Timers().Pending(), 0u);
}

// The service's thread may be waiting for the very timer that is stopped.
TEST(TimerService, StopTheTimerItsThreadWaitsFor) {
  TimerService timers;
  auto far = timers.After(1h, [] {});
  std::this_thread::yield();
  EXPECT_TRUE(timers.Stop(far));
  std::atomic<bool> ran{false};
  (void)timers.After(0s, [&] { ran = true; });
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!ran && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_TRUE(ran);
}

// Removing a callback that is running on the cancelling thread waits for it to return, so what
// it uses can be freed right after RemoveCallback.
TEST(Context, RemoveCallbackWaitsForARunningCallback) {
  auto [ctx, cancel] = WithCancel(Background());
  auto owned = std::make_shared<std::atomic<int>>(0);
  std::atomic<int>* counter = owned.get();  // freed by the remover below
  std::atomic<bool> started{false}, removed{false}, sawRemoved{false};
  uint64_t id = ctx->OnDone([&, counter] {
    started = true;
    // Give a faulty RemoveCallback time to return while this callback still runs.
    auto until = std::chrono::steady_clock::now() + 200ms;
    while (!removed && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    sawRemoved = removed.load();
    counter->fetch_add(1);  // a use after free if the remover did not wait
  });
  std::thread canceller([&, c = cancel] { c(); });
  while (!started) std::this_thread::yield();
  EXPECT_FALSE(ctx->RemoveCallback(id));  // it had started
  removed = true;
  owned.reset();
  canceller.join();
  EXPECT_FALSE(sawRemoved);
}

TEST(Context, RemoveCallbackBeforeItRunsSkipsIt) {
  auto [ctx, cancel] = WithCancel(Background());
  int second = 0;
  uint64_t secondID = 0;
  ctx->OnDone([&] { EXPECT_TRUE(ctx->RemoveCallback(secondID)); });
  secondID = ctx->OnDone([&] { second++; });
  uint64_t third = ctx->OnDone([&] { EXPECT_FALSE(ctx->RemoveCallback(0)); });
  EXPECT_TRUE(ctx->RemoveCallback(third));
  EXPECT_FALSE(ctx->RemoveCallback(third));
  cancel();
  EXPECT_EQ(second, 0);
  EXPECT_FALSE(ctx->RemoveCallback(secondID));
}

}  // namespace
}  // namespace quarvel::util
