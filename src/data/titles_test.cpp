/*
 * Pins down how a session's title and preview are derived from its timeline rows, using small
 * hand-built projections. A table checks the five text classifiers side by side, then the title
 * tests go from placeholder replacement through shortening to the time fallback. The preview tests
 * follow, and the last test runs the combined derivation. There is no shared fixture, but the
 * fallback test sets the time zone for the whole process.
 */
#include "data/titles.h"

#include <gtest/gtest.h>

namespace quarvel::data {
namespace {

// Sets just the kind and message; a test that needs a Context adds it afterwards.
SnapshotLogEntry titleRow(std::string kind, std::string message) {
  SnapshotLogEntry r;
  r.Kind = std::move(kind);
  r.Message = std::move(message);
  return r;
}

TEST(SummaryText, Table) {
  // The flags are independent: "codex gpt-5 high" is noise, a model banner and a start-up command
  // at once, while a bare "gemini" is a start-up command without being noise.
  struct Case {
    const char* text;
    bool noise, placeholder, timestamp, model, bootstrap;
  } cases[] = {
      {"Status: Active", true, false, false, false, false},
      {"active: 3 tasks", true, false, false, false, false},
      {"actively working", false, false, false, false, false},
      {"  已就绪 ", true, false, false, false, false},
      {"command finished with error", true, false, false, false, false},
      {"command finished ok", true, false, false, false, false},
      {"--config model_reasoning_effort=high", true, false, false, false, true},
      {"2024-05-01T10:30", true, false, true, false, false},
      {"2024-05-01 10:30:59", true, false, true, false, false},
      {"2024-5-1", false, false, false, false, false},
      {"session_abc123", false, true, false, false, false},
      {"session 42", false, true, false, false, false},
      {"Session", false, true, false, false, false},
      {"New Session", false, true, false, false, false},
      {"sessions", false, false, false, false, false},
      {"session abc-1", false, false, false, false, false},
      {"codex gpt-5 high", true, false, false, true, true},
      {"claude hello", false, false, false, false, false},
      {"codex high", true, false, false, true, true},
      {"gemini", false, false, false, false, true},
      {"gemini explain this repo", false, false, false, false, false},
      {"codexx", false, false, false, false, false},
      {"codex --model gpt-5", true, false, false, true, true},
      {"claude --dangerously-skip-permissions", false, false, false, false, true},
      {"claude --resume abc", false, false, false, false, false},
      {"-m gpt-5", false, false, false, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(looksLikeSummaryNoise(c.text), c.noise) << c.text;
    EXPECT_EQ(looksLikePlaceholderTitle(c.text), c.placeholder) << c.text;
    EXPECT_EQ(looksLikeTimestampText(c.text), c.timestamp) << c.text;
    EXPECT_EQ(looksLikeModelSummary(c.text), c.model) << c.text;
    EXPECT_EQ(looksLikeBootstrapCommand(c.text), c.bootstrap) << c.text;
  }
}

TEST(SummaryTitle, PlaceholderReplacedByFirstUserRowOnce) {
  ProjectionSnapshot p;
  p.LogEntries = {titleRow("user", "  fix the   login page "),
                  titleRow("user", "now the signup page")};
  // Two user rows tell the first from the latest. Runs of spaces collapse to one, and the
  // resulting title, passed back in, comes out unchanged.
  EXPECT_EQ(buildSummaryTitle("Session", Time(), p, Time()), "fix the login page");
  EXPECT_EQ(buildSummaryTitle("fix the login page", Time(), p, Time()), "fix the login page");
}

TEST(SummaryTitle, NoiseRowsSkippedReplyUsed) {
  ProjectionSnapshot p;
  // With no user row the reply supplies the title; "Session ready" is a status text and must not.
  p.LogEntries = {titleRow("system", "Session ready"), titleRow("markdown", "Here is the plan")};
  EXPECT_EQ(buildSummaryTitle("", Time(), p, Time()), "Here is the plan");
}

TEST(SummaryTitle, ShortenedByCodePoints) {
  std::string eighty, eightyOne;
  // Each 字 takes three bytes in UTF-8, so this string is 240 bytes but 80 code points; a limit
  // counted in bytes would cut it too early.
  for (int i = 0; i < 80; ++i) eighty += "字";
  eightyOne = eighty + "尾";
  ProjectionSnapshot p;
  p.LogEntries = {titleRow("user", eightyOne)};
  EXPECT_EQ(buildSummaryTitle("", Time(), p, Time()), eighty + "…");
  p.LogEntries = {titleRow("user", eighty)};
  EXPECT_EQ(buildSummaryTitle("", Time(), p, Time()), eighty);
  // A meaningful title already set is never shortened.
  EXPECT_EQ(buildSummaryTitle(eightyOne, Time(), p, Time()), eightyOne);
}

TEST(SummaryTitle, FallbackAndPlaceholderKept) {
  // The fallback title is written in local time, so the zone must be fixed before the first
  // expectation.
  setenv("TZ", "UTC", 1);
  tzset();
  ProjectionSnapshot empty;
  Time created = Time::Unix(1772719620);  // 2026-03-05 14:07 UTC
  EXPECT_EQ(buildSummaryTitle("", created, empty, Time()), "2026-03-05 14:07");
  // A status text gives way to the time, while the placeholder "New Session" is kept, with its
  // spaces collapsed, when no row can replace it.
  EXPECT_EQ(buildSummaryTitle("已就绪", created, empty, Time()), "2026-03-05 14:07");
  EXPECT_EQ(buildSummaryTitle("  New   Session ", created, empty, Time()), "New Session");
  EXPECT_EQ(fallbackTitle("  keep ", created), "keep");
  // Without a creation time the fallback is the time the caller gives (the store's clock).
  EXPECT_EQ(buildSummaryTitle("", Time(), empty, Time::Unix(1772723280)), "2026-03-05 15:08");
}

TEST(SummaryPreview, UserRowFirstExceptForCodexMirrors) {
  ProjectionSnapshot p;
  p.LogEntries = {titleRow("user", "run the tests"), titleRow("markdown", "All tests pass")};
  SessionSummary s;
  EXPECT_EQ(buildPreview(s, p), "run the tests");
  // The spaces and capitals check that Source is matched trimmed and without regard to case. For
  // this source the reply is preferred to the user row.
  s.Source = " Codex-Native ";
  EXPECT_EQ(buildPreview(s, p), "All tests pass");
  SessionSummary claude;
  claude.Source = "claude-native";
  EXPECT_EQ(buildPreview(claude, p), "run the tests");
}

TEST(SummaryPreview, ErrorRowsAndCodexOperationalRows) {
  ProjectionSnapshot p;
  SnapshotLogEntry err;
  err.Kind = "error";
  err.Message = "ignored";
  p.LogEntries = {err};
  // An error row's own Message is not shown; the preview has to come from its Context.
  EXPECT_EQ(buildPreview(SessionSummary{}, p), "");
  err.Context = SnapshotContext{};
  err.Context->Message = "build failed";
  p.LogEntries = {err};
  EXPECT_EQ(buildPreview(SessionSummary{}, p), "build failed");

  SnapshotLogEntry tool = titleRow("system", "ran npm test");
  tool.Context = SnapshotContext{};
  tool.Context->Source = "codex-native";
  tool.Context->Type = " codex_tool_call ";
  p.LogEntries = {tool};
  EXPECT_EQ(buildPreview(SessionSummary{}, p), "");
  // Taking the expected value from fallbackTitle keeps this check independent of the time zone.
  EXPECT_EQ(buildSummaryTitle("", Time::Unix(0), p, Time()), fallbackTitle("", Time::Unix(0)));
}

TEST(DeriveSummary, SetsCountTitleAndPreview) {
  SessionSummary s;
  s.Title = "Old title";
  s.LastPreview = "stale";
  ProjectionSnapshot p;
  p.LogEntries = {titleRow("terminal", "output")};
  SessionSummary d = deriveProjectionSummary(s, p, Time());
  // The terminal row counts as an entry although it supplies no preview.
  EXPECT_EQ(d.EntryCount, 1);
  EXPECT_EQ(d.Title, "Old title");
  EXPECT_EQ(d.LastPreview, "");  // set also when empty
}

}  // namespace
}  // namespace quarvel::data
