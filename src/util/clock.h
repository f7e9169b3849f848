#pragma once
// An injectable clock: production code asks a Clock for the time, and sets its timers on the
// clock's TimerService, so tests can fix the time and move it on at will.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "util/time.h"
#include "util/timer_service.h"

namespace quarvel::util {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;                                      // wall clock
  virtual std::chrono::steady_clock::time_point Steady() const = 0;  // for elapsed times
  // The timers that run on this clock's time.
  virtual TimerService& Timers() const = 0;
  // Strictly increasing Unix nanoseconds of this clock: the reading, or one more than the last
  // value returned when the reading has not moved past it. Ids built from it never collide.
  int64_t UniqueUnixNano() const;

 private:
  mutable std::atomic<int64_t> lastUnique_{0};
};

class SystemClock final : public Clock {
 public:
  Time Now() const override { return Time::FromSystem(std::chrono::system_clock::now()); }
  std::chrono::steady_clock::time_point Steady() const override {
    return std::chrono::steady_clock::now();
  }
  TimerService& Timers() const override { return TimerService::Shared(); }
};

// The process's real clock.
const Clock& RealClock();

// A clock that moves only when told to. Advance moves both readings forward and runs every timer
// (and so every context deadline) that comes due on the way, on the calling thread, in order of
// due time; while a timer's callback runs, the clock reads that timer's due time. Timers set by a
// callback that fall due before the end of the step run in the same step. A timer set with a
// delay <= 0 runs at the next Advance (Advance(0) included). Advance from one thread at a time.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start = Time::Unix(1'700'000'000));
  ~FakeClock() override;
  Time Now() const override;
  std::chrono::steady_clock::time_point Steady() const override;
  TimerService& Timers() const override { return *timers_; }

  void Advance(Duration d);
  // Moves to the earliest pending timer's due time and runs what is due then; false when no
  // timer is pending.
  bool AdvanceToNext();
  // Sets the wall clock reading only (timers follow the steady reading).
  void Set(Time t);

 private:
  void moveTo(std::chrono::steady_clock::time_point at);
  mutable std::mutex mu_;  // guards now_ and steady_
  Time now_;
  Duration steady_{0};
  std::unique_ptr<TimerService> timers_;
};

// RealClock().UniqueUnixNano(): two calls never return the same value, so ids built from it never
// collide within the process.
int64_t MonotonicUnixNano();

}  // namespace quarvel::util
