#pragma once
// One line of a Claude Code transcript as the readers see it: the keys they read, checked for
// their JSON types, and the text of its message.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace quarvel::data::claudesync {

// The keys of a decoded line as views, valid only during the call they are handed to: into the
// parsed line, or into its mended copies when the line is not valid UTF-8.
struct transcriptLineView {
  std::string_view Type;
  std::string_view SessionID;
  std::string_view CWD;
  std::string_view Timestamp;
  std::string_view UUID;
  // With texts asked for: the user text of a "user" line, the assistant text of an "assistant"
  // line (types compared trimmed), trimmed; empty otherwise.
  std::string_view Text;
};

namespace detail {
bool withTranscriptLine(std::string_view line, bool withText,
                        void (*fn)(void* self, const transcriptLineView& line), void* self);
// The same decode through the parsed value of the line, with its invalid UTF-8 and lone
// surrogates mended; withTranscriptLine takes this way only for lines that do not parse, have
// lone surrogate escapes, or have invalid UTF-8 in a string the line format reads. Tests compare
// the two.
bool withTranscriptLineTree(std::string_view line, bool withText,
                            void (*fn)(void* self, const transcriptLineView& line), void* self);
}  // namespace detail

// Decodes the line and calls fn(const transcriptLineView&) while its views live. False, without
// a call, when the line is not a JSON object whose known keys have their types (strings, or
// null for absent).
template <class F>
bool withTranscriptLine(std::string_view line, bool withText, F&& fn) {
  return detail::withTranscriptLine(
      line, withText,
      [](void* self, const transcriptLineView& v) {
        (*static_cast<std::remove_reference_t<F>*>(self))(v);
      },
      &fn);
}

struct transcriptLine {
  std::string Type;
  std::string SessionID;
  std::string CWD;
  std::string Timestamp;
  std::string UUID;
  std::string Text;  // as in transcriptLineView
};

// The line decoded into owned strings, or nullopt when it is not a line of the format.
std::optional<transcriptLine> decodeTranscriptLine(std::string_view line, bool withText);

}  // namespace quarvel::data::claudesync
