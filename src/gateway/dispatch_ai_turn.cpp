// The AI turn: text for an AI agent of a session, delivered to the live agent, to a resumed
// one, or as the first input of a new run; without text the agent is simply started.

#include "gateway/ai_command_preferences.h"
#include "gateway/dispatch_exec.h"
#include "gateway/projection_snapshots.h"
#include "logx/logx.h"
#include "session/command_heads.h"
#include "session/errors.h"
#include "session/requests.h"
#include "session/service_view.h"
#include "util/quote.h"
#include "util/text.h"

namespace quarvel::gateway {

namespace {

// Both failure paths of a delivered turn, and the check for a missing runner, word their error
// through this, so the client sees the same "AI" label on each.
std::string aiTurnFailureMessage(const util::Error& err) {
  return deliveryFailureMessage(err, "AI");
}

// Strips only '\n' at the end: "ls\n\n" becomes "ls" and "\n" becomes empty, while spaces, a
// trailing '\r' and inner line breaks stay.
std::string withoutTrailingNewlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace

void ExecActions::AITurn(const protocol::AITurnRequestEvent& req) {
  logx::Info("ws",
             "incoming action: {} action=ai_turn "
             "engine={} permissionMode={} cwd={} dataPreview={}",
             ctx_.Log(), util::Quote(req.Engine), util::Quote(req.PermissionMode),
             util::Quote(req.CWD),
             util::Quote(util::InputLogPreview(
                 firstNonEmptyString({req.Base.SessionID, ctx_.SelectedSessionID()}), req.Data)));
  // An empty result ends the turn before anything about the session is touched here.
  auto target = targets_.Resolve(req.Base.SessionID, "ai_turn", req.Base);
  if (!target) return;
  const ActionTarget& t = *target;
  targets_.InstallRuntimeSink(t);
  // The three tests run in this order because each needs the one before it, and the references
  // taken below rely on all of them. Without runners or a view the turn fails as having no active
  // runner.
  if (!t.service || !t.service->HasRunners() || !t.service->View()) {
    ctx_.EmitError(t.id, aiTurnFailureMessage(util::Error::Of(session::ErrNoActiveRunner)));
    return;
  }
  // A borrowed pointer: the target holds the service for the rest of this call.
  RuntimeService* svc = t.service.get();
  session::ServiceView& view = *svc->View();
  data::ControllerSnapshot controller = svc->ControllerSnapshot();
  session::Snapshot snapshot = view.RuntimeSnapshot();
  data::ProjectionSnapshot projection = targets_.MutationProjection("ai_turn", t);
  // The request's engine wins over the live run, the controller and the stored projection, in that
  // order, and "claude" is the last resort. Lower-casing lets the comparisons below work, so a
  // request for "Codex" matches "codex".
  const std::string engineName = [&] {
    std::string e = util::ToLower(
        firstNonEmptyString({req.Engine, snapshot.ActiveMeta.Engine, controller.ActiveMeta.Engine,
                             projection.Runtime.Engine}));
    return e.empty() ? std::string("claude") : e;
  }();
  // A requested mode is applied first, then all three views of the state are read again, because
  // the fallbacks below would otherwise still see values from before the change. The engine name
  // is settled already and is not derived again.
  if (!util::TrimSpace(req.PermissionMode).empty()) {
    svc->UpdatePermissionModeForEngine(req.PermissionMode, engineName);
    controller = svc->ControllerSnapshot();
    snapshot = view.RuntimeSnapshot();
    projection = targets_.MutationProjection("ai_turn", t);
  }
  const auto& runtime = projection.Runtime;
  // The same precedence as for the engine: request, live run, controller, projection, then the
  // engine's default command.
  std::string command = firstNonEmptyString(
      {req.Meta.Command, snapshot.ActiveMeta.Command, controller.CurrentCommand,
       controller.ActiveMeta.Command, runtime.Command, defaultAICommandFromEngine({engineName})});
  // A remembered command may belong to another engine. If the session last ran claude and this
  // turn asks for codex, the head differs from engineName and the command is replaced by codex's
  // default instead of starting the wrong agent.
  if (!isAISessionCommandLike(command) ||
      util::ToLower(util::TrimSpace(session::commandHead(command))) != engineName) {
    command = defaultAICommandFromEngine({engineName});
  }
  // Applied after the replacement above, so the requested model and reasoning effort reach a
  // default command as well as a remembered one.
  command =
      applyAICommandPreferences(command, engineName, req.Meta.Model, req.Meta.ReasoningEffort);
  const std::string cwd = firstNonEmptyString(
      {req.CWD, snapshot.ActiveMeta.CWD, controller.ActiveMeta.CWD, runtime.CWD, "/"});
  // Normalised for the chosen engine, because the first value found may come from a run of a
  // different one.
  const std::string permissionMode = session::NormalizePermissionModeForEngine(
      firstNonEmptyString({req.PermissionMode, snapshot.ActiveMeta.PermissionMode,
                           controller.ActiveMeta.PermissionMode, runtime.PermissionMode}),
      engineName);
  // Stays empty for engines other than codex, even when an earlier run left a value in the
  // metadata.
  std::string codexSandboxMode;
  if (engineName == "codex") {
    codexSandboxMode =
        firstNonEmptyString({req.Meta.CodexSandboxMode, snapshot.ActiveMeta.CodexSandboxMode,
                             controller.ActiveMeta.CodexSandboxMode, runtime.CodexSandboxMode});
  }
  // Taken from the request before images and conversation prefixes change the input, so the user's
  // row shows what was typed and not what the agent receives.
  const std::string visibleUserText = withoutTrailingNewlines(req.Data);

  auto images = targets_.StoreRequestImages(t, "ai_turn", req.Data, req.ImageAttachments);
  if (!images) return;
  const auto& attachments = images->attachments;
  // Only the text is moved out; attachments still refers into images, which therefore has to
  // outlive both uses below.
  std::string inputData = std::move(images->inputData);
  // The input is recorded before the prefixes are added, so the record holds the text without
  // them. Input of nothing but white space is neither recorded nor prefixed.
  if (!util::TrimSpace(inputData).empty()) {
    svc->RecordUserInput(inputData);
    inputData = targets_.ApplyConversationPrefixes(inputData, projection, t.id);
  }

  // Carries the values settled above into the run's metadata, merged with what the request
  // brought.
  protocol::RuntimeMeta overlay;
  overlay.Source = util::TrimSpace(req.Meta.Source).empty() ? "ai_turn" : req.Meta.Source;
  overlay.Command = command;
  overlay.Engine = engineName;
  overlay.CodexSandboxMode = codexSandboxMode;
  overlay.CWD = cwd;
  overlay.PermissionMode = permissionMode;
  overlay.ClaudeSessionUUID = targets_.ClaudeSessionUUID(t.id);
  session::ExecuteRequest execReq =
      session::NewExecuteRequest(command, cwd, engine::kModePty, permissionMode,
                                 protocol::MergeRuntimeMeta(req.Meta, overlay));

  // Only newlines count as no text here: "\n" starts the agent without input, while two spaces go
  // on as input. The test looks at the text to be delivered, not at the visible text.
  if (withoutTrailingNewlines(inputData).empty()) {
    // With no text to show, the row carries the command itself. It is written before the start, so
    // it stays even if the start fails.
    targets_.AppendUserRow(t, command, "命令", attachments);
    logx::Info("ws",
               "dispatch ai_turn execute: {} command={} "
               "cwd={} permissionMode={}",
               ctx_.Log(t.id), util::Quote(redactLogSecrets(command)), util::Quote(cwd),
               util::Quote(permissionMode));
    if (auto st = svc->Execute(ctx_.Context(), t.id, std::move(execReq), t.sink); !st) {
      logx::Error("ws",
                  "ai_turn execute failed: {} command={} "
                  "err={}",
                  ctx_.Log(t.id), util::Quote(redactLogSecrets(command)), st.error().Message());
      ctx_.EmitError(t.id, st.error().Message());
    }
    return;
  }

  session::InputRequest inputReq;
  inputReq.Data = inputData;
  inputReq.Meta.Source = "ai_turn";
  inputReq.Meta.PermissionMode = permissionMode;
  inputReq.Meta.CodexSandboxMode = execReq.Meta.CodexSandboxMode;
  logx::Info("ws",
             "dispatch ai_turn input/resume: {} "
             "command={} cwd={} permissionMode={} preview={}",
             ctx_.Log(t.id), util::Quote(redactLogSecrets(command)), util::Quote(cwd),
             util::Quote(permissionMode), util::Quote(util::InputLogPreview(t.id, inputData)));
  // Sent before the delivery, because the call below returns only once the attempt is over.
  targets_.EmitTransientResumeNotice(t, execReq, projection, "ai_turn");
  // The agent may answer before the delivery (or the start of a new runner) returns: its first
  // reply reduced meanwhile writes the user's row first, so the reply starts a row of its own
  // after it.
  ActionTargets::ArmedUserRow armed(targets_, t, visibleUserText, "回复", attachments);
  // execReq is passed without a move because a new run may still need it; inputReq is given away,
  // so the fallback takes its text from inputData.
  auto sent = svc->SendInputOrResume(ctx_.Context(), t.id, execReq, std::move(inputReq), t.sink);
  // Only these two errors mean that no agent could take the text, so a new run gets it as its
  // first input. Any other error is reported without a second attempt.
  if (!sent && (util::Is(sent.error(), session::ErrNoActiveRunner) ||
                util::Is(sent.error(), session::ErrResumeSessionUnavailable))) {
    execReq.InitialInput = inputData;
    logx::Info("ws",
               "ai_turn starting new AI runner: {} "
               "command={} cwd={}",
               ctx_.Log(t.id), util::Quote(redactLogSecrets(command)), util::Quote(cwd));
    sent = svc->Execute(ctx_.Context(), t.id, std::move(execReq), t.sink);
  }
  // Reached with the error of the delivery or, if a new run was tried, with that of the run. The
  // armed row is dropped before the error goes out.
  if (!sent) {
    armed.drop();
    logx::Warn("ws", "ai_turn failed: {} err={}", ctx_.Log(t.id), sent.error().Message());
    ctx_.EmitError(t.id, aiTurnFailureMessage(sent.error()));
    return;
  }
  armed.write();
}

}  // namespace quarvel::gateway
