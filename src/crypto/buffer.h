#pragma once
// Buffers the crypto functions fill themselves, and the bytes they read.

#include <cstddef>
#include <string>
#include <string_view>

namespace quarvel::crypto::detail {

// Sets s to n characters without clearing them first: the caller writes every one. (libstdc++ 12
// hands the operation its grown capacity in place of n when it reallocates, so n is kept here.)
inline void ResizeForOverwrite(std::string& s, size_t n) {
  s.resize_and_overwrite(n, [n](char*, size_t) { return n; });
}

// The bytes of s as OpenSSL's functions take them.
inline const unsigned char* BytesOf(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace quarvel::crypto::detail
