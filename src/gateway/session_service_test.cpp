// The real session runtime behind the gateway: runs reach the connections and the store through
// the runtime event path, and the registry's clean-up ends them.

#include "gateway/session_service.h"

#include <gtest/gtest.h>

#include "gateway/handler.h"
#include "gateway/test_services.h"
#include "protocol/events.h"
#include "support/fake_store.h"

namespace quarvel::gateway {
namespace {

using fakes::Eventually;
using protocol::EventPtr;

struct Recorder : fakes::EventRecorder {
  // Scans the events in the order they were recorded. An IDLE that came before the "closed" state
  // does not count, so a true result means the run ended and the agent settled afterwards.
  bool sawIdleAfterClose() {
    bool closed = false;
    for (const auto& e : events()) {
      if (const auto* s = e->Get<protocol::SessionStateEvent>(); s && s->State == "closed") {
        closed = true;
      }
      // The closed flag is tested here, after the block above may have set it, so the pair must
      // appear in that order.
      if (const auto* a = e->Get<protocol::AgentStateEvent>(); closed && a && a->State == "IDLE") {
        return true;
      }
    }
    return false;
  }
};

// A fresh store, handler and stored session serve each test, so a run in one test leaves no rows
// for the next.
struct SessionServiceTest : ::testing::Test {
  std::shared_ptr<quarvel::testing::FakeStore> store =
      std::make_shared<quarvel::testing::FakeStore>();
  std::shared_ptr<Handler> h;
  std::string id;
  void SetUp() override {
    HandlerOptions o;
    // Installs the real factory, so sessions made by Attach or Ensure get a service with runners;
    // start() asserts exactly that.
    o.NewService = NewSessionServiceFactory();
    h = NewHandler("tok", store, o);
    auto created = store->CreateSession(util::Background(), "run");
    ASSERT_TRUE(created);
    id = created->ID;
  }
  // Closes the handler while the fixture still holds the store it was built on.
  void TearDown() override { h->Close(); }

  // Starts a one-shot command on the session's service, its events on the event path.
  void start(const RuntimeSessionPtr& rt, std::string command) {
    const RuntimeServicePtr& svc = rt->Service();
    // A failed ASSERT in this helper leaves start() but not the calling test, which goes on to its
    // own checks.
    ASSERT_TRUE(svc->HasRunners());
    auto sink = rt->EnsureBufferedSinkWithProcessor(h->runtimeEventSinkForSession(id, nullptr));
    // The sink is set before Execute and is also passed to it, so the service's own events and
    // those of the run take the same path.
    svc->SetSink(sink);
    session::ExecuteRequest req;
    req.Command = std::move(command);
    req.Mode = engine::kModeExec;
    ASSERT_TRUE(svc->Execute(util::Background(), id, std::move(req), sink));
  }
};

TEST_F(SessionServiceTest, RunReachesListenersInCursorOrderAndTheStore) {
  Recorder conn;
  auto rt = h->runtimeSessions().Attach(id, "conn-1", conn.fn());
  // After C++ unescaping the shell sees printf 'a\nb\n', and printf turns that into two lines,
  // hence the two log messages "a" and "b" expected below.
  start(rt, "printf 'a\\nb\\n'");
  ASSERT_TRUE(Eventually([&] { return conn.sawIdleAfterClose(); }));
  std::vector<std::string> logs;
  int64_t last = 0;
  for (const auto& e : conn.events()) {
    // Starting from 0, the first cursor must be at least 1 and the following ones must strictly
    // rise; a repeated cursor fails too.
    EXPECT_GT(e->EventCursor(), last) << e->Type();
    last = e->EventCursor();
    if (const auto* l = e->Get<protocol::LogEvent>()) logs.push_back(l->Message);
  }
  EXPECT_NE(std::find(logs.begin(), logs.end(), "a"), logs.end());
  EXPECT_NE(std::find(logs.begin(), logs.end(), "b"), logs.end());
  EXPECT_FALSE(rt->Service()->IsRunning());
  // The reduced timeline is saved: the output rows reach the stored record.
  ASSERT_TRUE(Eventually([&] {
    // The record is read again on each poll, because the save may land after the connection has
    // seen its last event.
    auto rec = store->GetSession(util::Background(), id);
    if (!rec) return false;
    int outputs = 0;
    for (const auto& row : rec->Projection.LogEntries) {
      outputs += row.Message.find('a') != std::string::npos;
    }
    return outputs > 0;
  }));
}

TEST_F(SessionServiceTest, CleanupEndsARunningCommand) {
  auto rt = h->runtimeSessions().Ensure(id);
  // Sleeps far longer than the test needs, so the later change to not running comes from Cleanup
  // and not from the command ending.
  start(rt, "sleep 60");
  ASSERT_TRUE(Eventually([&] { return rt->Service()->IsRunning(); }));
  EXPECT_TRUE(rt->Service()->RuntimeSnapshot().Running);
  rt->Service()->Cleanup();
  // Checked without polling: Cleanup must have ended the run by the time it returns.
  EXPECT_FALSE(rt->Service()->IsRunning());
  EXPECT_FALSE(rt->Service()->RuntimeSnapshot().Running);
}

TEST_F(SessionServiceTest, StoredRuntimeAndUsageQueriesReachTheService) {
  auto svc = h->runtimeSessions().Ensure(id)->Service();
  protocol::RuntimeMeta stored;
  stored.Command = "claude --session-id abc";
  stored.ResumeSessionID = "abc";
  stored.Engine = "claude";
  // No command is started here; the stored metadata alone must show up in the snapshot.
  svc->SyncRuntimeMeta(stored);
  EXPECT_EQ(svc->RuntimeSnapshot().ResumeSessionID, "abc");
  EXPECT_EQ(svc->RuntimeSnapshot().ActiveMeta.Command, "claude --session-id abc");
  auto usage = svc->CurrentContextWindowUsage(util::Background(), id);
  ASSERT_TRUE(usage);
  // The query itself succeeds while the usage is unknown, so callers must check Known as well as
  // the result.
  EXPECT_FALSE(usage->Known);
}

TEST(SessionServiceAdapter, IdleStandInHasNoSessionService) {
  EXPECT_FALSE(NewIdleRuntimeService("x")->HasRunners());
  EXPECT_EQ(NewIdleRuntimeService("x")->View(), nullptr);
  // A null service must give a null adapter, not one that would fail on its first call.
  EXPECT_EQ(NewSessionRuntimeService(nullptr), nullptr);
  auto svc = NewSessionServiceFactory()("s9");
  ASSERT_NE(svc, nullptr);
  EXPECT_TRUE(svc->HasRunners());
  EXPECT_NE(svc->View(), nullptr);
  EXPECT_EQ(svc->ControllerSnapshot().SessionID, "s9");
  EXPECT_EQ(svc->ControllerSnapshot().State, "IDLE");
  EXPECT_EQ(svc->RuntimeSnapshot().ClaudeLifecycle, "inactive");
}

}  // namespace
}  // namespace quarvel::gateway
