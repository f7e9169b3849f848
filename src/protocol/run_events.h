/*
 * Defines one plain record per event type and ties it to its JSON form. A record holds the common
 * part in Base and its own data beside it; kKind gives the type as a compile-time constant, and
 * JsonFields() returns a tuple that pairs member pointers with JSON keys. The usual path is a New
 * function, optional changes to the returned value, then MakeEvent for a shared EventPtr. A member
 * left out of JsonFields() would still take part in equality but not in the JSON, so both have to
 * be extended together.
 */
#pragma once
// Events of an agent or command run: output, errors, reasoning, tool steps, file changes,
// progress, prompts, agent state and busy indicator, phases, compaction, context-window usage,
// permission rules applied, and skills or memories written by the agent.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "protocol/event.h"
#include "protocol/records.h"

namespace quarvel::protocol {

// "log": one line or chunk of output, or the "started"/"finished" mark of an execution.
struct LogEvent {
  // Static, so it takes no space in the record and is ignored by operator==. Generic code can read
  // the kind from the type alone, without an event at hand.
  static constexpr EventKind kKind = EventKind::kLog;
  Event Base{};
  std::string Message{};
  std::string Stream{};
  std::string Phase{};
  // An optional keeps a real exit code of 0 apart from no exit code: passing 0 gives a set value,
  // passing std::nullopt leaves it unset.
  std::optional<int64_t> ExitCode{};

  // Compares Base as well as the event's own members, so two events with the same text but a
  // different Base are unequal.
  bool operator==(const LogEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = LogEvent;
    // The base fields are embedded beside the event's own keys instead of being nested under a
    // key. msg lacks kOmitEmpty, so a blank output line still carries its msg key with an empty
    // string.
    return std::tuple{
        Embed(&R::Base), Field("msg", &R::Message), Field("stream", &R::Stream, kOmitEmpty),
        Field("phase", &R::Phase, kOmitEmpty), Field("exitCode", &R::ExitCode, kOmitEmpty)};
  }
};

// "error": a failure reported to the client. Its own targetPath and command hide the run
// context's.
struct ErrorEvent {
  static constexpr EventKind kKind = EventKind::kError;
  Event Base{};
  std::string Message{};
  std::string Stack{};
  std::string Code{};
  std::string TargetPath{};
  std::string Step{};
  std::string Command{};

  bool operator==(const ErrorEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = ErrorEvent;
    // Of the event's own keys only msg is unconditional; a reader must accept that stack, code,
    // targetPath, step and command can be absent.
    return std::tuple{Embed(&R::Base),
                      Field("msg", &R::Message),
                      Field("stack", &R::Stack, kOmitEmpty),
                      Field("code", &R::Code, kOmitEmpty),
                      Field("targetPath", &R::TargetPath, kOmitEmpty),
                      Field("step", &R::Step, kOmitEmpty),
                      Field("command", &R::Command, kOmitEmpty)};
  }
};

// "thinking": reasoning text of the agent.
struct ThinkingEvent {
  static constexpr EventKind kKind = EventKind::kThinking;
  Event Base{};
  std::string Content{};

  bool operator==(const ThinkingEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = ThinkingEvent;
    // content is written even when it is empty, so a reader can count on the key.
    return std::tuple{Embed(&R::Base), Field("content", &R::Content)};
  }
};

// "step_update": a tool step. Its own target and command hide the run context's.
struct StepUpdateEvent {
  static constexpr EventKind kKind = EventKind::kStepUpdate;
  Event Base{};
  std::string Message{};
  std::string Status{};
  std::string Target{};
  std::string Tool{};
  std::string Command{};

  bool operator==(const StepUpdateEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = StepUpdateEvent;
    // Each of the event's own keys may be left out, msg too. An update with only Status set writes
    // the base fields and status, nothing else.
    return std::tuple{Embed(&R::Base),
                      Field("msg", &R::Message, kOmitEmpty),
                      Field("status", &R::Status, kOmitEmpty),
                      Field("target", &R::Target, kOmitEmpty),
                      Field("tool", &R::Tool, kOmitEmpty),
                      Field("command", &R::Command, kOmitEmpty)};
  }
};

// "file_diff": a change of one file as a unified diff.
struct FileDiffEvent {
  static constexpr EventKind kKind = EventKind::kFileDiff;
  Event Base{};
  std::string Path{};
  std::string Title{};
  std::string Diff{};
  std::string Lang{};

