/*
 * Stands in for a session's runner in tests: the session calls the overrides, while the test sets
 * the answers and reads back what was recorded. One mutex guards the strings, the context and the
 * watchdog list, so both sides may run on different threads. Getters return copies, which stay
 * valid after the lock is released.
 */
#pragma once
// A stand-in for the runner that owns a Codex session: records what the session tells it and
// answers with a permission mode and command context the test sets.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "engine/codex_app_session.h"

namespace quarvel::testing {

class FakeCodexRunner final : public engine::codexSessionRunner {
 public:
  std::string currentPermissionMode() override {
    std::lock_guard lk(mu_);
    return mode_;
  }
  void markOutputSeen() override { ++outputSeen; }
  void markInteractiveReady() override { ++readyMarks; }
  util::ContextPtr commandContext() override {
    std::lock_guard lk(mu_);
    return ctx_;
  }
  void setAgentSessionID(std::string_view id) override {
    std::lock_guard lk(mu_);
    agentSessionID_ = std::string(id);
  }
  void pauseStallWatchdog() override {
    std::lock_guard lk(mu_);
    watchdog_.push_back("pause");
  }
  void restartStallWatchdog() override {
    std::lock_guard lk(mu_);
    watchdog_.push_back("restart");
  }

  void SetPermissionMode(std::string mode) {
    std::lock_guard lk(mu_);
    mode_ = std::move(mode);
  }
  void SetCommandContext(util::ContextPtr ctx) {
    std::lock_guard lk(mu_);
    ctx_ = std::move(ctx);
  }
  std::string AgentSessionID() {
    std::lock_guard lk(mu_);
    return agentSessionID_;
  }
  // Gives the "pause" and "restart" calls in the order they came, so a test can check their
  // sequence.
  std::vector<std::string> WatchdogCalls() {
    std::lock_guard lk(mu_);
    return watchdog_;
  }

  // Counted without the mutex, hence atomic; tests read them directly.
  std::atomic<int> outputSeen{0};
  std::atomic<int> readyMarks{0};

 private:
  std::mutex mu_;
  std::string mode_ = "default";
  util::ContextPtr ctx_;
  std::string agentSessionID_;
  std::vector<std::string> watchdog_;
};

}  // namespace quarvel::testing
