#pragma once
// The text rules of HTTP that need no connection: status phrases, the date format, paths and
// percent escapes, content sniffing and HTML escapes.

#include <string>
#include <string_view>

#include "util/error.h"
#include "util/time.h"
#include "util/url_escape.h"

namespace quarvel::transport {

// The reason phrase of a status code ("Not Found"), or "" for an unknown code.
std::string_view StatusText(int code);

// "Mon, 02 Jan 2006 15:04:05 GMT", the form of Date and Last-Modified.
std::string FormatHTTPDate(util::Time t);
// Reads the three date forms HTTP allows (RFC 1123, RFC 850, asctime); the error
// "invalid HTTP date %q" when none fits.
util::Result<util::Time> ParseHTTPDate(std::string_view text);
// The content type of a body judged by its first bytes: HTML, plain UTF-8 text or binary.
std::string DetectContentType(std::string_view data);

// Escapes the five characters HTML gives meaning to (& < > " ').
std::string HTMLEscape(std::string_view s);

// Lexical clean of a slash-separated path ("." and ".." elements, doubled slashes).
std::string CleanPath(std::string_view path);
// The mux form: rooted, cleaned, and keeping a trailing slash.
std::string CleanRequestPath(std::string_view path);
// Percent-decoding; with plusIsSpace "+" becomes a blank. A bad escape is the error
// "invalid URL escape %q" naming it.
util::Result<std::string> Unescape(std::string_view s, bool plusIsSpace);
// Percent-encoding of a URL path (slashes kept).
using util::EscapePath;

}  // namespace quarvel::transport