  bool operator==(const FileDiffEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = FileDiffEvent;
    // An empty Diff drops the diff key, and the same holds for the other three, so readers must
    // treat a missing key as empty text.
    return std::tuple{Embed(&R::Base), Field("path", &R::Path, kOmitEmpty),
                      Field("title", &R::Title, kOmitEmpty), Field("diff", &R::Diff, kOmitEmpty),
                      Field("lang", &R::Lang, kOmitEmpty)};
  }
};

// "progress": progress of the agent; built from NewBaseEvent("progress", ...) directly.
struct ProgressEvent {
  static constexpr EventKind kKind = EventKind::kProgress;
  Event Base{};
  std::string Message{};
  // Stored and written as it is: no range is enforced here, so the code that sets it has to keep
  // to the scale its reader expects.
  int64_t Percent = 0;

  bool operator==(const ProgressEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = ProgressEvent;
    // percent has no kOmitEmpty, so a value of 0 still appears in the JSON. With it, progress at 0
    // would look the same as progress without a figure.
    return std::tuple{Embed(&R::Base), Field("msg", &R::Message, kOmitEmpty),
                      Field("percent", &R::Percent)};
  }
};

// "prompt_request": the agent waits for an answer, a reply or a permission decision.
struct PromptRequestEvent {
  static constexpr EventKind kKind = EventKind::kPromptRequest;
  Event Base{};
  std::string Message{};
  // An empty list drops the options key, so a reader gets a missing key, not an empty array, for a
  // prompt without choices.
  std::vector<std::string> Options{};

  bool operator==(const PromptRequestEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = PromptRequestEvent;
    return std::tuple{Embed(&R::Base), Field("msg", &R::Message, kOmitEmpty),
                      Field("options", &R::Options, kOmitEmpty)};
  }
};

// "interaction_request": a structured question with buttons; built from NewBaseEvent directly.
// Its own context, target, execution, group, resume and permission-mode keys hide the run
// context's.
struct InteractionRequestEvent {
  static constexpr EventKind kKind = EventKind::kInteractionRequest;
  Event Base{};
  // A free text sent as kind; it is unrelated to the constant kKind, which is not part of
  // JsonFields().
  std::string Kind{};
  std::string Title{};
  std::string Message{};
  std::vector<std::string> Options{};
  // Independent of Options: both lists are written when both are filled, and nothing here ties
  // their lengths or entries together.
  std::vector<InteractionAction> Actions{};
  std::string ContextID{};
  std::string ContextTitle{};
  std::string TargetPath{};
  // Distinct from Base.Meta.ExecutionID, the member that NewExecutionLogEvent sets. Code that
  // reads the run context does not see a value stored only here.
  std::string ExecutionID{};
  std::string GroupID{};
  std::string GroupTitle{};
  std::string ResumeSessionID{};
  std::string PermissionMode{};
  std::string InputLabel{};
  std::string InputPlaceholder{};

