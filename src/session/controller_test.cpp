/*
 * Drives Controller through its public calls on a fake clock and compares the returned events and
 * the snapshot with what is expected. Small builders make the runner events, with optional
 * metadata set on the event's base as a stamped event would have it. One table covers single
 * transitions, each row on a new controller; the later tests run longer sequences on the fixture's
 * controller, where each call depends on the state left by those before it. The last test ties
 * snapshot changes to the generation counter.
 */
#include "session/controller.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "protocol/run_events.h"
#include "protocol/session_events.h"

namespace quarvel::session {
namespace {

using namespace std::chrono_literals;
using protocol::RuntimeMeta;

// Builds metadata inside an expression, so a table row can set just the fields it is about.
RuntimeMeta metaWith(std::function<void(RuntimeMeta&)> f) {
  RuntimeMeta m;
  f(m);
  return m;
}

// The target ends up as the controller's last tool; the default serves tests that look only at
// message and status.
protocol::EventPtr step(std::string msg, std::string status, std::string target = "t") {
  return protocol::MakeEvent(protocol::NewStepUpdateEvent("s", std::move(msg), std::move(status),
                                                          std::move(target), "Tool", ""));
}
// Metadata goes onto the event before it is wrapped, since the controller reads it from Base.Meta.
protocol::EventPtr logLine(std::string msg, RuntimeMeta meta = {}) {
  auto e = protocol::NewLogEvent("s", std::move(msg), "stdout");
  e.Base.Meta = meta;
  return protocol::MakeEvent(e);
}
// The two options are fixed because the controller looks at the message and metadata only.
protocol::EventPtr prompt(std::string msg, RuntimeMeta meta = {}) {
  auto e = protocol::NewPromptRequestEvent("s", std::move(msg), {"y", "n"});
  e.Base.Meta = meta;
  return protocol::MakeEvent(e);
}
// Diff text and language are fixed; identity comes from path, title and metadata, which the
// callers vary.
protocol::EventPtr diff(std::string path, std::string title, RuntimeMeta meta = {}) {
  auto e = protocol::NewFileDiffEvent("s", std::move(path), std::move(title), "@@", "go");
  e.Base.Meta = meta;
  return protocol::MakeEvent(e);
}

// The one event a call returned, or nothing.
struct Want {
  // Also compared with the snapshot when no event is expected.
  const char* state;
  const char* msg;  // nullptr: no event
  bool await = false;
  // Null leaves the lifecycle unchecked.
  const char* lifecycle = nullptr;
  // Compared for each returned event, so a row that leaves it out asserts that the event carries
  // no blocking kind.
  const char* blocking = "";
};

// The clock is declared before the controller because members are built in that order and
// destroyed in reverse, and the controller keeps a reference to it.
class ControllerTest : public ::testing::Test {
 protected:
  util::FakeClock clock;
  Controller c{"s", clock};
};

// The transition table, one row per happening and condition.
TEST_F(ControllerTest, Transitions) {
  struct Row {
    const char* name;
    // Null starts the row from a new controller, which is IDLE with no command.
    std::function<void(Controller&)> before;  // brings the controller to the state before
    std::function<Controller::Events(Controller&)> happen;
    Want want;
  };
  // These starters throw their events away; only the state they leave matters to the rows.
  auto startClaude = [](Controller& c) { (void)c.OnExecStart("claude", {}); };
  auto startShell = [](Controller& c) { (void)c.OnExecStart("bash", {}); };
  auto waiting = [](Controller& c) {
    (void)c.OnExecStart("claude", {});
    (void)c.OnRunnerEvent(*prompt("Continue?"));
  };
  const Row rows[] = {
      {"exec start",
       nullptr,
       [](Controller& c) { return c.OnExecStart("claude", {}); },
       {"THINKING", "思考中", false, "starting"}},
      {"exec start of a skill",
       nullptr,
       [](Controller& c) {
         // A skill name changes the message only; the state is THINKING as for a plain start, and
         // bash without a resume id stays "inactive".
         return c.OnExecStart("bash", metaWith([](RuntimeMeta& m) { m.SkillName = "lint"; }));
       },
       {"THINKING", "执行 skill：lint", false, "inactive"}},
      {"exec start with a resume word",
       nullptr,
       [](Controller& c) { return c.OnExecStart("tool --resume r1", {}); },
       {"THINKING", "思考中", false, "resumable"}},
      {"file change",
       startClaude,
       [](Controller& c) { return c.OnRunnerEvent(*diff("a.go", "")); },
       {"RUNNING_TOOL", "查看代码改动", false, "active"}},
      {"titled file change",
       startShell,
       [](Controller& c) { return c.OnRunnerEvent(*diff("a.go", "Edit a.go")); },
       {"RUNNING_TOOL", "Edit a.go", false, "inactive"}},
      {"step",
       startClaude,
       [](Controller& c) { return c.OnRunnerEvent(*step("Read x", "running")); },
       {"RUNNING_TOOL", "Read x", false, "active"}},
      {"step without message",
       startClaude,
       [](Controller& c) { return c.OnRunnerEvent(*step("", "running")); },
       {"RUNNING_TOOL", "执行工具中", false, "active"}},
      {"repeated step",
       [](Controller& c) {
         (void)c.OnExecStart("claude", {});
         (void)c.OnRunnerEvent(*step("Read x", "running"));
       },
       [](Controller& c) { return c.OnRunnerEvent(*step("Read x", "running")); },
       {"RUNNING_TOOL", nullptr}},
      {"repeated step, empty status",
       [](Controller& c) {
         (void)c.OnExecStart("claude", {});
         (void)c.OnRunnerEvent(*step("Read x", "running"));
       },
       [](Controller& c) { return c.OnRunnerEvent(*step("Read x", "")); },
       {"RUNNING_TOOL", nullptr}},
      {"same step, new status",
       [](Controller& c) {
         (void)c.OnExecStart("claude", {});
         (void)c.OnRunnerEvent(*step("Read x", "running"));
       },
       [](Controller& c) { return c.OnRunnerEvent(*step("Read x", "retrying")); },
       {"RUNNING_TOOL", "Read x", false, "active"}},
      {"finished step",
       startClaude,
       [](Controller& c) { return c.OnRunnerEvent(*step("Read x", "Completed ")); },
       {"THINKING", nullptr}},
      {"prompt line while thinking",
       startClaude,
       [](Controller& c) { return c.OnRunnerEvent(*logLine("> ")); },
       {"WAIT_INPUT", "> ", true, "waiting_input", "ready"}},
      {"prompt line of gemini",
       [](Controller& c) { (void)c.OnExecStart("gemini", {}); },
       [](Controller& c) { return c.OnRunnerEvent(*logLine(">")); },
       {"WAIT_INPUT", ">", true, "inactive", "ready"}},
      {"prompt line while running a tool",
       [](Controller& c) {
         (void)c.OnExecStart("claude", {});
         (void)c.OnRunnerEvent(*step("Read x", "running"));
       },
       [](Controller& c) { return c.OnRunnerEvent(*logLine("> ")); },
       {"RUNNING_TOOL", nullptr}},
      {"prompt line of a shell",
       startShell,
       [](Controller& c) { return c.OnRunnerEvent(*logLine("> ")); },
       {"THINKING", nullptr}},
      {"other log line",
       startClaude,
       [](Controller& c) { return c.OnRunnerEvent(*logLine("hello")); },
       {"THINKING", nullptr}},
      {"session state",
       startClaude,
       [](Controller& c) {
         // A session state event may update metadata, but it yields no event and leaves the state
         // as it was.
         return c.OnRunnerEvent(
             *protocol::MakeEvent(protocol::NewSessionStateEvent("s", "running", "")));
       },
       {"THINKING", nullptr}},
      {"prompt request",
       startShell,
       [](Controller& c) { return c.OnRunnerEvent(*prompt("Continue?")); },
       {"WAIT_INPUT", "Continue?", true, "waiting_input", "ready"}},
      {"prompt request without text",
       startShell,
       [](Controller& c) { return c.OnRunnerEvent(*prompt("")); },
       {"WAIT_INPUT", "等待输入", true, "waiting_input", "ready"}},
      {"repeated prompt request",
       waiting,
       [](Controller& c) { return c.OnRunnerEvent(*prompt("Continue?")); },
       {"WAIT_INPUT", nullptr}},
      {"input sent",
       waiting,
       [](Controller& c) { return c.OnInputSent({}); },
       {"THINKING", "思考中", false, "active"}},
      {"permission approved",
       waiting,
       [](Controller& c) {
         // The controller treats a decision other than "deny" as an approval, so the state goes
         // back to THINKING.
         return c.OnInputSent(metaWith([](RuntimeMeta& m) {
           m.Source = "permission-decision";
           m.TargetText = "approve";
           m.PermissionRequestID = "p1";
         }));
       },
       {"THINKING", "根据权限决策继续处理中", false, "active"}},
      {"permission denied",
       waiting,
       [](Controller& c) {
         // Blanks and the capital letter check that the answer is trimmed and lowercased before
         // the comparison. The lifecycle is "active" although the state is WAIT_INPUT: for a
         // Claude command it is set before the denial branch, and the event keeps a valid stored
         // value.
         return c.OnInputSent(metaWith([](RuntimeMeta& m) {
           m.Source = "permission-decision";
           m.TargetText = " Deny ";
           m.PermissionRequestID = "p1";
         }));
       },
       {"WAIT_INPUT", "已拒绝权限，可继续输入", true, "active", "ready"}},
      {"finished while waiting",
       waiting,
       [](Controller& c) { return c.OnCommandFinished({}); },
       {"WAIT_INPUT", "Continue?", true, "waiting_input", "ready"}},
      {"finished with a resume id",
       [](Controller& c) {
         (void)c.OnExecStart("claude", metaWith([](RuntimeMeta& m) { m.ResumeSessionID = "r1"; }));
       },
       [](Controller& c) { return c.OnCommandFinished({}); },
       {"IDLE", "会话已暂停，可继续对话", false, "resumable"}},
      {"finished without a resume id",
       startShell,
       [](Controller& c) { return c.OnCommandFinished({}); },
       {"IDLE", "空闲", false, "inactive"}},
      {"initial event",
       startClaude,
       [](Controller& c) { return Controller::Events{c.InitialEvent()}; },
       {"THINKING", "空闲", false, "starting"}},
  };
  // A new controller for each row keeps rows independent; the trace puts the row's name in a
  // failure message.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Controller fresh("s", clock);
    if (r.before) r.before(fresh);
    Controller::Events events = r.happen(fresh);
    // Checked before the event, so rows without one still pin the state, such as a repeated step
    // staying in RUNNING_TOOL.
    EXPECT_EQ(fresh.Snapshot().State, r.want.state);
    if (!r.want.msg) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    // An assertion that stops the test, because front() on an empty vector is undefined.
    ASSERT_EQ(events.size(), 1u);
    const protocol::AgentStateEvent& e = events.front();
    EXPECT_EQ(e.Base.Type, "agent_state");
    EXPECT_EQ(e.Base.SessionID, "s");
    EXPECT_EQ(e.State, r.want.state);
    EXPECT_EQ(e.Message, r.want.msg);
    EXPECT_EQ(e.AwaitInput, r.want.await);
    if (r.want.lifecycle) {
      EXPECT_EQ(e.Base.Meta.ClaudeLifecycle, r.want.lifecycle);
    }
    EXPECT_EQ(e.Base.Meta.BlockingKind, r.want.blocking);
  }
}

TEST_F(ControllerTest, RepeatedLogLinesWithinTheWindow) {
  (void)c.OnExecStart("claude", {});
  (void)c.OnRunnerEvent(*logLine("working"));
  // One millisecond short of the default window of 300 ms, so the next equal line is still a
  // repeat.
  clock.Advance(299ms);
  // A repeat is not examined again, but its metadata still counts.
  RuntimeMeta meta;
  meta.ResumeSessionID = "r9";
  meta.ClaudeLifecycle = "active";
  // No event, yet the resume id below is stored, since metadata is applied before the repeat
  // check.
  EXPECT_TRUE(c.OnRunnerEvent(*logLine("working", meta)).empty());
  EXPECT_EQ(c.Snapshot().ResumeSession, "r9");
  // A prompt line repeated within the window is ignored; after it, examined again.
  (void)c.OnRunnerEvent(*logLine(">"));
  // A different text is examined at once, whatever the time since the last line.
  EXPECT_EQ(c.Snapshot().State, "WAIT_INPUT");
  (void)c.OnInputSent({});
  // The clock has not moved since the first ">", so the line is dropped and the state stays
  // THINKING after the input.
  EXPECT_TRUE(c.OnRunnerEvent(*logLine(">")).empty());
  EXPECT_EQ(c.Snapshot().State, "THINKING");
  // Exactly the window's length: 300 is not less than 300, so the same line is examined again and
  // found to be a prompt.
  clock.Advance(300ms);
  auto events = c.OnRunnerEvent(*logLine(">"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].AwaitInput);
}

TEST_F(ControllerTest, FirstEmptyLogLineIsNotARepeat) {
  (void)c.OnExecStart("claude", {});
  RuntimeMeta meta;
  // Written with a capital to show that the kind is normalized on its way into the event.
  meta.BlockingKind = "Reply";
  EXPECT_TRUE(c.OnRunnerEvent(*logLine("", meta)).empty());  // blank: no prompt, but examined
  // Differs from the empty line before it, so it is examined without moving the clock. A leading
  // blank does not keep it from being a prompt.
  auto events = c.OnRunnerEvent(*logLine(" >", meta));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Base.Meta.BlockingKind, "reply");
}

