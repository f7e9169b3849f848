/*
 * Drives slash commands from typed text to their outcome and checks each stage. The parser and the
 * builders of command lines are called directly, and their output is compared as text or, for
 * quoting, run through a real bash to see which word a program would receive. The dispatch tests
 * go through a harness instead: a scripted runtime records requests and returns a preset result, a
 * fake launcher supplies the prompt, and emitted events collect in a vector. Because those
 * recordings build up within a test, later assertions depend on the runs before them.
 */
#include "gateway/slash_commands.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <vector>

#include "protocol/run_events.h"
#include "session/errors.h"
#include "support/fake_store.h"
#include "support/temp_dir.h"
#include "util/text.h"

namespace quarvel::gateway {
namespace {

using protocol::EventPtr;

// Runs a command line with bash and returns what it printed.
std::string runWithBash(const std::string& line) {
  // The directory object stays in scope until the function returns, so the script is still there
  // while bash reads it.
  quarvel::testing::TempDir dir;
  const std::string script = dir.Write("line.sh", line);
  // The line travels in a file because popen passes its string to sh, which would expand the text
  // once before bash saw it.
  FILE* f = ::popen(("bash " + script).c_str(), "r");
  // This text matches no expected output, so a failed start shows up as an ordinary mismatch in
  // the caller.
  if (!f) return "<popen failed>";
  std::string out;
  char buf[4096];
  // Appends by byte count, so newlines and a missing final newline survive for an exact
  // comparison. Only standard output is read.
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  ::pclose(f);
  return out;
}

// Text that a shell would expand or split if it were not one quoted word.
const std::vector<std::string> kHostileTexts = {
    "fix $(echo EXPANDED) and `echo EXPANDED`",
    "costs $HOME and ${PATH} and 100%",
    "it's \"quoted\" and \\back\\slashed\\",
    "two\nlines; echo EXPANDED && false | true",
    "'already half quoted",
    "",
};

TEST(SlashCommands, ParseMatchesTheLongestKeyFollowedByABlank) {
  struct Case {
    std::string text, key, args, err;
  };
  // Outer blanks are trimmed but inner ones stay: "/git commit   fix  build " gives the arguments
  // "fix  build". A key must end the text or be followed by a blank, so a tab after "/help" and
  // the run-on "/helpme" are both refused. "/git" alone is merely the beginning of longer keys,
  // and matching is case-sensitive.
  const std::vector<Case> cases = {
      {"  /help  ", "/help", "", ""},
      {"/git status --short", "/git status", "--short", ""},
      {"/git commit   fix  build ", "/git commit", "fix  build", ""},
      {"/pr create", "/pr create", "", ""},
      {"/HELP", "", "", "unsupported slash command: /HELP"},
      {"/help\tmore", "", "", "unsupported slash command: /help\tmore"},
      {"/helpme", "", "", "unsupported slash command: /helpme"},
      {"/git", "", "", "unsupported slash command: /git"},
      {"   ", "", "", "slash command is required"},
      {"help", "", "", "slash command must start with /"},
  };
  for (const auto& c : cases) {
    auto got = parseSlashCommand(c.text);
    // Failing cases leave the loop body here, because the checks below dereference a parsed value
    // that they don't have.
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
    EXPECT_EQ(got->entry.key, c.key);
    EXPECT_EQ(got->args, c.args);
    EXPECT_EQ(got->raw, std::string(util::TrimSpace(c.text)));
  }
  // Adding or removing a catalog row means changing this number too.
  EXPECT_EQ(slashCommandCatalog().size(), 28u);
}

TEST(SlashCommands, ExecCommandLines) {
  struct Case {
    std::string text, engine, permissionMode, line, mode, err;
  };
  // "/run" passes its arguments on verbatim, pipe included, while "/test", "/build" and "/git
  // status" drop whatever follows the key. A commit message gets quotes unless it already has a
  // matching pair, which is then kept as typed. An unknown engine such as "gpt" falls back to
  // claude, and the permission mode "plan" becomes "auto".
  const std::vector<Case> cases = {
      {"/run  ls -la | wc -l ", "", "", "ls -la | wc -l", "auto", ""},
      {"/init", "codex", "", "codex /init", "auto", ""},
      {"/plan", "gpt", "plan", "claude /plan", "auto", ""},
      {"/compact", " GEMINI ", "default", "gemini /compact", "default", ""},
      {"/execute", "", "bypassPermissions", "claude /execute", "bypassPermissions", ""},
      {"/add-dir ../other", "codex", "", "codex /add-dir ../other", "auto", ""},
      {"/test -run X", "", "", "go test ./...", "auto", ""},
      {"/build now", "", "", "go build ./...", "auto", ""},
      {"/git status -s", "", "", "git status", "auto", ""},
      {"/git commit fix build", "", "", "git commit -m 'fix build'", "auto", ""},
      {"/git commit 'fix build'", "", "", "git commit -m 'fix build'", "auto", ""},
      {"/git commit \"fix build\"", "", "", "git commit -m \"fix build\"", "auto", ""},
      {"/git commit", "", "", "", "", "/git commit requires arguments"},
      {"/run   ", "", "", "", "", "/run requires arguments"},
      {"/add-dir", "", "", "", "", "/add-dir requires arguments"},
  };
  for (const auto& c : cases) {
    auto parsed = parseSlashCommand(c.text);
    // Parsing succeeds even for the rows that expect an error: missing arguments are refused only
    // when the command line is built.
    ASSERT_TRUE(parsed) << c.text;
    protocol::SlashCommandRequestEvent req;
    req.Command = c.text;
    req.Engine = c.engine;
    req.PermissionMode = c.permissionMode;
    auto run = buildExecRequestFromSlash(*parsed, req, CommandShell::Posix);
    if (!c.err.empty()) {
      ASSERT_FALSE(run) << c.text;
      EXPECT_EQ(run.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(run) << c.text;
    EXPECT_EQ(run->Command, c.line) << c.text;
    EXPECT_EQ(run->Mode, "pty");
    EXPECT_EQ(run->CWD, ".");
    EXPECT_EQ(run->PermissionMode, c.mode) << c.text;
    // The normalized mode is carried twice, in the request and in its metadata, and the two must
    // agree.
    EXPECT_EQ(run->Meta.PermissionMode, c.mode);
    EXPECT_EQ(run->Meta.Source, "slash-command");
    EXPECT_EQ(run->Meta.TargetType, "slash-command");
    EXPECT_EQ(run->Meta.Target, parsed->raw);
    EXPECT_EQ(run->Meta.TargetText, parsed->raw);
    // Unlike a skill's request, which names its agent here, a slash command's line leaves this
    // field empty.
    EXPECT_TRUE(run->Meta.Command.empty());
  }
}

// A commit message and a skill's prompt reach the program as the text the user wrote, whatever
// the shell would otherwise expand in them.
TEST(SlashCommands, TextPlacedIntoACommandLineStaysText) {
  for (const auto& text : kHostileTexts) {
    // An empty text would leave "/git commit" without arguments, which is refused, so the empty
    // prompt is tried only on the skill path below.
    if (!text.empty()) {
      auto parsed = parseSlashCommand("/git commit " + text);
      ASSERT_TRUE(parsed);
      protocol::SlashCommandRequestEvent req;
      auto run = buildExecRequestFromSlash(*parsed, req, CommandShell::Posix);
      ASSERT_TRUE(run);
      ASSERT_TRUE(run->Command.starts_with("git commit -m ")) << run->Command;
      // "git commit -m " is 14 bytes long, so the rest is the quoted message alone. The prefix
      // assertion above keeps this offset meaningful.
      const std::string word = run->Command.substr(14);
      // Arguments that already have their quotes are passed through, and the shell would strip
      // those quotes, so the output would differ from the arguments. "'already half quoted" has no
      // closing quote and is therefore still compared.
      if (!isQuotedArgument(parsed->args)) {
        // The text is an argument of printf and not its format, so "100%" prints literally; "%s"
        // without a newline adds nothing to the output.
        EXPECT_EQ(runWithBash("printf %s " + word), parsed->args) << run->Command;
      }
    }
    SkillInvocation inv;
    inv.Prompt = text;
    inv.Engine = "Codex";
    inv.CWD = "/w";
    auto skill = buildSkillExecuteRequest(inv, CommandShell::Posix);
    ASSERT_TRUE(skill.Command.starts_with("codex ")) << skill.Command;
    // Skips the 6 bytes of "codex ", leaving the quoted prompt. The next check reads the same
    // prompt back without a shell, so quoting and extraction must stay inverse to each other.
    EXPECT_EQ(runWithBash("printf %s " + skill.Command.substr(6)), text) << skill.Command;
    EXPECT_EQ(ExtractPrompt(skill.Command, CommandShell::Posix), text);
    EXPECT_EQ(skill.Mode, "exec");
    EXPECT_EQ(skill.CWD, "/w");
    EXPECT_EQ(skill.Meta.Command, "codex");
    EXPECT_EQ(skill.Meta.Engine, "codex");
    EXPECT_EQ(skill.Meta.CWD, "/w");
  }
}

TEST(SlashCommands, QuotingFollowsTheShellThatRunsTheLine) {
  struct Case {
    CommandShell shell;
    std::string text, quoted;
  };
  // Posix closes the quotes, adds an escaped quote and reopens them. PowerShell doubles the quote,
  // and the curly U+2019 as well, since it accepts that as a single quote. Cmd doubles inner
  // double quotes, steps outside the quotes to write ^% and doubles backslashes that stand before
  // a quote, including the closing one. It also turns a newline into a blank, so a text with
  // newlines can't be recovered from that form.
  const std::vector<Case> cases = {
      {CommandShell::Posix, "it's $HOME", "'it'\\''s $HOME'"},
      {CommandShell::PowerShell, "it's $(x) \u2019", "'it''s $(x) \u2019\u2019'"},
      {CommandShell::Cmd, "a \"b\" 5% & c\\", "\"a \"\"b\"\" 5\"^%\" & c\\\\\""},
      {CommandShell::Cmd, "x\\\"y\nz", "\"x\\\\\"\"y z\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteForCommandShell(c.shell, c.text), c.quoted) << c.text;
  }
  // Each shell's form reads back; the backslash form reads back everywhere.
  for (auto shell : {CommandShell::Posix, CommandShell::PowerShell, CommandShell::Cmd}) {
    // These texts hold no newline, which the Cmd form would lose.
    for (std::string text : {"it's", "a''b'", "\u2018\u2019 x", "p 50% \"q\" \\r\\"}) {
      EXPECT_EQ(ExtractPrompt("claude " + QuoteForCommandShell(shell, text), shell), text)
          << static_cast<int>(shell) << " " << text;
    }
    EXPECT_EQ(ExtractPrompt(R"(claude "say \"hi\"\n\\ \t")", shell), "say \"hi\"\n\\ \\t");
    EXPECT_EQ(ExtractPrompt(R"(claude "open)", shell), "open");
    EXPECT_EQ(ExtractPrompt("claude plain", shell), "");
  }
}

// A runtime whose answers a test scripts; it records what it was asked.
class FakeSlashRuntime final : public SlashRuntime {
 public:
  std::vector<session::ExecuteRequest> executed;
  std::vector<std::pair<session::ExecuteRequest, session::InputRequest>> sent;
  util::Status executeResult = util::Ok();
  util::Status sendResult = util::Ok();
  bool running = false;
  std::vector<std::string> queries;

  util::Status Execute(const util::ContextPtr&, const std::string&, session::ExecuteRequest req,
                       const SlashEmit&) override {
    // Recorded before the scripted result is returned, so a refused start still counts as an
    // attempt.
    executed.push_back(std::move(req));
    return executeResult;
  }
  util::Status SendInputOrResume(const util::ContextPtr&, const std::string&,
                                 session::ExecuteRequest resume, session::InputRequest input,
                                 const SlashEmit&) override {
    sent.emplace_back(std::move(resume), std::move(input));
    return sendResult;
  }
  bool IsRunning() override { return running; }
  util::Result<protocol::RuntimeInfoResultEvent> RuntimeInfo(const util::ContextPtr&,
                                                             const std::string& sessionID,
                                                             const std::string& query,
                                                             const std::string& cwd) override {
    // Joins both arguments into one string, so a single comparison covers the query and the
    // directory it was asked for.
    queries.push_back(query + "@" + cwd);
    return protocol::NewRuntimeInfoResultEvent(sessionID, query, "t", "", false, {});
  }
};

// Echoes the engine and directory it is given, which lets a test see what the handler passed in.
// The skill name is constant, whatever command was typed.
class FakeLauncher final : public CommandSkillLauncher {
 public:
  std::string prompt = "do it";
  util::Result<SkillInvocation> BuildInvocation(std::string_view, std::string_view engine,
                                                std::string_view cwd, const SkillTarget&,
                                                const data::SessionContext&) const override {
    SkillInvocation inv;
    inv.Prompt = prompt;
    inv.Engine = std::string(engine);
    inv.CWD = std::string(cwd);
    inv.RuntimeMeta.Source = "skill-center";
    inv.RuntimeMeta.SkillName = "review";
    return inv;
  }
  std::string ExtractPrompt(std::string_view command) const override {
    // The qualifier is needed because this member hides the free function of the same name. The
    // shell must match the one in the harness environment, since the prompt is quoted for that
    // shell and then read back here.
    return gateway::ExtractPrompt(command, CommandShell::Posix);
  }
};

struct Harness {
  FakeSlashRuntime runtime;
  FakeLauncher launcher;
  std::vector<EventPtr> events;
  SlashEnvironment env() {
    // The environment refers to this harness through a reference, a pointer and the captured this,
    // so it must not outlive the harness or be used after the harness is moved.
    return {runtime, &launcher, CommandShell::Posix,
            [this](const EventPtr& e) { events.push_back(e); }};
  }
  util::Status run(protocol::SlashCommandRequestEvent req) {
    return handleSlashCommand(util::Background(), "s1", req, {}, env());
  }
};

TEST(SlashCommands, LocalAndRuntimeInfoAnswers) {
  Harness h;
  protocol::SlashCommandRequestEvent req;
  req.Command = "/diff";
  auto failed = h.run(req);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "/diff requires targetDiff context");
  // The leading blank and the final newline must reach the event unchanged; the diff is not
  // trimmed on its way.
  req.TargetDiff = " @@ -1 +1 @@\n";
  req.TargetPath = "a/b.tsx";
  req.ContextID = "c1";
  ASSERT_TRUE(h.run(req));
  // One event after two runs shows that the refused "/diff" emitted nothing.
  ASSERT_EQ(h.events.size(), 1u);
  const auto* diff = h.events[0]->Get<protocol::FileDiffEvent>();
  ASSERT_NE(diff, nullptr);
  EXPECT_EQ(diff->Base.SessionID, "s1");
  EXPECT_EQ(diff->Title, "最近 Diff");
  EXPECT_EQ(diff->Diff, " @@ -1 +1 @@\n");
  // The last three bytes of "a/b.tsx" are "tsx", not ".ts", so the language stays "text".
  EXPECT_EQ(diff->Lang, "text");
  EXPECT_EQ(diff->Base.Meta.Source, "slash-command");
  EXPECT_EQ(diff->Base.Meta.TargetType, "diff");
  EXPECT_EQ(diff->Base.Meta.TargetPath, "a/b.tsx");
  EXPECT_EQ(diff->Base.Meta.ContextID, "c1");
  // The default title is for display only; the metadata keeps the empty title that the request
  // carried.
  EXPECT_EQ(diff->Base.Meta.ContextTitle, "");
  req.TargetTitle = "T";
  req.TargetPath = "x.py";
  ASSERT_TRUE(h.run(req));
  diff = h.events.back()->Get<protocol::FileDiffEvent>();
  EXPECT_EQ(diff->Title, "T");
  EXPECT_EQ(diff->Lang, "python");
  EXPECT_EQ(diff->Base.Meta.ContextTitle, "T");

  for (std::string key : {"clear", "exit", "quit", "fast"}) {
    req.Command = "/" + key;
    ASSERT_TRUE(h.run(req));
    const auto* info = h.events.back()->Get<protocol::RuntimeInfoResultEvent>();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->Query, key);
    EXPECT_EQ(info->Title, "前端本地命令");
    ASSERT_EQ(info->Items.size(), 1u);
    EXPECT_EQ(info->Items[0].Value, "/" + key);
    EXPECT_EQ(info->Items[0].Status, "local-only");
  }
  req.Command = "/memory";
  ASSERT_TRUE(h.run(req));
  const auto* memory = h.events.back()->Get<protocol::RuntimeInfoResultEvent>();
  EXPECT_EQ(memory->Query, "memory-panel");
  EXPECT_EQ(memory->Items.at(0).Status, "ui-panel");
  req.Command = "/model";
  req.CWD = "  ";
  ASSERT_TRUE(h.run(req));
  // A directory of blanks becomes ".". This single entry also shows that the local commands above
  // never asked the runtime.
  EXPECT_EQ(h.runtime.queries, (std::vector<std::string>{"model@."}));
  EXPECT_EQ(h.events.back()->Get<protocol::RuntimeInfoResultEvent>()->Query, "model");
  EXPECT_TRUE(h.runtime.executed.empty());

  // An exec command starts through the runtime, whose refusal is the answer.
  req.Command = "/build";
  h.runtime.executeResult = util::Fail("another command is already running");
  auto busy = h.run(req);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Message(), "another command is already running");
  ASSERT_EQ(h.runtime.executed.size(), 1u);
  EXPECT_EQ(h.runtime.executed[0].Command, "go build ./...");
}

TEST(SlashCommands, SkillRequests) {
  Harness h;
  protocol::SlashCommandRequestEvent req;
  req.Command = "/review";
  auto noTarget = h.run(req);
  ASSERT_FALSE(noTarget);
  EXPECT_EQ(noTarget.error().Message(), "/review requires targetType context");
  auto env = h.env();
  // Changes only this copy of the environment; later runs build a new one that has the launcher
  // again.
  env.launcher = nullptr;
  req.TargetType = "diff";
  auto noLauncher = handleSlashCommand(util::Background(), "s1", req, {}, env);
  EXPECT_EQ(noLauncher.error().Message(), "skill launcher is unavailable");

  // Delivered to the live or resumed agent first.
  req.Engine = "codex";
  ASSERT_TRUE(h.run(req));
  ASSERT_EQ(h.runtime.sent.size(), 1u);
  // These are references into the vector's first element. A later run appends to the vector and
  // may move its storage, so they are read only before the next run.
  const auto& [resume, input] = h.runtime.sent[0];
  EXPECT_EQ(input.Data, "do it\n");
  EXPECT_EQ(input.Meta.Source, "skill-center");
  EXPECT_EQ(input.Meta.SkillName, "review");
  // Resuming uses the bare agent command in a pty because the prompt follows as input; the
  // fallback start below uses "exec" with the prompt in the line.
  EXPECT_EQ(resume.Mode, "pty");
  EXPECT_EQ(resume.Command, "codex");
  EXPECT_EQ(resume.Meta.Command, "codex");
  EXPECT_EQ(resume.CWD, ".");
  EXPECT_TRUE(h.runtime.executed.empty());

  // Not deliverable: a running command's refusal stands; an idle session starts the agent
  // with the prompt on its command line.
  h.runtime.sendResult = util::Fail(session::ErrInputNotSupported);
  // The same delivery error leads to two outcomes, and whether a command is running decides
  // between them.
  h.runtime.running = true;
  auto refused = h.run(req);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(util::Is(refused.error(), session::ErrInputNotSupported));
  EXPECT_TRUE(h.runtime.executed.empty());
  h.runtime.running = false;
  ASSERT_TRUE(h.run(req));
  ASSERT_EQ(h.runtime.executed.size(), 1u);
  EXPECT_EQ(h.runtime.executed[0].Command, "codex 'do it'");
  EXPECT_EQ(h.runtime.executed[0].Mode, "exec");

  // A prompt of blanks comes back from the command line untrimmed; an empty one is refused.
  h.launcher.prompt = "   ";
  h.runtime.sendResult = util::Ok();
  ASSERT_TRUE(h.run(req));
  // Three blanks plus the newline added to input: the prompt is not treated as empty just because
  // trimming would leave nothing.
  EXPECT_EQ(h.runtime.sent.back().second.Data, "   \n");
  h.launcher.prompt = "";
  auto empty = h.run(req);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "无法执行 skill：prompt 为空");
}

TEST(SlashCommands, SmallHelpers) {
  EXPECT_EQ(guessLangFromPath("a.go"), "go");
  EXPECT_EQ(guessLangFromPath("a.ts"), "javascript");
  EXPECT_EQ(guessLangFromPath("a.js"), "javascript");
  EXPECT_EQ(guessLangFromPath(".go"), "go");
  // Shorter than three bytes, so there is no suffix to compare, whereas ".go" is exactly long
  // enough.
  EXPECT_EQ(guessLangFromPath("go"), "text");
  EXPECT_EQ(guessLangFromPath("a.GO"), "text");
  EXPECT_TRUE(isQuotedArgument("''"));
  // A lone quote is both first and last byte, so without the length rule it would pass as a pair.
  EXPECT_FALSE(isQuotedArgument("'"));
  EXPECT_FALSE(isQuotedArgument("'a\""));
  EXPECT_EQ(resolveAICommand(" Codex "), "codex");
  EXPECT_EQ(resolveAICommand("claude"), "claude");
  EXPECT_EQ(resolveAICommand(""), "claude");
  EXPECT_EQ(normalizePermissionModeForClaude(" default "), "default");
  EXPECT_EQ(normalizePermissionModeForClaude("acceptEdits"), "auto");
}

}  // namespace
}  // namespace quarvel::gateway
