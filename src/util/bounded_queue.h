#pragma once
// A bounded multi-producer multi-consumer queue: Go's buffered channel. Push blocks while full,
// PushFor waits at most a timeout, TryPush never blocks; Pop waits for an item, the queue's close
// or the stop context. After Close, pushes fail and pops drain what is left, then report closed.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "util/context.h"

namespace quarvel::util {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Blocks while full; false when the queue is closed (or stop ends first).
  bool Push(T item, const ContextPtr& stop = nullptr) {
    uint64_t cb = watch(stop);
    std::unique_lock lk(mu_);
    notFull_.wait(lk, [&] { return closed_ || q_.size() < cap_ || (stop && stop->Done()); });
    unwatch(stop, cb, lk);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(item));
    notEmpty_.notify_one();
    return true;
  }

  bool PushFor(T item, std::chrono::nanoseconds timeout) {
    std::unique_lock lk(mu_);
    notFull_.wait_for(lk, timeout, [&] { return closed_ || q_.size() < cap_; });
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(item));
    notEmpty_.notify_one();
    return true;
  }

  bool TryPush(T item) {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(item));
    notEmpty_.notify_one();
    return true;
  }

  // Waits for an item; nullopt when closed and drained, or when stop ends.
  std::optional<T> Pop(const ContextPtr& stop = nullptr) {
    uint64_t cb = watch(stop);
    std::unique_lock lk(mu_);
    notEmpty_.wait(lk, [&] { return !q_.empty() || closed_ || (stop && stop->Done()); });
    unwatch(stop, cb, lk);
    if (q_.empty()) return std::nullopt;
    T item = std::move(q_.front());
    q_.pop_front();
    notFull_.notify_one();
    return item;
  }

  std::optional<T> PopFor(std::chrono::nanoseconds timeout) {
    std::unique_lock lk(mu_);
    notEmpty_.wait_for(lk, timeout, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return std::nullopt;
    T item = std::move(q_.front());
    q_.pop_front();
    notFull_.notify_one();
    return item;
  }

  std::optional<T> TryPop() {
    std::lock_guard lk(mu_);
    if (q_.empty()) return std::nullopt;
    T item = std::move(q_.front());
    q_.pop_front();
    notFull_.notify_one();
    return item;
  }

  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    notFull_.notify_all();
    notEmpty_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }
  size_t Capacity() const { return cap_; }

 private:
  // Wakes the waiters when the stop context ends.
  uint64_t watch(const ContextPtr& stop) {
    if (!stop) return 0;
    return stop->OnDone([this] {
      std::lock_guard lk(mu_);
      notFull_.notify_all();
      notEmpty_.notify_all();
    });
  }
  void unwatch(const ContextPtr& stop, uint64_t id, std::unique_lock<std::mutex>& lk) {
    if (!stop || id == 0) return;
    lk.unlock();
    stop->RemoveCallback(id);
    lk.lock();
  }
  // Watchers are registered before the queue lock is taken: a context that is already done
  // runs the callback at once, and the callback takes the lock.

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable notFull_, notEmpty_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace quarvel::util
