// Turns, steering, compaction, the context-window query and approvals of a Codex session.

#include <boost/json.hpp>

#include "engine/codex_app_session.h"
#include "engine/command_line.h"
#include "logx/logx.h"
#include "protocol/run_events.h"
#include "util/clock.h"
#include "util/text.h"

namespace quarvel::engine {

namespace json = boost::json;

namespace {

// JsonFields ties each JSON key to a member, and the decoder reads the struct through that table.
struct codexTurnRef {
  std::string ID;
  static constexpr auto JsonFields() {
    using namespace util::json;
    return std::tuple{Field("id", &codexTurnRef::ID)};
  }
};

// Shared by the answers to turn/start and thread/compact/start, which both nest the id under
// `turn`.
struct codexTurnStartResponse {
  codexTurnRef Turn;
  static constexpr auto JsonFields() {
    using namespace util::json;
    return std::tuple{Field("turn", &codexTurnStartResponse::Turn)};
  }
};

// Steering answers with a flat `turnId`, so it needs a type of its own.
struct codexTurnSteerResponse {
  std::string TurnID;
  static constexpr auto JsonFields() {
    using namespace util::json;
    return std::tuple{Field("turnId", &codexTurnSteerResponse::TurnID)};
  }
};

// One type serves the three approval requests, each of which uses some of the fields. Permissions
// stays null when the request has none, and the handler relies on that.
struct codexApprovalRequest {
  std::string ThreadID, TurnID, ItemID, Reason, Command, CWD, GrantRoot;
  boost::json::value Permissions;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = codexApprovalRequest;
    return std::tuple{Field("threadId", &R::ThreadID),   Field("turnId", &R::TurnID),
                      Field("itemId", &R::ItemID),       Field("reason", &R::Reason),
                      Field("command", &R::Command),     Field("cwd", &R::CWD),
                      Field("grantRoot", &R::GrantRoot), Field("permissions", &R::Permissions)};
  }
};

// Puts the method name in front of a decode error, so that a log or failure text shows which
// answer was malformed.
template <class T>
util::Status decodeResult(std::string_view method, const json::value& result, T& out) {
  if (auto st = util::json::FromValue(result, out); !st) {
    return util::Fail(util::Wrap("decode " + std::string(method) + " result", st.error()));
  }
  return util::Ok();
}

// Builds the list form that turn/start and turn/steer expect: one text item, with `text_elements`
// present even though it is empty.
json::value textInput(std::string_view text) {
  json::object item;
  item["type"] = "text";
  item["text"] = text;
  item["text_elements"] = json::array();
  return json::array{item};
}

// Expects a trimmed, lowercase status. emitCompactionEvent normalises it before asking.
bool isTerminalCompaction(std::string_view status) {
  return status == "completed" || status == "failed";
}

const char kCommandApproval[] = "item/commandExecution/requestApproval";
const char kFileApproval[] = "item/fileChange/requestApproval";
const char kPermissionsApproval[] = "item/permissions/requestApproval";

}  // namespace

// ---- turns

util::Result<json::object> codexAppSession::turnStartParams(const std::string& threadID,
                                                            const json::value& input) {
  // A sandbox mode that cannot be normalised ends here with its error, before anything is sent to
  // the child.
  QUARVEL_TRY_ASSIGN(auto sandbox, normalizeCodexSandboxMode(req_.CodexSandboxMode, defaults_));
  json::object p;
  p["threadId"] = threadID;
  p["input"] = input;
  p["approvalPolicy"] = codexApprovalPolicy(permissionMode(), defaults_);
  p["sandbox"] = sandbox;
  // A model flag in the configured command wins over the defaults. When neither gives one, the key
  // is left out rather than sent empty. The effort below follows the same order.
  std::string model = extractCodexModelFlag(req_.Command);
  if (model.empty()) model = defaults_.model;
  if (!model.empty()) p["model"] = model;
  std::string effort = extractCodexReasoningEffortFlag(req_.Command);
  if (effort.empty()) effort = defaults_.reasoningEffort;
  if (!effort.empty()) p["effort"] = effort;
  return p;
}

