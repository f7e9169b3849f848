#pragma once
// Text helpers with Go's semantics: UTF-8 decoding where an invalid byte is one rune
// (U+FFFD), Unicode white space as unicode.IsSpace, simple Unicode case mapping.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::util {

constexpr char32_t kRuneError = 0xFFFD;

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the bytes there are invalid.
size_t ValidRuneLength(std::string_view s, size_t i);
// Decodes one rune at s[i]; an invalid byte decodes as U+FFFD with size 1.
char32_t DecodeRune(std::string_view s, size_t i, size_t* size);
void AppendRune(std::string& out, char32_t r);

bool IsValidUTF8(std::string_view s);
// Each invalid byte replaced with U+FFFD.
std::string ToValidUTF8(std::string_view s);

bool IsSpace(char32_t r);
std::string_view TrimSpace(std::string_view s);
std::string_view TrimLeftSpace(std::string_view s);
std::string_view TrimRightSpace(std::string_view s);
// TrimSpace as a string of its own, for results that outlive the input.
std::string TrimSpaceCopy(std::string_view s);
// True when s is empty or all white space.
bool IsBlank(std::string_view s);
// Splits around runs of white space; never yields empty fields.
std::vector<std::string_view> Fields(std::string_view s);
// The first of Fields(s), or empty when there is none; reads only up to the end of that field.
std::string_view FirstField(std::string_view s);
// Fields joined with single blanks.
std::string CollapseSpace(std::string_view s);

char32_t ToLowerRune(char32_t r);
char32_t ToUpperRune(char32_t r);
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Unicode simple case-insensitive equality.
bool EqualFold(std::string_view a, std::string_view b);
bool EqualFoldASCII(std::string_view a, std::string_view b);
std::string ToLowerASCII(std::string_view s);

// Number of runes (an invalid byte counts as one).
size_t RuneCount(std::string_view s);
// The first n runes of s, never cutting a multi-byte sequence.
std::string_view TruncateRunes(std::string_view s, size_t n);

bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
bool Contains(std::string_view s, std::string_view sub);
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
// Every rune (an invalid byte counts as one) that is not an ASCII letter or digit replaced by
// one `with`, whatever its length in bytes.
std::string ReplaceNonAlnumRunes(std::string_view s, char with);

}  // namespace quarvel::util
