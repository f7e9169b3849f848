#pragma once
// One line of a Claude Code transcript as the readers see it: the keys they read, checked for
// their JSON types, and the text of its message.

#include <optional>
#include <string>
#include <string_view>

namespace quarvel::data::claudesync {

struct transcriptLine {
  std::string Type;
  std::string SessionID;
  std::string CWD;
  std::string Timestamp;
  std::string UUID;
  // With texts asked for: the user text of a "user" line, the assistant text of an "assistant"
  // line (types compared trimmed); empty otherwise.
  std::string Text;
};

// The line decoded, or nullopt when it is not a JSON object whose known keys have their types
// (strings, or null for absent).
std::optional<transcriptLine> decodeTranscriptLine(std::string_view line, bool withText);

}  // namespace quarvel::data::claudesync
