#include "util/timer_service.h"

#include "logx/logx.h"

namespace quarvel::util {

TimerService::TimerService() : thread_([this] { loop(); }) {}

TimerService::~TimerService() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

TimerService& TimerService::Shared() {
  static TimerService* svc = new TimerService();  // lives for the whole process
  return *svc;
}

TimerService::TimerId TimerService::After(std::chrono::nanoseconds delay,
                                          std::function<void()> fn) {
  auto at = Clock::now() + delay;
  TimerId id;
  {
    std::lock_guard lk(mu_);
    id = next_++;
    timers_.emplace(id, std::make_pair(at, std::move(fn)));
    due_.emplace(at, id);
  }
  cv_.notify_all();
  return id;
}

bool TimerService::Stop(TimerId id) {
  std::lock_guard lk(mu_);
  auto it = timers_.find(id);
  if (it == timers_.end()) return false;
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

void TimerService::loop() {
  std::unique_lock lk(mu_);
  while (!stop_) {
    if (due_.empty()) {
      cv_.wait(lk);
      continue;
    }
    auto first = due_.begin();
    if (Clock::now() < first->first) {
      cv_.wait_until(lk, first->first);
      continue;
    }
    TimerId id = first->second;
    due_.erase(first);
    auto it = timers_.find(id);
    if (it == timers_.end()) continue;
    auto fn = std::move(it->second.second);
    timers_.erase(it);
    lk.unlock();
    try {
      fn();
    } catch (...) {
      logx::LogCurrentException("", "timer callback panic");
    }
    lk.lock();
  }
}

}  // namespace quarvel::util
