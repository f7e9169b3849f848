#include "util/text_print.h"

#include <bit>
#include <cstring>

namespace quarvel::util {

void TextPrint::mix(uint64_t word) {
  // Two lanes of a multiply-rotate mix, so a word that cancels in one lane shows in the other.
  uint64_t k = word * 0x87c37b91114253d5ULL;
  k = std::rotl(k, 31) * 0x4cf5ad432745937fULL;
  a_ ^= k;
  a_ = std::rotl(a_, 27) * 5 + 0x52dce729;
  b_ += word ^ std::rotl(a_, 17);
  b_ = std::rotl(b_ * 0x9e3779b97f4a7c15ULL, 33);
}

void TextPrint::Append(std::string_view text) {
  const char* p = text.data();
  size_t n = text.size();
  size_t used = size_ % 8;
  size_ += n;
  // Fill the word begun by an earlier piece.
  while (used != 0 && n > 0) {
    pending_ |= static_cast<uint64_t>(static_cast<unsigned char>(*p)) << (8 * used);
    ++p;
    --n;
    if (++used == 8) {
      mix(pending_);
      pending_ = 0;
      used = 0;
    }
  }
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
    mix(w);
  }
  for (size_t i = 0; i < n; ++i)
    pending_ |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
}

}  // namespace quarvel::util
