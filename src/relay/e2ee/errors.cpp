/*
 * Defines the error kinds once for the whole program and builds detailed errors that keep a link
 * to their kind, giving text such as "invalid e2ee direction: x".
 */
#include "relay/e2ee/errors.h"

#include <fmt/format.h>

namespace quarvel::relay::e2ee {

const util::ErrorKind ErrHandshakeFailed{"e2ee handshake failed"};
const util::ErrorKind ErrInvalidDirection{"invalid e2ee direction"};
const util::ErrorKind ErrInvalidLength{"invalid e2ee key length"};
const util::ErrorKind ErrInvalidAADField{"invalid e2ee aad field"};

util::Error errorWithDetail(const util::ErrorKind& kind, std::string_view detail) {
  return util::Error(fmt::format("{}: {}", kind.text, detail), &kind);
}

}  // namespace quarvel::relay::e2ee
