/*
 * Keeps header fields in one flat list that lookups scan from the front.
 */
#include "transport/http_headers.h"

#include "util/text.h"

namespace quarvel::transport {

std::string HttpHeaders::Get(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    // A field with an empty value looks the same as an absent one here; Has tells them apart.
    if (util::EqualFoldASCII(k, name)) return v;
  }
  return "";
}

bool HttpHeaders::Has(std::string_view name) const {
  for (const auto& item : items_) {
    if (util::EqualFoldASCII(item.first, name)) return true;
  }
  return false;
}

void HttpHeaders::Set(std::string_view name, std::string_view value) {
  // Deleting first means a field that is set again moves to the end.
  Del(name);
  Add(name, value);
}

void HttpHeaders::Add(std::string_view name, std::string_view value) {
  items_.emplace_back(std::string(name), std::string(value));
}

void HttpHeaders::Del(std::string_view name) {
  std::erase_if(items_, [&](const auto& item) { return util::EqualFoldASCII(item.first, name); });
}

}  // namespace quarvel::transport
