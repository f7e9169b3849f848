#pragma once
// Big-endian integers and 2-byte length prefixes, the encoding of the transcript and of a
// message's associated data and nonce input.

#include <cstdint>
#include <string>
#include <string_view>

#include "relay/e2ee/errors.h"
#include "util/error.h"

namespace quarvel::relay::e2ee::detail {

inline void appendUint(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
}

// A text field: 2-byte length, then the bytes.
inline util::Status appendString(std::string& out, std::string_view s) {
  if (s.size() > 0xFFFF)
    return util::Fail(errorWithDetail(ErrInvalidAADField, "string exceeds uint16 length"));
  appendUint(out, s.size(), 2);
  out.append(s);
  return util::Ok();
}

// A byte field: the same layout, its own message.
inline util::Status appendBytes(std::string& out, std::string_view b) {
  if (b.size() > 0xFFFF)
    return util::Fail(errorWithDetail(ErrInvalidAADField, "bytes exceed uint16 length"));
  appendUint(out, b.size(), 2);
  out.append(b);
  return util::Ok();
}

}  // namespace quarvel::relay::e2ee::detail
