/*
 * Checks the single-flight rules of background actions at two levels: the keys the Handler holds
 * for the whole process, and the in-flight set of one connection's starter. The tests block
 * running actions with a Gate, so that a second request meets a key that is certainly still held.
 * Starting an action returns before the action ends, so outcomes on other tasks are polled with
 * Eventually, popped from a result queue or awaited with WaitIdle. The lambdas capture gates,
 * recorders and flags of the test by reference, so the tasks that use them have to end before
 * those locals go away.
 */
#include "gateway/async_actions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "gateway/handler.h"
#include "gateway/test_services.h"
#include "protocol/events.h"
#include "support/fake_conn.h"
#include "util/task_runner.h"

namespace quarvel::gateway {
namespace {

using namespace std::chrono_literals;
using fakes::Eventually;
using protocol::EventPtr;

// A gate a background action waits on until the test opens it.
struct Gate {
  // A promise takes one value, so open() may be called once per Gate; a second call would throw.
  std::promise<void> p;
  // Declared after p because members are initialised in that order. It is shared so that several
  // tasks can wait on one gate, and a wait that begins after open() returns at once.
  std::shared_future<void> f = p.get_future().share();
  void open() { p.set_value(); }
  void wait() const { f.wait(); }
};

TEST(AsyncActions, KeysAndSingleFlight) {
  // The key is the trimmed action, a NUL byte and the trimmed session: 7 + 1 + 2 = 10 bytes. The
  // explicit length is needed, since a string built from the bare literal would stop at the NUL,
  // after "compact".
  EXPECT_EQ(gatewayAsyncActionKey(" compact ", " s1 "), std::string("compact\0s1", 10));
  // A session that is blank after trimming gives the empty key, not "compact" with an empty second
  // half.
  EXPECT_EQ(gatewayAsyncActionKey("compact", " "), "");
  auto h = NewHandler("tok", nullptr);
  gatewayAsyncActionOptions empty;
  empty.Action = "x";
  empty.SessionID = "y";
  EXPECT_FALSE(h->tryStartAsyncAction(util::Background(), empty));  // no Run

  fakes::LogCapture logs;
  fakes::EventRecorder a, b;
  Gate gate;
  // The compaction holds its key until the gate opens, so the second request cannot come too late
  // to be refused.
  auto compact = [&] {
    gate.wait();
    return util::Status(util::Ok());
  };
  ASSERT_TRUE(h->tryStartAsyncAction(util::Background(),
                                     compactActionOptions("c1", "r1", "s1", compact, a.fn())));
  // Connection and address differ but the session is the same, which shows that the key is made
  // without the connection.
  EXPECT_FALSE(h->tryStartAsyncAction(util::Background(),
                                      compactActionOptions("c2", "r2", "s1", compact, b.fn())));
  // The refusal is answered before tryStartAsyncAction returns, so the size is checked without
  // polling. It goes to the emit of the refused request; the recorder of the running one gets its
  // own answer later.
  ASSERT_EQ(b.size(), 1u);
  const auto* busy = b.at(0)->Get<protocol::CompactResultEvent>();
  ASSERT_NE(busy, nullptr);
  EXPECT_FALSE(busy->Accepted);
  EXPECT_EQ(busy->Error, "compact is already running for this session");
  EXPECT_EQ(logs.Count({"[WARN][ws] reject concurrent compact: connectionID=c2 sessionID=s1"}), 1u);
  gate.open();
  ASSERT_TRUE(Eventually([&] { return a.size() == 1; }));
  EXPECT_TRUE(a.at(0)->Get<protocol::CompactResultEvent>()->Accepted);
  ASSERT_TRUE(
      Eventually([&] { return !h->asyncActionRunning(gatewayAsyncActionKey("compact", "s1")); }));

  // A compaction whose connection has already ended is skipped.
  auto [ended, cancel] = util::WithCancel(util::Background());
  cancel();
  std::atomic<bool> ran{false};
  // The start still returns true for an ended context: true says that the action was accepted, not
  // that compact ran. WaitIdle below gives the task its chance to run before the flag is read.
  ASSERT_TRUE(h->tryStartAsyncAction(ended, compactActionOptions(
                                                "c1", "r", "s2",
                                                [&] {
                                                  ran = true;
                                                  return util::Status(util::Ok());
                                                },
                                                a.fn())));
  ASSERT_TRUE(util::TaskRunner::Default().WaitIdle(10s));
  EXPECT_FALSE(ran.load());
}

TEST(AsyncActions, CatalogPullsRunSideBySideButNotTwice) {
  auto h = NewHandler("tok", nullptr);
  fakes::EventRecorder out;
  Gate gate;
  auto pull = [&](const EventFunc&) { gate.wait(); };
  EXPECT_TRUE(h->tryStartAsyncAction(
      util::Background(), catalogSyncPullOptions("skill", "c", "r", " s ", pull, out.fn())));
  // The domain is part of the action name, so the memory pull has a key of its own and waits at
  // the same gate beside the skill pull.
  EXPECT_TRUE(h->tryStartAsyncAction(
      util::Background(), catalogSyncPullOptions("memory", "c", "r", "s", pull, out.fn())));
  EXPECT_FALSE(h->tryStartAsyncAction(
      util::Background(), catalogSyncPullOptions("skill", "c", "r", " s ", pull, out.fn())));
  // Both accepted pulls still wait at the gate and send nothing, so these two events come from the
  // refused start: first a failed sync result, then an error event with the same text.
  ASSERT_EQ(out.size(), 2u);
  const auto* result = out.at(0)->Get<protocol::CatalogSyncResultEvent>();
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->Domain, "skill");
  EXPECT_FALSE(result->Success);
  EXPECT_EQ(result->Message, "skill catalog sync is already running");
  // The session was given as " s "; the answers carry it trimmed.
  EXPECT_EQ(out.at(0)->SessionID(), "s");
  EXPECT_EQ(out.at(1)->Get<protocol::ErrorEvent>()->Message,
            "skill catalog sync is already running");
  gate.open();
  ASSERT_TRUE(util::TaskRunner::Default().WaitIdle(10s));
}

// A pull's result frees its key before it goes out: a pull asked for on seeing the result starts,
// though the first one still sends what follows its result. The events pass on in order.
TEST(AsyncActions, ACatalogPullsResultFreesItsKeyBeforeItGoesOut) {
  auto h = NewHandler("tok", nullptr);
  fakes::EventRecorder out;
  Gate gate;
  // Starts at -1 so that a key seen free (0) differs from a result that was never observed.
  std::atomic<int> freeOnResult{-1};
  auto pull = [&](const EventFunc& emit) {
    emit(protocol::MakeEvent(protocol::NewErrorEvent("s", "progress", "")));
    emit(protocol::MakeEvent(protocol::NewCatalogSyncResultEvent("s", "skill", true, "", {})));
    // Keeps the first pull running after its result went out, which is the moment the second pull
    // has to be accepted.
    gate.wait();
    emit(protocol::MakeEvent(protocol::NewErrorEvent("s", "after", "")));
  };
  auto watch = [&, sink = out.fn()](const protocol::EventPtr& e) {
    if (e->Get<protocol::CatalogSyncResultEvent>()) {
      // Sampled before the event reaches the recorder, so once the recorder holds two events the
      // sample has been stored. The key's second half is the fixed word "catalog" and not the
      // session, which is why one pull of a kind runs in the process whatever session asks.
      freeOnResult = h->asyncActionRunning(gatewayAsyncActionKey("skill_sync_pull", "catalog"));
    }
    sink(e);
  };
  ASSERT_TRUE(h->tryStartAsyncAction(util::Background(),
                                     catalogSyncPullOptions("skill", "c", "r", "s", pull, watch)));
  ASSERT_TRUE(Eventually([&] { return out.size() == 2; }));
  EXPECT_EQ(freeOnResult.load(), 0);
  EXPECT_EQ(out.at(0)->Get<protocol::ErrorEvent>()->Message, "progress");
  // The second pull starts while the first still runs.
  auto quick = [](const EventFunc&) {};
  // The quick pull sends nothing, so the recorder's count below still belongs to the first pull:
  // two events before the gate and one after it.
  EXPECT_TRUE(h->tryStartAsyncAction(util::Background(),
                                     catalogSyncPullOptions("skill", "c", "r", "s", quick, watch)));
  gate.open();
  ASSERT_TRUE(util::TaskRunner::Default().WaitIdle(10s));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out.at(2)->Get<protocol::ErrorEvent>()->Message, "after");
  EXPECT_FALSE(h->asyncActionRunning(gatewayAsyncActionKey("skill_sync_pull", "catalog")));
}

