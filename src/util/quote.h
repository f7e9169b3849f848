#pragma once
// Go's %q for strings (strconv.Quote): double quotes, backslash escapes, printable Unicode kept,
// other runes as \u/\U escapes and invalid bytes as \xNN.

#include <string>
#include <string_view>

namespace quarvel::util {

std::string Quote(std::string_view s);
bool IsPrintRune(char32_t r);

}  // namespace quarvel::util
