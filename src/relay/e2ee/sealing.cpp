/*
 * Seals and opens messages with inputs derived from the frame's context, so both sides compute the
 * nonce and associated data instead of sending them. Encrypt and Decrypt derive both for each
 * call. DirectionCipher builds them once and rewrites only the stream and counter at the end. The
 * two ways must stay byte for byte alike, so a change to a layout here has to be made in both.
 */
#include "relay/e2ee/sealing.h"

#include "crypto/aes_gcm.h"
#include "crypto/hash.h"
#include "relay/e2ee/constants.h"
#include "relay/e2ee/errors.h"
#include "relay/e2ee/wire_bytes.h"

namespace quarvel::relay::e2ee {

using detail::appendString;
using detail::appendUint;

namespace {

constexpr std::string_view kAADMagic = "QRVE";

util::Status validateContext(const FrameContext& ctx) {
  if (ctx.Direction != kDirectionClientToAgent && ctx.Direction != kDirectionAgentToClient)
    return util::Fail(ErrInvalidDirection);
  return util::Ok();
}

struct cipherInputs {
  std::string aad, nonce;
};

// The key length is checked before the direction, so a call with both wrong reports
// ErrInvalidLength.
util::Result<cipherInputs> makeCipherInputs(std::string_view key, const FrameContext& ctx) {
  if (key.size() != KeyLength) return util::Fail(ErrInvalidLength);
  // The wrapper makes the AES-256 cipher and the GCM mode in one step at sealing time; both
  // only fail for a key or nonce of the wrong size, which is checked here and in Nonce.
  QUARVEL_TRY_ASSIGN(std::string aad, AAD(ctx));
  QUARVEL_TRY_ASSIGN(std::string nonce, Nonce(ctx));
  return cipherInputs{std::move(aad), std::move(nonce)};
}

}  // namespace

util::Result<std::string> AAD(const FrameContext& ctx) {
  QUARVEL_TRY(validateContext(ctx));
  std::string out;
  // The 6 is four bytes of magic and two of version; then 2 bytes are set aside for each of the
  // five strings, and 16 for stream and counter.
  out.reserve(6 + 2 * 5 + kCryptoSuite.size() + ctx.SessionID.size() + ctx.ClientID.size() +
              ctx.HandshakeID.size() + ctx.Direction.size() + 16);
  out.append(kAADMagic);
  appendUint(out, 1, 2);
  for (std::string_view s :
       {kCryptoSuite, std::string_view(ctx.SessionID), std::string_view(ctx.ClientID),
        std::string_view(ctx.HandshakeID), std::string_view(ctx.Direction)})
    QUARVEL_TRY(appendString(out, s));
  // These two must stay the last 16 bytes: DirectionCipher::prepare overwrites them by their
  // distance from the end.
  appendUint(out, ctx.StreamID, 8);
  appendUint(out, ctx.Counter, 8);
  return out;
}

// The same handshake, direction, stream and counter give the same nonce. GCM breaks when a nonce
// repeats under one key, so callers must not use a counter twice on a stream.
util::Result<std::string> Nonce(const FrameContext& ctx) {
  QUARVEL_TRY(validateContext(ctx));
  std::string numbers;
  appendUint(numbers, ctx.StreamID, 8);
  appendUint(numbers, ctx.Counter, 8);
  // The length is given because a bare "\0" literal would be read as an empty string.
  const std::string_view zero("\0", 1);
  std::string digest =
      crypto::Sha256Parts({kNonceLabel, zero, ctx.HandshakeID, zero, ctx.Direction, numbers});
  digest.resize(NonceLength);
  return digest;
}

util::Result<std::string> Encrypt(std::string_view key, std::string_view plaintext,
                                  const FrameContext& ctx) {
  QUARVEL_TRY_ASSIGN(cipherInputs in, makeCipherInputs(key, ctx));
  auto sealed = crypto::AesGcmSeal(key, in.nonce, plaintext, in.aad);
  if (!sealed) return util::Fail(util::Wrap("aes-gcm", sealed.error()));
  return sealed;
}

util::Result<std::string> Decrypt(std::string_view key, std::string_view sealed,
                                  const FrameContext& ctx) {
  QUARVEL_TRY_ASSIGN(cipherInputs in, makeCipherInputs(key, ctx));
  auto plain = crypto::AesGcmOpen(key, in.nonce, sealed, in.aad);
  if (!plain) return util::Fail(util::Wrap("aes-gcm decrypt", plain.error()));
  return plain;
}

util::Result<DirectionCipher> DirectionCipher::New(std::string_view key, const FrameContext& ctx) {
  // Called for its checks alone; the values are dropped. SealInto and OpenInPlace rely on the key
  // length and direction having passed here.
  QUARVEL_TRY(makeCipherInputs(key, ctx));
  DirectionCipher c;
  c.key_ = std::string(key);
  QUARVEL_TRY_ASSIGN(c.aad_, AAD(ctx));
  const std::string_view zero("\0", 1);
  // The 18 covers the two zero bytes and the 16 bytes of stream and counter.
  c.nonceIn_.reserve(kNonceLabel.size() + ctx.HandshakeID.size() + ctx.Direction.size() + 18);
  for (std::string_view part : {kNonceLabel, zero, std::string_view(ctx.HandshakeID), zero,
                                std::string_view(ctx.Direction)})
    c.nonceIn_.append(part);
  // Holds the place of stream and counter until prepare fills it in; the AAD above ends in the
  // same 16 bytes.
  c.nonceIn_.append(16, '\0');
  return c;
}

// Writes both numbers with the high byte first. For counter 258, which is 0x0102, tail[14] becomes
// 1 and tail[15] becomes 2, with zeros in tail[8] to tail[13].
void DirectionCipher::prepare(uint64_t streamID, uint64_t counter) {
  for (std::string* s : {&aad_, &nonceIn_}) {
    char* tail = s->data() + s->size() - 16;
    for (int i = 0; i < 8; ++i) {
      tail[i] = static_cast<char>(streamID >> (8 * (7 - i)) & 0xFF);
      tail[8 + i] = static_cast<char>(counter >> (8 * (7 - i)) & 0xFF);
    }
  }
  // Fills all 32 bytes of nonce_; the callers pass on the first NonceLength of them.
  crypto::Sha256PartsInto({nonceIn_}, nonce_);
}

util::Status DirectionCipher::SealInto(uint64_t streamID, uint64_t counter,
                                       std::string_view plaintext, std::string& out) {
  prepare(streamID, counter);
  auto sealed = crypto::AesGcmSealInto(key_, std::string_view(nonce_, NonceLength), plaintext,
                                       aad_, out);
  if (!sealed) return util::Fail(util::Wrap("aes-gcm", sealed.error()));
  return util::Ok();
}

util::Status DirectionCipher::OpenInPlace(uint64_t streamID, uint64_t counter, std::string& data) {
  prepare(streamID, counter);
  auto plain = crypto::AesGcmOpenInPlace(key_, std::string_view(nonce_, NonceLength), data, aad_);
  if (!plain) return util::Fail(util::Wrap("aes-gcm decrypt", plain.error()));
  return util::Ok();
}

}  // namespace quarvel::relay::e2ee
