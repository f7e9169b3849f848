/*
 * Turns arbitrary bytes into a double-quoted, escaped string that holds no raw line ends or
 * control characters. Quote copies runs of plain ASCII whole and decodes the rest one rune at a
 * time; IsPrintRune decides whether a rune is kept or escaped. Bytes that are not valid UTF-8 are
 * escaped singly, so they stay visible in the result.
 */
#include "util/quote.h"

#include <fmt/format.h>
#include <locale.h>

#include <cwctype>

#include "util/text.h"

namespace quarvel::util {

bool IsPrintRune(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // A correctly encoded U+FFFD is kept as text; Quote escapes invalid bytes before they get here,
  // so the two stay distinct.
  if (r == 0xFFFD) return true;
  if (IsSpace(r)) return false;  // Go counts only U+0020 as a printable space
  // Format characters (Cf) and private-use code points are not printable for Go.
  static constexpr char32_t kFormat[][2] = {
      {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},      {0x6DD, 0x6DD},
      {0x70F, 0x70F},     {0x890, 0x891},     {0x8E2, 0x8E2},      {0x180E, 0x180E},
      {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},    {0x2066, 0x206F},
      {0xE000, 0xF8FF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  // Both ends of a range are included.
  for (const auto& range : kFormat) {
    if (r >= range[0] && r <= range[1]) return false;
  }
#ifdef _WIN32
  // wchar_t holds UTF-16 units there: classify the basic plane, take the others as printable.
  if (r > 0xFFFF) return true;
  return std::iswprint(static_cast<wint_t>(r)) != 0;
#else
  // Created once and kept for the life of the process, so the answer does not depend on the locale
  // the program has set. If it cannot be created, the non-ASCII runes that get this far count as
  // not printable and are escaped.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (!loc) return false;
  return iswprint_l(static_cast<wint_t>(r), loc) != 0;
#endif
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // A run of printable ASCII is copied as it is.
    size_t run = i;
    while (run < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[run]);
      if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
      ++run;
    }
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    if (s[i] == '"' || s[i] == '\\') {
      out.push_back('\\');
      out.push_back(s[i++]);
      continue;
    }
    // Zero means no valid rune starts here: a lone 0xFF becomes \xff, and decoding resumes at the
    // very next byte.
    size_t len = ValidRuneLength(s, i);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    size_t sz;
    char32_t r = DecodeRune(s, i, &sz);
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrintRune(r)) {
      out.append(s.data() + i, len);
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F)
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
          else if (r < 0x10000)
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
          else
            out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
      }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace quarvel::util
