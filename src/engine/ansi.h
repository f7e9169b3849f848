#pragma once
// Removal of terminal escape sequences and control characters from output read in chunks.

#include <cstddef>
#include <string>
#include <string_view>

namespace quarvel::engine {

// The longest unfinished escape sequence carried from one chunk to the next. A longer one (an
// operating-system command that never ends) is released: the stripper cleans it like any other
// text, so the stream's later output is not held back.
inline constexpr size_t kMaxANSICarryBytes = 65536;

struct StrippedChunk {
  std::string clean;
  std::string carry;
};

// The chunk's printable text, and the unfinished escape sequence at its end to pass with the
// next chunk. carry is what the previous call returned (empty at the start of a stream).
StrippedChunk StripANSIChunk(std::string_view chunk, std::string_view carry);

// The two steps of the carry decision.
void splitANSITrailingCarry(std::string_view value, std::string_view* body,
                            std::string_view* carry);
bool hasIncompleteANSISuffix(std::string_view suffix);

// Every match of ansiPattern removed.
std::string stripANSI(std::string_view text);

}  // namespace quarvel::engine
