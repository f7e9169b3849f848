#pragma once
// The blocks put ahead of text typed to an AI agent: the session's enabled skills and its enabled
// memories. Each block says it overrides any block injected earlier in the conversation, so the
// agent always works from the session's current choice, also when that choice is to enable
// nothing.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "data/records.h"
#include "data/store.h"
#include "util/error.h"

namespace quarvel::data::skills {

inline constexpr std::string_view kEnabledSkillsMarker = "[Quarvel Enabled Skills]";
inline constexpr std::string_view kMemoryMarker = "[Quarvel Memory]";

// The enabled-skills block over the merged skills of the store (built-ins alone without one);
// empty when the session never saved a choice and enables nothing. A listing error is returned
// with no block.
util::Result<std::string> BuildEnabledSkillsPrefix(const std::shared_ptr<Store>& skillStore,
                                                   const SessionContext& sessionContext);
// The enabled-memories block: the enabled memories whose sync state is "synced"; empty when the
// session never saved a choice and enables no memory. A catalog read error is returned with no
// block.
util::Result<std::string> BuildEnabledMemoryPrefix(const std::shared_ptr<Store>& memoryStore,
                                                   const SessionContext& sessionContext);
// The non-blank prefixes (trimmed) joined by a blank line, then "\n\n[User Input]\n" and the
// input; the input unchanged when no prefix is left or it already holds either block marker.
std::string InjectConversationPrefixes(std::string_view input,
                                       const std::vector<std::string>& prefixes);

}  // namespace quarvel::data::skills
