// What a Codex session makes of the app-server's notifications: turn and item progress, hooks,
// diffs, token usage and errors, assistant text in chunks, reasoning summaries and the ready
// prompt.

#include <boost/json.hpp>

#include "engine/codex_app_session.h"
#include "protocol/run_events.h"
#include "util/text.h"

namespace quarvel::engine {

namespace json = boost::json;

namespace {

// Shared by the error notification and by a turn that ends with an error. As in the structs below,
// JsonFields ties each wire name to its member, so a renamed member leaves the wire format alone.
struct codexErrorInfo {
  std::string Message, AdditionalDetails;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = codexErrorInfo;
    return std::tuple{Field("message", &R::Message),
                      Field("additionalDetails", &R::AdditionalDetails)};
  }
};

struct codexTurnInfo {
  std::string ID, Status;
  // Optional, so a turn without an error can be told from one whose error has an empty message;
  // handleTurnCompleted reports neither as a failure.
  std::optional<codexErrorInfo> Error;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = codexTurnInfo;
    return std::tuple{Field("id", &R::ID), Field("status", &R::Status), Field("error", &R::Error)};
  }
};

struct codexTurnNotification {
  std::string ThreadID;
  codexTurnInfo Turn;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = codexTurnNotification;
    return std::tuple{Field("threadId", &R::ThreadID), Field("turn", &R::Turn)};
  }
};

// The thread and turn that most notifications name first.
struct codexTurnScope {
  std::string ThreadID, TurnID;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = codexTurnScope;
    return std::tuple{Field("threadId", &R::ThreadID), Field("turnId", &R::TurnID)};
  }
};

struct codexItemNotification {
  codexTurnScope Scope;
  // Kept as raw JSON because its fields depend on the kind of item; itemKind and the codexItem
  // helpers pick out what they need.
  json::value Item;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = codexItemNotification;
    return std::tuple{Embed(&R::Scope), Field("item", &R::Item)};
  }
};

struct codexHookRun {
  std::string ID, EventName;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = codexHookRun;
    return std::tuple{Field("id", &R::ID), Field("eventName", &R::EventName)};
  }
};

struct codexHookNotification {
  codexTurnScope Scope;
  codexHookRun Run;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = codexHookNotification;
    return std::tuple{Embed(&R::Scope), Field("run", &R::Run)};
  }
};

struct codexTurnDiffNotification {
  codexTurnScope Scope;
  std::string Diff;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = codexTurnDiffNotification;
    return std::tuple{Embed(&R::Scope), Field("diff", &R::Diff)};
  }
};

struct codexTokenUsageNotification {
  codexTurnScope Scope;
  // Left undecoded here; codexContextWindowUsage reads it and may find nothing to report.
  json::value TokenUsage;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = codexTokenUsageNotification;
    return std::tuple{Embed(&R::Scope), Field("tokenUsage", &R::TokenUsage)};
  }
};

struct codexErrorNotification {
  codexTurnScope Scope;
  bool WillRetry = false;
  codexErrorInfo Error;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = codexErrorNotification;
    return std::tuple{Embed(&R::Scope), Field("willRetry", &R::WillRetry),
                      Field("error", &R::Error)};
  }
};

struct codexStatusType {
  std::string Type;
  static constexpr auto JsonFields() {
    using namespace util::json;
    return std::tuple{Field("type", &codexStatusType::Type)};
  }
};

struct codexThreadStatusNotification {
  std::string ThreadID;
  codexStatusType Status;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = codexThreadStatusNotification;
    return std::tuple{Field("threadId", &R::ThreadID), Field("status", &R::Status)};
  }
};

struct codexThreadRef {
  std::string ID;
  static constexpr auto JsonFields() {
    using namespace util::json;
    return std::tuple{Field("id", &codexThreadRef::ID)};
  }
};

struct codexThreadEnvelope {
  codexThreadRef Thread;
  static constexpr auto JsonFields() {
    using namespace util::json;
    return std::tuple{Field("thread", &codexThreadEnvelope::Thread)};
  }
};

