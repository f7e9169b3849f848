#pragma once
// Fixture pieces for the service tests: runner factories that hand out prepared fake runners,
// and an event recorder usable as a sink or emitter from any task.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/event.h"
#include "protocol/run_events.h"
#include "protocol/session_events.h"
#include "session/fake_runner_test_util.h"
#include "session/service.h"

namespace quarvel::session::fake {

class EventLog {
 public:
  Emitter Sink() {
    return [this](const protocol::EventPtr& e) { Add(e); };
  }
  void Add(const protocol::EventPtr& e) {
    std::lock_guard lk(mu_);
    events_.push_back(e);
    cv_.notify_all();
  }
  std::vector<protocol::EventPtr> Events() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return events_.size();
  }
  // "type" or "type:msg" per event, the agent states with their state:
  // "agent_state:THINKING:思考中".
  std::vector<std::string> Summary() const;
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return events_.size() >= n; });
  }
  void Clear() {
    std::lock_guard lk(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<protocol::EventPtr> events_;
};

inline std::vector<std::string> EventLog::Summary() const {
  std::vector<std::string> out;
  for (const protocol::EventPtr& e : Events()) {
    std::string s = e->Type();
    if (auto* a = e->Get<protocol::AgentStateEvent>()) s += ":" + a->State + ":" + a->Message;
    if (auto* l = e->Get<protocol::LogEvent>()) s += ":" + l->Message;
    if (auto* er = e->Get<protocol::ErrorEvent>()) s += ":" + er->Message;
    if (auto* st = e->Get<protocol::SessionStateEvent>()) s += ":" + st->State;
    out.push_back(s);
  }
  return out;
}

// Hands out the runners a test queued, in order; then new plain ones.
class RunnerQueue {
 public:
  template <class R>
  std::shared_ptr<R> Add() {
    auto r = std::make_shared<R>();
    std::lock_guard lk(mu_);
    queue_.push_back(r);
    all_.push_back(r);
    return r;
  }
  // Lets every runner handed out end its run, so no task outlives a failed test.
  void FinishAll() {
    std::lock_guard lk(mu_);
    for (auto& r : all_) r->Finish();
  }
  engine::EngineFactory Factory() {
    return [this]() -> std::shared_ptr<engine::Engine> {
      std::lock_guard lk(mu_);
      ++made_;
      if (queue_.empty()) {
        auto r = std::make_shared<PlainFakeRunner>();
        all_.push_back(r);
        return r;
      }
      auto r = queue_.front();
      queue_.pop_front();
      return r;
    };
  }
  int Made() {
    std::lock_guard lk(mu_);
    return made_;
  }

 private:
  std::mutex mu_;
  std::deque<std::shared_ptr<engine::Engine>> queue_;
  std::vector<std::shared_ptr<FakeRunnerCore>> all_;
  int made_ = 0;
};

// Polls until cond holds or the timeout passes.
template <class Cond>
bool Eventually(Cond cond, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace quarvel::session::fake
