/*
 * Rebuilds the prompt of a pending permission request and decides whether typed text must be held
 * back while one is pending. A rebuilt prompt starts from the client's request fields, is overlaid
 * with the service's run metadata, and then has its identity and mode set again. The blocking
 * decision goes from firm signals, run metadata and the request id, to the retained prompts and
 * last to the wording of the newest one.
 */
#include "session/permission_prompts.h"

#include <array>

#include "projection/command_rules.h"
#include "util/text.h"

namespace quarvel::session {

namespace {

// The engine name decides first; the command's head is a fallback, so a run whose engine says
// "claude" but whose command is "codex exec" still counts as Codex.
bool isCodexEngineOrCommand(const protocol::RuntimeMeta& m) {
  if (util::EqualFold(util::TrimSpace(m.Engine), "codex")) return true;
  const std::string head = projection::commandHead(m.Command);
  return head == "codex" || util::HasSuffix(head, "/codex") || util::HasSuffix(head, "\\codex") ||
         head == "codex.exe";
}

// Mode names match exactly after trimming, and anything unrecognised, blank included, becomes
// "auto". "config" survives for Codex alone: with engine "claude" it yields "auto".
std::string normalizeModeForEngine(std::string_view mode, std::string_view engine) {
  const std::string_view m = util::TrimSpace(mode);
  if (util::EqualFold(util::TrimSpace(engine), "codex") && m == "config") return "config";
  if (m == "default" || m == "bypassPermissions") return std::string(m);
  return "auto";
}

// The mode normalised for the engine that the records name: Codex when any names it, else the
// first non-blank engine.
std::string normalizeModeForRuntime(std::string_view mode,
                                    std::initializer_list<const protocol::RuntimeMeta*> metas) {
  std::string engine;
  for (const auto* m : metas) {
    if (isCodexEngineOrCommand(*m)) {
      engine = "codex";
      break;
    }
    if (engine.empty()) engine = util::TrimSpaceCopy(m->Engine);
  }
  return normalizeModeForEngine(mode, engine);
}

// Entries must be lower case, because the message is lowered before the search. A bare English
// "allow" is not listed, so "Allow write?" does not match, while "Allow once?" does.
constexpr std::array<std::string_view, 11> kPermissionWords = {
    "permission",   "authorize",   "authorization", "approval", "allow once", "allow this time",
    "always allow", "always deny", "授权",          "权限",     "允许"};

}  // namespace

std::optional<protocol::PromptRequestEvent> RefreshedPermissionPromptEvent(
    std::string_view sessionID, const protocol::PermissionDecisionRequestEvent& req,
    ServiceView* service) {
  if (service == nullptr) return std::nullopt;
  const std::string id = util::TrimSpaceCopy(service->CurrentPermissionRequestID(sessionID));
  if (id.empty()) return std::nullopt;
  return RefreshedPermissionPromptEventWithID(sessionID, req, service, id);
}

// The sessionID only labels the event here; matching it to a waiting request is left to the
// service's id lookup in RefreshedPermissionPromptEvent.
std::optional<protocol::PromptRequestEvent> RefreshedPermissionPromptEventWithID(
    std::string_view sessionID, const protocol::PermissionDecisionRequestEvent& req,
    ServiceView* service, std::string_view requestID) {
  const std::string id = util::TrimSpaceCopy(requestID);
  if (id.empty()) return std::nullopt;

  protocol::RuntimeMeta meta;
  meta.Source = "permission-refresh";
  meta.BlockingKind = "permission";
  meta.ResumeSessionID = util::TrimSpaceCopy(req.ResumeSessionID);
  meta.Command = util::TrimSpaceCopy(req.FallbackCommand);
  meta.Engine = util::TrimSpaceCopy(req.FallbackEngine);
  meta.CWD = util::TrimSpaceCopy(req.FallbackCWD);
  meta.PermissionMode = util::TrimSpaceCopy(req.PermissionMode);
  meta.CodexSandboxMode = util::TrimSpaceCopy(req.CodexSandboxMode);
  meta.ContextID = util::TrimSpaceCopy(req.ContextID);
  meta.ContextTitle = util::TrimSpaceCopy(req.ContextTitle);
  meta.TargetPath = util::TrimSpaceCopy(req.TargetPath);
  meta.Target = util::TrimSpaceCopy(req.FallbackTarget);
  meta.TargetType = util::TrimSpaceCopy(req.FallbackTargetType);
  meta.PermissionRequestID = id;
  // A blank mode stays blank instead of turning into "auto". This first result lasts only when
  // there is no service; otherwise the mode is worked out again below.
  if (!meta.PermissionMode.empty())
    meta.PermissionMode = normalizeModeForRuntime(meta.PermissionMode, {&meta});

  if (service != nullptr) {
    const Snapshot slot = service->RuntimeSnapshot();
    const data::ControllerSnapshot controller = service->ControllerSnapshot();
    const protocol::RuntimeMeta live =
        protocol::MergeRuntimeMeta(slot.ActiveMeta, controller.ActiveMeta);
    // Live values win over the request's, and the controller's win over the slot's. The live
    // source, blocking kind and request id may describe an earlier wait, so all three are set
    // again after the merge.
    meta = protocol::MergeRuntimeMeta(meta, live);
    meta.Source = "permission-refresh";
    meta.PermissionRequestID = id;
    meta.BlockingKind = "permission";
    // Read from the request again, since the merge may have put the live mode into meta.
    // Normalising after the merge also uses the live command: "config" with fallback engine
    // "claude" first gives "auto", then "config" once the live command is "codex exec".
    const std::string mode = util::TrimSpaceCopy(req.PermissionMode);
    if (!mode.empty()) meta.PermissionMode = normalizeModeForRuntime(mode, {&meta});
    const std::string sandbox = util::TrimSpaceCopy(req.CodexSandboxMode);
    if (!sandbox.empty()) meta.CodexSandboxMode = sandbox;
  }

  protocol::PromptRequestEvent ev;
  ev.Base = protocol::NewBaseEvent("prompt_request", std::string(sessionID));
  ev.Message = util::TrimSpaceCopy(req.PromptMessage);
  if (ev.Message.empty()) ev.Message = "当前操作需要你的授权";
  ev.Options = {"y", "n"};
  ev.Base.Meta = protocol::MergeRuntimeMeta(ev.Base.Meta, meta);
  return ev;
}

bool runtimeMetaBlocksInputForPermission(const protocol::RuntimeMeta& meta,
                                         std::string_view requestID) {
  // The kind ignores case and outer blanks, whereas the ids below must match exactly. Only the
  // metadata's id is trimmed here, so callers pass requestID already trimmed.
  if (util::ToLower(util::TrimSpace(meta.BlockingKind)) != "permission") return false;
  const std::string_view own = util::TrimSpace(meta.PermissionRequestID);
  // With no structured id on one side there is nothing to compare, so the kind alone decides.
  if (requestID.empty() || requestID == kTextPermissionPromptID || own.empty()) return true;
  return own == requestID;
}

bool PromptHasExplicitPermissionIntent(const protocol::PromptRequestEvent& prompt) {
  const std::string msg = util::ToLower(util::TrimSpace(prompt.Message));
  for (std::string_view word : kPermissionWords) {
    if (util::Contains(msg, word)) return true;
  }
  return false;
}

// The checks run in order and the first firm answer wins. A false result means either that nothing
// is pending or that no signal ties the wait to a permission.
bool ShouldBlockInputForPendingPermission(engine::PermissionResponseWriter* responder,
                                          ServiceView* service,
                                          const data::ProjectionSnapshot& projection,
                                          PendingPermissionPromptLookup* pending) {
  if (responder == nullptr || !responder->HasPendingPermissionRequest()) return false;
  const std::string requestID = util::TrimSpaceCopy(responder->CurrentPermissionRequestID());
  data::ControllerSnapshot controller;
  Snapshot slot;
  if (service != nullptr) {
    controller = service->ControllerSnapshot();
    slot = service->RuntimeSnapshot();
  }
  // The casts give all three pointers one type, which the braced list needs: the first two objects
  // are non-const, the projection is const.
  for (const protocol::RuntimeMeta* meta :
       {static_cast<const protocol::RuntimeMeta*>(&controller.ActiveMeta),
        static_cast<const protocol::RuntimeMeta*>(&slot.ActiveMeta),
        &projection.Controller.ActiveMeta}) {
    if (runtimeMetaBlocksInputForPermission(*meta, requestID)) return true;
  }
  // A structured id proves a permission wait by itself, even if the metadata names another
  // request. Past this point requestID is blank or the text prompt id.
  if (!requestID.empty() && requestID != kTextPermissionPromptID) return true;
  if (pending == nullptr) return false;
  if (!requestID.empty() && pending->LatestPendingPermissionPrompt(requestID)) return true;
  const auto prompt = pending->LatestPendingPrompt();
  if (!prompt) return false;
  if (runtimeMetaBlocksInputForPermission(prompt->Base.Meta, requestID)) return true;
  // Wording is weak evidence, so it counts only for an interactive run of an AI command. Without a
  // service the slot is default-built and the decision ends here.
  if (!slot.CanAcceptInteractiveInput) return false;
  const std::string command = projection::firstNonEmptyString(
      {prompt->Base.Meta.Command, slot.ActiveMeta.Command, controller.CurrentCommand,
       projection.Runtime.Command, projection.Controller.CurrentCommand});
  if (!projection::isAICommand(command)) return false;
  return PromptHasExplicitPermissionIntent(*prompt);
}

bool ShouldBlockInputForPendingPermission(ServiceView& service,
                                          const data::ProjectionSnapshot& projection,
                                          PendingPermissionPromptLookup* pending) {
  // This shared pointer keeps the runner alive while the raw responder pointer taken from it is in
  // use.
  const std::shared_ptr<engine::Engine> runner = service.Current().Runner;
  auto* responder = dynamic_cast<engine::PermissionResponseWriter*>(runner.get());
  if (responder == nullptr) return false;
  return ShouldBlockInputForPendingPermission(responder, &service, projection, pending);
}

}  // namespace quarvel::session
