#include "crypto/base64.h"

#include <fmt/format.h>

#include <array>

namespace quarvel::crypto {

namespace {

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool urlSafe(Base64 form) {
  return form == Base64::kURL || form == Base64::kRawURL;
}
bool padded(Base64 form) {
  return form == Base64::kStd || form == Base64::kURL;
}

using decodeTable = std::array<signed char, 256>;

constexpr decodeTable makeTable(std::string_view alphabet) {
  decodeTable t{};
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < alphabet.size(); ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  return t;
}

constexpr decodeTable kStdTable = makeTable(kStdAlphabet);
constexpr decodeTable kURLTable = makeTable(kURLAlphabet);

util::Error illegalAt(size_t pos) {
  return util::Error(fmt::format("illegal base64 data at input byte {}", pos));
}

}  // namespace

std::string Base64Encode(Base64 form, std::string_view data) {
  const std::string_view abc = urlSafe(form) ? kURLAlphabet : kStdAlphabet;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(data[i])) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8 |
                       static_cast<unsigned char>(data[i + 2]);
    out.push_back(abc[v >> 18 & 63]);
    out.push_back(abc[v >> 12 & 63]);
    out.push_back(abc[v >> 6 & 63]);
    out.push_back(abc[v & 63]);
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(data[i])) << 16;
    if (rest == 2) v |= static_cast<uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8;
    out.push_back(abc[v >> 18 & 63]);
    out.push_back(abc[v >> 12 & 63]);
    if (rest == 2) out.push_back(abc[v >> 6 & 63]);
    if (padded(form)) out.append(rest == 2 ? 1 : 2, '=');
  }
  return out;
}

util::Result<std::string> Base64Decode(Base64 form, std::string_view text) {
  const decodeTable& table = urlSafe(form) ? kURLTable : kStdTable;
  // The characters that carry data: everything up to the padding of a padded form.
  size_t body = text.size();
  if (padded(form)) {
    if (text.size() % 4 != 0) {
      // Report the first character that cannot be right: a bad one inside, else the end.
      for (size_t i = 0; i < text.size(); ++i)
        if (table[static_cast<unsigned char>(text[i])] < 0 && text[i] != '=')
          return util::Fail(illegalAt(i));
      return util::Fail(illegalAt(text.size() / 4 * 4));
    }
    if (body > 0 && text[body - 1] == '=') --body;
    if (body > 0 && text[body - 1] == '=' && body % 4 == 3) --body;
  }
  std::string out;
  out.reserve(body / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < body; ++i) {
    const int v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) return util::Fail(illegalAt(i));
    acc = (acc << 6 | static_cast<uint32_t>(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(acc >> bits & 0xFF));
    }
  }
  const size_t tail = body % 4;
  if (tail == 1) return util::Fail(illegalAt(body - 1));
  // Padding must complete the last group exactly: "xx==" or "xxx=".
  if (padded(form) && tail != 0 && body + (4 - tail) != text.size())
    return util::Fail(illegalAt(body));
  // The bits below the last whole byte must be zero, or two texts would give the same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return util::Fail(illegalAt(body - 1));
  return out;
}

}  // namespace quarvel::crypto
