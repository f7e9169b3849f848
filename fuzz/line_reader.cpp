// The line reader under every reader of a child's output: the lines it delivers, each put back
// with its line feed, give the input again less its empty lines and the one carriage return
// before each line feed; no line holds a line feed. The first input byte picks the read size.
#include <string>
#include <vector>

#include "engine/line_reader.h"
#include "fuzz_check.h"
#include "platform/stream.h"

using namespace quarvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = 1 + data[0] % 64;
  std::string input(quarvel::fuzz::Text(data + 1, size - 1));

  std::vector<std::string> lines;
  platform::StringReader reader(input, chunk);
  auto st = engine::forEachLine(reader, [&](std::string_view line) -> util::Status {
    FUZZ_CHECK(!line.empty());
    FUZZ_CHECK(line.find('\n') == std::string_view::npos);
    lines.emplace_back(line);
    return util::Ok();
  });
  FUZZ_CHECK(st.has_value());

  std::vector<std::string> want;
  size_t start = 0;
  while (start < input.size()) {
    size_t end = input.find('\n', start);
    bool ended = end != std::string::npos;
    if (!ended) end = input.size();
    std::string line = input.substr(start, end - start);
    if (ended && !line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) want.push_back(line);
    start = end + 1;
  }
  std::string got, expected;
  for (const auto& l : lines) got += l + "\n";
  for (const auto& l : want) expected += l + "\n";
  FUZZ_CHECK_EQ(got, expected);
  return 0;
}