  bool operator==(const InteractionRequestEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = InteractionRequestEvent;
    // All of the event's own keys are optional in the JSON. Before adding one, check its name
    // against the base fields, because an equal name hides the base value.
    return std::tuple{Embed(&R::Base),
                      Field("kind", &R::Kind, kOmitEmpty),
                      Field("title", &R::Title, kOmitEmpty),
                      Field("msg", &R::Message, kOmitEmpty),
                      Field("options", &R::Options, kOmitEmpty),
                      Field("actions", &R::Actions, kOmitEmpty),
                      Field("contextId", &R::ContextID, kOmitEmpty),
                      Field("contextTitle", &R::ContextTitle, kOmitEmpty),
                      Field("targetPath", &R::TargetPath, kOmitEmpty),
                      Field("executionId", &R::ExecutionID, kOmitEmpty),
                      Field("groupId", &R::GroupID, kOmitEmpty),
                      Field("groupTitle", &R::GroupTitle, kOmitEmpty),
                      Field("resumeSessionId", &R::ResumeSessionID, kOmitEmpty),
                      Field("permissionMode", &R::PermissionMode, kOmitEmpty),
                      Field("inputLabel", &R::InputLabel, kOmitEmpty),
                      Field("inputPlaceholder", &R::InputPlaceholder, kOmitEmpty)};
  }
};

// "agent_state": the agent's state as the session controller sees it. Its own command hides
// the run context's.
struct AgentStateEvent {
  static constexpr EventKind kKind = EventKind::kAgentState;
  Event Base{};
  std::string State{};
  std::string Message{};
  bool AwaitInput = false;
  std::string Command{};
  std::string Step{};
  std::string Tool{};

  bool operator==(const AgentStateEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = AgentStateEvent;
    // state is written even when empty. awaitInput has kOmitEmpty, under which false counts as
    // empty, so a reader takes a missing awaitInput as false.
    return std::tuple{Embed(&R::Base),
                      Field("state", &R::State),
                      Field("msg", &R::Message, kOmitEmpty),
                      Field("awaitInput", &R::AwaitInput, kOmitEmpty),
                      Field("command", &R::Command, kOmitEmpty),
                      Field("step", &R::Step, kOmitEmpty),
                      Field("tool", &R::Tool, kOmitEmpty)};
  }
};

// "ai_status": the assistant's busy indicator. Carries a run context.
struct AIStatusEvent {
  static constexpr EventKind kKind = EventKind::kAIStatus;
  Event Base{};
  // Written even when false, unlike AwaitInput in AgentStateEvent, so an event that hides the
  // indicator says so outright.
  bool Visible = false;
  std::string Label{};
  std::string Phase{};

  // Returns a copy, so changing the result leaves the event as it was; to change the context,
  // write to Base.Meta. NewAIStatusEvent fills it from its meta argument.
  RuntimeMeta GetRuntimeMeta() const { return Base.Meta; }
  bool operator==(const AIStatusEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = AIStatusEvent;
    return std::tuple{Embed(&R::Base), Field("visible", &R::Visible),
                      Field("label", &R::Label, kOmitEmpty), Field("phase", &R::Phase, kOmitEmpty)};
  }
};

// "runtime_phase": a phase change of an agent run. Carries a run context.
struct RuntimePhaseEvent {
  static constexpr EventKind kKind = EventKind::kRuntimePhase;
  Event Base{};
  std::string Phase{};
  std::string Kind{};
  std::string Message{};

  RuntimeMeta GetRuntimeMeta() const { return Base.Meta; }
  bool operator==(const RuntimePhaseEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = RuntimePhaseEvent;
    // phase is written even when empty, whereas LogEvent and AIStatusEvent leave out an empty
    // phase.
    return std::tuple{Embed(&R::Base), Field("phase", &R::Phase),
                      Field("kind", &R::Kind, kOmitEmpty), Field("msg", &R::Message, kOmitEmpty)};
  }
};

// "compaction": the agent compacts its context. Carries a run context; its own contextId
// hides the run context's.
struct CompactionEvent {
  static constexpr EventKind kKind = EventKind::kCompaction;
  Event Base{};
  std::string ContextID{};
  std::string Status{};
  std::string Trigger{};
  std::string Message{};

  // Reads only Base.Meta. NewCompactionEvent stores its ID in the event's own ContextID, so a
  // caller that wants it in the returned context has to set Base.Meta as well.
  RuntimeMeta GetRuntimeMeta() const { return Base.Meta; }
  bool operator==(const CompactionEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = CompactionEvent;
    // The four own keys are dropped when empty. That includes texts of only spaces if the event
    // came from NewCompactionEvent, which trims them first.
    return std::tuple{Embed(&R::Base), Field("contextId", &R::ContextID, kOmitEmpty),
                      Field("status", &R::Status, kOmitEmpty),
                      Field("trigger", &R::Trigger, kOmitEmpty),
                      Field("msg", &R::Message, kOmitEmpty)};
  }
};

// "context_window_usage": tokens used and limit of the agent's context window. Carries a run
// context.
struct ContextWindowUsageEvent {
  static constexpr EventKind kKind = EventKind::kContextWindowUsage;
  Event Base{};
  ContextWindowUsage Usage{};

