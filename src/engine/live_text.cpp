/*
 * Turns text into short one-line previews and tests its last character for a chunk boundary, both
 * by whole characters rather than bytes.
 */
#include "engine/live_text.h"

#include "util/text.h"

namespace quarvel::engine {

std::string ptyDebugPreview(std::string_view value) {
  std::string_view trimmed = util::TrimSpace(value);
  if (trimmed.empty()) return {};
  std::string out;
  out.reserve(trimmed.size());
  for (char c : trimmed) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  // Counted after escaping, so a line feed takes two: 239 letters around one make 241, which is
  // cut to 240 plus the ellipsis.
  if (util::RuneCount(out) > ptyDebugPreviewLimit) {
    return std::string(util::TruncateRunes(out, ptyDebugPreviewLimit)) + "…";
  }
  return out;
}

bool endsWithLiveTailBoundary(std::string_view text) {
  if (text.empty()) return false;
  // The start of the last character: step back over continuation bytes.
  size_t i = text.size() - 1;
  size_t steps = 0;
  // Three steps suffice, as a UTF-8 character has at most four bytes.
  while (i > 0 && steps < 3 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) {
    --i;
    ++steps;
  }
  size_t size = 0;
  char32_t r = util::DecodeRune(text, i, &size);
  // The character must reach the end of the text: in ".\x80" the step back finds the full stop,
  // but 0 + 1 is not 2, so it is no boundary.
  if (i + size != text.size()) r = util::kRuneError;
  switch (r) {
    case U'\t':
    case U' ':
    case U'!':
    case U')':
    case U',':
    case U'.':
    case U':':
    case U';':
    case U'>':
    case U'?':
    case U']':
    case U'}':
    case U'\u3002':
    case U'\uFF01':
    case U'\uFF0C':
    case U'\uFF1A':
    case U'\uFF1B':
    case U'\uFF1F':
      return true;
    default:
      return false;
  }
}

}  // namespace quarvel::engine
