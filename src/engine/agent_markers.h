#pragma once
// Structured values an agent prints inside its replies: runtime-phase markers, the skill or
// memory of a catalog-authoring run, and the file and kind of a tool-use result. Each is one JSON
// object decoded strictly (a key of the wrong type rejects it, unknown keys are ignored).

#include <boost/json/fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quarvel::engine {

// A runtime-phase marker: the whole text is {"quarvelRuntimePhase":true,"phase":...,"kind":...,
// "message"/"msg":...}.
struct claudeRuntimePhase {
  std::string Phase;    // trimmed; empty when the text is no marker
  std::string Kind;     // trimmed
  std::string Message;  // first non-blank of "message" and "msg", trimmed
};

// The text as a marker; an empty Phase means it is none (not JSON, flag not true, text around
// the object, blank phase).
claudeRuntimePhase parseStructuredRuntimePhase(std::string_view text);

// The phases after which the agent waits for the user: "permission_blocked", "plan_requested",
// "plan_active" and "execute_active".
bool isInteractiveReadyPhase(std::string_view phase);

struct claudeCatalogSkill {
  std::string Name;
  std::string Description;
  std::string Prompt;
  std::string TargetType;
  std::string ResultView;
};
struct claudeCatalogMemory {
  std::string ID;
  std::string Title;
  std::string Content;
};
struct claudeCatalogAuthoringPayload {
  bool QuarvelCatalogAuthoring = false;
  std::string Kind;
  claudeCatalogSkill Skill;
  claudeCatalogMemory Memory;
};

// The text as a catalog-authoring payload: flag true and, by the trimmed kind, a "skill" with a
// non-blank name and prompt or a "memory" with a non-blank title and content. nullopt otherwise.
std::optional<claudeCatalogAuthoringPayload> parseCatalogAuthoringPayload(std::string_view text);

struct claudeToolUseResult {
  std::string FilePath;  // trimmed
  std::string Kind;      // trimmed
};

// A "tool_use_result" value: an object gives its "filePath" and "type" (also when missing, and
// for null), a JSON string gives no path and the string as kind; anything else (nullptr
// included) gives nullopt.
std::optional<claudeToolUseResult> parseClaudeToolUseResult(const boost::json::value* raw);

}  // namespace quarvel::engine