struct codexAgentDeltaNotification {
  codexTurnScope Scope;
  std::string ItemID, Delta;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = codexAgentDeltaNotification;
    return std::tuple{Embed(&R::Scope), Field("itemId", &R::ItemID), Field("delta", &R::Delta)};
  }
};

struct codexReasoningSummaryNotification {
  codexTurnScope Scope;
  std::string ItemID;
  // Says which part of the summary a delta belongs to, since one reasoning item can have several.
  int64_t SummaryIndex = 0;
  std::string Delta;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = codexReasoningSummaryNotification;
    return std::tuple{Embed(&R::Scope), Field("itemId", &R::ItemID),
                      Field("summaryIndex", &R::SummaryIndex), Field("delta", &R::Delta)};
  }
};

// The notification's params as T, or nothing when they do not decode.
template <class T>
std::optional<T> decodeParams(const json::value& raw) {
  T out{};
  if (!util::json::FromValue(raw, out)) return std::nullopt;
  return out;
}

// Gives an empty kind for a non-object or for a missing or non-string type. A non-empty kind
// therefore proves that the item is an object, which handleCompactionItem relies on when it calls
// get_object.
std::string itemKind(const json::value& item) {
  if (!item.is_object()) return {};
  const json::value* t = item.get_object().if_contains("type");
  if (!t || !t->is_string()) return {};
  return std::string(util::TrimSpace(std::string_view(t->get_string())));
}

}  // namespace

// Routes one notification by its method name. Unknown methods fall through without effect, and
// params that do not decode drop the notification instead of ending the session.
void codexAppSession::handleNotification(const codexRPCMessage& message) {
  // Stands in for absent params, so the reference below binds to a lasting object and the handlers
  // can decode without a null check.
  static const json::value kNull;
  const json::value& params = message.params ? *message.params : kNull;
  const std::string& method = message.method;
  if (method == "turn/started") {
    auto n = decodeParams<codexTurnNotification>(params);
    if (!n) return;
    setActiveTurnID(n->Turn.ID);
    emit(protocol::MakeEvent(
             protocol::NewAgentStateEvent(sessionID_, "THINKING", "处理中", false, "", "", "")),
         runtimeMeta("active"));
  } else if (method == "turn/completed") {
    handleTurnCompleted(params);
  } else if (method == "item/started") {
    handleItemEvent(params, "running");
  } else if (method == "item/completed") {
    handleItemEvent(params, "done");
  } else if (method == "hook/started") {
    handleHookEvent(params, "running");
  } else if (method == "hook/completed") {
    handleHookEvent(params, "done");
  } else if (method == "turn/diff/updated") {
    if (auto n = decodeParams<codexTurnDiffNotification>(params))
      handleDiffUpdate(n->Scope.TurnID, n->Diff);
  } else if (method == "thread/tokenUsage/updated") {
    if (auto n = decodeParams<codexTokenUsageNotification>(params)) {
      handleTokenUsageUpdated(n->TokenUsage);
    }
  } else if (method == "rawResponseItem/completed") {
    handleRawResponseItemCompleted(params);
  } else if (method == "error") {
    handleErrorNotification(params);
  } else if (method == "thread/started") {
    if (auto n = decodeParams<codexThreadEnvelope>(params)) setThreadID(n->Thread.ID);
  } else if (method == "thread/status/changed") {
    auto n = decodeParams<codexThreadStatusNotification>(params);
    // A thread can report idle while a turn is still open; in that case turn/completed asks for
    // the prompt. If both ask, the sequence number in emitReadyPromptAfterReply lets just the
    // later request through.
    if (n && util::EqualFold(n->Status.Type, "idle") && !HasActiveTurn()) {
      emitReadyPromptAfterReply();
    }
  } else if (method == "item/agentMessage/delta") {
    handleAgentMessageDelta(params);
  } else if (method == "item/reasoning/summaryPartAdded") {
    handleReasoningSummaryPartAdded(params);
  } else if (method == "item/reasoning/summaryTextDelta") {
    handleReasoningSummaryDelta(params);
  }
}

