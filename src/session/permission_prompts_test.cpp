/*
 * Exercises the prompt rebuilding and the input blocking against in-memory fakes for the runner,
 * the service and the prompt lookup. The refresh tests compare the event built from the request
 * alone with the one overlaid by live metadata. The blocking tests start with the metadata and
 * wording predicates, then run the whole decision through a table in which each case sets only the
 * inputs it needs, and last check where the command is taken from.
 */
#include "session/permission_prompts.h"

#include <gtest/gtest.h>

#include "session/test_service.h"

namespace quarvel::session {
namespace {

using protocol::PermissionDecisionRequestEvent;
using protocol::PromptRequestEvent;
using protocol::RuntimeMeta;
using testing::FakeRunner;
using testing::FakeService;

// Builds metadata with just the two fields the blocking predicate reads; the id defaults to empty,
// which makes the kind alone decide.
RuntimeMeta blocking(std::string kind, std::string id = "") {
  RuntimeMeta m;
  m.BlockingKind = std::move(kind);
  m.PermissionRequestID = std::move(id);
  return m;
}

// Leaves the options empty and, by default, the metadata too, so a case built this way can block
// only through its message or through being found by the lookup.
PromptRequestEvent prompt(std::string msg, RuntimeMeta meta = {}) {
  PromptRequestEvent p;
  p.Message = std::move(msg);
  p.Base.Meta = std::move(meta);
  return p;
}

// Stands in for the retained prompts with two independent answers, so a test can make the search
// by id succeed while there is no newest prompt, or the reverse.
class FakeLookup : public PendingPermissionPromptLookup {
 public:
  std::optional<PromptRequestEvent> permission;  // answered for permissionID
  std::string permissionID;
  std::optional<PromptRequestEvent> latest;
  std::optional<PromptRequestEvent> LatestPendingPermissionPrompt(std::string_view id) override {
    // Compares without trimming, unlike the contract of the interface; that is enough here because
    // the code under test trims the id before asking and never asks for an empty one.
    if (id == permissionID) return permission;
    return std::nullopt;
  }
  std::optional<PromptRequestEvent> LatestPendingPrompt() override { return latest; }
};

// Walks through the ways to get no event: no service, no waiting request, a request that belongs
// to another session, and a blank id passed directly.
TEST(PermissionPrompts, RefreshNeedsAServiceAndAPendingRequest) {
  PermissionDecisionRequestEvent req;
  EXPECT_FALSE(RefreshedPermissionPromptEvent("s1", req, nullptr));
  FakeService svc;
  svc.slot.ActiveSession = "s1";
  EXPECT_FALSE(RefreshedPermissionPromptEvent("s1", req, &svc));  // waits on nothing
  svc.requestID = "req-1";
  // The request belongs to "s1", so asking for another session must not reveal it.
  EXPECT_FALSE(RefreshedPermissionPromptEvent("other", req, &svc));
  auto ev = RefreshedPermissionPromptEvent("s1", req, &svc);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Base.Meta.PermissionRequestID, "req-1");
  EXPECT_FALSE(RefreshedPermissionPromptEventWithID("s1", req, &svc, "  "));
}

// With a null service the request's fields are the only source, so this checks the trimming and
// the mapping of each fallback field without any overlay.
TEST(PermissionPrompts, RefreshWithoutServiceTakesTheRequest) {
  PermissionDecisionRequestEvent req;
  // Blank rather than empty, to show that the message is trimmed before the default text is
  // chosen.
  req.PromptMessage = "  ";
  req.FallbackCommand = " claude -p ";
  req.FallbackEngine = "claude";
  req.FallbackCWD = "/w";
  req.PermissionMode = "plan";
  req.TargetPath = " /w/a.txt ";
  req.FallbackTarget = "a.txt";
  req.FallbackTargetType = "file";
  req.ResumeSessionID = "r1";
  // The padded id must come back as "id-7", since later comparisons with the runner's id are
  // exact.
  auto ev = RefreshedPermissionPromptEventWithID("s1", req, nullptr, " id-7 ");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Base.Type, "prompt_request");
  EXPECT_EQ(ev->Base.SessionID, "s1");
  EXPECT_EQ(ev->Message, "当前操作需要你的授权");
  EXPECT_EQ(ev->Options, (std::vector<std::string>{"y", "n"}));
  const RuntimeMeta& m = ev->Base.Meta;
  EXPECT_EQ(m.Source, "permission-refresh");
  EXPECT_EQ(m.BlockingKind, "permission");
  EXPECT_EQ(m.PermissionRequestID, "id-7");
  EXPECT_EQ(m.Command, "claude -p");
  EXPECT_EQ(m.CWD, "/w");
  EXPECT_EQ(m.PermissionMode, "auto");  // "plan" is no mode
  EXPECT_EQ(m.TargetPath, "/w/a.txt");
  EXPECT_EQ(m.Target, "a.txt");
  EXPECT_EQ(m.TargetType, "file");
  EXPECT_EQ(m.ResumeSessionID, "r1");
}

