/*
 * Runs callbacks when their time comes. Each pending timer stands in two maps guarded by mu_:
 * timers_ finds it by id and due_ orders it by time, and After, Stop and takeDue change both
 * together. With a thread, loop sleeps until the earliest due time; without one, nothing here
 * calls takeDue. Callbacks run with mu_ released, so they may set or stop timers.
 */
#include "util/timer_service.h"

#include "logx/logx.h"
#include "util/clock.h"
#include "util/thread_name.h"

namespace quarvel::util {

// thread_ is the last member, so the maps, lock and flag exist before loop uses them.
TimerService::TimerService()
    : thread_([this] {
        SetCurrentThreadName("q-timer");
        loop();
      }) {}

TimerService::TimerService(Manual, const Clock& clock) : clock_(&clock) {}

TimerService::~TimerService() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // A manual service has no thread to join.
  if (thread_.joinable()) thread_.join();
}

TimerService& TimerService::Shared() {
  static TimerService* svc = new TimerService();  // lives for the whole process
  return *svc;
}

TimerService::TimePoint TimerService::now() const {
  return clock_ ? clock_->Steady() : std::chrono::steady_clock::now();
}

TimerService::TimerId TimerService::After(std::chrono::nanoseconds delay,
                                          std::function<void()> fn) {
  auto at = now() + delay;
  TimerId id;
  {
    std::lock_guard lk(mu_);
    id = next_++;
    timers_.emplace(id, std::make_pair(at, std::move(fn)));
    due_.emplace(at, id);
  }
  // Wakes loop, as the new timer may be due before the one it waits for.
  cv_.notify_all();
  return id;
}

bool TimerService::Stop(TimerId id) {
  std::lock_guard lk(mu_);
  auto it = timers_.find(id);
  if (it == timers_.end()) return false;
  // Several timers can share a due time, so the id picks the entry.
  auto range = due_.equal_range(it->second.first);
  for (auto d = range.first; d != range.second; ++d) {
    if (d->second == id) {
      due_.erase(d);
      break;
    }
  }
  timers_.erase(it);
  return true;
}

size_t TimerService::Pending() const {
  std::lock_guard lk(mu_);
  return timers_.size();
}

std::optional<TimerService::TimePoint> TimerService::NextDue() const {
  std::lock_guard lk(mu_);
  if (due_.empty()) return std::nullopt;
  return due_.begin()->first;
}

std::optional<TimerService::Due> TimerService::takeDue(TimePoint limit) {
  std::lock_guard lk(mu_);
  if (due_.empty() || due_.begin()->first > limit) return std::nullopt;
  auto first = due_.begin();
  auto it = timers_.find(first->second);
  Due d{first->first, std::move(it->second.second)};
  timers_.erase(it);
  due_.erase(first);
  return d;
}

void TimerService::loop() {
  std::unique_lock lk(mu_);
  while (!stop_) {
    if (due_.empty()) {
      cv_.wait(lk);
      continue;
    }
    // A copy: Stop may erase the entry while this thread waits.
    TimePoint at = due_.begin()->first;
    if (std::chrono::steady_clock::now() < at) {
      cv_.wait_until(lk, at);
      continue;
    }
    lk.unlock();
    // The lock was released in between, so takeDue looks again; a timer stopped meanwhile leaves
    // nothing to run.
    auto due = takeDue(std::chrono::steady_clock::now());
    if (due) {
      try {
        due->fn();
      } catch (...) {
        // An exception leaving the thread function would end the process.
        logx::LogCurrentException("", "timer callback panic");
      }
    }
    lk.lock();
  }
}

}  // namespace quarvel::util