// Sends text to the running turn if there is one and starts a new turn otherwise. Blank input
// succeeds without a request, and the text is trimmed before it is sent.
util::Status codexAppSession::SendUserInput(util::ContextPtr ctx, std::string_view data) {
  std::string text(util::TrimSpace(data));
  if (text.empty()) return util::Ok();
  // Both ids come from one lock, so the turn belongs to the thread it is sent with.
  auto [thread, turn] = threadAndTurn();
  if (thread.empty()) return util::Fail("codex thread is not ready");
  json::value input = textInput(text);
  if (!turn.empty()) {
    json::object params;
    params["threadId"] = thread;
    // Names the turn this input was meant for, since the active turn may change between reading it
    // and the child handling the request.
    params["expectedTurnId"] = turn;
    params["input"] = input;
    QUARVEL_TRY_ASSIGN(auto result, call(std::move(ctx), "turn/steer", params));
    codexTurnSteerResponse decoded;
    if (auto st = decodeResult("turn/steer", result, decoded); !st) return st;
    adoptTurnIDFromAnswer(decoded.TurnID);
    return util::Ok();
  }
  QUARVEL_TRY_ASSIGN(auto params, turnStartParams(thread, input));
  QUARVEL_TRY_ASSIGN(auto result, call(std::move(ctx), "turn/start", params));
  codexTurnStartResponse decoded;
  if (auto st = decodeResult("turn/start", result, decoded); !st) return st;
  // The turn may already have finished by the time the answer is handled, so the id goes through
  // the adopting method and is not set directly.
  adoptTurnIDFromAnswer(decoded.Turn.ID);
  return util::Ok();
}

bool codexAppSession::HasActiveTurn() {
  std::lock_guard lk(mu_);
  return !util::TrimSpace(activeTurnID_).empty();
}

// Switching to a different turn drops the assistant text of the previous one. Setting the same id
// again keeps the buffers, so text streamed before a repeated report of the turn is not lost. A
// blank id clears only the active turn and leaves the buffers for a last flush.
void codexAppSession::setActiveTurnID(std::string_view id) {
  std::string trimmed(util::TrimSpace(id));
  std::lock_guard lk(mu_);
  if (!trimmed.empty() && trimmed != activeTurnID_) {
    assistantBuffer_.clear();
    assistantEmitted_.clear();
    assistantLastFlushed_.clear();
    assistantTurnID_ = trimmed;
  }
  activeTurnID_ = trimmed;
}

// A blank id ends whatever turn is active. A named id ends only that turn, so a late completion of
// turn A does not clear an active turn B.
void codexAppSession::clearActiveTurnID(std::string_view id) {
  std::string_view trimmed = util::TrimSpace(id);
  std::lock_guard lk(mu_);
  if (trimmed.empty() || activeTurnID_ == trimmed) activeTurnID_.clear();
  if (!trimmed.empty()) {
    // The id is remembered even if it was not active, because the answer that names it may still
    // be on its way.
    completedTurnIDs_.emplace_back(trimmed);
    // Eight ids are enough to recognise recent turns and keep the list bounded: the ninth pushes
    // out the oldest.
    if (completedTurnIDs_.size() > 8) completedTurnIDs_.pop_front();
  }
}

// Takes a turn id from a request's answer unless that turn has already completed. Without the
// check a finished turn would become active again, HasActiveTurn would stay true, and the next
// input would try to steer it.
void codexAppSession::adoptTurnIDFromAnswer(std::string_view id) {
  std::string trimmed(util::TrimSpace(id));
  if (trimmed.empty()) return;
  {
    std::lock_guard lk(mu_);
    for (const auto& done : completedTurnIDs_) {
      if (done == trimmed) return;
    }
  }
  // setActiveTurnID locks mu_ itself, so the scope above has to release it first.
  setActiveTurnID(trimmed);
}

std::string codexAppSession::activeTurn() {
  std::lock_guard lk(mu_);
  return activeTurnID_;
}

