#include "engine/ansi.h"

#include "engine/patterns.h"

namespace quarvel::engine {

bool hasIncompleteANSISuffix(std::string_view s) {
  if (s.empty() || s[0] != '\x1b') return false;
  if (s.size() == 1) return true;
  if (s[1] == '[') {
    for (size_t i = 2; i < s.size(); ++i) {
      auto c = static_cast<unsigned char>(s[i]);
      if (c < 0x20 || c > 0x3f) return false;
    }
    return true;
  }
  if (s[1] == ']') return s.find('\x07', 2) == std::string_view::npos;
  return false;
}

void splitANSITrailingCarry(std::string_view value, std::string_view* body,
                            std::string_view* carry) {
  size_t esc = value.rfind('\x1b');
  // An operating-system command ended by ESC \ whose read stops between the two bytes: the
  // ESC at the end belongs to the command, which is carried whole.
  if (esc != std::string_view::npos && esc + 1 == value.size() && esc > 0) {
    size_t start = value.rfind('\x1b', esc - 1);
    if (start != std::string_view::npos && value[start + 1] == ']' &&
        value.substr(start, esc - start).find('\x07') == std::string_view::npos)
      esc = start;
  }
  if (esc == std::string_view::npos || !hasIncompleteANSISuffix(value.substr(esc))) {
    *body = value;
    *carry = {};
    return;
  }
  *body = value.substr(0, esc);
  *carry = value.substr(esc);
}

std::string stripANSI(std::string_view text) {
  std::string out(text);
  RE2::GlobalReplace(&out, patterns().ansiPattern, "");
  return out;
}

StrippedChunk StripANSIChunk(std::string_view chunk, std::string_view carry) {
  std::string value;
  value.reserve(carry.size() + chunk.size());
  value.append(carry);
  value.append(chunk);
  if (value.empty()) return {};
  std::string_view body, rest;
  splitANSITrailingCarry(value, &body, &rest);
  if (rest.size() > kMaxANSICarryBytes) return {stripANSI(value), {}};
  return {stripANSI(body), std::string(rest)};
}

}  // namespace quarvel::engine
