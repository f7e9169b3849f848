// Running commands and typing to agents: the `exec` and `input` actions, and the texts of failed
// deliveries the AI turn shares with them.

#include "gateway/dispatch_exec.h"

#include "gateway/ai_command_preferences.h"
#include "gateway/image_attachments.h"
#include "gateway/projection_snapshots.h"
#include "gateway/session_runtimes.h"
#include "logx/logx.h"
#include "projection/agent_state_views.h"
#include "session/command_heads.h"
#include "session/current_run_view.h"
#include "session/errors.h"
#include "session/permission_prompts.h"
#include "session/requests.h"
#include "session/service_view.h"
#include "util/quote.h"
#include "util/text.h"

namespace quarvel::gateway {

using protocol::EventPtr;
using protocol::MakeEvent;

namespace {

// The retained prompts of a live session, as the permission test reads them.
class runtimePromptLookup final : public session::PendingPermissionPromptLookup {
 public:
  // rt is borrowed and may be null, in which case both lookups find nothing.
  explicit runtimePromptLookup(const RuntimeSession* rt) : rt_(rt) {}
  std::optional<protocol::PromptRequestEvent> LatestPendingPermissionPrompt(
      std::string_view requestID) override {
    return promptOf(rt_ ? rt_->Live().LatestPendingPermissionPrompt(requestID) : nullptr);
  }
  std::optional<protocol::PromptRequestEvent> LatestPendingPrompt() override {
    return promptOf(rt_ ? rt_->Live().LatestPendingPrompt() : nullptr);
  }