// An error takes one of three ways: a log line when the server will retry, a failed compaction
// when it belongs to a compaction turn, or else an error event.
void codexAppSession::handleErrorNotification(const json::value& raw) {
  auto n = decodeParams<codexErrorNotification>(raw);
  if (!n) return;
  std::string msg(util::TrimSpace(n->Error.Message));
  if (n->WillRetry) {
    // A retried error is not final, so it goes out as stderr log text and leaves the compaction
    // state untouched.
    protocol::LogEvent ev = protocol::NewLogEvent(sessionID_, msg, "stderr");
    ev.Phase = "stderr";
    emit(protocol::MakeEvent(std::move(ev)), runtimeMeta("active"));
    return;
  }
  if (isCompactionTurn(n->Scope.TurnID)) {
    emitCompactionEvent("failed", "manual", msg);
    // Forgetting the turn keeps the turn/completed that may follow from reporting this compaction
    // a second time.
    clearCompactionTurnID(n->Scope.TurnID);
    return;
  }
  emit(protocol::MakeEvent(protocol::NewErrorEvent(
           sessionID_, msg, std::string(util::TrimSpace(n->Error.AdditionalDetails)))),
       runtimeMeta("active"));
}

// Closes a turn in a fixed order: leftover text, active turn, error, compaction result, then the
// ready prompt. The prompt comes last and is requested after failures too, so the user can go on
// typing.
void codexAppSession::handleTurnCompleted(const json::value& raw) {
  auto n = decodeParams<codexTurnNotification>(raw);
  if (!n) return;
  const std::string& turnID = n->Turn.ID;
  // Sends text still held back by the chunker; it must go out before the error or the prompt, or
  // the end of the reply would arrive after them.
  emitAssistantChunks(flushAssistantDelta(), turnID);
  clearActiveTurnID(turnID);
  if (n->Turn.Error && !util::TrimSpace(n->Turn.Error->Message).empty()) {
    std::string msg(util::TrimSpace(n->Turn.Error->Message));
    if (isCompactionTurn(turnID)) {
      ensureCompactionID(turnID);
      emitCompactionEvent("failed", "manual", msg);
      // Clearing the turn here makes the check below fail, so a failed compaction is not also
      // announced as completed.
      clearCompactionTurnID(turnID);
    } else {
      emit(protocol::MakeEvent(protocol::NewErrorEvent(
               sessionID_, msg, std::string(util::TrimSpace(n->Turn.Error->AdditionalDetails)))),
           runtimeMeta("active"));
    }
  }
  if (isCompactionTurn(turnID)) {
    ensureCompactionID(turnID);
    emitCompactionEvent("completed", "manual", "");
    clearCompactionTurnID(turnID);
  }
  emitReadyPromptAfterReply();
}

// Started items become step updates, except that a compaction first announces itself as loading.
// Of the finished ones, only compactions, agent messages and reasoning have an effect; the rest
// emit nothing.
void codexAppSession::handleItemEvent(const json::value& raw, std::string_view status) {
  auto n = decodeParams<codexItemNotification>(raw);
  if (!n) return;
  std::string kind = itemKind(n->Item);
  if (kind.empty()) return;
  if (kind == "contextCompaction") {
    handleCompactionItem(n->Item, n->Scope.TurnID, status);
    // Only the finished compaction stops here; a started one goes on and may also produce a step
    // update below.
    if (status == "done") return;
  }
  if (status == "done") {
    if (kind == "agentMessage") {
      std::string text = codexItemText(n->Item);
      if (!text.empty()) {
        emitAssistantCompletedText(text, n->Scope.TurnID);
      } else {
        // A message completed without text still ends the stream, so what the deltas left in the
        // buffer is sent now.
        emitAssistantChunks(flushAssistantDelta(), n->Scope.TurnID);
      }
    } else if (kind == "reasoning") {
      handleCompletedReasoningItem(n->Item, n->Scope.TurnID);
    }
    return;
  }
  codexStepSummary step = codexItemStepSummary(n->Item, status);
  // An empty label means the item has no step worth showing.
  if (step.label.empty()) return;
  emit(protocol::MakeEvent(
           protocol::NewStepUpdateEvent(sessionID_, step.label, "running", step.target, kind, "")),
       runtimeMeta("active"));
}