TEST(AsyncActions, APanicIsLoggedAnsweredAndFreesTheKey) {
  auto h = NewHandler("tok", nullptr);
  fakes::LogCapture logs;
  fakes::EventRecorder out;
  // Throws on the task itself; the test goes on only if the runner turns the exception into an
  // answer.
  auto boom = [&](const EventFunc&) { throw std::runtime_error("kaput"); };
  ASSERT_TRUE(h->tryStartAsyncAction(
      util::Background(), catalogSyncPullOptions("memory", "c9", "r", "s", boom, out.fn())));
  // A throw is answered like a refusal, with a failed sync result and a second event. The text
  // sent is the general one; the exception's own text, "kaput", appears in the log alone.
  ASSERT_TRUE(Eventually([&] { return out.size() == 2; }));
  EXPECT_EQ(out.at(0)->Get<protocol::CatalogSyncResultEvent>()->Message, "internal server error");
  ASSERT_TRUE(Eventually([&] {
    return !h->asyncActionRunning(gatewayAsyncActionKey("memory_sync_pull", "catalog"));
  }));
  // The log names the session part of the key, "catalog", and not the "s" the pull was asked for
  // with.
  EXPECT_EQ(
      logs.Count({"[ERROR][ws] async action panic recovered: connectionID=c9 sessionID=catalog",
                  "action=memory_sync_pull panic=kaput"}),
      1u);
}

