#include "util/clock.h"

namespace quarvel::util {

const Clock& RealClock() {
  static const SystemClock clock;
  return clock;
}

int64_t MonotonicUnixNano() {
  static std::atomic<int64_t> last{0};
  int64_t now = RealClock().Now().UnixNanos();
  int64_t prev = last.load(std::memory_order_relaxed);
  while (true) {
    int64_t next = now > prev ? now : prev + 1;
    if (last.compare_exchange_weak(prev, next, std::memory_order_relaxed)) return next;
  }
}

}  // namespace quarvel::util
