#pragma once
// Counts running tasks so that their owner can wait for them before it goes away: Go's
// sync.WaitGroup. Tasks hold the group through a shared_ptr, so the Done that ends a task touches
// only the group, which that task keeps alive, even once the owner has stopped waiting.

#include <condition_variable>
#include <mutex>

namespace quarvel::util {

class WaitGroup {
 public:
  void Add() {
    std::lock_guard lk(mu_);
    ++count_;
  }
  // Notified under the lock: a waiter that saw the count reach zero may free the owner at once.
  void Done() {
    std::lock_guard lk(mu_);
    --count_;
    if (count_ == 0) cv_.notify_all();
  }
  // Waits until no counted task runs.
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return count_ == 0; });
  }
  int Count() const {
    std::lock_guard lk(mu_);
    return count_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace quarvel::util
