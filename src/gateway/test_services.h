#pragma once
// Test doubles of the gateway's seams: a runtime service whose state a test sets, and events.

#include <atomic>
#include <mutex>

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
  void Cleanup() override { cleanups_.fetch_add(1); }

  void SetRunning(bool r) { running_.store(r); }
  void SetSlot(RuntimeSlotSnapshot s) {
    std::lock_guard lk(mu_);
    slot_ = std::move(s);
  }
  void SetController(data::ControllerSnapshot c) {
    std::lock_guard lk(mu_);
    controller_ = std::move(c);
  }
  int Cleanups() const { return cleanups_.load(); }

 private:
  mutable std::mutex mu_;
  RuntimeSlotSnapshot slot_;
  data::ControllerSnapshot controller_;
  std::atomic<bool> running_{false};
  std::atomic<int> cleanups_{0};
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
