#include "gateway/runtime_service.h"

namespace quarvel::gateway {

namespace {

class idleRuntimeService final : public RuntimeService {
 public:
  explicit idleRuntimeService(std::string sessionID) : sessionID_(std::move(sessionID)) {}
  bool IsRunning() const override { return false; }
  RuntimeSlotSnapshot RuntimeSnapshot() const override {
    RuntimeSlotSnapshot s;
    s.ClaudeLifecycle = "inactive";
    return s;
  }
  data::ControllerSnapshot ControllerSnapshot() const override {
    data::ControllerSnapshot c;
    c.SessionID = sessionID_;
    c.State = "IDLE";
    return c;
  }
  void Cleanup() override {}

 private:
  std::string sessionID_;
};

}  // namespace

RuntimeServicePtr NewIdleRuntimeService(std::string sessionID) {
  return std::make_shared<idleRuntimeService>(std::move(sessionID));
}

}  // namespace quarvel::gateway
