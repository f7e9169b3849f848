/*
 * Checks request preparation and detached resume through their public functions, mostly by
 * comparing whole command lines, so word order and spacing count as well as content. The early
 * tests follow one request through prepareExecuteRequest, the middle ones exercise the command
 * line helpers alone, and the later ones put both together in buildDetachedResumeRequest with a
 * Snapshot standing for the slot. Tests that pass no clock use the real one and therefore check at
 * most the shape of a generated execution id.
 */
#include "session/prepare.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "session/errors.h"

namespace quarvel::session {
namespace {

using ::testing::MatchesRegex;

// The mode defaults to pty because agent handling, execution ids and resume ids apply only there;
// tests of the other path pass "exec".
ExecuteRequest request(std::string command, std::string mode = "pty") {
  ExecuteRequest r;
  r.Command = std::move(command);
  r.Mode = std::move(mode);
  return r;
}

const char* kManagedID = "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}";

// The blank command forces the fallback to the engine, which is matched without regard to case or
// surrounding blanks. An unknown engine falls back to claude.
TEST(Prepare, DefaultCommandByEngine) {
  struct Row {
    const char* engine;
    const char* want;
  };
  for (Row r : {Row{" CODEX ", "codex"}, Row{"Gemini", "gemini"}, Row{"", "claude"},
                Row{"other", "claude"}}) {
    ExecuteRequest req = request("  ", "exec");
    req.Meta.Engine = r.engine;
    EXPECT_EQ(prepareExecuteRequest(req).Command, r.want) << r.engine;
  }
}

TEST(Prepare, NewClaudeRunGetsAManagedSessionID) {
  // 1,700,000,000 seconds and 5 nanoseconds make 1700000000000000005, the number expected in the
  // execution id below.
  util::FakeClock clock(util::Time::Unix(1'700'000'000, 5));
  // The outer blanks go but the double blank inside stays, because preparation trims the command
  // and appends to it without splitting and rejoining the words.
  ExecuteRequest req = request(" claude  --model opus ");
  req.PermissionMode = "plan";
  ExecuteRequest p = prepareExecuteRequest(req, clock);
  EXPECT_THAT(p.Command,
              MatchesRegex(std::string("claude  --model opus --session-id ") + kManagedID));
  // 32 hex digits and 4 hyphens make 36 characters, and the id is the last thing on the line.
  std::string id = p.Command.substr(p.Command.size() - 36);
  EXPECT_EQ(p.Meta.ResumeSessionID, id);
  // Fails if the session id option is added to the request's command alone.
  EXPECT_EQ(p.Meta.Command, p.Command);
  // The mode asked for was "plan"; for this agent normalisation turns it into "auto", in the
  // request and the metadata alike.
  EXPECT_EQ(p.PermissionMode, "auto");
  EXPECT_EQ(p.Meta.PermissionMode, "auto");
  EXPECT_EQ(p.Meta.Model, "opus");
  EXPECT_EQ(p.Meta.ClaudeLifecycle, "starting");
  EXPECT_EQ(p.Meta.ExecutionID, "exec-1700000000000000005");
  // A second preparation adds nothing.
  ExecuteRequest again = prepareExecuteRequest(p, clock);
  EXPECT_EQ(again.Command, p.Command);
  EXPECT_EQ(again.Meta.ResumeSessionID, id);
  // Two runs get different ids.
  EXPECT_NE(prepareExecuteRequest(req).Meta.ResumeSessionID, id);
}

// Covers the order in which resume ids are chosen: a valid one in the metadata, then the resume
// argument, then the session id option. A rejected metadata id gives way to the command line, as
// "x;reboot" does to "abc".
TEST(Prepare, ResumeIdsFromTheCommandLine) {
  struct Row {
    const char* command;
    const char* metaResume;
    const char* wantResume;
  };
  const Row rows[] = {
      {"claude --resume abc", "", "abc"},
      {"claude --resume abc", "given", "given"},
      {"claude --session-id 1234", "", "1234"},
      {"claude --session s-9", "", "s-9"},
      {"codex resume T1 --model m", "", "T1"},
      {"codex --model m", "", ""},  // learnt from the runner later
      // A resume id that could not safely reach a command line counts as none.
      {"claude --resume abc", "x;reboot", "abc"},
      {"codex", "$(id)", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.command);
    ExecuteRequest req = request(r.command);
    req.Meta.ResumeSessionID = r.metaResume;
    ExecuteRequest p = prepareExecuteRequest(req);
    // An unchanged command also proves that no session id was generated: the Claude rows already
    // carry an id, and the Codex rows are not eligible for one.
    EXPECT_EQ(p.Command, r.command);
    EXPECT_EQ(p.Meta.ResumeSessionID, r.wantResume);
  }
}

TEST(Prepare, ExecRequestsAreLeftAlone) {
  ExecuteRequest req = request("claude -p hi", "exec");
  req.PermissionMode = "plan";
  ExecuteRequest p = prepareExecuteRequest(req);
  EXPECT_EQ(p.Command, "claude -p hi");
  // In a pty run of the same agent "plan" would become "auto"; exec mode skips that step.
  EXPECT_EQ(p.PermissionMode, "plan");
  EXPECT_EQ(p.Meta.ExecutionID, "");
  EXPECT_EQ(p.Meta.ResumeSessionID, "");
  EXPECT_EQ(p.Meta.ClaudeLifecycle, "inactive");
  // A lifecycle given by the caller is trimmed and kept, even in exec mode.
  req.Meta.ClaudeLifecycle = " active ";
  EXPECT_EQ(prepareExecuteRequest(req).Meta.ClaudeLifecycle, "active");
  // A pty run keeps a given execution id.
  ExecuteRequest pty = request("bash");
  // A shell is no agent, yet its pty run still has an execution id, since that depends on the mode
  // alone.
  pty.Meta.ExecutionID = "exec-7";
  EXPECT_EQ(prepareExecuteRequest(pty).Meta.ExecutionID, "exec-7");
  EXPECT_THAT(prepareExecuteRequest(request("bash")).Meta.ExecutionID,
              MatchesRegex("exec-[0-9]+"));
  // "starting" needs an agent as well as a pty.
  EXPECT_EQ(prepareExecuteRequest(request("bash")).Meta.ClaudeLifecycle, "inactive");
}

TEST(Prepare, ModelAndEffort) {
  // Position decides between the two spellings, not which one is longer.
  EXPECT_EQ(detectRuntimeModel("codex -m o3 --model x", ""), "o3");
  EXPECT_EQ(detectRuntimeModel("claude --model", ""), "");
  EXPECT_EQ(detectRuntimeReasoningEffort("codex --config Model_Reasoning_Effort=High", ""), "High");
  // The engine alone is enough to make this a Codex command, whatever its head.
  EXPECT_EQ(detectRuntimeReasoningEffort("tool --config model_reasoning_effort=low", "codex"),
            "low");
  EXPECT_EQ(detectRuntimeReasoningEffort("claude --config model_reasoning_effort=low", ""), "");
  // The unrelated --config is passed over, and the first matching one beats the later one.
  EXPECT_EQ(detectRuntimeReasoningEffort("codex --config a=b --config model_reasoning_effort=x "
                                         "--config model_reasoning_effort=y",
                                         ""),
            "x");
}

// The Claude rows show session options being stripped before --resume is added, and an existing
// --RESUME keeping its value. The Codex rows show the id placed straight after the subcommand,
// with --last standing in when there is none.
TEST(Prepare, ResumeCommandLines) {
  struct Row {
    const char* command;
    const char* id;
    const char* want;
  };
  const Row rows[] = {
      {"claude --session-id OLD   --model m", "NEW", "claude --model m --resume NEW"},
      {"claude --RESUME x --session y", "NEW", "claude --RESUME x"},
      {"", "NEW", "claude --resume NEW"},
      {"claude", "", "claude"},
      {"codex resume OLD --model m", "NEW", "codex resume NEW --model m"},
      {"codex --model m", "NEW", "codex resume NEW --model m"},
      {"codex --model m", " ", "codex resume --last --model m"},
      {"codex resume --last", "NEW", "codex resume NEW --last"},
      // Ids that are not plain agent session ids never reach the command line.
      {"claude", "x; rm -rf ~", "claude"},
      {"claude", "--dangerously-skip-permissions", "claude"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.command);
    EXPECT_EQ(ensureResumeCommand(r.command, r.id), r.want);
  }
  EXPECT_EQ(ensureCodexResumeCommand("", "T"), "codex resume T");
  EXPECT_EQ(ensureCodexResumeCommand("", ""), "codex resume --last");
  // A --session at the very end has no value to drop and is removed by itself.
  EXPECT_EQ(stripClaudeSessionIDArg("  claude --session-id a  -p --session  "), "claude -p");
  // The head is recognised behind a path and outranks the engine; the next check has a head that
  // names neither agent, so the engine decides.
  EXPECT_EQ(defaultAICommandFromCommandOrEngine("/bin/gemini", "codex"), "gemini");
  EXPECT_EQ(defaultAICommandFromCommandOrEngine("bash", " Codex"), "codex");
}

TEST(Prepare, DetachedResumeOfClaude) {
  ExecuteRequest req = request("claude --session-id OLD --model opus");
  req.PermissionMode = "bypassPermissions";
  // The slot is empty, so OLD can only come from the request: prepare reads it from --session-id,
  // then the resume step strips that option and writes --resume OLD.
  auto r = buildDetachedResumeRequest(req, " bypassPermissions ", Snapshot{});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Command,
            "claude --model opus --resume OLD --print --verbose --output-format stream-json "
            "--input-format stream-json --permission-prompt-tool stdio");
  EXPECT_EQ(r->Meta.Command, r->Command);
  EXPECT_EQ(r->Meta.ResumeSessionID, "OLD");
  EXPECT_EQ(r->PermissionMode, "bypassPermissions");
  EXPECT_EQ(r->Meta.PermissionMode, "bypassPermissions");

  // The slot's resume id is used when the request names none; options present are kept.
  ExecuteRequest plain = request("claude -p --verbose");
  plain.Meta.ResumeSessionID = "R1";
  Snapshot slot;
  // R2 must not appear in the result, because the request's own R1 comes first.
  slot.ResumeSessionID = "R2";
  r = buildDetachedResumeRequest(plain, "plan", slot);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Command,
            "claude -p --verbose --resume R1 --output-format stream-json --input-format "
            "stream-json --permission-prompt-tool stdio");
  // The target mode "plan" is normalised like a request's own mode.
  EXPECT_EQ(r->PermissionMode, "auto");
}

TEST(Prepare, DetachedResumeOfCodex) {
  ExecuteRequest req = request("codex --model o3");
  Snapshot slot;
  slot.ResumeSessionID = "thread-1";
  auto r = buildDetachedResumeRequest(req, "config", slot);
  ASSERT_TRUE(r);
  // None of the streaming options appear, as they are added only for a Claude head.
  EXPECT_EQ(r->Command, "codex resume thread-1 --model o3");
  EXPECT_EQ(r->Meta.ResumeSessionID, "thread-1");
  EXPECT_EQ(r->PermissionMode, "config");
}

TEST(Prepare, DetachedResumeFailures) {
  Snapshot slot;
  slot.ResumeSessionID = "r1";
  // Fails on the mode although the slot offers a usable id, so the runner check comes before the
  // id lookup.
  auto exec = buildDetachedResumeRequest(request("claude", "exec"), "", slot);
  ASSERT_FALSE(exec);
  EXPECT_TRUE(exec.error().Is(ErrNoActiveRunner));
  // Neither the request nor the slot's active metadata names an agent here, so a stored id does
  // not help.
  auto shell = buildDetachedResumeRequest(request("bash"), "", slot);
  ASSERT_FALSE(shell);
  EXPECT_TRUE(shell.error().Is(ErrNoActiveRunner));
  // The empty command becomes claude during preparation and must fail in the same way.
  for (const char* command : {"codex", "claude", ""}) {
    SCOPED_TRACE(command);
    // Claude Code included: a session id made up for the resume would continue nothing.
    auto none = buildDetachedResumeRequest(request(command), "", Snapshot{});
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().Is(ErrResumeSessionUnavailable));
    EXPECT_EQ(none.error().Message(), "resume session id is unavailable");
  }
  // The slot's id is the one resumed when the request names none.
  auto fromSlot = buildDetachedResumeRequest(request("claude"), "", slot);
  ASSERT_TRUE(fromSlot);
  EXPECT_EQ(fromSlot->Meta.ResumeSessionID, "r1");
  // An id from outside that would change the command line is unavailable.
  Snapshot hostile;
  hostile.ResumeSessionID = "t1 --dangerously-bypass-approvals-and-sandbox";
  // The id is refused whole rather than cut at the blank, and the result is an error, not a
  // fallback to --last.
  auto bad = buildDetachedResumeRequest(request("codex"), "", hostile);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrResumeSessionUnavailable));
}

