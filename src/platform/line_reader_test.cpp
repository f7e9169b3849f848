/*
 * Runs ForEachLine over a table of texts, each with several read sizes, and compares the lines
 * delivered and the failure. The rows sit at or one byte past the limit of 8, with the line end
 * counted and not counted, since that is where the two modes differ.
 */
#include "platform/line_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarvel::platform {
namespace {

TEST(LineReader, LimitsAndLineEnds) {
  struct {
    std::string name, text;
    size_t max;
    std::vector<std::string> lines;
    bool tooLong;
    // Defaulted, so rows without a last value use the mode that leaves line ends out.
    bool countLineEnd = false;
  } cases[] = {
      {"crlf and blank lines", "a\r\n\nb\n\r\nc", 8, {"a", "b", "c"}, false},
      {"exactly the limit", "12345678\n", 8, {"12345678"}, false},
      {"limit with crlf", "12345678\r\nx", 8, {"12345678", "x"}, false},
      {"one over", "ok\n123456789\nnever", 8, {"ok"}, true},
      {"last line over", "ok\n123456789", 8, {"ok"}, true},
      // The limit with the line end counted in.
      {"counted: line ends dropped, a last line without one", "a\r\nbb\n\nc\rd\nlast", 8,
       {"a", "bb", "c\rd", "last"}, false, true},
      {"counted: exactly the limit with the feed", "1234567\nx", 8, {"1234567", "x"}, false, true},
      {"counted: exactly the limit with crlf", "123456\r\nx", 8, {"123456", "x"}, false, true},
      {"counted: the carriage return is one over", "1234567\r\nx", 8, {}, true, true},
      {"counted: a last line of the limit without a feed", "12345678", 8, {"12345678"}, false, true},
      {"counted: one over", "ok\n12345678\n", 8, {"ok"}, true, true},
      {"counted: an endless line", std::string(100, 'z'), 8, {}, true, true},
  };
  for (const auto& c : cases) {
    // Small chunks split lines and line ends across reads: in threes, "12345678\r\n" arrives as
    // "123", "456", "78\r", "\n", so the carriage return comes before its line feed is seen.
    for (size_t chunk : {1u, 3u, 64u}) {
      StringReader r(c.text, chunk);
      std::vector<std::string> got;
      auto st = ForEachLine(r, {4, c.max, c.countLineEnd}, [&](std::string_view l) {
        got.emplace_back(l);
        return util::Ok();
      });
      EXPECT_EQ(got, c.lines) << c.name << " chunk " << chunk;
      EXPECT_EQ(!st, c.tooLong) << c.name;
      if (!st) {
        EXPECT_TRUE(st.error().Is(kErrLineTooLong));
        // The text names 8, so a failing row must keep that limit.
        EXPECT_EQ(st.error().Message(), "line too long: exceeded 8 bytes");
      }
    }
  }
}

}  // namespace
}  // namespace quarvel::platform
