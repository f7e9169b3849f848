#pragma once
// The Windows command line of an argument list: each argument quoted so that the standard
// command-line parser of the C runtime (CommandLineToArgvW) gives it back unchanged.

#include <string>
#include <string_view>
#include <vector>

namespace quarvel::platform {

std::string EscapeWindowsArg(std::string_view arg);
// The program followed by its arguments, each escaped, joined by blanks.
std::string WindowsCommandLine(std::string_view program, const std::vector<std::string>& args);
// The program escaped, then the arguments as they stand, joined by blanks: for programs that
// parse their own command line (cmd.exe).
std::string WindowsRawCommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace quarvel::platform
