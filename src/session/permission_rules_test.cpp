/*
 * Tests permission plans and permission rules through their public functions, mostly with tables
 * of inputs and expected results. The plan tests follow a decision to its action, its merged
 * metadata and the exact follow-up text. The rule tests build a rule from a decision, check its ID
 * and summary, match it against contexts of later prompts, and count the matches. A fixed clock
 * makes time stamps comparable, and path tests name their style so that results do not depend on
 * the host.
 */
#include "session/permission_rules.h"

#include <gtest/gtest.h>

#include "util/clock.h"
#include "util/text.h"

namespace quarvel::session {
namespace {

using platform::PathStyle;
using protocol::PermissionDecisionRequestEvent;

// A wall clock standing still.
class StillClock : public util::Clock {
 public:
  // The time may carry a zone offset, which lets the tests see whether the code under test
  // converts it to UTC.
  explicit StillClock(util::Time t) : t_(t) {}
  util::Time Now() const override { return t_; }
  std::chrono::steady_clock::time_point Steady() const override { return {}; }
  // The interface asks for a timer service, so the real one is passed through; the functions
  // tested here only call Now.
  util::TimerService& Timers() const override { return util::RealClock().Timers(); }

 private:
  util::Time t_;
};

// Leaves all other fields empty, so whatever else turns up in a result must come from a fallback
// or a default.
PermissionDecisionRequestEvent decision(std::string d, std::string command = "") {
  PermissionDecisionRequestEvent r;
  r.Decision = std::move(d);
  r.FallbackCommand = std::move(command);
  return r;
}

// The ID is set by hand instead of through PermissionRuleID, so a test can give rules short names,
// or two rules the same one.
data::PermissionRule rule(std::string engine, std::string kind, std::string head,
                          std::string prefix, bool enabled = true, std::string id = "") {
  data::PermissionRule r;
  r.Engine = std::move(engine);
  r.Kind = std::move(kind);
  r.CommandHead = std::move(head);
  r.TargetPathPrefix = std::move(prefix);
  r.Enabled = enabled;
  r.ID = std::move(id);
  return r;
}

// The denial text for an empty request: the default subject stands in for the target, and the two
// newlines at the end enclose an empty context.
const std::string kNoContextDeny =
    "用户拒绝了刚才请求的文件修改/"
    "写入权限。请不要继续写入或编辑该目标，并基于当前上下文给出不写文件的替代方案或下一步建议。目标"
    "：刚才请求的操作\n\n";

// Covers both conditions of the follow-up action, the word "deny" and a Claude command. The suffix
// rows accept a path ending in "claude", while "claude.exe" counts only as a bare name. "maybe"
// and the empty word show that the plan passes unknown decisions on without failing.
TEST(PermissionPlans, ChoosesTheAction) {
  struct Case {
    std::string decision, command;
    std::string action, want;
  } cases[] = {
      {"  DENY ", "claude --resume abc -p", "deny_then_input", "deny"},
      {"deny", "/usr/local/bin/claude", "deny_then_input", "deny"},
      {"deny", "C:\\tools\\claude", "deny_then_input", "deny"},
      {"deny", "CLAUDE.EXE --x", "deny_then_input", "deny"},
      {"deny", "C:\\tools\\claude.exe", "direct", "deny"},
      {"deny", "codex exec", "direct", "deny"},
      {"deny", "claudette", "direct", "deny"},
      {"approve", "claude", "direct", "approve"},
      {"maybe", "claude", "direct", "maybe"},
      {"", "claude", "direct", ""},
  };
  for (const auto& c : cases) {
    // Both snapshots are empty, so the command in the request is the only one that can decide the
    // action.
    auto plan = BuildPermissionDecisionPlan(decision(c.decision, c.command), {}, {});
    ASSERT_TRUE(plan) << c.decision;
    EXPECT_EQ(plan->Action, c.action) << c.decision << " " << c.command;
    EXPECT_EQ(plan->Decision, c.want);
    // The decision is repeated as the target text in its normalized form: "  DENY " arrives as
    // "deny" in both places.
    EXPECT_EQ(plan->Meta.TargetText, c.want);
    EXPECT_EQ(plan->Meta.Source, "permission-decision");
    if (c.action == "deny_then_input") {
      EXPECT_EQ(plan->Prompt, kNoContextDeny);
    } else {
      EXPECT_EQ(plan->Prompt, "");
    }
  }
}

// Gives the sources conflicting values and then adds stronger ones step by step, so that each
// assertion shows which source wins. The order differs between fields, which is why command and
// working directory are checked separately.
TEST(PermissionPlans, MetadataFallbacks) {
  data::ProjectionSnapshot projection;
  projection.Runtime.Command = "claude -p";
  projection.Runtime.PermissionMode = "bypassPermissions";
  projection.Runtime.CWD = "/runtime";
  projection.Runtime.ResumeSessionID = "r-proj";
  projection.Runtime.CodexSandboxMode = "read-only";
  data::ControllerSnapshot controller;
  controller.CurrentCommand = "codex";
  controller.ActiveMeta.CWD = "/controller";
  controller.ActiveMeta.ContextTitle = "ctx title";
  controller.ActiveMeta.Engine = "claude";
  controller.ActiveMeta.ResumeSessionID = "r-ctl-meta";

  auto req = decision("approve");
  req.PermissionRequestID = " p1 ";
  auto plan = BuildPermissionDecisionPlan(req, projection, controller);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->Meta.Command, "claude -p");  // the stored runtime before the controller
  // The reverse of the command: the controller's "/controller" beats the projection's "/runtime".
  EXPECT_EQ(plan->Meta.CWD, "/controller");
  EXPECT_EQ(plan->Meta.PermissionMode, "bypassPermissions");
  // The controller's ResumeSession is still empty here, so its active metadata supplies the value,
  // ahead of "r-proj".
  EXPECT_EQ(plan->Meta.ResumeSessionID, "r-ctl-meta");
  EXPECT_EQ(plan->Meta.ContextTitle, "ctx title");
  EXPECT_EQ(plan->Meta.Engine, "claude");
  EXPECT_EQ(plan->Meta.CodexSandboxMode, "read-only");
  EXPECT_EQ(plan->Meta.PermissionRequestID, "p1");