std::pair<std::string, std::string> codexAppSession::threadAndTurn() {
  std::lock_guard lk(mu_);
  return {threadID_, activeTurnID_};
}

// ---- compaction

void codexAppSession::resetCompactionLifecycle() {
  // Status and event id must go as well, or a finished compaction would suppress the terminal
  // event of the next one.
  std::lock_guard lk(mu_);
  compactionID_.clear();
  compactionTurnID_.clear();
  compactionStatus_.clear();
  compactionEventID_.clear();
}

void codexAppSession::setCompactionID(std::string_view id) {
  std::lock_guard lk(mu_);
  compactionID_ = std::string(util::TrimSpace(id));
}

// Keeps an id that is already set, so events of one compaction share it. Otherwise the fallback is
// used, and a clock-based id if that is blank too.
void codexAppSession::ensureCompactionID(std::string_view fallback) {
  std::lock_guard lk(mu_);
  if (!util::TrimSpace(compactionID_).empty()) return;
  std::string_view f = util::TrimSpace(fallback);
  compactionID_ =
      f.empty() ? "compaction:" + std::to_string(util::MonotonicUnixNano()) : std::string(f);
}

void codexAppSession::setCompactionTurnID(std::string_view id) {
  std::lock_guard lk(mu_);
  compactionTurnID_ = std::string(util::TrimSpace(id));
}

// As with active turns, a blank id clears unconditionally and a different id changes nothing.
void codexAppSession::clearCompactionTurnID(std::string_view id) {
  std::string_view trimmed = util::TrimSpace(id);
  std::lock_guard lk(mu_);
  if (trimmed.empty() || trimmed == util::TrimSpace(compactionTurnID_)) compactionTurnID_.clear();
}

bool codexAppSession::isCompactionTurn(std::string_view id) {
  std::string_view trimmed = util::TrimSpace(id);
  // Without this a blank id would equal the empty compactionTurnID_ and count as a compaction
  // turn.
  if (trimmed.empty()) return false;
  std::lock_guard lk(mu_);
  return trimmed == util::TrimSpace(compactionTurnID_);
}

// Reports a compaction state once. The check and the record happen under one lock, so two callers
// reporting the same state produce one event.
void codexAppSession::emitCompactionEvent(std::string_view status, std::string_view trigger,
                                          std::string_view message) {
  std::string st = util::ToLower(util::TrimSpace(status));
  if (st.empty()) return;
  std::string trig(util::TrimSpace(trigger));
  std::string compactionID;
  {
    std::lock_guard lk(mu_);
    std::string current = util::ToLower(util::TrimSpace(compactionStatus_));
    compactionID = std::string(util::TrimSpace(compactionID_));
    std::string lastEventID(util::TrimSpace(compactionEventID_));
    // The same status for the same compaction was already reported.
    if (st == current && compactionID == lastEventID) return;
    // The first terminal status stands: after "completed", a later "failed" is dropped whatever
    // its id. Only resetCompactionLifecycle, or a non-terminal status in between, opens the way
    // for another one.
    if (isTerminalCompaction(current) && isTerminalCompaction(st)) return;
    compactionStatus_ = st;
    compactionEventID_ = compactionID;
  }
  // mu_ is released by now, so it is not held while the metadata is built and the event goes out.
  protocol::RuntimeMeta meta = runtimeMeta("active");
  meta.Source = "compact";
  meta.Target = "compact";
  meta.TargetType = "compact";
  meta.TargetText = trig;
  if (!compactionID.empty()) {
    meta.ContextID = compactionID;
    meta.ContextTitle = "Context compaction";
  }
  // Once compaction has ended either way, the session is shown as ready for input again.
  if (isTerminalCompaction(st)) meta.ClaudeLifecycle = "waiting_input";
  emit(protocol::MakeEvent(
           protocol::NewCompactionEvent(sessionID_, compactionID, st, trig, message)),
       meta);
}