TEST_F(ControllerTest, PermissionPromptsAndAnswers) {
  (void)c.OnExecStart("claude", {});
  RuntimeMeta p1;
  // Padding and capitals check the normalization: only when the kind comes out as "permission" are
  // the request's own fields trimmed and copied over.
  p1.BlockingKind = " PERMISSION ";
  p1.PermissionRequestID = " p1 ";
  p1.TargetPath = " /w/a.go ";
  auto first = c.OnRunnerEvent(*prompt("Allow edit?", p1));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Base.Meta.BlockingKind, "permission");
  EXPECT_EQ(first[0].Base.Meta.PermissionRequestID, "p1");
  EXPECT_EQ(first[0].Base.Meta.TargetPath, "/w/a.go");
  // The same prompt with the same id (or no id) while waiting is a repeat; a new id is not.
  EXPECT_TRUE(c.OnRunnerEvent(*prompt("Allow edit?", p1)).empty());
  // A prompt without an id cannot be told from the one being waited on, so the same text counts as
  // a repeat.
  EXPECT_TRUE(c.OnRunnerEvent(*prompt("Allow edit?")).empty());
  RuntimeMeta p2 = p1;
  p2.PermissionRequestID = "p2";
  // The text is unchanged, but "p2" differs from the active "p1", so this is a second question.
  EXPECT_EQ(c.OnRunnerEvent(*prompt("Allow edit?", p2)).size(), 1u);

  RuntimeMeta answer;
  answer.Source = "permission-decision";
  answer.TargetText = "approve";
  answer.PermissionRequestID = "p2";
  auto events = c.OnInputSent(answer);
  ASSERT_EQ(events.size(), 1u);
  // The answer's own metadata names p2, so an empty id shows that it is cleared after the merge.
  EXPECT_EQ(events[0].Base.Meta.PermissionRequestID, "");  // answered
  data::ControllerSnapshot s = c.Snapshot();
  EXPECT_EQ(s.ActiveMeta.PermissionRequestID, "");
  EXPECT_EQ(s.ActiveMeta.BlockingKind, "");
  EXPECT_EQ(s.ResolvedPermissionIDs, std::vector<std::string>{"p2"});
  (void)c.OnInputSent(answer);  // answered again: not added twice
  // The id is already in the list, so the size stays at 1.
  EXPECT_EQ(c.Snapshot().ResolvedPermissionIDs.size(), 1u);

  // A denial is not recorded.
  answer.TargetText = "DENY";
  answer.PermissionRequestID = "p3";
  (void)c.OnInputSent(answer);
  // Still only p2: a denial returns before the id is recorded.
  EXPECT_EQ(c.Snapshot().ResolvedPermissionIDs.size(), 1u);
  EXPECT_EQ(c.Snapshot().ActiveMeta.BlockingKind, "ready");

  // At most the newest 50 ids are kept.
  answer.TargetText = "approve";
  // With p2 already stored, 61 ids pass through. Keeping 50 drops the 11 oldest, p2 and id0 to
  // id9, so id10 comes first.
  for (int i = 0; i < 60; ++i) {
    answer.PermissionRequestID = "id" + std::to_string(i);
    (void)c.OnInputSent(answer);
  }
  std::vector<std::string> ids = c.Snapshot().ResolvedPermissionIDs;
  ASSERT_EQ(ids.size(), 50u);
  EXPECT_EQ(ids.front(), "id10");
  EXPECT_EQ(ids.back(), "id59");
}

