// Known-answer tests against the published vectors of NIST CAVP and RFC 5869, as Debian's
// python3-cryptography-vectors installs them.

#include <gtest/gtest.h>

#include <string>

#include "crypto/aes_gcm.h"
#include "crypto/hkdf.h"
#include "crypto/p256.h"
#include "support/test_vectors.h"

namespace quarvel::crypto {
namespace {

using testing::ParseVectorRecords;
using testing::ReadVectorFile;
using testing::ToHex;
using testing::VectorHex;
using testing::VectorHexPadded;
using testing::VectorRecord;

// The build has to define the macro as a string; the tests name their files relative to it.
const std::string kRoot = QUARVEL_CRYPTO_VECTORS;

// The 256-bit key, 96-bit IV and 128-bit tag groups: the only shape this server uses.
bool gcmShape(const VectorRecord& r) {
  // A header the record lacks reads as an empty string, which equals none of the sizes, so such a
  // record is skipped.
  auto h = [&](const char* k) {
    auto it = r.headers.find(k);
    return it == r.headers.end() ? std::string() : it->second;
  };
  return h("Keylen") == "256" && h("IVlen") == "96" && h("Taglen") == "128";
}

TEST(AesGcmVectors, EncryptExtIV256) {
  auto records =
      ParseVectorRecords(ReadVectorFile(kRoot, "ciphers/AES/GCM/gcmEncryptExtIV256.rsp"));
  int checked = 0;
  for (const auto& r : records) {
    if (!gcmShape(r)) continue;
    auto sealed = AesGcmSeal(VectorHex(r.Get("Key")), VectorHex(r.Get("IV")),
                             VectorHex(r.Get("PT")), VectorHex(r.Get("AAD")));
    ASSERT_TRUE(sealed) << "line " << r.line << ": " << sealed.error().Message();
    // AesGcmSeal returns the ciphertext with the tag behind it, so the expected hex is CT and Tag
    // joined. The comparison is of text, so the case of the hex digits counts.
    EXPECT_EQ(ToHex(*sealed), r.Get("CT") + r.Get("Tag")) << "line " << r.line;
    // And it opens again to the plaintext.
    auto opened = AesGcmOpen(VectorHex(r.Get("Key")), VectorHex(r.Get("IV")), *sealed,
                             VectorHex(r.Get("AAD")));
    ASSERT_TRUE(opened) << "line " << r.line;
    EXPECT_EQ(ToHex(*opened), r.Get("PT"));
    ++checked;
  }
  // Without a lower bound the test would pass even if the filter skipped every record.
  EXPECT_GE(checked, 100);
}

TEST(AesGcmVectors, Decrypt256IncludingForgeries) {
  auto records = ParseVectorRecords(ReadVectorFile(kRoot, "ciphers/AES/GCM/gcmDecrypt256.rsp"));
  int passed = 0, failed = 0;
  for (const auto& r : records) {
    if (!gcmShape(r)) continue;
    auto opened = AesGcmOpen(VectorHex(r.Get("Key")), VectorHex(r.Get("IV")),
                             VectorHex(r.Get("CT") + r.Get("Tag")), VectorHex(r.Get("AAD")));
    if (r.flags.count("FAIL")) {
      ASSERT_FALSE(opened) << "line " << r.line << " must not open";
      // The kind of error matters: a refusal for a wrong size would not show that the tag was
      // checked.
      EXPECT_TRUE(util::Is(opened.error(), kErrMessageAuthentication)) << "line " << r.line;
      ++failed;
    } else {
      ASSERT_TRUE(opened) << "line " << r.line << ": " << opened.error().Message();
      EXPECT_EQ(ToHex(*opened), r.Get("PT")) << "line " << r.line;
      ++passed;
    }
  }
  // Genuine and forged records are counted apart, so neither branch can go unused unnoticed.
  EXPECT_GE(passed, 50);
  EXPECT_GE(failed, 50);
}

TEST(AesGcm, RefusesBadSizes) {
  const std::string key(32, 'k'), nonce(12, 'n');
  struct Case {
    std::string name, key, nonce, sealed, error;
  };
  // Each of the size rows gets one size wrong, so the message names the check that fired. In the
  // last row all sizes are right, 16 bytes being an empty ciphertext and its tag, so the tag
  // comparison is reached.
  const std::vector<Case> cases = {
      {"31-byte key", std::string(31, 'k'), nonce, std::string(16, 0),
       "invalid aes-256 key length"},
      {"16-byte nonce", key, std::string(16, 'n'), std::string(16, 0),
       "invalid aes-gcm nonce length"},
      {"15 bytes sealed", key, nonce, std::string(15, 0),
       "sealed data shorter than the 16-byte tag"},
      {"empty sealed", key, nonce, "", "sealed data shorter than the 16-byte tag"},
      {"a tag that does not match", key, nonce, std::string(16, 0),
       "message authentication failed"},
  };
  for (const auto& c : cases) {
    auto got = AesGcmOpen(c.key, c.nonce, c.sealed, "");
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.error) << c.name;
  }
  // Sixteen bytes is a proper AES-128 key length, yet sealing must refuse it too.
  EXPECT_FALSE(AesGcmSeal(std::string(16, 'k'), nonce, "x", ""));
}

// Static-unified ECDH validity tests on P-256: every outcome the file lists.
TEST(P256ECDHVectors, KASValiditySHA256Section) {
  auto records = ParseVectorRecords(ReadVectorFile(
      kRoot, "asymmetric/ECDH/KASValidityTest_ECCStaticUnified_NOKC_ZZOnly_init.fax"));
  // Records per result code. Reading a code that never came up gives 0, which the checks after the
  // loop rely on.
  std::map<int, int> seen;
  bool leadingZero = false;
  for (const auto& r : records) {
    auto section = r.headers.find("section");
    if (section == r.headers.end() || section->second != "EC - SHA256") continue;
    const std::string& result = r.Get("Result");
    ASSERT_GE(result.size(), 4u) << "line " << r.line;
    // The code is the number after the first parenthesis: a result such as "F (7 - text)" gives 7,
    // as stoi stops at the first character that is not a digit.
    const int code = std::stoi(result.substr(result.find('(') + 1));
    ++seen[code];
    const std::string where = "line " + std::to_string(r.line) + " (" + result + ")";
    // Padding both coordinates gives 1 + 32 + 32 = 65 bytes, so a short one is not refused for its
    // length alone.
    auto point = [](const std::string& x, const std::string& y) {
      return "\x04" + VectorHexPadded(x, 32) + VectorHexPadded(y, 32);
    };
    // peer and own are not asserted here, because for some codes their refusal is the expected
    // result. The private key must parse for every code.
    auto peer = ParseP256PublicKey(point(r.Get("QsCAVSx"), r.Get("QsCAVSy")));
    auto own = ParseP256PublicKey(point(r.Get("QsIUTx"), r.Get("QsIUTy")));
    auto key = ParseP256PrivateKey(VectorHexPadded(r.Get("dsIUT"), 32));
    ASSERT_TRUE(key) << where;
    const std::string z = VectorHexPadded(r.Get("Z"), 32);
    switch (code) {
      case 1:
      case 2:  // the peer's public key is not a valid point
        EXPECT_FALSE(peer) << where;
        break;
      case 5:
      case 6:  // our own listed public key is not a valid point, and not d*G either
        EXPECT_FALSE(own) << where;
        EXPECT_NE(key->Public().Bytes(), point(r.Get("QsIUTx"), r.Get("QsIUTy"))) << where;
        break;
      case 7:    // the private key was changed: d*G is not the listed point, Z differs
      case 8: {  // Z was changed
        ASSERT_TRUE(peer) << where;
        // Tells the two codes apart: the derived point differs from the listed one for 7 and
        // equals it for 8, where Z alone is wrong.
        EXPECT_EQ(code == 7, key->Public().Bytes() != point(r.Get("QsIUTx"), r.Get("QsIUTy")))
            << where;
        auto got = P256ECDH(*key, *peer);
        ASSERT_TRUE(got) << where;
        EXPECT_NE(*got, z) << where;
        break;
      }
      case 0:
      case 13: {  // correct; 13 has a Z that begins with a zero nibble
        ASSERT_TRUE(peer) << where << ": " << peer.error().Message();
        ASSERT_TRUE(own) << where;
        EXPECT_EQ(key->Public().Bytes(), own->Bytes()) << where;
        auto got = P256ECDH(*key, *peer);
        ASSERT_TRUE(got) << where << ": " << got.error().Message();
        EXPECT_EQ(ToHex(*got), ToHex(z)) << where;
        // The route without a derived public point must reach the same secret.
        auto bare = P256ECDHWithScalar(VectorHexPadded(r.Get("dsIUT"), 32), *peer);
        ASSERT_TRUE(bare) << where;
        EXPECT_EQ(*bare, *got) << where;
        // A first byte of 0x0a shifted right by 4 is 0, so any value up to 0x0f counts.
        if (code == 13 && (static_cast<unsigned char>((*got)[0]) >> 4) == 0) leadingZero = true;
        break;
      }
      default:
        ADD_FAILURE() << "unexpected result code at " << where;
    }
  }
  EXPECT_GE(seen[0], 10);
  // Proves that the switch saw each kind of result; a code without records would otherwise go
  // untested in silence.
  for (int code : {1, 2, 5, 6, 7, 8, 13})
    EXPECT_GT(seen[code], 0) << "no case with result " << code;
  EXPECT_TRUE(leadingZero);
}

TEST(HkdfVectors, RFC5869SHA256) {
  auto records = ParseVectorRecords(ReadVectorFile(kRoot, "KDF/rfc-5869-HKDF-SHA256.txt"));
  int checked = 0;
  for (const auto& r : records) {
    if (r.Get("Hash") != "SHA-256") continue;
    auto okm = HkdfSha256(VectorHex(r.Get("IKM")), VectorHex(r.Get("salt")),
                          VectorHex(r.Get("info")), std::stoul(r.Get("L")));
    ASSERT_TRUE(okm) << "line " << r.line << ": " << okm.error().Message();
    EXPECT_EQ(ToHex(*okm), r.Get("OKM")) << "line " << r.line;
    ++checked;
  }
  // Exact, since RFC 5869 has three SHA-256 cases.
  EXPECT_EQ(checked, 3);
}

}  // namespace
}  // namespace quarvel::crypto
