#include "crypto/base64.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quarvel::crypto
