#include "util/task_runner.h"

#include <thread>

#include "logx/logx.h"

namespace quarvel::util {

TaskRunner& TaskRunner::Default() {
  static TaskRunner* r = new TaskRunner();
  return *r;
}

void TaskRunner::Spawn(std::string name, std::function<void()> fn) {
  Spawn(Options{"", std::move(name)}, std::move(fn));
}

void TaskRunner::Spawn(Options opts, std::function<void()> fn) {
  live_.fetch_add(1);
  std::thread([this, opts = std::move(opts), fn = std::move(fn)]() mutable {
    try {
      fn();
    } catch (...) {
      logx::LogCurrentException(opts.component, opts.context);
    }
    fn = nullptr;  // release captures before the task counts as finished
    {
      std::lock_guard lk(mu_);
      live_.fetch_sub(1);
    }
    cv_.notify_all();
  }).detach();
}

bool TaskRunner::WaitIdle(std::chrono::nanoseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return live_.load() == 0; });
}

}  // namespace quarvel::util
