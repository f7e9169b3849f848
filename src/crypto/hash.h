#pragma once
// SHA-256 and secure random bytes.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quarvel::crypto {

inline constexpr size_t kSha256Length = 32;

// The 32-byte SHA-256 digest of data.
std::string Sha256(std::string_view data);
// The same over the concatenation of several parts, without joining them first.
std::string Sha256Parts(std::initializer_list<std::string_view> parts);
// Sha256Parts into the kSha256Length bytes at out.
void Sha256PartsInto(std::initializer_list<std::string_view> parts, char* out);

// n bytes from the operating system's secure random source.
util::Result<std::string> RandomBytes(size_t n);

}  // namespace quarvel::crypto
