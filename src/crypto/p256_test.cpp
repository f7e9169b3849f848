/*
 * Checks P-256 key import, signature conversion, signing and key agreement, partly against fixed
 * values and partly with fresh random keys. The first three tests run tables of hex strings. In
 * the two import tables an empty error marks a row that must succeed, and any other error must
 * match the message exactly. The last test cannot know its bytes beforehand, so it checks how
 * keys, signatures and shared secrets relate to each other.
 */
#include "crypto/p256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/hash.h"
#include "support/test_vectors.h"

namespace quarvel::crypto {
namespace {

using testing::ToHex;
using testing::VectorHex;

// The curve's generator G and its order n.
const std::string kGx = "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";
// The last hex digit is 5, so G's y is odd, and that digit can be raised by one without a carry.
const std::string kGy = "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
const std::string kOrder = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
// The field prime p: the smallest 32-byte value that is no longer a reduced coordinate.
const std::string kPrime = "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff";

TEST(P256, PublicKeyImportTakesOnlyUncompressedPointsOnTheCurve) {
  struct Case {
    std::string name, hex, error;
  };
  const std::string gy1 = kGy.substr(0, 63) + "6";  // G's y plus one: not on the curve
  // The messages show the order of the checks: 33 bytes fail on length before the prefix counts,
  // while the same form padded to 65 bytes (1 + 32 + 32) fails on the prefix. As G's y is odd, 03
  // and 07 are the prefixes SEC 1 gives G itself, so these rows are refused for their form.
  const std::vector<Case> cases = {
      {"generator", "04" + kGx + kGy, ""},
      {"compressed (33 bytes)", "03" + kGx, "invalid p256 public key length"},
      {"compressed form padded to 65 bytes", "03" + kGx + std::string(64, '0'),
       "p256 public key is not an uncompressed point"},
      {"hybrid form", "07" + kGx + kGy, "p256 public key is not an uncompressed point"},
      {"64 bytes without the prefix", kGx + kGy, "invalid p256 public key length"},
      {"66 bytes", "04" + kGx + kGy + "00", "invalid p256 public key length"},
      {"empty", "", "invalid p256 public key length"},
      {"not on the curve", "04" + kGx + gy1, "p256 public key is not a point on the curve"},
      {"x not below p", "04" + kPrime + kGy, "p256 public key is not a point on the curve"},
      {"all zero (the point at infinity is no key)", "04" + std::string(128, '0'),
       "p256 public key is not a point on the curve"},
  };
  for (const auto& c : cases) {
    auto got = ParseP256PublicKey(VectorHex(c.hex));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(ToHex(got->Bytes()), c.hex) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
    }
  }
}

TEST(P256, PrivateKeyImportChecksTheRangeAndDerivesThePoint) {
  struct Case {
    std::string name, hex, error, publicHex;
  };
  // kOrder ends in 1, so a last digit of 0 or 2 gives n - 1 and n + 1 without a borrow or carry.
  std::string orderMinusOne = kOrder.substr(0, 63) + "0";
  std::string orderPlusOne = kOrder.substr(0, 63) + "2";
  const std::vector<Case> cases = {
      {"one", std::string(63, '0') + "1", "", "04" + kGx + kGy},
      // (n-1)*G = -G: the same x, y negated mod p.
      {"n - 1", orderMinusOne, "",
       "04" + kGx + "b01cbd1c01e58065711814b583f061e9d431cca994cea1313449bf97c840ae0a"},
      {"zero", std::string(64, '0'), "p256 private key out of range", ""},
      {"n", kOrder, "p256 private key out of range", ""},
      {"n + 1", orderPlusOne, "p256 private key out of range", ""},
      {"31 bytes", std::string(62, '1'), "invalid p256 private key length", ""},
      {"33 bytes", std::string(66, '1'), "invalid p256 private key length", ""},
  };
  for (const auto& c : cases) {
    auto got = ParseP256PrivateKey(VectorHex(c.hex));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(ToHex(got->Public().Bytes()), c.publicHex) << c.name;
      // For the scalar 1 this needs 31 leading zero bytes to come back.
      EXPECT_EQ(ToHex(got->Scalar()), c.hex) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
    }
  }
}

