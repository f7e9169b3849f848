/*
 * Builds command lines by the quoting rules of the C runtime, and the differently quoted text that
 * cmd.exe expects. Backslashes are the delicate part: they are literal unless a run of them stands
 * before a quote.
 */
#include "platform/windows_cmdline.h"

namespace quarvel::platform {

std::string EscapeWindowsArg(std::string_view s) {
  if (s.empty()) return "\"\"";
  bool needsBackslash = false, hasSpace = false;
  for (char c : s) {
    if (c == '"' || c == '\\') needsBackslash = true;
    if (c == ' ' || c == '\t') hasSpace = true;
  }
  if (!needsBackslash && !hasSpace) return std::string(s);
  if (!needsBackslash) return "\"" + std::string(s) + "\"";
  std::string b;
  if (hasSpace) b.push_back('"');
  // Length of the run of backslashes directly before the current character.
  size_t slashes = 0;
  for (char c : s) {
    if (c == '\\') {
      ++slashes;
    } else if (c == '"') {
      // The run is already in b, so adding as many again plus one doubles it and escapes the
      // quote: a\"b becomes a\\\"b.
      b.append(slashes + 1, '\\');
      slashes = 0;
    } else {
      slashes = 0;
    }
    b.push_back(c);
  }
  if (hasSpace) {
    b.append(slashes, '\\');
    b.push_back('"');
  }
  return b;
}

std::string WindowsCommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string out = EscapeWindowsArg(program);
  for (const auto& a : args) {
    out.push_back(' ');
    out += EscapeWindowsArg(a);
  }
  return out;
}

std::string WindowsRawCommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string out = EscapeWindowsArg(program);
  for (const auto& a : args) {
    out.push_back(' ');
    out += a;
  }
  return out;
}

std::string CmdExeCommandText(std::string_view program, std::string_view args) {
  std::string text(program);
  if (program.find_first_of(" \t&()[]{}^=;!'+,`<>|@") == std::string_view::npos) {
    // Nothing here needs quoting: x.cmd with /q gives x.cmd /q.
    if (!args.empty()) text += " " + std::string(args);
    return text;
  }
  // With more than two quotes after /C, cmd removes the first and the last one and runs the
  // rest: the quoted program and its arguments.
  text = "\"\"" + text + "\"";
  if (!args.empty()) text += " " + std::string(args);
  return text + "\"";
}

}  // namespace quarvel::platform
