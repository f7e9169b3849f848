#include "gateway/write_queues.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "gateway/connection.h"
#include "gateway/handler.h"
#include "gateway/test_services.h"
#include "protocol/events.h"
#include "support/fake_conn.h"

namespace quarvel::gateway {
namespace {

using protocol::EventPtr;
using protocol::MakeEvent;
using quarvel::testing::FakeClientConn;

EventPtr taskSnapshot(std::string msg, std::string step) {
  return MakeEvent(protocol::NewTaskSnapshotEvent("s1", "RUNNING", std::move(msg), true, false, "",
                                                  std::move(step), "", 0, {}, {}));
}
EventPtr aiStatus(std::string label, std::string phase) {
  return MakeEvent(protocol::NewAIStatusEvent("s1", true, std::move(label), std::move(phase), {}));
}
EventPtr history(const std::string& sessionID) {
  protocol::SessionHistoryEvent r;
  r.Base = protocol::NewBaseEvent("session_history", sessionID);
  return MakeEvent(std::move(r));
}
EventPtr hint(std::string sessionID, uint64_t gen, int64_t cursor, std::string reason,
              util::Time ts = {}) {
  auto h = protocol::NewSessionUpdatedEvent(std::move(sessionID), gen, cursor, reason);
  h.Base.Timestamp = ts;
  return MakeEvent(std::move(h));
}

TEST(GatewayWriteClasses, PriorityDroppableAndSession) {
  struct Case {
    const char* name;
    OutgoingItem item;
    bool priority, droppable;
    std::string session;
  };
  PlainObject pong{R"({"type":"pong"})", " pong ", std::string(" s9 ")};
  PlainObject other{R"({"type":"x"})", "x", std::string("<nil>")};
  const Case cases[] = {
      {"error", fakes::ErrorEvent(" s1 ", "boom"), true, false, "s1"},
      {"prompt", MakeEvent(protocol::NewPromptRequestEvent("s1", "ok?", {"y", "n"})), true, false,
       "s1"},
      {"hint", hint("s1", 1, 1, "r"), true, false, "s1"},
      {"heartbeat snapshot", taskSnapshot("Heartbeat", ""), true, false, "s1"},
      {"sync step snapshot", taskSnapshot("running", " SYNC "), true, false, "s1"},
      {"(sync) in msg", taskSnapshot("state (sync)", ""), true, false, "s1"},
      {"running snapshot", taskSnapshot("running", "edit"), false, true, "s1"},
      {"settled status", aiStatus("Thinking", "settled"), true, false, "s1"},
      {"heartbeat label", aiStatus("Heartbeat check", "thinking"), true, false, "s1"},
      {"thinking status", aiStatus("Reading", "thinking"), false, true, "s1"},
      {"log", fakes::LogEvent("s1", "x"), false, true, "s1"},
      {"agent state", MakeEvent(protocol::NewAgentStateEvent("s1", "IDLE", "", false, "", "", "")),
       false, true, "s1"},
      {"history is required", history("s1"), false, false, "s1"},
      {"thinking carries no session", MakeEvent(protocol::NewThinkingEvent("s1", "hm")), false,
       false, ""},
      {"pong", pong, true, false, "s9"},
      {"other object", other, false, false, ""},
      {"write request", WriteRequest{fakes::LogEvent("s1", "x"), nullptr}, false, true, ""},
      {"coalesced", CoalescedSessionUpdated{}, true, false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isPriorityGatewayEvent(c.item), c.priority) << c.name;
    EXPECT_EQ(isDroppableGatewayEvent(c.item), c.droppable) << c.name;
    EXPECT_EQ(sessionIDFromGatewayEvent(c.item), c.session) << c.name;
  }
  EXPECT_EQ(gatewayItemTypeName(fakes::LogEvent("s", "x")), "protocol.LogEvent");
}

TEST(GatewayWriteClasses, HintMerge) {
  const util::Time t1 = util::Time::Unix(100), t2 = util::Time::Unix(200);
  auto get = [](const EventPtr& e) { return *e->Get<protocol::SessionUpdatedEvent>(); };
  auto m = latestSessionUpdatedEvent(get(hint("s", 5, 9, "a", t2)), get(hint("s", 7, 3, " ", t1)));
  EXPECT_EQ(m.Generation, 7u);
  EXPECT_EQ(m.EventCursor, 9);
  EXPECT_EQ(m.Base.Timestamp, t2);  // the earlier timestamp does not win
  EXPECT_EQ(m.Reason, "a");         // a blank reason does not win
  m = latestSessionUpdatedEvent(get(hint("s", 1, 1, "a", {})), get(hint("s", 1, 1, "b", t1)));
  EXPECT_EQ(m.Base.Timestamp, t1);
  EXPECT_EQ(m.Reason, "b");
  EXPECT_EQ(latestSessionUpdatedEvent(get(hint(" ", 9, 9, "a")), get(hint("s", 1, 1, "b"))).Reason,
            "b");
  EXPECT_EQ(latestSessionUpdatedEvent(get(hint("s", 1, 1, "a")), get(hint("", 9, 9, "b"))).Reason,
            "a");
}

TEST(GatewayWriteQueues, PriorityFirstAndRefusedAfterTheEnd) {
  GatewayWriteQueues q(2, 2);
  auto [ctx, cancel] = util::WithCancel(util::Background());
  EXPECT_TRUE(q.TryEnqueue(ctx, fakes::LogEvent("s", "1")));
  EXPECT_TRUE(q.TryEnqueue(ctx, fakes::LogEvent("s", "2")));
  EXPECT_FALSE(q.TryEnqueue(ctx, fakes::LogEvent("s", "3")));
  EXPECT_TRUE(q.TryEnqueue(ctx, fakes::ErrorEvent("s", "e")));
  auto first = q.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<EventPtr>(*first)->Type(), "error");
  EXPECT_EQ(std::get<EventPtr>(*q.Next())->Get<protocol::LogEvent>()->Message, "1");
  cancel();
  EXPECT_FALSE(q.TryEnqueue(ctx, fakes::ErrorEvent("s", "late")));
  q.Stop();
  EXPECT_FALSE(q.Next());  // queued items are never handed out once stopped
}

// A connection whose writer is stuck in a write that the test holds on a latch.
struct StalledConnection {
  std::shared_ptr<Handler> h = NewHandler("tok", nullptr);
  FakeClientConn client;
  std::shared_ptr<ConnectionCore> conn;

