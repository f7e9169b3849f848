/*
 * Checks the command-line rules of the session runtime mostly through tables, where one row holds
 * an input and the expected answers, often of several functions, so that their differences stand
 * side by side. Fake runners take the engine's place where the runner's type or its session id
 * decides. The tests share no state and can run in any order.
 */
#include "session/command_heads.h"

#include <gtest/gtest.h>

#include "engine/command_line.h"
#include "session/fake_runner_test_util.h"

namespace quarvel::session {
namespace {

// Every command-head predicate of the runtime and the engine, over one table of heads: the
// predicates differ in small ways (Codex counts as Claude-style for the controller, .cmd and
// .ps1 count only for launching, a folder path ending in claude.exe names nothing here).
TEST(CommandHeads, PredicateFamily) {
  struct Row {
    const char* command;
    // aiSession is claudeHead or codexHead, and claudeStyle equals aiSession in each row, since
    // isClaudeCommand only forwards. ai also covers gemini.
    bool claudeHead, codexHead, aiSession, claudeStyle, ai;  // session predicates
    bool launchClaude, launchCodex, launchAI;                // engine's launch predicates
  };
  // The .exe form counts only when it is the whole head, so "claude.exe" matches and
  // "/opt/claude.exe" does not. "claude.cmd" is false for the session predicates and true for
  // launching. In "bash -c 'claude'" the head is bash, and later words are not looked at.
  const Row rows[] = {
      {"claude", true, false, true, true, true, true, false, true},
      {"  CLAUDE --print hi", true, false, true, true, true, true, false, true},
      {"./bin/claude", true, false, true, true, true, true, false, true},
      {"/usr/local/bin/claude -p", true, false, true, true, true, true, false, true},
      {"C:\\tools\\claude", true, false, true, true, true, true, false, true},
      {"claude.exe", true, false, true, true, true, true, false, true},
      {"C:\\tools\\claude.exe", false, false, false, false, false, false, false, false},
      {"/opt/claude.exe", false, false, false, false, false, false, false, false},
      {"claude.cmd", false, false, false, false, false, true, false, true},
      {"claude.ps1", false, false, false, false, false, true, false, true},
      {"claudex", false, false, false, false, false, false, false, false},
      {"myclaude", false, false, false, false, false, false, false, false},
      {"codex", false, true, true, true, true, false, true, true},
      {"Codex.exe resume abc", false, true, true, true, true, false, true, true},
      {"/home/u/.npm/bin/codex", false, true, true, true, true, false, true, true},
      {"gemini", false, false, false, false, true, false, false, true},
      {"gemini.exe", false, false, false, false, true, false, false, true},
      {"bash -c 'claude'", false, false, false, false, false, false, false, false},
      {"", false, false, false, false, false, false, false, false},
      {"   ", false, false, false, false, false, false, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.command);
    EXPECT_EQ(isClaudeCommandHead(r.command), r.claudeHead);
    EXPECT_EQ(isCodexCommandHead(r.command), r.codexHead);
    EXPECT_EQ(isSupportedAISessionCommand(r.command), r.aiSession);
    EXPECT_EQ(isClaudeCommand(r.command), r.claudeStyle);
    EXPECT_EQ(isAICommand(r.command), r.ai);
    EXPECT_EQ(engine::isClaudeCommandName(r.command), r.launchClaude);
    EXPECT_EQ(engine::isCodexCommandName(r.command), r.launchCodex);
    EXPECT_EQ(engine::isAICommandName(r.command), r.launchAI);
  }
}

TEST(CommandHeads, RunnerIsClaudeSession) {
  fake::FakeRunner<fake::FakeClaudeSession> stateful;
  fake::PlainFakeRunner plain;
  // bash names no agent, so the runner's type alone makes this true; with the plain runner below,
  // the same word gives false.
  EXPECT_TRUE(runnerIsClaudeSession(&stateful, {"bash"}));
  EXPECT_FALSE(runnerIsClaudeSession(&plain, {"bash", "ls"}));
  EXPECT_TRUE(runnerIsClaudeSession(&plain, {"bash", "codex"}));
  // A null runner is allowed and leaves the answer to the commands; with no commands either, it is
  // false.
  EXPECT_TRUE(runnerIsClaudeSession(nullptr, {"", "claude"}));
  EXPECT_FALSE(runnerIsClaudeSession(nullptr, {}));
}

TEST(CommandHeads, PermissionModes) {
  struct Row {
    const char* mode;
    const char* engine;
    const char* want;
  };
  // Mode words are compared exactly after trimming, so "Default" turns into "auto" while "
  // bypassPermissions " stays. "config" survives only beside a Codex engine, whose own name is
  // matched in any case.
  const Row rows[] = {
      {"default", "", "default"},
      {" bypassPermissions ", "", "bypassPermissions"},
      {"bypassPermissions", "codex", "bypassPermissions"},
      {"Default", "claude", "auto"},
      {"Default", "codex", "auto"},
      {"", "", "auto"},
      {"plan", "claude", "auto"},
      {" config ", " CODEX ", "config"},
      {"config", "claude", "auto"},
      {"config", "", "auto"},
      {"Config", "codex", "auto"},
      {"auto", "codex", "auto"},
      {"--dangerously-skip-permissions", "", "auto"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.mode) + "/" + r.engine);
    EXPECT_EQ(NormalizePermissionModeForEngine(r.mode, r.engine), r.want);
    // For these engines the general function just hands over to the Claude one, so both must
    // agree. Codex rows are left out because " config " with " CODEX " gives "config" in one and
    // "auto" in the other.
    if (std::string_view(r.engine).empty() || std::string_view(r.engine) == "claude") {
      EXPECT_EQ(NormalizeClaudePermissionMode(r.mode), r.want);
    }
  }
  // The engine is found by walking the records: a Codex command or engine decides at once,
  // otherwise the first non-blank engine.
  protocol::RuntimeMeta codexCommand, claudeEngine, codexEngine;
  codexCommand.Command = "codex --model o3";
  claudeEngine.Engine = " claude ";
  codexEngine.Engine = "Codex";
  EXPECT_EQ(normalizePermissionModeForRuntime("config", {&codexCommand}), "config");
  // The Claude record comes first, yet the later Codex one decides; stopping at the first named
  // engine would give "auto".
  EXPECT_EQ(normalizePermissionModeForRuntime("config", {&claudeEngine, &codexEngine}), "config");
  EXPECT_EQ(normalizePermissionModeForRuntime("config", {&claudeEngine}), "auto");
  EXPECT_EQ(normalizePermissionModeForRuntime("config", {}), "auto");
}

TEST(CommandHeads, ResumeIds) {
  struct Row {
    const char* command;
    const char* resumeArg;       // extractResumeArg
    const char* managed;         // extractManagedClaudeSessionID with fallback " fb "
    const char* controllerWord;  // extractResumeSessionID with fallback "fb"
  };
  // Each command is read three ways. In "claude --session-id 0f1e --resume x" the first function
  // takes x, the second 0f1e and the third x. "codex RESUME T1" works because the second word is
  // lower-cased before the comparison, and "claude resume T1" yields no id because the bare word
  // counts only after a Codex head.
  const Row rows[] = {
      {"claude --resume abc-1", "abc-1", "fb", "abc-1"},
      {"claude --session-id 0f1e --resume x", "x", "0f1e", "x"},
      {"claude --session s.2", "", "s.2", "fb"},
      {"codex resume T1 --model m", "T1", "fb", "fb"},
      {"codex RESUME T1", "T1", "fb", "fb"},
      {"codex resume --last", "", "fb", "fb"},
      {"codex resume", "", "fb", "fb"},
      {"claude resume T1", "", "fb", "fb"},
      {"claude --resume", "", "fb", "fb"},
      // Ids that could change what a command line does are unavailable.
      {"claude --resume $(rm${IFS}-rf)", "", "fb", "$(rm${IFS}-rf)"},
      {"claude --resume -p", "", "fb", "-p"},
      {"claude --session-id ;reboot", "", "fb", "fb"},
      {"codex resume a;b", "", "fb", "fb"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.command);
    EXPECT_EQ(extractResumeArg(r.command), r.resumeArg);
    // The padded fallback comes back as "fb", which shows that it is trimmed; the next function
    // returns its fallback unchanged and is given it without blanks.
    EXPECT_EQ(extractManagedClaudeSessionID(r.command, " fb "), r.managed);
    EXPECT_EQ(extractResumeSessionID(r.command, "fb"), r.controllerWord);
  }
  // A fallback has to pass the id check too; the quotes are outside the allowed characters, so
  // nothing is left.
  EXPECT_EQ(extractManagedClaudeSessionID("claude", "'x'"), "");

  // A record's command option beats its own resume id; an earlier record beats a later one; the
  // runner's agent session id comes last.
  protocol::RuntimeMeta a, b, empty;
  a.Command = "claude --session-id A";
  a.ResumeSessionID = "B";
  b.ResumeSessionID = "C";
  fake::FakeRunner<fake::FakeClaudeSession> runner;
  runner.SetClaudeSessionID(" R ");
  // The first record has both sources, so its option value A beats its own B, and the second
  // record is not reached.
  EXPECT_EQ(resolveResumeSessionID(nullptr, {&a, &b}), "A");
  EXPECT_EQ(resolveResumeSessionID(nullptr, {&empty, &b}), "C");
  // The runner is asked only after the records have given no id, and the blanks around R are
  // trimmed.
  EXPECT_EQ(resolveResumeSessionID(&runner, {&empty}), "R");
  EXPECT_EQ(resolveResumeSessionID(nullptr, {&empty}), "");
  runner.SetClaudeSessionID("`id`");
  // The runner's id is checked like the others: backquotes make it invalid and the result empty.
  EXPECT_EQ(resolveResumeSessionID(&runner, {&empty}), "");
}

TEST(CommandHeads, ValueNormalisers) {
  EXPECT_EQ(normalizeClaudeLifecycle(" waiting_input "), "waiting_input");
  // Lifecycle values are matched with their case, so "ACTIVE" gives nothing, whereas the blocking
  // kinds below are lower-cased first.
  EXPECT_EQ(normalizeClaudeLifecycle("ACTIVE"), "");
  EXPECT_EQ(normalizeClaudeLifecycle("running"), "");
  EXPECT_EQ(normalizeBlockingKind(" Permission "), "permission");
  EXPECT_EQ(normalizeBlockingKind("READY"), "ready");
  EXPECT_EQ(normalizeBlockingKind("input"), "");
  // The chosen value is returned trimmed; a value of blanks alone is skipped.
  EXPECT_EQ(firstNonEmptyString({" ", " x "}), "x");
  EXPECT_EQ(firstNonEmptyString({}), "");
  EXPECT_EQ(firstNonEmpty({"", "\t"}), "");

  struct Prompt {
    const char* text;
    bool prompt;
  };
  const Prompt prompts[] = {
      {"> ", true},
      {">", true},
      {"ready >", true},
      {"line\n>", true},
      {">   Type your message here", true},
      {"a > b", false},
      {"", false},
      {"   ", false},
      {">>", false},
  };
  for (const Prompt& p : prompts) EXPECT_EQ(isAIPrompt(p.text), p.prompt) << p.text;

  EXPECT_EQ(*ParseMode(""), "exec");
  EXPECT_EQ(*ParseMode(" pty "), "pty");
  EXPECT_EQ(*ParseMode("exec"), "exec");
  // Modes are case-sensitive, and the message quotes the raw text, so its leading blank gives two
  // spaces after the colon.
  auto bad = ParseMode(" PTY");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unknown mode:  PTY");
}

}  // namespace
}  // namespace quarvel::session