// The Handler goes away while an action still runs: its destruction waits for the action, whose
// task then touches nothing of the freed Handler, and a closed Handler starts nothing new.
TEST(AsyncActions, DestroyingTheHandlerWaitsForItsRunningActions) {
  auto h = NewHandler("tok", nullptr);
  fakes::LogCapture logs;
  Gate started;
  std::atomic<bool> destroyed{false}, destroyedBeforeTheActionEnded{false};
  gatewayAsyncActionOptions o;
  o.Action = "session_load";
  o.SessionID = "conn-1:s1";
  // The action goes on once the Handler is gone or says it waits for the action.
  o.Run = [&] {
    // Tells the test that Run is executing, so the destruction below starts while the action is
    // running and not merely queued.
    started.open();
    (void)Eventually([&] {
      // Two ways out: destroyed means the destructor did not wait, the log line means that it
      // does. Without the second one the action and the destructor would wait for each other.
      return destroyed.load() ||
             logs.Count({"[INFO][ws] handler close waits for background actions: running=1"}) == 1;
    });
    // Read before Run returns, so true here means that the Handler was gone while its action still
    // ran.
    destroyedBeforeTheActionEnded = destroyed.load();
  };
  ASSERT_TRUE(h->tryStartAsyncAction(util::Background(), std::move(o)));
  started.wait();
  std::thread destroyer([&] {
    h.reset();
    destroyed = true;
  });
  destroyer.join();
  EXPECT_FALSE(destroyedBeforeTheActionEnded.load());
  ASSERT_TRUE(util::TaskRunner::Default().WaitIdle(10s));

  auto closed = NewHandler("tok", nullptr);
  closed->Close();
  std::atomic<bool> ran{false};
  gatewayAsyncActionOptions late;
  late.Action = "compact";
  late.SessionID = "s1";
  // Run and OnBusy set the same flag: a closed Handler neither starts the action nor answers that
  // it is busy.
  late.Run = [&] { ran = true; };
  late.OnBusy = [&] { ran = true; };
  EXPECT_FALSE(closed->tryStartAsyncAction(util::Background(), std::move(late)));
  EXPECT_FALSE(ran.load());
}

