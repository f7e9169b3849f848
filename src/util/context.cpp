#include "util/context.h"

#include <map>
#include <thread>

namespace quarvel::util {

bool ContextState::Done() const {
  std::lock_guard lk(mu_);
  return err_ != nullptr;
}

std::optional<Error> ContextState::Err() const {
  std::lock_guard lk(mu_);
  if (!err_) return std::nullopt;
  return Error::Of(*err_);
}

bool ContextState::Wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return err_ != nullptr; });
  return true;
}

bool ContextState::WaitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return err_ != nullptr; });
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
  fn();
  return 0;
}

void ContextState::RemoveCallback(uint64_t id) {
  std::lock_guard lk(mu_);
  for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
    if (it->first == id) {
      callbacks_.erase(it);
      return;
    }
  }
}

void ContextState::Cancel(const ErrorKind& cause) {
  std::vector<std::pair<uint64_t, std::function<void()>>> cbs;
  {
    std::lock_guard lk(mu_);
    if (err_) return;
    err_ = &cause;
    cbs.swap(callbacks_);
    timerGuard_.reset();
  }
  cv_.notify_all();
  for (auto& [id, fn] : cbs) fn();
}

ContextPtr Background() {
  static ContextPtr bg = std::shared_ptr<ContextState>(new ContextState());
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
      if (auto p = weakParent.lock()) p->RemoveCallback(id);
    });
  }
}

// One thread that fires deadlines in order.
class DeadlineWatcher {
 public:
  static DeadlineWatcher& Get() {
    static DeadlineWatcher* w = new DeadlineWatcher();
    return *w;
  }
  void Add(ContextState::Clock::time_point at, std::weak_ptr<ContextState> ctx) {
    {
      std::lock_guard lk(mu_);
      items_.insert({at, std::move(ctx)});
    }
    cv_.notify_one();
  }

 private:
  DeadlineWatcher() {
    std::thread([this] { loop(); }).detach();
  }
  void loop() {
    std::unique_lock lk(mu_);
    while (true) {
      if (items_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = items_.begin();
      if (ContextState::Clock::now() < it->first) {
        cv_.wait_until(lk, it->first);
        continue;
      }
      auto ctx = it->second.lock();
      items_.erase(it);
      lk.unlock();
      if (ctx) ctx->Cancel(kErrDeadlineExceeded);
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<ContextState::Clock::time_point, std::weak_ptr<ContextState>> items_;
};

}  // namespace

std::pair<ContextPtr, std::function<void()>> WithCancel(const ContextPtr& parent) {
  ContextPtr child(new ContextState());
  if (parent) {
    std::lock_guard lk(parent->mu_);
    child->deadline_ = parent->deadline_;
  }
  link(parent, child);
  std::weak_ptr<ContextState> weak = child;
  return {child, [weak] {
            if (auto c = weak.lock()) c->Cancel(kErrContextCanceled);
          }};
}

std::pair<ContextPtr, std::function<void()>> WithDeadline(
    const ContextPtr& parent, ContextState::Clock::time_point deadline) {
  auto [child, cancel] = WithCancel(parent);
  {
    std::lock_guard lk(child->mu_);
    if (!child->deadline_ || deadline < *child->deadline_) child->deadline_ = deadline;
  }
  if (ContextState::Clock::now() >= deadline) {
    child->Cancel(kErrDeadlineExceeded);
  } else {
    DeadlineWatcher::Get().Add(deadline, child);
  }
  return {child, cancel};
}

std::pair<ContextPtr, std::function<void()>> WithTimeout(const ContextPtr& parent,
                                                         std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, ContextState::Clock::now() + timeout);
}

ContextPtr WithoutCancel(const ContextPtr&) {
  return ContextPtr(new ContextState());
}

Status ContextErr(const ContextPtr& ctx) {
  if (!ctx) return Ok();
  if (auto err = ctx->Err()) return Fail(*err);
  return Ok();
}

}  // namespace quarvel::util
