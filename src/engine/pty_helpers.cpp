/*
 * Small stateless helpers for text and JSON values: they pick or collect trimmed strings, log how
 * a piece of text was classified, coerce JSON values to integers and test how a text ends. Nothing
 * is kept between calls; appendUniqueString changes only the vector its caller passes in.
 */
#include "engine/pty_helpers.h"

#include <algorithm>
#include <boost/json/value.hpp>
#include <charconv>
#include <cmath>
#include <limits>

#include "logx/logx.h"
#include "util/quote.h"
#include "util/text.h"

namespace quarvel::engine {

std::string ptyDebugPreview(std::string_view value) {
  return util::LogPreview(value);
}

std::string firstNonEmptyString(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    std::string_view t = util::TrimSpace(v);
    if (!t.empty()) return std::string(t);
  }
  return {};
}

// Compares the trimmed value with entries exactly as stored, so an untrimmed entry added elsewhere
// won't match. First-seen order is kept.
void appendUniqueString(std::vector<std::string>& values, std::string_view value) {
  std::string_view t = util::TrimSpace(value);
  if (t.empty()) return;
  for (const auto& v : values) {
    if (v == t) return;
  }
  values.emplace_back(t);
}

void ptyLogPromptClassification(std::string_view sessionID, std::string_view location,
                                std::string_view sourceKind, std::string_view text, bool isPrompt,
                                const std::vector<std::string>& options, std::string_view reason) {
  std::string opts = "[" + util::Join(options, " ") + "]";
  logx::Info("pty",
             "classify claude text: sessionID={} location={} source={} classification={} "
             "reason={} options={} preview={}",
             sessionID, location, sourceKind, isPrompt ? "prompt_request" : "log", reason, opts,
             util::Quote(ptyDebugPreview(text)));
}

// Returns -1 for null, unsupported kinds and unparsable strings, so callers can't tell those from
// a real -1.
int64_t intValue(const boost::json::value* value) {
  if (!value) return -1;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  switch (value->kind()) {
    case boost::json::kind::int64:
      return value->get_int64();
    case boost::json::kind::uint64:
      return value->get_uint64() > uint64_t(kMax) ? kMax : int64_t(value->get_uint64());
    case boost::json::kind::double_: {
      double d = std::trunc(value->get_double());
      // 2^63 as a double; kMax itself has no exact double, so the test is >= to saturate before
      // the cast would overflow.
      if (d >= 9.2233720368547758e18) return kMax;
      if (d <= -9.2233720368547758e18) return kMin;
      return static_cast<int64_t>(d);
    }
    case boost::json::kind::string: {
      const auto& s = value->get_string();
      std::string_view t = util::TrimSpace(std::string_view(s.data(), s.size()));
      bool plus = !t.empty() && t[0] == '+';
      if (plus) t.remove_prefix(1);
      // from_chars takes a minus but no plus, hence the strip above; without this check "+-5"
      // would parse as -5.
      if (t.empty() || t[0] == '+' || (plus && t[0] == '-')) return -1;
      int64_t n = 0;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n, 10);
      // The whole string must be digits: "12px" gives -1. Out-of-range strings also give -1,
      // rather than saturating like numbers.
      if (ec != std::errc() || p != t.data() + t.size()) return -1;
      return n;
    }
    default:
      return -1;
  }
}

bool endsWithLiveTailBoundary(std::string_view text) {
  if (text.empty()) return false;
  // The start of the last character: step back over continuation bytes.
  size_t i = text.size() - 1;
  size_t steps = 0;
  // Three steps suffice because a UTF-8 character has at most four bytes.
  while (i > 0 && steps < 3 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) {
    --i;
    ++steps;
  }
  size_t size = 0;
  char32_t r = util::DecodeRune(text, i, &size);
  // The decoded character must reach the end exactly. For "." plus a stray 0x80, size is 1 of 2
  // bytes, so the dot doesn't count.
  if (i + size != text.size()) r = util::kRuneError;
  switch (r) {
    case U'\t':
    case U' ':
    case U'!':
    case U')':
    case U',':
    case U'.':
    case U':':
    case U';':
    case U'>':
    case U'?':
    case U']':
    case U'}':
    case U'\u3002':
    case U'\uFF01':
    case U'\uFF0C':
    case U'\uFF1A':
    case U'\uFF1B':
    case U'\uFF1F':
      return true;
    default:
      return false;
  }
}

}  // namespace quarvel::engine
