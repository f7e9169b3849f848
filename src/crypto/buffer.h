#pragma once
// Buffers the crypto functions fill themselves.

#include <cstddef>
#include <string>

namespace quarvel::crypto::detail {

// Sets s to n characters without clearing them first: the caller writes every one. (libstdc++ 12
// hands the operation its grown capacity in place of n when it reallocates, so n is kept here.)
inline void ResizeForOverwrite(std::string& s, size_t n) {
  s.resize_and_overwrite(n, [n](char*, size_t) { return n; });
}

}  // namespace quarvel::crypto::detail
