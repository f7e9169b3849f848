// Stored rules answering permission prompts of a real session runtime whose runner is scripted.

#include "gateway/permission_decisions.h"

#include <gtest/gtest.h>

#include "gateway/handler.h"
#include "gateway/session_service.h"
#include "gateway/test_services.h"
#include "protocol/events.h"
#include "session/fake_runner_test_util.h"
#include "session/service.h"
#include "support/fake_store.h"

namespace quarvel::gateway {
namespace {

using fakes::Eventually;
using protocol::EventPtr;

// Keeps what the connection was sent. autoAppliedMessage returns the text of the first
// auto-applied event, or an empty string when there is none, so a missing event cannot pass for
// one of the messages the table expects.
struct recorder : fakes::EventRecorder {
  std::string autoAppliedMessage() {
    for (const auto& e : events()) {
      if (const auto* a = e->Get<protocol::PermissionAutoAppliedEvent>()) return a->Message;
    }
    return "";
  }
};

// An enabled rule with no command head and no path prefix. The table adds a prefix where it wants
// a narrower rule, so a case that sets none shows the rule answering whatever prompt comes.
data::PermissionRule anyRule(std::string id, std::string scope) {
  data::PermissionRule r;
  r.ID = std::move(id);
  r.Scope = std::move(scope);
  r.Enabled = true;
  r.Engine = "any";
  r.Kind = "generic";
  return r;
}

// One session running a scripted Claude Code runner that waits on permission request "req-1".
struct promptedSession {
  std::shared_ptr<quarvel::testing::FakeStore> store =
      std::make_shared<quarvel::testing::FakeStore>();
  std::shared_ptr<session::fake::FullFakeRunner> runner =
      std::make_shared<session::fake::FullFakeRunner>();
  std::shared_ptr<Handler> h;
  std::string id;
  recorder conn;

