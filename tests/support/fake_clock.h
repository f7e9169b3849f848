#pragma once
// Helpers for driving code on a util::FakeClock.

#include <chrono>
#include <cstddef>

#include "util/clock.h"

namespace quarvel::testing {

// Waits (in real time, polling, at most timeout) until at least n timers are pending on the
// clock, e.g. until a thread under test has set the timer the test is about to run out; false
// when they did not appear in time.
bool WaitForTimers(const util::FakeClock& clock, size_t n,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Advances the clock in steps of step until cond() holds or total has passed; returns cond().
// For code whose next timer a test cannot know in advance.
template <class Cond>
bool AdvanceUntil(util::FakeClock& clock, Cond cond, util::Duration step, util::Duration total) {
  for (util::Duration done{0}; !cond() && done < total; done += step) clock.Advance(step);
  return cond();
}

}  // namespace quarvel::testing
