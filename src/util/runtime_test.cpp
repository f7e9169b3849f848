// Errors, contexts, queues, timers and tasks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "util/bounded_queue.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/error.h"
#include "util/task_runner.h"
#include "util/timer_service.h"

namespace quarvel::util {
namespace {

using namespace std::chrono_literals;

const ErrorKind kErrSample{"input not supported"};

TEST(Error, WrapKeepsIdentity) {
  Error base = Error::Of(kErrSample);
  Error wrapped = Wrap("write", Wrap("claude", base));
  EXPECT_EQ(wrapped.Message(), "write: claude: input not supported");
  EXPECT_TRUE(wrapped.Is(kErrSample));
  EXPECT_FALSE(wrapped.Is(kErrNotExist));
  Error deep =
      Wrap("read session record", Error::FromErrno(ENOENT, "open", "/nonexistent/quarvel/file"));
  EXPECT_TRUE(IsNotExist(deep));
  EXPECT_EQ(deep.Message(),
            "read session record: open /nonexistent/quarvel/file: no such file or directory");
  EXPECT_EQ(deep.FindErrno(), ENOENT);
  EXPECT_TRUE(Error::FromErrno(EPIPE).Is(kErrBrokenPipe));
  EXPECT_EQ(Error::FromErrno(EPIPE).Message(), "broken pipe");
}

TEST(Context, CancelPropagatesThroughParents) {
  auto [parent, cancelParent] = WithCancel(Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrand] = WithTimeout(child, 1h);
  auto detached = WithoutCancel(child);
  EXPECT_FALSE(grandchild->Done());
  std::atomic<int> fired{0};
  grandchild->OnDone([&] { fired++; });
  cancelParent();
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(grandchild->Done());
  EXPECT_EQ(fired.load(), 1);
  EXPECT_EQ(grandchild->Err()->Message(), "context canceled");
  EXPECT_FALSE(detached->Done());
  // Cancelling a child leaves the parent alone.
  auto [p2, c2] = WithCancel(Background());
  auto [k2, ck2] = WithCancel(p2);
  ck2();
  EXPECT_TRUE(k2->Done());
  EXPECT_FALSE(p2->Done());
  // A callback added after the end runs at once.
  bool late = false;
  k2->OnDone([&] { late = true; });
  EXPECT_TRUE(late);
  (void)cancelChild;
  (void)cancelGrand;
  (void)c2;
}

TEST(Context, DeadlinePassesToChildren) {
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  auto [child, childCancel] = WithCancel(ctx);
  EXPECT_TRUE(child->WaitFor(5s));
  EXPECT_EQ(ctx->Err()->Message(), "context deadline exceeded");
  EXPECT_EQ(child->Err()->Message(), "context deadline exceeded");
  EXPECT_TRUE(child->Err()->Is(kErrDeadlineExceeded));
  auto [past, pc] = WithTimeout(Background(), -1s);
  EXPECT_TRUE(past->Done());
  EXPECT_FALSE(ContextErr(past).has_value());
  (void)cancel;
  (void)childCancel;
  (void)pc;
}

TEST(BoundedQueue, CapacityCloseAndStop) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));
  EXPECT_FALSE(q.PushFor(3, 10ms));
  EXPECT_EQ(*q.Pop(), 1);
  EXPECT_TRUE(q.PushFor(3, 10ms));
  q.Close();
  EXPECT_FALSE(q.TryPush(4));
  EXPECT_EQ(*q.Pop(), 2);  // drains after close
  EXPECT_EQ(*q.Pop(), 3);
  EXPECT_FALSE(q.Pop().has_value());

  BoundedQueue<int> empty(1);
  auto [stop, cancel] = WithCancel(Background());
  std::thread t([&, c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  EXPECT_FALSE(empty.Pop(stop).has_value());  // woken by the stop context
  t.join();
  EXPECT_FALSE(empty.Pop(stop).has_value());  // already stopped: returns at once
}

// Waits with a generous deadline, so a loaded machine does not fail the test.
bool eventually(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A producer blocked on a full queue is woken once the pops have freed the wake room (clamped to
// 1..capacity), not before, and then takes a slot behind what was queued.
TEST(BoundedQueue, WaitingProducerWokenOnceWakeRoomIsFree) {
  struct Case {
    size_t wakeRoom;
    size_t popsToWake;
  };
  for (const Case c : {Case{0, 1}, Case{1, 1}, Case{4, 4}, Case{8, 8}, Case{100, 8}}) {
    SCOPED_TRACE(c.wakeRoom);
    BoundedQueue<int> q(8, {.ProducerWakeRoom = c.wakeRoom});
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(q.TryPush(i));
    std::atomic<bool> pushed{false};
    std::thread producer([&] { pushed = q.Push(100); });
    ASSERT_TRUE(eventually([&] { return q.WaitingProducers() == 1; }));
    for (size_t i = 0; i + 1 < c.popsToWake; ++i) ASSERT_TRUE(q.TryPop());
    // One slot short of the wake room: no pop has woken the producer.
    EXPECT_EQ(q.WaitingProducers(), 1u);
    EXPECT_EQ(q.Size(), 8 - (c.popsToWake - 1));
    ASSERT_TRUE(q.PopFor(1s));
    const bool woken = eventually([&] { return pushed.load(); });
    if (!woken) q.Close();  // lets the join end when the wake was lost
    producer.join();
    ASSERT_TRUE(woken) << "a waiting producer was never woken";
    EXPECT_EQ(q.WaitingProducers(), 0u);
    std::vector<int> rest, want;
    while (auto v = q.TryPop()) rest.push_back(*v);
    for (int i = static_cast<int>(c.popsToWake); i < 8; ++i) want.push_back(i);
    want.push_back(100);
    EXPECT_EQ(rest, want);
  }
}

// With a large wake room a producer sleeps while a few slots are free, but never past its wait:
// a PushFor that times out takes the free slot, and Close or the stop context wakes it at once.
TEST(BoundedQueue, BatchWakeKeepsTimeoutCloseAndStop) {
  {
    BoundedQueue<int> q(8, {.ProducerWakeRoom = 8});
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(q.TryPush(i));
    // The pop must come while the producer waits: a PushFor that timed out before it is tried
    // again.
    bool popped = false, result = false;
    for (int attempt = 0; attempt < 20 && !popped; ++attempt) {
      std::atomic<bool> done{false};
      std::thread producer([&] {
        result = q.PushFor(100, 300ms);
        done = true;
      });
      ASSERT_TRUE(eventually([&] { return done || q.WaitingProducers() == 1; }));
      if (!done && q.TryPop()) popped = true;
      producer.join();
    }
    ASSERT_TRUE(popped);
    EXPECT_TRUE(result) << "a timed-out PushFor left a free slot unused";
    EXPECT_EQ(q.Size(), 8u);
  }
  {
    BoundedQueue<int> q(4, {.ProducerWakeRoom = 4});
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(q.TryPush(i));
    auto [stop, cancel] = WithCancel(Background());
    std::atomic<int> ended{0};
    std::thread stopped([&, s = stop] {
      EXPECT_FALSE(q.Push(7, s));
      ++ended;
    });
    ASSERT_TRUE(eventually([&] { return q.WaitingProducers() == 1; }));
    cancel();
    ASSERT_TRUE(eventually([&] { return ended == 1; }));
    stopped.join();
    std::thread closed([&] {
      EXPECT_FALSE(q.Push(8));
      EXPECT_FALSE(q.PushFor(9, 1h));
      ++ended;
    });
    ASSERT_TRUE(eventually([&] { return q.WaitingProducers() == 1; }));
    q.Close();
    closed.join();
    EXPECT_EQ(ended.load(), 2);
  }
}

// Many blocking producers against consumers that pop until the queue is closed and empty: every
// item arrives once, and a lost wake-up hangs the test. Run under ThreadSanitizer too.
TEST(BoundedQueue, BatchWakeUnderContentionLosesNothing) {
  constexpr int kProducers = 4, kConsumers = 2, kPerProducer = 20000;
  BoundedQueue<int> q(64, {.ProducerWakeRoom = 8});
  std::atomic<int64_t> sum{0}, count{0};
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&] {
      for (;;) {
        auto v = q.PopFor(10ms);
        if (v) {
          sum += *v;
          ++count;
        } else if (q.Closed() && q.Size() == 0) {
          return;
        }
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        if (i % 2 == 0) {
          EXPECT_TRUE(q.Push(p * kPerProducer + i));
        } else {
          EXPECT_TRUE(q.PushFor(p * kPerProducer + i, 1h));
        }
      }
    });
  }
  for (auto& t : producers) t.join();
  q.Close();
  for (auto& t : consumers) t.join();
  constexpr int64_t kTotal = int64_t{kProducers} * kPerProducer;
  EXPECT_EQ(count.load(), kTotal);
  EXPECT_EQ(sum.load(), kTotal * (kTotal - 1) / 2);
}