  // Both factories hand out the same scripted runner, so the test drives the one that runs
  // whichever mode the request asks for. Each lambda holds its own shared_ptr copy.
  promptedSession() {
    session::Dependencies deps;
    deps.NewPtyRunner = [r = runner] { return r; };
    deps.NewExecRunner = [r = runner] { return r; };
    HandlerOptions o;
    o.NewService = NewSessionServiceFactory(deps);
    h = NewHandler("tok", store, o);
    id = store->CreateSession(util::Background(), "p")->ID;
  }
  // conn is declared last and is therefore the first member destroyed, while the handler was given
  // conn.fn() in start(). Closing the handler in the destructor's body puts that before any member
  // goes away.
  ~promptedSession() {
    runner->Finish();
    h->Close();
  }
  // An ASSERT that fails here returns from start() alone; the test body goes on, so a failure in
  // this method may be followed by others that merely result from it.
  void start() {
    auto rt = h->runtimeSessions().Attach(id, "conn-1", conn.fn());
    const RuntimeServicePtr& svc = rt->Service();
    ASSERT_TRUE(svc->HasRunners());
    // The same sink goes to the service and to Execute, so what the runner emits passes through
    // the handler's event processing before it reaches conn.
    auto sink = rt->EnsureBufferedSinkWithProcessor(h->runtimeEventSinkForSession(id, nullptr));
    svc->SetSink(sink);
    session::ExecuteRequest req;
    req.Command = "claude";
    req.Mode = engine::kModePty;
    ASSERT_TRUE(svc->Execute(util::Background(), id, std::move(req), sink));
    ASSERT_TRUE(runner->WaitStarted());
  }
  void prompt(bool pending, const std::string& targetPath = "") {
    // The request is made pending before the prompt is emitted, because the automatic answer is
    // set off by the prompt and needs a runner that already waits on "req-1". Without pending, the
    // prompt names a request nobody waits on.
    if (pending) runner->SetPending("req-1");
    protocol::PromptRequestEvent p;
    p.Base = protocol::NewBaseEvent("prompt_request", id);
    p.Base.Meta.BlockingKind = "permission";
    p.Base.Meta.PermissionRequestID = "req-1";
    p.Base.Meta.TargetPath = targetPath;
    p.Message = "Claude wants to run Bash: ls -la";
    p.Options = {"y", "n"};
    runner->Emit(std::move(p));
  }
  // Gives -1 when the set cannot be read or has no rules, which keeps "no rule stored" apart from
  // 0, "a rule that was not counted". Looking at the first item is enough, as a case stores at
  // most one rule per set.
  int64_t sessionMatches() {
    auto set = store->GetSessionPermissionRuleSnapshot(util::Background(), id);
    return set && !set->Items.empty() ? set->Items[0].MatchCount : -1;
  }
  int64_t persistentMatches() {
    auto set = store->GetPermissionRuleSnapshot(util::Background());
    return set && !set->Items.empty() ? set->Items[0].MatchCount : -1;
  }
};

TEST(PermissionAutoApply, RulesAnswerPromptsOnceTheRunnerTookTheAnswer) {
  struct Case {
    std::string name;
    bool sessionEnabled, sessionRule, persistentRule, pending;
    std::string failSave;            // a store method whose next call fails
    std::string prefix, targetPath;  // of the session rule and of the prompt
    std::string wantMessage;         // empty: the prompt reaches the phone
    int64_t sessionMatches, persistentMatches;
  };
  const std::vector<Case> cases = {
      {"session rule", true, true, true, true, "", "", "", "已按会话权限规则自动允许", 1, 0},
      {"disabled session set", false, true, true, true, "", "", "", "已按长期权限规则自动允许", 0,
       1},
      {"no rules", true, false, false, true, "", "", "", "", -1, -1},
      {"inside the prefix", true, true, false, true, "", "/work/proj", "/work/proj/src/a.go",
       "已按会话权限规则自动允许", 1, -1},
      // A path that only starts with the prefix's text, or climbs out of it, is not covered.
      {"sibling of the prefix", true, true, false, true, "", "/work/proj", "/work/project2/a", "",
       0, -1},
      {"climbs out of the prefix", true, true, false, true, "", "/work/proj",
       "/work/proj/../.ssh/authorized_keys", "", 0, -1},
      // The answer reached the runner: a counter that cannot be saved does not bring the
      // prompt back.
      {"counter save fails", true, true, false, true, "SaveSessionPermissionRuleSnapshot", "", "",
       "已按会话权限规则自动允许", 0, -1},
      // The runner waits on nothing: the prompt goes to the phone, the counters stay.
      {"expired request", true, true, false, false, "", "", "", "", 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    promptedSession s;
    // Nothing is saved when the session set would be enabled and empty, so "no rules" runs on a
    // store whose sets were never written.
    if (c.sessionRule || !c.sessionEnabled) {
      data::SessionPermissionRuleSnapshot set{s.id, c.sessionEnabled, {}};
      if (c.sessionRule) {
        set.Items.push_back(anyRule("s-any", "session"));
        set.Items.back().TargetPathPrefix = c.prefix;
      }
      ASSERT_TRUE(s.store->SaveSessionPermissionRuleSnapshot(util::Background(), set));
    }
    if (c.persistentRule) {
      ASSERT_TRUE(s.store->SavePermissionRuleSnapshot(util::Background(),
                                                      {true, {anyRule("p-any", "persistent")}}));
    }
    // Armed after the rule sets are stored; any earlier, the set-up's own save would use up the
    // failure meant for the counter.
    if (!c.failSave.empty()) s.store->FailNext(c.failSave, util::Error("disk full"));
    s.start();
    s.prompt(c.pending, c.targetPath);
    // The expected event is awaited first and the other one is checked afterwards, since its
    // absence means nothing until the prompt has been dealt with.
    if (c.wantMessage.empty()) {
      ASSERT_TRUE(Eventually([&] { return s.conn.saw("prompt_request"); }));
      EXPECT_FALSE(s.conn.saw("permission_auto_applied"));
    } else {
      ASSERT_TRUE(Eventually([&] { return s.conn.saw("permission_auto_applied"); }));
      EXPECT_EQ(s.conn.autoAppliedMessage(), c.wantMessage);
      EXPECT_FALSE(s.conn.saw("prompt_request"));
      // The guard covers the runner's list of decisions. Exactly one is expected, even where the
      // counter could not be saved.
      std::lock_guard lk(s.runner->permMu);
      EXPECT_EQ(s.runner->decisions.size(), 1u);
    }
    // The counters are read without waiting, so a case that expects 1 relies on the counter being
    // saved before the auto-applied event reaches conn.
    EXPECT_EQ(s.sessionMatches(), c.sessionMatches);
    EXPECT_EQ(s.persistentMatches(), c.persistentMatches);
  }
}

}  // namespace
}  // namespace quarvel::gateway
