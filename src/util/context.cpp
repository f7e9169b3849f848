/*
 * Runs contexts that end once, through a cancel call, a deadline timer or the end of a parent, and
 * reports that end to waiters and callbacks. Every end goes through Cancel, which sets err_ under
 * mu_, wakes the condition variable and then runs the callbacks with the lock released. link hangs
 * a child on its parent as one of those callbacks, so an end travels down the tree on the
 * cancelling thread. Contexts hold each other weakly in both directions, so a child does not keep
 * its parent alive.
 */
#include "util/context.h"

#include <algorithm>
#include <atomic>

#include "logx/logx.h"
#include "util/clock.h"

namespace quarvel::util {

ContextState::ContextState() : clock_(&RealClock()) {}

ContextPtr ContextState::make(const Clock& clock) {
  // std::make_shared cannot reach the private constructor, hence the plain new.
  ContextPtr c(new ContextState());
  c->clock_ = &clock;
  return c;
}

ContextState::~ContextState() {
  // A context dropped before its deadline takes its timer with it.
  if (deadlineTimer_) (void)clock_->Timers().Stop(deadlineTimer_);
}

bool ContextState::Done() const {
  std::lock_guard lk(mu_);
  return err_ != nullptr;
}

std::optional<Error> ContextState::Err() const {
  std::lock_guard lk(mu_);
  if (!err_) return std::nullopt;
  return Error::Of(*err_);
}

std::optional<ContextState::TimePoint> ContextState::Deadline() const {
  std::lock_guard lk(mu_);
  return deadline_;
}

bool ContextState::Wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return err_ != nullptr; });
  return true;
}

bool ContextState::WaitFor(std::chrono::nanoseconds timeout) const {
  if (clock_ == &RealClock()) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return err_ != nullptr; });
  }
  if (timeout <= std::chrono::nanoseconds::zero()) return Done();
  // On another clock the timeout is a timer of that clock.
  auto expired = std::make_shared<std::atomic<bool>>(false);
  // The timer callback owns its flag and holds the context weakly, so it may still fire after this
  // call has returned.
  std::weak_ptr<const ContextState> weak = weak_from_this();
  auto id = clock_->Timers().After(timeout, [weak, expired] {
    expired->store(true);
    if (auto self = weak.lock()) {
      // Taking mu_ before notifying closes the gap between the waiter's check of expired and its
      // sleep; a wake-up falling into that gap would be lost.
      std::lock_guard lk(self->mu_);
      self->cv_.notify_all();
    }
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return err_ != nullptr || expired->load(); });
  bool done = err_ != nullptr;
  lk.unlock();
  (void)clock_->Timers().Stop(id);
  return done;
}

uint64_t ContextState::OnDone(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (!err_) {
      uint64_t id = nextId_++;
      callbacks_.emplace_back(id, std::move(fn));
      return id;
    }
  }
  // The context has already ended: fn runs on the caller's thread with mu_ released, and 0 says
  // there is nothing to remove, since real ids start at 1.
  fn();
  return 0;
}

bool ContextState::RemoveCallback(uint64_t id) {
  if (id == 0) return false;
  std::unique_lock lk(mu_);
  for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
    if (it->first == id) {
      callbacks_.erase(it);
      return true;
    }
  }
  auto it = std::find(unfinished_.begin(), unfinished_.end(), id);
  if (it == unfinished_.end()) return false;  // already ran, or never registered
  if (running_ != id) {
    unfinished_.erase(it);  // Cancel is running others first: this one is skipped
    return true;
  }
  // link depends on this: the parent's callback cancels the child, whose own callback then removes
  // that same id from the parent. Waiting here would make the thread wait for itself.
  if (cancelThread_ == std::this_thread::get_id()) return false;  // from inside the callback
  cv_.wait(lk, [&] { return running_ != id; });
  return false;
}

// The cause is kept by address, so it must outlive the context, as the global kinds do. A second
// call returns at once, even while the first is still running callbacks.
void ContextState::Cancel(const ErrorKind& cause) {
  std::vector<std::pair<uint64_t, std::function<void()>>> cbs;
  TimerService::TimerId timer = 0;
  {
    std::lock_guard lk(mu_);
    if (err_) return;
    err_ = &cause;
    cbs.swap(callbacks_);
    // The ids move to unfinished_ in the same locked step that empties callbacks_, so
    // RemoveCallback can still find a callback that is waiting its turn.
    for (const auto& cb : cbs) unfinished_.push_back(cb.first);
    cancelThread_ = std::this_thread::get_id();
    timer = deadlineTimer_;
    deadlineTimer_ = 0;
  }
  cv_.notify_all();
  if (timer) (void)clock_->Timers().Stop(timer);
  for (auto& [id, fn] : cbs) {
    {
      std::lock_guard lk(mu_);
      if (std::find(unfinished_.begin(), unfinished_.end(), id) == unfinished_.end()) continue;
      running_ = id;
    }
    // An exception must not escape: the remaining callbacks would be skipped and running_ would
    // stay set, leaving a RemoveCallback waiter blocked.
    try {
      fn();
    } catch (...) {
      logx::LogCurrentException("", "context callback panic");
    }
    {
      std::lock_guard lk(mu_);
      running_ = 0;
      std::erase(unfinished_, id);
    }
    cv_.notify_all();
  }
}

