#pragma once
// The four base64 forms the server reads and writes, in one strict implementation:
//   kStd     standard alphabet with "=" padding (images, attachments)
//   kRawStd  standard alphabet without padding (keys in the identity and device files)
//   kURL     URL-safe alphabet with "=" padding (the fallback form of plaintext payloads)
//   kRawURL  URL-safe alphabet without padding (every byte field on the relay link)
// Decoding is strict: characters of the other alphabet, white space, padding where the form has
// none (or missing or misplaced padding where it has some) and non-zero bits after the last
// whole byte are refused, so each byte string has exactly one accepted text.

#include <string>
#include <string_view>

#include "util/error.h"

namespace quarvel::crypto {

enum class Base64 { kStd, kRawStd, kURL, kRawURL };

std::string Base64Encode(Base64 form, std::string_view data);
// Fails with "illegal base64 data at input byte N" (N counted from 0).
util::Result<std::string> Base64Decode(Base64 form, std::string_view text);

}  // namespace quarvel::crypto
