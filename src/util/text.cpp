/*
 * Works on UTF-8 held in plain byte strings: checking, decoding, encoding, trimming, splitting,
 * case mapping and replacing. ValidRuneLength decides what counts as a well-formed sequence, and
 * the functions that walk runes reach it directly or through DecodeRune, so they agree on where a
 * rune ends and step one byte past an invalid one. Functions that return a string_view hand back
 * windows into the caller's bytes, valid only as long as the input is; those that return
 * std::string build a copy. The only state kept between calls is the locale handle for case
 * mapping outside Windows.
 */
#include "util/text.h"

#include <locale.h>

#include <clocale>
#include <cstring>
#include <cwctype>

namespace quarvel::util {

// The lead byte picks the length and the following bytes are then checked. The caller must pass i
// < s.size(), as p[i] is read without a check.
size_t ValidRuneLength(std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  unsigned char c = p[i];
  if (c < 0x80) return 1;
  // The bounds test comes first, so a sequence cut off by the end of s counts as invalid and
  // nothing past the end is read.
  auto cont = [&](size_t k) { return i + k < n && (p[i + k] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    unsigned char c1 = p[i + 1];
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    unsigned char c1 = p[i + 1];
    // After F0 a second byte below 90 would be an overlong form of a rune under U+10000; after F4
    // one above 8F would exceed U+10FFFF.
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 > 0x8F) return 0;
    return 4;
  }
  return 0;
}

char32_t DecodeRune(std::string_view s, size_t i, size_t* size) {
  size_t len = ValidRuneLength(s, i);
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  char32_t r;
  switch (len) {
    case 1:
      r = p[0];
      break;
    case 2:
      // Lead and continuation bytes lose their marker bits and the rest is joined: C3 A9 gives
      // (0x03 << 6) | 0x29 = 0xE9.
      r = ((p[0] & 0x1F) << 6) | (p[1] & 0x3F);
      break;
    case 3:
      r = ((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
      break;
    case 4:
      r = ((p[0] & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
      break;
    default:
      // A real U+FFFD in the text decodes with size 3, so size 1 together with kRuneError
      // identifies an invalid byte. mapRunes relies on this.
      len = 1;
      r = kRuneError;
  }
  if (size) *size = len;
  return r;
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values past U+10FFFF have no UTF-8 form; replacing them first keeps the
  // appended bytes valid. U+20AC, for example, takes the three-byte branch and becomes E2 82 AC.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Long ASCII stretches 32 bytes at a time (the compiler keeps the four words in one
    // register), then eight.
    while (i + 32 <= s.size()) {
      uint64_t w[4];
      std::memcpy(w, s.data() + i, 32);
      // ASCII bytes have the top bit clear, so one set bit in the combined words means a non-ASCII
      // byte somewhere in the block. i stays put, and the smaller steps below find the place.
      if (((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ULL) != 0) break;
      i += 32;
    }
    if (i + 8 <= s.size()) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    // The 32-byte steps may have ended exactly at the end.
    if (i == s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t len = ValidRuneLength(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0;
  while (i < s.size()) {
    size_t len = ValidRuneLength(s, i);
    if (len == 0) {
      out.append("\xEF\xBF\xBD");
      // Only one byte is skipped, so a truncated E2 82 yields two replacement characters, not one.
      ++i;
    } else {
      out.append(s.data() + i, len);
      i += len;
    }
  }
  return out;
}

bool IsSpace(char32_t r) {
  if (r < 0x80) return r == ' ' || (r >= '\t' && r <= '\r');
  switch (r) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimLeftSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t len;
    char32_t r = DecodeRune(s, i, &len);
    if (!IsSpace(r)) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view TrimRightSpace(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    // Find the start of the last rune.
    size_t start = end - 1;
    // Steps back over at most three continuation bytes, since a rune has at most four bytes.
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    size_t len;
    char32_t r = DecodeRune(s, start, &len);
    // For a blank followed by a stray 80, start lands on the blank with len 1, which falls short
    // of end, so both bytes are kept.
    if (start + len != end) {
      // The tail is not one valid rune: its last byte is an invalid byte (not space).
      break;
    }
    if (!IsSpace(r)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string TrimSpaceCopy(std::string_view s) {
  return std::string(TrimSpace(s));
}

bool IsBlank(std::string_view s) {
  return TrimSpace(s).empty();
}

std::string_view TrimSpace(std::string_view s) {
  return TrimRightSpace(TrimLeftSpace(s));
}

namespace {

// The field of s that starts at or after i, with i moved to its end; empty when none is left.
std::string_view nextField(std::string_view s, size_t& i) {
  // npos means that no field has begun yet. On return i rests on the white space after the field,
  // or at the end of s, so the next call carries on from there.
  size_t start = std::string_view::npos;
  while (i < s.size()) {
    size_t len;
    char32_t r = DecodeRune(s, i, &len);
    if (IsSpace(r)) {
      if (start != std::string_view::npos) return s.substr(start, i - start);
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  return start == std::string_view::npos ? std::string_view() : s.substr(start);
}

}  // namespace

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  for (std::string_view f = nextField(s, i); !f.empty(); f = nextField(s, i)) out.push_back(f);
  return out;
}

std::string_view FirstField(std::string_view s) {
  size_t i = 0;
  return nextField(s, i);
}

std::string CollapseSpace(std::string_view s) {
  std::string out;
  for (auto f : Fields(s)) {
    if (!out.empty()) out.push_back(' ');
    out.append(f);
  }
  return out;
}

#ifdef _WIN32
// wchar_t holds UTF-16 units there: the basic plane is mapped, other runes are kept.
char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  // wint_t has 16 bits on Windows, so a larger rune would be cut down to an unrelated one.
  if (r > 0xFFFF) return r;
  return static_cast<char32_t>(std::towlower(static_cast<wint_t>(r)));
}

char32_t ToUpperRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  if (r > 0xFFFF) return r;
  return static_cast<char32_t>(std::towupper(static_cast<wint_t>(r)));
}
#else
namespace {

// Opened once, on first use, and kept for the life of the process. Using its own handle makes the
// mapping independent of the global locale. If neither name can be opened the handle is null, and
// the callers return non-ASCII runes unchanged.
locale_t utf8Locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (!l) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

}  // namespace

char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  locale_t l = utf8Locale();
  if (!l) return r;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), l));
}

char32_t ToUpperRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  locale_t l = utf8Locale();
  if (!l) return r;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), l));
}
#endif

namespace {
// Applies f to each rune and encodes the result again. The output may differ in length from s, as
// a mapped rune can need more or fewer bytes.
template <class F>
std::string mapRunes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(f(c)));
      ++i;
      continue;
    }
    size_t len;
    char32_t r = DecodeRune(s, i, &len);
    if (r == kRuneError && len == 1) {
      out.append("\xEF\xBF\xBD");  // Go's ToLower maps invalid bytes to U+FFFD
    } else {
      AppendRune(out, f(r));
    }
    i += len;
  }
  return out;
}
}  // namespace

