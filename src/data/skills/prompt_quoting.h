#pragma once
// The double-quoted form of a prompt inside a command line, and the prompt read back from one.
// This form only keeps the prompt together for ExtractPrompt; it is not a shell quoting: $(…),
// backticks and $VAR inside it still expand when a shell runs the line. Whoever runs a command
// line through a shell quotes the prompt by that shell's rules instead, or hands the prompt over
// as one argument or as input.

#include <string>
#include <string_view>

namespace quarvel::data::skills {

// "…" with every \ doubled, every " written \" and every line feed written \n.
std::string QuotePrompt(std::string_view prompt);

// The text of the first double-quoted part of the trimmed command, with \" \\ and \n read back
// (any other pair kept as both characters); up to the end when the closing quote is missing;
// empty without a double quote. ExtractPrompt(QuotePrompt(p)) == p.
std::string ExtractPrompt(std::string_view command);

}  // namespace quarvel::data::skills
