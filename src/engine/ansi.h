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

// The chunk's printable text. carry holds the unfinished escape sequence at the end of the
// stream read so far: what the previous call left in it (empty at the start of a stream), and
// on return what this chunk leaves for the next. A sequence that stays unfinished grows in
// place, so a read costs its own length however long the sequence already is.
std::string StripANSIChunk(std::string_view chunk, std::string& carry);

// The two steps of the carry decision.
void splitANSITrailingCarry(std::string_view value, std::string_view* body,
                            std::string_view* carry);
bool hasIncompleteANSISuffix(std::string_view suffix);

// Every match of ansiPattern removed.
std::string stripANSI(std::string_view text);

}  // namespace quarvel::engine
