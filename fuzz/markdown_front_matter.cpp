// The front matter of an agent's skill or memory file: whatever the bytes, the keys come out
// lower-cased and trimmed, the values trimmed and free of surrounding quotes and line breaks, the
// body free of CRLF; without front matter the body is the whole text; and a body that does not
// start a block of its own reads back as itself.
#include <string>

#include "data/skills/front_matter.h"
#include "fuzz_check.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarvel;
  const std::string_view content = fuzz::Text(data, size);
  const data::skills::FrontMatter fm = data::skills::parseMarkdownFrontMatter(content);
  const std::string normalized = util::ReplaceAll(content, "\r\n", "\n");

  for (const auto& [key, value] : fm.Values) {
    FUZZ_CHECK(util::ToLower(key) == key);
    FUZZ_CHECK(util::TrimSpace(key) == key);
    FUZZ_CHECK(key.find('\n') == std::string::npos);
    FUZZ_CHECK(value.find('\n') == std::string::npos);
    if (!value.empty()) {
      FUZZ_CHECK(value.front() != '"' && value.front() != '\'');
      FUZZ_CHECK(value.back() != '"' && value.back() != '\'');
    }
  }
  FUZZ_CHECK(fm.Body.find("\r\n") == std::string::npos ||
             normalized.find("\r\n") != std::string::npos);
  const bool hasBlock =
      util::HasPrefix(normalized, "---\n") && normalized.find("\n---\n", 4) != std::string::npos;
  if (!hasBlock) {
    FUZZ_CHECK(fm.Values.empty());
    FUZZ_CHECK(fm.Body == normalized);
  } else {
    FUZZ_CHECK(util::TrimSpace(fm.Body) == fm.Body);
    FUZZ_CHECK(util::Contains(normalized, fm.Body));
    if (!util::HasPrefix(fm.Body, "---\n")) {
      const data::skills::FrontMatter again = data::skills::parseMarkdownFrontMatter(fm.Body);
      FUZZ_CHECK(again.Values.empty());
      FUZZ_CHECK(again.Body == fm.Body);
    }
  }

  const std::string title = data::skills::extractMarkdownTitle(fm.Body);
  FUZZ_CHECK(title.find('\n') == std::string::npos);
  FUZZ_CHECK(util::TrimSpace(title) == title);
  (void)data::skills::hasBinaryContent(content);
  return 0;
}
