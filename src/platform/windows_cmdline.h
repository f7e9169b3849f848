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
// The text after "cmd.exe /C" that runs program with args (passed as they stand): a program
// path with a blank or one of cmd's special characters is quoted, and the whole text then
// wrapped in one more pair of quotes, which cmd strips ("" "C:\a b\x.cmd" args "").
// A "%" in the path can still expand a variable: cmd has no quoting for it.
std::string CmdExeCommandText(std::string_view program, std::string_view args);

}  // namespace quarvel::platform
