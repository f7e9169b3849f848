// Running commands and typing to agents: the `exec` and `input` actions, and the steps they share
// with the AI turn (the target session, the runtime sink, the skill and memory blocks, the
// transient resume notice).

#include "gateway/ai_command_preferences.h"
#include "gateway/conversation_prefixes.h"
#include "gateway/dispatch_internal.h"
#include "gateway/image_attachments.h"
#include "gateway/projection_snapshots.h"
#include "logx/logx.h"
#include "projection/agent_state_views.h"
#include "session/command_heads.h"
#include "session/current_run_view.h"
#include "session/errors.h"
#include "session/permission_prompts.h"
#include "session/service.h"
#include "util/quote.h"

namespace quarvel::gateway::dispatch_detail {

namespace {

// The retained prompts of a live session, as the permission test reads them.
class runtimePromptLookup final : public session::PendingPermissionPromptLookup {
 public:
  explicit runtimePromptLookup(const RuntimeSession* rt) : rt_(rt) {}
  std::optional<protocol::PromptRequestEvent> LatestPendingPermissionPrompt(
      std::string_view requestID) override {
    return promptOf(rt_ ? rt_->Live().LatestPendingPermissionPrompt(requestID) : nullptr);
  }
  std::optional<protocol::PromptRequestEvent> LatestPendingPrompt() override {
    return promptOf(rt_ ? rt_->Live().LatestPendingPrompt() : nullptr);
  }

