/*
 * Converts between instants, calendar fields and text. An instant is Unix seconds plus nanoseconds
 * counted forward from that second, and the offset only changes how it is shown. Unix brings the
 * nanoseconds into 0 to 999'999'999, and FromSystem, Add and FromCivil go through it; comparing
 * and formatting rely on that range. The formatters read the fields from ToCivil, which adds the
 * offset, while ParseRFC3339 checks its fields and hands them to FromCivil, which takes the offset
 * off again.
 */
#include "util/time.h"

#include <fmt/format.h>

#include <ctime>

namespace quarvel::util {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Days since 1970-01-01 for a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so that a leap day is its last day; January and February
  // belong to the year before.
  y -= m <= 2;
  // Subtracting 399 makes the division round down for negative years: y = -1 gives era -1 and yoe
  // 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year from 1 March as 0; 1 January is (153 * 10 + 2) / 5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The constant puts 1970-01-01 at 0: era 4, yoe 369 and doe 135080 give 584388 + 135080 -
  // 719468.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of daysFromCivil, using the same March-based year.
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days so that dividing by 365 gives the year. On the last day of an era,
  // 146096, the sum is 145999 and the year 399; without the last term it would be 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts from March, so 10 and 11 are January and February, which belong to the next calendar
  // year.
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Rounds toward minus infinity, where C++ division rounds toward zero: floorDiv(-1, 86400) is -1.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

void appendZone(std::string& out, int32_t off) {
  if (off == 0) {
    out.push_back('Z');
    return;
  }
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off first so that both parts print as positive numbers: -12600 gives
  // "-03:30".
  int32_t a = off < 0 ? -off : off;
  out += fmt::format("{}{:02}:{:02}", sign, a / 3600, (a / 60) % 60);
}

}  // namespace

Time Time::Unix(int64_t sec, int64_t nsec, int32_t offsetSeconds) {
  // Carries whole seconds out of nsec in either direction: (0, -1) becomes second -1 with
  // 999'999'999 ns. sec must change first, as the next line overwrites nsec.
  sec += floorDiv(nsec, kNanosPerSecond);
  nsec -= floorDiv(nsec, kNanosPerSecond) * kNanosPerSecond;
  return Time(sec, static_cast<int32_t>(nsec), offsetSeconds);
}

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return Unix(0, ns);
}

int64_t Time::UnixNanos() const {
  // One second below the largest whole second, so that the product plus nsec_ can't overflow.
  constexpr int64_t kMaxSec = INT64_MAX / kNanosPerSecond - 1;
  if (sec_ > kMaxSec) return INT64_MAX;
  if (sec_ < -kMaxSec) return INT64_MIN;
  return sec_ * kNanosPerSecond + nsec_;
}

int64_t Time::UnixMillis() const {
  // nsec_ is never negative, so times before 1970 round down: second -1 with 999'500'000 ns gives
  // -1.
  return sec_ * 1000 + nsec_ / 1'000'000;
}

Time Time::Local() const {
  return Time(sec_, nsec_, LocalOffsetAt(sec_));
}

Time Time::Add(Duration d) const {
  int64_t ns = d.count();
  // Quotient and remainder carry the sign of d, so n may leave the nanosecond range; Unix puts it
  // right.
  int64_t s = sec_ + ns / kNanosPerSecond;
  int64_t n = nsec_ + ns % kNanosPerSecond;
  return Unix(s, n, offset_);
}

Duration Time::Sub(Time o) const {
  // Saturating like Go's Time.Sub.
  __extension__ typedef __int128 i128;
  // 128 bits, because the zero time is about 6.2e19 ns before 1970, more than int64 holds.
  i128 a = static_cast<i128>(sec_) * kNanosPerSecond + nsec_;
  i128 b = static_cast<i128>(o.sec_) * kNanosPerSecond + o.nsec_;
  i128 d = a - b;
  if (d > INT64_MAX) return Duration(INT64_MAX);
  if (d < INT64_MIN) return Duration(INT64_MIN);
  return Duration(static_cast<int64_t>(d));
}

Time::Civil Time::ToCivil() const {
  int64_t local = sec_ + offset_;
  // Rounding down keeps rem in 0 to 86399 before 1970 too: local second -1 is day -1 at 23:59:59.
  int64_t days = floorDiv(local, 86400);
  int64_t rem = local - days * 86400;
  Civil c{};
  unsigned m = 0, d = 0;
  civilFromDays(days, c.year, m, d);
  c.month = static_cast<int>(m);
  c.day = static_cast<int>(d);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>((rem / 60) % 60);
  c.second = static_cast<int>(rem % 60);
  return c;
}

