// Claude Code transcripts as the mirror parses them, and the write-back of a turn read back.
// Invariants: every row is a user or markdown row whose Message and Text are the same trimmed,
// non-empty text; user rows pass the prompt filter and the first one is the title; no more
// rows than lines; the folder name of any text is one ASCII letter, digit or dash per code
// point; a valid UTF-8 turn written back reads back as the same trimmed text; every line reads
// the same through the one-pass line reader as through the line's parsed value.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "data/claudesync/mirror.h"
#include "data/claudesync/transcript.h"
#include "data/claudesync/transcript_line.h"
#include "support/temp_dir.h"
#include "util/text.h"

using namespace quarvel;
using namespace quarvel::data::claudesync;

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// The line decoded through the one-pass reader or through its parsed value, as one text.
std::string decoded(bool tree, std::string_view line, bool withText) {
  std::string out = "(not a line)";
  auto keep = [](void* self, const transcriptLineView& v) {
    std::string& o = *static_cast<std::string*>(self);
    o.clear();
    for (std::string_view part : {v.Type, v.SessionID, v.CWD, v.Timestamp, v.UUID, v.Text}) {
      o += std::to_string(part.size());
      o += ':';
      o += part;
    }
  };
  const bool ok = tree ? detail::withTranscriptLineTree(line, withText, keep, &out)
                       : detail::withTranscriptLine(line, withText, keep, &out);
  check(ok == (out != "(not a line)"), "decode result and call disagree");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  testing::TempDir home("quarvel-fuzz-home");
  Env env;
  env.UserHomeDir = [&]() -> util::Result<std::string> { return home.path(); };

  for (size_t at = 0; at <= input.size();) {
    size_t end = input.find('\n', at);
    if (end == std::string::npos) end = input.size();
    std::string_view line(input.data() + at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    for (bool withText : {false, true})
      check(decoded(false, line, withText) == decoded(true, line, withText),
            "one-pass and parsed-value line readers disagree");
    at = end + 1;
  }

  const std::string path = home.Write("t.jsonl", input);
  auto s = parseSessionFromFile(path, "fallback", env);
  if (s) {
    size_t lines = 1;
    for (char c : input) lines += c == '\n';
    check(s->LogEntries.size() <= lines, "more rows than lines");
    for (const auto& r : s->LogEntries) {
      check(r.Kind == "user" || r.Kind == "markdown", "row kind");
      check(r.Message == r.Text, "message and text differ");
      check(!r.Message.empty() && util::TrimSpace(r.Message) == r.Message, "row text not trimmed");
      check(!r.Timestamp.empty(), "row without time");
      if (r.Kind == "user") check(isMeaningfulPromptText(r.Message), "user row fails the filter");
    }
    std::string firstUser;
    for (const auto& r : s->LogEntries) {
      if (r.Kind == "user") {
        firstUser = r.Message;
        break;
      }
    }
    check(s->Title == firstUser, "title is not the first user row");
    check(!s->SessionID.empty(), "session id");
  }
  (void)readLastUUID(path, env);

  const std::string folder = EncodeCWDToProjectDir(input);
  check(util::RuneCount(util::TrimSpace(input)) == folder.size(), "one character per code point");
  for (char c : folder)
    check((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-',
          "folder name character");

  if (util::IsValidUTF8(input)) {
    auto st = WriteSessionToJSONL("/w", "S", {{"user", input, ""}}, env);
    check(bool(st), "write-back failed");
    auto rows = ReadJSONLAppendEntries("/w", "S", 0, env);
    check(bool(rows), "read-back failed");
    if (isMeaningfulPromptText(input)) {
      check(rows->Rows.size() == 1, "written turn not read back");
      check(rows->Rows[0].Message == util::TrimSpace(input), "turn text changed");
    } else {
      check(rows->Rows.empty(), "filtered turn read back");
    }
  }
  return 0;
}
