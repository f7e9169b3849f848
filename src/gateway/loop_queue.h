#pragma once
// The result queues of a connection loop: background work of the connection pushes its result
// into one, which wakes the loop's current wait on the read queue, so one wait covers every
// source.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "util/bounded_queue.h"
#include "util/context.h"

namespace quarvel::gateway {

// The loop's wake-up: a result queue pushes, then wakes the loop's current wait.
class loopWaker {
 public:
  void Arm(std::function<void()> wake) {
    std::lock_guard lk(mu_);
    wake_ = std::move(wake);
  }
  void Wake() {
    std::lock_guard lk(mu_);
    if (wake_) wake_();
  }

 private:
  std::mutex mu_;
  std::function<void()> wake_;
};

// A result queue of the loop; senders give up when the connection ends.
template <class T>
class loopQueue {
 public:
  loopQueue(size_t capacity, std::shared_ptr<loopWaker> waker)
      : q_(std::make_shared<util::BoundedQueue<T>>(capacity)), waker_(std::move(waker)) {}
  // Safe from any task.
  std::function<void(T)> Sender(util::ContextPtr stop) const {
    return [q = q_, w = waker_, stop = std::move(stop)](T item) {
      if (q->Push(std::move(item), stop)) w->Wake();
    };
  }
  std::optional<T> TryPop() { return q_->TryPop(); }

 private:
  std::shared_ptr<util::BoundedQueue<T>> q_;
  std::shared_ptr<loopWaker> waker_;
};

}  // namespace quarvel::gateway
