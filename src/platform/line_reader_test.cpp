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
  } cases[] = {
      {"crlf and blank lines", "a\r\n\nb\n\r\nc", 8, {"a", "b", "c"}, false},
      {"exactly the limit", "12345678\n", 8, {"12345678"}, false},
      {"limit with crlf", "12345678\r\nx", 8, {"12345678", "x"}, false},
      {"one over", "ok\n123456789\nnever", 8, {"ok"}, true},
      {"last line over", "ok\n123456789", 8, {"ok"}, true},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {1u, 3u, 64u}) {
      StringReader r(c.text, chunk);
      std::vector<std::string> got;
      auto st = ForEachLine(r, {4, c.max}, [&](std::string_view l) {
        got.emplace_back(l);
        return util::Ok();
      });
      EXPECT_EQ(got, c.lines) << c.name << " chunk " << chunk;
      EXPECT_EQ(!st, c.tooLong) << c.name;
      if (!st) {
        EXPECT_TRUE(st.error().Is(kErrLineTooLong));
        EXPECT_EQ(st.error().Message(), "line too long: exceeded 8 bytes");
      }
    }
  }
}

}  // namespace
}  // namespace quarvel::platform
