// Stopping a session's run and compacting its agent's context.

#include "gateway/async_actions.h"
#include "gateway/dispatch_exec.h"
#include "logx/logx.h"
#include "session/errors.h"
#include "util/text.h"

namespace quarvel::gateway {

// Acts on the connection's selected session; the envelope serves only to recognise a repeated
// action.
void ExecActions::Stop(const protocol::ClientEvent& envelope) {
  const std::string s = ctx_.SelectedSessionID();
  // With no session selected, or with the connection's own id in its place, the request is dropped
  // without a reply and before its action id is registered.
  if (util::TrimSpace(s).empty() || s == ctx_.ConnectionID()) return;
  if (!ctx_.AcceptClientAction(s, "stop", envelope)) {
    logx::Info("ws",
               "duplicate client action ignored: {} "
               "action=stop clientActionID={}",
               ctx_.Log(s), envelope.ClientActionID);
    return;
  }
  // The lookup uses the trimmed id, while the sink and the replies keep the id as selected.
  auto [rt, service] = targets_.RuntimeFor(std::string(util::TrimSpace(s)));
  EventFunc sink = ctx_.RuntimeEventSink(s);
  // A missing service becomes the same error as a service with nothing running, so one branch
  // below answers both.
  util::Status st = service ? service->StopActive(s, sink)
                            : util::Fail(util::Error::Of(session::ErrNoActiveRunner));
  if (st) return;
  // Nothing to stop counts as already stopped: the client gets a "stopped" state instead of an
  // error, so its display can settle.
  if (util::Is(st.error(), session::ErrNoActiveRunner)) {
    ctx_.EmitEvent(protocol::NewSessionStateEvent(s, "stopped", "当前没有可停止的运行"));
    return;
  }
  logx::Warn("ws",
             "stop active runner failed: {} action=stop "
             "err={}",
             ctx_.Log(s), st.error().Message());
  ctx_.EmitError(s, st.error().Message());
}

void ExecActions::Compact(const protocol::CompactRequestEvent& req) {
  const std::string target = firstNonEmptyString({req.Base.SessionID, ctx_.SelectedSessionID()});
  const std::string ackID = target.empty() ? ctx_.SelectedSessionID() : target;
  // Checked before the empty target is answered, so a repeated request does not get a second
  // failure result.
  if (!ctx_.AcceptClientAction(ackID, "compact", req.Base)) {
    logx::Info("ws",
               "duplicate client action ignored: {} "
               "action=compact clientActionID={}",
               ctx_.Log(ackID), req.Base.ClientActionID);
    return;
  }
  if (target.empty()) {
    ctx_.EmitEvent(protocol::NewCompactResultEvent(ctx_.SelectedSessionID(), false,
                                                   "请先创建或加载会话后再执行 Compact"));
    return;
  }
  // The switch comes before the target and its sink are built, so both are made with the session
  // already selected.
  if (target != ctx_.SelectedTrimmed()) ctx_.SwitchSession(target);
  const ActionTarget t = targets_.For(target);
  targets_.InstallRuntimeSink(t);
  // The request's own cwd, engine and permission mode belong to the run's metadata.
  protocol::RuntimeMeta overlay;
  overlay.CWD = req.CWD;
  overlay.Engine = req.Engine;
  overlay.PermissionMode = req.PermissionMode;
  overlay.CodexSandboxMode = req.Meta.CodexSandboxMode;
  const protocol::RuntimeMeta meta = protocol::MergeRuntimeMeta(req.Meta, overlay);
  // The work captures its own copies of the service pointer, context, session id, sink and
  // metadata and nothing of this object or the request, so it does not depend on their lifetime.
  RuntimeServicePtr svc = t.service;
  const util::ContextPtr ctx = ctx_.Context();
  std::function<util::Status()> compact = [svc, ctx, target, sink = t.sink, meta] {
    // Reported from inside the work, so a missing service takes the same route to the client as a
    // failed compaction.
    if (!svc) return util::Status(util::Fail(util::Error::Of(session::ErrNoActiveRunner)));
    return svc->Compact(ctx, target, meta, sink);
  };
  (void)ctx_.StartAsyncAction(compactActionOptions(ctx_.ConnectionID(), ctx_.RemoteAddr(), target,
                                                   std::move(compact), ctx_.Emitter()));
}

}  // namespace quarvel::gateway
