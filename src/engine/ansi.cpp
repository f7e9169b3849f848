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

namespace {

// Whether carry, an unfinished sequence as StripANSIChunk leaves it, is still unfinished with
// chunk after it, judged from carry's first two bytes and chunk alone. False when that needs a
// look at the whole text: the carry is a lone ESC or ends in one (ESC \\ split by a read), or the
// chunk holds an ESC.
bool staysUnfinished(std::string_view carry, std::string_view chunk) {
  if (carry.size() < 2 || carry.back() == '\x1b' || chunk.find('\x1b') != std::string_view::npos)
    return false;
  if (carry[1] == '[') {
    for (char ch : chunk) {
      auto c = static_cast<unsigned char>(ch);
      if (c < 0x20 || c > 0x3f) return false;
    }
    return true;
  }
  return carry[1] == ']' && chunk.find('\x07') == std::string_view::npos;
}

}  // namespace

std::string StripANSIChunk(std::string_view chunk, std::string& carry) {
  if (staysUnfinished(carry, chunk)) {
    if (carry.size() + chunk.size() <= kMaxANSICarryBytes) {
      carry.append(chunk);
      return {};
    }
    std::string value = std::move(carry);
    carry.clear();
    value.append(chunk);
    return stripANSI(value);
  }
  std::string value;
  value.reserve(carry.size() + chunk.size());
  value.append(carry);
  value.append(chunk);
  carry.clear();
  if (value.empty()) return {};
  std::string_view body, rest;
  splitANSITrailingCarry(value, &body, &rest);
  if (rest.size() > kMaxANSICarryBytes) return stripANSI(value);
  carry.assign(rest);
  return stripANSI(body);
}

}  // namespace quarvel::engine