  // Padded on purpose: the value must win over the projection's "bypassPermissions" and come out
  // trimmed.
  controller.ActiveMeta.PermissionMode = " auto ";
  controller.ResumeSession = "r-ctl";
  plan = BuildPermissionDecisionPlan(req, projection, controller);
  EXPECT_EQ(plan->Meta.PermissionMode, "auto");
  EXPECT_EQ(plan->Meta.ResumeSessionID, "r-ctl");
  // Values in the request now outrank everything set above.
  req.PermissionMode = "default";
  req.ResumeSessionID = "r-req";
  req.FallbackCWD = "/req";
  plan = BuildPermissionDecisionPlan(req, projection, controller);
  EXPECT_EQ(plan->Meta.PermissionMode, "default");
  EXPECT_EQ(plan->Meta.ResumeSessionID, "r-req");
  EXPECT_EQ(plan->Meta.CWD, "/req");
}

// Compares whole texts, so a changed word, line order or final newline in a template shows up
// here.
TEST(PermissionPlans, FollowUpInstructions) {
  PermissionDecisionRequestEvent full;
  full.PermissionRequestID = "p1";
  full.ResumeSessionID = "r1";
  // The blanks tell the two uses of the path apart: the subject is trimmed, the TargetPath line
  // keeps them. The prompt message is trimmed in its line as well.
  full.TargetPath = " /w/a.go ";
  full.ContextID = "c1";
  full.ContextTitle = "Edit a.go";
  full.PermissionMode = "default";
  full.PromptMessage = "  Allow edit of a.go?  ";
  auto text = BuildPermissionDecisionPrompt(" Approve ", full);
  ASSERT_TRUE(text);
  EXPECT_EQ(
      *text,
      "用户已批准刚才请求的文件修改/"
      "写入权限。请在当前已保存的会话上下文中继续刚才被权限拦截的任务。执行要求：先重新读取目标文件"
      "的当前内容，再基于最新内容继续刚才的修改；只有在重新读取完成后，才重试刚才被拦截的编辑或写入"
      "工具调用。不要再次向用户请求同一权限，直接继续完成即可。目标：/w/a.go\n"
      "PermissionRequestID: p1\nResumeSessionID: r1\nTargetPath:  /w/a.go \nContextID: c1\n"
      "ContextTitle: Edit a.go\nPermissionMode: default\nOriginalPrompt: Allow edit of a.go?\n");

  // Without a target path the title becomes the subject, and "Bash" in the message selects the
  // command template.
  PermissionDecisionRequestEvent titled;
  titled.ContextTitle = " title ";
  titled.PromptMessage = "Run Bash: ls";
  EXPECT_EQ(*BuildPermissionDecisionPrompt("approve", titled),
            "用户已批准刚才请求的命令执行权限。请在当前已保存的会话上下文中继续刚才被权限拦截的命令"
            "执行；请重新发起新的命令调用，不要把该权限解释为文件写入任务。目标：title\n"
            "ContextTitle:  title \nOriginalPrompt: Run Bash: ls\n");
  // Holds a reading word and a command word; the reading template must win.
  titled.PromptMessage = "view then bash";
  EXPECT_TRUE(util::HasPrefix(*BuildPermissionDecisionPrompt("approve", titled),
                              "用户已批准刚才请求的只读/查看权限。"));
  // An empty request is enough for a denial, as only the decision word is required.
  EXPECT_EQ(*BuildPermissionDecisionPrompt("deny", {}), kNoContextDeny);

  // A blank decision and an unknown one fail with different messages.
  EXPECT_EQ(BuildPermissionDecisionPrompt("  ", {}).error().Message(),
            "permission decision is required");
  EXPECT_EQ(BuildPermissionDecisionPrompt("later", {}).error().Message(),
            "permission decision must be one of: approve, deny");
}

// The two classifiers have separate tables because they answer different questions with different
// words: the intent picks an instruction and can be "read", the kind is what rules are matched on
// and can be "network" or "generic".
TEST(PermissionPlans, IntentAndKind) {
  struct Intent {
    std::string prompt, targetType, command, want;
  } intents[] = {
      {"View file", "", "", "read"},     {"", "", "cat x | bash", "shell"},
      {"", "command", "", "shell"},      {"查看日志", "", "", "read"},
      {"运行命令", "", "", "shell"},     {"Edit a.go", "file", "claude", "write"},
      {"BASH and READ", "", "", "read"},
  };
  // The rows place the telling word in the message, the target type or the command in turn, since
  // the three are searched as one text.
  for (const auto& c : intents) {
    PermissionDecisionRequestEvent r;
    r.PromptMessage = c.prompt;
    r.FallbackTargetType = c.targetType;
    r.FallbackCommand = c.command;
    EXPECT_EQ(PermissionDecisionIntent(r), c.want) << c.prompt << "|" << c.command;
  }
  // The rows pin the order of the tests. "Proceed?" with "/a" and "claude" is "generic", while an
  // empty message with "claude" and no target is "shell"; a command of blanks counts as none.
  struct Kind {
    std::string msg, target, command, want;
  } kinds[] = {
      {"Needs NETWORK access to write", "/a", "claude", "network"},
      {"需要联网", "", "", "network"},
      {"Run this command?", "/a", "", "shell"},
      {"", "", "claude", "shell"},
      {"Write a.go?", "/a", "claude", "write"},
      {"修改文件", "", "", "write"},
      {"Proceed?", "/a", "claude", "generic"},
      {"Proceed?", "", "  ", "generic"},
  };
  for (const auto& c : kinds)
    EXPECT_EQ(ClassifyPermissionKind(c.msg, c.target, c.command), c.want) << c.msg;
  EXPECT_EQ(PermissionCommandHead("  Claude  -p x"), "claude");
  EXPECT_EQ(PermissionCommandHead("   "), "");
}

// Follows a rule from request to ID and summary, once with a target path and once without.
TEST(PermissionRules, BuildIdAndSummary) {
  // The clock runs at an offset of 3600 seconds, so the "Z" in the formatted creation time proves
  // the conversion to UTC.
  StillClock clock(util::Time::Unix(1'700'000'000, 0, 3600));
  PermissionDecisionRequestEvent req = decision("approve", "claude -p");
  req.FallbackEngine = "Claude";
  req.TargetPath = " D:\\proj ";
  req.PromptMessage = "Write file?";
  auto r = BuildPermissionRule(req, "persistent", {}, {}, clock);
  // The engine "Claude" is lower-cased for the ID, while the summary raises its first letter
  // again. The path keeps its case in both and loses its outer blanks.
  EXPECT_EQ(r.ID, "persistent|claude|write|claude|D:\\proj");
  EXPECT_EQ(r.Summary, "Claude · write · claude · D:\\proj");
  EXPECT_TRUE(r.Enabled);
  EXPECT_EQ(r.CreatedAt, util::Time::Unix(1'700'000'000));
  EXPECT_EQ(r.CreatedAt.FormatRFC3339Nano(), "2023-11-14T22:13:20Z");
  EXPECT_EQ(r.MatchCount, 0);
  EXPECT_TRUE(r.LastMatchedAt.IsZero());

  // Without a target path: an empty prefix, but the summary names the working directory.
  data::ProjectionSnapshot projection;
  projection.Runtime.CWD = "/work";
  projection.Runtime.Engine = "codex";
  // The blank scope must become "session". The working directory fills the context's path, so the
  // command no longer makes the kind "shell" and the empty message leaves "generic".
  auto open = BuildPermissionRule(decision("approve", "codex"), "  ", projection, {}, clock);
  EXPECT_EQ(open.Scope, "session");
  EXPECT_EQ(open.TargetPathPrefix, "");
  EXPECT_EQ(open.Kind, "generic");
  EXPECT_EQ(open.ID, "session|codex|generic|codex|");
  EXPECT_EQ(open.Summary, "Codex · generic · codex · /work");
  // Nothing but engine and command head limits this rule: "generic" covers "write" and the empty
  // prefix covers "/x". The host's path style plays no part, because an empty prefix is accepted
  // before any cleaning.
  EXPECT_TRUE(MatchPermissionRule({open}, PermissionMatchContext{"codex", "write", "codex", "/x"}));

  // The engine "any" and a path of blanks add no part, which leaves the default text.
  EXPECT_EQ(SummarizePermissionRule({"any", "", "", "  "}), "自动允许规则");
  EXPECT_EQ(SummarizePermissionRule({"", "shell", "", ""}), "shell");
  // Rules that did not come from BuildPermissionRule may carry blanks; their ID must equal that of
  // the trimmed rule.
  data::PermissionRule padded = rule(" claude ", "write ", " claude", " /p ");
  padded.Scope = " session ";
  EXPECT_EQ(PermissionRuleID(padded), "session|claude|write|claude|/p");
}

// An approval is remembered for the request it came from, whatever blanks surround its target,
// and for what lies below that target.
TEST(PermissionRules, ApprovalMatchesItsOwnPaddedTarget) {
  struct Case {
    const char* target;
    PathStyle style;
    const char* below;
  };
  // The third row pads the path with a no-break space and an ideographic space in UTF-8, so
  // trimming has to know more than ASCII blanks.
  const Case cases[] = {
      {" /w/p ", PathStyle::Posix, "/w/p/a.go"},
      {"\t/w/p\n", PathStyle::Posix, " /w/p/a.go"},
      {"\xc2\xa0/w/p\xe3\x80\x80", PathStyle::Posix, "/w/p/b"},
      {" D:\\proj ", PathStyle::Windows, "d:\\PROJ\\x"},
  };
  for (const auto& c : cases) {
    PermissionDecisionRequestEvent req = decision("approve", "claude -p");
    req.TargetPath = c.target;
    req.PromptMessage = "Write file?";
    auto r = BuildPermissionRule(req, "session", {}, {});
    // Rule and context come from the same request by separate steps. If only one of them trimmed
    // the target, the approval would not match its own request.
    auto ctx = PermissionContextFromDecision(req, {}, {});
    EXPECT_TRUE(MatchPermissionRule({r}, ctx, c.style)) << c.target;
    protocol::RuntimeMeta meta;
    meta.Command = "claude -p";
    meta.TargetPath = c.below;
    // A later prompt takes its path from metadata through the other context function, which has to
    // normalize it in the same way.
    auto later = PermissionContextFromPrompt("Write file?", meta, {}, {});
    EXPECT_TRUE(MatchPermissionRule({r}, later, c.style)) << c.target << " " << c.below;
  }
}

// Each style gets rows for equality, descent, a sibling with the same beginning, ".." and a root.
// "/home/u/proj/../../../etc/passwd" cleans to "/etc/passwd" and falls outside, while
// "D:\\proj\\a\\..\\b.txt" cleans to a path still inside. Only Windows ignores case.
TEST(PermissionRules, PathPrefixBoundariesAndCase) {
  struct Case {
    PathStyle style;
    std::string prefix, path;
    bool want;
  } cases[] = {
      {PathStyle::Windows, "D:\\proj", "D:\\proj", true},
      {PathStyle::Windows, "D:\\proj", "D:\\proj\\x.txt", true},
      {PathStyle::Windows, "D:\\proj", "d:\\PROJ\\x.txt", true},
      {PathStyle::Windows, "D:\\proj\\", "D:/proj/sub/x.txt", true},
      {PathStyle::Windows, "D:\\proj", "D:\\project\\x.txt", false},
      {PathStyle::Windows, "D:\\proj", "D:\\proj\\..\\..\\Windows\\x", false},
      {PathStyle::Windows, "D:\\proj", "D:\\proj\\a\\..\\b.txt", true},
      {PathStyle::Windows, "D:\\proj\\..\\proj", "D:\\proj\\b.txt", true},
      {PathStyle::Windows, "D:\\", "D:\\any\\where", true},
      {PathStyle::Windows, "D:\\proj", "", false},
      {PathStyle::Windows, "", "", true},
      {PathStyle::Posix, "/home/u/proj", "/home/u/proj/x", true},
      {PathStyle::Posix, "/home/u/proj", "/home/u/project/x", false},
      {PathStyle::Posix, "/home/u/proj", "/home/u/Proj/x", false},
      {PathStyle::Posix, "/home/u/proj/", "/home/u/proj", true},
      {PathStyle::Posix, "/home/u/proj", "/home/u/proj/../../../etc/passwd", false},
      {PathStyle::Posix, "/home/u/proj", "/home/u/proj//a/./b", true},
      {PathStyle::Posix, "/", "/etc", true},
      {PathStyle::Posix, "proj", "proj/x", true},
      {PathStyle::Posix, "proj", "../proj/x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PermissionPathCovers(c.prefix, c.path, c.style), c.want)
        << (c.style == PathStyle::Windows ? "windows " : "posix ") << c.prefix << " vs " << c.path;
  }
}

TEST(PermissionRules, MatchingOrderAndFields) {
  // The one context for all rows. Most rows change a single rule field, so a miss can be traced to
  // that field.
  const PermissionMatchContext ctx{"claude", "write", "claude", "/p/a.go"};
  struct Case {
    std::string name;
    std::vector<data::PermissionRule> rules;
    // In "sibling folder" the prefix "/p/a" is where "/p/a.go" begins, but a dot follows instead
    // of a separator. "engine case" shows that rule engines are compared as stored, without
    // lower-casing.
    std::string wantID;  // empty: no match
  } cases[] = {
      {"catch-all", {rule("any", "generic", "", "", true, "all")}, "all"},
      {"empty fields", {rule("", "", "", "", true, "empty")}, "empty"},
      {"disabled", {rule("any", "generic", "", "", false, "off")}, ""},
      {"first wins",
       {rule("claude", "write", "claude", "/p", true, "a"), rule("any", "", "", "", true, "b")},
       "a"},
      {"engine differs", {rule("codex", "", "", "", true, "x")}, ""},
      {"engine case", {rule("Claude", "", "", "", true, "x")}, ""},
      {"kind differs", {rule("", "shell", "", "", true, "x")}, ""},
      {"head differs", {rule("", "", "codex", "", true, "x")}, ""},
      {"path outside", {rule("", "", "", "/q", true, "x")}, ""},
      {"sibling folder", {rule("", "", "", "/p/a", true, "x")}, ""},
      {"skips to later",
       {rule("", "", "", "/q", true, "x"), rule("", "write", "", "/p", true, "y")},
       "y"},
  };
  for (const auto& c : cases) {
    auto got = MatchPermissionRule(c.rules, ctx, PathStyle::Posix);
    if (c.wantID.empty()) {
      EXPECT_FALSE(got) << c.name;
    } else {
      // ASSERT stops the test here, because the next line would otherwise read an empty optional.
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->ID, c.wantID) << c.name;
    }
  }
}

TEST(PermissionRules, MarkMatched) {
  StillClock clock(util::Time::Unix(1'700'000'100, 5, 7200));
  // Two rules share the ID "a", so the update has to reach both and not stop at the first.
  std::vector<data::PermissionRule> rules = {rule("", "", "", "", true, "a"),
                                             rule("", "", "", "", true, "b"),
                                             rule("", "", "", "", true, "a")};
  rules[2].MatchCount = 4;
  // IDs are case-sensitive: "A" finds nothing, and the copy must equal the input.
  auto none = MarkPermissionRuleMatched(rules, "A", clock);
  EXPECT_EQ(none, rules);
  auto got = MarkPermissionRuleMatched(rules, "a", clock);
  EXPECT_EQ(rules[0].MatchCount, 0);  // the given list is left alone
  EXPECT_EQ(got[0].MatchCount, 1);
  EXPECT_EQ(got[1].MatchCount, 0);
  // The count goes up from its stored value, 4 to 5, instead of starting again at 1.
  EXPECT_EQ(got[2].MatchCount, 5);
  // The clock's offset of 7200 seconds is gone, but the 5 nanoseconds survive.
  EXPECT_EQ(got[0].LastMatchedAt, util::Time::Unix(1'700'000'100, 5));
  EXPECT_EQ(got[0].LastMatchedAt.FormatRFC3339Nano(), "2023-11-14T22:15:00.000000005Z");
  // A rule with another ID keeps its unset time.
  EXPECT_TRUE(got[1].LastMatchedAt.IsZero());
}

// Runs the same message and snapshots through both context functions to show where they differ,
// then gives the prompt its own values.
TEST(PermissionRules, ContextsOfPromptAndDecision) {
  data::ProjectionSnapshot projection;
  projection.Runtime.CWD = "/work";
  projection.Runtime.Command = "Claude -p";
  data::ControllerSnapshot controller;
  protocol::RuntimeMeta meta;
  // A prompt with a command and no target is "shell"; the decision falls back to the working
  // directory and is classified by its wording.
  auto p = PermissionContextFromPrompt("Allow?", meta, projection, controller);
  // No source names an engine, hence "any"; the head "claude" comes from the projection's "Claude
  // -p".
  EXPECT_EQ(p, (PermissionMatchContext{"any", "shell", "claude", ""}));
  PermissionDecisionRequestEvent req;
  req.PromptMessage = "Allow?";
  auto d = PermissionContextFromDecision(req, projection, controller);
  EXPECT_EQ(d, (PermissionMatchContext{"any", "generic", "claude", "/work"}));
  meta.Engine = " CODEX ";
  meta.TargetPath = " /t ";
  // A competing target in the controller: the prompt's own "/t" must win over it.
  controller.ActiveMeta.TargetPath = "/ctl";
  p = PermissionContextFromPrompt("edit it", meta, projection, controller);
  EXPECT_EQ(p, (PermissionMatchContext{"codex", "write", "claude", "/t"}));
}

// Mixes values set in the metadata with values found only in a snapshot, so both the copied and
// the filled-in fields are seen.
TEST(PermissionRules, ApprovalFromAnEvent) {
  protocol::RuntimeMeta meta;
  meta.PermissionRequestID = " p9 ";
  meta.TargetPath = " /t ";
  meta.Target = "t";
  meta.TargetType = "file";
  meta.ContextID = "c";
  meta.Command = "";
  data::ProjectionSnapshot projection;
  projection.Runtime.Command = "claude";
  projection.Runtime.PermissionMode = "auto";
  projection.Runtime.Engine = "claude";
  projection.Runtime.CWD = "/w";
  data::ControllerSnapshot controller;
  controller.ResumeSession = "r";
  controller.ActiveMeta.CodexSandboxMode = "workspace-write";
  auto req = BuildPermissionDecisionFromEvent("s1", "  Write? ", meta, projection, controller);
  EXPECT_EQ(req.Base.Action, "permission_decision");
  // The session passed as "s1" is not carried into the request, and neither is a scope set.
  EXPECT_EQ(req.Base.SessionID, "");
  EXPECT_EQ(req.Decision, "approve");
  EXPECT_EQ(req.Scope, "");
  EXPECT_EQ(req.PermissionMode, "auto");
  EXPECT_EQ(req.CodexSandboxMode, "workspace-write");
  EXPECT_EQ(req.PermissionRequestID, "p9");
  EXPECT_EQ(req.ResumeSessionID, "r");
  // Set in the metadata and only trimmed; the fields below with "/w" and "claude" come from the
  // projection.
  EXPECT_EQ(req.TargetPath, "/t");
  EXPECT_EQ(req.FallbackTarget, "t");
  EXPECT_EQ(req.FallbackTargetType, "file");
  EXPECT_EQ(req.ContextID, "c");
  EXPECT_EQ(req.PromptMessage, "Write?");
  EXPECT_EQ(req.FallbackCommand, "claude");
  EXPECT_EQ(req.FallbackCWD, "/w");
  EXPECT_EQ(req.FallbackEngine, "claude");
}

// Separates the two grounds for an answer by rule: a recognizable pair of choices, or a kind other
// than "generic".
TEST(PermissionRules, PromptsAndInteractionsThatRulesMayAnswer) {
  struct PromptCase {
    std::vector<std::string> options;
    std::string msg, target, command;
    // The first three rows turn on the options alone: order counts, case and blanks do not, and a
    // third option is ignored. The last row has a command and a target with neutral wording, so
    // nothing qualifies it.
    bool want;
  } prompts[] = {
      {{" YES ", "No"}, "Proceed?", "", "", true},
      {{"Approve", "DENY", "later"}, "Proceed?", "", "", true},
      {{"n", "y"}, "Proceed?", "", "", false},
      {{"n", "y"}, "Proceed?", "", "claude", true},  // a command without target: shell
      {{}, "Edit the file?", "/a", "", true},
      {{"ok"}, "Proceed?", "/a", "claude", false},
  };
  for (const auto& c : prompts) {
    protocol::PromptRequestEvent ev;
    ev.Options = c.options;
    ev.Message = c.msg;
    ev.Base.Meta.TargetPath = c.target;
    ev.Base.Meta.Command = c.command;
    EXPECT_EQ(LooksLikePermissionPromptForRule(ev), c.want) << c.msg << " " << c.command;
  }
  // The parameters run from the weakest source to the strongest, since a decision outranks a value
  // and a value a label.
  auto action = [](std::string label, std::string value = "", std::string decision = "") {
    protocol::InteractionAction a;
    a.Label = std::move(label);
    a.Value = std::move(value);
    a.Decision = std::move(decision);
    return a;
  };
  struct InteractionCase {
    std::string kind;
    std::vector<protocol::InteractionAction> actions;
    std::string msg, title, target, metaTarget, command;
    // The third row approves through a decision and refuses through a padded value, against
    // misleading labels. Rows with a lone "Allow" depend on the wording: a blank message lets the
    // title speak, and the target "/m" from the metadata turns the "shell" of the row before into
    // "generic".
    bool want;
  } interactions[] = {
      {" Tool_PERMISSION ", {}, "", "", "", "", "", true},
      {"", {action("Allow"), action("Reject")}, "", "", "", "", "", true},
      {"", {action("Later", "", "approve"), action("x", " no ")}, "", "", "", "", "", true},
      {"", {action("Allow")}, "Proceed?", "", "/a", "", "", false},
      {"", {action("Allow")}, "", "Edit file", "/a", "", "", true},
      {"", {action("Allow")}, "Proceed?", "", "", "", "claude", true},
      {"", {action("Allow")}, "Proceed?", "", "", "/m", "claude", false},
  };
  for (const auto& c : interactions) {
    protocol::InteractionRequestEvent ev;
    ev.Kind = c.kind;
    ev.Actions = c.actions;
    ev.Message = c.msg;
    ev.Title = c.title;
    ev.TargetPath = c.target;
    ev.Base.Meta.TargetPath = c.metaTarget;
    ev.Base.Meta.Command = c.command;
    EXPECT_EQ(LooksLikePermissionInteractionForRule(ev), c.want)
        << c.kind << "|" << c.msg << "|" << c.title;
  }
}

}  // namespace
}  // namespace quarvel::session
