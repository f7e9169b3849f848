// Raw member lookup in JSON text: the exact text of a value at a path of object keys, found by
// walking the text without building values.

#include <boost/json/value.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "engine/claude_stream_envelope.h"
#include "util/json.h"
#include "util/text.h"

namespace quarvel::engine {

namespace bj = boost::json;

namespace {

// Walks JSON text without building values.
struct Scanner {
  // Borrowed text; i is a byte offset into it that moves forward, except where a failed surrogate
  // pair is undone.
  std::string_view s;
  size_t i = 0;

  void ws() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  }
  // A string at i (its opening quote); its decoded bytes when out is set.
  bool str(std::string* out) {
    if (i >= s.size() || s[i] != '"') return false;
    ++i;
    while (i < s.size()) {
      char c = s[i++];
      if (c == '"') return true;
      if (c != '\\') {
        if (out) out->push_back(c);
        continue;
      }
      if (i >= s.size()) return false;
      char e = s[i++];
      if (!out) {
        // Skips the four hex digits unchecked. A cut-off escape can push i past the end; the loop
        // condition then fails and the string counts as unterminated.
        if (e == 'u') i += 4;
        continue;
      }
      switch (e) {
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'u': {
          // Reads four hex digits into cp, four bits each, so "00e9" gives 0xE9. On a bad digit i
          // has already moved, which is why the surrogate branch saves it first.
          auto hex4 = [&](uint32_t& cp) {
            if (i + 4 > s.size()) return false;
            cp = 0;
            for (int k = 0; k < 4; ++k) {
              char h = s[i++];
              cp <<= 4;
              if (h >= '0' && h <= '9')
                cp |= uint32_t(h - '0');
              else if (h >= 'a' && h <= 'f')
                cp |= uint32_t(h - 'a' + 10);
              else if (h >= 'A' && h <= 'F')
                cp |= uint32_t(h - 'A' + 10);
              else
                return false;
            }
            return true;
          };
          uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u') {
            size_t save = i;
            i += 2;
            uint32_t lo = 0;
            if (hex4(lo) && lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              // The second escape is not a low half, so it is read again as a character of its
              // own, while the lone high half becomes kRuneError below.
              i = save;
            }
          }
          if (cp >= 0xD800 && cp < 0xE000) cp = util::kRuneError;
          util::AppendRune(*out, static_cast<char32_t>(cp));
          break;
        }
        default:
          // Covers the escaped quote, backslash and slash; an unknown escape yields its own letter
          // instead of failing.
          out->push_back(e);
      }
    }
    return false;
  }
  // Moves i past one value and tells whether its end was found. Brackets, commas and colons are
  // checked, but scalars are not: any run up to a delimiter passes, so "nul" counts as a value.
  bool value(int depth) {
    // Nesting is handled by recursion, so the cap bounds stack use; deeper text is treated as
    // malformed.
    if (depth > 10000) return false;
    ws();
    if (i >= s.size()) return false;
    char c = s[i];
    if (c == '"') return str(nullptr);
    if (c == '{' || c == '[') {
      char close = c == '{' ? '}' : ']';
      ++i;
      ws();
      if (i < s.size() && s[i] == close) {
        ++i;
        return true;
      }
      while (true) {
        if (c == '{') {
          ws();
          if (!str(nullptr)) return false;
          ws();
          if (i >= s.size() || s[i] != ':') return false;
          ++i;
        }
        if (!value(depth + 1)) return false;
        ws();
        if (i >= s.size()) return false;
        if (s[i] == ',') {
          ++i;
          continue;
        }
        if (s[i] == close) {
          ++i;
          return true;
        }
        return false;
      }
    }
    size_t start = i;
    while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' &&
           s[i] != '\t' && s[i] != '\n' && s[i] != '\r')
      ++i;
    // An empty run means a delimiter stood where a value was due, so the trailing comma in [1,]
    // fails.
    return i > start;
  }
};

}  // namespace

// Descends one object per path element, narrowing cur to the value found each time. The result is
// a view into json, so that buffer must outlive it. A missing key, a non-object on the way or
// malformed text gives an empty view; an empty path gives json back unchanged.
std::string_view findRawJSONMember(std::string_view json,
                                   const std::vector<std::string_view>& path) {
  std::string_view cur = json;
  for (std::string_view want : path) {
    Scanner sc{cur};
    sc.ws();
    if (sc.i >= cur.size() || cur[sc.i] != '{') return {};
    ++sc.i;
    std::string_view found;
    bool have = false;
    sc.ws();
    if (sc.i < cur.size() && cur[sc.i] == '}') return {};
    while (true) {
      sc.ws();
      std::string key;
      if (!sc.str(&key)) return {};
      sc.ws();
      if (sc.i >= cur.size() || cur[sc.i] != ':') return {};
      ++sc.i;
      sc.ws();
      size_t start = sc.i;
      if (!sc.value(0)) return {};
      if (key == want) {
        found = cur.substr(start, sc.i - start);
        have = true;
      }
      sc.ws();
      if (sc.i >= cur.size()) return {};
      if (cur[sc.i] == ',') {
        ++sc.i;
        continue;
      }
      if (cur[sc.i] == '}') break;
      return {};
    }
    if (!have) return {};
    cur = found;
  }
  return cur;
}

// Parses the whole object, unlike the scanner above. Bad JSON, a missing key and a value that is
// not a string all give the same empty text as an empty string does.
std::string rawObjectString(std::string_view rawObject, std::string_view key) {
  if (rawObject.empty()) return {};
  auto v = util::json::Parse(rawObject);
  if (!v || !v->is_object()) return {};
  const auto* m = v->get_object().if_contains(bj::string_view(key.data(), key.size()));
  if (!m || !m->is_string()) return {};
  const auto& s = m->get_string();
  return util::ToValidUTF8(std::string_view(s.data(), s.size()));
}

}  // namespace quarvel::engine
