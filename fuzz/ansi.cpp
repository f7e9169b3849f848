// Escape-sequence stripping of a child's output read in chunks. The clean text holds no escape
// or control byte but tab, line feed and carriage return; the carry is an unfinished sequence no
// longer than the limit; and the clean text of a stream does not depend on where its reads end.
// The first input byte picks the read size, the rest is the stream.
#include <string>

#include "engine/ansi.h"
#include "fuzz_check.h"

namespace {

using namespace quarvel;

bool isStrippedControl(unsigned char c) {
  return (c <= 0x08) || c == 0x0b || c == 0x0c || (c >= 0x0e && c <= 0x1f) || c == 0x7f;
}

// The stream's clean text when it arrives in reads of chunk bytes; the carry left at its end.
std::string strip(std::string_view stream, size_t chunk, std::string* carryOut) {
  std::string clean, carry;
  for (size_t at = 0; at < stream.size(); at += chunk) {
    std::string part = engine::StripANSIChunk(stream.substr(at, chunk), carry);
    for (char c : part) FUZZ_CHECK(!isStrippedControl(static_cast<unsigned char>(c)));
    FUZZ_CHECK(carry.size() <= engine::kMaxANSICarryBytes);
    FUZZ_CHECK(carry.empty() || engine::hasIncompleteANSISuffix(carry));
    clean += part;
  }
  *carryOut = carry;
  return clean;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = 1 + data[0] % 16;
  std::string_view stream = quarvel::fuzz::Text(data + 1, size - 1);
  std::string wholeCarry, splitCarry;
  const std::string whole = strip(stream, stream.size() + 1, &wholeCarry);
  const std::string split = strip(stream, chunk, &splitCarry);
  FUZZ_CHECK_EQ(split, whole);
  FUZZ_CHECK_EQ(splitCarry, wholeCarry);
  return 0;
}
