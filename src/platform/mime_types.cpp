/*
 * Maps extensions to content types from a fixed table and cuts the extension out of a path. The
 * two fit together: Ext returns its result with the dot, the form the table's keys have, and an
 * empty result finds no type.
 */
#include "platform/mime_types.h"

#include <map>

#include "util/text.h"

namespace quarvel::platform {

namespace {

// Built on first use and shared from then on. The transparent comparison lets find take a
// string_view without making a string. Keys must be lower case and start with the dot, or the
// lower-cased lookup cannot reach them.
const std::map<std::string, std::string, std::less<>>& mimeTable() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {".avif", "image/avif"},
      {".bin", "application/octet-stream"},
      {".bmp", "image/bmp"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".gif", "image/gif"},
      {".gz", "application/gzip"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".md", "text/markdown; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".tar", "application/x-tar"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".wav", "audio/wav"},
      {".webm", "video/webm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
  };
  return table;
}

}  // namespace

std::string TypeByExtension(std::string_view ext) {
  const auto& t = mimeTable();
  if (auto it = t.find(ext); it != t.end()) return it->second;
  if (auto it = t.find(util::ToLowerASCII(ext)); it != t.end()) return it->second;
  return "";
}

// Scans from the end and stops at a separator, so "a.d/file" has no extension, while "x.tar.gz"
// gives ".gz" and "name." gives ".". The result points into path and must not outlive it.
std::string_view Ext(std::string_view path, std::string_view separators) {
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (separators.find(c) != std::string_view::npos) break;
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

}  // namespace quarvel::platform
