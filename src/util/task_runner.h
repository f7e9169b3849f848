#pragma once
// Starts tasks on their own threads. Each task's boundary catches whatever escapes it and logs
// it with a stack trace (the task then simply ends), and live tasks are counted so tests can
// wait for background work to finish.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace quarvel::util {

// component/context name the log line written when a task fails.
struct TaskOptions {
  std::string component;
  std::string context;  // "panic recovered" when empty
};

// Tasks owned by one object: each runs on a thread of its own that the group joins, so nothing a
// task touches outlives its owner unnoticed. Threads of finished tasks are joined on the next
// Spawn; Join (and the destructor) waits for all of them. Exceptions end a task as TaskRunner's.
class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { Join(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Throws std::system_error when no thread can be started (fn is then not run).
  void Spawn(TaskOptions opts, std::function<void()> fn);
  // Waits for every task started so far. Not from one of the group's own tasks.
  void Join();
  int Live() const;
  // Joins the threads of the tasks that have ended.
  void Reap();

 private:
  struct task {
    std::thread thread;
    bool done = false;  // guarded by mu_
  };

  mutable std::mutex mu_;  // guards tasks_ and each task's done flag
  std::list<task> tasks_;
};

// Starts tasks that belong to no object of their own. Finished tasks' threads are joined on
// the next Spawn and WaitIdle, and the destructor waits for every task; the default runner lives
// as long as the process.
class TaskRunner {
 public:
  using Options = TaskOptions;

  static TaskRunner& Default();

  TaskRunner() = default;
  ~TaskRunner() { group_.Join(); }
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Throws std::system_error when no thread can be started (fn is then not run).
  void Spawn(std::string name, std::function<void()> fn);
  void Spawn(Options opts, std::function<void()> fn);
  int Live() const { return live_.load(); }
  // Waits until no task runs; false on timeout.
  bool WaitIdle(std::chrono::nanoseconds timeout);

 private:
  std::atomic<int> live_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  TaskGroup group_;  // last: its tasks use the fields above until they are joined
};

}  // namespace quarvel::util
