#pragma once
// Callbacks run after delays on a clock. Stop(id) has Go's Timer.Stop meaning: true only when it
// prevented the callback from running (false once it has fired or was stopped).
//
// The service of the real clock (Shared(), or one of its own) runs callbacks on its own thread at
// their due time. The service of a FakeClock has no thread: FakeClock::Advance runs every callback
// that comes due on the advancing thread, in order of due time (ties in the order they were set).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

namespace quarvel::util {

class Clock;
class FakeClock;

class TimerService {
 public:
  using TimerId = uint64_t;
  using TimePoint = std::chrono::steady_clock::time_point;

  // Runs on the real steady clock with a thread of its own.
  TimerService();
  ~TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // The process-wide service of the real clock.
  static TimerService& Shared();

  // Runs fn once the clock has moved delay past now (a delay <= 0 is due at once).
  TimerId After(std::chrono::nanoseconds delay, std::function<void()> fn);
  bool Stop(TimerId id);
  size_t Pending() const;
  // The due time of the earliest pending timer.
  std::optional<TimePoint> NextDue() const;

 private:
  friend class FakeClock;
  struct Manual {};
  // A service without a thread, driven by the fake clock that owns it.
  TimerService(Manual, const Clock& clock);

  struct Due {
    TimePoint at;
    std::function<void()> fn;
  };
  // Removes and returns the earliest timer due at or before limit.
  std::optional<Due> takeDue(TimePoint limit);
  TimePoint now() const;
  void loop();

  const Clock* clock_ = nullptr;  // null: the real steady clock
  mutable std::mutex mu_;         // guards due_, timers_, next_ and stop_
  std::condition_variable cv_;
  std::multimap<TimePoint, TimerId> due_;
  std::unordered_map<TimerId, std::pair<TimePoint, std::function<void()>>> timers_;
  TimerId next_ = 1;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace quarvel::util
