// Slash commands and skills typed on the phone: the slash_command and skill_exec actions. Their
// answers go through the target session's runtime-event sink, so every connection attached to
// the session sees them; their failures go to the requesting connection only.

#include "gateway/dispatch_exec.h"
#include "gateway/projection_snapshots.h"
#include "gateway/slash_commands.h"
#include "logx/logx.h"
#include "session/command_shell.h"
#include "util/quote.h"
#include "util/text.h"

namespace quarvel::gateway {

// Asked for anew by each command, because saving a skill replaces the launcher. The caller keeps
// the shared pointer, so a command under way goes on with the launcher it began with.
std::shared_ptr<const CommandSkillLauncher> ExecActions::currentSkillLauncher() const {
  return launcher_();
}

// The steps have a fixed order: claim the client action, parse the text, read the session context,
// choose the target, switch to it, and only then run the command. A failure before the switch
// leaves the connection's selection as it was.
void ExecActions::SlashCommand(const protocol::SlashCommandRequestEvent& req) {
  // Text the client typed reaches the log only as a masked, shortened preview.
  const std::string preview = util::Quote(wsDebugPreview(req.Command));
  logx::Info("ws",
             "incoming slash_command: {} command={} "
             "engine={} runtimeCommand={} clientActionID={}",
             ctx_.Log(), preview, util::Quote(req.Engine), preview, req.Base.ClientActionID);
  const std::string requested = firstNonEmptyString({req.Base.SessionID, ctx_.SelectedSessionID()});
  const std::string ackID = requested.empty() ? ctx_.SelectedSessionID() : requested;
  // Claimed before the text is parsed, so a message that the client sends twice runs its command
  // once; the repeat is logged and gets no answer from here.
  if (!ctx_.AcceptClientAction(ackID, "slash_command", req.Base)) {
    logx::Info("ws",
               "duplicate client action ignored: {} "
               "action=slash_command clientActionID={}",
               ctx_.Log(ackID), req.Base.ClientActionID);
    return;
  }
  auto parsed = parseSlashCommand(req.Command);
  if (!parsed) {
    ctx_.EmitSelectedError(parsed.error().Message());
    return;
  }
  // Stays at its defaults when there is no store or no selected session.
  data::SessionContext sessionContext;
  if (store_ && !ctx_.SelectedTrimmed().empty()) {
    auto read =
        targets_.Records().readSessionContextForAction("slash_command", ctx_.SelectedSessionID());
    if (!read) {
      ctx_.EmitSelectedError(read.error().Message());
      return;
    }
    sessionContext = std::move(*read);
  }
  const std::string& category = parsed->entry.category;
  const bool answersWithoutSession = category == "local" || category == "runtime-info";
  // Decides what happens when neither the request nor the selection names a session: "exec"
  // commands run under the connection's ID, "local" and "runtime-info" go on with an empty target,
  // and the other categories are refused below.
  std::string target = requested;
  if (target.empty() && answersWithoutSession) target = ctx_.SelectedSessionID();
  if (target.empty() && category == "exec") target = ctx_.ConnectionID();
  // The connection's own ID is a target for "exec" only; another category that names it is refused
  // like a command without a session.
  if ((target.empty() && !answersWithoutSession) ||
      (target == ctx_.ConnectionID() && category != "exec")) {
    ctx_.EmitSelectedError("请先创建或加载会话后再发送命令");
    return;
  }
  // Has to come before SelectedService is read below, since that returns the service of the
  // session selected at that moment.
  if (target != ctx_.SelectedTrimmed()) ctx_.SwitchSession(target);

  auto slashRuntime = NewSlashRuntime(ctx_.SelectedService(), android_);
  const auto launcher = currentSkillLauncher();
  // env keeps a plain pointer to the launcher, so the local shared pointer must live until the
  // command has been handled.
  const SlashEnvironment env{*slashRuntime, launcher.get(), session::HostCommandShell(),
                             ctx_.RuntimeEventSink(target)};
  auto handled = handleSlashCommand(ctx_.Context(), target, req, sessionContext, env);
  if (!handled) {
    logx::Error("ws", "handle slash command failed: {} err={}", ctx_.Log(target),
                handled.error().Message());
    ctx_.EmitError(target, handled.error().Message());
  }
}

void ExecActions::SkillExec(const protocol::SkillRequestEvent& req) {
  // Tested before anything is read: without a launcher no skill can run, and the request ends with
  // an error.
  const auto launcher = currentSkillLauncher();
  if (!launcher) {
    logx::Error("ws", "skill launcher unavailable: {}", ctx_.Log());
    ctx_.EmitSelectedError("skill launcher is unavailable");
    return;
  }
  data::SessionContext sessionContext;
  if (store_) {
    auto read =
        targets_.Records().readSessionContextForAction("skill_exec", ctx_.SelectedSessionID());
    if (!read) {
      ctx_.EmitSelectedError(read.error().Message());
      return;
    }
    sessionContext = std::move(*read);
  }
  // Always the selected session: the request's sessionId is not used and nothing switches.
  const std::string s = ctx_.SelectedSessionID();
  // Trimmed only to find the service; the sink, the request and the error events take the ID as it
  // was selected.
  const std::string id(util::TrimSpace(s));
  // Without a session: the connection's own service, which runs nothing.
  RuntimeServicePtr service = id.empty() ? ctx_.SelectedService() : targets_.RuntimeFor(id).second;
  auto slashRuntime = NewSlashRuntime(service, android_);
  const SlashEnvironment env{*slashRuntime, launcher.get(), session::HostCommandShell(),
                             ctx_.RuntimeEventSink(s)};
  auto done = executeSkillRequest(ctx_.Context(), s, req, sessionContext, env);
  if (!done) {
    logx::Error("ws", "execute skill request failed: {} err={}", ctx_.Log(s),
                done.error().Message());
    ctx_.EmitError(s, done.error().Message());
  }
}

}  // namespace quarvel::gateway