 private:
  // Copies the prompt out of the shared event. A missing event and an event of another type both
  // count as no prompt.
  static std::optional<protocol::PromptRequestEvent> promptOf(const EventPtr& e) {
    if (!e) return std::nullopt;
    if (const auto* p = e->Get<protocol::PromptRequestEvent>()) return *p;
    return std::nullopt;
  }
  const RuntimeSession* rt_;
};

}  // namespace

// Matches one bare agent name, ignoring case and surrounding whitespace. " Claude\n" matches,
// while "claude --resume" has two words and is delivered as ordinary input.
bool shouldTreatInputAsAICommand(std::string_view data) {
  const auto words = util::Fields(util::TrimSpace(data));
  if (words.size() != 1) return false;
  const std::string word = util::ToLower(words.front());
  return word == "codex" || word == "claude" || word == "gemini";
}

// Turns known delivery errors into texts for the user, with the agent's name where the text has
// room for it. An error that matches none of them keeps its own message.
std::string deliveryFailureMessage(const util::Error& err, std::string_view agent) {
  if (util::Is(err, engine::ErrInputNotSupported))
    return "input is only supported for pty sessions";
  if (util::Is(err, session::ErrNoActiveRunner))
    return fmt::format("当前没有活跃会话，且没有可恢复的 {} 会话，请重新发起命令", agent);
  if (util::Is(err, session::ErrResumeSessionUnavailable))
    return fmt::format("当前没有 resume id，无法恢复 {} 会话，请重新发起命令", agent);
  if (util::Is(err, session::ErrResumeConversationNotFound))
    return fmt::format("当前 {} 会话的 resume id 已失效或不存在，请重新发起命令", agent);
  if (util::Is(err, session::ErrRunnerStartTimeout))
    return fmt::format("{} 会话恢复超时，请稍后重试或重新发起命令", agent);
  if (util::Is(err, session::ErrRunnerNotInteractive))
    return fmt::format("{} 恢复后未进入可输入状态，请稍后重试", agent);
  return err.Message();
}

std::string inputFailureMessage(const util::Error& err) {
  return deliveryFailureMessage(err, "Claude");
}

// ---- exec
// ------------------------------------------------------------------------------------------------

void ExecActions::Exec(const protocol::ExecRequestEvent& req) {
  logx::Info("ws",
             "incoming action: {} action=exec cwd={} "
             "mode={} permissionMode={} source={} target={} targetType={} contextID={} "
             "preview={}",
             ctx_.Log(), util::Quote(req.CWD), util::Quote(req.Mode),
             util::Quote(req.PermissionMode), util::Quote(req.Meta.Source),
             util::Quote(req.Meta.Target), util::Quote(req.Meta.TargetType),
             util::Quote(req.Meta.ContextID), util::Quote(wsDebugPreview(req.Command)));
  // A command of nothing but whitespace is rejected, but an accepted one is passed on untrimmed.
  if (util::TrimSpace(req.Command).empty()) {
    logx::Warn("ws", "reject empty exec command: {}", ctx_.Log());
    ctx_.EmitSelectedError("cmd is required");
    return;
  }
  auto target = targets_.Resolve(req.Base.SessionID, "exec", req.Base);
  // No error is sent from here when the target cannot be resolved; the action just ends.
  if (!target) return;
  const ActionTarget& t = *target;
  // Parsed before the user row is added, so a request with an invalid mode leaves no command in
  // the timeline.
  auto mode = session::ParseMode(req.Mode);
  if (!mode) {
    logx::Warn("ws", "parse exec mode failed: {} mode={} err={}", ctx_.Log(t.id),
               util::Quote(req.Mode), mode.error().Message());
    ctx_.EmitError(t.id, mode.error().Message());
    return;
  }
  // Added before the launch, so the command precedes its output. The row is not taken back if
  // Execute fails.
  targets_.AppendUserRow(t, req.Command, "命令", {});
  logx::Info("ws",
             "dispatch exec: {} action=exec mode={} "
             "cwd={} permissionMode={} preview={}",
             ctx_.Log(t.id), *mode, util::Quote(req.CWD), util::Quote(req.PermissionMode),
             util::Quote(wsDebugPreview(req.Command)));
  // Installed ahead of Execute, because a run can produce events as soon as it starts.
  targets_.InstallRuntimeSink(t);

  std::string initialInput = req.InputData;
  if (!initialInput.empty()) {
    // Recorded before the prefixes are applied, so the service sees what the user sent and not the
    // injected text.
    if (t.service) t.service->RecordUserInput(initialInput);
    const auto p = targets_.MutationProjection("exec", t);
    // Prefixes depend on the command and on two engine hints, the request's and the projection's,
    // so input to a run that does not qualify goes through unchanged.
    if (shouldInjectEnabledSkillsForInput(req.Command, {req.Meta.Engine, p.Runtime.Engine})) {
      initialInput = targets_.ApplyConversationPrefixes(initialInput, p, t.id);
    }
  }

  // Command, directory and permission mode come from the request itself, not from its metadata, so
  // they match the arguments of NewExecuteRequest below. The request's source is kept if given,
  // else "command" is used.
  protocol::RuntimeMeta meta;
  meta.Source = fallback(req.Meta.Source, "command");
  meta.SkillName = req.Meta.SkillName;
  meta.Target = req.Meta.Target;
  meta.TargetType = req.Meta.TargetType;
  meta.TargetPath = req.Meta.TargetPath;
  meta.ResultView = req.Meta.ResultView;
  meta.ContextID = req.Meta.ContextID;
  meta.ContextTitle = req.Meta.ContextTitle;
  meta.TargetText = req.Meta.TargetText;
  meta.Engine = req.Meta.Engine;
  meta.CodexSandboxMode = req.Meta.CodexSandboxMode;
  meta.Command = req.Command;
  meta.CWD = req.CWD;
  meta.PermissionMode = req.PermissionMode;
  meta.ClaudeSessionUUID = targets_.ClaudeSessionUUID(t.id);
  session::ExecuteRequest run =
      session::NewExecuteRequest(req.Command, req.CWD, *mode, req.PermissionMode, std::move(meta));
  run.InitialInput = std::move(initialInput);

  // A missing service is turned into the same kind of failure as a failed launch, so one error
  // branch handles both.
  util::Status started = t.service
                             ? t.service->Execute(ctx_.Context(), t.id, std::move(run), t.sink)
                             : util::Fail(session::ErrNoActiveRunner);
  if (!started) {
    logx::Error("ws",
                "service execute failed: {} action=exec "
                "err={}",
                ctx_.Log(t.id), started.error().Message());
    ctx_.EmitError(t.id, started.error().Message());
  }
}

// ---- input
// -----------------------------------------------------------------------------------------------

void ExecActions::Input(const protocol::InputRequestEvent& req) {
  logx::Info("ws",
             "incoming action: {} action=input "
             "permissionMode={} dataPreview={}",
             ctx_.Log(), util::Quote(req.PermissionMode),
             util::Quote(util::InputLogPreview(
                 firstNonEmptyString({req.Base.SessionID, ctx_.SelectedSessionID()}), req.Data)));
  if (req.Data.empty()) {
    logx::Warn("ws", "reject empty input payload: {}", ctx_.Log());
    ctx_.EmitSelectedError("input data is required");
    return;
  }
  auto target = targets_.Resolve(req.Base.SessionID, "input", req.Base);
  if (!target) return;
  // Checked before delivery, because a bare agent name asks for a new run and needs no active
  // runner, which deliverInput insists on.
  if (shouldTreatInputAsAICommand(req.Data)) {
    startPromotedInput(*target, req);
    return;
  }
  deliverInput(*target, req);
}

// Starts the named agent as a PTY run in place of typing its name into the current one. It follows
// the same order as Exec: row, sink, then launch, with failures sent to the target session.
void ExecActions::startPromotedInput(const ActionTarget& t,
                                     const protocol::InputRequestEvent& req) {
  const std::string command = util::TrimSpaceCopy(req.Data);
  // A temporary runtime record that carries just the command and the requested engine, as
  // isCodexRuntime takes its input in that form.
  data::SessionRuntime probe;
  probe.Command = command;
  probe.Engine = req.Meta.Engine;
  const std::string engine = isCodexRuntime(probe) ? "codex" : "claude";
  // The engine has to be settled first, since the mode is normalized for that engine.
  const std::string permissionMode =
      session::NormalizePermissionModeForEngine(req.PermissionMode, engine);
  logx::Info("ws",
             "promote input to exec: {} action=input "
             "command={}",
             ctx_.Log(t.id), util::Quote(redactLogSecrets(command)));
  targets_.AppendUserRow(t, command, "命令", {});
  targets_.InstallRuntimeSink(t);
  // Without a directory in the request's metadata the run starts in "/".
  const std::string cwd = firstNonEmptyString({req.Meta.CWD, "/"});

  protocol::RuntimeMeta meta;
  meta.Source = "input-promoted-exec";
  meta.Command = command;
  meta.Engine = engine;
  meta.CodexSandboxMode = req.Meta.CodexSandboxMode;
  meta.CWD = cwd;
  meta.PermissionMode = permissionMode;
  meta.ClaudeSessionUUID = targets_.ClaudeSessionUUID(t.id);
  session::ExecuteRequest run =
      session::NewExecuteRequest(command, cwd, engine::kModePty, permissionMode, std::move(meta));
  util::Status started = t.service
                             ? t.service->Execute(ctx_.Context(), t.id, std::move(run), t.sink)
                             : util::Fail(session::ErrNoActiveRunner);
  if (!started) {
    logx::Error("ws",
                "promoted input execute failed: {} "
                "command={} err={}",
                ctx_.Log(t.id), util::Quote(redactLogSecrets(command)), started.error().Message());
    ctx_.EmitError(t.id, started.error().Message());
  }
}

// Delivers text to the session's agent, along with a prepared request to resume it. The order
// matters: images are stored and the raw text recorded, prefixes added, a new permission mode
// applied, pending permissions checked, and only then is the user's row armed and the text sent.
void ExecActions::deliverInput(const ActionTarget& t, const protocol::InputRequestEvent& req) {
  // Checked before anything is stored or recorded, so input without a runner leaves no images or
  // text behind. View is dereferenced right after, which makes its null check necessary.
  if (!t.service || !t.service->HasRunners() || !t.service->View()) {
    ctx_.EmitError(t.id, inputFailureMessage(util::Error::Of(session::ErrNoActiveRunner)));
    return;
  }
  RuntimeService* svc = t.service.get();
  session::ServiceView& view = *svc->View();
  // These are snapshots, not live views: a later change to the service shows up only once they are
  // taken again, as the permission update below does.
  data::ControllerSnapshot controller = svc->ControllerSnapshot();
  const data::ProjectionSnapshot projection = targets_.MutationProjection("input", t);
  session::Snapshot snapshot = view.RuntimeSnapshot();

  auto images = targets_.StoreRequestImages(t, "input", req.Data, req.ImageAttachments);
  if (!images) return;
  const auto& attachments = images->attachments;
  // Storing the images yields the text to deliver, which is kept apart from req.Data; the visible
  // row is built from the latter.
  std::string inputData = std::move(images->inputData);
  // Comes before the prefixes, so injected skills and other context are not recorded as the user's
  // words.
  svc->RecordUserInput(inputData);

  const auto& runtime = projection.Runtime;
  session::CurrentRunView run = session::CurrentRunViewOf(snapshot, controller, runtime);
  if (shouldInjectEnabledSkillsForInput(
          run.Command,
          {snapshot.ActiveMeta.Engine, controller.ActiveMeta.Engine, runtime.Engine})) {
    inputData = targets_.ApplyConversationPrefixes(inputData, projection, t.id);
  }
  // Prefers the command of the current run; if that is empty, a default is derived from the first
  // engine hints available.
  const std::string resumeCommand = firstNonEmptyString(
      {run.Command, defaultAICommandFromEngine({snapshot.ActiveMeta.Engine,
                                                controller.ActiveMeta.Engine, runtime.Engine})});
  std::string resumeEngine = run.Engine;
  {
    // The run's engine field alone may not reveal Codex, so command, engine and source are tested
    // together. A match overrides the engine, which later decides permission normalization and the
    // sandbox mode.
    data::SessionRuntime probe;
    probe.Command = resumeCommand;
    probe.Engine = resumeEngine;
    probe.Source = runtime.Source;
    if (isCodexRuntime(probe)) resumeEngine = "codex";
  }

  protocol::RuntimeMeta inputMeta;
  // After the update both snapshots and the run view are rebuilt, or the resume request would be
  // based on the old mode. The mode sent with the input is read back from the controller, not
  // copied from the request; if the request names none, it stays empty.
  if (!req.PermissionMode.empty()) {
    svc->UpdatePermissionModeForEngine(req.PermissionMode, resumeEngine);
    controller = svc->ControllerSnapshot();
    snapshot = view.RuntimeSnapshot();
    inputMeta.PermissionMode = svc->ControllerSnapshot().ActiveMeta.PermissionMode;
    run = session::CurrentRunViewOf(snapshot, controller, runtime);
  }

  // Text sent while the agent waits for a permission decision could be taken as the answer to it.
  // The test reads the view, the projection and the prompts retained by the live session. It runs
  // before the row is armed, so blocked input adds no user row.
  runtimePromptLookup lookup(t.runtime.get());
  if (session::ShouldBlockInputForPendingPermission(view, projection, &lookup)) {
    logx::Warn("ws",
               "input blocked by pending permission request: {}"
               " preview={}",
               ctx_.Log(t.id), util::Quote(util::InputLogPreview(t.id, inputData)));
    ctx_.EmitError(t.id, "有权限请求待处理，请先在 App 中完成授权");
    return;
  }
  logx::Info("ws",
             "dispatch input: {} action=input "
             "permissionMode={} preview={}",
             ctx_.Log(t.id), util::Quote(inputMeta.PermissionMode),
             util::Quote(util::InputLogPreview(t.id, inputData)));

  // The request's mode wins over the run's, and the result is normalized for the resume engine
  // found above.
  const std::string resumePermissionMode = session::NormalizePermissionModeForEngine(
      firstNonEmptyString({req.PermissionMode, run.PermissionMode}), resumeEngine);
  std::string codexSandboxMode;
  // Only Codex gets a sandbox mode, in both the input and the resume metadata; for other engines
  // it stays empty.
  if (resumeEngine == "codex") {
    codexSandboxMode = firstNonEmptyString({req.Meta.CodexSandboxMode, run.CodexSandboxMode});
    inputMeta.CodexSandboxMode = codexSandboxMode;
  }
  // References into run, which therefore must not be reassigned from here on.
  const std::string& cwd = run.CWD;
  const std::string& resumeID = run.ResumeSessionID;

  // Describes how to bring the agent back: the earlier session id, command, engine and directory.
  // It is separate from inputMeta, which accompanies the typed text.
  protocol::RuntimeMeta meta;
  meta.Source = "input";
  meta.ResumeSessionID = resumeID;
  meta.Command = resumeCommand;
  meta.Engine = resumeEngine;
  meta.CodexSandboxMode = codexSandboxMode;
  meta.CWD = cwd;
  meta.PermissionMode = resumePermissionMode;
  meta.ClaudeSessionUUID = targets_.ClaudeSessionUUID(t.id);
  session::ExecuteRequest resumeReq = session::NewExecuteRequest(
      resumeCommand, cwd, engine::kModePty, resumePermissionMode, std::move(meta));

  // Must come before the send, which moves resumeReq away.
  targets_.EmitTransientResumeNotice(t, resumeReq, projection, "input");

  session::InputRequest input;
  input.Data = std::move(inputData);
  input.Meta = inputMeta;
  // Taken from the request, so the row shows what the user typed without prefixes. Trailing
  // newlines are cut: "ls\n\n" becomes "ls", while trailing spaces stay.
  std::string row = req.Data;
  while (!row.empty() && row.back() == '\n') row.pop_back();
  // The agent may answer before the delivery returns: its first reply reduced meanwhile writes
  // the user's row first, so the reply starts a row of its own after it.
  ActionTargets::ArmedUserRow armed(targets_, t, std::move(row), "回复", attachments);
  auto sent =
      svc->SendInputOrResume(ctx_.Context(), t.id, std::move(resumeReq), std::move(input), t.sink);
  if (!sent) {
    // Disarms the row before the error goes out, so a failed delivery does not reach the write
    // below.
    armed.drop();
    logx::Warn("ws",
               "service send input failed: {} "
               "action=input err={}",
               ctx_.Log(t.id), sent.error().Message());
    ctx_.EmitError(t.id, inputFailureMessage(sent.error()));
    return;
  }
  armed.write();
}

}  // namespace quarvel::gateway
