#pragma once
// One worker thread that runs posted closures in order. The mirroring bridge owns one for the
// WebRTC stack's signals and one per mirroring session for its control commands.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace quarvel::webrtc {

class SerialExecutor {
 public:
  // capacity 0: unbounded.
  explicit SerialExecutor(std::string name, size_t capacity = 0);
  ~SerialExecutor();  // runs what is queued, then joins
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  // False when the queue is full or the executor is shutting down (fn is then dropped).
  bool Post(std::function<void()> fn);
  // Drops what is queued and not yet started.
  void Clear();
  // Stops taking work, drops the queue and joins; a closure that runs now finishes first. Not
  // from the executor's own thread.
  void Shutdown();
  bool OnWorkerThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void run();

  std::string name_;
  size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::thread thread_;
};

}  // namespace quarvel::webrtc
