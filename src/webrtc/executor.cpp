/*
 * Runs posted closures one at a time on a thread of its own. The queue and the stop flag are
 * shared under one mutex, and the worker sleeps until one of them changes. It ends only once the
 * queue is empty, so the destructor drains what is left while Shutdown empties the queue first.
 */
#include "webrtc/executor.h"

#include "logx/logx.h"
#include "util/thread_name.h"

namespace quarvel::webrtc {

SerialExecutor::SerialExecutor(std::string name, size_t capacity)
    : name_(std::move(name)), capacity_(capacity), thread_([this] { run(); }) {}

SerialExecutor::~SerialExecutor() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool SerialExecutor::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || (capacity_ > 0 && queue_.size() >= capacity_)) return false;
    queue_.push_back(std::move(fn));
  }
  cv_.notify_one();
  return true;
}

void SerialExecutor::Clear() {
  // Declared before the lock, so the dropped closures are destroyed after it is released.
  std::deque<std::function<void()>> dropped;
  std::lock_guard lock(mu_);
  dropped.swap(queue_);
}

void SerialExecutor::Shutdown() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SerialExecutor::run() {
  util::SetCurrentThreadName(name_);
  while (true) {
    std::function<void()> fn;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    logx::Recover("ws", name_, fn);
  }
}

}  // namespace quarvel::webrtc
