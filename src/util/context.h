#pragma once
// Cancellation tree with optional deadlines, as Go's context package: Background, WithCancel,
// WithTimeout/WithDeadline, WithoutCancel. Err() is "context canceled" or
// "context deadline exceeded" once done.
//
// Deadlines run on the context's clock (the real clock unless WithClock set another; children
// inherit it), as timers on that clock's TimerService: on a FakeClock they end when the test
// advances the clock.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "util/error.h"
#include "util/timer_service.h"

namespace quarvel::util {

class Clock;
class ContextState;
using ContextPtr = std::shared_ptr<ContextState>;

class ContextState : public std::enable_shared_from_this<ContextState> {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  ~ContextState();

  bool Done() const;
  // The error once done: kErrContextCanceled or kErrDeadlineExceeded; empty while live.
  std::optional<Error> Err() const;
  // Blocks until done (or until the timeout passes on the context's clock); returns Done().
  bool Wait() const;
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  // The deadline as a reading of the context's clock's Steady().
  std::optional<TimePoint> Deadline() const;
  const Clock& GetClock() const { return *clock_; }

  // Runs fn once when the context ends (at once when it already has). Returns an id for
  // RemoveCallback. fn runs on the cancelling thread without any context lock held.
  uint64_t OnDone(std::function<void()> fn);
  // Makes sure the callback will not run any more: when it has not started it never will (and
  // the call returns true); when it is running on another thread the call waits until it has
  // returned, so whatever the callback touches may be freed afterwards. Called from inside the
  // callback itself it returns at once. Never call it holding a lock the callback takes.
  bool RemoveCallback(uint64_t id);

  // Ends the context and its children; the first cause wins.
  void Cancel(const ErrorKind& cause = kErrContextCanceled);

 private:
  ContextState();
  friend ContextPtr Background();
  friend std::pair<ContextPtr, std::function<void()>> WithCancel(const ContextPtr& parent);
  friend std::pair<ContextPtr, std::function<void()>> WithDeadline(const ContextPtr& parent,
                                                                   TimePoint deadline);
  friend ContextPtr WithoutCancel(const ContextPtr& parent);
  friend ContextPtr WithClock(const ContextPtr& parent, const Clock& clock);
  static ContextPtr make(const Clock& clock);

  const Clock* clock_;
  mutable std::mutex mu_;  // guards every field below
  mutable std::condition_variable cv_;
  const ErrorKind* err_ = nullptr;
  std::optional<TimePoint> deadline_;
  TimerService::TimerId deadlineTimer_ = 0;
  uint64_t nextId_ = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks_;
  // While Cancel runs the callbacks: the ids not yet finished, the one running and its thread.
  std::vector<uint64_t> unfinished_;
  uint64_t running_ = 0;
  std::thread::id cancelThread_;
};

// A context that is never cancelled, on the real clock.
ContextPtr Background();
// A child that ends when cancel() is called or the parent ends.
std::pair<ContextPtr, std::function<void()>> WithCancel(const ContextPtr& parent);
std::pair<ContextPtr, std::function<void()>> WithDeadline(const ContextPtr& parent,
                                                          ContextState::TimePoint deadline);
std::pair<ContextPtr, std::function<void()>> WithTimeout(const ContextPtr& parent,
                                                         std::chrono::nanoseconds timeout);
// A child that keeps the parent's values but never ends with it.
ContextPtr WithoutCancel(const ContextPtr& parent);
// A child that ends with its parent and whose deadlines, and its children's, run on clock (which
// must outlive them).
ContextPtr WithClock(const ContextPtr& parent, const Clock& clock);

// The context's error as a Status: Ok while live.
Status ContextErr(const ContextPtr& ctx);

}  // namespace quarvel::util
