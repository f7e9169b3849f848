#pragma once
// Random values from the OS's random source.

#include <cstddef>
#include <string>

namespace quarvel::util {

// A random suffix of lower-case hex digits.
std::string RandomHex(size_t bytes);
// A random version-4 UUID in canonical lower-case form.
std::string NewUUID();

}  // namespace quarvel::util
