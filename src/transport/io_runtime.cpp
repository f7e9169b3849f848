/*
 * Runs one io_context on a set of threads that a work guard keeps alive until Stop, which refuses
 * new posts, runs the registered closers, then drops the guard and joins.
 */
#include "transport/io_runtime.h"

#include <boost/asio.hpp>

#include "logx/logx.h"
#include "util/thread_name.h"

namespace quarvel::transport {

IoRuntime::IoRuntime(int threads) : work_(net::make_work_guard(ioc_)) {
  for (int i = 0; i < threads; ++i)
    threads_.emplace_back([this] {
      util::SetCurrentThreadName("q-io");
      // A handler that throws must not take the thread, and the calls still queued on it,
      // away.
      for (;;) {
        try {
          ioc_.run();
          return;
        } catch (...) {
          logx::LogCurrentException("http", "http: I/O handler panic");
        }
      }
    });
}

uint64_t IoRuntime::AddCloser(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  closers_.emplace(++nextCloser_, std::move(fn));
  return nextCloser_;
}
void IoRuntime::RemoveCloser(uint64_t id) {
  std::lock_guard lk(mu_);
  closers_.erase(id);
}
void IoRuntime::CloseAll() {
  // The closers are copied and called without the lock, because one that calls RemoveCloser or
  // Post would otherwise deadlock on mu_.
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, fn] : closers_) fns.push_back(fn);
  }
  for (auto& fn : fns) fn();
}

void IoRuntime::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  CloseAll();
  // Without this reset run() would keep waiting for work and the joins would never return.
  work_.reset();
  for (auto& t : threads_) t.join();
}

}  // namespace quarvel::transport