// Starts a manual compaction. Success means only that the child accepted it, as no "completed"
// event is emitted here.
util::Status codexAppSession::Compact(util::ContextPtr ctx) {
  auto [thread, turn] = threadAndTurn();
  if (util::TrimSpace(thread).empty()) return util::Fail("codex thread is not ready");
  // Compaction runs as a turn of its own, so it is refused while another is active.
  if (!util::TrimSpace(turn).empty()) return util::Fail("a foreground turn is already active");
  // The order matters: the reset clears the old id and status, the new id is set next, and only
  // then can the "loading" event carry it.
  resetCompactionLifecycle();
  setCompactionID("compaction:" + std::to_string(util::MonotonicUnixNano()));
  emitCompactionEvent("loading", "manual", "");
  json::object params;
  params["threadId"] = thread;
  auto result = call(std::move(ctx), "thread/compact/start", params);
  codexTurnStartResponse decoded;
  util::Status st;
  // A failed call and an unreadable answer end in the same status, so both close the "loading"
  // state with one "failed" event.
  if (!result) {
    st = util::Fail(result.error());
  } else {
    st = decodeResult("thread/compact/start", *result, decoded);
  }
  if (!st) {
    emitCompactionEvent("failed", "manual", st.error().Message());
    return st;
  }
  if (!util::TrimSpace(decoded.Turn.ID).empty()) {
    // Marked as the compaction turn before it becomes active, so it is recognisable as such from
    // the moment it is active.
    setCompactionTurnID(decoded.Turn.ID);
    adoptTurnIDFromAnswer(decoded.Turn.ID);
  }
  return util::Ok();
}

// ---- context window

util::Result<ContextWindowUsageAnswer> codexAppSession::ContextWindowUsage(util::ContextPtr ctx) {
  std::string thread;
  {
    std::lock_guard lk(mu_);
    thread = threadID_;
    // A cleared thread id takes the same early return as a session without a thread, so an
    // unsupported method is not called again.
    if (contextWindowReadUnsupported_) thread.clear();
  }
  if (util::TrimSpace(thread).empty()) return ContextWindowUsageAnswer{};
  const char method[] = "thread/contextWindow/read";
  json::object params;
  params["threadId"] = thread;
  auto result = call(std::move(ctx), method, params);
  if (!result) {
    // A child that lacks this method is no failure for the caller: the answer is empty, and the
    // flag is kept for later calls. Other errors are passed on and leave the flag alone, so the
    // next call tries again.
    if (isCodexUnsupportedMethodError(result.error(), method)) {
      std::lock_guard lk(mu_);
      contextWindowReadUnsupported_ = true;
      return ContextWindowUsageAnswer{};
    }
    return util::Fail(result.error());
  }
  // Null is accepted as "no usage known". A list, string or number is a malformed answer and fails
  // with the name of its kind.
  if (!result->is_object() && !result->is_null()) {
    return util::Fail(
        util::Wrap(std::string("decode ") + method + " result",
                   util::Error("json: cannot unmarshal " +
                               std::string(util::json::KindName(*result)) + " into an object")));
  }
  if (result->is_object()) {
    if (const json::value* usage = result->get_object().if_contains("usage")) {
      // An object without readable usage falls through to the empty answer. Only a usage that was
      // found is returned with true.
      if (auto found = codexContextWindowUsage(*usage)) {
        return ContextWindowUsageAnswer{*found, true};
      }
    }
  }
  return ContextWindowUsageAnswer{};
}

// ---- approvals

