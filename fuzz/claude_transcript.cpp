// Claude Code transcripts as the mirror parses them, and the write-back of a turn read back.
// Invariants: every row is a user or markdown row whose Message and Text are the same trimmed,
// non-empty text; user rows pass the prompt filter and the first one is the title; no more
// rows than lines; the folder name of any text is one ASCII letter, digit or dash per code
// point; a valid UTF-8 turn written back reads back as the same trimmed text.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "data/claudesync/mirror.h"
#include "data/claudesync/transcript.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  testing::TempDir home("quarvel-fuzz-home");
  Env env;
  env.UserHomeDir = [&]() -> util::Result<std::string> { return home.path(); };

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
