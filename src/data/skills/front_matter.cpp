/*
 * Splits Markdown text into key/value pairs and a body, picks a title, and spots zero bytes. The
 * parser and the title search both walk lines through forEachLine, which hands out views, so what
 * they keep is copied into strings. The functions share no state and need no order of calls.
 */
#include "data/skills/front_matter.h"

#include "util/text.h"

namespace quarvel::data::skills {

namespace {

std::string_view stripQuotes(std::string_view v) {
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return v;
}

// Calls fn for each line of text (split at line feeds; a last line without one included).
template <class Fn>
void forEachLine(std::string_view text, Fn&& fn) {
  while (true) {
    const size_t nl = text.find('\n');
    fn(text.substr(0, nl));
    // Tested after fn, so empty text still gives one call with an empty line.
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace

FrontMatter parseMarkdownFrontMatter(std::string_view content) {
  FrontMatter out;
  const std::string text = util::ReplaceAll(content, "\r\n", "\n");
  constexpr std::string_view kOpen = "---\n";
  constexpr std::string_view kClose = "\n---\n";
  if (!util::HasPrefix(text, kOpen)) {
    out.Body = text;
    return out;
  }
  const std::string_view rest = std::string_view(text).substr(kOpen.size());
  // rest starts past the opening marker's line feed, so "---\n---\nx" has no close and goes whole
  // into Body.
  const size_t close = rest.find(kClose);
  if (close == std::string_view::npos) {
    out.Body = text;
    return out;
  }
  const std::string_view block = rest.substr(0, close);
  forEachLine(block, [&](std::string_view raw) {
    const std::string_view line = util::TrimSpace(raw);
    if (line.empty() || line.front() == '#') return;
    // Only the first colon splits: "url: a:b" stores "a:b" under "url".
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string key = util::ToLower(util::TrimSpace(line.substr(0, colon)));
    out.Values[std::move(key)] = std::string(stripQuotes(util::TrimSpace(line.substr(colon + 1))));
  });
  out.Body = util::TrimSpaceCopy(rest.substr(close + kClose.size()));
  return out;
}

std::string extractMarkdownTitle(std::string_view content) {
  std::string title;
  forEachLine(content, [&](std::string_view raw) {
    // The walk can't be stopped, so later lines are skipped once a title is set; a bare "##"
    // leaves it empty and the search goes on.
    if (!title.empty()) return;
    std::string_view line = util::TrimSpace(raw);
    if (line.empty() || line.front() != '#') return;
    while (!line.empty() && line.front() == '#') line.remove_prefix(1);
    title = util::TrimSpaceCopy(line);
  });
  return title;
}

bool hasBinaryContent(std::string_view content) {
  return content.substr(0, 1024).find('\0') != std::string_view::npos;
}

}  // namespace quarvel::data::skills
