#pragma once
// The header fields of a request or an answer.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarvel::transport {

// Header fields in arrival order; names compare case-insensitively.
class HttpHeaders {
 public:
  // The first value of the field, or "".
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the field with one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& Items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

}  // namespace quarvel::transport
