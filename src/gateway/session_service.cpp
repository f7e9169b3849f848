#include "gateway/session_service.h"

namespace quarvel::gateway {

namespace {

class sessionRuntimeService final : public RuntimeService {
 public:
  explicit sessionRuntimeService(session::ServicePtr svc) : svc_(std::move(svc)) {}

  bool IsRunning() const override { return svc_->IsRunning(); }
  bool HasUnfinishedRuns() const override { return svc_->IsRunning() || svc_->HasActiveRuns(); }
  RuntimeSlotSnapshot RuntimeSnapshot() const override {
    session::Snapshot s = svc_->RuntimeSnapshot();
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
  void Cleanup() override { svc_->Cleanup(); }
  util::Result<ContextWindowUsageAnswer> CurrentContextWindowUsage(
      const util::ContextPtr& ctx, std::string_view sessionID) override {
    QUARVEL_TRY_ASSIGN(auto got, svc_->CurrentContextWindowUsage(ctx, sessionID));
    return ContextWindowUsageAnswer{std::move(got.Usage), got.Known};
  }
  void SyncRuntimeMeta(const protocol::RuntimeMeta& meta) override { svc_->SyncRuntimeMeta(meta); }
  session::ServicePtr Session() const override { return svc_; }

 private:
  const session::ServicePtr svc_;
};

}  // namespace

RuntimeServicePtr NewSessionRuntimeService(session::ServicePtr service) {
  if (!service) return nullptr;
  return std::make_shared<sessionRuntimeService>(std::move(service));
}

ServiceFactory NewSessionServiceFactory(session::Dependencies deps,
                                        session::ServiceOptions options) {
  return [deps = std::move(deps), options](const std::string& sessionID) {
    return NewSessionRuntimeService(session::NewService(sessionID, deps, options));
  };
}

}  // namespace quarvel::gateway
