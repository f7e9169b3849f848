#pragma once
// The fixed error values of the end-to-end layer, compared by identity.

#include <string_view>

#include "util/error.h"

namespace quarvel::relay::e2ee {

extern const util::ErrorKind ErrHandshakeFailed;   // "e2ee handshake failed"
extern const util::ErrorKind ErrInvalidDirection;  // "invalid e2ee direction"
extern const util::ErrorKind ErrInvalidLength;     // "invalid e2ee key length"
extern const util::ErrorKind ErrInvalidAADField;   // "invalid e2ee aad field"

// "<kind's text>: detail", recognisable as kind.
util::Error errorWithDetail(const util::ErrorKind& kind, std::string_view detail);
// "e2ee handshake failed: detail".
inline util::Error handshakeFailure(std::string_view detail) {
  return errorWithDetail(ErrHandshakeFailed, detail);
}

}  // namespace quarvel::relay::e2ee
