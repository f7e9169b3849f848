#include "util/task_runner.h"

#include <cstdlib>
#include <thread>

#include "logx/logx.h"
#include "util/thread_name.h"

namespace quarvel::util {

TaskRunner& TaskRunner::Default() {
  // Never destroyed: tasks may still run while the process exits. The threads of the tasks that
  // have ended are joined at exit, so none is left behind unjoined.
  static TaskRunner* r = [] {
    auto* runner = new TaskRunner();
    std::atexit([] { Default().group_.Reap(); });
    return runner;
  }();
  return *r;
}

void TaskRunner::Spawn(std::string name, std::function<void()> fn) {
  Spawn(Options{"", std::move(name)}, std::move(fn));
}

void TaskRunner::Spawn(Options opts, std::function<void()> fn) {
  live_.fetch_add(1);
  auto ended = [this] {
    std::lock_guard lk(mu_);
    live_.fetch_sub(1);
    cv_.notify_all();
  };
  try {
    group_.Spawn({}, [ended, opts = std::move(opts), fn = std::move(fn)]() mutable {
      try {
        fn();
      } catch (...) {
        logx::LogCurrentException(opts.component, opts.context);
      }
      fn = nullptr;  // release captures before the task counts as finished
      ended();
    });
  } catch (...) {
    ended();
    throw;
  }
}

bool TaskRunner::WaitIdle(std::chrono::nanoseconds timeout) {
  bool idle;
  {
    std::unique_lock lk(mu_);
    idle = cv_.wait_for(lk, timeout, [&] { return live_.load() == 0; });
  }
  group_.Reap();
  return idle;
}

void TaskGroup::Spawn(TaskRunner::Options opts, std::function<void()> fn) {
  Reap();
  std::lock_guard lk(mu_);
  auto it = tasks_.emplace(tasks_.end());
  try {
    // The thread waits for mu_ before it marks itself done, so it cannot finish before its
    // std::thread is stored.
    it->thread = std::thread([this, it, opts = std::move(opts), fn = std::move(fn)]() mutable {
      SetCurrentThreadName("q-task");
      try {
        fn();
      } catch (...) {
        logx::LogCurrentException(opts.component, opts.context);
      }
      fn = nullptr;  // release captures while the owner still waits for the task
      std::lock_guard lk(mu_);
      it->done = true;
    });
  } catch (...) {
    tasks_.erase(it);
    throw;
  }
}

void TaskGroup::Reap() {
  std::list<task> done;
  {
    std::lock_guard lk(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->done) done.splice(done.end(), tasks_, it);
      it = next;
    }
  }
  for (auto& t : done) t.thread.join();
}

void TaskGroup::Join() {
  std::list<task> all;
  {
    std::lock_guard lk(mu_);
    all.swap(tasks_);
  }
  for (auto& t : all) t.thread.join();
}

int TaskGroup::Live() const {
  std::lock_guard lk(mu_);
  int n = 0;
  for (const auto& t : tasks_) n += t.done ? 0 : 1;
  return n;
}

}  // namespace quarvel::util