std::string ToLower(std::string_view s) {
  return mapRunes(s, ToLowerRune);
}
std::string ToUpper(std::string_view s) {
  return mapRunes(s, ToUpperRune);
}

// Each string has its own index because runes that match may differ in encoded length, so unequal
// byte sizes prove nothing here.
bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t la, lb;
    char32_t ra = DecodeRune(a, i, &la);
    char32_t rb = DecodeRune(b, j, &lb);
    i += la;
    j += lb;
    if (ra == rb) continue;
    // Both directions are tried because some runes meet in only one: σ and final ς have different
    // lower forms but share the upper form Σ.
    if (ToLowerRune(ra) == ToLowerRune(rb) || ToUpperRune(ra) == ToUpperRune(rb)) continue;
    return false;
  }
  return i == a.size() && j == b.size();
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    // Bytes of multi-byte runes fall outside A to Z whether char is signed or not, so they pass
    // through untouched.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0, i = 0;
  while (i < s.size()) {
    size_t len = ValidRuneLength(s, i);
    i += len == 0 ? 1 : len;
    ++n;
  }
  return n;
}

// An n beyond the rune count returns all of s. For "héllo" and n = 2, i moves by 1 and then 2,
// giving the three bytes of "hé".
std::string_view TruncateRunes(std::string_view s, size_t n) {
  size_t i = 0;
  while (i < s.size() && n > 0) {
    size_t len = ValidRuneLength(s, i);
    i += len == 0 ? 1 : len;
    --n;
  }
  return s.substr(0, i);
}

bool HasPrefix(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}
bool HasSuffix(std::string_view s, std::string_view p) {
  // The size test must come first: the unsigned subtraction would wrap around for a suffix longer
  // than s.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
bool Contains(std::string_view s, std::string_view sub) {
  return s.find(sub) != s.npos;
}

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  // An empty separator splits into single runes. It needs its own branch, because find would match
  // it at start every time and the loop below would never advance.
  if (sep.empty()) {
    size_t i = 0;
    while (i < s.size()) {
      size_t len = ValidRuneLength(s, i);
      if (len == 0) len = 1;
      out.push_back(s.substr(i, len));
      i += len;
    }
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == s.npos) {
      // The rest is added even when empty: "a,b," split at "," gives "a", "b" and "", and an empty
      // s gives one empty part.
      out.push_back(s.substr(start));
      break;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty pattern would match at every position without moving start, so s is returned
  // unchanged.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(from, start);
    if (pos == s.npos) break;
    out.append(s.substr(start, pos - start));
    out.append(to);
    // The search resumes after the match in s, so inserted text is never searched and matches
    // don't overlap: replacing "aa" with "b" in "aaa" gives "ba".
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

std::string ReplaceNonAlnumRunes(std::string_view s, char with) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t size = 0;
    (void)DecodeRune(s, i, &size);
    // One replacement covers the whole rune: "é-1" with '_' becomes "__1", although é takes two
    // bytes.
    out += with;
    i += size == 0 ? 1 : size;
  }
  return out;
}

}  // namespace quarvel::util
