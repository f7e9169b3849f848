/*
 * Writes a prompt as one double-quoted token and scans such a token back out of a command line.
 * The two switches mirror each other: an escape added to one side alone would break the round
 * trip.
 */
#include "data/skills/prompt_quoting.h"

#include "util/text.h"

namespace quarvel::data::skills {

std::string QuotePrompt(std::string_view prompt) {
  std::string out;
  out.reserve(prompt.size() + 2);
  out += '"';
  for (char c : prompt) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

std::string ExtractPrompt(std::string_view command) {
  const std::string_view text = util::TrimSpace(command);
  const size_t open = text.find('"');
  if (open == std::string_view::npos) return "";
  std::string out;
  for (size_t i = open + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') break;
    // A backslash at the very end has no partner and is kept, so text[++i] below stays in range.
    if (c != '\\' || i + 1 == text.size()) {
      out += c;
      continue;
    }
    const char next = text[++i];
    switch (next) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case 'n':
        out += '\n';
        break;
      default:
        out += c;
        out += next;
    }
  }
  return out;
}

}  // namespace quarvel::data::skills
