/*
 * Checks how the command line helpers read a command's text: which agent it names, which flags and
 * ids it carries, and which answers a prompt offers. In the command tables a row goes through
 * every function under test, so a claude row also proves that the codex extractors stay silent on
 * it. No process is started.
 */
#include "engine/command_line.h"

#include <gtest/gtest.h>

#include "engine/permission_mode.h"

namespace quarvel::engine {
namespace {

TEST(CommandNames, Recognisers) {
  struct Case {
    std::string command;
    // ai needs a column of its own, since gemini sets it without claude or codex.
    bool claude, codex, ai;
  } cases[] = {
      {"claude", true, false, true},
      {"  CLAUDE.EXE -p hi", true, false, true},
      {"claude.ps1", true, false, true},
      {"claude.cmd --resume x", true, false, true},
      {"./bin/claude", true, false, true},
      {"C:\\tools\\claude", true, false, true},
      {"C:\\tools\\claude.exe", false, false, false},
      {"claudex", false, false, false},
      {"claude-code", false, false, false},
      {"codex", false, true, true},
      {"Codex.cmd", false, true, true},
      {"/usr/local/bin/codex resume abc", false, true, true},
      {"gemini", false, false, true},
      {"x\\gemini", false, false, true},
      {"gemini.ps1", false, false, true},
      {"geminis", false, false, false},
      {"", false, false, false},
      {"   ", false, false, false},
      {"ls -la", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isClaudeCommandName(c.command), c.claude) << c.command;
    // Flags play no part here: "claude.cmd --resume x" expects the same answer as the bare name.
    EXPECT_EQ(shouldUseClaudeStreamJSON(c.command), c.claude) << c.command;
    EXPECT_EQ(isCodexCommandName(c.command), c.codex) << c.command;
    EXPECT_EQ(shouldUseCodexAppServer(c.command), c.codex) << c.command;
    EXPECT_EQ(isAICommandName(c.command), c.ai) << c.command;
  }
}

TEST(CommandNames, ResumeInteractive) {
  EXPECT_TRUE(shouldUseClaudeResumeInteractive("claude --resume abc"));
  EXPECT_FALSE(shouldUseClaudeResumeInteractive("claude --resume"));
  EXPECT_FALSE(shouldUseClaudeResumeInteractive("claude --resume abc -p"));
  EXPECT_FALSE(shouldUseClaudeResumeInteractive("claude --print --resume abc"));
  // The print flag must be a whole word of its own, so --print=x does not count as --print.
  EXPECT_TRUE(shouldUseClaudeResumeInteractive("claude --resume abc --print=x"));
  EXPECT_FALSE(shouldUseClaudeResumeInteractive("codex --resume abc"));
}

TEST(CommandArgs, Extractors) {
  struct Case {
    // An empty expected value means that the extractor finds nothing it accepts.
    std::string command, resume, sessionID, prompt, model, effort;
  } cases[] = {
      {"codex resume th-1 fix it", "th-1", "", "fix it", "", ""},
      {"codex RESUME --last", "", "", "--last", "", ""},
      {"codex -m gpt-5 write tests now", "", "", "write tests now", "gpt-5", ""},
      {"codex", "", "", "", "", ""},
      {"codex -c model_reasoning_effort=high go", "", "", "go", "", "high"},
      {"codex --config MODEL_REASONING_EFFORT='low' go", "", "", "go", "", "low"},
      {"codex model_reasoning_effort=\"medium\"", "", "", "model_reasoning_effort=\"medium\"", "",
       "medium"},
      {"codex -c model_reasoning_effort= x", "", "", "x", "", ""},
      {"codex --model", "", "", "", "", ""},
      {"codex --model=o3 hi", "", "", "--model=o3 hi", "", ""},
      {"claude --resume 0b1c-22.x_y", "0b1c-22.x_y", "", "", "", ""},
      {"claude --session-id s1 --resume r1", "r1", "s1", "", "", ""},
      {"claude -p --resume", "", "", "", "", ""},
      {"ls resume abc", "", "", "", "", ""},
      // Ids with shell syntax or that read as an option are treated as absent.
      {"claude --resume $(rm)", "", "", "", "", ""},
      {"claude --resume -rf", "", "", "", "", ""},
      {"claude --session-id a;b", "", "", "", "", ""},
      {"codex resume 'x' more", "", "", "more", "", ""},
  };
  for (const auto& c : cases) {
    // A refused id is still consumed: "codex resume 'x' more" yields no resume id, yet the prompt
    // is only "more".
    EXPECT_EQ(extractResumeArg(c.command), c.resume) << c.command;
    EXPECT_EQ(extractClaudeSessionIDArg(c.command), c.sessionID) << c.command;
    // Known flags go together with their values, while --model=o3 is not split and stays in the
    // prompt.
    EXPECT_EQ(extractCodexInitialPrompt(c.command), c.prompt) << c.command;
    EXPECT_EQ(extractCodexModelFlag(c.command), c.model) << c.command;
    // The effort is also found in a bare word, which then remains part of the prompt.
    EXPECT_EQ(extractCodexReasoningEffortFlag(c.command), c.effort) << c.command;
  }
  std::string v;
  // The key matches in any letter case; outer spaces and both layers of quotes come off, but the
  // value keeps its own case.
  EXPECT_TRUE(extractCodexConfigOverride("  Model_Reasoning_Effort=\"'High'\" ",
                                         "model_reasoning_effort", &v));
  EXPECT_EQ(v, "High");
  EXPECT_FALSE(extractCodexConfigOverride("other=1", "model_reasoning_effort", &v));
}

TEST(CommandArgs, AgentSessionIDs) {
  for (std::string ok : {"a", "0", "abc-DEF_1.2", "0b1c2d3e-0000-4000-8000-000000000000"}) {
    EXPECT_TRUE(isValidAgentSessionID(ok)) << ok;
  }
  // The explicit length 3 keeps the NUL inside the string; without it the text would end there and
  // become the valid id "a".
  for (std::string bad : std::vector<std::string>{"", "-x", ".x", "_x", "a b", "a;b", "a/b", "a\\b",
                                                  "$x", "a'b", std::string("a\0b", 3), "é"}) {
    EXPECT_FALSE(isValidAgentSessionID(bad)) << bad;
  }
}

TEST(CommandArgs, AppendPermissionMode) {
  EXPECT_EQ(appendPermissionModeToCommand("claude", "auto"), "claude --permission-mode auto");
  EXPECT_EQ(appendPermissionModeToCommand("claude", " bypassPermissions "),
            "claude --permission-mode bypassPermissions");
  EXPECT_EQ(appendPermissionModeToCommand("claude", ""), "claude");
  // Only the closed set of modes reaches the shell text.
  for (const char* bad : {"plan", "Default", "auto; touch pwned", "$(id)", "auto --x"}) {
    EXPECT_EQ(appendPermissionModeToCommand("claude", bad), "claude") << bad;
  }
  for (std::string_view m : kPermissionModes) EXPECT_TRUE(isPermissionMode(m)) << m;
  // A mode flag already there, in any letter case, wins: no second one is added, and its value
  // stays even though plan is refused as a new mode.
  EXPECT_EQ(appendPermissionModeToCommand("claude --PERMISSION-MODE plan", "auto"),
            "claude --PERMISSION-MODE plan");
}

TEST(Prompt, OptionsAndTokens) {
  using V = std::vector<std::string>;
  struct Case {
    std::string text;
    V options;
  } cases[] = {
      {"Continue? [y/N]", {"y", "n"}},
      {"Overwrite (Y/n) proceed", {"y", "n"}},
      {"Should I proceed?", {"yes", "no"}},
      {"Please APPROVE this", {"yes", "no"}},
      {"answer yes/no", {"yes", "no"}},
      {"Needs Permission to write", {"y", "n"}},
      {"Allow once or always deny", {"y", "n"}},
      {"需要你的授权才能继续", {"y", "n"}},
      {"允许吗", {"y", "n"}},
      {"Password:", {}},
      {"", {}},
  };
  // Bracketed choices come back in lower case, and an empty list means no choice was recognised,
  // as for "Password:".
  for (const auto& c : cases) EXPECT_EQ(promptOptions(c.text), c.options) << c.text;

  // Blank options are dropped and the rest trimmed first, so approve picks from "1" and "3" and
  // gets "1".
  EXPECT_EQ(resolveTextPermissionDecisionToken(" Approve ", {" 1 ", "", "3"}), "1");
  EXPECT_EQ(resolveTextPermissionDecisionToken("deny", {"1", "2", "  "}), "2");
  EXPECT_EQ(resolveTextPermissionDecisionToken("other", {"yes", "no"}), "no");
  EXPECT_EQ(resolveTextPermissionDecisionToken("APPROVE", {}), "y");
  // A list of blanks counts as no list, which leaves the built-in "n".
  EXPECT_EQ(resolveTextPermissionDecisionToken("deny", {" "}), "n");
  // An unknown word refuses when options exist, as above, but gives nothing without them.
  EXPECT_EQ(resolveTextPermissionDecisionToken("maybe", {}), "");
}

}  // namespace
}  // namespace quarvel::engine
