#pragma once
// The standard reason phrases of HTTP status codes, for the server's answers and for the status
// line of answers that carry none (HTTP/2).

#include <string_view>

namespace quarvel::util {

// The reason phrase of a status code ("Not Found"), or "" for an unknown code.
std::string_view HTTPStatusText(long code);

}  // namespace quarvel::util
