#pragma once
// One thread that runs callbacks after delays. Stop(id) has Go's Timer.Stop meaning: true only
// when it prevented the callback from running (false once it has fired or was stopped).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace quarvel::util {

class TimerService {
 public:
  using TimerId = uint64_t;
  TimerService();
  ~TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // A process-wide service.
  static TimerService& Shared();

  TimerId After(std::chrono::nanoseconds delay, std::function<void()> fn);
  bool Stop(TimerId id);
  size_t Pending() const;

 private:
  void loop();
  using Clock = std::chrono::steady_clock;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, TimerId> due_;
  std::unordered_map<TimerId, std::pair<Clock::time_point, std::function<void()>>> timers_;
  TimerId next_ = 1;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace quarvel::util
