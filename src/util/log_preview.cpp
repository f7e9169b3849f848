#include "util/log_preview.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <unordered_set>

#include "util/text.h"

namespace quarvel::util {

namespace {

// The three secret patterns, applied in this order. Bytes, not UTF-8: an invalid byte inside a
// secret is part of the secret, never where the match stops.
const std::array<const RE2*, 3>& secretLogPatterns() {
  static const RE2::Options options = [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return o;
  }();
  static const RE2 bearer(R"((?i)(authorization\s*[:=]\s*bearer\s+)[^\s"'\\]+)", options);
  static const RE2 assignment(
      R"((?i)((?:api[_-]?key|token|password|secret|auth[_-]?token)\s*[:=]\s*)[^\s"'\\]+)", options);
  static const RE2 flag(
      R"((?i)(--(?:api-key|token|password|secret|auth-token)(?:=|\s+))[^\s"'\\]+)", options);
  static const std::array<const RE2*, 3> patterns{&bearer, &assignment, &flag};
  return patterns;
}

bool isRegexSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Whether the patterns can match: "authorization" anywhere, or a key word (key, token,
// password, secret) followed by optional white space and ":" or "=", or by white space when the
// text holds "--". Texts without any (most output, such as "input_tokens": 12) are left alone
// without running the patterns.
bool mayHoldSecret(std::string_view s) {
  const std::string lower = ToLowerASCII(s);
  if (lower.find("authorization") != std::string::npos) return true;
  const bool hasFlag = lower.find("--") != std::string::npos;
  for (std::string_view word : {"key", "token", "password", "secret"}) {
    for (size_t at = lower.find(word); at != std::string::npos; at = lower.find(word, at + 1)) {
      size_t j = at + word.size();
      if (hasFlag && j < lower.size() && isRegexSpace(lower[j])) return true;
      while (j < lower.size() && isRegexSpace(lower[j])) ++j;
      if (j < lower.size() && (lower[j] == ':' || lower[j] == '=')) return true;
    }
  }
  return false;
}

std::string redacted(std::string_view value) {
  std::string out(value);
  if (!mayHoldSecret(value)) return out;
  for (const RE2* re : secretLogPatterns()) RE2::GlobalReplace(&out, *re, R"(\1<redacted>)");
  return out;
}

// Trims, escapes line ends and cuts, looking only as far as the preview reaches.
std::string escapeAndCut(std::string_view value) {
  std::string_view t = TrimSpace(value);
  std::string out;
  out.reserve(std::min(t.size(), kLogPreviewLimit * 4) + 8);
  size_t runes = 0, cutAt = 0;
  size_t i = 0;
  auto add = [&](std::string_view piece) {
    if (runes == kLogPreviewLimit) cutAt = out.size();
    out.append(piece);
    ++runes;
  };
  while (i < t.size() && runes <= kLogPreviewLimit) {
    char c = t[i];
    if (static_cast<unsigned char>(c) < 0x80 && c != '\n' && c != '\r') {
      // A run of ASCII, one character a byte, up to the limit and one past it.
      size_t n = 0;
      size_t room = kLogPreviewLimit + 1 - runes;
      while (n < room && i + n < t.size()) {
        char d = t[i + n];
        if (static_cast<unsigned char>(d) >= 0x80 || d == '\n' || d == '\r') break;
        ++n;
      }
      if (runes + n > kLogPreviewLimit) cutAt = out.size() + (kLogPreviewLimit - runes);
      out.append(t.data() + i, n);
      runes += n;
      i += n;
      continue;
    }
    if (c == '\n' || c == '\r') {
      add("\\");
      if (runes <= kLogPreviewLimit) add(c == '\n' ? "n" : "r");
      ++i;
      continue;
    }
    size_t size = static_cast<unsigned char>(c) < 0x80 ? 1 : ValidRuneLength(t, i);
    if (size == 0) size = 1;  // an invalid byte is one character
    add(t.substr(i, size));
    i += size;
  }
  if (runes > kLogPreviewLimit) {
    out.resize(cutAt);
    out += "…";
  }
  return out;
}

// A long text is redacted only as far as its preview can reach. The bytes kept are enough when
// the redacted head still runs well past the cut; a match cut off at the end of the head loses
// no secret either (what is left of the secret is masked, or the secret is not in the head).
constexpr size_t kRedactHead = 4096;
constexpr size_t kRedactMargin = 64;

// Sessions whose latest output is a secret prompt. Never destroyed: readers may log while the
// process exits.
struct secretPrompts {
  std::mutex mu;
  std::unordered_set<std::string> sessions;
  std::atomic<size_t> count{0};
};

secretPrompts& prompts() {
  static secretPrompts* p = new secretPrompts();
  return *p;
}

// The longest last line that counts as a prompt.
constexpr size_t kPromptLineLimit = 256;

}  // namespace

std::string RedactLogSecrets(std::string_view value) {
  return redacted(value);
}

std::string LogPreview(std::string_view value) {
  if (value.size() <= kRedactHead) return escapeAndCut(redacted(value));
  std::string head = redacted(value.substr(0, kRedactHead));
  if (RuneCount(TrimLeftSpace(head)) > kLogPreviewLimit + kRedactMargin) return escapeAndCut(head);
  return escapeAndCut(redacted(value));
}

bool LooksLikeSecretPrompt(std::string_view output) {
  std::string_view tail = output.size() > kPromptLineLimit + 1
                              ? output.substr(output.size() - kPromptLineLimit - 1)
                              : output;
  size_t end = tail.find_last_of("\r\n");
  if (end != std::string_view::npos) {
    tail.remove_prefix(end + 1);
  } else if (tail.size() < output.size()) {
    return false;  // a longer line than any prompt
  }
  std::string_view line = TrimSpace(tail);
  if (line.empty()) return false;
  const std::string lower = ToLower(line);
  const bool endsAsPrompt = HasSuffix(lower, ":") || HasSuffix(lower, "：");
  for (std::string_view word :
       {"password", "passphrase", "pass phrase", "passcode", "token", "secret", "密码", "口令"}) {
    if (!Contains(lower, word)) continue;
    if (endsAsPrompt || HasSuffix(lower, word)) return true;
  }
  return false;
}

void NoteSessionOutputTail(std::string_view sessionID, std::string_view tail) {
  std::string_view id = TrimSpace(sessionID);
  if (id.empty()) return;
  const bool asking = LooksLikeSecretPrompt(tail);
  secretPrompts& p = prompts();
  if (!asking && p.count.load(std::memory_order_acquire) == 0) return;
  std::lock_guard lk(p.mu);
  if (asking) {
    p.sessions.emplace(id);
  } else {
    p.sessions.erase(std::string(id));
  }
  p.count.store(p.sessions.size(), std::memory_order_release);
}

bool SessionAwaitsSecret(std::string_view sessionID) {
  secretPrompts& p = prompts();
  if (p.count.load(std::memory_order_acquire) == 0) return false;
  std::string_view id = TrimSpace(sessionID);
  std::lock_guard lk(p.mu);
  return p.sessions.count(std::string(id)) > 0;
}

std::string InputLogPreview(std::string_view sessionID, std::string_view input) {
  if (!IsBlank(input) && SessionAwaitsSecret(sessionID)) return std::string(kRedacted);
  return LogPreview(input);
}

}  // namespace quarvel::util
