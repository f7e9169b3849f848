/*
 * Feeds short command outputs to a fresh parser and compares the events with what is expected.
 * Most cases compare one-line summaries, while those about stacks, diff text or session ids look
 * at the events themselves. The last test runs the quick PlainLine check beside ParseLine on the
 * same lines, to show that a yes from the first agrees with the second.
 */
#include "engine/generic_parser.h"

#include <gtest/gtest.h>

#include "engine/engine_test_util.h"
#include "util/text.h"

namespace quarvel::engine {
namespace {

using testutil::Summary;
using V = std::vector<std::string>;

// Feeds the lines to one parser and flushes it; every event summarised.
V parseLines(const V& lines) {
  GenericParser p;
  V out;
  for (const auto& l : lines) {
    for (const auto& ev : p.ParseLine(l, "s1", "stdout")) out.push_back(Summary(*ev));
  }
  for (const auto& ev : p.Flush("s1", "stdout")) out.push_back(Summary(*ev));
  return out;
}

// Takes the same path but keeps the events, for fields such as Stack and Diff.
std::vector<protocol::EventPtr> parseEvents(const V& lines) {
  GenericParser p;
  std::vector<protocol::EventPtr> out;
  for (const auto& l : lines) {
    for (auto& ev : p.ParseLine(l, "s1", "stdout")) out.push_back(ev);
  }
  for (auto& ev : p.Flush("s1", "stdout")) out.push_back(ev);
  return out;
}

TEST(GenericParser, Tracebacks) {
  // The empty line in the middle must not end the trace. The last line does, and it comes out as a
  // log event of its own after the error.
  V py = {"Traceback (most recent call last):",
          "  File \"a.py\", line 1, in <module>",
          "    main()",
          "",
          "ValueError: bad value",
          "after"};
  auto evs = parseEvents(py);
  ASSERT_EQ(evs.size(), 2u);
  const auto* err = evs[0]->Get<protocol::ErrorEvent>();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Message, "ValueError: bad value");
  // Leaves out "after", which closed the block without joining it; the empty line is still in the
  // stack.
  EXPECT_EQ(err->Stack, util::Join({py.begin(), py.end() - 1}, "\n"));
  EXPECT_EQ(evs[0]->SessionID(), "s1");
  EXPECT_EQ(Summary(*evs[1]), "log stdout|stdout|after");

