#pragma once
// The blocks put ahead of text typed to an agent: the session's enabled skills and its enabled
// memories, so the agent always works from the session's current choice (also when that choice
// is to enable nothing).

#include <string>
#include <string_view>
#include <vector>

#include "data/records.h"
#include "data/store.h"
#include "util/context.h"
#include "util/error.h"

namespace quarvel::gateway {

// The enabled-skills block; empty when the session never saved a choice and enables nothing.
// The skills are those of the stored skill catalog (a store without one: names only).
util::Result<std::string> BuildEnabledSkillsPrefix(data::Store* store, const util::ContextPtr& ctx,
                                                   const data::SessionContext& sessionContext);
// The enabled-memories block: the enabled items of the memory catalog that are synced.
util::Result<std::string> BuildEnabledMemoryPrefix(data::Store* store, const util::ContextPtr& ctx,
                                                   const data::SessionContext& sessionContext);
// The non-blank prefixes, then "[User Input]" and the input; the input unchanged when no prefix
// is left or it already holds a block.
std::string InjectConversationPrefixes(std::string_view input,
                                       const std::vector<std::string>& prefixes);
// A Codex run: source "codex-native", engine "codex" (any case), or a command whose head names
// codex.
bool isCodexRuntime(const data::SessionRuntime& runtime);
// A Claude Code run likewise: source "claude-native", engine "claude" or a command naming claude.
bool isClaudeRuntime(const data::SessionRuntime& runtime);

}  // namespace quarvel::gateway
