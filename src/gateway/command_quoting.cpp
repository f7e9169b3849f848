/*
 * Quotes text as one argument for a POSIX shell, PowerShell or cmd, and reads the first quoted
 * word of a command line back. QuoteForCommandShell picks one writer per shell, and each doubles
 * or escapes what would end its quotes. ExtractPrompt scans with the same shell's sequences and
 * also takes backslash escapes in double quotes. Nothing is kept between calls.
 */
#include "gateway/command_quoting.h"

#include <algorithm>

#include "util/text.h"

namespace quarvel::gateway {

namespace {

// PowerShell also ends a single-quoted string at these.
constexpr std::string_view kTypographicQuotes[] = {"\u2018", "\u2019", "\u201A", "\u201B"};

std::string quotePosix(std::string_view text) {
  // A quote closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
  return "'" + util::ReplaceAll(text, "'", "'\\''") + "'";
}

std::string quotePowerShell(std::string_view text) {
  std::string s(text);
  s = util::ReplaceAll(s, "'", "''");
  for (std::string_view q : kTypographicQuotes) {
    s = util::ReplaceAll(s, q, std::string(q) + std::string(q));
  }
  return "'" + s + "'";
}

// The C runtime's argument parser reads 2n backslashes before a quote as n; cmd itself reads
// %NAME% inside quotes, so each % stands outside them behind cmd's escape character.
std::string quoteCmd(std::string_view text) {
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : text) {
    if (c == '\\') {
      ++backslashes;
      out += c;
      continue;
    }
    if (c == '"') {
      // The run is already in out once, so adding it again doubles it: a\"b becomes "a\\""b".
      out.append(backslashes, '\\');
      out += "\"\"";
    } else if (c == '%') {
      // The quote that closes the string before ^% also follows the run, so the run is doubled
      // here too.
      out.append(backslashes, '\\');
      out += "\"^%\"";
    } else if (c == '\n' || c == '\r') {
      out += ' ';
    } else {
      out += c;
    }
    backslashes = 0;
  }
  out.append(backslashes, '\\');
  return out + "\"";
}

// The typographic single quote that starts rest twice over, or empty.
std::string_view doubledTypographicQuote(std::string_view rest) {
  for (std::string_view q : kTypographicQuotes) {
    if (rest.starts_with(std::string(q) + std::string(q))) return q;
  }
  return {};
}

}  // namespace

std::string QuoteForCommandShell(CommandShell shell, std::string_view text) {
  switch (shell) {
    case CommandShell::PowerShell:
      return quotePowerShell(text);
    case CommandShell::Cmd:
      return quoteCmd(text);
    case CommandShell::Posix:
      break;
  }
  return quotePosix(text);
}

std::string ExtractPrompt(std::string_view command, CommandShell shell) {
  const std::string_view text = util::TrimSpace(command);
  // The first quote of either kind opens the word and decides which branch below reads it.
  const size_t open = text.find_first_of("\"'");
  if (open == std::string_view::npos) return "";
  const bool single = text[open] == '\'';
  auto at = [&](size_t i, std::string_view s) { return text.substr(i, s.size()) == s; };
  std::string out;
  size_t i = open + 1;
  while (i < text.size()) {
    const char c = text[i];
    if (single) {
      if (shell == CommandShell::PowerShell) {
        if (auto q = doubledTypographicQuote(text.substr(i)); !q.empty()) {
          out += q;
          i += 2 * q.size();
          continue;
        }
      }
      if (c != '\'') {
        out += c;
        ++i;
      } else if (shell == CommandShell::Posix && at(i, "'\\''")) {
        // The four characters '\'' stand for one quote, and reading goes on behind them.
        out += '\'';
        i += 4;
      } else if (shell == CommandShell::PowerShell && at(i, "''")) {
        out += '\'';
        i += 2;
      } else {
        break;
      }
      continue;
    }
    // A backslash that ends the text has no partner and is copied as it is.
    if (c == '\\' && i + 1 < text.size()) {
      const char n = text[i + 1];
      if (n == '"' || n == '\\') {
        out += n;
      } else if (n == 'n') {
        out += '\n';
      } else {
        out += c;
        out += n;
      }
      i += 2;
    } else if (c != '"') {
      out += c;
      ++i;
    } else if (shell == CommandShell::Cmd && at(i, "\"\"")) {
      out += '"';
      i += 2;
    } else if (shell == CommandShell::Cmd && at(i, "\"^%\"")) {
      out += '%';
      i += 4;
    } else {
      break;
    }
  }
  // Text without a closing quote gives what was collected up to its end.
  return out;
}

}  // namespace quarvel::gateway
