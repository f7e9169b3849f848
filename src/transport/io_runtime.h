#pragma once
// The I/O threads and the blocking calls made over them.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "transport/net.h"

namespace quarvel::transport {

// The wait state of one blocking call made over the I/O threads: its own lock and condition, so
// the I/O thread that completes the call wakes only the caller waiting for it. Every call's state
// derives from this and is a shared object that the posted handler and the waiting caller both
// hold.
struct IoCall {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

// The io_context and its threads. The server and every WebSocket connection share it, so a
// connection that outlives the server still has a live executor, and its calls end with an error
// instead of waiting for I/O threads that are gone. A call posted before the runtime stops is
// always completed: the threads run until no operation is left, and the runtime's own Stop
// closes every socket first.
class IoRuntime {
 public:
  explicit IoRuntime(int threads);
  ~IoRuntime() { Stop(); }
  IoRuntime(const IoRuntime&) = delete;
  IoRuntime& operator=(const IoRuntime&) = delete;

  net::io_context& Context() { return ioc_; }

  // Hands fn to the executor; false once the runtime is stopping (fn is then dropped).
  template <class Executor, class Fn>
  bool Post(const Executor& ex, Fn&& fn) {
    std::lock_guard lk(mu_);
    if (stopping_) return false;
    net::post(ex, std::forward<Fn>(fn));
    return true;
  }

  // Marks a call done after fill has stored its outcome, and wakes its caller.
  template <class Fill>
  static void Complete(IoCall& call, Fill&& fill) {
    {
      std::lock_guard lk(call.mu);
      fill();
      call.done = true;
    }
    call.cv.notify_one();
  }

  // Waits for a posted call.
  static void Wait(IoCall& call) {
    std::unique_lock lk(call.mu);
    call.cv.wait(lk, [&] { return call.done; });
  }

  // Closers end open sockets when the server closes or stops; each WebSocket registers one.
  uint64_t AddCloser(std::function<void()> fn);
  void RemoveCloser(uint64_t id);
  void CloseAll();

  // Refuses new calls, closes what is still open and lets the I/O threads finish the calls in
  // flight.
  void Stop();

 private:
  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::mutex mu_;  // guards stopping_ and the closers
  bool stopping_ = false;
  uint64_t nextCloser_ = 0;
  std::map<uint64_t, std::function<void()>> closers_;
};

}  // namespace quarvel::transport