ContextPtr Background() {
  static ContextPtr bg = ContextState::make(RealClock());
  return bg;
}

namespace {

// Links child to parent: when the parent ends the child ends with the same cause.
void link(const ContextPtr& parent, const ContextPtr& child) {
  if (!parent) return;
  std::weak_ptr<ContextState> weakChild = child;
  std::weak_ptr<ContextState> weakParent = parent;
  uint64_t id = parent->OnDone([weakChild, weakParent] {
    auto c = weakChild.lock();
    auto p = weakParent.lock();
    if (!c) return;
    auto err = p ? p->Err() : std::nullopt;
    if (err && err->Is(kErrDeadlineExceeded))
      c->Cancel(kErrDeadlineExceeded);
    else
      c->Cancel(kErrContextCanceled);
  });
  if (id != 0) {
    // Drop the parent's callback when the child ends first, so long-lived parents do not
    // collect callbacks of finished children.
    child->OnDone([weakParent, id] {
      if (auto p = weakParent.lock()) (void)p->RemoveCallback(id);
    });
  }
}

}  // namespace

std::pair<ContextPtr, std::function<void()>> WithCancel(const ContextPtr& parent) {
  ContextPtr child = ContextState::make(parent ? *parent->clock_ : RealClock());
  // This only reports the inherited deadline. No timer is set for it here; the parent's end
  // reaches the child through link.
  if (parent) child->deadline_ = parent->Deadline();
  link(parent, child);
  std::weak_ptr<ContextState> weak = child;
  return {child, [weak] {
            if (auto c = weak.lock()) c->Cancel(kErrContextCanceled);
          }};
}

std::pair<ContextPtr, std::function<void()>> WithDeadline(const ContextPtr& parent,
                                                          ContextState::TimePoint deadline) {
  auto [child, cancel] = WithCancel(parent);
  {
    std::lock_guard lk(child->mu_);
    // With a parent deadline at 2s and a request for 5s, the child keeps 2s and needs no timer of
    // its own.
    if (child->deadline_ && *child->deadline_ <= deadline) return {child, cancel};  // earlier one
    child->deadline_ = deadline;
  }
  const Clock& clock = *child->clock_;
  auto now = clock.Steady();
  if (now >= deadline) {
    child->Cancel(kErrDeadlineExceeded);
    return {child, cancel};
  }
  std::weak_ptr<ContextState> weak = child;
  auto id = clock.Timers().After(deadline - now, [weak] {
    if (auto c = weak.lock()) c->Cancel(kErrDeadlineExceeded);
  });
  bool ended;
  {
    std::lock_guard lk(child->mu_);
    // The child may have ended since the timer was set, and Cancel then saw no timer id to stop.
    // In that case the id is not stored and the timer is stopped below.
    ended = child->err_ != nullptr;
    if (!ended) child->deadlineTimer_ = id;
  }
  if (ended) (void)clock.Timers().Stop(id);
  return {child, cancel};
}

std::pair<ContextPtr, std::function<void()>> WithTimeout(const ContextPtr& parent,
                                                         std::chrono::nanoseconds timeout) {
  const Clock& clock = parent ? parent->GetClock() : RealClock();
  return WithDeadline(parent, clock.Steady() + timeout);
}

ContextPtr WithoutCancel(const ContextPtr& parent) {
  return ContextState::make(parent ? parent->GetClock() : RealClock());
}

ContextPtr WithClock(const ContextPtr& parent, const Clock& clock) {
  // The parent's deadline is not copied, as it is a reading of the parent's clock; the child still
  // ends with the parent through link.
  ContextPtr child = ContextState::make(clock);
  link(parent, child);
  return child;
}

Status ContextErr(const ContextPtr& ctx) {
  if (!ctx) return Ok();
  if (auto err = ctx->Err()) return Fail(*err);
  return Ok();
}

}  // namespace quarvel::util
