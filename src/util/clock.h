#pragma once
// An injectable clock: production code asks a Clock for the time so tests can fix it.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "util/time.h"

namespace quarvel::util {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;                                      // wall clock
  virtual std::chrono::steady_clock::time_point Steady() const = 0;  // for elapsed times
};

class SystemClock final : public Clock {
 public:
  Time Now() const override { return Time::FromSystem(std::chrono::system_clock::now()); }
  std::chrono::steady_clock::time_point Steady() const override {
    return std::chrono::steady_clock::now();
  }
};

// The process's real clock.
const Clock& RealClock();

// A clock that moves only when told to.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start) : now_(start) {}
  Time Now() const override {
    std::lock_guard lk(mu_);
    return now_;
  }
  std::chrono::steady_clock::time_point Steady() const override {
    std::lock_guard lk(mu_);
    return std::chrono::steady_clock::time_point(steady_);
  }
  void Advance(Duration d) {
    std::lock_guard lk(mu_);
    now_ = now_.Add(d);
    steady_ += d;
  }
  void Set(Time t) {
    std::lock_guard lk(mu_);
    now_ = t;
  }

 private:
  mutable std::mutex mu_;
  Time now_;
  Duration steady_{0};
};

// Strictly increasing Unix nanoseconds from the real clock: two calls never return the same
// value, so ids built from it never collide within the process.
int64_t MonotonicUnixNano();

}  // namespace quarvel::util
