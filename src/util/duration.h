#pragma once
// Go's time.ParseDuration and Duration.String.

#include <string>
#include <string_view>

#include "util/error.h"
#include "util/time.h"

namespace quarvel::util {

// "1h30m", "1.5s", "-2ms", "0"; units ns, us, µs, μs, ms, s, m, h. Errors read exactly as Go's:
// time: invalid duration "ten", time: unknown unit "x" in duration "5x",
// time: missing unit in duration "5".
Result<Duration> ParseDuration(std::string_view s);
// "0s", "152ms", "1.203s", "2m0s", "1h0m0s", "500µs".
std::string FormatDuration(Duration d);

}  // namespace quarvel::util
