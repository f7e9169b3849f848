#pragma once
// Reading agent command lines: which agent a command starts, and the ids, flags and prompts in
// its words. Commands are split at white space; quotes are not interpreted.

#include <string>
#include <string_view>
#include <vector>

namespace quarvel::engine {

// The first word names Claude Code: "claude", "claude.exe", "claude.cmd" or "claude.ps1", or a
// path ending in "/claude" or "\claude" (compared in lower case).
bool isClaudeCommandName(std::string_view command);
// The same rule with "codex".
bool isCodexCommandName(std::string_view command);
// Claude Code, Codex or Gemini (the same rule with "gemini").
bool isAICommandName(std::string_view command);
inline bool shouldUseClaudeStreamJSON(std::string_view command) {
  return isClaudeCommandName(command);
}
inline bool shouldUseCodexAppServer(std::string_view command) {
  return isCodexCommandName(command);
}
// A Claude command with a word "--resume" followed by another word, and no word "--print"/"-p".
bool shouldUseClaudeResumeInteractive(std::string_view command);

// An agent session id that may reach a command line: [A-Za-z0-9][A-Za-z0-9._-]*. Any other id
// (shell syntax, or one that would read as an option) is treated as absent.
bool isValidAgentSessionID(std::string_view id);
// The id when it is valid, else empty.
std::string validAgentSessionID(std::string_view id);

// "codex resume <id>" gives <id>; else the word after the first "--resume" that has one; only
// a valid agent session id is returned, else empty.
std::string extractResumeArg(std::string_view command);
// The word after the first "--session-id" that has one, when it is a valid agent session id.
std::string extractClaudeSessionIDArg(std::string_view command);
// The text after "codex" (and after "resume <id>") without the -c/-m/--config/--resume/--model
// pairs: the first turn's prompt.
std::string extractCodexInitialPrompt(std::string_view command);
std::string extractCodexModelFlag(std::string_view command);
std::string extractCodexReasoningEffortFlag(std::string_view command);
// A "key=value" token whose key matches (case-insensitive) gives the value without surrounding
// quotes; found only when that value is not empty.
bool extractCodexConfigOverride(std::string_view token, std::string_view key, std::string* value);

// The command followed by " --permission-mode <mode>" unless the mode, trimmed, is not one of
// the permission modes (empty included) or the command already names a permission mode.
std::string appendPermissionModeToCommand(std::string_view command, std::string_view mode);

// The answer options of a prompt found in plain text output: y/n, yes/no, or none.
std::vector<std::string> promptOptions(std::string_view text);
// Whether a prompt asks for a permission: a permission word in the message, or options that
// are all yes/no-like answers.
bool looksLikePermissionPrompt(std::string_view message, const std::vector<std::string>& options);
// What to type for a decision on a text prompt with these options.
std::string resolveTextPermissionDecisionToken(std::string_view decision,
                                               const std::vector<std::string>& options);

}  // namespace quarvel::engine