 private:
  static std::optional<protocol::PromptRequestEvent> promptOf(const EventPtr& e) {
    if (!e) return std::nullopt;
    if (const auto* p = e->Get<protocol::PromptRequestEvent>()) return *p;
    return std::nullopt;
  }
  const RuntimeSession* rt_;
};

// The service as the resume-notice rule asks it.
struct resumeProbe {
  RuntimeService* svc;
  bool IsRunning() const { return svc->IsRunning(); }
  bool CanResumeAISession(const session::ExecuteRequest& r) const {
    return svc->CanResumeAISession(r);
  }
  bool HasResumeSession(const session::ExecuteRequest& r) const { return svc->HasResumeSession(r); }
};

}  // namespace

bool shouldTreatInputAsAICommand(std::string_view data) {
  const auto words = util::Fields(util::TrimSpace(data));
  if (words.size() != 1) return false;
  const std::string word = util::ToLower(words.front());
  return word == "codex" || word == "claude" || word == "gemini";
}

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

// ---- Shared steps
// ----------------------------------------------------------------------------------------

std::optional<clientDispatcher::actionTarget> clientDispatcher::resolveActionTarget(
    const std::string& requested, std::string_view action, const protocol::ClientEvent& envelope) {
  const std::string target = firstNonEmptyString({requested, selected()});
  if (target.empty() || target == connectionID_) {
    emitSelectedError("请先创建或加载会话后再发送命令");
    return std::nullopt;
  }
  if (target != selectedTrimmed()) switchRuntimeSession(target);
  if (!acceptClientAction(target, std::string(action), envelope)) {
    logx::Info("ws",
               "duplicate client action ignored: {} "
               "action={} clientActionID={}",
               Log(target), action, envelope.ClientActionID);
    return std::nullopt;
  }
  actionTarget t;
  t.id = target;
  std::tie(t.runtime, t.service) = actionRuntimeFor(target);
  t.sink =
      h_.runtimeEventSinkForSession(target, [conn = conn_](const EventPtr& e) { conn->Emit(e); });
  return t;
}

std::pair<RuntimeSessionPtr, RuntimeServicePtr> clientDispatcher::actionRuntimeFor(
    const std::string& id) {
  if (id == selectedTrimmed()) {
    auto [svc, rt] = selection();
    if (rt) return {rt, rt->Service()};
  }
  if (auto rt = h_.runtimeSessions().Ensure(id)) return {rt, rt->Service()};
  auto [svc, rt] = selection();
  return {nullptr, svc};
}

void clientDispatcher::installRuntimeSink(const actionTarget& t) {
  if (!t.runtime || !t.service || !t.service->HasRunners()) return;
  t.service->SetSink(t.runtime->EnsureBufferedSinkWithProcessor(t.sink));
}

std::string clientDispatcher::applyConversationPrefixes(const std::string& text,
                                                        const data::ProjectionSnapshot& projection,
                                                        const std::string& sessionID) {
  data::Store* store = h_.SessionStore.get();
  const auto ctx = util::WithoutCancel(conn_->Context());
  std::string skills, memory;
  if (auto built = BuildEnabledSkillsPrefix(store, ctx, projection.SessionContext)) {
    skills = std::move(*built);
  } else {
    logx::Warn("ws",
               "build enabled skills prefix failed: {} "
               "err={}",
               Log(sessionID), built.error().Message());
  }
  if (auto built = BuildEnabledMemoryPrefix(store, ctx, projection.SessionContext)) {
    memory = std::move(*built);
  } else {
    logx::Warn("ws",
               "build enabled memory prefix failed: {} "
               "err={}",
               Log(sessionID), built.error().Message());
  }
  return InjectConversationPrefixes(text, {std::move(skills), std::move(memory)});
}

void clientDispatcher::emitTransientResumeNotice(const actionTarget& t,
                                                 const session::ExecuteRequest& q,
                                                 const data::ProjectionSnapshot& p,
                                                 std::string_view source) {
  if (!t.service || !t.service->HasRunners()) return;
  const resumeProbe probe{t.service.get()};
  if (!projection::ShouldEmitTransientResumeThinkingEvent(&probe, q)) return;
  auto notice = protocol::NewAgentStateEvent(t.id, "THINKING", "恢复会话中", false, q.Command,
                                             p.Controller.LastStep, p.Controller.LastTool);
  protocol::RuntimeMeta overlay;
  overlay.Source = std::string(source);
  overlay.ClaudeLifecycle = "active";
  overlay.ResumeSessionID = q.Meta.ResumeSessionID;
  overlay.Command = q.Command;
  overlay.Engine = firstNonEmptyString({q.Meta.Engine, p.Runtime.Engine});
  overlay.CodexSandboxMode = q.Meta.CodexSandboxMode;
  overlay.CWD = q.CWD;
  overlay.PermissionMode = q.PermissionMode;
  emit(protocol::ApplyRuntimeMeta(MakeEvent(std::move(notice)),
                                  protocol::MergeRuntimeMeta(p.Controller.ActiveMeta, overlay)));
}

void clientDispatcher::appendUserRow(const actionTarget& t, const std::string& text,
                                     const std::string& label,
                                     const std::vector<data::TimelineAttachment>& attachments) {
  // The stored timeline is read before the timeline lock (a slow store then holds up no event
  // of the session); the lock is held from the live merge to the hand-over, so an event of a
  // running agent that is reduced meanwhile is not overwritten by this copy.
  std::unique_lock<std::mutex> timeline;
  std::optional<StoredReadAhead> ahead;
  if (t.runtime) {
    ahead = records_->readRawProjectionAhead(t.id);
    timeline = std::unique_lock(t.runtime->Live().timelineMutex());
  }
  appendUserRowLocked(t, text, label, attachments, std::move(ahead));
}

void clientDispatcher::appendUserRowLocked(const actionTarget& t, const std::string& text,
                                           const std::string& label,
                                           const std::vector<data::TimelineAttachment>& attachments,
                                           std::optional<StoredReadAhead> ahead) {
  auto [projection, appended] = appendUserProjectionEntry(
      records_->buildRawProjectionSnapshotForService(t.id, t.service, std::move(ahead)), t.id, text,
      label, connectionID_, remoteAddr_, attachments, h_.Clock->Now());
  if (appended) actionPersistNow(t.id, std::move(projection));
}

clientDispatcher::armedUserRow::armedUserRow(
    clientDispatcher& d, const actionTarget& t, std::string text, std::string label,
    const std::vector<data::TimelineAttachment>& attachments)
    : d_(d), t_(t), text_(std::move(text)), label_(std::move(label)), attachments_(attachments) {
  if (!t_.runtime) return;
  // The row may be written by a reply reduced under the timeline lock: what it would read of
  // the store is read now, outside that lock.
  ahead_ = d_.records_->readRawProjectionAhead(t_.id);
  std::lock_guard timeline(t_.runtime->Live().timelineMutex());
  id_ = t_.runtime->Live().armUserRow(
      [this] { d_.appendUserRowLocked(t_, text_, label_, attachments_, std::move(ahead_)); });
}

clientDispatcher::armedUserRow::~armedUserRow() {
  drop();
}

void clientDispatcher::armedUserRow::write() {
  if (done_) return;
  done_ = true;
  if (!t_.runtime) return d_.appendUserRow(t_, text_, label_, attachments_);
  std::lock_guard timeline(t_.runtime->Live().timelineMutex());
  t_.runtime->Live().writeArmedUserRow(id_);
}

void clientDispatcher::armedUserRow::drop() {
  if (done_) return;
  done_ = true;
  if (!t_.runtime) return;
  std::lock_guard timeline(t_.runtime->Live().timelineMutex());
  t_.runtime->Live().disarmUserRow(id_);
}

std::optional<clientDispatcher::storedRequestImages> clientDispatcher::storeRequestImages(
    const actionTarget& t, std::string_view action, const std::string& data,
    const std::vector<protocol::ImageAttachment>& images) {
  AttachmentOptions attachmentOptions;
  attachmentOptions.Clock = h_.Clock;
  auto attachments = persistImageAttachments(conn_->Context(), t.id, images, attachmentOptions);
  if (!attachments) {
    logx::Warn("ws",
               "persist {} image attachments failed: {} "
               "err={}",
               action, Log(t.id), attachments.error().Message());
    emitError(t.id, attachments.error().Message());
    return std::nullopt;
  }
  std::string inputData = appendAttachmentPathPrompt(data, attachmentPaths(*attachments));
  return storedRequestImages{std::move(*attachments), std::move(inputData)};
}

// ---- Timelines and records of the actions
// ---------------------------------------------------------------

// The connection's records serve these, so exec, input, AI turns and decisions read and update
// the same cached timeline as session loads.
data::ProjectionSnapshot clientDispatcher::actionMutationProjectionFor(std::string_view action,
                                                                       const actionTarget& t) {
  logx::Info("ws",
             "full projection load for interactive mutation: {}"
             " action={}",
             Log(t.id), action);
  return records_->buildProjectionSnapshotForService(t.id, t.service);
}

void clientDispatcher::actionPersistNow(const std::string& id, data::ProjectionSnapshot p) {
  records_->persistProjectionNow(id, std::move(p));
}

std::string clientDispatcher::actionClaudeSessionUUID(const std::string& id) {
  return records_->lookupClaudeSessionUUID(id);
}

// ---- exec
// ------------------------------------------------------------------------------------------------

void clientDispatcher::handleExec(const protocol::ExecRequestEvent& req) {
  logx::Info("ws",
             "incoming action: {} action=exec cwd={} "
             "mode={} permissionMode={} source={} target={} targetType={} contextID={} "
             "preview={}",
             Log(), util::Quote(req.CWD), util::Quote(req.Mode), util::Quote(req.PermissionMode),
             util::Quote(req.Meta.Source), util::Quote(req.Meta.Target),
             util::Quote(req.Meta.TargetType), util::Quote(req.Meta.ContextID),
             util::Quote(wsDebugPreview(req.Command)));
  if (util::TrimSpace(req.Command).empty()) {
    logx::Warn("ws", "reject empty exec command: {}", Log());
    emitSelectedError("cmd is required");
    return;
  }
  auto target = resolveActionTarget(req.Base.SessionID, "exec", req.Base);
  if (!target) return;
  const actionTarget& t = *target;
  auto mode = session::ParseMode(req.Mode);
  if (!mode) {
    logx::Warn("ws", "parse exec mode failed: {} mode={} err={}", Log(t.id), util::Quote(req.Mode),
               mode.error().Message());
    emitError(t.id, mode.error().Message());
    return;
  }
  appendUserRow(t, req.Command, "命令", {});
  logx::Info("ws",
             "dispatch exec: {} action=exec mode={} "
             "cwd={} permissionMode={} preview={}",
             Log(t.id), *mode, util::Quote(req.CWD), util::Quote(req.PermissionMode),
             util::Quote(wsDebugPreview(req.Command)));
  installRuntimeSink(t);

  std::string initialInput = req.InputData;
  if (!initialInput.empty()) {
    if (t.service) t.service->RecordUserInput(initialInput);
    const auto p = actionMutationProjectionFor("exec", t);
    if (shouldInjectEnabledSkillsForInput(req.Command, {req.Meta.Engine, p.Runtime.Engine})) {
      initialInput = applyConversationPrefixes(initialInput, p, t.id);
    }
  }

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
  meta.ClaudeSessionUUID = actionClaudeSessionUUID(t.id);
  session::ExecuteRequest run =
      session::NewExecuteRequest(req.Command, req.CWD, *mode, req.PermissionMode, std::move(meta));
  run.InitialInput = std::move(initialInput);

  util::Status started = t.service
                             ? t.service->Execute(conn_->Context(), t.id, std::move(run), t.sink)
                             : util::Fail(session::ErrNoActiveRunner);
  if (!started) {
    logx::Error("ws",
                "service execute failed: {} action=exec "
                "err={}",
                Log(t.id), started.error().Message());
    emitError(t.id, started.error().Message());
  }
}

// ---- input
// -----------------------------------------------------------------------------------------------

void clientDispatcher::handleInput(const protocol::InputRequestEvent& req) {
  logx::Info("ws",
             "incoming action: {} action=input "
             "permissionMode={} dataPreview={}",
             Log(), util::Quote(req.PermissionMode),
             util::Quote(util::InputLogPreview(
                 firstNonEmptyString({req.Base.SessionID, selected()}), req.Data)));
  if (req.Data.empty()) {
    logx::Warn("ws", "reject empty input payload: {}", Log());
    emitSelectedError("input data is required");
    return;
  }
  auto target = resolveActionTarget(req.Base.SessionID, "input", req.Base);
  if (!target) return;
  if (shouldTreatInputAsAICommand(req.Data)) {
    startPromotedInput(*target, req);
    return;
  }
  deliverInput(*target, req);
}

void clientDispatcher::startPromotedInput(const actionTarget& t,
                                          const protocol::InputRequestEvent& req) {
  const std::string command = util::TrimSpaceCopy(req.Data);
  data::SessionRuntime probe;
  probe.Command = command;
  probe.Engine = req.Meta.Engine;
  const std::string engine = isCodexRuntime(probe) ? "codex" : "claude";
  const std::string permissionMode =
      session::NormalizePermissionModeForEngine(req.PermissionMode, engine);
  logx::Info("ws",
             "promote input to exec: {} action=input "
             "command={}",
             Log(t.id), util::Quote(redactLogSecrets(command)));
  appendUserRow(t, command, "命令", {});
  installRuntimeSink(t);
  const std::string cwd = firstNonEmptyString({req.Meta.CWD, "/"});

  protocol::RuntimeMeta meta;
  meta.Source = "input-promoted-exec";
  meta.Command = command;
  meta.Engine = engine;
  meta.CodexSandboxMode = req.Meta.CodexSandboxMode;
  meta.CWD = cwd;
  meta.PermissionMode = permissionMode;
  meta.ClaudeSessionUUID = actionClaudeSessionUUID(t.id);
  session::ExecuteRequest run = session::NewExecuteRequest(command, cwd, engine::kModePty,
                                                           permissionMode, std::move(meta));
  util::Status started = t.service
                             ? t.service->Execute(conn_->Context(), t.id, std::move(run), t.sink)
                             : util::Fail(session::ErrNoActiveRunner);
  if (!started) {
    logx::Error("ws",
                "promoted input execute failed: {} "
                "command={} err={}",
                Log(t.id), util::Quote(redactLogSecrets(command)), started.error().Message());
    emitError(t.id, started.error().Message());
  }
}

void clientDispatcher::deliverInput(const actionTarget& t, const protocol::InputRequestEvent& req) {
  if (!t.service || !t.service->HasRunners() || !t.service->View()) {
    emitError(t.id, inputFailureMessage(util::Error::Of(session::ErrNoActiveRunner)));
    return;
  }
  RuntimeService* svc = t.service.get();
  session::ServiceView& view = *svc->View();
  data::ControllerSnapshot controller = svc->ControllerSnapshot();
  const data::ProjectionSnapshot projection = actionMutationProjectionFor("input", t);
  session::Snapshot snapshot = view.RuntimeSnapshot();

  auto images = storeRequestImages(t, "input", req.Data, req.ImageAttachments);
  if (!images) return;
  const auto& attachments = images->attachments;
  std::string inputData = std::move(images->inputData);
  svc->RecordUserInput(inputData);

  const auto& runtime = projection.Runtime;
  session::CurrentRunView run = session::CurrentRunViewOf(snapshot, controller, runtime);
  if (shouldInjectEnabledSkillsForInput(
          run.Command,
          {snapshot.ActiveMeta.Engine, controller.ActiveMeta.Engine, runtime.Engine})) {
    inputData = applyConversationPrefixes(inputData, projection, t.id);
  }
  const std::string resumeCommand = firstNonEmptyString(
      {run.Command, defaultAICommandFromEngine({snapshot.ActiveMeta.Engine,
                                                controller.ActiveMeta.Engine, runtime.Engine})});
  std::string resumeEngine = run.Engine;
  {
    data::SessionRuntime probe;
    probe.Command = resumeCommand;
    probe.Engine = resumeEngine;
    probe.Source = runtime.Source;
    if (isCodexRuntime(probe)) resumeEngine = "codex";
  }

  protocol::RuntimeMeta inputMeta;
  if (!req.PermissionMode.empty()) {
    svc->UpdatePermissionModeForEngine(req.PermissionMode, resumeEngine);
    controller = svc->ControllerSnapshot();
    snapshot = view.RuntimeSnapshot();
    inputMeta.PermissionMode = svc->ControllerSnapshot().ActiveMeta.PermissionMode;
    run = session::CurrentRunViewOf(snapshot, controller, runtime);
  }

  runtimePromptLookup lookup(t.runtime.get());
  if (session::ShouldBlockInputForPendingPermission(view, projection, &lookup)) {
    logx::Warn("ws",
               "input blocked by pending permission request: {}"
               " preview={}",
               Log(t.id), util::Quote(util::InputLogPreview(t.id, inputData)));
    emitError(t.id, "有权限请求待处理，请先在 App 中完成授权");
    return;
  }
  logx::Info("ws",
             "dispatch input: {} action=input "
             "permissionMode={} preview={}",
             Log(t.id), util::Quote(inputMeta.PermissionMode),
             util::Quote(util::InputLogPreview(t.id, inputData)));

  const std::string resumePermissionMode = session::NormalizePermissionModeForEngine(
      firstNonEmptyString({req.PermissionMode, run.PermissionMode}), resumeEngine);
  std::string codexSandboxMode;
  if (resumeEngine == "codex") {
    codexSandboxMode = firstNonEmptyString({req.Meta.CodexSandboxMode, run.CodexSandboxMode});
    inputMeta.CodexSandboxMode = codexSandboxMode;
  }
  const std::string& cwd = run.CWD;
  const std::string& resumeID = run.ResumeSessionID;

  protocol::RuntimeMeta meta;
  meta.Source = "input";
  meta.ResumeSessionID = resumeID;
  meta.Command = resumeCommand;
  meta.Engine = resumeEngine;
  meta.CodexSandboxMode = codexSandboxMode;
  meta.CWD = cwd;
  meta.PermissionMode = resumePermissionMode;
  meta.ClaudeSessionUUID = actionClaudeSessionUUID(t.id);
  session::ExecuteRequest resumeReq = session::NewExecuteRequest(
      resumeCommand, cwd, engine::kModePty, resumePermissionMode, std::move(meta));

  emitTransientResumeNotice(t, resumeReq, projection, "input");

  session::InputRequest input;
  input.Data = std::move(inputData);
  input.Meta() = inputMeta;
  std::string row = req.Data;
  while (!row.empty() && row.back() == '\n') row.pop_back();
  // The agent may answer before the delivery returns: its first reply reduced meanwhile writes
  // the user's row first, so the reply starts a row of its own after it.
  armedUserRow armed(*this, t, std::move(row), "回复", attachments);
  auto sent = svc->SendInputOrResume(conn_->Context(), t.id, std::move(resumeReq), std::move(input),
                                     t.sink);
  if (!sent) {
    armed.drop();
    logx::Warn("ws",
               "service send input failed: {} "
               "action=input err={}",
               Log(t.id), sent.error().Message());
    emitError(t.id, inputFailureMessage(sent.error()));
    return;
  }
  armed.write();
}

}  // namespace quarvel::gateway::dispatch_detail
