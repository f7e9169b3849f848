// Stopping a session's run and compacting its agent's context.

#include "gateway/async_actions.h"
#include "gateway/dispatch_internal.h"
#include "logx/logx.h"
#include "session/errors.h"
#include "session/service.h"

namespace quarvel::gateway::dispatch_detail {

void clientDispatcher::handleStop(const protocol::ClientEvent& envelope) {
  const std::string s = selected();
  if (util::TrimSpace(s).empty() || s == connectionID_) return;
  if (!acceptClientAction(s, "stop", envelope)) {
    logx::Info("ws",
               "duplicate client action ignored: {} "
               "action=stop clientActionID={}",
               Log(s), envelope.ClientActionID);
    return;
  }
  auto [rt, service] = actionRuntimeFor(std::string(util::TrimSpace(s)));
  EventFunc sink =
      h_.runtimeEventSinkForSession(s, [conn = conn_](const EventPtr& e) { conn->Emit(e); });
  util::Status st = service ? service->StopActive(s, sink)
                            : util::Fail(util::Error::Of(session::ErrNoActiveRunner));
  if (st) return;
  if (util::Is(st.error(), session::ErrNoActiveRunner)) {
    emitEvent(protocol::NewSessionStateEvent(s, "stopped", "当前没有可停止的运行"));
    return;
  }
  logx::Warn("ws",
             "stop active runner failed: {} action=stop "
             "err={}",
             Log(s), st.error().Message());
  emitError(s, st.error().Message());
}

void clientDispatcher::handleCompact(const protocol::CompactRequestEvent& req) {
  const std::string target = firstNonEmptyString({req.Base.SessionID, selected()});
  const std::string ackID = target.empty() ? selected() : target;
  if (!acceptClientAction(ackID, "compact", req.Base)) {
    logx::Info("ws",
               "duplicate client action ignored: {} "
               "action=compact clientActionID={}",
               Log(ackID), req.Base.ClientActionID);
    return;
  }
  if (target.empty()) {
    emitEvent(
        protocol::NewCompactResultEvent(selected(), false, "请先创建或加载会话后再执行 Compact"));
    return;
  }
  if (target != selectedTrimmed()) switchRuntimeSession(target);
  actionTarget t;
  t.id = target;
  std::tie(t.runtime, t.service) = actionRuntimeFor(target);
  t.sink =
      h_.runtimeEventSinkForSession(target, [conn = conn_](const EventPtr& e) { conn->Emit(e); });
  installRuntimeSink(t);
  // The request's own cwd, engine and permission mode belong to the run's metadata.
  protocol::RuntimeMeta overlay;
  overlay.CWD = req.CWD;
  overlay.Engine = req.Engine;
  overlay.PermissionMode = req.PermissionMode;
  overlay.CodexSandboxMode = req.Meta.CodexSandboxMode;
  const protocol::RuntimeMeta meta = protocol::MergeRuntimeMeta(req.Meta, overlay);
  RuntimeServicePtr svc = t.service;
  const util::ContextPtr ctx = conn_->Context();
  std::function<util::Status()> compact = [svc, ctx, target, sink = t.sink, meta] {
    if (!svc) return util::Status(util::Fail(util::Error::Of(session::ErrNoActiveRunner)));
    return svc->Compact(ctx, target, meta, sink);
  };
  (void)h_.tryStartAsyncAction(
      ctx, compactActionOptions(connectionID_, remoteAddr_, target, std::move(compact),
                                [conn = conn_](const EventPtr& e) { conn->Emit(e); }));
}

}  // namespace quarvel::gateway::dispatch_detail