TEST(Prepare, ReviewDecisionPayload) {
  protocol::RuntimeMeta meta;
  meta.ContextTitle = "Edit main.go";
  EXPECT_EQ(reviewDecisionPayload(" Accept ", meta),
            "Review decision: ACCEPT.\nTarget: Edit main.go.\nPlease land the change and "
            "continue; no further review is required.\n");
  // The path now takes the place of the title, and its blanks are trimmed.
  meta.TargetPath = " a.go ";
  EXPECT_EQ(reviewDecisionPayload("revert", meta),
            "Review decision: REVERT.\nTarget: a.go.\nPlease drop the change and restore the "
            "previous state before proceeding.\n");
  // Empty metadata leaves out the target line altogether.
  EXPECT_EQ(reviewDecisionPayload("REVISE", {}),
            "Review decision: REVISE.\nPlease update the change according to the review "
            "feedback, then request another review.\n");
  EXPECT_EQ(reviewDecisionPayload("approve", meta), "");
}

TEST(Prepare, ManagedSessionIDShape) {
  std::string id = newManagedClaudeSessionID();
  // regex_match must cover the whole string, so extra characters at either end fail too.
  EXPECT_TRUE(std::regex_match(id, std::regex(kManagedID))) << id;
}

}  // namespace
}  // namespace quarvel::session
