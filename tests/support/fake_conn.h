#pragma once
// A scripted client connection: the messages the client sends, and what the server wrote back.
// By default reads return the scripted messages and then EOF, and writes are recorded at once.
// A test can keep the connection open after the script, feed more messages, and hold writes on
// a latch (as a phone that stops reading does), since socket buffers would hide that.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "gateway/client_conn.h"

namespace quarvel::testing {

class FakeClientConn final : public gateway::ClientConn {
 public:
  explicit FakeClientConn(std::deque<std::string> in = {}) : in_(std::move(in)) {}

  util::Status Close() override;
  std::string Origin() const override { return ""; }
  std::string RemoteAddr() const override { return "127.0.0.1:1"; }
  util::Status ReadJSON(boost::json::value& target) override;
  util::Status WriteJSON(std::string_view json) override;
  // Records the batch's size, then writes its messages one by one as WriteJSON does.
  gateway::BatchWrite WriteJSONBatch(std::vector<std::string> messages) override;

  // After the script, reads wait until n messages have been written (or the connection
  // closed) before they return EOF.
  void EndAfterWrites(size_t n);
  // After the script, reads wait for Push or Close.
  void HoldOpen();
  void Push(std::string message);
  // While blocked, writes wait until ReleaseWrites or Close (then they fail).
  void BlockWrites();
  void ReleaseWrites();
  // While blocked, lets n more writes through (a phone that reads a few messages now and then).
  void AllowWrites(size_t n);
  // Waits (real time, at most timeout) until n writes are waiting on the latch.
  bool WaitForBlockedWriters(size_t n,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until n messages have been written.
  bool WaitForWrites(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // What the server wrote, in order.
  std::vector<std::string> Written() const;
  // The size of each batch of writes the server handed over, in order.
  std::vector<size_t> Batches() const;
  // The i-th message written (empty when there is none yet), without copying the others.
  std::string WrittenAt(size_t i) const;
  bool Closed() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> in_;
  std::vector<std::string> out_;
  bool closed_ = false;
  bool holdOpen_ = false;
  size_t endAfterWrites_ = 0;
  bool blockWrites_ = false;
  size_t allowedWrites_ = 0;  // writes let through while blocked
  size_t blockedWriters_ = 0;
  std::vector<size_t> batches_;
};

}  // namespace quarvel::testing
