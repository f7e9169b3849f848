#pragma once
// Text rules about agent command lines: which command an engine name stands for, whether a
// command line starts an agent, whether the enabled skill and memory blocks go ahead of typed
// text, and how a command line is rewritten for a chosen model and reasoning effort.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::gateway {

// The agent command of the first recognised engine name ("codex", "gemini", "claude"; trimmed,
// any case); "claude" when none is recognised.
std::string defaultAICommandFromEngine(std::initializer_list<std::string_view> values);
// The command's head names claude, codex or gemini.
bool isAISessionCommandLike(std::string_view command);
bool shouldInjectEnabledSkillsForInput(std::string_view command,
                                       std::initializer_list<std::string_view> engines);
// The command line with the model ("default": no model flag) and, for Codex, the reasoning
// effort applied. Codex lines are joined again with single spaces.
std::string applyAICommandPreferences(std::string_view command, std::string_view engine,
                                      std::string_view model, std::string_view reasoningEffort);
// The fields without each flag and its value ("flag value" or "flag=value").
std::vector<std::string> removeCommandFlagValue(const std::vector<std::string>& fields,
                                                std::initializer_list<std::string_view> flags);
std::vector<std::string> upsertCodexReasoningEffort(std::vector<std::string> fields,
                                                    std::string_view effort);
// The value quoted for a POSIX shell when it holds a special character; blank gives ''.
std::string shellQuote(std::string_view value);

}  // namespace quarvel::gateway
