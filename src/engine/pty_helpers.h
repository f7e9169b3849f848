#pragma once
// Small helpers shared by the agent output readers: log previews, first non-blank texts, unique
// lists and loose integer reading of generically decoded JSON.

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "util/log_preview.h"

namespace quarvel::engine {

// The longest preview in log lines, in characters.
inline constexpr size_t ptyDebugPreviewLimit = util::kLogPreviewLimit;

// util::LogPreview: secrets masked, value trimmed, LF written as "\n" and CR as "\r", cut to
// 240 characters followed by "…".
std::string ptyDebugPreview(std::string_view value);

// The first value that is not blank, trimmed; empty when all are blank.
std::string firstNonEmptyString(std::initializer_list<std::string_view> values);

// Appends value trimmed unless it is empty or already in the list.
void appendUniqueString(std::vector<std::string>& values, std::string_view value);

// Logs how a text of the agent was classified: "prompt_request" or "log".
void ptyLogPromptClassification(std::string_view sessionID, std::string_view location,
                                std::string_view sourceKind, std::string_view text, bool isPrompt,
                                const std::vector<std::string>& options, std::string_view reason);

// A JSON value as an integer: a number truncated toward zero, or a text holding a base-10
// integer after trimming; -1 for anything else and for nullptr.
int64_t intValue(const boost::json::value* value);

// The last character is a tab, a blank, one of !),.:;>?]} or the ideographic full stop, or a
// full-width ! , : ; ?: streamed text may leave as a chunk there.
bool endsWithLiveTailBoundary(std::string_view text);

}  // namespace quarvel::engine
