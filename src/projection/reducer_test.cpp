/*
 * Checks the event reducer by sending it single events through Apply or whole series through
 * Reduce, then comparing the rows, diffs, execution records and controller state that come out.
 * The first half covers the event kinds handled by the reducer itself, the ReducerLog tests cover
 * log lines, from streamed replies to terminal output. One test replays a long series and checks
 * KeptRows after each step, and the last compares a tool-name matcher with a plain reference.
 * Times come from At(n), n seconds after 09:30:00, with nanoseconds as an optional second
 * argument.
 */
#include "projection/reducer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "projection/assistant_replies.h"
#include "projection/test_events.h"
#include "util/text.h"

namespace quarvel::projection {
namespace {

using namespace testing;
using ::testing::ElementsAre;

// Passes a FakeHost in place of the default attachment host, so the outcome does not hang on the
// machine running the test.
ProjectionUpdate Apply(data::ProjectionSnapshot p, const protocol::EventPtr& e) {
  return ApplyEventToProjection(std::move(p), e, FakeHost());
}

// The execution id has blanks around it on purpose: the tests can then see that the reducer copies
// it untrimmed.
protocol::EventPtr Thinking(std::string content, util::Time t, std::string contextID = "") {
  protocol::ThinkingEvent e;
  e.Content = std::move(content);
  protocol::RuntimeMeta m;
  m.ContextID = std::move(contextID);
  m.ExecutionID = " exec ";
  return Ev(std::move(e), t, m);
}

TEST(Reducer, NoEventAndUnrecordedEventsChangeNothingButNormalise) {
  auto r = Apply({}, nullptr);
  EXPECT_FALSE(r.Changed);
  // An empty snapshot comes back with two stream keys, which shows that it was normalised although
  // there was no event.
  EXPECT_EQ(r.Snapshot.RawTerminalByStream.size(), 2u);
  for (auto e : {Ev(protocol::TaskSnapshotEvent{}), Ev(protocol::AIStatusEvent{}),
                 Ev(protocol::InteractionRequestEvent{}), Ev(protocol::ProgressEvent{})}) {
    auto u = Apply({}, e);
    EXPECT_FALSE(u.Changed) << e->Type();
    EXPECT_TRUE(u.Snapshot.LogEntries.empty());
    EXPECT_EQ(u.Snapshot.RawTerminalByStream.count("stdout"), 1u);
  }
}

TEST(Reducer, ThinkingRowsUpsertByContextID) {
  // Content of blanks and tabs is empty after trimming, so no row is made and nothing counts as
  // changed.
  EXPECT_FALSE(Apply({}, Thinking(" \t ", At(1))).Changed);

  data::ProjectionSnapshot start;
  start.LogEntries.push_back(UserRow("hi"));
  // "one" becomes row 1 and the reply row 2. The id " ctx " equals "ctx" once trimmed, so "two"
  // and then "three" replace row 1 and the reply keeps its place behind them.
  auto p = Reduce({Thinking("one", At(1), "ctx"), Log("reply", ClaudeMeta(), At(2)),
                   Thinking("two", At(3), " ctx "), Thinking(" three ", At(4), "ctx")},
                  start);
  ASSERT_THAT(Messages(p), ElementsAre("user:hi", "thinking:three", "markdown:reply"));
  const auto& row = p.LogEntries[1];
  EXPECT_EQ(row.Text, "three");
  EXPECT_EQ(row.ExecutionID, " exec ");
  // The replaced row carries the time of the last event, and a whole second is printed without a
  // fraction.
  EXPECT_EQ(row.Timestamp, "2026-01-01T09:30:04Z");
  EXPECT_EQ(row.Context->Title, "思考过程");
  EXPECT_EQ(row.Context->Type, "thinking");

  // Without a context id: the fallback id carries the time to the nanosecond.
  auto q = Reduce({Thinking("a", At(1, 5000)), Thinking("b", At(2)), Thinking("c", At(3))});
  // Three different times give three different fallback ids, so nothing is replaced; 5000
  // nanoseconds show up as .000005 in both id and timestamp.
  ASSERT_EQ(q.LogEntries.size(), 3u);
  EXPECT_EQ(q.LogEntries[0].Context->ID, "thinking:2026-01-01T09:30:01.000005Z");
  EXPECT_EQ(q.LogEntries[0].Timestamp, "2026-01-01T09:30:01.000005Z");
  // The same nanosecond gives the same fallback id, so the second event replaces the row of the
  // first.
  auto same = Reduce({Thinking("a", At(1, 7)), Thinking("b", At(1, 7))});
  ASSERT_THAT(Messages(same), ElementsAre("thinking:b"));
}

TEST(Reducer, SessionStateErrorCompactionAndUsage) {
  // A state without a message is reported as a change but leaves no row.
  auto empty = Apply({}, Ev(protocol::SessionStateEvent{.State = "active"}));
  EXPECT_TRUE(empty.Changed);
  EXPECT_TRUE(empty.Snapshot.LogEntries.empty());
  // Two blanks count as a message, because the reducer asks whether it is empty and does not trim
  // it.
  auto spaces = Apply({}, Ev(protocol::SessionStateEvent{.State = "x", .Message = "  "}, At(5)));
  ASSERT_THAT(Messages(spaces.Snapshot), ElementsAre("system:  "));
  EXPECT_EQ(spaces.Snapshot.LogEntries[0].Timestamp, "2026-01-01T09:30:05Z");

  protocol::RuntimeMeta meta;
  meta.TargetPath = "/m/target";
  // The extra 100 nanoseconds separate the two time forms: the id ends in 06.0000001Z, while the
  // context's timestamp stops at the second.
  auto err = Apply(
      {}, Ev(
              protocol::ErrorEvent{
                  .Message = "boom", .Stack = "st", .Code = "E1", .Step = "step", .Command = "cmd"},
              At(6, 100), meta));
  ASSERT_TRUE(err.Snapshot.LatestError);
  const auto& ctx = *err.Snapshot.LatestError;
  EXPECT_EQ(ctx.ID, "error:2026-01-01T09:30:06.0000001Z");
  EXPECT_EQ(ctx.Title, "boom");
  // The event has no target path of its own, so the one from the metadata is used.
  EXPECT_EQ(ctx.TargetPath, "/m/target");
  EXPECT_EQ(ctx.RelatedStep, "step");
  EXPECT_EQ(ctx.Type, "");
  EXPECT_EQ(ctx.Timestamp, "2026-01-01T09:30:06Z");
  ASSERT_EQ(err.Snapshot.LogEntries.size(), 1u);
  EXPECT_EQ(err.Snapshot.LogEntries[0].Kind, "error");
  // The row and LatestError must hold the same context; this would fail if the reducer moved it
  // into one before copying it to the other.
  EXPECT_EQ(err.Snapshot.LogEntries[0].Context, ctx);

  data::ProjectionSnapshot withCommand;
  withCommand.Controller.CurrentCommand = "claude -p";
  // Neither the event nor the runtime names a command here, so the row has to take the
  // controller's. The blanks around the message must survive.
  auto comp = Apply(withCommand, Ev(protocol::CompactionEvent{.Status = "started",
                                                              .Trigger = "manual",
                                                              .Message = " compacting "},
                                    At(7)));
  const auto& row = comp.Snapshot.LogEntries.back();
  EXPECT_EQ(row.Kind, "compaction");
  EXPECT_EQ(row.Message, " compacting ");
  EXPECT_EQ(row.Context->ID, "compaction:2026-01-01T09:30:07Z");
  EXPECT_EQ(row.Context->Command, "claude -p");
  EXPECT_EQ(row.Context->Title, "Context compaction");

  protocol::ContextWindowUsageEvent usage;
  // Negative numbers show that the usage is copied as it comes, without a clamp.
  usage.Usage = {.TokensUsed = -5, .TokenLimit = -1};
  auto u = Apply({}, Ev(usage));
  EXPECT_TRUE(u.Changed);
  EXPECT_EQ(u.Snapshot.ContextWindowUsage.TokensUsed, -5);
  EXPECT_EQ(u.Snapshot.ContextWindowUsage.TokenLimit, -1);
}

TEST(Reducer, StepUpdatesKeepCurrentStepForFinishedSteps) {
  auto running =
      Apply({}, Ev(protocol::StepUpdateEvent{
                    .Message = "Reading", .Status = "running", .Target = "/a.ts", .Tool = "Read"}));
  ASSERT_TRUE(running.Snapshot.CurrentStep);
  EXPECT_EQ(running.Snapshot.CurrentStep->Title, "Reading");
  // Taken from the step's target, since the event's metadata has no path.
  EXPECT_EQ(running.Snapshot.CurrentStep->TargetPath, "/a.ts");
  struct Case {
    std::string message, status;
  };
  // The first two cases vary the status, one of them with capitals and blanks; the last two leave
  // the finish to be read from the message.
  for (const Case& c : {Case{"x", "completed"}, Case{"x", " DONE "}, Case{"tool completed", "info"},
                        Case{"Finished edits", ""}}) {
    auto done = Apply(running.Snapshot,
                      Ev(protocol::StepUpdateEvent{.Message = c.message, .Status = c.status}));
    EXPECT_EQ(done.Snapshot.CurrentStep, running.Snapshot.CurrentStep) << c.message;
    // One row for the running step and one for the finished one: the timeline grows even though
    // the current step is unchanged.
    EXPECT_EQ(done.Snapshot.LogEntries.size(), 2u);
  }
  // A step with no message and no status does not count as finished, so it becomes the current
  // step under the default title.
  auto blank = Apply({}, Ev(protocol::StepUpdateEvent{}));
  EXPECT_EQ(blank.Snapshot.CurrentStep->Title, "当前步骤");
}

// The execution id is fixed to "exec-1" and no group id is given, which is why the tests expect
// "exec-1" as the group.
protocol::EventPtr Diff(std::string path, std::string mode, std::string contextID = "",
                        std::string title = "") {
  protocol::RuntimeMeta m;
  m.PermissionMode = std::move(mode);
  m.ContextID = std::move(contextID);
  m.ExecutionID = "exec-1";
  return Ev(
      protocol::FileDiffEvent{
          .Path = std::move(path), .Title = std::move(title), .Diff = "@@", .Lang = "go"},
      At(9), m);
}

TEST(Reducer, FileDiffReviewFollowsPermissionMode) {
  struct Case {
    std::string mode;
    bool pending;
  };
  // "default" and an absent mode leave the diff waiting for review; the other three modes accept
  // it at once.
  for (const Case& c : {Case{"default", true}, Case{"", true}, Case{"bypassPermissions", false},
                        Case{"auto", false}, Case{"plan", false}}) {
    auto p = Apply({}, Diff("/a.go", c.mode)).Snapshot;
    ASSERT_EQ(p.Diffs.size(), 1u);
    EXPECT_EQ(p.Diffs[0].PendingReview, c.pending) << c.mode;
    EXPECT_EQ(p.Diffs[0].ReviewStatus, c.pending ? "pending" : "accepted");
    EXPECT_EQ(p.Diffs[0].GroupID, "exec-1");
    // The sole diff is current whether it is pending or already accepted.
    EXPECT_EQ(p.CurrentDiff, p.Diffs[0]);
    ASSERT_EQ(p.ReviewGroups.size(), 1u);
    EXPECT_EQ(p.ActiveReviewGroup, p.ReviewGroups[0]);
    EXPECT_EQ(p.LogEntries.back().Kind, "diff");
    // The row holds its own copy of the status, so it is compared with the stored diff to catch
    // the two drifting apart.
    EXPECT_EQ(p.LogEntries.back().Context->ReviewStatus, p.Diffs[0].ReviewStatus);
  }
  // The runtime's mode counts when the event has none.
  data::ProjectionSnapshot bypass;
  bypass.Runtime.PermissionMode = "bypassPermissions";
  EXPECT_FALSE(Apply(bypass, Diff("/a.go", "")).Snapshot.Diffs[0].PendingReview);

  // Same path, another context id: replaced, new status, second row.
  auto p = Reduce({Diff("/a.go", "default", "c1"), Diff(" /a.go ", "auto", "c2")});
  ASSERT_EQ(p.Diffs.size(), 1u);
  EXPECT_EQ(p.Diffs[0].ContextID, "c2");
  EXPECT_EQ(p.Diffs[0].ReviewStatus, "accepted");
  EXPECT_EQ(p.LogEntries.size(), 2u);

  // Nothing names the diff: appended every time, default title, still current when pending.
  auto anon =
      Reduce({Ev(protocol::FileDiffEvent{.Diff = "x"}), Ev(protocol::FileDiffEvent{.Diff = "y"})});
  // Blank ids and blank paths are no match for each other; otherwise the second diff would
  // overwrite the first.
  ASSERT_EQ(anon.Diffs.size(), 2u);
  EXPECT_EQ(anon.Diffs[1].ContextID, "");
  EXPECT_EQ(anon.Diffs[1].Title, "最近改动");
  ASSERT_TRUE(anon.CurrentDiff);
  // With two pending diffs the later one is picked as current.
  EXPECT_EQ(anon.CurrentDiff->Diff, "y");
}

TEST(Reducer, AgentStateAndPromptUpdateControllerAndRuntime) {
  data::ProjectionSnapshot start;
  start.Controller.CurrentCommand = "claude -p";
  start.Controller.LastStep = "s";
  start.Controller.LastTool = "t";
  protocol::RuntimeMeta meta;
  meta.ClaudeLifecycle = "starting";
  meta.ResumeSessionID = "rid";
  meta.Engine = "claude";
  // The empty State overwrites the controller's, while the missing step and tool leave "s" and "t"
  // standing.
  auto p = Apply(start, Ev(protocol::AgentStateEvent{.State = "", .AwaitInput = true}, At(0), meta))
               .Snapshot;
  EXPECT_EQ(p.Controller.State, "");
  EXPECT_EQ(p.Controller.LastStep, "s");
  EXPECT_EQ(p.Controller.LastTool, "t");
  // Neither the metadata nor the runtime had a command, so the controller's current one fills the
  // gap.
  EXPECT_EQ(p.Runtime.Command, "claude -p");
  // The event said "starting", but together with a resume id the lifecycle is normalised to
  // "resumable".
  EXPECT_EQ(p.Runtime.ClaudeLifecycle, "resumable");
  EXPECT_EQ(p.Runtime.Engine, "claude");
  EXPECT_EQ(p.Controller.ActiveMeta.ResumeSessionID, "rid");

  // A prompt moves the controller and the lifecycle to waiting without leaving a row; its text
  // "Allow?" does not show in the timeline.
  auto q = Apply({}, Ev(protocol::PromptRequestEvent{.Message = "Allow?"})).Snapshot;
  EXPECT_EQ(q.Controller.State, "WAIT_INPUT");
  EXPECT_EQ(q.Runtime.ClaudeLifecycle, "waiting_input");
  EXPECT_TRUE(q.LogEntries.empty());
}

// ---- Log events ---------------------------------------------------------------------------

TEST(ReducerLog, StreamedRepliesGrowOneRow) {
  struct Case {
    std::vector<std::string> pieces;
    std::string want;
  };
  // The pieces arrive in four ways: each repeating the text so far, as plain continuations, as an
  // exact repeat, and as a tail that the row already holds. In each case one row must remain, with
  // no text doubled.
  for (const Case& c : {Case{{"Hel", "Hello", "Hello world"}, "Hello world"},
                        Case{{"Hello", " world"}, "Hello world"}, Case{{"Hello", "Hello"}, "Hello"},
                        Case{{"Hello world", "world"}, "Hello world"}}) {
    std::vector<protocol::EventPtr> events;
    for (size_t i = 0; i < c.pieces.size(); ++i)
      events.push_back(Log(c.pieces[i], ClaudeMeta(), At(static_cast<int64_t>(i))));
    auto p = Reduce(events);
    ASSERT_THAT(Messages(p), ElementsAre("markdown:" + c.want)) << c.pieces[0];
    EXPECT_EQ(p.Controller.State, "IDLE");
    // The row takes the time of the last piece, even when that piece added no text: with three
    // pieces this is At(2).
    EXPECT_EQ(p.LogEntries[0].Timestamp,
              At(static_cast<int64_t>(c.pieces.size()) - 1).FormatRFC3339());
  }
  // Another execution id: a new row. No execution ids and a context without a source: two rows.
  EXPECT_EQ(Reduce({Log("Hello", ClaudeMeta("e1")), Log("Hello again", ClaudeMeta("e2"))})
                .LogEntries.size(),
            2u);
  protocol::RuntimeMeta engineOnly;
  engineOnly.Engine = "claude";
  engineOnly.Command = "claude -p";
  // Neither text contains the other, so without a run identity nothing joins them and both rows
  // stay.
  auto two = Reduce({Log("Done.", engineOnly), Log("Next.", engineOnly)});
  EXPECT_THAT(Messages(two), ElementsAre("markdown:Done.", "markdown:Next."));
  // No run identity, but the second contains the first: the first is superseded.
  protocol::RuntimeMeta bare;
  bare.Engine = "codex";
  auto sup = Reduce({Log("Hello", bare), Log("Hello world", bare)});
  EXPECT_THAT(Messages(sup), ElementsAre("markdown:Hello world"));
}

TEST(ReducerLog, RepliesSupersedeTerminalPiecesOfTheirRun) {
  protocol::RuntimeMeta shell;
  shell.Engine = "claude";
  shell.ExecutionID = "exec-1";
  data::ProjectionSnapshot start;
  auto term = [](std::string msg, std::string exec) {
    data::SnapshotLogEntry r;
    r.Kind = "terminal";
    r.Message = std::move(msg);
    r.Stream = "stdout";
    r.ExecutionID = std::move(exec);
    return r;
  };
  // The walk over older rows starts at the newest. It removes "gamma", then meets the step row and
  // stops, so "alpha" and "beta" stay although the reply contains them.
  start.LogEntries = {term("unrelated", "exec-1"), term("alpha", "exec-1"), term("other", "exec-2"),
                      term("beta", "exec-1")};
  data::SnapshotLogEntry step;
  step.Kind = "step";
  start.LogEntries.push_back(step);
  start.LogEntries.push_back(term("gamma", "exec-1"));
  // After the first removal a row of another kind ends the walk.
  auto p = Reduce({Log("alpha beta gamma", ClaudeMeta())}, start);
  EXPECT_THAT(Messages(p), ElementsAre("terminal:unrelated", "terminal:alpha", "terminal:other",
                                       "terminal:beta", "step:", "markdown:alpha beta gamma"));
  // Before any removal other runs and other kinds are passed over.
  start.LogEntries = {term("unrelated", "exec-1"), term("alpha", "exec-1"), term("beta", "exec-1"),
                      term("other", "exec-2"), step};
  // This time the walk passes the step and the row of "exec-2" before its first removal, then
  // takes "beta" and "alpha". "unrelated" is not part of the reply and stays; the double blank in
  // the reply is kept as sent.
  auto q = Reduce({Log("alpha  beta", ClaudeMeta())}, start);
  EXPECT_THAT(Messages(q),
              ElementsAre("terminal:unrelated", "terminal:other", "step:", "markdown:alpha  beta"));
}

// In a stream-JSON run every turn has the same execution id; a short reply of an earlier turn
// must survive a later reply that happens to contain it.
TEST(ReducerLog, EarlierTurnsRepliesAreNeverSuperseded) {
  data::ProjectionSnapshot start;
  start.LogEntries.push_back(UserRow("first"));
  auto p = Reduce({Log("OK", ClaudeMeta(), At(1))}, start);
  // The user's row is what separates the turns; both replies share one execution id and the second
  // contains "OK", so nothing else would keep the first alive.
  p.LogEntries.push_back(UserRow("second", At(2)));
  p = Reduce({Log("OK, I changed the file.", ClaudeMeta(), At(3))}, p);
  EXPECT_THAT(Messages(p), ElementsAre("user:first", "markdown:OK", "user:second",
                                       "markdown:OK, I changed the file."));
  p.LogEntries.push_back(UserRow("third", At(4)));
  p = Reduce({Log("好的", ClaudeMeta(), At(5))}, p);
  p.LogEntries.push_back(UserRow("fourth", At(6)));
  p = Reduce({Log("好的，已完成。", ClaudeMeta(), At(7))}, p);
  // Four user rows and four replies; the short third reply must still be at index 5.
  EXPECT_EQ(p.LogEntries.size(), 8u);
  EXPECT_EQ(p.LogEntries[5].Message, "好的");
}

TEST(ReducerLog, ClassifiesLines) {
  // Just the engine is set and no source, so in the table below the text of the line decides
  // whether it is a reply.
  protocol::RuntimeMeta claudeRun;
  claudeRun.Engine = "claude";
  struct Case {
    std::string message;
    bool reply;
  };
  std::string longLine(181, 'x');
  // Prompts, stack frames, error lines and log prefixes are not replies. A text of several lines
  // is one even if a later line looks like an error.
  for (const Case& c :
       {Case{"$ ls", false}, Case{"at Foo.bar(Foo.java:1)", false},
        Case{"fatal: not a repository", false}, Case{"Output: 3 files", false},
        Case{"wall time: 2s", false}, Case{"Done.", true}, Case{"line one\nerror: two", true},
        Case{longLine, true}, Case{"- item", true}, Case{"[INFO] started", false}}) {
    auto e = Log(c.message, claudeRun);
    EXPECT_EQ(IsVisibleAssistantReplyLog(*e->Get<protocol::LogEvent>()), c.reply) << c.message;
  }
  // stderr never, in any case; explicit assistant sources win; other engines never.
  EXPECT_FALSE(IsVisibleAssistantReplyLog(
      *Log("Hello", ClaudeMeta(), At(0), " StdErr ")->Get<protocol::LogEvent>()));
  // The same "$ ls" was refused in the table above; with an assistant source the text no longer
  // matters.
  EXPECT_TRUE(IsVisibleAssistantReplyLog(*Log("$ ls", ClaudeMeta())->Get<protocol::LogEvent>()));
  EXPECT_FALSE(IsVisibleAssistantReplyLog(*Log("Done.")->Get<protocol::LogEvent>()));
  protocol::RuntimeMeta resumeOnly;
  resumeOnly.ResumeSessionID = "r";
  // A resume id alone, with no engine named, is enough for the line to be treated as a reply.
  EXPECT_TRUE(IsVisibleAssistantReplyLog(*Log("Done.", resumeOnly)->Get<protocol::LogEvent>()));
}

TEST(ReducerLog, CodexStartupChatterIsMarked) {
  protocol::RuntimeMeta codex;
  codex.Engine = "codex";
  codex.Source = "codex/assistant";
  protocol::RuntimeMeta claude = codex;
  claude.Engine = "claude";
  struct Case {
    std::string message;
    protocol::RuntimeMeta meta;
    bool chatter;
  };
  // "Using the default mode" is listed under both engines to show that the mark depends on the
  // engine as well as on the wording.
  for (const Case& c :
       {Case{"How can I help you today?", codex, true}, Case{"Using the default mode", codex, true},
        Case{"Using the default mode", claude, false}, Case{"已设置模型 gpt", codex, true},
        Case{"Model set to o3", codex, true}, Case{"Hello", codex, false}}) {
    auto marked = MarkSystemBootstrapEvent(Log(c.message, c.meta));
    // The mark is made by changing the event's source, so the source is what tells marked events
    // from the rest.
    EXPECT_EQ(marked->Meta().Source == "system/bootstrap", c.chatter) << c.message;
    if (c.chatter) {
      auto p = Reduce({marked});
      // A marked line is stored as terminal output, so startup chatter does not show up as a reply
      // of the assistant.
      EXPECT_EQ(p.LogEntries[0].Kind, "terminal");
    }
  }
  auto other = Ev(protocol::ThinkingEvent{.Content = "How can I help you"}, At(0), codex);
  // The text would match, but this is a thinking event and not a log line, so the very same event
  // must come back.
  EXPECT_EQ(MarkSystemBootstrapEvent(other), other);
}

TEST(ReducerLog, TerminalOutputRowsRawTextAndExecutions) {
  protocol::RuntimeMeta m;
  m.ExecutionID = "exec-9";
  m.Command = "ls -l";
  m.CWD = "/w";
  // "a" and "e" go to different streams and get separate rows. The progress line follows a stderr
  // row and so starts a new one, which "b" then joins.
  auto p = Reduce({Log("a", m, At(1)), Log("e", m, At(2), "stderr"),
                   Log("\r\rprogress 50%", m, At(3)), Log("b", m, At(4))});
  ASSERT_THAT(Messages(p), ElementsAre("terminal:a", "terminal:e", "terminal:\r\rprogress 50%"));
  // Message keeps the first piece as it arrived, carriage returns included, while Text holds the
  // cleaned lines joined by a newline.
  EXPECT_EQ(p.LogEntries[2].Text, "progress 50%\nb");
  EXPECT_EQ(p.LogEntries[2].Timestamp, "2026-01-01T09:30:04Z");
  // The raw text is kept per stream, so the stderr row in between does not split the stdout text.
  EXPECT_EQ(p.RawTerminalByStream["stdout"], "a\nprogress 50%\nb");
  EXPECT_EQ(p.RawTerminalByStream["stderr"], "e");
  ASSERT_EQ(p.TerminalExecutions.size(), 1u);
  const auto& x = p.TerminalExecutions[0];
  EXPECT_EQ(x.Command, "ls -l");
  EXPECT_EQ(x.CWD, "/w");
  // The record keeps the time of the first line of its execution, not of the last.
  EXPECT_EQ(x.StartedAt, "2026-01-01T09:30:01Z");
  EXPECT_EQ(x.Stdout, "a\nprogress 50%\nb");
  EXPECT_EQ(x.Stderr, "e");

  // Blank stream goes under "stdout", "pty" under its own key and to Stdout.
  auto q = Reduce({Log("x", m, At(1), " "), Log("y", m, At(2), "pty")});
  EXPECT_EQ(q.RawTerminalByStream["stdout"], "x");
  EXPECT_EQ(q.RawTerminalByStream["pty"], "y");
  // The execution record has no separate place for "pty", so both lines end up in Stdout in the
  // order they came.
  EXPECT_EQ(q.TerminalExecutions[0].Stdout, "x\ny");

  // A blank line without phase changes nothing; without an execution id no record is made.
  EXPECT_FALSE(ApplyEventToProjection({}, Log("  ", m), FakeHost()).Changed);
  EXPECT_TRUE(Reduce({Log("z")}).TerminalExecutions.empty());
}

TEST(ReducerLog, StartedAndFinishedMarks) {
  protocol::RuntimeMeta m;
  m.ExecutionID = "exec-5";
  m.Command = " make ";
  // Both lines have no text; their phase alone is what earns them a row.
  auto p =
      Reduce({Log("", m, At(1), "stdout", "started"), Log("", m, At(2), "stdout", "finished", 2)});
  ASSERT_EQ(p.LogEntries.size(), 2u);
  EXPECT_EQ(p.LogEntries[0].Phase, "started");
  ASSERT_EQ(p.TerminalExecutions.size(), 1u);
  EXPECT_EQ(p.TerminalExecutions[0].Command, "make");
  EXPECT_EQ(p.TerminalExecutions[0].FinishedAt, "2026-01-01T09:30:02Z");
  EXPECT_EQ(p.TerminalExecutions[0].ExitCode, 2);
  // The phase is trimmed before it is compared. This second finish brings no exit code, so the
  // earlier 2 is cleared and not left standing.
  auto cleared = Reduce({Log("", m, At(3), "stdout", " finished ")}, p);
  EXPECT_FALSE(cleared.TerminalExecutions[0].ExitCode);
  protocol::RuntimeMeta noCommand;
  noCommand.ExecutionID = "exec-6";
  // With no command in the metadata, the text of the started line is taken as the command.
  auto q = Reduce({Log("npm test", noCommand, At(1), "", "started")});
  EXPECT_EQ(q.TerminalExecutions[0].Command, "npm test");
}

TEST(ReducerLog, ReplyRowsCarryAttachments) {
  auto host = FakeHost({{"/tmp/a.png", 12}});
  data::ProjectionSnapshot p;
  // The reply comes in two pieces and names the file twice, as an image link and as a bare path
  // with a full stop behind it. The joined row must list it once, with the size 12 that the host
  // reports.
  for (auto e : {Log("see ", ClaudeMeta(), At(1)),
                 Log("![shot](/tmp/a.png) and /tmp/a.png.", ClaudeMeta(), At(2))})
    p = ApplyEventToProjection(std::move(p), e, host).Snapshot;
  ASSERT_EQ(p.LogEntries.size(), 1u);
  ASSERT_EQ(p.LogEntries[0].Attachments.size(), 1u);
  EXPECT_EQ(p.LogEntries[0].Attachments[0].Size, 12);
  EXPECT_EQ(p.LogEntries[0].Attachments[0].Source, "assistant_path");
}

// A copy of the rows taken before an event, with the rows from KeptRows on taken again, equals
// the rows after the event; an event that only appends keeps every row it found.
TEST(Reducer, KeptRowsSayWhichRowsACopyMustTakeAgain) {
  protocol::RuntimeMeta shell;
  shell.Command = "make";
  shell.ExecutionID = "exec-sh";
  protocol::RuntimeMeta plain;  // no engine, no source: replies only by the dedupe of a run
  plain.Engine = "claude";
  struct Step {
    protocol::EventPtr event;
    bool appendsOnly;  // the event leaves every row it found
  };
  // The order of the steps matters, since each one acts on the rows left by those before it: a
  // thinking or log line can replace or join a row just because an earlier step made it.
  const std::vector<Step> steps = {
      {Thinking("plan", At(1), "ctx"), true},
      {Log("Hel", ClaudeMeta(), At(2)), true},
      {Log("Hello", ClaudeMeta(), At(3)), false},     // the streamed reply grows in place
      {Thinking("plan, more", At(4), "ctx"), false},  // an earlier row replaced
      {Log("go", shell, At(5), "stdout", "started"), true},
      {Log("line 1", shell, At(6)), true},
      {Log("line 2", shell, At(7)), false},  // joins the terminal row
      {Log("oops", shell, At(8), "stderr"), true},
      {Log("", shell, At(9), "stdout", "finished", 0), true},
      {Ev(protocol::StepUpdateEvent{.Message = "Read", .Status = "running"}, At(10)), true},
      {Ev(protocol::ErrorEvent{.Message = "boom"}, At(11)), true},
      {Ev(protocol::FileDiffEvent{.Path = "a.go", .Diff = "@@"}, At(12)), true},
      {Ev(protocol::SessionStateEvent{.Message = "state"}, At(13)), true},
      {Ev(protocol::SessionStateEvent{}, At(14)), true},
      {Ev(protocol::AgentStateEvent{.State = "RUNNING"}, At(15)), true},
      {Ev(protocol::TaskSnapshotEvent{}, At(16)), true},
      {Log("Part one", plain, At(17)), true},
      {Log("Part one. Part two.\nDone", plain, At(18)), false},  // removes the first piece
      {Log("Part one. Part two.\nDone", plain, At(19)), false},  // removes an equal reply
      {nullptr, true},
  };
  data::ProjectionSnapshot p;
  p.LogEntries.push_back(UserRow("hi"));
  std::vector<data::SnapshotLogEntry> copy = p.LogEntries;
  for (size_t i = 0; i < steps.size(); ++i) {
    // Read before the snapshot is moved into Apply; afterwards p no longer holds the rows.
    const size_t before = p.LogEntries.size();
    auto u = Apply(std::move(p), steps[i].event);
    p = std::move(u.Snapshot);
    ASSERT_LE(u.KeptRows, p.LogEntries.size()) << i;
    if (steps[i].appendsOnly) {
      // An event that merely appends, or does nothing, must report exactly the old row count; a
      // lower number would make callers copy rows again for nothing.
      EXPECT_EQ(u.KeptRows, before) << i;
    } else {
      // A changed or removed row lies among the old ones, so the count has to fall below the old
      // size.
      EXPECT_LT(u.KeptRows, before) << i;
    }
    // Does what a holder of a copy would do: cut it to the kept rows, then take the rest from the
    // new timeline. A KeptRows that is too high would leave an outdated row in the copy, and the
    // comparison below would fail.
    copy.resize(u.KeptRows);
    copy.insert(copy.end(), p.LogEntries.begin() + static_cast<std::ptrdiff_t>(u.KeptRows),
                p.LogEntries.end());
    ASSERT_EQ(copy, p.LogEntries) << i;
  }
}

// A command line names a tool the way lowering the whole trimmed line and comparing says, on
// lines where case, blanks and multi-byte runes make the first runes tricky.
TEST(CommandLineNamesTool, MatchesTheWholeLineLowered) {
  // The slow but plain reference. The tool must be the whole line or be followed by a space, so
  // "claudex" and "claude" with a tab behind it both fail.
  auto whole = [](std::string_view line, std::string_view tool) {
    const std::string lower(util::TrimSpace(util::ToLower(line)));
    return lower == tool || util::HasPrefix(lower, std::string(tool) + " ");
  };
  // Some literals are split in two because a hex escape takes in all hex digits after it: without
  // the split, the c of "claude" would be read as part of the escape before it.
  const char* lines[] = {"claude", "  CLAUDE  ", "Claude -p hi", "claude\t-p", "claudex",
                         "claud", "", " ", "cl\xC3\xA1" "ude", "\xC3\x87" "laude x",
                         "\xEF\xBC\xA3" "LAUDE", "claude  ", "codex exec", "CODEX",
                         "\xE2\x80\xA8" "claude", "claude\xC2\xA0x", "for i in 1 2; do claude; done",
                         "\xff\xfe", "codex\xff", "claude \xe4\xb8\xad"};
  for (const char* line : lines) {
    // Each line is tried with both names, so a line that names one tool is also checked against
    // the other.
    for (std::string_view tool : {"claude", "codex"}) {
      EXPECT_EQ(commandLineNamesTool(line, tool), whole(line, tool)) << line << " / " << tool;
    }
  }
}

}  // namespace
}  // namespace quarvel::projection
