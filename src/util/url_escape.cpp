/*
 * Percent-encodes the bytes of a URL path outside a fixed set of kept characters, with one shared
 * routine whose flag decides whether a slash is kept.
 */
#include "util/url_escape.h"

namespace quarvel::util {

namespace {

std::string escape(std::string_view path, bool keepSlash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // Unsigned, so that bytes from 0x80 up give table indexes of 0 to 15.
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' || c == '+' ||
                c == ',' || (c == '/' && keepSlash) || c == ':' || c == ';' || c == '=' || c == '@';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      // A slash in a segment, byte 0x2F, becomes "%2F".
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string EscapePath(std::string_view path) {
  return escape(path, true);
}

std::string EscapePathSegment(std::string_view segment) {
  return escape(segment, false);
}

}  // namespace quarvel::util
