#pragma once
// Small text helpers shared by the agent runners: one-line log previews and the boundary test
// that decides when streamed text may leave as a chunk.

#include <string>
#include <string_view>

namespace quarvel::engine {

// The longest preview, in characters.
inline constexpr size_t ptyDebugPreviewLimit = 240;

// The trimmed value on one line (line feeds and carriage returns written as \n and \r), cut to
// 240 characters followed by "…"; empty for a blank value.
std::string ptyDebugPreview(std::string_view value);

// The last character is a tab, a blank, one of !),.:;>?]} or the ideographic full stop, or a
// full-width ! , : ; ?.
bool endsWithLiveTailBoundary(std::string_view text);

}  // namespace quarvel::engine
