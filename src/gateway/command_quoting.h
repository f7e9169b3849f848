#pragma once
// Text placed into a command line that a shell runs: quoted by the rules of that shell, so that
// what the user wrote (a commit message, a skill's prompt) reaches the program as one argument
// and nothing in it ($(…), backticks, $VAR, %VAR%) expands; and read back again.

#include <string>
#include <string_view>

#include "session/command_shell.h"

namespace quarvel::gateway {

// The session decides which shell runs the command text.
using session::CommandShell;

// One argument word for that shell:
//   Posix       'text' with each ' written as '\''
//   PowerShell  'text' with each single quote (also ‘ ’ ‚ ‛) doubled
//   Cmd         "text" with " doubled, backslashes before a quote doubled, each % written
//               outside the quotes as ^% and line breaks as blanks (cmd ends a command at one)
std::string QuoteForCommandShell(CommandShell shell, std::string_view text);

// The text of the first quoted word of a command line, or empty without a quote. Reads the
// shell's own form (above) and the double-quoted form with backslash escapes ("a \"b\"\n").
std::string ExtractPrompt(std::string_view command, CommandShell shell);

}  // namespace quarvel::gateway
