#pragma once
// Starts tasks on their own threads. Each task's boundary catches whatever escapes it and logs
// it with a stack trace (the task then simply ends), and live tasks are counted so tests can
// wait for background work to finish.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

namespace quarvel::util {

class TaskRunner {
 public:
  // component/context name the log line written when the task fails.
  struct Options {
    std::string component;
    std::string context;  // "panic recovered" when empty
  };

  static TaskRunner& Default();

  void Spawn(std::string name, std::function<void()> fn);
  void Spawn(Options opts, std::function<void()> fn);
  int Live() const { return live_.load(); }
  // Waits until no task runs; false on timeout.
  bool WaitIdle(std::chrono::nanoseconds timeout);

 private:
  std::atomic<int> live_{0};
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace quarvel::util