// Turns a compaction item into loading, completed or failed events. Setting the turn id at the
// start lets error and turn/completed recognise the compaction if the item itself never finishes.
void codexAppSession::handleCompactionItem(const json::value& item, std::string_view turnID,
                                           std::string_view status) {
  ensureCompactionID(turnID);
  if (status == "running") {
    if (!util::TrimSpace(turnID).empty()) setCompactionTurnID(turnID);
    emitCompactionEvent("loading", "manual", "");
    return;
  }
  if (status != "done") return;
  std::string message;
  const json::object& o = item.get_object();
  if (const json::value* m = o.if_contains("message"); m && m->is_string()) {
    message = std::string(util::TrimSpace(std::string_view(m->get_string())));
  }
  // The item's own message is preferred, with its general text as fallback; either is used only
  // when the compaction failed.
  if (message.empty()) message = codexItemText(item);
  std::string itemStatus;
  if (const json::value* s = o.if_contains("status"); s && s->is_string()) {
    itemStatus = util::ToLower(util::TrimSpace(std::string_view(s->get_string())));
  }
  // The status was lower-cased, so "Failed" matches as well; a missing or different status counts
  // as completed.
  if (itemStatus == "failed") {
    emitCompactionEvent("failed", "manual", message);
  } else {
    emitCompactionEvent("completed", "manual", "");
  }
  // Once the item has reported the result, the turn's own completion must not report it again.
  if (!util::TrimSpace(turnID).empty()) clearCompactionTurnID(turnID);
}

// The same reply can arrive here and through item/completed. Both paths end in
// emitAssistantCompletedText, which compares with what was already sent: if "Hi" went out from
// one, the other finds equal text and emits nothing.
void codexAppSession::handleRawResponseItemCompleted(const json::value& raw) {
  auto n = decodeParams<codexItemNotification>(raw);
  if (!n) return;
  if (itemKind(n->Item) == "reasoning") {
    handleCompletedReasoningItem(n->Item, n->Scope.TurnID);
    return;
  }
  std::string text = codexItemText(n->Item);
  if (!text.empty()) emitAssistantCompletedText(text, n->Scope.TurnID);
}

void codexAppSession::handleHookEvent(const json::value& raw, std::string_view status) {
  auto n = decodeParams<codexHookNotification>(raw);
  if (!n) return;
  protocol::RuntimeMeta meta = runtimeMeta("active");
  // Built from the run id alone, so the started and completed events of one hook carry the same
  // context.
  meta.ContextID = "codex-hook:" + std::string(util::TrimSpace(n->Run.ID));
  emit(protocol::MakeEvent(protocol::NewAIStatusEvent(
           sessionID_, status == "running", codexHookStatusLabel(n->Run.EventName, status),
           "running_hook", meta)),
       meta);
}

void codexAppSession::handleDiffUpdate(std::string_view turnID, std::string_view diff) {
  std::string trimmed(util::TrimSpace(diff));
  if (trimmed.empty()) return;
  {
    // Comparing and storing under one lock lets a repeated diff through once. Only the latest diff
    // is remembered, so A, B, A is emitted three times. The lock ends before the event is built
    // and sent.
    std::lock_guard lk(mu_);
    if (trimmed == lastDiff_) return;
    lastDiff_ = trimmed;
  }
  std::string path = codexDiffPath(trimmed);
  std::string title = path.empty() ? "Codex changes" : "Updating " + path;
  protocol::RuntimeMeta meta = runtimeMeta("active");
  meta.ContextID = "codex-turn:" + std::string(util::TrimSpace(turnID));
  meta.ContextTitle = title;
  // Without a recognised path the title is generic and TargetPath keeps whatever runtimeMeta gave
  // it.
  if (!path.empty()) meta.TargetPath = path;
  emit(protocol::MakeEvent(protocol::NewFileDiffEvent(sessionID_, path, title, trimmed,
                                                      codexGuessLangFromPath(path))),
       meta);
}

