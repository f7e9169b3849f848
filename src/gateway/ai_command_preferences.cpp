/*
 * Rewrites agent command lines as lists of whitespace-separated words. applyAICommandPreferences
 * fills in a blank command, settles the engine and then branches: Codex lines are edited word by
 * word and joined again, Claude lines mostly keep their text and get a flag appended, and other
 * lines come back trimmed. The helpers take and return plain values and share no state.
 */
#include "gateway/ai_command_preferences.h"

#include "gateway/native_bridge.h"
#include "projection/command_rules.h"
#include "util/text.h"

namespace quarvel::gateway {

namespace {

std::vector<std::string> fieldsOf(std::string_view s) {
  std::vector<std::string> out;
  for (auto f : util::Fields(s)) out.emplace_back(f);
  return out;
}

std::string joinFields(const std::vector<std::string>& fields) {
  return util::Join(fields, " ");
}

bool isDefaultModel(std::string_view model) {
  return util::EqualFold(model, "default");
}

// The first match in line order is changed and the search ends there: "codex -m old --model=x"
// with "gpt-5" gives "codex -m gpt-5 --model=x".
std::vector<std::string> upsertCodexModel(std::vector<std::string> parts,
                                          const std::string& model) {
  for (size_t i = 0; i < parts.size(); ++i) {
    for (std::string_view flag : {std::string_view("-m"), std::string_view("--model")}) {
      if (parts[i] == flag) {
        // A flag that is the last word has no value to replace, so the model is added after it.
        if (i + 1 < parts.size()) {
          parts[i + 1] = model;
        } else {
          parts.push_back(model);
        }
        return parts;
      }
      const std::string withEquals = std::string(flag) + "=";
      if (util::HasPrefix(parts[i], withEquals)) {
        parts[i] = withEquals + model;
        return parts;
      }
    }
  }
  parts.emplace_back("-m");
  parts.push_back(model);
  return parts;
}

}  // namespace

std::string defaultAICommandFromEngine(std::initializer_list<std::string_view> values) {
  for (auto v : values) {
    const std::string name = util::ToLower(util::TrimSpace(v));
    if (name == "codex" || name == "gemini" || name == "claude") return name;
  }
  return "claude";
}

bool isAISessionCommandLike(std::string_view command) {
  return projection::isAICommand(command);
}

bool shouldInjectEnabledSkillsForInput(std::string_view command,
                                       std::initializer_list<std::string_view> engines) {
  // The command decides first; the engine names matter only if it is not an agent command, as with
  // "bash" and " Claude ".
  if (isAISessionCommandLike(command)) return true;
  for (auto e : engines) {
    const std::string name = util::ToLower(util::TrimSpace(e));
    if (name == "codex" || name == "claude" || name == "gemini") return true;
  }
  return false;
}

// Removes every occurrence, not just the first. Flags are compared with their case, so "-M"
// survives the removal of "-m".
std::vector<std::string> removeCommandFlagValue(const std::vector<std::string>& fields,
                                                std::initializer_list<std::string_view> flags) {
  if (fields.empty()) return fields;
  std::vector<std::string> out;
  out.reserve(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    bool drop = false, dropNext = false;
    for (auto flag : flags) {
      if (fields[i] == flag) {
        drop = dropNext = true;
        break;
      }
      if (util::HasPrefix(fields[i], std::string(flag) + "=")) {
        drop = true;
        break;
      }
    }
    if (!drop) {
      out.push_back(fields[i]);
    } else if (dropNext) {
      // Skips the flag's value. If the flag was the last word, this just moves the index past the
      // end and the loop stops.
      ++i;
    }
  }
  return out;
}

std::vector<std::string> upsertCodexReasoningEffort(std::vector<std::string> fields,
                                                    std::string_view effort) {
  constexpr std::string_view kSetting = "model_reasoning_effort=";
  const std::string configValue = std::string(kSetting) + std::string(effort);
  for (size_t i = 0; i < fields.size(); ++i) {
    const std::string lower = util::ToLower(fields[i]);
    // A "--config" that carries another setting is passed over and kept.
    if (fields[i] == "--config" && i + 1 < fields.size() &&
        util::Contains(util::ToLower(fields[i + 1]), kSetting)) {
      fields[i + 1] = configValue;
      return fields;
    }
    // Must come before the looser test below, which also matches this word and would replace it
    // whole, losing the "--config=" part.
    if (util::HasPrefix(lower, "--config=model_reasoning_effort=")) {
      fields[i] = "--config=" + configValue;
      return fields;
    }
    // Catches the setting anywhere in a word, so "x.model_reasoning_effort=1" is replaced
    // entirely.
    if (util::Contains(lower, kSetting)) {
      fields[i] = configValue;
      return fields;
    }
  }
  fields.emplace_back("--config");
  fields.push_back(configValue);
  return fields;
}

std::string shellQuote(std::string_view raw) {
  const std::string_view value = util::TrimSpace(raw);
  if (value.empty()) return "''";
  constexpr std::string_view kSpecial = " \t\n'\"\\$`!#&;|<>*?()[]{}";
  if (value.find_first_of(kSpecial) == std::string_view::npos) return std::string(value);
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one is
      // added and quoting starts again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string applyAICommandPreferences(std::string_view command, std::string_view engine,
                                      std::string_view rawModel, std::string_view reasoningEffort) {
  std::string trimmed(util::TrimSpace(command));
  if (trimmed.empty()) trimmed = defaultAICommandFromEngine({engine});
  // A given engine wins over the command; the command's first word decides only when the engine is
  // empty.
  const std::string normalizedEngine =
      util::ToLower(firstNonEmptyString({engine, projection::commandHead(trimmed)}));
  const std::vector<std::string> fields = fieldsOf(trimmed);
  const std::string lower = util::ToLower(trimmed);
  const std::string model(util::TrimSpace(rawModel));

  if (normalizedEngine == "codex") {
    std::vector<std::string> parts = fields;
    if (isDefaultModel(model)) {
      // "default" is not passed on as a model name; the flags are taken out instead.
      parts = removeCommandFlagValue(parts, {"-m", "--model"});
    } else if (!model.empty()) {
      parts = upsertCodexModel(std::move(parts), model);
    }
    const std::string effort = util::ToLower(util::TrimSpace(reasoningEffort));
    if (!effort.empty()) parts = upsertCodexReasoningEffort(std::move(parts), effort);
    return joinFields(parts);
  }
  if (normalizedEngine == "claude") {
    // This path rebuilds the line from its words, so repeated spaces shrink to one.
    if (isDefaultModel(model)) return joinFields(removeCommandFlagValue(fields, {"-m", "--model"}));
    // A model already in the line wins over the chosen one. The spaces around the flag keep longer
    // words that merely contain it from matching.
    if (!model.empty() && !util::Contains(lower, " --model ") && !util::Contains(lower, " -m ")) {
      // Quoted because a name such as "my model" would otherwise split into two arguments.
      return trimmed + " --model " + shellQuote(model);
    }
    return trimmed;
  }
  return trimmed;
}

}  // namespace quarvel::gateway