  StalledConnection() {
    client.BlockWrites();
    conn = std::make_shared<ConnectionCore>(*h, util::Background(), client, "conn-1");
    conn->SetSelectedSessionID("s1");
    conn->StartWriter();
    conn->Emit(fakes::LogEvent("s1", "in flight"));
    EXPECT_TRUE(client.WaitForBlockedWriters(1));
  }
  ~StalledConnection() {
    conn->Cancel();
    (void)client.Close();
    conn->JoinWriter();
  }
  std::string writerError() {
    auto e = conn->TakeWriterError();
    return e ? e->Message() : "";
  }
};

TEST(GatewayBackpressure, FullNormalQueueDropsLogForOneHintThenRequiredEndsIt) {
  StalledConnection s;
  for (size_t i = 0; i < gatewayWriteQueueSize; ++i) s.conn->Emit(fakes::LogEvent("s1", "x"));
  EXPECT_EQ(s.conn->Queues().NormalSize(), 128u);
  s.conn->Emit(fakes::LogEvent("s1", "one too many"));
  s.conn->Emit(fakes::LogEvent("s1", "and another"));
  EXPECT_EQ(s.conn->Queues().NormalSize(), 128u);
  EXPECT_EQ(s.conn->Queues().PrioritySize(), 1u);  // two drops, one coalesced hint
  EXPECT_FALSE(s.conn->Context()->Done());
  EXPECT_FALSE(s.client.Closed());

  s.conn->Emit(history("s1"));
  EXPECT_TRUE(s.conn->Context()->Done());
  EXPECT_TRUE(s.client.Closed());
  EXPECT_EQ(s.writerError(),
            "gateway write queue full for required event protocol.SessionHistoryEvent");
}

TEST(GatewayBackpressure, FullPriorityQueueEndsTheConnection) {
  StalledConnection s;
  for (size_t i = 0; i < gatewayPriorityWriteQueueSize; ++i) {
    s.conn->Emit(fakes::ErrorEvent("s1", "e"));
  }
  EXPECT_FALSE(s.conn->Context()->Done());
  s.conn->Emit(fakes::ErrorEvent("s1", "one too many"));
  EXPECT_TRUE(s.conn->Context()->Done());
  EXPECT_EQ(s.writerError(), "gateway priority write queue full for event protocol.ErrorEvent");
}

TEST(GatewayBackpressure, TheHintCarriesGenerationAndCursor) {
  StalledConnection s;
  (void)s.h->bumpSessionListGeneration();
  (void)s.h->bumpSessionListGeneration();
  auto rt = s.h->runtimeSessions().Ensure("s1");
  for (int i = 0; i < 3; ++i) (void)rt->appendPending(fakes::LogEvent("s1", "x"));
  for (size_t i = 0; i <= gatewayWriteQueueSize; ++i) s.conn->Emit(fakes::LogEvent("s1", "x"));
  s.client.ReleaseWrites();
  ASSERT_TRUE(s.client.WaitForWrites(130));
  auto frames = s.client.Written();
  // The hint overtakes the queued logs.
  auto h = boost::json::parse(frames[1]).as_object();
  EXPECT_EQ(h.at("type").as_string(), "session_updated");
  EXPECT_EQ(h.at("reason").as_string(), "gateway_write_backpressure");
  EXPECT_EQ(h.at("generation").as_int64(), 2);
  EXPECT_EQ(h.at("eventCursor").as_int64(), 3);
}

TEST(GatewayBackpressure, TwoHintsForOneSessionAreOneFrame) {
  StalledConnection s;
  const util::Time t1 = util::Time::Unix(1'700'000'000), t2 = util::Time::Unix(1'700'000'100);
  s.conn->Emit(hint("s1", 4, 7, "first", t2));
  s.conn->Emit(hint("s1", 6, 2, "second", t1));
  s.conn->Emit(hint("s2", 1, 1, "other"));
  EXPECT_EQ(s.conn->Queues().PrioritySize(), 2u);
  s.client.ReleaseWrites();
  ASSERT_TRUE(s.client.WaitForWrites(3));
  auto frames = s.client.Written();
  ASSERT_EQ(frames.size(), 3u);
  auto h = boost::json::parse(frames[1]).as_object();
  EXPECT_EQ(h.at("sessionId").as_string(), "s1");
  EXPECT_EQ(h.at("generation").as_int64(), 6);
  EXPECT_EQ(h.at("eventCursor").as_int64(), 7);
  EXPECT_EQ(h.at("reason").as_string(), "second");
  EXPECT_EQ(h.at("timestamp").as_string(), t2.FormatRFC3339Nano());
  // Once written, a new hint for the session takes a new slot.
  s.conn->Emit(hint("s1", 9, 9, "third"));
  ASSERT_TRUE(s.client.WaitForWrites(4));
}

TEST(GatewayWriter, FailedWriteEndsTheConnectionAndAnswersTheWaitingSender) {
  auto h = NewHandler("tok", nullptr);
  FakeClientConn client;
  client.BlockWrites();
  auto conn = std::make_shared<ConnectionCore>(*h, util::Background(), client, "conn-2");
  conn->StartWriter();
  auto done = std::make_shared<std::promise<util::Status>>();
  auto result = done->get_future();
  conn->Emit(WriteRequest{fakes::ErrorEvent("s", "bye"), done});
  ASSERT_TRUE(client.WaitForBlockedWriters(1));
  (void)client.Close();  // the write fails
  auto st = result.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "use of closed network connection");
  conn->JoinWriter();
  EXPECT_TRUE(conn->Context()->Done());
  EXPECT_EQ(conn->TakeWriterError()->Message(), "use of closed network connection");
}

}  // namespace
}  // namespace quarvel::gateway
