/*
 * Works out the title and preview text of a session from its log rows. deriveProjectionSummary is
 * the entry point: it sets the row count, then has buildSummaryTitle and buildPreview pick a text.
 * Both take candidates from meaningfulProjectionEntryText, which drops status words, timestamps,
 * model names and launch commands by means of the looksLike tests. Those tests compare in lower
 * case with runs of spaces collapsed.
 */
#include "data/titles.h"

#include <re2/re2.h>

#include <array>

#include "util/text.h"

namespace quarvel::data {

namespace {

using util::CollapseSpace;
using util::HasPrefix;
using util::ToLower;
using util::TrimSpace;

// Expects lowered text. "session", "session-ab12" and "session 3" match; "sessions" and "session 3
// notes" do not, as one separated word at most may follow.
const RE2& placeholderTitlePattern() {
  static const RE2 re(R"(^session(?:[-_\s][a-z0-9]+)?$)");
  return re;
}
// The "t" is small because the text is lowered first. Only the shape is checked, so "2024-99-99"
// matches too, while a trailing zone does not.
const RE2& timestampTextPattern() {
  static const RE2 re(R"(^\d{4}-\d{2}-\d{2}(?:[ t]\d{2}:\d{2}(?::\d{2})?)?$)");
  return re;
}
// Compiled when the code is loaded, not on first use.
[[maybe_unused]] const bool kPatternsReady =
    (placeholderTitlePattern(), timestampTextPattern(), true);

// Entries in the lists below must be lower case with single spaces, or they can never match.
std::string lowered(std::string_view text) {
  return ToLower(CollapseSpace(text));
}

bool anyOf(std::string_view s, std::initializer_list<std::string_view> list) {
  for (auto v : list)
    if (s == v) return true;
  return false;
}
bool startsWithAny(std::string_view s, std::initializer_list<std::string_view> list) {
  for (auto v : list)
    if (HasPrefix(s, v)) return true;
  return false;
}
bool containsAny(std::string_view s, std::initializer_list<std::string_view> list) {
  for (auto v : list)
    if (s.find(v) != std::string_view::npos) return true;
  return false;
}

bool isBlank(std::string_view s) {
  return TrimSpace(s).empty();
}

// Here the source is compared without regard to case, and either of the two source fields is
// enough.
bool isMirrorForPreview(const SessionSummary& s) {
  return s.External || util::EqualFold(TrimSpace(s.Source), kSourceCodexNative) ||
         util::EqualFold(TrimSpace(s.Runtime.Source), kSourceCodexNative);
}

}  // namespace

std::string normalizeSummaryText(std::string_view text) {
  return CollapseSpace(text);
}

// The limit counts runes, not bytes, and the mark is added after the cut, so a shortened text can
// exceed the limit by that mark. Text within the limit is returned unchanged.
std::string shortenSummaryText(std::string_view text) {
  if (util::RuneCount(text) <= kSummaryTextMaxRunes) return std::string(text);
  std::string out = util::ToValidUTF8(util::TruncateRunes(text, kSummaryTextMaxRunes));
  out += "\xE2\x80\xA6";
  return out;
}

bool looksLikeSummaryNoise(std::string_view text) {
  std::string s = lowered(text);
  if (anyOf(s, {"", "ok", "done", "idle", "ready", "active", "running", "is ready", "thinking",
                "\xE5\xB7\xB2\xE5\xB0\xB1\xE7\xBB\xAA", "processing", "status: idle",
                "session ready", "status: ready", "session active", "status: active",
                "command started", "command finished"}))
    return true;
  // The trailing space keeps the prefix to whole words; the bare "command started" is caught by
  // the list above.
  if (startsWithAny(s, {"command started ", "command finished ", "active:", "ready:", "idle:",
                        "--config model_reasoning_effort=", "model_reasoning_effort="}))
    return true;
  return looksLikeTimestampText(s) || looksLikeModelSummary(s);
}

bool looksLikePlaceholderTitle(std::string_view text) {
  std::string s = lowered(text);
  if (anyOf(s, {"", "session", "new session", "history"})) return true;
  return RE2::FullMatch(s, placeholderTitlePattern());
}

bool looksLikeTimestampText(std::string_view text) {
  return RE2::FullMatch(lowered(text), timestampTextPattern());
}

// Needs a tool name as the first word and a model or level after it: "codex high" matches, "codex
// fix login" does not. Model names may be part of a word, but levels must be the whole word, so
// "claude highlights" stays usable.
bool looksLikeModelSummary(std::string_view text) {
  std::string s = lowered(text);
  auto words = util::Fields(s);
  if (words.size() < 2) return false;
  if (!anyOf(words[0], {"codex", "claude", "gemini"})) return false;
  for (size_t i = 1; i < words.size(); ++i) {
    if (containsAny(words[i], {"gpt-", "sonnet", "opus"})) return true;
    if (anyOf(words[i], {"-low", "-medium", "-high", "low", "medium", "high"})) return true;
  }
  return false;
}

bool looksLikeBootstrapCommand(std::string_view text) {
  std::string collapsed = CollapseSpace(text);
  if (collapsed.empty()) return false;
  std::string s = ToLower(collapsed);
  if (startsWithAny(s, {"--config ", "--model ", "-m "})) return true;
  if (!anyOf(s, {"claude", "codex", "gemini"}) &&
      !startsWithAny(s, {"claude ", "codex ", "gemini "}))
    return false;
  // Without a space the text can only be the bare tool name. With one it may be a real request,
  // such as "claude fix the tests", so a known flag or a model name is needed to reject it.
  if (collapsed.find(' ') == std::string::npos) return true;
  if (containsAny(s, {" --model ", " -m ", " --config ", " --permission-mode ", " --approval-mode ",
                      " --dangerously-skip-permissions"}))
    return true;
  return looksLikeModelSummary(s);
}

bool isMeaningfulSummaryText(std::string_view text) {
  return !text.empty() && !looksLikeSummaryNoise(text) && !looksLikeBootstrapCommand(text);
}

// Stricter than the test for previews: "history" may serve as a preview but not as a title.
bool isMeaningfulSummaryTitle(std::string_view text) {
  return isMeaningfulSummaryText(text) && !looksLikePlaceholderTitle(text);
}

bool isOperationalNativeCodexSummaryEntry(const SnapshotLogEntry& row) {
  // The null check on Context has to come before the lines that read through it.
  if (row.Kind != "system" || !row.Context) return false;
  if (TrimSpace(row.Context->Source) != kSourceCodexNative) return false;
  return anyOf(TrimSpace(row.Context->Type),
               {"codex_task", "codex_patch", "codex_tool_call", "codex_tool_output"});
}

// An empty result means the row has nothing to show. Error rows offer only their context message,
// and kinds not named here offer nothing.
std::string meaningfulProjectionEntryText(bool userOnly, const SnapshotLogEntry& row) {
  if (userOnly && row.Kind != "user") return {};
  if (isOperationalNativeCodexSummaryEntry(row)) return {};
  std::string_view candidate;
  // Declared out here because candidate may point into it until CollapseSpace has made its copy.
  std::string joined;
  if (row.Kind == "user" || row.Kind == "system" || row.Kind == "markdown") {
    if (!isBlank(row.Message))
      candidate = row.Message;
    else if (std::string_view text = row.Text.Flat(joined); !isBlank(text))
      candidate = text;
  } else if (row.Kind == "error") {
    if (row.Context) candidate = row.Context->Message;
  } else {
    return {};
  }
  std::string text = CollapseSpace(candidate);
  return isMeaningfulSummaryText(text) ? text : std::string();
}

std::string latestMeaningfulProjectionText(bool userOnly, const ProjectionSnapshot& p) {
  for (auto it = p.LogEntries.rbegin(); it != p.LogEntries.rend(); ++it) {
    std::string text = meaningfulProjectionEntryText(userOnly, *it);
    if (!text.empty()) return text;
  }
  return {};
}

std::string fallbackTitle(std::string_view title, Time t) {
  std::string_view trimmed = TrimSpace(title);
  if (!trimmed.empty()) return std::string(trimmed);
  // A title of this form matches timestampTextPattern, so buildSummaryTitle treats it as noise
  // next time and replaces it once a row has usable text.
  return t.Local().FormatLayout("%Y-%m-%d %H:%M");
}

std::string buildSummaryTitle(std::string_view currentTitle, Time createdAt,
                              const ProjectionSnapshot& p, Time now) {
  std::string current = CollapseSpace(currentTitle);
  if (isMeaningfulSummaryTitle(current)) return current;
  // The first pass looks at user rows only, the second at other kinds too, both from the oldest
  // end of the list. An early system row thus never wins over a later usable user row.
  for (bool userOnly : {true, false}) {
    for (const auto& row : p.LogEntries) {
      std::string text = meaningfulProjectionEntryText(userOnly, row);
      if (!text.empty()) return shortenSummaryText(text);
    }
  }
  if (current.empty() || looksLikeSummaryNoise(current) || looksLikeBootstrapCommand(current)) {
    return fallbackTitle("", createdAt.IsZero() ? now : createdAt);
  }
  // Only a placeholder such as "Session 2" gets this far, and it is kept when no row offers
  // better.
  return current;
}

std::string buildPreview(const SessionSummary& summary, const ProjectionSnapshot& p) {
  std::string text;
  // With a user row "fix login" followed by a markdown row "Fixed it", a mirror shows "Fixed it"
  // and other sessions show "fix login".
  if (isMirrorForPreview(summary)) {
    text = latestMeaningfulProjectionText(false, p);
  } else {
    text = latestMeaningfulProjectionText(true, p);
    if (text.empty()) text = latestMeaningfulProjectionText(false, p);
  }
  return shortenSummaryText(text);
}

SessionSummary deriveProjectionSummary(SessionSummary summary, const ProjectionSnapshot& p,
                                       Time now) {
  summary.EntryCount = static_cast<int64_t>(p.LogEntries.size());
  std::string title = buildSummaryTitle(summary.Title, summary.CreatedAt, p, now);
  if (!title.empty()) summary.Title = std::move(title);
  // Set even when empty, so an old preview does not outlive its rows.
  summary.LastPreview = buildPreview(summary, p);
  return summary;
}

}  // namespace quarvel::data
