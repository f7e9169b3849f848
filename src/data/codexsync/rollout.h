#pragma once
// Codex's prompt history and rollout files turned into timeline rows, and the text rules that
// decide which prompt text can stand for a thread (title, preview).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "data/shared_records.h"
#include "util/error.h"
#include "util/time.h"

namespace quarvel::data::codexsync {

// One prompt of Codex's history file.
struct NativePrompt {
  std::string Text;  // trimmed
  util::Time Timestamp;
};

// The replay of one rollout file.
struct nativeRolloutSnapshot {
  std::vector<SnapshotLogEntry> LogEntries;
  std::string ControllerState;
  std::string ClaudeLifecycle;
};

inline constexpr size_t maxNativeToolOutputMessageBytes = 16384;
inline constexpr size_t kHistoryMaxLine = 1 << 20;  // line feed included
inline constexpr size_t kRolloutMaxLine = 2 << 20;  // line feed included
inline constexpr size_t kLineReadBuffer = 64 * 1024;
inline constexpr std::string_view kUserPromptLabel = "历史输入";

// The prompts of one thread, in file order. A blank id or a missing file gives none.
util::Result<std::vector<NativePrompt>> loadHistoryForSession(const std::string& path,
                                                              std::string_view targetSessionID);
// Replays a rollout file. A blank path or a missing file gives an empty result.
util::Result<nativeRolloutSnapshot> loadRollout(std::string_view path);
// The replay of rollout lines already in memory (the fuzz target and benchmarks use it); a line
// over the rollout bound fails like a file would.
util::Result<nativeRolloutSnapshot> replayRolloutText(std::string_view text);

bool isMeaningfulPromptText(std::string_view text);
std::string latestMeaningfulPrompt(const std::vector<NativePrompt>& prompts);
std::string latestMeaningfulNativeLogText(const std::vector<SnapshotLogEntry>& rows);
bool isNativeOperationalLogEntry(const SnapshotLogEntry& row);
std::vector<SnapshotLogEntry> buildPromptLogEntries(const std::vector<NativePrompt>& prompts);
// The first value that is not blank, trimmed; empty when all are blank.
std::string firstNonEmpty(std::initializer_list<std::string_view> values);
// A rollout line's time as RFC 3339 in UTC to the second; a blank value is the current time and
// text that is no RFC 3339 time stays as it is (trimmed).
std::string normalizeRolloutTimestamp(std::string_view value, util::Time now);

// The message of a tool output row and whether the output was cut.
std::string nativeToolOutputMessage(std::string_view output, bool* truncated);

}  // namespace quarvel::data::codexsync
