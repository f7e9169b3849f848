/*
 * Supplies the behaviour of a runtime service that has no runners. The run, input and decision
 * methods of RuntimeService fail at once through noRunner and never call the Emit they are given.
 * The idle class inherits those defaults and fills in just the four pure virtual members, so the
 * session id is its whole state. It has internal linkage, which leaves NewIdleRuntimeService as
 * the way to get one.
 */
#include "gateway/runtime_service.h"

#include "session/errors.h"

namespace quarvel::gateway {

namespace {

// Shared by all eight defaults below, so callers see the same error code whichever method they
// tried.
util::Status noRunner() {
  return util::Fail(util::Error::Of(session::ErrNoActiveRunner));
}

}  // namespace

util::Status RuntimeService::Execute(const util::ContextPtr&, std::string_view,
                                     session::ExecuteRequest, Emit) {
  return noRunner();
}
util::Status RuntimeService::SendInput(const util::ContextPtr&, std::string_view,
                                       session::InputRequest, Emit) {
  return noRunner();
}
// Neither request is read, so no resume is attempted here even when execReq describes a session
// that could be resumed.
util::Status RuntimeService::SendInputOrResume(const util::ContextPtr&, std::string_view,
                                               session::ExecuteRequest, session::InputRequest,
                                               Emit) {
  return noRunner();
}
// Stopping with nothing running is an error here, not a silent success; Cleanup on the idle
// service is the quiet counterpart.
util::Status RuntimeService::StopActive(std::string_view, Emit) {
  return noRunner();
}
util::Status RuntimeService::Compact(const util::ContextPtr&, std::string_view,
                                     const protocol::RuntimeMeta&, Emit) {
  return noRunner();
}
util::Status RuntimeService::SendPermissionDecision(const util::ContextPtr&, std::string_view,
                                                    std::string_view, protocol::RuntimeMeta,
                                                    Emit) {
  return noRunner();
}
util::Status RuntimeService::ReviewDecision(const util::ContextPtr&, std::string_view,
                                            session::ReviewDecisionRequest, Emit) {
  return noRunner();
}
util::Status RuntimeService::PlanDecision(const util::ContextPtr&, std::string_view,
                                          session::PlanDecisionRequest, Emit) {
  return noRunner();
}

namespace {

class idleRuntimeService final : public RuntimeService {
 public:
  explicit idleRuntimeService(std::string sessionID) : sessionID_(std::move(sessionID)) {}
  bool IsRunning() const override { return false; }
  // The three flags keep their false defaults, which agrees with IsRunning; a change to one has to
  // be matched in the other.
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
  // Returns at once, as no run can have started here that would need closing or waiting for.
  void Cleanup() override {}

 private:
  std::string sessionID_;
};

}  // namespace

RuntimeServicePtr NewIdleRuntimeService(std::string sessionID) {
  return std::make_shared<idleRuntimeService>(std::move(sessionID));
}

}  // namespace quarvel::gateway
