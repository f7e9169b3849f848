#pragma once
// The pure rules of the Codex session: which standard-error lines are noise, how token usage,
// item texts, steps, hooks and diffs read, how streamed assistant text is cut into chunks and
// matched against the completed message, reasoning summaries, approval prompts and answers.

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/pty_helpers.h"
#include "protocol/records.h"
#include "util/json.h"

namespace quarvel::engine {

inline constexpr size_t codexAssistantInitialChunkRunes = 8;
inline constexpr size_t codexAssistantMinChunkRunes = 8;
// Summary indexes above this are refused: the index comes from the child and sizes a list.
inline constexpr int64_t codexMaxReasoningSummaryIndex = 1024;

// Structured log lines of Codex itself ("<time> INFO codex_core::x: ...") and two known
// harmless warnings are not forwarded.
bool codexShouldIgnoreStderr(std::string_view text);

// The context-window usage in a token-usage object (top level, `total` and `last`).
std::optional<protocol::ContextWindowUsage> codexContextWindowUsage(const boost::json::value& raw);

// The first non-blank of `text`, `message`, `content`, `output_text`, else the texts of the
// `content` list joined by line feeds.
std::string codexItemText(const boost::json::value& item);
struct codexStepSummary {
  std::string label;  // empty: no step
  std::string target;
};
codexStepSummary codexItemStepSummary(const boost::json::value& item, std::string_view status);
std::string codexHookStatusLabel(std::string_view eventName, std::string_view status);
// The new path of the first file a unified diff names, or empty.
std::string codexDiffPath(std::string_view diff);
std::string codexGuessLangFromPath(std::string_view path);

struct codexDrainResult {
  std::vector<std::string> chunks;
  std::string remaining;  // the buffer afterwards
};
// Cuts the buffered deltas into chunks: complete lines, and a tail that is long enough, ends on
// a boundary, or is flushed. lastFlushed is what left since the last full flush.
codexDrainResult codexDrainAssistantChunks(std::string_view buffer, std::string_view lastFlushed,
                                           bool flushAll);
bool shouldFlushCodexAssistantChunk(std::string_view full, std::string_view base);
// The trimmed text without any white space.
std::string codexAssistantDedupeText(std::string_view text);
// The part of text after the characters (white space skipped) that spell emitted, when text
// begins that way.
std::optional<std::string> trimCodexCompletedPrefix(std::string_view text,
                                                    std::string_view emitted);

std::string codexReasoningSummaryKey(std::string_view turnID, std::string_view itemID);
std::string codexReasoningSummaryPartText(const boost::json::value& value);
std::vector<std::string> codexReasoningSummaryParts(const boost::json::value& value);
// The parts of the item's `summary`, joined by blank lines.
std::string codexReasoningSummaryText(const boost::json::value& item);

// One reasoning summary of one turn and item, part by part.
struct codexReasoningSummaryState {
  std::string turnID;
  std::string itemID;
  std::vector<std::string> parts;
  std::string lastEmitted;

  // False for an index beyond codexMaxReasoningSummaryIndex (nothing changes then).
  bool ensurePart(int64_t index);
  bool appendDelta(int64_t index, std::string_view delta);
  void setCompletedSummary(std::string_view summary);
  // The non-blank parts, trimmed, joined by blank lines.
  std::string content() const;
};

// The permission prompt texts of the three approval requests.
std::string codexCommandApprovalPrompt(std::string_view reason, std::string_view command);
std::string codexFileApprovalPrompt(std::string_view reason);
std::string codexPermissionsApprovalPrompt(std::string_view reason);
// "decline" for deny; "acceptForSession" in mode auto, else "accept".
std::string codexApprovalDecision(std::string_view permissionMode, std::string_view decision);
// {"permissions": granted or {}, "scope": "session" in mode auto, else "turn"}.
boost::json::value codexPermissionsApprovalResult(
    std::string_view permissionMode, std::string_view decision,
    const std::optional<boost::json::value>& requested);

}  // namespace quarvel::engine
