/*
 * Turns pieces of HTTP text into values and back, with no shared state and no required order of
 * calls. CleanRequestPath roots a path and hands it to CleanPath, which resolves the elements on a
 * stack. ParseHTTPDate tries three layouts with a Scan cursor and passes the fields to civilTime,
 * so a text of the right shape with an impossible day still fails. Bad escapes and dates come back
 * as a failed util::Result quoting the offending text, while path cleaning, sniffing and HTML
 * escaping have an answer for every input.
 */
#include "transport/http_text.h"

#include <fmt/format.h>

#include <optional>

#include "util/http_status.h"
#include "util/quote.h"
#include "util/text.h"

namespace quarvel::transport {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

util::Result<std::string> Unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // A digit past the end counts as -1, just like a character that is not hex, so "%2" at the
      // end of s fails without reading out of range. The substr in the message clamps to what is
      // left.
      int hi = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return util::Fail("invalid URL escape " + util::Quote(s.substr(i, 3)));
      }
      // "%21" gives 2 * 16 + 1 = 33, which is "!". The decoded byte goes straight to out, so "%2B"
      // stays a plus even when plusIsSpace is set.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." removes the element before it, but not an earlier ".." that was kept. At the root
      // it is dropped, so "/a/../../b" gives "/b"; a relative path keeps it, so "a/../../b" gives
      // "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  // A relative path whose elements cancel out, such as "a/..", leaves nothing to join.
  if (out.empty()) return ".";
  return out;
}

std::string CleanRequestPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string p(path);
  if (p[0] != '/') p.insert(p.begin(), '/');
  std::string np = CleanPath(p);
  // CleanPath drops a trailing slash, so it is put back here: "/a/./b/" becomes "/a/b" and then
  // "/a/b/". The root is excluded because it would turn into "//".
  if (p.back() == '/' && np != "/") np.push_back('/');
  return np;
}

namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A small cursor over date text.
struct Scan {
  // The text still to be read. A failed num or clock may already have consumed characters, so each
  // layout has to start with a fresh Scan.
  std::string_view s;
  bool lit(std::string_view l) {
    if (s.substr(0, l.size()) != l) return false;
    s.remove_prefix(l.size());
    return true;
  }
  // Needs exactly the given count of characters. With spacePad the first may be a blank that adds
  // nothing to the value, so " 2" reads as 2.
  bool num(int digits, int& out, bool spacePad = false) {
    out = 0;
    for (int i = 0; i < digits; ++i) {
      if (s.empty()) return false;
      char c = s[0];
      if (spacePad && i == 0 && c == ' ') {
        s.remove_prefix(1);
        continue;
      }
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
      s.remove_prefix(1);
    }
    return true;
  }
  bool month(int& out) {
    for (int i = 0; i < 12; ++i) {
      if (lit(kMonths[i])) {
        out = i + 1;
        return true;
      }
    }
    return false;
  }
  bool day(const char* const* names) {
    for (int i = 0; i < 7; ++i) {
      if (lit(names[i])) return true;
    }
    return false;
  }
  bool clock(int& h, int& m, int& sec) {
    return num(2, h) && lit(":") && num(2, m) && lit(":") && num(2, sec) && h < 24 && m < 60 &&
           sec < 60;
  }
};

std::optional<util::Time> civilTime(int year, int month, int day, int h, int m, int sec) {
  // February is listed with 29 days so that the table admits a leap day; the leap check below then
  // refuses it in years such as 1900 or 2023, but not in 2000.
  static constexpr int kDaysIn[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kDaysIn[month - 1]) return std::nullopt;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return std::nullopt;
  return util::Time::FromCivil({year, month, day, h, m, sec}, 0, 0);
}

bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && util::EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

}  // namespace

std::string FormatHTTPDate(util::Time t) {
  auto c = t.UTC().ToCivil();
  int64_t days = t.UTC().UnixSeconds() / 86400;
  // Integer division rounds toward zero, so a time before 1970 that is not at midnight needs one
  // day less: -1 second gives day 0, corrected to -1, which maps to 3, Wednesday.
  if (t.UTC().UnixSeconds() % 86400 < 0) --days;
  int wd = static_cast<int>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[wd], c.day,
                     kMonths[c.month - 1], c.year, c.hour, c.minute, c.second);
}

