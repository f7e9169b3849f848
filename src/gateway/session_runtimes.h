#pragma once
// Which agent a session runs, read from its runtime record: the three small tests the whole
// gateway uses (catalog pulls, session lists, resumes, decisions).

#include <string>
#include <string_view>

#include "data/records.h"

namespace quarvel::gateway {

// The first white-space separated word of the trimmed command, as written; empty without one.
std::string commandHead(std::string_view command);
// A Codex run: source "codex-native" or engine "codex" (trimmed, any case), else a command head
// (trimmed, lower-cased) "codex", "codex.exe", or ending in "/codex" or "\codex".
bool isCodexRuntime(const data::SessionRuntime& runtime);
// A Claude Code run likewise, with "claude-native", "claude", "claude.exe", "/claude", "\claude".
bool isClaudeRuntime(const data::SessionRuntime& runtime);

}  // namespace quarvel::gateway
