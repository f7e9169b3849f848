#pragma once
// A bounded multi-producer multi-consumer queue: Go's buffered channel. Push blocks while full,
// PushFor waits at most a timeout, TryPush never blocks; Pop waits for an item, the queue's close
// or the stop context. After Close, pushes fail and pops drain what is left, then report closed.
//
// A pop wakes a waiting producer as soon as one slot is free, unless the queue was made with a
// larger ProducerWakeRoom: then a pop wakes the waiting producers only once that many slots are
// free, so a producer that keeps a busy consumer's queue full is woken once per batch of events
// instead of once per event. A producer never waits for the wake while the queue has room at the
// moment its wait ends: a PushFor that times out still takes a free slot, and Close and a stop
// context wake every waiter. Use the larger room only where the consumer keeps popping until
// the queue is empty (or closes it): a producer in Push waits until then.

#include <algorithm>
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
  struct Options {
    // Free slots at which a pop wakes the waiting producers (1: at every pop); at most the
    // capacity.
    size_t ProducerWakeRoom = 1;
  };

  explicit BoundedQueue(size_t capacity, Options options = {})
      : cap_(capacity == 0 ? 1 : capacity),
        wakeRoom_(std::clamp<size_t>(options.ProducerWakeRoom, 1, cap_)) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Blocks while full; false when the queue is closed (or stop ends first).
  bool Push(T item, const ContextPtr& stop = nullptr) {
    uint64_t cb = watch(stop);
    std::unique_lock lk(mu_);
    waitNotFull(lk, [&] { return closed_ || q_.size() < cap_ || (stop && stop->Done()); });
    unwatch(stop, cb, lk);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(item));
    notEmpty_.notify_one();
    return true;
  }

  bool PushFor(T item, std::chrono::nanoseconds timeout) {
    std::unique_lock lk(mu_);
    waitNotFull(
        lk, [&] { return closed_ || q_.size() < cap_; }, &timeout);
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
    wakeProducers();
    return item;
  }

  std::optional<T> PopFor(std::chrono::nanoseconds timeout) {
    std::unique_lock lk(mu_);
    notEmpty_.wait_for(lk, timeout, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return std::nullopt;
    T item = std::move(q_.front());
    q_.pop_front();
    wakeProducers();
    return item;
  }

  std::optional<T> TryPop() {
    std::lock_guard lk(mu_);
    if (q_.empty()) return std::nullopt;
    T item = std::move(q_.front());
    q_.pop_front();
    wakeProducers();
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
  // Producers waiting for room now.
  size_t WaitingProducers() const {
    std::lock_guard lk(mu_);
    return pushWaiters_;
  }

 private:
  // Waits (at most *timeout, when given) for ready; the count of waiting producers lets a pop
  // skip the wake when nobody waits.
  template <class Ready>
  void waitNotFull(std::unique_lock<std::mutex>& lk, Ready ready,
                   const std::chrono::nanoseconds* timeout = nullptr) {
    if (ready()) return;
    ++pushWaiters_;
    if (timeout) {
      notFull_.wait_for(lk, *timeout, ready);
    } else {
      notFull_.wait(lk, ready);
    }
    --pushWaiters_;
  }
  // Under the lock, after a pop.
  void wakeProducers() {
    if (pushWaiters_ == 0 || cap_ - q_.size() < wakeRoom_) return;
    if (wakeRoom_ == 1) {
      notFull_.notify_one();
    } else {
      notFull_.notify_all();
    }
  }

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
  const size_t wakeRoom_;
  mutable std::mutex mu_;
  std::condition_variable notFull_, notEmpty_;
  std::deque<T> q_;
  size_t pushWaiters_ = 0;
  bool closed_ = false;
};

}  // namespace quarvel::util