util::Result<util::Time> ParseHTTPDate(std::string_view text) {
  std::optional<util::Time> t;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  {  // Mon, 02 Jan 2006 15:04:05 GMT
    Scan sc{text};
    if (sc.day(kDays) && sc.lit(", ") && sc.num(2, d) && sc.lit(" ") && sc.month(mo) &&
        sc.lit(" ") && sc.num(4, y) && sc.lit(" ") && sc.clock(h, mi, sec) && sc.lit(" GMT") &&
        sc.s.empty()) {
      t = civilTime(y, mo, d, h, mi, sec);
    }
  }
  {  // Monday, 02-Jan-06 15:04:05 MST
    Scan sc{text};
    if (sc.day(kLongDays) && sc.lit(", ") && sc.num(2, d) && sc.lit("-") && sc.month(mo) &&
        sc.lit("-") && sc.num(2, y) && sc.lit(" ") && sc.clock(h, mi, sec) && sc.lit(" ") &&
        sc.s.size() >= 3 && sc.s.size() <= 5) {
      // Two-digit years from 69 up fall in the 1900s and the rest in the 2000s: 69 becomes 1969,
      // 68 becomes 2068.
      y += y >= 69 ? 1900 : 2000;
      t = civilTime(y, mo, d, h, mi, sec);
    }
  }
  {  // Mon Jan _2 15:04:05 2006
    Scan sc{text};
    if (sc.day(kDays) && sc.lit(" ") && sc.month(mo) && sc.lit(" ") && sc.num(2, d, true) &&
        sc.lit(" ") && sc.clock(h, mi, sec) && sc.lit(" ") && sc.num(4, y) && sc.s.empty()) {
      t = civilTime(y, mo, d, h, mi, sec);
    }
  }
  if (!t) return util::Fail("invalid HTTP date " + util::Quote(text));
  return *t;
}

std::string DetectContentType(std::string_view data) {
  data = data.substr(0, 512);
  std::string_view t = data;
  while (!t.empty() &&
         (t[0] == ' ' || t[0] == '\t' || t[0] == '\n' || t[0] == '\r' || t[0] == '\f')) {
    t.remove_prefix(1);
  }
  static constexpr std::string_view kHTML[] = {"<!DOCTYPE HTML",
                                               "<HTML",
                                               "<HEAD",
                                               "<SCRIPT",
                                               "<IFRAME",
                                               "<H1",
                                               "<DIV",
                                               "<FONT",
                                               "<TABLE",
                                               "<A",
                                               "<STYLE",
                                               "<TITLE",
                                               "<B",
                                               "<BODY",
                                               "<BR",
                                               "<P",
                                               "<!--"};
  for (std::string_view sig : kHTML) {
    // The signature must be followed by a blank or ">", so "<B" does not match "<BODY" or
    // "<Bogus", and a text that ends right after the tag name is not taken for HTML.
    if (hasPrefixFold(t, sig) && t.size() > sig.size() &&
        (t[sig.size()] == ' ' || t[sig.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (util::HasPrefix(t, "<?xml")) return "text/xml; charset=utf-8";
  // From here on the signatures are compared with data, not t, because they count only at the very
  // first byte.
  if (util::HasPrefix(data, "%PDF-")) return "application/pdf";
  if (util::HasPrefix(data, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (util::HasPrefix(data, "\xff\xd8\xff")) return "image/jpeg";
  if (util::HasPrefix(data, "GIF87a") || util::HasPrefix(data, "GIF89a")) return "image/gif";
  // The explicit length is needed because the signature starts with a NUL, which would otherwise
  // end the literal at once.
  if (util::HasPrefix(data, std::string_view("\0asm", 4))) return "application/wasm";
  // Tab, line feed, form feed, carriage return and escape are allowed in text; other control bytes
  // below 0x20 mean binary. The unsigned type matters: as negative chars, UTF-8 bytes from 0x80 up
  // would pass the first test and count as binary.
  for (unsigned char c : data) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

std::string_view StatusText(int code) {
  return util::HTTPStatusText(code);
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace quarvel::transport
