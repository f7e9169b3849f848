#pragma once
// AES-256-GCM with a 12-byte nonce and a 16-byte tag appended to the ciphertext.

#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quarvel::crypto {

inline constexpr size_t kAes256KeyLength = 32;
inline constexpr size_t kGcmNonceLength = 12;
inline constexpr size_t kGcmTagLength = 16;

// The identity of a sealed message that does not open: a wrong key, nonce, associated data, or a
// changed ciphertext or tag.
extern const util::ErrorKind kErrMessageAuthentication;  // "message authentication failed"

// ciphertext || tag, 16 bytes longer than plaintext.
util::Result<std::string> AesGcmSeal(std::string_view key, std::string_view nonce,
                                     std::string_view plaintext, std::string_view aad);
// The plaintext of ciphertext || tag. Sealed data shorter than a tag is refused.
util::Result<std::string> AesGcmOpen(std::string_view key, std::string_view nonce,
                                     std::string_view sealed, std::string_view aad);

// AesGcmSeal into out, which is replaced and keeps its capacity (a buffer reused for message
// after message costs no allocation). plaintext must not overlap out.
util::Status AesGcmSealInto(std::string_view key, std::string_view nonce,
                            std::string_view plaintext, std::string_view aad, std::string& out);
// AesGcmOpen in place: data holds ciphertext || tag and becomes the plaintext. A message that
// does not open leaves data empty.
util::Status AesGcmOpenInPlace(std::string_view key, std::string_view nonce, std::string& data,
                               std::string_view aad);

}  // namespace quarvel::crypto
