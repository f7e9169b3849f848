#include "crypto/base64.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace quarvel::crypto {
namespace {

TEST(Base64, EncodesEachForm) {
  struct Case {
    std::string data, std, rawStd, url, rawURL;
  };
  // RFC 4648 section 10, and bytes whose 6-bit groups are 62 and 63 (the two letters in which
  // the alphabets differ).
  const std::vector<Case> cases = {
      {"", "", "", "", ""},
      {"f", "Zg==", "Zg", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "+/+/", "-_-_", "-_-_"},
      {"\xfb\xf0", "+/A=", "+/A", "-_A=", "-_A"},
      {std::string("\x00\x00\x00\x00", 4), "AAAAAA==", "AAAAAA", "AAAAAA==", "AAAAAA"},
  };
  for (const auto& c : cases) {
    const std::pair<Base64, const std::string*> forms[] = {{Base64::kStd, &c.std},
                                                           {Base64::kRawStd, &c.rawStd},
                                                           {Base64::kURL, &c.url},
                                                           {Base64::kRawURL, &c.rawURL}};
    for (const auto& [form, text] : forms) {
      EXPECT_EQ(Base64Encode(form, c.data), *text) << static_cast<int>(form);
      auto back = Base64Decode(form, *text);
      ASSERT_TRUE(back) << *text << ": " << back.error().Message();
      EXPECT_EQ(*back, c.data) << *text;
    }
  }
}

TEST(Base64, RefusesAnyOtherText) {
  struct Case {
    Base64 form;
    std::string text;
    size_t at;
  };
  const std::vector<Case> cases = {
      // Padding where the form has none.
      {Base64::kRawURL, "Zg==", 2},
      {Base64::kRawStd, "Zm8=", 3},
      // The other alphabet's letters.
      {Base64::kRawURL, "+/+/", 0},
      {Base64::kRawURL, "ab/c", 2},
      {Base64::kURL, "+/A=", 0},
      {Base64::kRawStd, "-_-_", 0},
      {Base64::kStd, "-_A=", 0},
      // White space and line breaks are not skipped.
      {Base64::kRawURL, "Zm9v\nYg", 4},
      {Base64::kRawStd, " Zm9v", 0},
      {Base64::kRawURL, "Zm9v ", 4},
      // A length no encoding has.
      {Base64::kRawURL, "Zm9vY", 4},
      {Base64::kStd, "Zm9vYg", 4},
      {Base64::kStd, "Zm9vYg=", 4},
      // Padding inside, too much or missing.
      {Base64::kStd, "Zg==Zm9v", 2},
      {Base64::kStd, "Z===", 1},
      {Base64::kURL, "====", 0},
      // Non-zero bits after the last whole byte (a second text for "f").
      {Base64::kRawURL, "Zh", 1},
      {Base64::kStd, "Zm9=", 2},
  };
  for (const auto& c : cases) {
    auto got = Base64Decode(c.form, c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().Message(), "illegal base64 data at input byte " + std::to_string(c.at))
        << c.text;
  }
}

// The reference: the encoding bit by bit, as RFC 4648 describes it.
std::string referenceEncode(Base64 form, const std::string& data) {
  const bool url = form == Base64::kURL || form == Base64::kRawURL;
  const std::string abc = std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789") +
                          (url ? "-_" : "+/");
  std::string out;
  size_t bits = data.size() * 8;
  for (size_t at = 0; at < bits; at += 6) {
    int v = 0;
    for (size_t b = at; b < at + 6; ++b) {
      const int bit = b < bits ? (static_cast<unsigned char>(data[b / 8]) >> (7 - b % 8)) & 1 : 0;
      v = v << 1 | bit;
    }
    out.push_back(abc[static_cast<size_t>(v)]);
  }
  if (form == Base64::kStd || form == Base64::kURL)
    while (out.size() % 4 != 0) out.push_back('=');
  return out;
}

// Long inputs go through the wide path (24 bytes or 32 characters a step) and its hand-over to
// the group and tail code; every length near those steps and every byte value must agree with
// the reference, and a bad character anywhere must be named at its own position.
TEST(Base64, LongTextsAgreeWithTheReferenceAndNameTheFirstBadCharacter) {
  std::string data;
  uint32_t seed = 12345;
  for (size_t i = 0; i < 4096; ++i) {
    seed = seed * 1103515245 + 12345;
    data.push_back(static_cast<char>(seed >> 16));
  }
  for (int b = 0; b < 256; ++b) data[static_cast<size_t>(b)] = static_cast<char>(b);
  std::string out;
  for (Base64 form : {Base64::kStd, Base64::kRawStd, Base64::kURL, Base64::kRawURL}) {
    for (size_t n = 0; n <= 4096; n += (n < 300 ? 1 : 97)) {
      const std::string in = data.substr(0, n);
      const std::string want = referenceEncode(form, in);
      ASSERT_EQ(Base64Encode(form, in), want) << static_cast<int>(form) << " n=" << n;
      ASSERT_EQ(Base64EncodedLen(form, n), want.size());
      ASSERT_TRUE(Base64DecodeInto(form, want, out)) << n;
      ASSERT_EQ(out, in) << static_cast<int>(form) << " n=" << n;
    }
    const std::string text = referenceEncode(form, data.substr(0, 300));
    for (size_t pos = 0; pos < 200; ++pos) {
      for (int c = 0; c < 256; ++c) {
        std::string bad = text;
        bad[pos] = static_cast<char>(c);
        const bool inAlphabet =
            std::isalnum(c) ||
            c == ((form == Base64::kURL || form == Base64::kRawURL) ? '-' : '+') ||
            c == ((form == Base64::kURL || form == Base64::kRawURL) ? '_' : '/');
        if (inAlphabet) continue;
        auto got = Base64Decode(form, bad);
        ASSERT_FALSE(got) << "form " << static_cast<int>(form) << " pos " << pos << " char " << c;
        ASSERT_EQ(got.error().Message(), "illegal base64 data at input byte " + std::to_string(pos))
            << "form " << static_cast<int>(form) << " char " << c;
      }
    }
  }
}

}  // namespace
}  // namespace quarvel::crypto