void codexAppSession::handleServerRequest(const util::ContextPtr& ctx,
                                          const codexRPCMessage& message) {
  const std::string& method = message.method;
  if (method == "item/tool/requestUserInput") {
    // The user sees why nothing is asked, and the child gets an empty set of answers so that it is
    // not left waiting for a reply.
    emit(protocol::MakeEvent(protocol::NewErrorEvent(
             sessionID_, "Codex 请求了结构化用户输入，当前 Quarvel 版本暂未完成该通路", "")),
         runtimeMeta("waiting_input"));
    (void)respond(ctx, message.id, json::object{{"answers", json::object()}});
    return;
  }
  if (method != kCommandApproval && method != kFileApproval && method != kPermissionsApproval) {
    logx::Info("pty", "codex app-server request left unanswered: sessionID={} method={}",
               sessionID_, method);
    return;
  }
  if (!message.params) return;
  codexApprovalRequest req;
  if (auto st = util::json::FromValue(*message.params, req); !st) {
    logx::Warn("pty", "codex app-server approval request not decoded: sessionID={} err={}",
               sessionID_, st.error().Message());
    return;
  }
  // The id and method are kept because the answer must repeat the id, and its shape depends on the
  // method.
  codexPendingApproval pending;
  pending.id = message.id;
  pending.method = method;
  std::string prompt;
  if (method == kCommandApproval) {
    prompt = codexCommandApprovalPrompt(req.Reason, req.Command);
  } else if (method == kFileApproval) {
    prompt = codexFileApprovalPrompt(req.Reason);
  } else {
    prompt = codexPermissionsApprovalPrompt(req.Reason);
    // A null value is not stored, so an approval then grants an empty permission object.
    if (!req.Permissions.is_null()) pending.permissions = req.Permissions;
  }
  {
    std::lock_guard lk(mu_);
    // Stored before the prompt event is emitted, so that a quick answer to that event finds the
    // request. A newer request replaces one still pending.
    pendingApproval_ = std::move(pending);
  }
  // The user may take long to decide; Codex prints nothing until then.
  if (runner_) runner_->pauseStallWatchdog();
  protocol::RuntimeMeta overlay;
  overlay.BlockingKind = "permission";
  emit(
      protocol::MakeEvent(protocol::NewPromptRequestEvent(sessionID_, prompt, {"approve", "deny"})),
      protocol::MergeRuntimeMeta(runtimeMeta("waiting_input"), overlay));
}

bool codexAppSession::HasPendingPermissionRequest() {
  std::lock_guard lk(mu_);
  return pendingApproval_ && !util::TrimSpace(pendingApproval_->id).empty();
}

// An empty string means that no request is pending.
std::string codexAppSession::CurrentPermissionRequestID() {
  std::lock_guard lk(mu_);
  if (!pendingApproval_) return {};
  return std::string(util::TrimSpace(pendingApproval_->id));
}

util::Status codexAppSession::WritePermissionResponse(util::ContextPtr ctx,
                                                      std::string_view decision) {
  // Normalised first, so " Deny " is compared as "deny".
  std::string d = util::ToLower(util::TrimSpace(decision));
  // The request is taken out while it is answered, so two answers racing each other cannot
  // both reach the child; a failed answer puts it back.
  std::optional<codexPendingApproval> taken;
  {
    std::lock_guard lk(mu_);
    taken.swap(pendingApproval_);
  }
  if (!taken) return util::Fail(ErrNoPendingControlRequest);
  // Restores the request only if the slot is still empty. A newer request that arrived during the
  // answer must not be overwritten by the old one.
  auto putBack = [&] {
    std::lock_guard lk(mu_);
    if (!pendingApproval_) pendingApproval_ = std::move(taken);
  };
  // The mode is read when the user answers, not when the request came, so a mode change in between
  // decides the scope.
  std::string mode = permissionMode();
  json::value result;
  if (taken->method == kCommandApproval || taken->method == kFileApproval) {
    result = json::object{{"decision", codexApprovalDecision(mode, d)}};
  } else if (taken->method == kPermissionsApproval) {
    result = codexPermissionsApprovalResult(mode, d, taken->permissions);
  } else {
    putBack();
    return util::Fail(ErrNoPendingControlRequest);
  }
  if (auto st = respond(std::move(ctx), taken->id, result); !st) {
    putBack();
    return st;
  }
  // Ends the pause begun in handleServerRequest. After a failed answer it is not reached, since
  // the request is waiting for the user again.
  if (runner_) runner_->restartStallWatchdog();
  return util::Ok();
}

}  // namespace quarvel::engine
