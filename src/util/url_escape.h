#pragma once
// Percent-encoding of URL paths, Go's url.PathEscape and the path form of url.URL.

#include <string>
#include <string_view>

namespace quarvel::util {

// Percent-encoding of a URL path: slashes and the path's own sub-delimiters kept.
std::string EscapePath(std::string_view path);
// Percent-encoding of one path segment: as EscapePath, and "/" encoded too, so the text stays
// one segment whatever it holds.
std::string EscapePathSegment(std::string_view segment);

}  // namespace quarvel::util
