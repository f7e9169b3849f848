#pragma once
// Test doubles of the gateway's seams: a runtime service whose state a test sets, and events.

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gateway/runtime_service.h"
#include "protocol/events.h"

namespace quarvel::gateway::fakes {

class FakeRuntimeService final : public RuntimeService {
 public:
  explicit FakeRuntimeService(std::string id = "") {
    controller_.SessionID = std::move(id);
    controller_.State = "IDLE";
  }
  bool IsRunning() const override { return running_.load(); }
  bool HasUnfinishedRuns() const override { return running_.load() || finishing_.load(); }
  bool HasRunners() const override { return hasRunners_.load(); }
  RuntimeSlotSnapshot RuntimeSnapshot() const override {
    std::lock_guard lk(mu_);
    RuntimeSlotSnapshot s = slot_;
    s.Running = running_.load();
    return s;
  }
  data::ControllerSnapshot ControllerSnapshot() const override {
    std::lock_guard lk(mu_);
    return controller_;
  }
  void Cleanup() override {
    cleanups_.fetch_add(1);
    std::function<void()> hook;
    {
      std::lock_guard lk(mu_);
      hook = onCleanup_;
    }
    if (hook) hook();
  }
  util::Result<ContextWindowUsageAnswer> CurrentContextWindowUsage(
      const util::ContextPtr&, std::string_view sessionID) override {
    std::lock_guard lk(mu_);
    usageAsked_.emplace_back(sessionID);
    if (usageErr_) return util::Fail(*usageErr_);
    return usage_;
  }
  void SyncRuntimeMeta(const protocol::RuntimeMeta& meta) override {
    std::lock_guard lk(mu_);
    synced_ = meta;
  }

  void SetRunning(bool r) { running_.store(r); }
  // A run whose runner ended but whose task still hands over its last events.
  void SetFinishing(bool f) { finishing_.store(f); }
  // A service whose runners the decision actions may address.
  void SetHasRunners(bool r) { hasRunners_.store(r); }
  void SetSlot(RuntimeSlotSnapshot s) {
    std::lock_guard lk(mu_);
    slot_ = std::move(s);
  }
  void SetController(data::ControllerSnapshot c) {
    std::lock_guard lk(mu_);
    controller_ = std::move(c);
  }
  int Cleanups() const { return cleanups_.load(); }
  // Runs inside Cleanup, after it was counted.
  void SetOnCleanup(std::function<void()> hook) {
    std::lock_guard lk(mu_);
    onCleanup_ = std::move(hook);
  }
  void SetUsage(ContextWindowUsageAnswer usage, std::optional<util::Error> err = std::nullopt) {
    std::lock_guard lk(mu_);
    usage_ = usage;
    usageErr_ = std::move(err);
  }
  std::vector<std::string> UsageAsked() const {
    std::lock_guard lk(mu_);
    return usageAsked_;
  }
  protocol::RuntimeMeta Synced() const {
    std::lock_guard lk(mu_);
    return synced_;
  }

 private:
  mutable std::mutex mu_;
  RuntimeSlotSnapshot slot_;
  data::ControllerSnapshot controller_;
  std::atomic<bool> running_{false};
  std::atomic<bool> finishing_{false};
  std::atomic<bool> hasRunners_{false};
  std::atomic<int> cleanups_{0};
  ContextWindowUsageAnswer usage_;
  std::optional<util::Error> usageErr_;
  std::vector<std::string> usageAsked_;
  protocol::RuntimeMeta synced_;
  std::function<void()> onCleanup_;
};

// Collects the events handed to its sink, from any task.
class EventRecorder {
 public:
  std::function<void(const protocol::EventPtr&)> fn() {
    return [this](const protocol::EventPtr& e) {
      std::lock_guard lk(mu_);
      got_.push_back(e);
    };
  }
  std::vector<protocol::EventPtr> events() const {
    std::lock_guard lk(mu_);
    return got_;
  }
  size_t size() const {
    std::lock_guard lk(mu_);
    return got_.size();
  }
  protocol::EventPtr at(size_t i) const {
    std::lock_guard lk(mu_);
    return got_.at(i);
  }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e->Type());
    return out;
  }
  bool saw(std::string_view type) const {
    const auto t = types();
    return std::find(t.begin(), t.end(), type) != t.end();
  }

 private:
  mutable std::mutex mu_;
  std::vector<protocol::EventPtr> got_;
};

inline protocol::EventPtr LogEvent(const std::string& sessionID, const std::string& msg,
                                   const std::string& source = "") {
  auto e = protocol::NewLogEvent(sessionID, msg, "stdout");
  e.Base.Meta.Source = source;
  return protocol::MakeEvent(std::move(e));
}

inline protocol::EventPtr ErrorEvent(const std::string& sessionID, const std::string& msg,
                                     const std::string& code = "") {
  return protocol::MakeEvent(protocol::NewErrorEventWithCode(sessionID, msg, "", code));
}

}  // namespace quarvel::gateway::fakes

#include <functional>
#include <string>
#include <vector>

#include "logx/logx.h"
#include "support/log_capture.h"

namespace quarvel::gateway::fakes {

// The log capture of the test support library, under the name these tests use.
using LogCapture = ::quarvel::testing::LogCapture;

}  // namespace quarvel::gateway::fakes

#include <chrono>
#include <thread>

namespace quarvel::gateway::fakes {

// Polls (real time, every 2 ms) until cond holds; false after 10 s.
template <class F>
bool Eventually(F cond) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace quarvel::gateway::fakes

namespace quarvel::gateway::fakes {

// Whether any thread, the caller included, holds the mutex now: a probe thread tries to take it
// (a try_lock on a mutex the calling thread holds is undefined).
inline bool HeldByAnyThread(std::mutex& mu) {
  bool free = false;
  std::thread probe([&] {
    free = mu.try_lock();
    if (free) mu.unlock();
  });
  probe.join();
  return !free;
}

}  // namespace quarvel::gateway::fakes