void codexAppSession::handleTokenUsageUpdated(const json::value& tokenUsage) {
  auto usage = codexContextWindowUsage(tokenUsage);
  // No usable figures means no event, so the last usage shown stays as it is.
  if (!usage) return;
  emit(protocol::MakeEvent(protocol::NewContextWindowUsageEvent(sessionID_, *usage)),
       runtimeMeta("active"));
}

// ---- assistant text

std::vector<std::string> codexAppSession::drainAssistantLocked(bool flushAll) {
  // The caller must hold mu_. The chunker sees the buffer together with the text flushed before
  // it, and returns the finished chunks and the remainder that stays buffered.
  codexDrainResult r = codexDrainAssistantChunks(assistantBuffer_, assistantLastFlushed_, flushAll);
  for (const auto& c : r.chunks) assistantLastFlushed_ += c;
  // A full flush ends the message, so the next one must start without the old text as context.
  if (flushAll) assistantLastFlushed_.clear();
  assistantBuffer_ = std::move(r.remaining);
  return std::move(r.chunks);
}

// Returns the chunks instead of emitting them, because emitAssistantChunk takes mu_ itself and
// must run after this lock is released.
std::vector<std::string> codexAppSession::appendAssistantDelta(std::string_view delta) {
  if (delta.empty()) return {};
  std::lock_guard lk(mu_);
  assistantBuffer_.append(delta);
  return drainAssistantLocked(false);
}

// Empties the buffer even where the text has no natural break; used when a turn or message ends.
std::vector<std::string> codexAppSession::flushAssistantDelta() {
  std::lock_guard lk(mu_);
  return drainAssistantLocked(true);
}

void codexAppSession::emitAssistantChunks(const std::vector<std::string>& chunks,
                                          std::string_view turnID) {
  for (const auto& c : chunks) emitAssistantChunk(c, turnID);
}

void codexAppSession::emitAssistantChunk(std::string_view text, std::string_view turnID) {
  // A blank chunk is neither sent nor added to assistantEmitted_, so that record holds only what
  // really went out.
  if (util::TrimSpace(text).empty()) return;
  std::string assistantTurn;
  {
    std::lock_guard lk(mu_);
    // This record is what emitAssistantCompletedText later subtracts from the full text, so text
    // sent by another route would be repeated.
    assistantEmitted_.append(text);
    assistantTurn = assistantTurnID_;
  }
  protocol::RuntimeMeta meta = runtimeMeta("active");
  std::string_view turn = util::TrimSpace(turnID);
  // The turn named by the notification wins, then the id runtimeMeta filled in, and last the
  // remembered assistant turn.
  if (!turn.empty()) {
    meta.ExecutionID = std::string(turn);
  } else if (util::TrimSpace(meta.ExecutionID).empty()) {
    meta.ExecutionID = std::string(util::TrimSpace(assistantTurn));
  }
  meta.Source = "codex/assistant";
  protocol::LogEvent ev = protocol::NewLogEvent(sessionID_, std::string(text), "stdout");
  ev.Phase = "stdout";
  emit(protocol::MakeEvent(std::move(ev)), meta);
}

