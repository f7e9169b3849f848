#pragma once
// The four base64 forms the server reads and writes, in one strict implementation:
//   kStd     standard alphabet with "=" padding (images, attachments)
//   kRawStd  standard alphabet without padding (keys in the identity and device files)
//   kURL     URL-safe alphabet with "=" padding (the fallback form of plaintext payloads)
//   kRawURL  URL-safe alphabet without padding (every byte field on the relay link)
// Decoding is strict: characters of the other alphabet, white space, padding where the form has
// none (or missing or misplaced padding where it has some) and non-zero bits after the last
// whole byte are refused, so each byte string has exactly one accepted text.
//
// Whole groups (3 bytes, 4 characters) go through tables, 24 bytes at a time with AVX2 where
// the processor has it; the result is the same either way.

#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quarvel::crypto {

enum class Base64 { kStd, kRawStd, kURL, kRawURL };

std::string Base64Encode(Base64 form, std::string_view data);
// Fails with "illegal base64 data at input byte N" (N counted from 0).
util::Result<std::string> Base64Decode(Base64 form, std::string_view text);

// The length of the text of n bytes.
size_t Base64EncodedLen(Base64 form, size_t n);
// Writes exactly Base64EncodedLen(form, data.size()) characters at out.
void Base64EncodeTo(Base64 form, std::string_view data, char* out);
// Base64Encode into out, which is replaced (data must not overlap it).
void Base64EncodeInto(Base64 form, std::string_view data, std::string& out);
// Base64Decode into out, which is replaced and keeps its capacity (so a buffer used for message
// after message is allocated once). On failure out's contents are unspecified.
util::Status Base64DecodeInto(Base64 form, std::string_view text, std::string& out);

}  // namespace quarvel::crypto
