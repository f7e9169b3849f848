#pragma once
// Comparison of secrets (access tokens) whose running time does not depend on where the texts
// first differ, so a caller cannot guess a token byte by byte from response times.

#include <string_view>

namespace quarvel::util {

// True when a and b hold the same bytes. Only the lengths may show in the timing.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace quarvel::util
