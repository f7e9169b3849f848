#pragma once
// Content types by file extension from one built-in table, shared by the HTTP file server and
// the gateway's file actions (which decide from it what counts as an image). Built in, so the
// answer does not depend on the host's MIME files.

#include <string>
#include <string_view>

namespace quarvel::platform {

// The content type for an extension such as ".html" (exact match first, then lower-cased), or
// "".
std::string TypeByExtension(std::string_view ext);
// The extension of the last element of a path: the text from its last ".", or "". Any of
// separators ends an element.
std::string_view Ext(std::string_view path, std::string_view separators = "/");

}  // namespace quarvel::platform
