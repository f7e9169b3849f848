#include "crypto/base64.h"

#include "crypto/buffer.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QUARVEL_BASE64_AVX2 1
#include <immintrin.h>
#endif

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

// Encoding: the two characters of every 12-bit value, so a group of 3 bytes takes two lookups.
using pairTable = std::array<std::array<char, 2>, 4096>;

constexpr pairTable makePairs(std::string_view alphabet) {
  pairTable t{};
  for (size_t v = 0; v < t.size(); ++v) t[v] = {alphabet[v >> 6], alphabet[v & 63]};
  return t;
}

constexpr pairTable kStdPairs = makePairs(kStdAlphabet);
constexpr pairTable kURLPairs = makePairs(kURLAlphabet);

// Decoding: per character position in a group, the 6-bit value already shifted into place, or
// kInvalid; OR-ing the four entries gives the 24 bits of a group and the flag of any bad one.
constexpr uint32_t kInvalid = 0x80000000u;
struct decodeTables {
  std::array<int8_t, 256> value{};  // -1 for a character outside the alphabet
  std::array<std::array<uint32_t, 256>, 4> shifted{};
};

constexpr decodeTables makeDecode(std::string_view alphabet) {
  decodeTables t{};
  for (auto& v : t.value) v = -1;
  for (size_t i = 0; i < alphabet.size(); ++i)
    t.value[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  for (size_t c = 0; c < 256; ++c)
    for (int pos = 0; pos < 4; ++pos)
      t.shifted[pos][c] =
          t.value[c] < 0 ? kInvalid : static_cast<uint32_t>(t.value[c]) << (18 - 6 * pos);
  return t;
}

constexpr decodeTables kStdDecode = makeDecode(kStdAlphabet);
constexpr decodeTables kURLDecode = makeDecode(kURLAlphabet);

util::Error illegalAt(size_t pos) {
  return util::Error(fmt::format("illegal base64 data at input byte {}", pos));
}

unsigned byteAt(const char* p, size_t i) {
  return static_cast<unsigned char>(p[i]);
}

#ifdef QUARVEL_BASE64_AVX2

bool haveAVX2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

// Encodes 24 bytes per step into 32 characters (the method of Muła and Lemire). Each step loads
// 32 bytes from 4 bytes before the group so both 128-bit halves hold their 12 bytes; the caller
// keeps at least 4 bytes in front of in and 28 from in + i on. Returns the bytes consumed.
__attribute__((target("avx2"))) size_t encodeAVX2(const char* in, size_t n, char* out,
                                                  bool url) {
  const __m256i shuffle = _mm256_setr_epi8(5, 4, 6, 5, 8, 7, 9, 8, 11, 10, 12, 11, 14, 13, 15, 14,
                                           1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  // Added to an index class (see below) to reach the character.
  const char c62 = url ? '-' : '+';
  const char c63 = url ? '_' : '/';
  const __m256i shift = _mm256_setr_epi8(
      'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
      '0' - 52, '0' - 52, static_cast<char>(c62 - 62), static_cast<char>(c63 - 63), 'A', 0, 0,
      'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
      '0' - 52, '0' - 52, static_cast<char>(c62 - 62), static_cast<char>(c63 - 63), 'A', 0, 0);
  size_t i = 0;
  for (; i + 28 <= n; i += 24, out += 32) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i - 4));
    v = _mm256_shuffle_epi8(v, shuffle);
    // The four 6-bit fields of each group into the four bytes of its 32-bit word.
    const __m256i hi =
        _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00)),
                           _mm256_set1_epi32(0x04000040));
    const __m256i lo =
        _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0)),
                           _mm256_set1_epi32(0x01000010));
    const __m256i idx = _mm256_or_si256(hi, lo);
    // Class of each index: 0..25 -> 13, 26..51 -> 0, 52..61 -> 1..10, 62 -> 11, 63 -> 12.
    __m256i cls = _mm256_subs_epu8(idx, _mm256_set1_epi8(51));
    const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), idx);
    cls = _mm256_or_si256(cls, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
    const __m256i chars = _mm256_add_epi8(_mm256_shuffle_epi8(shift, cls), idx);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), chars);
  }
  return i;
}