// Gives the slot, the controller and the request conflicting values, so each expectation shows
// which source wins for that field.
TEST(PermissionPrompts, RefreshPrefersTheLiveRun) {
  FakeService svc;
  // This source, the "review" kind and the "old" id below would all survive the merge if they were
  // not set again afterwards.
  svc.slot.ActiveMeta.Source = "claude/assistant";
  svc.slot.ActiveMeta.Command = "codex exec";
  svc.slot.ActiveMeta.CWD = "/slot";
  svc.slot.ActiveMeta.PermissionMode = "auto";
  svc.slot.ActiveMeta.CodexSandboxMode = "read-only";
  svc.slot.ActiveMeta.BlockingKind = "review";
  svc.slot.ActiveMeta.PermissionRequestID = "old";
  // The working directory is set in three places: "/controller" must beat "/slot", and both must
  // beat "/request".
  svc.controller.ActiveMeta.CWD = "/controller";
  PermissionDecisionRequestEvent req;
  req.PromptMessage = " Allow write? ";
  req.FallbackCommand = "claude";
  req.FallbackCWD = "/request";
  req.FallbackEngine = "claude";  // the live run has no engine: the request's fills it
  // The request's own engine and command are "claude", which would turn this mode into "auto"; it
  // stays "config" only because normalising is repeated with the live command.
  req.PermissionMode = " config ";
  req.CodexSandboxMode = "workspace-write";
  auto ev = RefreshedPermissionPromptEventWithID("s", req, &svc, "id");
  ASSERT_TRUE(ev);
  const RuntimeMeta& m = ev->Base.Meta;
  EXPECT_EQ(ev->Message, "Allow write?");
  EXPECT_EQ(m.Source, "permission-refresh");
  EXPECT_EQ(m.BlockingKind, "permission");
  EXPECT_EQ(m.PermissionRequestID, "id");
  EXPECT_EQ(m.Command, "codex exec");
  EXPECT_EQ(m.CWD, "/controller");
  EXPECT_EQ(m.Engine, "claude");
  // The client's mode wins, normalised for the live (Codex) command.
  EXPECT_EQ(m.PermissionMode, "config");
  EXPECT_EQ(m.CodexSandboxMode, "workspace-write");

  // A live "auto" gives way to the request's "default".
  req.PermissionMode = "default";
  // An empty sandbox mode in the request must leave the live "read-only" in place, whereas the
  // non-empty one above replaced it.
  req.CodexSandboxMode = "";
  ev = RefreshedPermissionPromptEventWithID("s", req, &svc, "id");
  EXPECT_EQ(ev->Base.Meta.PermissionMode, "default");
  EXPECT_EQ(ev->Base.Meta.CodexSandboxMode, "read-only");
}