// Sends just the part of a completed message that the deltas have not delivered. With "Hello wor"
// emitted and "Hello world" completed, the prefix matches and "ld" is sent.
void codexAppSession::emitAssistantCompletedText(std::string_view text, std::string_view turnID) {
  if (util::TrimSpace(text).empty()) return;
  std::string part;
  {
    std::lock_guard lk(mu_);
    std::string emitted = assistantEmitted_;
    // Buffered deltas are dropped, not flushed: the completed text contains them, and sending both
    // would show them twice.
    assistantBuffer_.clear();
    assistantLastFlushed_.clear();
    if (util::TrimSpace(emitted).empty()) {
      part = std::string(text);
    } else if (text == emitted ||
               codexAssistantDedupeText(text) == codexAssistantDedupeText(emitted)) {
      // Takes over the completed wording, which may differ from the streamed text in ways the
      // dedupe form ignores, so later comparisons start from the exact text.
      assistantEmitted_ = std::string(text);
      return;
    } else if (util::HasPrefix(text, emitted)) {
      part = std::string(text.substr(emitted.size()));
    } else if (auto rest = trimCodexCompletedPrefix(text, emitted)) {
      part = *rest;
    } else {
      // Text unrelated to what was sent is taken as a new message and goes out whole.
      part = std::string(text);
    }
  }
  if (util::TrimSpace(part).empty()) return;
  // Runs after the block above has released mu_, and appends the part to assistantEmitted_, which
  // makes the record whole again.
  emitAssistantChunk(part, turnID);
}

void codexAppSession::handleAgentMessageDelta(const json::value& raw) {
  auto n = decodeParams<codexAgentDeltaNotification>(raw);
  if (!n) return;
  emitAssistantChunks(appendAssistantDelta(n->Delta), n->Scope.TurnID);
}

// ---- reasoning summaries

codexReasoningSummaryState* codexAppSession::ensureReasoningSummaryState(std::string_view turnID,
                                                                         std::string_view itemID) {
  // Finds or creates the state for one reasoning item of one turn. A blank turn id falls back to
  // the active turn; if the turn or the item is still blank there is no key, and the caller gets
  // null.
  std::string turn(util::TrimSpace(turnID));
  std::lock_guard lk(mu_);
  if (turn.empty()) turn = std::string(util::TrimSpace(activeTurnID_));
  std::string item(util::TrimSpace(itemID));
  if (turn.empty() || item.empty()) return nullptr;
  std::string key = codexReasoningSummaryKey(turn, item);
  auto [it, inserted] = reasoningSummaries_.try_emplace(key);
  // Ids are filled in only for a new entry; an existing one keeps its parts and its last emitted
  // text.
  if (inserted) {
    it->second.turnID = turn;
    it->second.itemID = item;
  }
  // std::map keeps its elements in place; the state is touched only by the stdout task.
  return &it->second;
}

void codexAppSession::handleReasoningSummaryPartAdded(const json::value& raw) {
  auto n = decodeParams<codexReasoningSummaryNotification>(raw);
  if (!n) return;
  // Creates the part without emitting anything; text follows with the deltas.
  if (auto* state = ensureReasoningSummaryState(n->Scope.TurnID, n->ItemID)) {
    (void)state->ensurePart(n->SummaryIndex);
  }
}

void codexAppSession::handleReasoningSummaryDelta(const json::value& raw) {
  auto n = decodeParams<codexReasoningSummaryNotification>(raw);
  if (!n || n->Delta.empty()) return;
  auto* state = ensureReasoningSummaryState(n->Scope.TurnID, n->ItemID);
  // Nothing is sent when the state does not take the delta.
  if (!state || !state->appendDelta(n->SummaryIndex, n->Delta)) return;
  emitReasoningSummaryState(*state, false);
}

void codexAppSession::handleCompletedReasoningItem(const json::value& item,
                                                   std::string_view turnID) {
  std::string itemID;
  if (item.is_object()) {
    if (const json::value* id = item.get_object().if_contains("id"); id && id->is_string()) {
      itemID = std::string(util::TrimSpace(std::string_view(id->get_string())));
    }
  }
  // An item without an id is filed under its turn id, so its summary can still be keyed and shown.
  if (itemID.empty()) itemID = std::string(util::TrimSpace(turnID));
  std::string summary = codexReasoningSummaryText(item);
  if (util::TrimSpace(summary).empty()) return;
  auto* state = ensureReasoningSummaryState(turnID, itemID);
  if (!state) return;
  // The completed summary is stored before emitting, so the state's content reflects it when the
  // final comparison is made.
  state->setCompletedSummary(summary);
  emitReasoningSummaryState(*state, true);
}