TEST_F(ControllerTest, RecentChangesAndReviews) {
  RuntimeMeta manual;
  // Under this mode changes wait for review, which the pending checks below need.
  manual.PermissionMode = "default";
  (void)c.OnExecStart("claude", manual);
  // Without title, path or context id: the default title, no identity, so both append.
  (void)c.OnRunnerEvent(*diff("", ""));
  (void)c.OnRunnerEvent(*diff("", ""));
  data::ControllerSnapshot s = c.Snapshot();
  // Empty id and path match nothing, so the second bare diff did not replace the first.
  ASSERT_EQ(s.RecentDiffs.size(), 2u);
  EXPECT_EQ(s.RecentDiffs[0].Title, "Diff 预览");
  EXPECT_EQ(s.RecentDiffs[0].ContextID, "");

  (void)c.OnRunnerEvent(*diff("a.go", "first"));
  (void)c.OnRunnerEvent(*diff("b.go", "b"));
  (void)c.OnRunnerEvent(*diff("a.go", "second"));  // same path: replaced in place
  s = c.Snapshot();
  // Two bare diffs, then a.go at index 2 and b.go at index 3; the second a.go added nothing.
  ASSERT_EQ(s.RecentDiffs.size(), 4u);
  EXPECT_EQ(s.RecentDiffs[2].Title, "second");
  EXPECT_TRUE(s.RecentDiffs[2].PendingReview);
  EXPECT_EQ(s.RecentDiffs[2].ReviewStatus, "pending");
  // Position decides, not time: a.go was changed last but kept index 2, so b.go at index 3 is
  // still found first from the end.
  EXPECT_EQ(s.RecentDiff.Path, "b.go");  // the newest pending entry

  // Under bypassPermissions a change is accepted at once; the current change stays the newest
  // pending one.
  RuntimeMeta bypass;
  // Set on the event only. The run itself is still in "default", so the event's mode is enough to
  // accept the change.
  bypass.PermissionMode = "bypassPermissions";
  (void)c.OnRunnerEvent(*diff("c.go", "c", bypass));
  s = c.Snapshot();
  EXPECT_FALSE(s.RecentDiffs.back().PendingReview);
  EXPECT_EQ(s.RecentDiffs.back().ReviewStatus, "accepted");
  // c.go is last in the list but not pending, so the search from the end passes over it.
  EXPECT_EQ(s.RecentDiff.Path, "b.go");

  RuntimeMeta review;
  review.Source = "review-decision";
  review.TargetText = "accept";
  // The decision names only a path, which is enough to match without a context id.
  review.TargetPath = "b.go";
  (void)c.OnInputSent(review);
  s = c.Snapshot();
  EXPECT_FALSE(s.RecentDiffs[3].PendingReview);
  EXPECT_EQ(s.RecentDiffs[3].ReviewStatus, "pending");  // only the pending flag changes
  // With b.go reviewed and c.go accepted, the search from the end reaches a.go at index 2.
  EXPECT_EQ(s.RecentDiff.Path, "a.go");
  review.TargetText = "revise";
  (void)c.OnInputSent(review);
  // Revise makes b.go pending again, and its index 3 comes before a.go's 2 when searching from the
  // end.
  EXPECT_EQ(c.Snapshot().RecentDiff.Path, "b.go");
}