// The fields are not checked here; the month must be 1 to 12 for the day count to hold.
Time Time::FromCivil(const Civil& c, int32_t nsec, int32_t offsetSeconds) {
  int64_t days =
      daysFromCivil(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day));
  int64_t sec = days * 86400 + c.hour * 3600 + c.minute * 60 + c.second - offsetSeconds;
  return Unix(sec, nsec, offsetSeconds);
}

std::string Time::FormatRFC3339() const {
  Civil c = ToCivil();
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  appendZone(out, offset_);
  return out;
}

std::string Time::FormatRFC3339Nano() const {
  Civil c = ToCivil();
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  if (nsec_ != 0) {
    // Padding to nine digits keeps the leading zeros: 1'500'000 ns becomes "001500000", then
    // "0015".
    std::string frac = fmt::format("{:09}", nsec_);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out.push_back('.');
    out += frac;
  }
  appendZone(out, offset_);
  return out;
}

std::string Time::FormatLogHeader() const {
  Civil c = ToCivil();
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

std::string Time::FormatLayout(std::string_view layout) const {
  Civil c = ToCivil();
  std::string out;
  for (size_t i = 0; i < layout.size(); ++i) {
    // A lone percent sign at the end is copied as it is.
    if (layout[i] != '%' || i + 1 == layout.size()) {
      out.push_back(layout[i]);
      continue;
    }
    switch (layout[++i]) {
      case 'Y':
        out += fmt::format("{:04}", c.year);
        break;
      case 'm':
        out += fmt::format("{:02}", c.month);
        break;
      case 'd':
        out += fmt::format("{:02}", c.day);
        break;
      case 'H':
        out += fmt::format("{:02}", c.hour);
        break;
      case 'M':
        out += fmt::format("{:02}", c.minute);
        break;
      case 'S':
        out += fmt::format("{:02}", c.second);
        break;
      default:
        // An unknown letter keeps its percent sign, so "%%" comes out as "%%".
        out.push_back('%');
        out.push_back(layout[i]);
    }
  }
  return out;
}

Result<Time> Time::ParseRFC3339(std::string_view s) {
  auto bad = [&]() {
    return Fail(fmt::format("parsing time \"{}\" as RFC 3339: invalid format", s));
  };
  // Reads exactly n decimal digits at pos; refuses signs, spaces and a range past the end.
  auto digits = [&](size_t pos, size_t n, int64_t& v) -> bool {
    if (pos + n > s.size()) return false;
    v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  int64_t y, mo, d, h, mi, se;
  // The shortest valid text, with "Z" and no fraction, has 20 characters. The length is tested
  // first because the fixed positions are indexed directly.
  if (s.size() < 20 || !digits(0, 4, y) || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' ||
      !digits(8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2, h) || s[13] != ':' ||
      !digits(14, 2, mi) || s[16] != ':' || !digits(17, 2, se))
    return bad();
  // Second 60 is refused, so a leap second does not parse.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return bad();
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap)) return bad();
  size_t pos = 19;
  int64_t nsec = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    size_t start = pos;
    // The first digit is worth 100'000'000 ns. After nine digits scale is 0, and further digits
    // are read but not counted.
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale > 0) {
        nsec += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return bad();
  }
  if (pos >= s.size()) return bad();
  int32_t off = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int64_t oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(pos + 4, 2, om) || oh > 23 || om > 59)
      return bad();
    off = static_cast<int32_t>(oh * 3600 + om * 60);
    if (s[pos] == '-') off = -off;
    pos += 6;
  } else {
    return bad();
  }
  // Nothing may follow the zone.
  if (pos != s.size()) return bad();
  Civil c{y,
          static_cast<int>(mo),
          static_cast<int>(d),
          static_cast<int>(h),
          static_cast<int>(mi),
          static_cast<int>(se)};
  return FromCivil(c, static_cast<int32_t>(nsec), off);
}

int32_t LocalOffsetAt(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tmv {};
#ifdef _WIN32
  if (localtime_s(&tmv, &t) != 0) return 0;
  // The local wall time read as UTC, minus the instant: the zone's offset at that instant.
  return static_cast<int32_t>(_mkgmtime(&tmv) - t);
#else
  if (!localtime_r(&t, &tmv)) return 0;
  // Seconds east of UTC, with daylight saving time as it applies at that instant.
  return static_cast<int32_t>(tmv.tm_gmtoff);
#endif
}

}  // namespace quarvel::util