TEST(P256, SignaturesConvertBetweenDERAndRaw) {
  // DER drops leading zero bytes of r and s; the raw form pads them back to 32 bytes each.
  struct Case {
    std::string name, der, raw;
  };
  // 0x7f and 31 bytes of 0x11. The high bit is clear, so DER needs no extra zero byte: the integer
  // is 0x20 bytes long and the sequence 2 + 32 + 3 = 37 (0x25).
  const std::string r32 = "7f" + std::string(62, '1');
  const std::vector<Case> cases = {
      {"small r and s", "3006020101020102",
       std::string(62, '0') + "01" + std::string(62, '0') + "02"},
      {"r with its high bit set (DER adds a zero byte)",
       "3026022100ff" + std::string(62, '1') + "020102",
       "ff" + std::string(62, '1') + std::string(62, '0') + "02"},
      {"full-width r", "302502207f" + std::string(62, '1') + "020103",
       r32 + std::string(62, '0') + "03"},
  };
  for (const auto& c : cases) {
    auto raw = P256SignatureFromDER(VectorHex(c.der));
    ASSERT_TRUE(raw) << c.name << ": " << raw.error().Message();
    EXPECT_EQ(ToHex(*raw), c.raw) << c.name;
    // Encoding back must give the very same DER, so the padding has to be stripped again.
    auto der = P256SignatureToDER(*raw);
    ASSERT_TRUE(der) << c.name;
    EXPECT_EQ(ToHex(*der), c.der) << c.name;
  }
  EXPECT_FALSE(P256SignatureFromDER(VectorHex("3006020101020102ff")));  // trailing byte
  EXPECT_FALSE(P256SignatureFromDER(VectorHex("30060201")));            // cut short
  // One byte short of two 32-byte halves.
  EXPECT_FALSE(P256SignatureToDER(std::string(63, '\x01')));
}

TEST(P256, SignedDigestsVerifyOnlyForTheirKeyAndDigest) {
  auto key = GenerateP256Key();
  ASSERT_TRUE(key) << key.error().Message();
  auto other = GenerateP256Key();
  ASSERT_TRUE(other);
  EXPECT_EQ(key->Public().Bytes().size(), kP256PublicKeyLength);
  EXPECT_EQ(key->Public().Bytes()[0], '\x04');
  auto again = ParseP256PrivateKey(key->Scalar());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Public().Bytes(), key->Public().Bytes());

  const std::string digest = Sha256("transcript");
  auto sig = P256SignDigest(*key, digest);
  ASSERT_TRUE(sig) << sig.error().Message();
  // Asserted, as flipped[40] below relies on this length.
  ASSERT_EQ(sig->size(), kP256SignatureLength);
  EXPECT_TRUE(P256VerifyDigest(key->Public(), digest, *sig));
  EXPECT_FALSE(P256VerifyDigest(other->Public(), digest, *sig));
  EXPECT_FALSE(P256VerifyDigest(key->Public(), Sha256("another"), *sig));
  std::string flipped = *sig;
  // Byte 40 lies in s (bytes 32 to 63), so r stays as signed and only s is wrong.
  flipped[40] = static_cast<char>(flipped[40] ^ 1);
  EXPECT_FALSE(P256VerifyDigest(key->Public(), digest, flipped));
  EXPECT_FALSE(P256VerifyDigest(key->Public(), digest, sig->substr(1)));

  // Both ends of an exchange reach the same secret.
  auto ab = P256ECDH(*key, other->Public());
  auto ba = P256ECDH(*other, key->Public());
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(ab->size(), 32u);
  EXPECT_EQ(*ab, *ba);
}

}  // namespace
}  // namespace quarvel::crypto
