/*
 * Polls a fake clock's pending timers in real time, counting before it looks at the deadline, so a
 * zero timeout still checks once.
 */
#include "support/fake_clock.h"

#include <thread>

namespace quarvel::testing {

bool WaitForTimers(const util::FakeClock& clock, size_t n, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (clock.Timers().Pending() < n) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace quarvel::testing
