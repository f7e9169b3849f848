/*
 * Supplies the real clock, a manually driven clock for tests, and unique timestamps for both.
 * FakeClock keeps its readings under a mutex and steps from one due timer to the next, releasing
 * the mutex before a callback runs so that the callback can read the clock.
 */
#include "util/clock.h"

#include "logx/logx.h"

namespace quarvel::util {

const Clock& RealClock() {
  // Never destroyed, like the timer service it hands out: a thread still running while the
  // process exits (a run's thread, a context's deadline) may read it after static destruction.
  static const SystemClock* clock = new SystemClock();
  return *clock;
}

FakeClock::FakeClock(Time start)
    : now_(start), timers_(new TimerService(TimerService::Manual{}, *this)) {}

FakeClock::~FakeClock() = default;

Time FakeClock::Now() const {
  std::lock_guard lk(mu_);
  return now_;
}

std::chrono::steady_clock::time_point FakeClock::Steady() const {
  std::lock_guard lk(mu_);
  return std::chrono::steady_clock::time_point(steady_);
}

void FakeClock::moveTo(std::chrono::steady_clock::time_point at) {
  std::lock_guard lk(mu_);
  auto step = at.time_since_epoch() - steady_;
  // Time never runs backwards here: a timer that is already overdue leaves both readings as they
  // are.
  if (step <= Duration::zero()) return;
  now_ = now_.Add(step);
  steady_ += step;
}

void FakeClock::Advance(Duration d) {
  auto target = Steady() + d;
  // Asks again after each callback, so a timer that the callback has just set is found in the same
  // step.
  while (auto due = timers_->takeDue(target)) {
    moveTo(due->at);
    try {
      due->fn();
    } catch (...) {
      logx::LogCurrentException("", "timer callback panic");
    }
  }
  moveTo(target);
}

bool FakeClock::AdvanceToNext() {
  auto next = timers_->NextDue();
  if (!next) return false;
  auto now = Steady();
  // An overdue timer would give a negative step, so it is run with a step of zero.
  Advance(*next > now ? *next - now : Duration::zero());
  return true;
}

void FakeClock::Set(Time t) {
  std::lock_guard lk(mu_);
  now_ = t;
}

int64_t Clock::UniqueUnixNano() const {
  int64_t now = Now().UnixNanos();
  int64_t prev = lastUnique_.load(std::memory_order_relaxed);
  while (true) {
    // With 100 returned last, a reading of 100 or 90 gives 101, while 250 gives 250.
    int64_t next = now > prev ? now : prev + 1;
    // On failure prev is reloaded with the value another thread stored, and next is worked out
    // again from it.
    if (lastUnique_.compare_exchange_weak(prev, next, std::memory_order_relaxed)) return next;
  }
}

int64_t MonotonicUnixNano() {
  return RealClock().UniqueUnixNano();
}

}  // namespace quarvel::util