TEST_F(ControllerTest, ReviewOfTheOnlyChangeMatchesWithoutIdentity) {
  RuntimeMeta manual;
  manual.PermissionMode = "default";
  (void)c.OnExecStart("claude", manual);
  (void)c.OnRunnerEvent(*diff("a.go", ""));
  RuntimeMeta review;
  review.Source = "review-decision";
  review.TargetText = "accept";
  // Matches no entry on purpose; the decision applies because the list holds exactly one change.
  review.TargetPath = "elsewhere.go";
  (void)c.OnInputSent(review);
  data::ControllerSnapshot s = c.Snapshot();
  EXPECT_FALSE(s.RecentDiffs[0].PendingReview);
  // The separate copy of the current change must follow the list entry.
  EXPECT_FALSE(s.RecentDiff.PendingReview);
}

TEST_F(ControllerTest, LifecycleFromEventsAndInputs) {
  (void)c.OnExecStart("claude", {});
  RuntimeMeta state;
  // Padded to show that the lifecycle is trimmed before it is stored.
  state.ClaudeLifecycle = " resumable ";
  state.ResumeSessionID = "r1";
  auto e = protocol::NewSessionStateEvent("s", "running", "");
  e.Base.Meta = state;
  // The metadata is taken in although no event comes back.
  EXPECT_TRUE(c.OnRunnerEvent(*protocol::MakeEvent(e)).empty());
  data::ControllerSnapshot s = c.Snapshot();
  EXPECT_EQ(s.ClaudeLifecycle, "resumable");
  EXPECT_EQ(s.ResumeSession, "r1");
  // An input's valid lifecycle wins; an invalid one gives "active" for a Claude-style command.
  RuntimeMeta input;
  // Not an accepted lifecycle name, so the controller falls back on the kind of command.
  input.ClaudeLifecycle = "WAITING";
  auto events = c.OnInputSent(input);
  EXPECT_EQ(events[0].Base.Meta.ClaudeLifecycle, "active");
  // The input names no session, so the id learned from the session state must survive it.
  EXPECT_EQ(events[0].Base.Meta.ResumeSessionID, "r1");

  // Blank inputs before and after the real one must not replace it, and its own blanks are kept.
  c.RecordUserInput("  ");
  c.RecordUserInput(" hi ");
  c.RecordUserInput("");
  EXPECT_EQ(c.Snapshot().LastUserInput, " hi ");
  c.UpdatePermissionMode(" auto ");
  EXPECT_EQ(c.Snapshot().ActiveMeta.PermissionMode, "auto");
}