  RuntimeMeta GetRuntimeMeta() const { return Base.Meta; }
  bool operator==(const ContextWindowUsageEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = ContextWindowUsageEvent;
    // The usage data sits under its own usage key, not at the top level, so its field names cannot
    // clash with those of the base. The key is written even for a default record.
    return std::tuple{Embed(&R::Base), Field("usage", &R::Usage)};
  }
};

// "compact_result": the answer to a compact request. Not stamped.
struct CompactResultEvent {
  static constexpr EventKind kKind = EventKind::kCompactResult;
  Event Base{};
  bool Accepted = false;
  std::string Error{};

  bool operator==(const CompactResultEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = CompactResultEvent;
    // accepted is written for false too, so a refusal is explicit, while error appears only with
    // text. NewCompactResultEvent called with false and two spaces gives accepted false and no
    // error key.
    return std::tuple{Embed(&R::Base), Field("accepted", &R::Accepted),
                      Field("error", &R::Error, kOmitEmpty)};
  }
};

// "permission_auto_applied": a stored permission rule answered a prompt.
struct PermissionAutoAppliedEvent {
  static constexpr EventKind kKind = EventKind::kPermissionAutoApplied;
  Event Base{};
  std::string RuleID{};
  std::string Scope{};
  std::string Summary{};
  std::string Message{};

  bool operator==(const PermissionAutoAppliedEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = PermissionAutoAppliedEvent;
    // Any of these keys can be absent, ruleId included, so a reader must not depend on finding the
    // rule.
    return std::tuple{Embed(&R::Base), Field("ruleId", &R::RuleID, kOmitEmpty),
                      Field("scope", &R::Scope, kOmitEmpty),
                      Field("summary", &R::Summary, kOmitEmpty),
                      Field("msg", &R::Message, kOmitEmpty)};
  }
};

// "catalog_authoring_result": a skill or memory that the agent wrote.
struct CatalogAuthoringResultEvent {
  static constexpr EventKind kKind = EventKind::kCatalogAuthoringResult;
  Event Base{};
  std::string Domain{};
  // Skill and Memory are separate optionals, not a variant, so the type permits one, both or
  // neither; check each before reading it.
  std::optional<SkillDefinition> Skill{};
  std::optional<MemoryItem> Memory{};
  std::string Message{};

