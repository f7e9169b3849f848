/*
 * Compares strings of equal length without revealing through timing where they differ; unequal
 * lengths return early.
 */
#include "util/secure_compare.h"

#include <openssl/crypto.h>

namespace quarvel::util {

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quarvel::util