// Decodes 32 characters per step into 24 bytes, stopping before the first step with a character
// outside the alphabet (the caller's scalar loop then names it). The caller leaves room for a
// 32-byte store at every step. Returns the characters consumed.
//
// A character is checked by its two nibbles: lo[low nibble] holds a bit for every high nibble
// under which that low nibble is no letter of the alphabet, hi[high nibble] that high nibble's
// bit. Its value is the character plus an offset chosen by the high nibble (bit 3 set for the
// one character that shares its high nibble with letters of another offset).
__attribute__((target("avx2"))) size_t decodeAVX2(const char* in, size_t n, char* out,
                                                  bool url) {
  // High nibble classes: 2 -> 0x01, 3 -> 0x02, 4 and 6 -> 0x04, 5 -> 0x08, 7 -> 0x10, every
  // other -> 0x20 (no letter at all).
  const __m256i hiBits = _mm256_setr_epi8(
      0x20, 0x20, 0x01, 0x02, 0x04, 0x08, 0x04, 0x10, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20,
      0x20, 0x20, 0x01, 0x02, 0x04, 0x08, 0x04, 0x10, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20);
  // Under 2 only '-' (URL) or '+' and '/' (standard); 3: '0'-'9'; 4 and 6: all but 0 ('@', '`');
  // 5: up to 'Z', and '_' (URL); 7: up to 'z'.
  char lo[16];
  for (int l = 0; l < 16; ++l) {
    int bits = 0x20;
    if (url ? l != 0xD : l != 0xB && l != 0xF) bits |= 0x01;
    if (l > 9) bits |= 0x02;
    if (l == 0) bits |= 0x04;
    if (l > 0xA && (!url || l != 0xF)) bits |= 0x08;
    if (l > 0xA) bits |= 0x10;
    lo[l] = static_cast<char>(bits);
  }
  const __m256i loBits = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo)));
  // Offsets by high nibble; entry 8 + high nibble for the marked character ('_' or '/').
  char roll[16] = {0, 0, static_cast<char>(url ? 62 - '-' : 62 - '+'), 52 - '0', -'A', -'A', 26 - 'a', 26 - 'a',
                   0, 0, 0, 0, 0, 0, 0, 0};
  roll[url ? 8 + 5 : 8 + 2] = static_cast<char>(url ? 63 - '_' : 63 - '/');
  const __m256i rollBy = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(roll)));
  const __m256i marked = _mm256_set1_epi8(url ? '_' : '/');
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,
                                        2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  size_t i = 0;
  for (; i + 32 <= n; i += 32, out += 24) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i hiN = _mm256_and_si256(_mm256_srli_epi32(v, 4), nibble);
    const __m256i loN = _mm256_and_si256(v, nibble);
    const __m256i bad = _mm256_and_si256(_mm256_shuffle_epi8(loBits, loN),
                                         _mm256_shuffle_epi8(hiBits, hiN));
    if (!_mm256_testz_si256(bad, bad)) break;
    const __m256i idx = _mm256_or_si256(
        hiN, _mm256_and_si256(_mm256_cmpeq_epi8(v, marked), _mm256_set1_epi8(8)));
    const __m256i vals = _mm256_add_epi8(v, _mm256_shuffle_epi8(rollBy, idx));
    // Four 6-bit values to 24 bits per 32-bit word, bytes in order, then the halves together.
    const __m256i ab = _mm256_maddubs_epi16(vals, _mm256_set1_epi32(0x01400140));
    __m256i w = _mm256_madd_epi16(ab, _mm256_set1_epi32(0x00011000));
    w = _mm256_shuffle_epi8(w, pack);
    w = _mm256_permutevar8x32_epi32(w, lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), w);
  }
  return i;
}

#endif

}  // namespace

size_t Base64EncodedLen(Base64 form, size_t n) {
  if (padded(form)) return (n + 2) / 3 * 4;
  return n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1);
}

