/*
 * Runs the text, quoting, duration and text-print helpers over tables of inputs with their
 * expected results. A loop feeds each table to the function under test and streams the input or
 * its number into the failure message. The expected strings are exact, error messages included, so
 * rewording a message breaks a test. The UTF-8 scan test builds its inputs and gets its expected
 * result from a slower walk instead. No state passes from one test to another.
 */
#include "util/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/duration.h"
#include "util/quote.h"
#include "util/text_print.h"

namespace quarvel::util {
namespace {

TEST(Text, TrimSpaceAndFields) {
  // Spaces outside ASCII, spelled as UTF-8 bytes so that they can be seen here: U+00A0, U+3000 and
  // U+0085.
  const std::string nbsp = "\xC2\xA0", ideo = "\xE3\x80\x80", nel = "\xC2\x85";
  struct Case {
    std::string in, trimmed;
    std::vector<std::string> fields;
  } cases[] = {
      {"  a b  ", "a b", {"a", "b"}},
      {nbsp + "中文" + ideo, "中文", {"中文"}},
      {ideo + "你好" + nbsp + "世界" + nel, "你好" + nbsp + "世界", {"你好", "世界"}},
      {"\t\n\v\f\r ", "", {}},
      {"\xff x \xff", "\xff x \xff", {"\xff", "x", "\xff"}},  // invalid bytes are not space
      {"a\xe2\x80\x8b"
       "b",
       "a\xe2\x80\x8b"
       "b",
       {"a\xe2\x80\x8b"
        "b"}},  // zero-width space is not space
      {"", "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.trimmed) << c.in;
    auto f = Fields(c.in);
    std::vector<std::string> got(f.begin(), f.end());
    EXPECT_EQ(got, c.fields) << c.in;
    // A text with no fields must give an empty first field.
    EXPECT_EQ(FirstField(c.in), c.fields.empty() ? "" : c.fields.front()) << c.in;
  }
  EXPECT_EQ(CollapseSpace(" a \t b\n"), "a b");
}

TEST(Text, RunesCaseAndTruncation) {
  // Two three-byte runes and two ASCII letters: eight bytes, four runes.
  EXPECT_EQ(RuneCount("中文ab"), 4u);
  EXPECT_EQ(RuneCount("a\xff\xfe"), 3u);  // each invalid byte is one rune
  EXPECT_EQ(TruncateRunes("中文ab", 1), "中");
  EXPECT_EQ(TruncateRunes("ab", 5), "ab");
  // The last sigma of a word becomes σ, not the final form ς: letters are mapped one by one,
  // without regard to their place.
  EXPECT_EQ(ToLower("ÀÉÎ ΣΑΣ Straße ABC"), "àéî σασ straße abc");
  EXPECT_EQ(ToUpper("àbc"), "ÀBC");
  EXPECT_TRUE(EqualFold("Ünïcode", "üNÏCODE"));
  EXPECT_FALSE(EqualFold("abc", "abd"));
  EXPECT_TRUE(EqualFoldASCII("Content-Type", "content-type"));
  EXPECT_EQ(ToValidUTF8("a\xffz"), "a\xEF\xBF\xBDz");
  EXPECT_FALSE(IsValidUTF8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(IsValidUTF8("\xc0\xaf"));      // overlong
  EXPECT_TRUE(IsValidUTF8("\xf0\x9f\x98\x80"));
}

// Texts that are not followed by a terminating byte, at every length around the 8- and 32-byte
// steps of the ASCII scan, with an invalid or multi-byte sequence at every position: the scan
// never reads past the end (AddressSanitizer sees the exact-size buffers) and agrees with a check
// rune by rune.
TEST(Text, ValidUTF8AtEveryLengthAndPosition) {
  // Up to 70 letters covers two 32-byte steps and a tail of six bytes.
  for (size_t n = 0; n <= 70; ++n) {
    for (const std::string_view odd : {std::string_view(""), std::string_view("\xff"),
                                       std::string_view("\xc3\xa9"), std::string_view("\xe4")}) {
      // With nothing to insert the position makes no difference, so the step of n + 1 ends the
      // loop after one pass. Otherwise the sequence goes in at both ends too.
      for (size_t at = 0; at <= n; at += (odd.empty() ? n + 1 : 1)) {
        std::string text(n, 'a');
        text.insert(at, odd);
        // A std::string keeps a terminating zero after its text, which would hide a read one byte
        // too far; the vector has none.
        const std::vector<char> exact(text.begin(), text.end());
        const std::string_view view(exact.data(), exact.size());
        bool want = true;
        for (size_t i = 0; i < text.size();) {
          // ASCII bytes are counted here; ValidRuneLength is asked about the others, and its 0
          // means an invalid sequence.
          const size_t len =
              static_cast<unsigned char>(text[i]) < 0x80 ? 1 : ValidRuneLength(text, i);
          if (len == 0) {
            want = false;
            break;
          }
          i += len;
        }
        EXPECT_EQ(IsValidUTF8(view), want) << "length " << n << " at " << at;
      }
    }
  }
}

TEST(Quote, GoQuoting) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nnext\ttab\r", "\"line\\nnext\\ttab\\r\""},
      {"\x01\x7f", "\"\\x01\\x7f\""},
      {"中文 ok", "\"中文 ok\""},
      {"bad\xff", "\"bad\\xff\""},
      {"\xc2\xa0", "\"\\u00a0\""},
      {"\xe2\x80\x8b", "\"\\u200b\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\a\b\f\v", "\"\\a\\b\\f\\v\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Duration, ParseGrammarAndErrors) {
  using namespace std::chrono;
  // A bare "0" needs no unit, both micro signs (U+00B5 and U+03BC) are accepted, and digits below
  // a nanosecond are dropped.
  struct Ok {
    const char* in;
    int64_t ns;
  } oks[] = {
      {"0", 0},
      {"90s", 90'000'000'000},
      {"1.5h", 5'400'000'000'000},
      {"-2ms", -2'000'000},
      {"+5m", 300'000'000'000},
      {"1h30m", 5'400'000'000'000},
      {".5s", 500'000'000},
      {"1.s", 1'000'000'000},
      {"3us", 3000},
      {"3\xC2\xB5s", 3000},
      {"3\xCE\xBCs", 3000},
      {"10ns", 10},
      {"1.0000000001s", 1'000'000'000},
  };
  for (const auto& c : oks) {
    auto d = ParseDuration(c.in);
    // ASSERT, not EXPECT: the next line dereferences d.
    ASSERT_TRUE(d.has_value()) << c.in << ": " << d.error().Message();
    EXPECT_EQ(d->count(), c.ns) << c.in;
  }
  // The last entry is about 3.6e22 ns, beyond the 9.2e18 that int64 holds.
  struct Bad {
    const char* in;
    const char* err;
  } bads[] = {
      {"ten", "time: invalid duration \"ten\""},
      {"", "time: invalid duration \"\""},
      {"5x", "time: unknown unit \"x\" in duration \"5x\""},
      {"5", "time: missing unit in duration \"5\""},
      {"-", "time: invalid duration \"-\""},
      {".s", "time: invalid duration \".s\""},
      {"1s ", "time: unknown unit \"s \" in duration \"1s \""},
      {"9999999999h", "time: invalid duration \"9999999999h\""},
  };
  for (const auto& c : bads) {
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d.has_value()) << c.in;
    EXPECT_EQ(d.error().Message(), c.err) << c.in;
  }
}

TEST(Duration, Format) {
  using namespace std::chrono;
  // Below a second the unit shrinks to fit; from a minute up the smaller units are printed even
  // when zero.
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {152'000'000, "152ms"},
      {1'203'000'000, "1.203s"},
      {120'000'000'000, "2m0s"},
      {3'600'000'000'000, "1h0m0s"},
      {500'000, "500\xC2\xB5s"},
      {7, "7ns"},
      {-1'500'000'000, "-1.5s"},
      {1'234'567, "1.234567ms"},
      {5'445'000'000'000, "1h30m45s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want) << c.ns;
}

// A print taken in pieces equals the print of the whole, and any changed, added or missing byte
// shows.
TEST(TextPrint, PiecesMatchTheWholeAndChangesShow) {
  std::string text;
  // Gives 8890 bytes, which is 1111 whole words and 2 bytes left pending.
  for (int i = 0; i < 1000; ++i) text += "line " + std::to_string(i) + "\n";
  const TextPrint whole = TextPrint::Of(text);
  EXPECT_EQ(whole.Size(), text.size());
  // Cuts below, at and just above the 8-byte word, so pieces both straddle words and line up with
  // them.
  for (size_t cut : {size_t{1}, size_t{3}, size_t{7}, size_t{8}, size_t{9}, size_t{64}}) {
    TextPrint p;
    for (size_t at = 0; at < text.size(); at += cut) p.Append(std::string_view(text).substr(at, cut));
    EXPECT_EQ(p, whole) << cut;
  }
  // The last position lies in the pending bytes, which have not been through mix.
  for (size_t at : {size_t{0}, size_t{5}, text.size() / 2, text.size() - 1}) {
    std::string changed = text;
    changed[at] ^= 0x20;
    EXPECT_NE(TextPrint::Of(changed), whole) << at;
  }
  // The added zero byte leaves pending_ as it was, so only the size tells these prints apart.
  EXPECT_NE(TextPrint::Of(text + std::string(1, '\0')), whole);
  EXPECT_NE(TextPrint::Of(std::string_view(text).substr(1)), whole);
  // Texts this short never reach mix; they differ in pending_ alone.
  EXPECT_NE(TextPrint::Of("ab"), TextPrint::Of("ba"));
  EXPECT_EQ(TextPrint(), TextPrint::Of(""));
}

}  // namespace
}  // namespace quarvel::util
