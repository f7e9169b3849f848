#pragma once
// The front matter of the agents' Markdown skill and memory files: a block of "key: value" lines
// between a first line "---" and a later line "---", ahead of the body. No nesting, lists or
// multi-line values.

#include <map>
#include <string>
#include <string_view>

namespace quarvel::data::skills {

struct FrontMatter {
  // Lower-cased keys; values trimmed and stripped of every leading and trailing " and '.
  // Empty when the content has no front matter.
  std::map<std::string, std::string> Values;
  // The text after the closing marker line, trimmed; the whole content (line feeds normalised)
  // when there is no front matter.
  std::string Body;
};

// CRLF becomes LF first. Front matter exists only when the content begins with "---\n" and a
// later "\n---\n" follows. Blank lines, lines beginning with "#" and lines without ":" are
// skipped; a later key replaces an earlier one.
FrontMatter parseMarkdownFrontMatter(std::string_view content);

// The first line that, trimmed, begins with "#" and still holds text once every leading "#" and
// the blanks around are gone; empty without one.
std::string extractMarkdownTitle(std::string_view content);

// A zero byte within the first 1024 bytes (all of them in a shorter file).
bool hasBinaryContent(std::string_view content);

}  // namespace quarvel::data::skills
