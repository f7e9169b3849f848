/*
 * Converts between duration text and a signed 64-bit count of nanoseconds. Parsing strips one
 * sign, then adds up number and unit pairs as an unsigned magnitude, with 2^63 as the limit, and
 * applies the sign last. Formatting works the other way round: it takes the magnitude and builds
 * the text from right to left, so the unit goes in first and the sign last.
 */
#include "util/duration.h"

#include <cstdint>

#include "util/quote.h"

namespace quarvel::util {

namespace {

// Finding no digits is not a failure: x is 0 and s is unchanged, and the caller notices by
// comparing lengths. False means the value is above 2^63.
bool leadingInt(std::string_view& s, uint64_t& x) {
  size_t i = 0;
  x = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Testing before the multiplication keeps x * 10 plus a digit within 64 bits; the second test
    // then rejects values just above 2^63.
    if (x > (UINT64_C(1) << 63) / 10) return false;  // overflow
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > (UINT64_C(1) << 63)) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Reads the fraction digits; returns value and scale (power of ten), dropping digits past
// what fits, as Go does.
void leadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Further digits are still consumed, so that the unit is found after them, but they change
    // neither x nor scale.
    if (overflow) continue;
    if (x > ((UINT64_C(1) << 63) - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > (UINT64_C(1) << 63)) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

}  // namespace

Result<Duration> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  auto invalid = [&]() { return Fail("time: invalid duration " + Quote(orig)); };
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    size_t pl = s.size();
    if (!leadingInt(s, v)) return invalid();
    bool pre = pl != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t pl2 = s.size();
      leadingFraction(s, f, scale);
      post = pl2 != s.size();
    }
    // "1.s" and ".5s" pass, while ".s" has no digit on either side and fails.
    if (!pre && !post) return invalid();
    // The unit runs up to the next digit or dot, so "1h30m" splits after "h", while "1 h" yields
    // the unknown unit " h".
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return Fail("time: missing unit in duration " + Quote(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit;
    if (u == "ns")
      unit = 1;
    else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs")
      unit = 1000;
    else if (u == "ms")
      unit = 1000000;
    else if (u == "s")
      unit = 1000000000;
    else if (u == "m")
      unit = 60ULL * 1000000000;
    else if (u == "h")
      unit = 3600ULL * 1000000000;
    else
      return Fail("time: unknown unit " + Quote(u) + " in duration " + Quote(orig));
    if (v > (UINT64_C(1) << 63) / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5s", f is 5 and scale is 10, so 5 * (1000000000 / 10) adds 500000000 to v.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > (UINT64_C(1) << 63)) return invalid();
    }
    d += v;
    if (d > (UINT64_C(1) << 63)) return invalid();
  }
  // A magnitude of 2^63 fits only as a negative value, and negating it directly would overflow.
  // Subtracting 1 first avoids that, and a magnitude of 0 still comes out as 0.
  if (neg) return Duration(-static_cast<int64_t>(d - 1) - 1);
  if (d > (UINT64_C(1) << 63) - 1) return invalid();
  return Duration(static_cast<int64_t>(d));
}

namespace {

// Formats v/10^prec with trailing zeros dropped into buf ending at w; returns new w and v.
void fmtFrac(std::string& buf, uint64_t& v, int prec) {
  bool print = false;
  std::string digits;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    // Digits come out last first, so nothing is kept until the first nonzero one. For 1203000000
    // with prec 9 this leaves "203", and v ends as the whole part, 1.
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) {
    buf.insert(buf.begin(), digits.begin(), digits.end());
    buf.insert(buf.begin(), '.');
  }
}

void fmtInt(std::string& buf, uint64_t v) {
  if (v == 0) {
    buf.insert(buf.begin(), '0');
    return;
  }
  std::string d;
  while (v > 0) {
    d.insert(d.begin(), static_cast<char>('0' + v % 10));
    v /= 10;
  }
  buf.insert(0, d);
}

}  // namespace

std::string FormatDuration(Duration dur) {
  int64_t d = dur.count();
  if (d == 0) return "0s";
  bool neg = d < 0;
  // Adding 1 before negating keeps the smallest int64_t value from overflowing.
  uint64_t u = neg ? static_cast<uint64_t>(-(d + 1)) + 1 : static_cast<uint64_t>(d);
  std::string buf;
  if (u < 1000000000ULL) {
    int prec = 0;
    std::string unit;
    if (u < 1000ULL) {
      unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    buf = unit;
    fmtFrac(buf, u, prec);
    fmtInt(buf, u);
  } else {
    buf = "s";
    fmtFrac(buf, u, 9);
    // For 5400 seconds this writes "0s", then "30m" and "1h" in front, giving "1h30m0s". Hours are
    // not split into days.
    fmtInt(buf, u % 60);
    u /= 60;
    if (u > 0) {
      buf.insert(buf.begin(), 'm');
      fmtInt(buf, u % 60);
      u /= 60;
      if (u > 0) {
        buf.insert(buf.begin(), 'h');
        fmtInt(buf, u);
      }
    }
  }
  if (neg) buf.insert(buf.begin(), '-');
  return buf;
}

}  // namespace quarvel::util