// Gives each test a Handler and a connection "conn-7" with session s1 selected. Members are
// destroyed in reverse order, so the fixture lets go of conn before the client and the Handler it
// was built from.
struct AsyncActionsTest : ::testing::Test {
  std::shared_ptr<Handler> h = NewHandler("tok", nullptr);
  quarvel::testing::FakeClientConn client;
  std::shared_ptr<ConnectionCore> conn;
  void SetUp() override {
    conn = std::make_shared<ConnectionCore>(*h, util::Background(), client, "conn-7");
    conn->SetSelectedSessionID("s1");
  }
  // Runs after the test body has returned and its locals are gone, so a test whose tasks use its
  // own gates has to wait for them itself.
  void TearDown() override { ASSERT_TRUE(util::TaskRunner::Default().WaitIdle(10s)); }
};

TEST_F(AsyncActionsTest, ARepeatedRequestOnOneConnectionIsRefused) {
  AsyncEventActions actions(*h, conn);
  Gate gate;
  auto build = [&]() -> std::pair<std::vector<EventPtr>, std::optional<util::Error>> {
    gate.wait();
    return {{fakes::LogEvent("s1", "page")}, std::nullopt};
  };
  const std::string key = "conn-7:session_history_page:s1:0:120";
  EXPECT_TRUE(actions.startAsyncEventAction("session_history_page", key, "s1", build));
  EXPECT_FALSE(actions.startAsyncEventAction("session_history_page", key, "s1", build));
  // The refusal lies in the connection's priority queue as soon as the start returns and does not
  // pass through Results().
  EXPECT_EQ(conn->Queues().PrioritySize(), 1u);  // the busy error
  // The same request from another connection runs.
  quarvel::testing::FakeClientConn otherClient;
  auto other = std::make_shared<ConnectionCore>(*h, util::Background(), otherClient, "conn-8");
  AsyncEventActions otherActions(*h, other);
  // The connection's ID is the first part of the key, so the same page request from conn-8 is a
  // different key for the Handler too.
  EXPECT_TRUE(otherActions.startAsyncEventAction(
      "session_history_page", "conn-8:session_history_page:s1:0:120", "s1", build));
  gate.open();
  auto r = actions.Results().Pop(conn->Context());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->actionKey, key);
  ASSERT_EQ(r->events.size(), 1u);
  // Popping a result does not touch the in-flight set; the loop has to call finished() with the
  // result's key before the same request can start again here.
  actions.finished(key);
  EXPECT_FALSE(actions.inFlight(key));
  // Once this result is out, the other build has passed the gate too, so the gate can go.
  ASSERT_TRUE(otherActions.Results().Pop(other->Context()));
}

TEST_F(AsyncActionsTest, AnAnsweredActionMayStartAgainBeforeItsTaskHasEnded) {
  // The task that handed on the result is held right after it (in the result callback, or in
  // the compaction's answer), as a busy machine may hold it: asking again must not be refused.
  Gate held;
  // The callback runs after the result has entered the queue, so it keeps the first task alive
  // although its result can already be popped.
  AsyncEventActions actions(*h, conn, 8, [&] { held.wait(); });
  auto build = []() -> std::pair<std::vector<EventPtr>, std::optional<util::Error>> {
    return {{fakes::LogEvent("s1", "page")}, std::nullopt};
  };
  const std::string key = "conn-7:session_terminal_execution_page_get:s1:0:0:false";
  ASSERT_TRUE(
      actions.startAsyncEventAction("session_terminal_execution_page_get", key, "s1", build));
  ASSERT_TRUE(actions.Results().Pop(conn->Context()));
  // Clears the connection's own entry. The next start then succeeds only if the Handler's key was
  // also given up before the held callback.
  actions.finished(key);
  EXPECT_TRUE(
      actions.startAsyncEventAction("session_terminal_execution_page_get", key, "s1", build));
  EXPECT_EQ(conn->Queues().PrioritySize(), 0u);  // no busy error

  Gate answerHeld;
  std::atomic<int> answers{0};
  auto emit = [&](const EventPtr&) {
    // The increment yields the new count, so the first answer blocks here and the second passes
    // straight through.
    if (++answers == 1) answerHeld.wait();
  };
  auto ok = [] { return util::Status(util::Ok()); };
  ASSERT_TRUE(
      h->tryStartAsyncAction(util::Background(), compactActionOptions("c1", "r1", "s1", ok, emit)));
  ASSERT_TRUE(Eventually([&] { return answers.load() == 1; }));
  // The first compaction is still inside emit, so being accepted shows that its key was freed
  // before the answer was sent.
  EXPECT_TRUE(
      h->tryStartAsyncAction(util::Background(), compactActionOptions("c1", "r1", "s1", ok, emit)));
  answerHeld.open();
  held.open();
  ASSERT_TRUE(Eventually([&] { return answers.load() == 2; }));
  ASSERT_TRUE(actions.Results().Pop(conn->Context()));
  // The gates outlive the tasks that wait on them.
  ASSERT_TRUE(util::TaskRunner::Default().WaitIdle(10s));
}