  bool operator==(const CatalogAuthoringResultEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = CatalogAuthoringResultEvent;
    // An unset optional drops its key: a result that holds only a memory has a memory key and no
    // skill key.
    return std::tuple{Embed(&R::Base), Field("domain", &R::Domain, kOmitEmpty),
                      Field("skill", &R::Skill, kOmitEmpty),
                      Field("memory", &R::Memory, kOmitEmpty),
                      Field("msg", &R::Message, kOmitEmpty)};
  }
};

// The strings are taken by value and moved on, so a caller that passes a temporary or uses
// std::move avoids a copy.
LogEvent NewLogEvent(std::string sessionID, std::string message, std::string stream);
// An execution's output or mark; executionID goes into the run context. exitCode is given only
// for the "finished" mark.
LogEvent NewExecutionLogEvent(std::string sessionID, std::string executionID, std::string message,
                              std::string stream, std::string phase,
                              std::optional<int64_t> exitCode);
// NewExecutionLogEvent as a shared value, built in place: the way to make one log event per
// line of output without copying the record.
EventPtr MakeExecutionLogEvent(std::string sessionID, std::string executionID, std::string message,
                               std::string stream, std::string phase,
                               std::optional<int64_t> exitCode);
ErrorEvent NewErrorEvent(std::string sessionID, std::string message, std::string stack);
// Adds Code to what NewErrorEvent builds; with an empty code the JSON has no code key, just as
// without this form.
ErrorEvent NewErrorEventWithCode(std::string sessionID, std::string message, std::string stack,
                                 std::string code);
ThinkingEvent NewThinkingEvent(std::string sessionID, std::string content);
// The five texts after sessionID share one type, so swapped arguments still compile; check their
// order at each call.
StepUpdateEvent NewStepUpdateEvent(std::string sessionID, std::string message, std::string status,
                                   std::string target, std::string tool, std::string command);
FileDiffEvent NewFileDiffEvent(std::string sessionID, std::string path, std::string title,
                               std::string diff, std::string lang);
PromptRequestEvent NewPromptRequestEvent(std::string sessionID, std::string message,
                                         std::vector<std::string> options);
// command, step and tool go into the event's own members, not into the run context.
AgentStateEvent NewAgentStateEvent(std::string sessionID, std::string state, std::string message,
                                   bool awaitInput, std::string command, std::string step,
                                   std::string tool);
// The run context is meta.
AIStatusEvent NewAIStatusEvent(std::string sessionID, bool visible, std::string label,
                               std::string phase, const RuntimeMeta& meta);
RuntimePhaseEvent NewRuntimePhaseEvent(std::string sessionID, std::string phase, std::string kind,
                                       std::string message);
// The four texts are trimmed.
CompactionEvent NewCompactionEvent(std::string sessionID, std::string_view contextID,
                                   std::string_view status, std::string_view trigger,
                                   std::string_view message);
// usage is normalised.
ContextWindowUsageEvent NewContextWindowUsageEvent(std::string sessionID, ContextWindowUsage usage);
// errText is trimmed.
CompactResultEvent NewCompactResultEvent(std::string sessionID, bool accepted,
                                         std::string_view errText);
PermissionAutoAppliedEvent NewPermissionAutoAppliedEvent(std::string sessionID, std::string ruleID,
                                                         std::string scope, std::string summary,
                                                         std::string message);
// Pass std::nullopt for whichever of skill and memory does not apply, so that its key is left out.
CatalogAuthoringResultEvent NewCatalogAuthoringResultEvent(std::string sessionID,
                                                           std::string domain, std::string message,
                                                           std::optional<SkillDefinition> skill,
                                                           std::optional<MemoryItem> memory);

// These keep including files from emitting their own copies of MakeEvent; run_events.cpp holds the
// instantiations they link against.
extern template EventPtr MakeEvent<LogEvent>(LogEvent);
extern template EventPtr MakeEvent<ErrorEvent>(ErrorEvent);
extern template EventPtr MakeEvent<ThinkingEvent>(ThinkingEvent);
extern template EventPtr MakeEvent<StepUpdateEvent>(StepUpdateEvent);
extern template EventPtr MakeEvent<FileDiffEvent>(FileDiffEvent);
extern template EventPtr MakeEvent<ProgressEvent>(ProgressEvent);
extern template EventPtr MakeEvent<PromptRequestEvent>(PromptRequestEvent);
extern template EventPtr MakeEvent<InteractionRequestEvent>(InteractionRequestEvent);
extern template EventPtr MakeEvent<AgentStateEvent>(AgentStateEvent);
extern template EventPtr MakeEvent<AIStatusEvent>(AIStatusEvent);
extern template EventPtr MakeEvent<RuntimePhaseEvent>(RuntimePhaseEvent);
extern template EventPtr MakeEvent<CompactionEvent>(CompactionEvent);
extern template EventPtr MakeEvent<ContextWindowUsageEvent>(ContextWindowUsageEvent);
extern template EventPtr MakeEvent<CompactResultEvent>(CompactResultEvent);
extern template EventPtr MakeEvent<PermissionAutoAppliedEvent>(PermissionAutoAppliedEvent);
extern template EventPtr MakeEvent<CatalogAuthoringResultEvent>(CatalogAuthoringResultEvent);

}  // namespace quarvel::protocol
