/*
 * Recognises JSON objects that an agent prints as text and turns them into plain structs. The two
 * text parsers share one path: trim, a cheap brace test, a decode into a private record, a check
 * of the flag that marks the object as ours, then checks for blank fields. The private records tie
 * JSON keys to members through JsonFields, which keeps the decoding details out of the public
 * structs. Tool-use results arrive as parsed JSON values and so skip the text steps.
 */
#include "engine/agent_markers.h"

#include <boost/json/value.hpp>
#include <tuple>

#include "engine/pty_helpers.h"
#include "util/json.h"
#include "util/text.h"

namespace quarvel::engine {

namespace {

// Message and Msg are two spellings of the same field; both are decoded here and the choice
// between them is made afterwards.
struct markerRecord {
  bool QuarvelRuntimePhase = false;
  std::string Phase, Kind, Message, Msg;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = markerRecord;
    return std::tuple{Field("quarvelRuntimePhase", &R::QuarvelRuntimePhase),
                      Field("phase", &R::Phase), Field("kind", &R::Kind),
                      Field("message", &R::Message), Field("msg", &R::Msg)};
  }
};

struct skillRecord {
  std::string Name, Description, Prompt, TargetType, ResultView;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = skillRecord;
    return std::tuple{Field("name", &R::Name), Field("description", &R::Description),
                      Field("prompt", &R::Prompt), Field("targetType", &R::TargetType),
                      Field("resultView", &R::ResultView)};
  }
};
struct memoryRecord {
  std::string ID, Title, Content;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = memoryRecord;
    return std::tuple{Field("id", &R::ID), Field("title", &R::Title),
                      Field("content", &R::Content)};
  }
};
// The flag starts as false, so an object that lacks the key is turned down just like one that says
// false.
struct payloadRecord {
  bool QuarvelCatalogAuthoring = false;
  std::string Kind;
  skillRecord Skill;
  memoryRecord Memory;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = payloadRecord;
    return std::tuple{Field("quarvelCatalogAuthoring", &R::QuarvelCatalogAuthoring),
                      Field("kind", &R::Kind), Field("skill", &R::Skill),
                      Field("memory", &R::Memory)};
  }
};

struct toolUseResultRecord {
  std::string Type, FilePath;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = toolUseResultRecord;
    return std::tuple{Field("type", &R::Type), Field("filePath", &R::FilePath)};
  }
};

// Only an object can be a marker or a payload; anything else is rejected without parsing.
bool mayBeObject(std::string_view trimmed) {
  // This looks at the two end characters alone: "{oops}" passes and is left for the decoder to
  // reject.
  return !trimmed.empty() && trimmed.front() == '{' && trimmed.back() == '}';
}

}  // namespace

claudeRuntimePhase parseStructuredRuntimePhase(std::string_view text) {
  std::string_view t = util::TrimSpace(text);
  if (!mayBeObject(t)) return {};
  markerRecord m;
  // Decoding alone is not enough, since unknown keys are ignored and an unrelated object could
  // decode without error; the flag is what separates a marker from other JSON.
  if (!util::json::DecodeInto(t, m) || !m.QuarvelRuntimePhase) return {};
  claudeRuntimePhase out;
  out.Phase = std::string(util::TrimSpace(m.Phase));
  // Callers take an empty Phase to mean "no marker", so a blank phase must return before Kind and
  // Message are filled.
  if (out.Phase.empty()) return {};
  out.Kind = std::string(util::TrimSpace(m.Kind));
  out.Message = firstNonEmptyString({m.Message, m.Msg});
  return out;
}

bool isInteractiveReadyPhase(std::string_view phase) {
  return phase == "permission_blocked" || phase == "plan_requested" || phase == "plan_active" ||
         phase == "execute_active";
}

std::optional<claudeCatalogAuthoringPayload> parseCatalogAuthoringPayload(std::string_view text) {
  std::string_view t = util::TrimSpace(text);
  if (!mayBeObject(t)) return std::nullopt;
  payloadRecord p;
  if (!util::json::DecodeInto(t, p) || !p.QuarvelCatalogAuthoring) return std::nullopt;
  std::string_view kind = util::TrimSpace(p.Kind);
  if (kind == "skill") {
    if (util::TrimSpace(p.Skill.Name).empty() || util::TrimSpace(p.Skill.Prompt).empty())
      return std::nullopt;
  } else if (kind == "memory") {
    if (util::TrimSpace(p.Memory.Title).empty() || util::TrimSpace(p.Memory.Content).empty())
      return std::nullopt;
  } else {
    return std::nullopt;
  }
  claudeCatalogAuthoringPayload out;
  out.QuarvelCatalogAuthoring = true;
  // Trimming served the checks only. The values are copied as received, so a kind of " skill " is
  // returned with its spaces.
  out.Kind = p.Kind;
  out.Skill = {p.Skill.Name, p.Skill.Description, p.Skill.Prompt, p.Skill.TargetType,
               p.Skill.ResultView};
  // Both parts are copied whatever the kind, and only the part named by Kind has been checked for
  // blank fields.
  out.Memory = {p.Memory.ID, p.Memory.Title, p.Memory.Content};
  return out;
}

std::optional<claudeToolUseResult> parseClaudeToolUseResult(const boost::json::value* raw) {
  if (!raw) return std::nullopt;
  // Null takes the object path and gives a result with empty fields, which differs from the
  // nullopt returned for a missing value.
  if (raw->is_object() || raw->is_null()) {
    toolUseResultRecord r;
    if (util::json::FromValue(*raw, r)) {
      return claudeToolUseResult{std::string(util::TrimSpace(r.FilePath)),
                                 std::string(util::TrimSpace(r.Type))};
    }
    return std::nullopt;
  }
  if (raw->is_string()) {
    const auto& s = raw->get_string();
    std::string text = util::ToValidUTF8(std::string_view(s.data(), s.size()));
    return claudeToolUseResult{"", std::string(util::TrimSpace(text))};
  }
  return std::nullopt;
}

}  // namespace quarvel::engine
