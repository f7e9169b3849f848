/*
 * Wraps a session's real runtime service in the interface the gateway calls, passing calls and
 * their results straight through with just light reshaping. A factory lambda builds the service
 * for a session id and hands it to the null-checking constructor function, which returns the
 * wrapper as a shared pointer. From then on runs, input and decisions go in through the wrapper,
 * and their events come back through the emit callback handed over with the call. The wrapper's
 * state is that one service pointer, so it adds no locking, caching or order of calls of its own.
 */
#include "gateway/session_service.h"

namespace quarvel::gateway {

namespace {

// The methods use svc_ without a null check, so an adapter must not be built around an empty
// pointer; NewSessionRuntimeService keeps that rule.
class sessionRuntimeService final : public RuntimeService {
 public:
  explicit sessionRuntimeService(session::ServicePtr svc) : svc_(std::move(svc)) {}

  bool IsRunning() const override { return svc_->IsRunning(); }
  // Wider than IsRunning: it also holds while the service reports active runs, even if IsRunning
  // is false by itself.
  bool HasUnfinishedRuns() const override { return svc_->IsRunning() || svc_->HasActiveRuns(); }
  RuntimeSlotSnapshot RuntimeSnapshot() const override {
    session::Snapshot s = svc_->RuntimeSnapshot();
    // The fields are filled by position, so this list must keep the order in which
    // RuntimeSlotSnapshot declares them. Moving out of s is fine because s is this call's own
    // local.
    return RuntimeSlotSnapshot{s.Running,
                               s.CanAcceptInteractiveInput,
                               s.HasActiveTurn,
                               std::move(s.ActiveMeta),
                               std::move(s.ActiveSession),
                               std::move(s.ResumeSessionID),
                               std::move(s.ClaudeLifecycle)};
  }
  data::ControllerSnapshot ControllerSnapshot() const override {
    return svc_->ControllerSnapshot();
  }
  std::optional<session::LiveServiceKey> StateKey() const override { return svc_->StateKey(); }
  void Cleanup() override { svc_->Cleanup(); }
  util::Result<ContextWindowUsageAnswer> CurrentContextWindowUsage(
      const util::ContextPtr& ctx, std::string_view sessionID) override {
    // On failure the macro returns the service's error from here, so the answer below is built
    // from a successful result.
    QUARVEL_TRY_ASSIGN(auto got, svc_->CurrentContextWindowUsage(ctx, sessionID));
    return ContextWindowUsageAnswer{std::move(got.Usage), got.Known};
  }
  void SyncRuntimeMeta(const protocol::RuntimeMeta& meta) override { svc_->SyncRuntimeMeta(meta); }

  bool HasRunners() const override { return true; }
  util::Status Execute(const util::ContextPtr& ctx, std::string_view sessionID,
                       session::ExecuteRequest req, Emit emit) override {
    return svc_->Execute(ctx, sessionID, std::move(req), std::move(emit));
  }
  util::Status SendInput(const util::ContextPtr& ctx, std::string_view sessionID,
                         session::InputRequest req, Emit emit) override {
    return svc_->SendInput(ctx, sessionID, std::move(req), std::move(emit));
  }
  util::Status SendInputOrResume(const util::ContextPtr& ctx, std::string_view sessionID,
                                 session::ExecuteRequest execReq, session::InputRequest inputReq,
                                 Emit emit) override {
    return svc_->SendInputOrResume(ctx, sessionID, std::move(execReq), std::move(inputReq),
                                   std::move(emit));
  }
  util::Status StopActive(std::string_view sessionID, Emit emit) override {
    return svc_->StopActive(sessionID, std::move(emit));
  }
  util::Status Compact(const util::ContextPtr& ctx, std::string_view sessionID,
                       const protocol::RuntimeMeta& requestMeta, Emit emit) override {
    return svc_->Compact(ctx, sessionID, requestMeta, std::move(emit));
  }
  util::Status SendPermissionDecision(const util::ContextPtr& ctx, std::string_view sessionID,
                                      std::string_view decision, protocol::RuntimeMeta meta,
                                      Emit emit) override {
    return svc_->SendPermissionDecision(ctx, sessionID, decision, std::move(meta),
                                        std::move(emit));
  }
  util::Status ReviewDecision(const util::ContextPtr& ctx, std::string_view sessionID,
                              session::ReviewDecisionRequest req, Emit emit) override {
    return svc_->ReviewDecision(ctx, sessionID, std::move(req), std::move(emit));
  }
  util::Status PlanDecision(const util::ContextPtr& ctx, std::string_view sessionID,
                            session::PlanDecisionRequest req, Emit emit) override {
    return svc_->PlanDecision(ctx, sessionID, std::move(req), std::move(emit));
  }
  void SetSink(Emit sink) override { svc_->SetSink(std::move(sink)); }
  void RecordUserInput(std::string_view input) override { svc_->RecordUserInput(input); }
  void UpdatePermissionMode(std::string_view mode) override { svc_->UpdatePermissionMode(mode); }
  void UpdatePermissionModeForEngine(std::string_view mode, std::string_view engine) override {
    svc_->UpdatePermissionModeForEngine(mode, engine);
  }
  bool CanResumeAISession(const session::ExecuteRequest& req) override {
    return svc_->CanResumeAISession(req);
  }
  bool HasResumeSession(const session::ExecuteRequest& req) override {
    return svc_->HasResumeSession(req);
  }
  std::string CurrentPermissionRequestID(std::string_view sessionID) override {
    return svc_->CurrentPermissionRequestID(sessionID);
  }
  // The service offers this state under another name, InitialEvent; the optional passes through,
  // so callers must allow for no event.
  std::optional<protocol::AgentStateEvent> AgentStateEvent() override {
    return svc_->InitialEvent();
  }
  // A borrowed pointer: the caller must not delete it or keep it longer than the service lives.
  session::ServiceView* View() override { return svc_.get(); }

 private:
  const session::ServicePtr svc_;
};

}  // namespace

// A null service becomes a null result here, which is what lets the adapter's methods skip the
// check.
RuntimeServicePtr NewSessionRuntimeService(session::ServicePtr service) {
  if (!service) return nullptr;
  return std::make_shared<sessionRuntimeService>(std::move(service));
}

ServiceFactory NewSessionServiceFactory(session::Dependencies deps,
                                        session::ServiceOptions options) {
  // The captures are const inside this lambda, so a call cannot use up deps and the factory can
  // serve many sessions. It keeps no record of ids: calling it twice with "s9" asks for two
  // services.
  return [deps = std::move(deps), options](const std::string& sessionID) {
    return NewSessionRuntimeService(session::NewService(sessionID, deps, options));
  };
}

}  // namespace quarvel::gateway
