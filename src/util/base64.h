#pragma once
// Standard Base64 (RFC 4648 alphabet, with "=" padding).

#include <string>
#include <string_view>

namespace quarvel::util {

std::string Base64Encode(std::string_view data);

}  // namespace quarvel::util