TEST_F(AsyncActionsTest, ABusyAnswerNeverWaitsOnAFullResultQueue) {
  // The loop's own result queue is full; the Handler's key is taken by another connection.
  AsyncEventActions actions(*h, conn, 1);
  Gate gate;
  auto slow = [&]() -> std::pair<std::vector<EventPtr>, std::optional<util::Error>> {
    gate.wait();
    return {{}, std::nullopt};
  };
  // Fills the single slot: an action without events still delivers a result, and nothing pops it
  // in this test.
  EXPECT_TRUE(actions.startAsyncEventAction("a", "k0", "s1", [] {
    return std::pair<std::vector<EventPtr>, std::optional<util::Error>>{{}, std::nullopt};
  }));
  ASSERT_TRUE(Eventually([&] { return actions.Results().Size() == 1; }));
  quarvel::testing::FakeClientConn otherClient;
  auto other = std::make_shared<ConnectionCore>(*h, util::Background(), otherClient, "conn-8");
  AsyncEventActions otherActions(*h, other);
  // Takes the key in the Handler from the other connection. The connection under test has no such
  // key in its own set, so its start gets as far as the Handler's check.
  ASSERT_TRUE(otherActions.startAsyncEventAction("permission_rule_list", "shared-key", "s1", slow));

  // Runs on its own thread so that wait_for can bound it: a start that pushed its busy answer into
  // the full queue would block, since this test stands in for the loop that would drain it.
  auto done = std::async(std::launch::async, [&] {
    return actions.startAsyncEventAction("permission_rule_list", "shared-key", "s1", slow);
  });
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(done.get());
  // A start the Handler refused leaves no entry behind; otherwise the key would stay blocked on
  // this connection, with no result to finish it.
  EXPECT_FALSE(actions.inFlight("shared-key"));
  EXPECT_EQ(conn->Queues().PrioritySize(), 1u);  // the busy text went straight out
  gate.open();
  ASSERT_TRUE(otherActions.Results().Pop(other->Context()));
}

TEST_F(AsyncActionsTest, SingleEventActionsAndPanics) {
  AsyncEventActions actions(*h, conn);
  EXPECT_TRUE(actions.startAsyncSingleEventAction(
      "session_context_get", "k1", "s1", []() -> std::pair<EventPtr, std::optional<util::Error>> {
        // No event and no error is a valid outcome: it arrives as an empty list, not as a list
        // holding a null event.
        return {nullptr, std::nullopt};
      }));
  auto r = actions.Results().Pop(conn->Context());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->events.empty());
  EXPECT_TRUE(actions.startAsyncEventAction(
      "session_context_get", "k2", "s1",
      []() -> std::pair<std::vector<EventPtr>, std::optional<util::Error>> {
        // A throw still delivers a result, so the loop can finish the key. The result's error has
        // the general text in place of "bad".
        throw std::runtime_error("bad");
      }));
  r = actions.Results().Pop(conn->Context());
  ASSERT_TRUE(r && r->err);
  EXPECT_EQ(r->err->Message(), "internal server error");
}

}  // namespace
}  // namespace quarvel::gateway