void Base64EncodeTo(Base64 form, std::string_view data, char* out) {
  const pairTable& pairs = urlSafe(form) ? kURLPairs : kStdPairs;
  const char* in = data.data();
  const size_t n = data.size();
  size_t i = 0;
  auto group = [&](size_t at) {
    const uint32_t v = byteAt(in, at) << 16 | byteAt(in, at + 1) << 8 | byteAt(in, at + 2);
    std::memcpy(out, pairs[v >> 12].data(), 2);
    std::memcpy(out + 2, pairs[v & 0xFFF].data(), 2);
    out += 4;
  };
#ifdef QUARVEL_BASE64_AVX2
  // Two groups first, so the wide loads may start 4 bytes before their group.
  if (n >= 6 + 28 && haveAVX2()) {
    group(0);
    group(3);
    const size_t done = 6 + encodeAVX2(in + 6, n - 6, out, urlSafe(form));
    out += (done - 6) / 3 * 4;
    i = done;
  }
#endif
  for (; i + 3 <= n; i += 3) group(i);
  const size_t rest = n - i;
  if (rest > 0) {
    const std::string_view abc = urlSafe(form) ? kURLAlphabet : kStdAlphabet;
    uint32_t v = byteAt(in, i) << 16;
    if (rest == 2) v |= byteAt(in, i + 1) << 8;
    *out++ = abc[v >> 18 & 63];
    *out++ = abc[v >> 12 & 63];
    if (rest == 2) *out++ = abc[v >> 6 & 63];
    if (padded(form))
      for (size_t k = rest; k < 3; ++k) *out++ = '=';
  }
}

void Base64EncodeInto(Base64 form, std::string_view data, std::string& out) {
  detail::ResizeForOverwrite(out, Base64EncodedLen(form, data.size()));
  Base64EncodeTo(form, data, out.data());
}

std::string Base64Encode(Base64 form, std::string_view data) {
  std::string out;
  Base64EncodeInto(form, data, out);
  return out;
}

util::Status Base64DecodeInto(Base64 form, std::string_view text, std::string& out) {
  const decodeTables& t = urlSafe(form) ? kURLDecode : kStdDecode;
  // The characters that carry data: everything up to the padding of a padded form.
  size_t body = text.size();
  if (padded(form)) {
    if (text.size() % 4 != 0) {
      // Report the first character that cannot be right: a bad one inside, else the end.
      for (size_t i = 0; i < text.size(); ++i)
        if (t.value[byteAt(text.data(), i)] < 0 && text[i] != '=') return util::Fail(illegalAt(i));
      return util::Fail(illegalAt(text.size() / 4 * 4));
    }
    if (body > 0 && text[body - 1] == '=') --body;
    if (body > 0 && text[body - 1] == '=' && body % 4 == 3) --body;
  }
  const size_t whole = body / 4 * 4;
  const size_t tail = body - whole;
  // Room for the bytes and for the last wide store, which writes 8 bytes past its 24.
  detail::ResizeForOverwrite(out, whole / 4 * 3 + 2 + 8);
  char* o = out.data();
  const char* in = text.data();
  size_t i = 0;
#ifdef QUARVEL_BASE64_AVX2
  if (whole >= 32 && haveAVX2()) {
    i = decodeAVX2(in, whole, o, urlSafe(form));
    o += i / 4 * 3;
  }
#endif
  for (; i < whole; i += 4) {
    const uint32_t v = t.shifted[0][byteAt(in, i)] | t.shifted[1][byteAt(in, i + 1)] |
                       t.shifted[2][byteAt(in, i + 2)] | t.shifted[3][byteAt(in, i + 3)];
    if (v & kInvalid) {
      for (size_t k = i;; ++k)
        if (t.value[byteAt(in, k)] < 0) return util::Fail(illegalAt(k));
    }
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>(v >> 8);
    o[2] = static_cast<char>(v);
    o += 3;
  }
  for (size_t k = whole; k < body; ++k)
    if (t.value[byteAt(in, k)] < 0) return util::Fail(illegalAt(k));
  if (tail == 1) return util::Fail(illegalAt(body - 1));
  // Padding must complete the last group exactly: "xx==" or "xxx=".
  if (padded(form) && tail != 0 && body + (4 - tail) != text.size())
    return util::Fail(illegalAt(body));
  if (tail > 0) {
    uint32_t v = 0;
    for (size_t k = whole; k < body; ++k) v = v << 6 | static_cast<uint32_t>(t.value[byteAt(in, k)]);
    // The bits below the last whole byte must be zero, or two texts would give the same bytes.
    const int spare = tail == 2 ? 4 : 2;
    if ((v & ((1u << spare) - 1)) != 0) return util::Fail(illegalAt(body - 1));
    v >>= spare;
    if (tail == 3) *o++ = static_cast<char>(v >> 8);
    *o++ = static_cast<char>(v);
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return util::Ok();
}

util::Result<std::string> Base64Decode(Base64 form, std::string_view text) {
  std::string out;
  QUARVEL_TRY(Base64DecodeInto(form, text, out));
  return out;
}

}  // namespace quarvel::crypto
