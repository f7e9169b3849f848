#pragma once
// A point in time with Go's semantics: Unix seconds, nanoseconds and the UTC offset it is shown
// in. The zero value is Go's zero time, 0001-01-01T00:00:00Z, which lies outside int64
// nanoseconds since 1970.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quarvel::util {

using Duration = std::chrono::nanoseconds;

class Time {
 public:
  // Seconds from 1970 to 0001-01-01T00:00:00Z.
  static constexpr int64_t kZeroUnix = -62135596800;

  Time() = default;
  static Time Unix(int64_t sec, int64_t nsec = 0, int32_t offsetSeconds = 0);
  static Time UnixNano(int64_t ns) { return Unix(0, ns); }
  static Time FromSystem(std::chrono::system_clock::time_point tp);

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  int64_t UnixSeconds() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  int32_t Offset() const { return offset_; }
  // Unix nanoseconds (saturates outside the int64 range, as Go's UnixNano is undefined there).
  int64_t UnixNanos() const;
  int64_t UnixMillis() const;

  Time UTC() const { return Time(sec_, nsec_, 0); }
  // The same instant in the machine's local zone.
  Time Local() const;
  Time In(int32_t offsetSeconds) const { return Time(sec_, nsec_, offsetSeconds); }
  Time Add(Duration d) const;
  Duration Sub(Time other) const;
  bool Before(Time o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
  bool After(Time o) const { return o.Before(*this); }
  bool Equal(Time o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }  // same instant
  // Same instant and same offset (the stored value).
  bool operator==(const Time& o) const = default;

  // Civil fields in the time's own offset.
  struct Civil {
    int64_t year;
    int month, day, hour, minute, second;
  };
  Civil ToCivil() const;
  static Time FromCivil(const Civil& c, int32_t nsec, int32_t offsetSeconds);

  // RFC 3339 with one to nine fractional digits (trailing zeros dropped, no point when zero),
  // "Z" for offset 0, else ±hh:mm.
  std::string FormatRFC3339Nano() const;
  // RFC 3339 to the second.
  std::string FormatRFC3339() const;
  // "YYYY/MM/DD HH:MM:SS" in the time's own offset.
  std::string FormatLogHeader() const;
  // strftime-like layout over the civil fields: %Y %m %d %H %M %S only.
  std::string FormatLayout(std::string_view layout) const;

  // Parses RFC 3339 (any number of fractional digits, "Z" or ±hh:mm, "t"/"z" accepted).
  static Result<Time> ParseRFC3339(std::string_view text);

 private:
  Time(int64_t sec, int32_t nsec, int32_t off) : sec_(sec), nsec_(nsec), offset_(off) {}
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// The local zone's offset from UTC at the given Unix second.
int32_t LocalOffsetAt(int64_t unixSeconds);

}  // namespace quarvel::util
