/*
 * Pins the exact output of the command-line rules by calling them directly with literal input. The
 * first two tests run tables of cases, and the last checks the word-level helpers on their own.
 * Since whole strings are compared, a change in spacing, flag form or letter case fails a case.
 */
#include "gateway/ai_command_preferences.h"

#include <gtest/gtest.h>

namespace quarvel::gateway {
namespace {

TEST(AICommandPreferences, EngineNamesAndAgentCommands) {
  EXPECT_EQ(defaultAICommandFromEngine({"  CoDeX "}), "codex");
  // An unknown name is skipped, so the later "gemini" is the one found.
  EXPECT_EQ(defaultAICommandFromEngine({"vim", "gemini"}), "gemini");
  EXPECT_EQ(defaultAICommandFromEngine({}), "claude");
  EXPECT_EQ(defaultAICommandFromEngine({"", " "}), "claude");

  struct Case {
    const char* command;
    bool agent;
  };
  // Paths with either kind of slash are covered. The table also fixes that "codex.exe" counts as
  // an agent while a path ending in "claude.exe" does not.
  const Case cases[] = {
      {"CLAUDE --print hi", true},    {"/usr/local/bin/codex exec", true},
      {"C:\\tools\\gemini", true},    {"codex.exe", true},
      {"claudette", false},           {"echo claude", false},
      {"C:\\bin\\claude.exe", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isAISessionCommandLike(c.command), c.agent) << c.command;

  // The command is no agent here, so the engine name decides after trimming and lower-casing.
  EXPECT_TRUE(shouldInjectEnabledSkillsForInput("bash", {"", " Claude "}));
  EXPECT_FALSE(shouldInjectEnabledSkillsForInput("bash", {"vim"}));
  EXPECT_TRUE(shouldInjectEnabledSkillsForInput("codex", {}));
}

TEST(AICommandPreferences, ModelAndEffortRewrites) {
  struct Case {
    const char *command, *engine, *model, *effort, *want;
  };
  // An empty engine in a row makes the command's first word choose the branch; an empty model or
  // effort leaves that part alone.
  const Case cases[] = {
      // Codex: the first flag found gets the model; "=" forms in place; else "-m" appended.
      {"codex --model old  exec", "codex", "gpt-5", "", "codex --model gpt-5 exec"},
      {"codex -m=old", "codex", "gpt-5", "", "codex -m=gpt-5"},
      {"codex", "codex", "gpt-5", "", "codex -m gpt-5"},
      {"codex -m", "", "gpt-5", "", "codex -m gpt-5"},
      {"codex -m old --model=x --full-auto", "codex", "DEFAULT", "", "codex --full-auto"},
      // Codex effort, lower-cased; existing settings replaced.
      {"codex", "codex", "", "HIGH", "codex --config model_reasoning_effort=high"},
      {"codex --config model_reasoning_effort=low", "codex", "", "high",
       "codex --config model_reasoning_effort=high"},
      {"codex --config=Model_Reasoning_Effort=low", "codex", "", "medium",
       "codex --config=model_reasoning_effort=medium"},
      // Claude: appended only without a spaced flag; quoted for the shell.
      {"claude", "claude", "opus", "high", "claude --model opus"},
      {"claude", "", "my model", "", "claude --model 'my model'"},
      {"claude --model sonnet -p", "claude", "opus", "", "claude --model sonnet -p"},
      {"claude  --model sonnet -p", "claude", "default", "", "claude -p"},
      // Other engines and blank commands.
      {"", "gemini", "x", "high", "gemini"},
      {"", "", "opus", "", "claude --model opus"},
  };
  for (const auto& c : cases) {
    // The message names the inputs, because all rows fail at the same source line.
    EXPECT_EQ(applyAICommandPreferences(c.command, c.engine, c.model, c.effort), c.want)
        << c.command << " / " << c.engine << " / " << c.model << " / " << c.effort;
  }
}

TEST(AICommandPreferences, ShellQuoteAndFlagRemoval) {
  EXPECT_EQ(shellQuote("  "), "''");
  EXPECT_EQ(shellQuote("plain-model_1.2"), "plain-model_1.2");
  // Without the C++ escapes the expected text is 'it'\''s'.
  EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(shellQuote("a;b"), "'a;b'");
  using V = std::vector<std::string>;
  EXPECT_EQ(removeCommandFlagValue(V{}, {"-m"}), V{});
  // "-M" stays because case counts, and the final "-m" goes although no value follows it.
  EXPECT_EQ(removeCommandFlagValue(V{"x", "-M", "y", "-m"}, {"-m"}), (V{"x", "-M", "y"}));
  // An unrelated "--config" pair is kept and a second pair is added.
  EXPECT_EQ(upsertCodexReasoningEffort(V{"codex", "--config", "other=1"}, "low"),
            (V{"codex", "--config", "other=1", "--config", "model_reasoning_effort=low"}));
  // The whole word is replaced, including its "x." prefix.
  EXPECT_EQ(upsertCodexReasoningEffort(V{"codex", "x.model_reasoning_effort=1"}, "low"),
            (V{"codex", "model_reasoning_effort=low"}));
}

}  // namespace
}  // namespace quarvel::gateway
