#include "crypto/openssl_error.h"

#include <openssl/err.h>

#include <string>

namespace quarvel::crypto {

namespace detail {

util::Error OpenSSLError(std::string_view what) {
  const unsigned long last = ERR_peek_last_error();
  ERR_clear_error();
  if (last == 0) return util::Error(std::string(what));
  const char* reason = ERR_reason_error_string(last);
  std::string text(what);
  text += ": ";
  text += reason ? reason : "openssl error";
  return util::Error(std::move(text));
}

}  // namespace detail

}  // namespace quarvel::crypto