TEST(TimerService, StopHasGoSemantics) {
  TimerService timers;
  std::atomic<int> fired{0};
  auto never = timers.After(1h, [&] { fired += 100; });
  EXPECT_TRUE(timers.Stop(never));
  EXPECT_FALSE(timers.Stop(never));  // already stopped
  std::atomic<bool> done{false};
  auto soon = timers.After(1ms, [&] {
    fired++;
    done = true;
  });
  for (int i = 0; i < 2000 && !done; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(done);
  EXPECT_FALSE(timers.Stop(soon));  // stop after fire
  EXPECT_EQ(fired.load(), 1);
  EXPECT_EQ(timers.Pending(), 0u);
}

TEST(TaskRunner, CatchesAndCounts) {
  TaskRunner runner;
  std::atomic<int> ran{0};
  runner.Spawn("boom", [&] {
    ran++;
    throw std::runtime_error("boom");
  });
  runner.Spawn("fine", [&] { ran++; });
  EXPECT_TRUE(runner.WaitIdle(10s));
  EXPECT_EQ(ran.load(), 2);
  EXPECT_EQ(runner.Live(), 0);
}

// Join returns only once every task has ended and dropped what it captured, a failing task
// included; finished tasks are reaped as new ones start.
TEST(TaskGroup, JoinWaitsForEveryTaskAndItsCaptures) {
  TaskGroup group;
  std::atomic<bool> release{false};
  std::atomic<int> finished{0};
  auto held = std::make_shared<int>(7);
  for (int i = 0; i < 3; ++i) {
    group.Spawn({"test", "task"}, [&, held, i] {
      while (!release.load()) std::this_thread::yield();
      finished++;
      if (i == 1) throw std::runtime_error("boom");
    });
  }
  EXPECT_EQ(group.Live(), 3);
  std::thread joiner([&] {
    group.Join();
    EXPECT_EQ(finished.load(), 3);
    EXPECT_EQ(held.use_count(), 1);
  });
  release = true;
  joiner.join();
  EXPECT_EQ(group.Live(), 0);

  std::atomic<int> ran{0};
  for (int i = 0; i < 50; ++i) {
    group.Spawn({"test", "task"}, [&] { ran++; });
  }
  group.Join();
  EXPECT_EQ(ran.load(), 50);
}

TEST(Clock, MonotonicIdsNeverRepeat) {
  int64_t prev = 0;
  for (int i = 0; i < 10000; ++i) {
    int64_t v = MonotonicUnixNano();
    ASSERT_GT(v, prev);
    prev = v;
  }
  FakeClock fake(Time::Unix(100));
  fake.Advance(1500ms);
  EXPECT_EQ(fake.Now(), Time::Unix(101, 500000000));
}

}  // namespace
}  // namespace quarvel::util
