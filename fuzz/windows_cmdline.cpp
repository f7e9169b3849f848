// The Windows command line of an argument list: split back by the rules of the C runtime's
// parser (CommandLineToArgvW), it gives the program and every argument unchanged. The input's
// NUL bytes separate the arguments; the program is a fixed path with a blank in it.
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "platform/windows_cmdline.h"

namespace {

// The C runtime's split of a command line: the program up to the first blank (or between
// quotes, taken literally), then arguments where 2n backslashes before a quote give n and the
// quote toggles quoting, 2n+1 give n and a literal quote, "" inside quotes gives a quote, and
// other backslashes are literal.
std::vector<std::string> splitWindowsCommandLine(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  std::string program;
  if (i < s.size() && s[i] == '"') {
    ++i;
    while (i < s.size() && s[i] != '"') program.push_back(s[i++]);
    if (i < s.size()) ++i;
  } else {
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') program.push_back(s[i++]);
  }
  out.push_back(program);
  for (;;) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i >= s.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < s.size()) {
      char c = s[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        size_t n = 0;
        while (i < s.size() && s[i] == '\\') ++n, ++i;
        if (i < s.size() && s[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg.push_back('"');
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < s.size() && s[i + 1] == '"') {
          arg.push_back('"');
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg.push_back(c);
      ++i;
    }
    out.push_back(arg);
  }
  return out;
}

std::string show(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& a : v) s += "[" + a + "]";
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = quarvel::fuzz::Text(data, size);
  std::vector<std::string> args;
  if (!text.empty()) {
    size_t start = 0;
    for (;;) {
      size_t end = text.find('\0', start);
      args.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  const std::string program = "C:\\Program Files\\tool\\tool.exe";
  const std::string line = quarvel::platform::WindowsCommandLine(program, args);
  std::vector<std::string> want{program};
  want.insert(want.end(), args.begin(), args.end());
  auto got = splitWindowsCommandLine(line);
  if (got != want) quarvel::fuzz::Broken(__FILE__, __LINE__, "the command line splits back", show(want), line + " -> " + show(got));
  return 0;
}
