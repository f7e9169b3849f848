/*
 * Fills in the run events: each factory gets the common part from NewBaseEvent under a fixed type
 * name, then stores its arguments in the record. Records come back by value, so a caller can still
 * set members that have no parameter before passing them to MakeEvent. Execution log lines can
 * take a shorter path that builds the record straight inside the shared value. The type names
 * given here and the kKind constants of the structs are written separately and must be kept in
 * step.
 */
#include "protocol/run_events.h"

#include "protocol/event_holder.h"
#include "util/text.h"

namespace quarvel::protocol {

namespace {}  // namespace

// The initialisers must follow the declaration order of LogEvent. Phase and ExitCode are not
// named, so they keep their defaults, an empty string and no value.
LogEvent NewLogEvent(std::string sessionID, std::string message, std::string stream) {
  // Built in place: one log event per output line.
  return LogEvent{.Base = NewBaseEvent("log", std::move(sessionID)),
                  .Message = std::move(message),
                  .Stream = std::move(stream)};
}

LogEvent NewExecutionLogEvent(std::string sessionID, std::string executionID, std::string message,
                              std::string stream, std::string phase,
                              std::optional<int64_t> exitCode) {
  LogEvent e = NewLogEvent(std::move(sessionID), std::move(message), std::move(stream));
  // LogEvent has no execution member of its own, so the ID travels in the run context. This has to
  // follow NewLogEvent, which creates Base.
  e.Base.Meta.ExecutionID = std::move(executionID);
  e.Phase = std::move(phase);
  e.ExitCode = exitCode;
  return e;
}

EventPtr MakeExecutionLogEvent(std::string sessionID, std::string executionID, std::string message,
                               std::string stream, std::string phase,
                               std::optional<int64_t> exitCode) {
  // The lambda refers to this function's parameters and moves them out, so it must run once and
  // before the return; a second run would find moved-from strings.
  return detail::makeEventInPlace<LogEvent>([&] {
    return NewExecutionLogEvent(std::move(sessionID), std::move(executionID), std::move(message),
                                std::move(stream), std::move(phase), exitCode);
  });
}

// Code, TargetPath, Step and Command stay empty; a caller that knows them sets them on the
// returned record.
ErrorEvent NewErrorEvent(std::string sessionID, std::string message, std::string stack) {
  ErrorEvent e;
  e.Base = NewBaseEvent("error", std::move(sessionID));
  e.Message = std::move(message);
  e.Stack = std::move(stack);
  return e;
}

ErrorEvent NewErrorEventWithCode(std::string sessionID, std::string message, std::string stack,
                                 std::string code) {
  ErrorEvent e = NewErrorEvent(std::move(sessionID), std::move(message), std::move(stack));
  e.Code = std::move(code);
  return e;
}

ThinkingEvent NewThinkingEvent(std::string sessionID, std::string content) {
  ThinkingEvent e;
  e.Base = NewBaseEvent("thinking", std::move(sessionID));
  e.Content = std::move(content);
  return e;
}

StepUpdateEvent NewStepUpdateEvent(std::string sessionID, std::string message, std::string status,
                                   std::string target, std::string tool, std::string command) {
  StepUpdateEvent e;
  e.Base = NewBaseEvent("step_update", std::move(sessionID));
  e.Message = std::move(message);
  e.Status = std::move(status);
  e.Target = std::move(target);
  e.Tool = std::move(tool);
  e.Command = std::move(command);
  return e;
}

FileDiffEvent NewFileDiffEvent(std::string sessionID, std::string path, std::string title,
                               std::string diff, std::string lang) {
  FileDiffEvent e;
  e.Base = NewBaseEvent("file_diff", std::move(sessionID));
  e.Path = std::move(path);
  e.Title = std::move(title);
  e.Diff = std::move(diff);
  e.Lang = std::move(lang);
  return e;
}

PromptRequestEvent NewPromptRequestEvent(std::string sessionID, std::string message,
                                         std::vector<std::string> options) {
  PromptRequestEvent e;
  e.Base = NewBaseEvent("prompt_request", std::move(sessionID));
  e.Message = std::move(message);
  e.Options = std::move(options);
  return e;
}

AgentStateEvent NewAgentStateEvent(std::string sessionID, std::string state, std::string message,
                                   bool awaitInput, std::string command, std::string step,
                                   std::string tool) {
  AgentStateEvent e;
  e.Base = NewBaseEvent("agent_state", std::move(sessionID));
  e.State = std::move(state);
  e.Message = std::move(message);
  e.AwaitInput = awaitInput;
  e.Command = std::move(command);
  e.Step = std::move(step);
  e.Tool = std::move(tool);
  return e;
}

AIStatusEvent NewAIStatusEvent(std::string sessionID, bool visible, std::string label,
                               std::string phase, const RuntimeMeta& meta) {
  AIStatusEvent e;
  e.Base = NewBaseEvent("ai_status", std::move(sessionID));
  // Runs after Base is assigned, because that assignment would overwrite the context. The merge
  // starts from an empty RuntimeMeta, so whatever Meta NewBaseEvent left is replaced, not combined
  // with meta.
  e.Base.Meta = MergeRuntimeMeta(RuntimeMeta{}, meta);
  e.Visible = visible;
  e.Label = std::move(label);
  e.Phase = std::move(phase);
  return e;
}

// Takes no run context, unlike NewAIStatusEvent: a caller that has one sets Base.Meta on the
// result.
RuntimePhaseEvent NewRuntimePhaseEvent(std::string sessionID, std::string phase, std::string kind,
                                       std::string message) {
  RuntimePhaseEvent e;
  e.Base = NewBaseEvent("runtime_phase", std::move(sessionID));
  e.Phase = std::move(phase);
  e.Kind = std::move(kind);
  e.Message = std::move(message);
  return e;
}

CompactionEvent NewCompactionEvent(std::string sessionID, std::string_view contextID,
                                   std::string_view status, std::string_view trigger,
                                   std::string_view message) {
  CompactionEvent e;
  e.Base = NewBaseEvent("compaction", std::move(sessionID));
  // The trimmed copies own their text, so the views need to stay valid only during this call. For
  // example, a status of " done " is stored as "done". The ID goes into the event's own ContextID;
  // Base.Meta is not touched.
  e.ContextID = util::TrimSpaceCopy(contextID);
  e.Status = util::TrimSpaceCopy(status);
  e.Trigger = util::TrimSpaceCopy(trigger);
  e.Message = util::TrimSpaceCopy(message);
  return e;
}

ContextWindowUsageEvent NewContextWindowUsageEvent(std::string sessionID,
                                                   ContextWindowUsage usage) {
  ContextWindowUsageEvent e;
  e.Base = NewBaseEvent("context_window_usage", std::move(sessionID));
  // Normalising here covers each caller of this factory; a ContextWindowUsageEvent filled by hand
  // skips the step.
  e.Usage = NormalizeContextWindowUsage(usage);
  return e;
}

CompactResultEvent NewCompactResultEvent(std::string sessionID, bool accepted,
                                         std::string_view errText) {
  CompactResultEvent e;
  e.Base = NewBaseEvent("compact_result", std::move(sessionID));
  // The flag is stored as given and is not derived from errText; a text of only spaces ends up
  // empty.
  e.Accepted = accepted;
  e.Error = util::TrimSpaceCopy(errText);
  return e;
}

PermissionAutoAppliedEvent NewPermissionAutoAppliedEvent(std::string sessionID, std::string ruleID,
                                                         std::string scope, std::string summary,
                                                         std::string message) {
  PermissionAutoAppliedEvent e;
  e.Base = NewBaseEvent("permission_auto_applied", std::move(sessionID));
  e.RuleID = std::move(ruleID);
  e.Scope = std::move(scope);
  e.Summary = std::move(summary);
  e.Message = std::move(message);
  return e;
}

// message comes before the two optionals here, although Message is the last member of the struct.
// domain is not checked against which of the optionals is set.
CatalogAuthoringResultEvent NewCatalogAuthoringResultEvent(std::string sessionID,
                                                           std::string domain, std::string message,
                                                           std::optional<SkillDefinition> skill,
                                                           std::optional<MemoryItem> memory) {
  CatalogAuthoringResultEvent e;
  e.Base = NewBaseEvent("catalog_authoring_result", std::move(sessionID));
  e.Domain = std::move(domain);
  e.Message = std::move(message);
  e.Skill = std::move(skill);
  e.Memory = std::move(memory);
  return e;
}

// These match the extern template declarations in the header one for one. A new event type needs a
// line in both places: with the header line alone, other files rely on a definition that nobody
// emits, and linking can fail. ProgressEvent and InteractionRequestEvent are listed too, although
// no factory above builds them.
template EventPtr MakeEvent<LogEvent>(LogEvent);
template EventPtr MakeEvent<ErrorEvent>(ErrorEvent);
template EventPtr MakeEvent<ThinkingEvent>(ThinkingEvent);
template EventPtr MakeEvent<StepUpdateEvent>(StepUpdateEvent);
template EventPtr MakeEvent<FileDiffEvent>(FileDiffEvent);
template EventPtr MakeEvent<ProgressEvent>(ProgressEvent);
template EventPtr MakeEvent<PromptRequestEvent>(PromptRequestEvent);
template EventPtr MakeEvent<InteractionRequestEvent>(InteractionRequestEvent);
template EventPtr MakeEvent<AgentStateEvent>(AgentStateEvent);
template EventPtr MakeEvent<AIStatusEvent>(AIStatusEvent);
template EventPtr MakeEvent<RuntimePhaseEvent>(RuntimePhaseEvent);
template EventPtr MakeEvent<CompactionEvent>(CompactionEvent);
template EventPtr MakeEvent<ContextWindowUsageEvent>(ContextWindowUsageEvent);
template EventPtr MakeEvent<CompactResultEvent>(CompactResultEvent);
template EventPtr MakeEvent<PermissionAutoAppliedEvent>(PermissionAutoAppliedEvent);
template EventPtr MakeEvent<CatalogAuthoringResultEvent>(CatalogAuthoringResultEvent);

}  // namespace quarvel::protocol
