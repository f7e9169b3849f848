#pragma once
// HKDF with SHA-256 (RFC 5869): extract with salt, expand with info, length bytes of output.

#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quarvel::crypto {

// An empty salt is the RFC's default (32 zero bytes). length is at most 255 * 32.
util::Result<std::string> HkdfSha256(std::string_view ikm, std::string_view salt,
                                     std::string_view info, size_t length);

}  // namespace quarvel::crypto
