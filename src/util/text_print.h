#pragma once
// A fingerprint of a text that can be extended as the text grows: two prints are equal when
// they were taken of the same bytes, however the bytes were handed over in pieces. It stands in
// for a kept copy of a large text that is only ever compared with newer versions of itself (a
// side file's last written text): 32 bytes instead of the text. The mix is not cryptographic;
// it guards against a text that changed by accident, not against one made to collide.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quarvel::util {

class TextPrint {
 public:
  TextPrint() = default;
  static TextPrint Of(std::string_view text) {
    TextPrint p;
    p.Append(text);
    return p;
  }
  void Append(std::string_view text);
  size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }
  bool operator==(const TextPrint&) const = default;

 private:
  void mix(uint64_t word);
  uint64_t a_ = 0x243f6a8885a308d3ULL, b_ = 0x13198a2e03707344ULL;
  uint64_t pending_ = 0;  // bytes not yet mixed, little end first
  size_t size_ = 0;
};

}  // namespace quarvel::util
