/*
 * Stands in for a client connection in memory: tests push incoming messages and inspect what was
 * written, while the code under test reads and writes as usual. One mutex guards all the state,
 * and one condition variable serves readers, writers and waiting tests alike, so wake-ups use
 * notify_all and each waiter checks its own condition again.
 */
#include "support/fake_conn.h"

#include <boost/json.hpp>

#include "util/json.h"

namespace quarvel::testing {

util::Status FakeClientConn::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  return util::Ok();
}

util::Status FakeClientConn::ReadJSON(boost::json::value& target) {
  std::string text;
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] {
      // An empty queue ends the input only when it is not held open and enough has been written.
      // After EndAfterWrites(3) a reader waits for the third write and then gets EOF; with 0 it
      // gets EOF at once.
      return closed_ || !in_.empty() ||
             (!holdOpen_ && (endAfterWrites_ == 0 || out_.size() >= endAfterWrites_));
    });
    // Closing wins over messages still in the queue.
    if (closed_) return util::Fail("use of closed network connection");
    if (in_.empty()) return util::Fail(util::kErrEOF);
    text = std::move(in_.front());
    in_.pop_front();
  }
  auto v = util::json::Parse(text);
  if (!v) return util::Fail(util::Error(v.error().Message(), &gateway::kErrInvalidJSON));
  target = std::move(*v);
  return util::Ok();
}

util::Status FakeClientConn::WriteJSON(std::string_view json) {
  std::unique_lock lk(mu_);
  // Counts each writer on entry, even when writes are not blocked, which is why
  // WaitForBlockedWriters also checks blockWrites_.
  ++blockedWriters_;
  cv_.notify_all();
  cv_.wait(lk, [&] { return closed_ || !blockWrites_ || allowedWrites_ > 0; });
  --blockedWriters_;
  // An allowance is spent only while writes are blocked: after AllowWrites(2) two writers pass and
  // a third waits.
  if (!closed_ && blockWrites_) --allowedWrites_;
  if (closed_) return util::Fail("use of closed network connection");
  out_.emplace_back(json);
  // Wakes WaitForWrites and also a reader waiting for the write count that ends its input.
  cv_.notify_all();
  return util::Ok();
}

gateway::BatchWrite FakeClientConn::WriteJSONBatch(std::vector<std::string> messages) {
  {
    std::lock_guard lk(mu_);
    batches_.push_back(messages.size());
  }
  return ClientConn::WriteJSONBatch(std::move(messages));
}

void FakeClientConn::AllowWrites(size_t n) {
  {
    std::lock_guard lk(mu_);
    allowedWrites_ += n;
  }
  cv_.notify_all();
}

std::vector<size_t> FakeClientConn::Batches() const {
  std::lock_guard lk(mu_);
  return batches_;
}

void FakeClientConn::EndAfterWrites(size_t n) {
  std::lock_guard lk(mu_);
  endAfterWrites_ = n;
}

void FakeClientConn::HoldOpen() {
  std::lock_guard lk(mu_);
  holdOpen_ = true;
}

void FakeClientConn::Push(std::string message) {
  {
    std::lock_guard lk(mu_);
    in_.push_back(std::move(message));
  }
  cv_.notify_all();
}

void FakeClientConn::BlockWrites() {
  std::lock_guard lk(mu_);
  blockWrites_ = true;
}

void FakeClientConn::ReleaseWrites() {
  {
    std::lock_guard lk(mu_);
    blockWrites_ = false;
  }
  cv_.notify_all();
}

bool FakeClientConn::WaitForBlockedWriters(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return blockWrites_ && blockedWriters_ >= n; });
}

bool FakeClientConn::WaitForWrites(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return out_.size() >= n; });
}

bool FakeClientConn::WaitClosed(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return closed_; });
}

std::vector<std::string> FakeClientConn::Written() const {
  std::lock_guard lk(mu_);
  return out_;
}

std::string FakeClientConn::WrittenAt(size_t i) const {
  std::lock_guard lk(mu_);
  return i < out_.size() ? out_[i] : std::string();
}

bool FakeClientConn::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

}  // namespace quarvel::testing
