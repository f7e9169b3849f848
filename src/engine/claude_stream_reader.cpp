/*
 * Reads the stream line by line and turns each line into events for the sink. Read feeds
 * HandleLine, which decodes the line, reports session and usage changes that may come with any
 * type, and then hands the envelope to the handler for its type. What must last beyond one line,
 * such as the pending control request, collected catalog text and remembered assistant text, is
 * kept in ClaudeStreamState. The file diff tracker is told of a tool use in an assistant message
 * and asked for a diff when a later user message carries the result.
 */
#include "engine/claude_stream_reader.h"

#include <fmt/format.h>

#include <boost/json/value.hpp>

#include "engine/agent_markers.h"
#include "engine/claude_control.h"
#include "engine/command_line.h"
#include "engine/line_reader.h"
#include "engine/pty_helpers.h"
#include "logx/logx.h"
#include "platform/pipe.h"
#include "protocol/run_events.h"
#include "protocol/session_events.h"
#include "util/json.h"
#include "util/log_preview.h"
#include "util/quote.h"
#include "util/text.h"

namespace quarvel::engine {

namespace {

protocol::RuntimeMeta resumeMeta(const claudeStreamEnvelope& env) {
  protocol::RuntimeMeta m;
  m.ResumeSessionID = env.SessionID;
  return m;
}

protocol::LogEvent stdoutLog(const std::string& sessionID, std::string text) {
  auto ev = protocol::NewLogEvent(sessionID, std::move(text), "stdout");
  ev.Phase = "stdout";
  return ev;
}

// A new event with a run context. Its own context is still empty, so overlaying meta on it
// (ApplyRuntimeMeta) gives meta itself; it is set before the event is shared instead.
template <class R>
protocol::EventPtr stamped(R record, const protocol::RuntimeMeta& meta) {
  record.Base.Meta = meta;
  return protocol::MakeEvent(std::move(record));
}

}  // namespace

// Prefers Claude's own session ID, then ours, then "unknown". For session s1, third thinking text,
// first block, the ID reads "claude-thinking:s1:3:0:" followed by the UTC time. The sequence
// number and the block index keep two blocks apart even when their timestamps are equal.
std::string claudeThinkingContextID(std::string_view claudeSessionID, std::string_view sessionID,
                                    int64_t seq, size_t blockIndex, const util::Time& timestamp) {
  std::string id = firstNonEmptyString({claudeSessionID, sessionID});
  if (id.empty()) id = "unknown";
  return fmt::format("claude-thinking:{}:{}:{}:{}", id, seq, blockIndex,
                     timestamp.UTC().FormatRFC3339Nano());
}

// Without a session ID there is nothing to resume, so no prompt for further input is offered.
bool shouldEmitClaudeReadyPrompt(const claudeStreamEnvelope& env) {
  return !util::TrimSpace(env.SessionID).empty() &&
         !util::EqualFold(util::TrimSpace(env.Subtype), "error");
}

// Asked only about lines that failed to decode. Plain text and JSON without one of the four keys
// are let through for display; an object that has one of them is a protocol message and is hidden,
// as is a blank line. An array is parsed but not searched, so it is let through.
bool shouldSuppressClaudeRawLine(std::string_view line) {
  std::string_view t = util::TrimSpace(line);
  if (t.empty()) return true;
  if (t.front() != '{' && t.front() != '[') return false;
  auto v = util::json::Parse(t);
  if (!v || !v->is_object()) return false;
  const auto& o = v->get_object();
  for (const char* key : {"type", "message", "tool_use_result", "session_id"}) {
    if (o.contains(key)) return true;
  }
  return false;
}

ClaudeStreamReader::ClaudeStreamReader(ClaudeStreamState& state, FileDiffTracker& diffs,
                                       ClaudeStreamHooks hooks, std::string sessionID,
                                       EventSink sink)
    : state_(state),
      diffs_(diffs),
      hooks_(std::move(hooks)),
      sessionID_(std::move(sessionID)),
      sink_(std::move(sink)) {
  // Engine and catalog mode are taken once, at construction. A later change of the run does not
  // reach them, unlike handleControlRequest, which asks state_ for the run again.
  auto run = state_.Run();
  engine_ = run.Engine;
  catalogRun_ = util::TrimSpace(run.Meta.Source) == "catalog-authoring";
}

void ClaudeStreamReader::emit(const protocol::EventPtr& ev) {
  sendEvent(sink_, ev);
}

void ClaudeStreamReader::markInteractiveReady() {
  if (hooks_.MarkInteractiveReady) hooks_.MarkInteractiveReady();
}

// Returns an error only when the context is done, which ends the reading loop. A line that cannot
// be decoded still returns Ok, so one bad line does not stop the stream.
util::Status ClaudeStreamReader::HandleLine(const util::ContextPtr& ctx, std::string_view raw) {
  if (ctx && ctx->Done()) return util::ContextErr(ctx);
  // Called before the blank check, so even an empty line counts as output.
  if (hooks_.MarkOutputSeen) hooks_.MarkOutputSeen();
  std::string_view line = util::TrimSpace(raw);
  if (line.empty()) return util::Ok();
  // Comes before decoding, so engine_ready is announced even when the first line turns out not to
  // be JSON.
  if (state_.MarkFirstLine()) {
    emit(protocol::MakeEvent(
        protocol::NewRuntimePhaseEvent(sessionID_, "engine_ready", "engine", "")));
  }
  logx::Info("pty", "claude stream raw line: sessionID={} preview={}", sessionID_,
             util::Quote(ptyDebugPreview(line)));
  // The envelope is a member and is overwritten by each line. Its raw fields point into decoder_,
  // so handlers must finish with them, or copy their text, before they return.
  claudeStreamEnvelope& env = env_;
  if (auto st = decoder_.Decode(line, env); !st) {
    logx::Warn("pty",
               "claude stream json parse failed: sessionID={} reason=json_unmarshal_failed err={} "
               "preview={}",
               sessionID_, st.error().Message(), util::Quote(ptyDebugPreview(line)));
    if (!shouldSuppressClaudeRawLine(line)) {
      // The line may have failed precisely because of its bytes, so it is made valid UTF-8 before
      // it goes into an event.
      emit(protocol::MakeEvent(stdoutLog(sessionID_, util::ToValidUTF8(line))));
    }
    return util::Ok();
  }
  logx::Info("pty",
             "claude stream json parsed: sessionID={} type={} subtype={} requestID={} "
             "envelopeSessionID={} contentBlocks={}",
             sessionID_, env.Type, env.Subtype, util::Quote(env.RequestID),
             util::Quote(env.SessionID), env.Content.size());
  // Every decoded line is offered, whatever its type, and the event is sent only when state_
  // reports the ID as worth noting.
  if (state_.NoteSessionID(env.SessionID)) {
    emit(stamped(protocol::NewSessionStateEvent(sessionID_, "active", "AI 会话已续接"),
                 resumeMeta(env)));
  }
  emitContextWindowUsage(env);
  // Envelopes of any other type end here; their session ID and usage have already been handled
  // above.
  if (env.Type == "user") {
    handleUser(env);
  } else if (env.Type == "assistant") {
    handleAssistant(env);
  } else if (env.Type == "result") {
    handleResult(env);
  } else if (env.Type == "control_request") {
    handleControlRequest(line, env);
  }
  return util::Ok();
}

// The window size and the tokens used may arrive on different lines. Each line hands over what it
// has, and Observe decides when there is a pair to send.
void ClaudeStreamReader::emitContextWindowUsage(const claudeStreamEnvelope& env) {
  int64_t max = claudeContextWindowMaxTokens(env.ModelUsage.v);
  // -1 stands for a line without usage, which keeps it distinct from a count of 0.
  int64_t used = env.Usage.Present() ? claudeEffectiveUsageTokens(env.Usage.v, env.Type) : -1;
  auto pair = state_.Usage().Observe(max, used);
  if (!pair) return;
  protocol::RuntimeMeta meta;
  meta.Source = "claude/usage";
  meta.ResumeSessionID = env.SessionID;
  meta.Engine = "claude";
  emit(stamped(protocol::NewContextWindowUsageEvent(sessionID_, *pair), meta));
}

void ClaudeStreamReader::handleUser(const claudeStreamEnvelope& env) {
  for (const auto& block : env.Content) {
    // Only failed tool results matter in this loop. Successful ones are reported further down from
    // tool_use_result.
    if (block.Type != "tool_result" || !block.IsError) continue;
    std::string_view content = util::TrimSpace(block.Content);
    // An error text may itself be a runtime phase marker. It is then sent as that phase, with the
    // resume ID attached, instead of as a tool retry.
    auto marker = parseStructuredRuntimePhase(content);
    if (!marker.Phase.empty()) {
      emit(stamped(
          protocol::NewRuntimePhaseEvent(sessionID_, marker.Phase, marker.Kind, marker.Message),
          resumeMeta(env)));
      if (isInteractiveReadyPhase(marker.Phase)) markInteractiveReady();
    } else {
      emit(protocol::MakeEvent(
          protocol::NewStepUpdateEvent(sessionID_, "tool retry", "info", "", "", "")));
    }
  }
  auto result = parseClaudeToolUseResult(env.ToolUseResult.v);
  if (!result) return;
  // Kind is the step's message, and a result without one is shown as "tool completed".
  std::string msg = result->Kind.empty() ? "tool completed" : result->Kind;
  emit(protocol::MakeEvent(
      protocol::NewStepUpdateEvent(sessionID_, std::move(msg), "done", result->FilePath, "", "")));
  // Sent after the "done" step, so a diff follows the step that produced it. The tracker learned
  // of the tool earlier, through NoteToolUse in handleAssistant.
  diffs_.EmitFileDiffIfNeeded(sessionID_, result->FilePath, sink_);
}

// The payload may be spread over several texts, so each one is appended and the whole buffer is
// parsed again. Until that succeeds the buffer is kept and nothing is sent. Does nothing outside a
// catalog run.
void ClaudeStreamReader::tryEmitCatalogAuthoringResult(std::string_view text) {
  if (!catalogRun_ || util::TrimSpace(text).empty()) return;
  std::string buffer = state_.AppendCatalogText(text);
  auto payload = parseCatalogAuthoringPayload(buffer);
  if (!payload) return;
  auto trim = [](const std::string& s) { return std::string(util::TrimSpace(s)); };
  std::string_view kind = util::TrimSpace(payload->Kind);
  protocol::CatalogAuthoringResultEvent ev;
  // Every kind other than "skill" is handled as a memory item, so a new kind needs its own branch
  // here.
  if (kind == "skill") {
    protocol::SkillDefinition skill;
    skill.Name = trim(payload->Skill.Name);
    skill.Description = trim(payload->Skill.Description);
    skill.Prompt = trim(payload->Skill.Prompt);
    skill.TargetType = trim(payload->Skill.TargetType);
    skill.ResultView = trim(payload->Skill.ResultView);
    ev = protocol::NewCatalogAuthoringResultEvent(sessionID_, "skill", "", std::move(skill),
                                                  std::nullopt);
  } else {
    protocol::MemoryItem memory;
    memory.ID = trim(payload->Memory.ID);
    memory.Title = trim(payload->Memory.Title);
    memory.Content = trim(payload->Memory.Content);
    ev = protocol::NewCatalogAuthoringResultEvent(sessionID_, "memory", "", std::nullopt,
                                                  std::move(memory));
  }
  // Cleared after a success, so the next payload does not start with the text of this one.
  state_.ClearCatalogText();
  emit(stamped(std::move(ev), state_.Run().Meta));
}

void ClaudeStreamReader::handleAssistant(const claudeStreamEnvelope& env) {
  bool toolUse = false;
  for (size_t i = 0; i < env.Content.size(); ++i) {
    const auto& block = env.Content[i];
    // Sent once per message, whatever the type of its first block, and before that block's own
    // events. A message without content sends nothing.
    if (i == 0) {
      emit(protocol::MakeEvent(
          protocol::NewAgentStateEvent(sessionID_, "THINKING", "思考中", false, "", "", "")));
    }
    if (block.Type == "text") {
      std::string_view text = util::TrimSpace(block.Text);
      if (text.empty()) continue;
      // Runs before the marker check, so catalog text is collected whether or not this text is a
      // marker.
      tryEmitCatalogAuthoringResult(text);
      // handleResult later asks state_ whether the final text should still be sent, and this is
      // where state_ gets the assistant texts for that decision.
      state_.RememberAssistantText(text);
      auto marker = parseStructuredRuntimePhase(text);
      if (!marker.Phase.empty()) {
        emit(stamped(
            protocol::NewRuntimePhaseEvent(sessionID_, marker.Phase, marker.Kind, marker.Message),
            resumeMeta(env)));
      } else {
        protocol::RuntimeMeta meta;
        meta.Source = "claude/assistant";
        meta.ResumeSessionID = env.SessionID;
        meta.Engine = engine_;
        emit(stamped(stdoutLog(sessionID_, std::string(text)), meta));
      }
    } else if (block.Type == "thinking") {
      std::string_view text = util::TrimSpace(block.Text);
      if (text.empty()) continue;
      // Counts only non-empty thinking texts and runs on across messages, until Read starts again
      // at 0.
      ++thinkingSeq_;
      auto ev = protocol::NewThinkingEvent(sessionID_, std::string(text));
      protocol::RuntimeMeta meta;
      meta.ResumeSessionID = env.SessionID;
      meta.Engine = engine_;
      // The ID uses the event's own timestamp, so it must be built before ev is moved away.
      meta.ContextID =
          claudeThinkingContextID(env.SessionID, sessionID_, thinkingSeq_, i, ev.Base.Timestamp);
      emit(stamped(std::move(ev), meta));
    } else if (block.Type == "tool_use") {
      toolUse = true;
      std::string target = extractToolTarget(block.Name, block.Input.Text());
      logx::Info("pty", "claude assistant tool_use: sessionID={} tool={} target={}", sessionID_,
                 block.Name, util::Quote(target));
      // Noted while the tool is only announced, so the tracker knows the target before the result
      // line asks for a diff.
      diffs_.NoteToolUse(block.Name, target);
      emit(protocol::MakeEvent(protocol::NewAgentStateEvent(
          sessionID_, "RUNNING_TOOL", "调用工具: " + block.Name, false, "", "", "")));
      emit(protocol::MakeEvent(
          protocol::NewStepUpdateEvent(sessionID_, block.Name, "running", target, block.Name, "")));
    }
  }
  // Set for every assistant message, so one without a tool use also clears the flag left by an
  // earlier message.
  state_.SetToolUsePending(toolUse);
}

// Order matters to the receiver: the final text goes out first, then the prompt for new input,
// then the totals. Each of the three parts can be missing without affecting the others.
void ClaudeStreamReader::handleResult(const claudeStreamEnvelope& env) {
  std::string_view text = util::TrimSpace(env.Result);
  if (!text.empty()) {
    logx::Info("pty", "claude result text: sessionID={} preview={}", sessionID_,
               util::Quote(ptyDebugPreview(text)));
    tryEmitCatalogAuthoringResult(text);
    // The result can repeat what the assistant has already said, so state_ decides whether it is
    // sent. Catalog collection above does not depend on that answer.
    if (state_.ShouldEmitResultText(text)) {
      protocol::RuntimeMeta meta = resumeMeta(env);
      meta.Engine = engine_;
      emit(stamped(stdoutLog(sessionID_, std::string(text)), meta));
    }
  }
  if (shouldEmitClaudeReadyPrompt(env)) {
    markInteractiveReady();
    // The turn is over, so a control request still stored from it is dropped before the user is
    // asked for new input.
    state_.ClearPendingControl();
    protocol::RuntimeMeta meta = resumeMeta(env);
    meta.BlockingKind = "ready";
    emit(stamped(protocol::NewPromptRequestEvent(sessionID_, "等待输入", {}), meta));
  }
  // Turns alone do not trigger the summary; a duration or a cost above 0 is needed. 12340 ms, 3
  // turns and a cost of 0.05 give "耗时 12.3s · 3 轮 · $0.0500".
  if (env.DurationMs > 0 || env.TotalCost > 0) {
    protocol::ProgressEvent p;
    p.Base = protocol::NewBaseEvent("progress", sessionID_);
    p.Message = fmt::format("耗时 {:.1f}s · {} 轮 · ${:.4f}", double(env.DurationMs) / 1000.0,
                            env.NumTurns, env.TotalCost);
    p.Percent = 100;
    emit(protocol::MakeEvent(std::move(p)));
  }
}

// Stores the request, relays its text blocks, and then asks the user. The request and its options
// are stored before the prompt event goes out, because an answer may come as soon as the prompt is
// seen.
void ClaudeStreamReader::handleControlRequest(std::string_view line,
                                              const claudeStreamEnvelope& env) {
  std::string requestID(util::TrimSpace(env.RequestID));
  if (!requestID.empty()) {
    // The input is kept byte for byte, so an approval sends back exactly what was asked.
    std::string input;
    if (env.Request.Input.Present()) {
      input = std::string(findRawJSONMember(line, {"request", "input"}));
      // Falls back to the re-written value when the original text cannot be found in the line. A
      // null input is present and is stored as "null", whereas a missing one is stored as an empty
      // string.
      if (input.empty()) input = env.Request.Input.Text();
    }
    state_.SetPendingControl(requestID, std::move(input));
    logx::Info("pty", "cached control request: sessionID={} requestID={}", sessionID_,
               util::Quote(requestID));
  }
  std::string promptMessage = extractControlRequestPrompt(env);
  for (const auto& block : env.Content) {
    if (block.Type != "text") continue;
    std::string_view text = util::TrimSpace(block.Text);
    if (text.empty()) continue;
    auto marker = parseStructuredRuntimePhase(text);
    if (!marker.Phase.empty()) {
      emit(stamped(
          protocol::NewRuntimePhaseEvent(sessionID_, marker.Phase, marker.Kind, marker.Message),
          resumeMeta(env)));
      if (isInteractiveReadyPhase(marker.Phase)) markInteractiveReady();
    } else {
      protocol::RuntimeMeta meta = resumeMeta(env);
      meta.Engine = engine_;
      emit(stamped(stdoutLog(sessionID_, std::string(text)), meta));
    }
  }
  std::vector<std::string> choices = promptOptions(promptMessage);
  // Read afresh, so the prompt carries the command, directory and permission mode as they are now.
  auto run = state_.Run();
  protocol::RuntimeMeta meta = resumeMeta(env);
  meta.Command = run.Command;
  meta.CWD = run.CWD;
  meta.Engine = run.Engine;
  meta.PermissionMode = run.PermissionMode;
  // Only a prompt that reads like a permission question is marked as blocking on permission and
  // given the request ID. Others go out as ordinary prompts.
  if (looksLikePermissionPrompt(promptMessage, choices)) {
    meta.BlockingKind = "permission";
    meta.PermissionRequestID = requestID;
    // The subtype is compared in any case, as for the prompt text. A target is attached only when
    // one can be taken from the tool's input.
    if (util::EqualFold(util::TrimSpace(env.Request.Subtype), "can_use_tool")) {
      std::string target(util::TrimSpace(
          extractToolTarget(util::TrimSpace(env.Request.ToolName), env.Request.Input.Text())));
      if (!target.empty()) meta.TargetPath = target;
    }
  }
  // A response must name the request it answers, so a request without an ID is not put to the
  // user. Its text blocks have been relayed by then.
  if (requestID.empty()) return;
  markInteractiveReady();
  state_.SetPendingOptions(requestID, choices);
  auto ev = stamped(protocol::NewPromptRequestEvent(sessionID_, promptMessage, choices), meta);
  // Secrets are masked in the log line only; the event carries the full message.
  logx::Info("pty", "sending PromptRequestEvent: sessionID={} requestID={} message={}", sessionID_,
             requestID, util::Quote(util::RedactLogSecrets(promptMessage)));
  emit(ev);
}

// Blocks until the stream ends, the context is done or reading fails. Only a real read failure
// reaches the user as an error event; a clean end, a cancelled or expired context and a closed
// stream are merely logged.
void ClaudeStreamReader::Read(const util::ContextPtr& ctx, platform::Reader& reader) {
  thinkingSeq_ = 0;
  auto st = forEachLine(reader, [&](std::string_view line) { return HandleLine(ctx, line); });
  if (st) {
    logx::Info("pty", "claude stream reader finished cleanly: sessionID={}", sessionID_);
    return;
  }
  const util::Error& err = st.error();
  if (err.Is(util::kErrContextCanceled) || err.Is(util::kErrDeadlineExceeded)) {
    logx::Info("pty", "claude stream reader stopped by context cancel: sessionID={}", sessionID_);
    return;
  }
  std::string text = err.Message();
  // Some closed-file errors are recognised only by their wording, so the text is compared in lower
  // case besides the error kinds.
  std::string lower = util::ToLower(text);
  if (err.Is(platform::kErrClosed) || err.Is(util::kErrEOF) ||
      util::Contains(lower, "file already closed") || util::Contains(lower, "use of closed file")) {
    logx::Info("pty", "claude stream reader reached closed/EOF: sessionID={} err={}", sessionID_,
               text);
    return;
  }
  logx::Warn("pty", "claude stream reader failed: sessionID={} err={}", sessionID_, text);
  emit(protocol::MakeEvent(protocol::NewErrorEvent(sessionID_, "read claude stream: " + text, "")));
}

}  // namespace quarvel::engine
