#pragma once
// One line of a Claude Code transcript as the readers see it: the keys they read, checked for
// their JSON types, and the texts taken from its message.

#include <boost/json/value.hpp>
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
  // The line's `message`, null when absent.
  boost::json::value Message;
};

// The line decoded, or nullopt when it is not a JSON object whose known keys have their types
// (strings, or null for absent).
std::optional<transcriptLine> decodeTranscriptLine(std::string_view line);

std::string userMessageText(const boost::json::value& message);
std::string assistantMessageText(const boost::json::value& message);

}  // namespace quarvel::data::claudesync
