// Slash commands and skills typed on the phone: the slash_command and skill_exec actions. Their
// answers go through the target session's runtime-event sink, so every connection attached to
// the session sees them; their failures go to the requesting connection only.

#include "gateway/dispatch_internal.h"
#include "gateway/projection_snapshots.h"
#include "gateway/slash_commands.h"
#include "logx/logx.h"
#include "session/command_shell.h"
#include "util/quote.h"

namespace quarvel::gateway::dispatch_detail {

std::shared_ptr<const CommandSkillLauncher> clientDispatcher::currentSkillLauncher() const {
  return h_.currentSkillLauncher();
}

void clientDispatcher::handleSlashCommandRequest(const protocol::SlashCommandRequestEvent& req) {
  // Text the client typed reaches the log only as a masked, shortened preview.
  const std::string preview = util::Quote(wsDebugPreview(req.Command));
  logx::Info("ws",
             "incoming slash_command: {} command={} "
             "engine={} runtimeCommand={} clientActionID={}",
             Log(), preview, util::Quote(req.Engine), preview, req.Base.ClientActionID);
  const std::string requested = firstNonEmptyString({req.Base.SessionID, selected()});
  const std::string ackID = requested.empty() ? selected() : requested;
  if (!acceptClientAction(ackID, "slash_command", req.Base)) {
    logx::Info("ws",
               "duplicate client action ignored: {} "
               "action=slash_command clientActionID={}",
               Log(ackID), req.Base.ClientActionID);
    return;
  }
  auto parsed = parseSlashCommand(req.Command);
  if (!parsed) {
    emitSelectedError(parsed.error().Message());
    return;
  }
  data::SessionContext sessionContext;
  if (h_.SessionStore && !selectedTrimmed().empty()) {
    auto read = records_->readSessionContextForAction("slash_command", selected());
    if (!read) {
      emitSelectedError(read.error().Message());
      return;
    }
    sessionContext = std::move(*read);
  }
  const std::string& category = parsed->entry.category;
  const bool answersWithoutSession = category == "local" || category == "runtime-info";
  std::string target = requested;
  if (target.empty() && answersWithoutSession) target = selected();
  if (target.empty() && category == "exec") target = connectionID_;
  if ((target.empty() && !answersWithoutSession) ||
      (target == connectionID_ && category != "exec")) {
    emitSelectedError("请先创建或加载会话后再发送命令");
    return;
  }
  if (target != selectedTrimmed()) switchRuntimeSession(target);

  auto [service, runtime] = selection();
  auto slashRuntime = NewSlashRuntime(service ? service->Session() : nullptr, h_.Android);
  const auto launcher = currentSkillLauncher();
  const SlashEnvironment env{
      *slashRuntime, launcher.get(), session::HostCommandShell(),
      h_.runtimeEventSinkForSession(target, [conn = conn_](const EventPtr& e) { conn->Emit(e); })};
  auto handled = handleSlashCommand(conn_->Context(), target, req, sessionContext, env);
  if (!handled) {
    logx::Error("ws", "handle slash command failed: {} err={}", Log(target),
                handled.error().Message());
    emitError(target, handled.error().Message());
  }
}

void clientDispatcher::handleSkillExec(const protocol::SkillRequestEvent& req) {
  const auto launcher = currentSkillLauncher();
  if (!launcher) {
    logx::Error("ws", "skill launcher unavailable: {}", Log());
    emitSelectedError("skill launcher is unavailable");
    return;
  }
  data::SessionContext sessionContext;
  if (h_.SessionStore) {
    auto read = records_->readSessionContextForAction("skill_exec", selected());
    if (!read) {
      emitSelectedError(read.error().Message());
      return;
    }
    sessionContext = std::move(*read);
  }
  // Always the selected session: the request's sessionId is not used and nothing switches.
  const std::string s = selected();
  const std::string id(util::TrimSpace(s));
  // Without a session: the connection's own service, which runs nothing.
  RuntimeServicePtr service = id.empty() ? selection().first : actionRuntimeFor(id).second;
  auto slashRuntime = NewSlashRuntime(service ? service->Session() : nullptr, h_.Android);
  const SlashEnvironment env{
      *slashRuntime, launcher.get(), session::HostCommandShell(),
      h_.runtimeEventSinkForSession(s, [conn = conn_](const EventPtr& e) { conn->Emit(e); })};
  auto done = executeSkillRequest(conn_->Context(), s, req, sessionContext, env);
  if (!done) {
    logx::Error("ws", "execute skill request failed: {} err={}", Log(s), done.error().Message());
    emitError(s, done.error().Message());
  }
}

}  // namespace quarvel::gateway::dispatch_detail