  // The message is the last line of the block, so it is the suppressed entry and not the cause two
  // lines above it.
  EXPECT_EQ(parseLines({"Exception in thread \"main\" java.lang.IllegalStateException: x",
                        "\tat A.b(A.java:1)", "Caused by: java.io.IOException: disk  ",
                        "\t... 3 more", "\tSuppressed: z", "done now"}),
            (V{"error Suppressed: z", "log stdout|stdout|done now"}));
  EXPECT_EQ(parseLines({"Exception in thread x", "  at A.b", "Caused by: io failure  "}),
            (V{"error Caused by: io failure"}));
  // No line closes this trace, so the error comes from the flush, with the indentation trimmed off
  // its message.
  EXPECT_EQ(parseLines({"Traceback (most recent call last):", "  File \"x\""}),
            (V{"error File \"x\""}));
}

TEST(GenericParser, Diffs) {
  auto evs =
      parseEvents({"diff --git a/src/one.go b/src/one.go", "index 1..2 100644", "--- a/src/one.go",
                   "+++ b/src/one.go", "@@ -1 +1 @@", "-a", "+b", "\\ No newline at end of file",
                   "diff --git a/web/two.ts b/web/two.ts", "@@ -3 +3 @@", " ctx", "plain line"});
  // Two git headers still make one diff event; the other event is the log line that ended the
  // block.
  ASSERT_EQ(evs.size(), 2u);
  const auto* d = evs[0]->Get<protocol::FileDiffEvent>();
  ASSERT_NE(d, nullptr);
  // Path and language follow the second file, while the title stays with the first.
  EXPECT_EQ(d->Path, "web/two.ts");
  EXPECT_EQ(d->Lang, "ts");
  EXPECT_EQ(d->Title, "Updating src/one.go");
  EXPECT_TRUE(d->Diff.starts_with("diff --git a/src/one.go"));
  EXPECT_TRUE(d->Diff.ends_with("@@ -3 +3 @@\n ctx"));

  // The end marker closes the patch by itself, so "next" is parsed as ordinary output.
  EXPECT_EQ(parseLines({"*** Begin Patch", "*** Update File: src/app.py", "@@", "-x", "+y",
                        "*** End Patch", "next"}),
            (V{"diff src/app.py|Update src/app.py|py", "log stdout|stdout|next"}));
  auto patch = parseEvents({"*** Begin Patch", "*** Add File: a.txt", "+hi", "*** End Patch"});
  EXPECT_EQ(patch[0]->Get<protocol::FileDiffEvent>()->Diff,
            "*** Begin Patch\n*** Add File: a.txt\n+hi\n*** End Patch");
  // /dev/null opens the block but names no file, so the path and title wait for the "+++" line.
  EXPECT_EQ(parseLines({"--- /dev/null", "+++ b/new/file.rs", "@@ -0,0 +1 @@", "+fn"}),
            (V{"diff new/file.rs|Updating new/file.rs|rs"}));
  EXPECT_EQ(parseLines({"@@ -1 +1 @@", "-a", "+b"}), (V{"diff |File diff|"}));
  // The "--- " prefix is enough to open a diff whatever follows it, and with no file named the
  // path and language stay empty.
  EXPECT_EQ(parseLines({"--- anything at all", "ordinary"}),
            (V{"diff |File diff|", "log stdout|stdout|ordinary"}));
  EXPECT_EQ(parseLines({"+++ b/Makefile"}), (V{"diff Makefile|Updating Makefile|"}));
  // A backslash separates directories too, so the dot in dir.v2 gives no language.
  EXPECT_EQ(parseLines({"+++ b/dir.v2\\Makefile"}),
            (V{"diff dir.v2\\Makefile|Updating dir.v2\\Makefile|"}));
}

TEST(GenericParser, StepsAndLogs) {
  // A step summary reads status, title, target and tool. "Runningman" shows that the verb must be
  // a whole word, and the long case has 8 + 140 = 148 bytes, past the limit of 140.
  struct Case {
    std::string line, want;
  } cases[] = {
      {"Installing deps for src/app.py",
       "step running|Installing deps for src/app.py|src/app.py|installing"},
      {"Installing deps...", "step info|Installing deps...||installing"},
      {"• Done", "step done|• Done||•"},
      {"- Running tests  ", "step running|- Running tests||-"},
      {"Completed in 3s", "step done|Completed in 3s||completed"},
      {"Runningman", "log stdout|stdout|Runningman"},
      {"Running $HOME", "log stdout|stdout|Running $HOME"},
      {"Running a | b", "log stdout|stdout|Running a | b"},
      {"Running\tx", "log stdout|stdout|Running\tx"},
      {"Reading https://x.io/a.md", "log stdout|stdout|Reading https://x.io/a.md"},
      {"[Running] x", "log stdout|stdout|[Running] x"},
      {"Running " + std::string(140, 'x'), "log stdout|stdout|Running " + std::string(140, 'x')},
      {"", "log stdout|stdout|"},
      {"line\r\r\n", "log stdout|stdout|line"},
      {"\r\rprogress", "log stdout|stdout|progress"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseLines({c.line}), V{c.want}) << c.line;
  // A traceback ends on the first line that does not continue it; that line is parsed afresh.
  EXPECT_EQ(parseLines({"Traceback (most recent call last):", "Running again"}),
            (V{"error Traceback (most recent call last):", "step running|Running again||running"}));
}

}  // namespace
}  // namespace quarvel::engine

namespace quarvel::engine {
namespace {

// The quick test for plain lines only ever says yes where ParseLine makes exactly one "log"
// event of the line, with the message it names, and collects nothing.
TEST(GenericParser, PlainLineAgreesWithParseLine) {
  // The 200 bytes of 'R' begin like a step verb but are too long for one, and no diff or step
  // begins with '$', so both are plain. The line with the bad byte isn't, since its message would
  // differ from the input.
  const V lines = {"2026-12-17 11:30:00 INFO compiled unit 7 ok",
                   "\r\rprogress 50%\r",
                   "   ",
                   "Installing deps",
                   "Running tests...",
                   "• Done",
                   "diff --git a/x b/x",
                   "--- a/x",
                   "@@ -1 +1 @@",
                   "*** Begin Patch",
                   "Traceback (most recent call last):",
                   "Exception in thread \"main\" java.lang.Error: x",
                   "bad \xff byte",
                   std::string(200, 'R'),
                   "$ ls | wc"};
  int plain = 0;
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    GenericParser p("exec-1");
    std::string_view message;
    // A no makes no promise about the line, so there is nothing to compare.
    if (!p.PlainLine(line, &message)) continue;
    ++plain;
    auto events = p.ParseLine(line, "s1", "stdout");
    ASSERT_EQ(events.size(), 1u);
    const auto* log = events[0]->Get<protocol::LogEvent>();
    ASSERT_TRUE(log);
    EXPECT_EQ(log->Message, message);
    // Shows that the line opened no block, which a single log event alone wouldn't prove.
    EXPECT_TRUE(p.Flush("s1", "stdout").empty());
  }
  // Keeps the loop from passing without a check, as it would if PlainLine refused every line.
  EXPECT_EQ(plain, 5);  // the first three, the 200-byte one and the shell line
  // While a traceback is collected nothing is plain.
  GenericParser p;
  (void)p.ParseLine("Traceback (most recent call last):", "s1", "stdout");
  std::string_view message;
  // On a fresh parser this line would be plain. Here ParseLine would make two events of it, the
  // finished error and the log.
  EXPECT_FALSE(p.PlainLine("2026-12-17 ok", &message));
}

}  // namespace
}  // namespace quarvel::engine