// A reader may keep what it made of a snapshot while the generation stays: every step that
// leaves it alone leaves the snapshot equal, and the log lines of a long output (the same
// metadata again and again) leave it alone.
TEST_F(ControllerTest, GenerationMovesWithEverySnapshotChange) {
  RuntimeMeta claude = metaWith([](RuntimeMeta& m) { m.Command = "claude"; });
  RuntimeMeta resumed = metaWith([](RuntimeMeta& m) { m.ResumeSessionID = "r1"; });
  RuntimeMeta waiting = metaWith([](RuntimeMeta& m) { m.ClaudeLifecycle = "waiting_input"; });
  struct Step {
    const char* name;
    std::function<void()> run;
    int moves;  // 1: it must move, 0: it must not, -1: either
  };
  // The steps share one controller and run in order, so a row may build on earlier ones: "the same
  // id again" leaves the generation alone only because the row before it stored r1.
  const Step steps[] = {
      {"exec start", [&] { c.OnExecStart("claude --resume", claude); }, 1},
      {"log line", [&] { c.OnRunnerEvent(*logLine("compiling")); }, 0},
      {"the same line again", [&] { c.OnRunnerEvent(*logLine("compiling")); }, 0},
      {"another plain line", [&] { c.OnRunnerEvent(*logLine("linking")); }, 0},
      {"a line naming a resume id", [&] { c.OnRunnerEvent(*logLine("x", resumed)); }, 1},
      {"the same id again", [&] { c.OnRunnerEvent(*logLine("y", resumed)); }, 0},
      {"a line naming a lifecycle", [&] { c.OnRunnerEvent(*logLine("z", waiting)); }, 1},
      {"a prompt line of the agent", [&] {
         // Sending input puts the state at THINKING, the only state in which a prompt line is
         // recognized.
         c.OnInputSent(claude);
         c.OnRunnerEvent(*logLine("> "));
       }, 1},
      {"a step", [&] { c.OnRunnerEvent(*step("Read", "running")); }, 1},
      {"a diff", [&] { c.OnRunnerEvent(*diff("a.go", "edit")); }, 1},
      {"a prompt", [&] { c.OnRunnerEvent(*prompt("Allow?")); }, 1},
      {"user input", [&] { c.RecordUserInput("hello"); }, 1},
      {"permission mode", [&] { c.UpdatePermissionMode("plan"); }, 1},
      {"command finished", [&] { c.OnCommandFinished({}); }, 1},
      {"initial event", [&] { (void)c.InitialEvent(); }, 1},
  };
  for (const Step& s : steps) {
    const uint64_t before = c.Generation();
    // Taken before the step, to compare with the state after it whenever the generation did not
    // move.
    const data::ControllerSnapshot snap = c.Snapshot();
    s.run();
    // The promise readers depend on: an equal generation means an equal snapshot. It is checked
    // for each step, whatever the row expects.
    if (c.Generation() == before) {
      EXPECT_EQ(c.Snapshot(), snap) << s.name << ": changed without a new generation";
    }
    if (s.moves == 0) {
      EXPECT_EQ(c.Generation(), before) << s.name;
    } else if (s.moves == 1) {
      EXPECT_NE(c.Generation(), before) << s.name;
    }
    // Going back could land on a value a reader has already seen and make it keep stale data.
    EXPECT_GE(c.Generation(), before) << s.name;
  }
}

}  // namespace
}  // namespace quarvel::session
