#pragma once
// Cancellation tree with optional deadlines, as Go's context package: Background, WithCancel,
// WithTimeout/WithDeadline, WithoutCancel. Err() is "context canceled" or
// "context deadline exceeded" once done.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "util/error.h"

namespace quarvel::util {

class ContextState;
using ContextPtr = std::shared_ptr<ContextState>;

class ContextState : public std::enable_shared_from_this<ContextState> {
 public:
  using Clock = std::chrono::steady_clock;

  bool Done() const;
  // The error once done: kErrContextCanceled or kErrDeadlineExceeded; empty while live.
  std::optional<Error> Err() const;
  // Blocks until done (or until the timeout passes); returns Done().
  bool Wait() const;
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Runs fn once when the context ends (at once when it already has). Returns an id for
  // RemoveCallback. fn runs on the cancelling thread without any context lock held.
  uint64_t OnDone(std::function<void()> fn);
  void RemoveCallback(uint64_t id);

  // Ends the context and its children; the first cause wins.
  void Cancel(const ErrorKind& cause = kErrContextCanceled);

 private:
  friend ContextPtr Background();
  friend std::pair<ContextPtr, std::function<void()>> WithCancel(const ContextPtr& parent);
  friend std::pair<ContextPtr, std::function<void()>> WithDeadline(const ContextPtr& parent,
                                                                   Clock::time_point deadline);
  friend ContextPtr WithoutCancel(const ContextPtr& parent);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  const ErrorKind* err_ = nullptr;
  std::optional<Clock::time_point> deadline_;
  uint64_t nextId_ = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks_;
  std::shared_ptr<void> timerGuard_;  // keeps a deadline watcher alive
};

// A context that is never cancelled.
ContextPtr Background();
// A child that ends when cancel() is called or the parent ends.
std::pair<ContextPtr, std::function<void()>> WithCancel(const ContextPtr& parent);
std::pair<ContextPtr, std::function<void()>> WithDeadline(const ContextPtr& parent,
                                                          ContextState::Clock::time_point deadline);
std::pair<ContextPtr, std::function<void()>> WithTimeout(const ContextPtr& parent,
                                                         std::chrono::nanoseconds timeout);
// A child that keeps the parent's values but never ends with it.
ContextPtr WithoutCancel(const ContextPtr& parent);

// The context's error as a Status: Ok while live.
Status ContextErr(const ContextPtr& ctx);

}  // namespace quarvel::util