// Covers the predicate alone: a missing id on either side or the text prompt id matches any
// permission wait, two real ids must be equal, and another kind never blocks even when the ids
// agree.
TEST(PermissionPrompts, MetaBlocksInput) {
  struct Case {
    RuntimeMeta meta;
    std::string requestID;
    bool want;
  } cases[] = {
      {blocking("permission"), "", true},
      {blocking(" PERMISSION ", "A"), "A", true},
      {blocking(" PERMISSION ", "A"), std::string(kTextPermissionPromptID), true},
      {blocking(" PERMISSION ", "A"), "B", false},
      {blocking("permission", "A"), "a", false},  // exact ids
      {blocking("permission", " A "), "A", true},
      {blocking("permission", ""), "B", true},
      {blocking("review", "A"), "A", false},
      {blocking(""), "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runtimeMetaBlocksInputForPermission(c.meta, c.requestID), c.want)
        << c.meta.BlockingKind << "/" << c.meta.PermissionRequestID << " for " << c.requestID;
  }
}

// The case with permission words only in its options expects false, which pins down that the
// message alone is searched.
TEST(PermissionPrompts, ExplicitPermissionWording) {
  struct Case {
    std::string msg;
    std::vector<std::string> options;
    bool want;
  } cases[] = {
      {"Needs AUTHORIZATION to continue", {}, true},
      {"  需要您的授权才能继续执行  ", {}, true},
      {"Allow once or always?", {}, true},
      {"是否允许写入", {}, true},
      {"Continue? (y/n)", {"permission", "always allow"}, false},
      {"", {}, false},
  };
  for (const auto& c : cases) {
    PromptRequestEvent p = prompt(c.msg);
    p.Options = c.options;
    EXPECT_EQ(PromptHasExplicitPermissionIntent(p), c.want) << c.msg;
  }
}

// Each row stops the decision at a different step, so a change in the order of the checks shows up
// under the row's name.
TEST(PermissionPrompts, BlockingDecision) {
  const std::string text(kTextPermissionPromptID);
  struct Case {
    // The rows use designated initialisers, which must follow the order of these members; a new
    // member needs a default so that existing rows keep their meaning.
    std::string name;
    bool responder = true;
    bool pending = true;
    std::string requestID{};
    RuntimeMeta controllerMeta{}, slotMeta{}, projectionMeta{};
    // False passes a null lookup, which ends the decision right after the metadata and id checks.
    bool lookup = false;
    std::optional<PromptRequestEvent> permissionPrompt{};
    std::optional<PromptRequestEvent> latest{};
    bool interactive = false;
    std::string slotCommand{};
    bool want = false;
  };
  // Rows meant to reach the later steps use an empty or text prompt id, because a structured id
  // blocks before the lookup is asked. The retained prompt "x" carries no blocking kind and no
  // permission word, so only the search by id can make that row true.
  const Case cases[] = {
      {.name = "no responder",
       .responder = false,
       .controllerMeta = blocking("permission"),
       .want = false},
      {.name = "nothing pending",
       .pending = false,
       .requestID = "A",
       .controllerMeta = blocking("permission"),
       .want = false},
      {.name = "structured id alone", .requestID = "A", .want = true},
      {.name = "controller meta",
       .requestID = text,
       .controllerMeta = blocking("permission"),
       .want = true},
      {.name = "slot meta", .requestID = text, .slotMeta = blocking("Permission"), .want = true},
      {.name = "projection meta",
       .requestID = "",
       .projectionMeta = blocking("permission"),
       .want = true},
      {.name = "pseudo id without lookup", .requestID = text, .want = false},
      {.name = "stale meta of another request still blocks on the structured id",
       .requestID = "B",
       .controllerMeta = blocking("permission", "A"),
       .want = true},
      {.name = "retained permission prompt",
       .requestID = text,
       .lookup = true,
       .permissionPrompt = prompt("x"),
       .want = true},
      {.name = "no latest prompt", .requestID = "", .lookup = true, .want = false},
      {.name = "latest prompt meta",
       .requestID = "",
       .lookup = true,
       .latest = prompt("Continue?", blocking("permission")),
       .want = true},
      {.name = "allow once in an interactive claude run",
       .requestID = "",
       .lookup = true,
       .latest = prompt("Allow once?"),
       .interactive = true,
       .slotCommand = "claude --resume x",
       .want = true},
      {.name = "plain yes/no question",
       .requestID = "",
       .lookup = true,
       .latest = prompt("Continue? yes or no"),
       .interactive = true,
       .slotCommand = "claude",
       .want = false},
      {.name = "not an AI command",
       .requestID = "",
       .lookup = true,
       .latest = prompt("Permission needed, allow once?"),
       .interactive = true,
       .slotCommand = "bash run.sh",
       .want = false},
      {.name = "not interactive",
       .requestID = "",
       .lookup = true,
       .latest = prompt("Allow once?"),
       .interactive = false,
       .slotCommand = "claude",
       .want = false},
  };
  for (const auto& c : cases) {
    // Fresh fakes for each row keep one case's state out of the next.
    FakeRunner runner;
    runner.pending = c.pending;
    runner.requestID = c.requestID;
    FakeService svc;
    svc.controller.ActiveMeta = c.controllerMeta;
    svc.slot.ActiveMeta = c.slotMeta;
    // Must follow the assignment of the whole slot metadata, which would otherwise wipe the
    // command.
    svc.slot.ActiveMeta.Command = c.slotCommand;
    svc.slot.CanAcceptInteractiveInput = c.interactive;
    data::ProjectionSnapshot projection;
    projection.Controller.ActiveMeta = c.projectionMeta;
    FakeLookup lookup;
    // Tied to the row's own id, so the search by id succeeds whenever the row supplies a
    // permission prompt.
    lookup.permissionID = c.requestID;
    lookup.permission = c.permissionPrompt;
    lookup.latest = c.latest;
    EXPECT_EQ(ShouldBlockInputForPendingPermission(c.responder ? &runner : nullptr, &svc,
                                                   projection, c.lookup ? &lookup : nullptr),
              c.want)
        << c.name;
  }
}

// Leaves the prompt's, slot's and service controller's commands empty, so the choice falls to the
// projection.
TEST(PermissionPrompts, BlockingCommandFallsBackToTheProjection) {
  FakeRunner runner;
  runner.pending = true;
  FakeLookup lookup;
  // The prompt has no blocking kind, so the result rests on its wording and on whether the command
  // is an AI one.
  lookup.latest = prompt("需要权限");
  data::ProjectionSnapshot projection;
  // The last candidate in the order; as the only one set it is chosen, and "gemini" counts as an
  // AI command.
  projection.Controller.CurrentCommand = "gemini";
  FakeService svc;
  svc.slot.CanAcceptInteractiveInput = true;
  EXPECT_TRUE(ShouldBlockInputForPendingPermission(&runner, &svc, projection, &lookup));
  projection.Runtime.Command = "python3 x.py";  // earlier in the order than the controller's
  EXPECT_FALSE(ShouldBlockInputForPendingPermission(&runner, &svc, projection, &lookup));
  // Without a service the slot is empty: not interactive.
  EXPECT_FALSE(ShouldBlockInputForPendingPermission(&runner, nullptr, projection, &lookup));
}

}  // namespace
}  // namespace quarvel::session