// Emits the state's whole content, not the last delta, so a receiver can replace what it shows.
// Repeated content is held back.
void codexAppSession::emitReasoningSummaryState(codexReasoningSummaryState& state, bool completed) {
  std::string content = state.content();
  if (content.empty()) return;
  // The final summary is compared in its dedupe form, so a difference that form ignores causes no
  // second event; while streaming, the exact text must differ.
  if (completed) {
    if (!util::TrimSpace(state.lastEmitted).empty() &&
        codexAssistantDedupeText(content) == codexAssistantDedupeText(state.lastEmitted)) {
      return;
    }
  } else if (content == state.lastEmitted) {
    return;
  }
  state.lastEmitted = content;
  protocol::RuntimeMeta meta = runtimeMeta("active");
  std::string_view turn = util::TrimSpace(state.turnID);
  if (!turn.empty()) meta.ExecutionID = std::string(turn);
  meta.Engine = "codex";
  meta.Source = "codex/reasoning-summary";
  // The state's turn id is never blank, so this equals the key used in reasoningSummaries_, and
  // the updates of one item share a context.
  meta.ContextID = codexReasoningSummaryKey(meta.ExecutionID, state.itemID);
  meta.ContextTitle = "Codex reasoning summary";
  emit(protocol::MakeEvent(protocol::NewThinkingEvent(sessionID_, content)), meta);
}

// ---- the ready prompt

void codexAppSession::emitReadyPromptAfterReply() {
  // Schedules the prompt after a delay instead of sending it at once. Each call starts its own
  // timer, and only the newest may send: if calls 5 and 6 are both pending, timer 5 finds 6 in
  // readyPromptSeq_ and stops. The meta is captured now, so it describes the session at the time
  // of the request.
  protocol::RuntimeMeta meta = runtimeMeta("waiting_input");
  uint64_t seq;
  {
    std::lock_guard lk(mu_);
    seq = ++readyPromptSeq_;
  }
  util::ContextPtr ctx = runner_ ? runner_->commandContext() : nullptr;
  // Without a runner or its context, a background context takes its place, so the checks below
  // need no null test.
  if (!ctx) ctx = util::Background();
  if (ctx->Done()) return;
  util::TimerService& timers = timings_.timers ? *timings_.timers : util::TimerService::Shared();
  // The timer must not keep the session alive; if the session is gone when it fires, the callback
  // does nothing.
  std::weak_ptr<codexAppSession> weak = weak_from_this();
  // The id is known only after After returns; the callback finds it through this cell.
  auto idCell = std::make_shared<std::atomic<util::TimerService::TimerId>>(0);
  auto fire = [weak, seq, ctx, meta, idCell] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lk(self->mu_);
      // The id is removed before the sequence check, so superseded timers leave the set too.
      self->readyTimers_.erase(idCell->load());
      if (seq != self->readyPromptSeq_) return;
    }
    // Checked again because the command may have ended during the delay.
    if (ctx->Done()) return;
    // The runner is marked ready before the prompt goes out, so a quick answer to the prompt finds
    // it ready.
    if (self->runner_) self->runner_->markInteractiveReady();
    sendEvent(
        self->sink_,
        protocol::ApplyRuntimeMeta(
            protocol::MakeEvent(protocol::NewPromptRequestEvent(self->sessionID_, "", {})), meta));
  };
  // Held across starting the timer, storing its id and inserting it. The callback needs mu_ before
  // it reads the cell, so even a very short delay cannot make it erase id 0 and leave the real id
  // behind in readyTimers_.
  std::lock_guard lk(mu_);
  auto id = timers.After(timings_.readyPromptDelay, fire);
  idCell->store(id);
  readyTimers_.insert(id);
}

}  // namespace quarvel::engine
