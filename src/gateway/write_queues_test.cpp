/*
 * Checks how outgoing events are classified, queued, pushed out and written for one client
 * connection. The first tests call the classification and merge functions directly, the next drive
 * a bare GatewayWriteQueues with small capacities, and the later ones run a ConnectionCore over a
 * fake client whose writes the test can hold back. Holding the writer in a write makes queue sizes
 * exact, because nothing leaves the queues until the test releases it. A released writer works on
 * its own thread, so those tests wait for a number of frames, or poll, before they read results.
 */
#include "gateway/write_queues.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <thread>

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

// Message and step are the parameters because they alone move a RUNNING snapshot between the
// priority and the droppable class in these tests.
EventPtr taskSnapshot(std::string msg, std::string step) {
  return MakeEvent(protocol::NewTaskSnapshotEvent("s1", "RUNNING", std::move(msg), true, false, "",
                                                  std::move(step), "", 0, {}, {}));
}
EventPtr aiStatus(std::string label, std::string phase) {
  return MakeEvent(protocol::NewAIStatusEvent("s1", true, std::move(label), std::move(phase), {}));
}
// A session history is neither priority nor droppable, which makes it the required event of the
// backpressure tests: it needs a normal slot and may not be dropped.
EventPtr history(const std::string& sessionID) {
  protocol::SessionHistoryEvent r;
  r.Base = protocol::NewBaseEvent("session_history", sessionID);
  return MakeEvent(std::move(r));
}
EventPtr hint(std::string sessionID, uint64_t gen, int64_t cursor, std::string reason,
              util::Time ts = {}) {
  auto h = protocol::NewSessionUpdatedEvent(std::move(sessionID), gen, cursor, reason);
  // Overwrites whatever timestamp the constructor set, so a hint built without ts carries the zero
  // time and loses to a non-zero one in a merge.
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
  // The padding is deliberate: " pong " must still count as priority and " s9 " must come back as
  // "s9", so both values are compared after trimming.
  PlainObject pong{R"({"type":"pong"})", " pong ", std::string(" s9 ")};
  // The text "<nil>" in the session field counts as no session, so the expected session is empty.
  PlainObject other{R"({"type":"x"})", "x", std::string("<nil>")};
  // A row with both flags false is a required item: it waits in the normal queue and cannot be
  // discarded. The write request row shows that a request takes its class from the event inside
  // it, while its session is reported as empty even though that event names "s1".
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
  // Each field is merged on its own, so the result can mix both hints: generation 7 comes from the
  // second, cursor 9 from the first.
  auto m = latestSessionUpdatedEvent(get(hint("s", 5, 9, "a", t2)), get(hint("s", 7, 3, " ", t1)));
  EXPECT_EQ(m.Generation, 7u);
  EXPECT_EQ(m.EventCursor, 9);
  EXPECT_EQ(m.Base.Timestamp, t2);  // the earlier timestamp does not win
  EXPECT_EQ(m.Reason, "a");         // a blank reason does not win
  // The zero time gives way to t1, and of two non-blank reasons the one from the second argument
  // wins.
  m = latestSessionUpdatedEvent(get(hint("s", 1, 1, "a", {})), get(hint("s", 1, 1, "b", t1)));
  EXPECT_EQ(m.Base.Timestamp, t1);
  EXPECT_EQ(m.Reason, "b");
  EXPECT_EQ(latestSessionUpdatedEvent(get(hint(" ", 9, 9, "a")), get(hint("s", 1, 1, "b"))).Reason,
            "b");
  // In an ordinary merge the later reason "b" would win. It loses here because its hint has no
  // session id, and its larger generation and cursor do not help it.
  EXPECT_EQ(latestSessionUpdatedEvent(get(hint("s", 1, 1, "a")), get(hint("", 9, 9, "b"))).Reason,
            "a");
}

TEST(GatewayWriteQueues, PriorityFirstAndRefusedAfterTheEnd) {
  GatewayWriteQueues q(2, 2);
  auto [ctx, cancel] = util::WithCancel(util::Background());
  EXPECT_TRUE(q.TryEnqueue(ctx, fakes::LogEvent("s", "1")));
  EXPECT_TRUE(q.TryEnqueue(ctx, fakes::LogEvent("s", "2")));
  // Both normal slots are taken. A plain offer is refused even though the priority queue is empty,
  // since a log may not use a priority slot.
  EXPECT_FALSE(q.TryEnqueue(ctx, fakes::LogEvent("s", "3")));
  EXPECT_TRUE(q.TryEnqueue(ctx, fakes::ErrorEvent("s", "e")));
  auto first = q.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<EventPtr>(*first)->Type(), "error");
  EXPECT_EQ(std::get<EventPtr>(*q.Next())->Get<protocol::LogEvent>()->Message, "1");
  cancel();
  // The priority queue is empty again at this point, so the refusal comes from the ended context
  // and not from a lack of room.
  EXPECT_FALSE(q.TryEnqueue(ctx, fakes::ErrorEvent("s", "late")));
  q.Stop();
  EXPECT_FALSE(q.Next());  // queued items are never handed out once stopped
}

// Offers at full capacity (normal 3, priority 2): only queued droppable items make room, the
// oldest first, for required and priority items alike.
TEST(GatewayWriteQueues, FullQueuesMakeRoomOnlyByPushingOutDroppableItems) {
  // Builds an item of the class named by k with n as its text, so that a pushed-out item can be
  // recognised later. A thinking event stands for the required class, being neither priority nor
  // droppable.
  auto item = [](char k, int n) -> OutgoingItem {
    const std::string id = std::to_string(n);
    switch (k) {
      case 'd':
        return fakes::LogEvent("s", id);
      case 'r':
        return MakeEvent(protocol::NewThinkingEvent("s", id));
      case 'w':
        return WriteRequest{fakes::LogEvent("s", id), nullptr};
      default:
        return fakes::ErrorEvent("s", id);
    }
  };
  // The write request has to be tried first: std::get<EventPtr> throws when the variant holds
  // another alternative.
  auto idOf = [](const OutgoingItem& it) -> std::string {
    if (const auto* r = std::get_if<WriteRequest>(&it))
      return r->Event->Get<protocol::LogEvent>()->Message;
    const auto& e = std::get<EventPtr>(it);
    if (const auto* l = e->Get<protocol::LogEvent>()) return l->Message;
    if (const auto* t = e->Get<protocol::ThinkingEvent>()) return t->Content;
    return e->Get<protocol::ErrorEvent>()->Message;
  };
  struct Case {
    const char* name;
    std::string normal, priority;  // queued first, in order: d droppable, r required, p priority,
                                   // w a write request for a droppable event
    char offer;
    bool taken;
    std::string evicted;  // ids of the items pushed out
    size_t normalAfter, priorityAfter;
  };
  // Ids count through normal and then priority. In the borrowing row "rdd" gets 0 to 2 and "pp"
  // gets 3 and 4; the offer pushes out 1, leaving 2 normal and 3 priority items, still 5 in total.
  // In the "www" row the requests hold droppable logs, yet they stay because a sender waits for
  // each result.
  const Case cases[] = {
      {"required pushes out the oldest droppable", "ddd", "", 'r', true, "0", 3, 0},
      {"required finds the one droppable", "rdr", "", 'r', true, "1", 3, 0},
      {"droppable never pushes out", "ddd", "", 'd', false, "", 3, 0},
      {"required with nothing to push out", "rrr", "", 'r', false, "", 3, 0},
      {"a waiting sender's request stays", "www", "", 'r', false, "", 3, 0},
      {"priority borrows a droppable's slot", "rdd", "pp", 'p', true, "1", 2, 3},
      {"priority with nothing to push out", "rrr", "pp", 'p', false, "", 3, 2},
      {"room left: nothing pushed out", "dd", "p", 'r', true, "", 3, 1},
  };
  for (const auto& c : cases) {
    GatewayWriteQueues q(3, 2);
    auto ctx = util::Background();
    int n = 0;
    for (char k : c.normal) ASSERT_TRUE(q.TryEnqueue(ctx, item(k, n++))) << c.name;
    for (char k : c.priority) ASSERT_TRUE(q.TryEnqueue(ctx, item(k, n++))) << c.name;
    // The plain offer never pushes anything out.
    if (!c.evicted.empty()) {
      // A refused offer leaves both queues as they were, so the same item can be offered again
      // below. Rows without evictions skip this step, because the one with room left would accept
      // the item and change the sizes.
      EXPECT_FALSE(q.TryEnqueue(ctx, item(c.offer, 99))) << c.name;
    }
    auto out = q.TryEnqueueMakingRoom(ctx, item(c.offer, 99));
    EXPECT_EQ(out.taken, c.taken) << c.name;
    std::string evicted;
    // At most five items are queued per row, so ids are single digits and joining them stays
    // unambiguous.
    for (const auto& e : out.evicted) evicted += idOf(e);
    EXPECT_EQ(evicted, c.evicted) << c.name;
    EXPECT_EQ(q.NormalSize(), c.normalAfter) << c.name;
    EXPECT_EQ(q.PrioritySize(), c.priorityAfter) << c.name;
  }
  // A borrowed slot is the normal queue's again once the priority queue has shrunk.
  GatewayWriteQueues q(3, 2);
  auto ctx = util::Background();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.TryEnqueue(ctx, item('d', i)));
  // The first two fit the priority capacity of 2. The third pushes out log 0 and borrows its slot,
  // leaving 2 normal and 3 priority items.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.TryEnqueueMakingRoom(ctx, item('p', i)).taken);
  EXPECT_EQ(q.NormalSize(), 2u);
  // Two queued logs plus one borrowed slot make 3, the full normal capacity, and a droppable item
  // may not push out another.
  EXPECT_FALSE(q.TryEnqueueMakingRoom(ctx, item('d', 7)).taken) << "the borrowed slot is taken";
  // Taking one priority item brings that queue back to 2, so nothing is borrowed and the normal
  // queue has a free slot again.
  auto batch = q.NextBatch(1, false);
  ASSERT_TRUE(batch && batch->size() == 1u);
  EXPECT_TRUE(q.TryEnqueueMakingRoom(ctx, item('d', 8)).taken);
}

TEST(GatewayWriteQueues, BatchesTakePriorityItemsFirstThenNormalOnesInOrder) {
  GatewayWriteQueues q;
  auto ctx = util::Background();
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(q.TryEnqueue(ctx, fakes::LogEvent("s", std::to_string(i))));
  ASSERT_TRUE(q.TryEnqueue(ctx, fakes::ErrorEvent("s", "e")));
  // Three items are asked for and four wait: the error comes first although it was queued last,
  // then logs 0 and 1, which leaves log 2.
  auto batch = q.NextBatch(3, false);
  ASSERT_TRUE(batch);
  std::vector<std::string> got;
  for (const auto& it : *batch) got.push_back(std::string(std::get<EventPtr>(it)->Type()));
  EXPECT_EQ(got, (std::vector<std::string>{"error", "log", "log"}));
  EXPECT_EQ(q.NormalSize(), 1u);
  EXPECT_EQ(q.NextBatch(8, false)->size(), 1u);
  EXPECT_TRUE(q.NextBatch(8, false)->empty());  // nothing waits: no waiting either
  q.Stop();
  // Even with wait set, a stopped queue returns at once with no list at all, which differs from
  // the empty list that means nothing is waiting.
  EXPECT_FALSE(q.NextBatch(8, true));
}

// A connection whose writer is stuck in a write that the test holds on a latch.
struct StalledConnection {
  // The connection is declared after the handler and the client it is built with, so it is
  // destroyed before them.
  std::shared_ptr<Handler> h = NewHandler("tok", nullptr);
  FakeClientConn client;
  std::shared_ptr<ConnectionCore> conn;

  StalledConnection() {
    // Writes must be blocked before the writer starts; otherwise the first event could go through
    // and the writer would keep emptying the queues.
    client.BlockWrites();
    conn = std::make_shared<ConnectionCore>(*h, util::Background(), client, "conn-1");
    conn->SetSelectedSessionID("s1");
    conn->StartWriter();
    conn->Emit(fakes::LogEvent("s1", "in flight"));
    // Once the writer is stuck with this one event, both queues are empty and later events stay
    // queued, which is what makes the size checks exact. EXPECT is used because ASSERT does not
    // work in a constructor.
    EXPECT_TRUE(client.WaitForBlockedWriters(1));
  }
  // Closing the client makes the held write fail and so frees the writer. Joining before that
  // would wait for a thread still stuck in its write.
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

TEST(GatewayBackpressure, FullNormalQueueDropsLogsForHintsAndEndsOnlyWhenNothingCanGo) {
  StalledConnection s;
  for (size_t i = 0; i < gatewayWriteQueueSize; ++i) s.conn->Emit(fakes::LogEvent("s1", "x"));
  EXPECT_EQ(s.conn->Queues().NormalSize(), 128u);
  s.conn->Emit(fakes::LogEvent("s1", "one too many"));
  s.conn->Emit(fakes::LogEvent("s1", "and another"));
  EXPECT_EQ(s.conn->Queues().NormalSize(), 128u);
  EXPECT_EQ(s.conn->Queues().PrioritySize(), 1u);  // two drops, one coalesced hint
  EXPECT_FALSE(s.conn->Context()->Done());
  EXPECT_FALSE(s.client.Closed());

  // Required events take the places of queued logs, as long as there are logs to push out.
  for (size_t i = 0; i < gatewayWriteQueueSize; ++i) s.conn->Emit(history("s1"));
  EXPECT_FALSE(s.conn->Context()->Done());
  EXPECT_EQ(s.conn->Queues().NormalSize(), 128u);
  EXPECT_EQ(s.conn->Queues().PrioritySize(), 1u);  // the pushed-out logs join the one hint

  // No log is left to push out, so this required event can be neither queued nor dropped, and the
  // connection ends instead.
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
  // The normal queue is empty, yet its 128 free slots do not help: a priority item beyond the 32
  // can only take the slot of a queued droppable item, and there is none.
  s.conn->Emit(fakes::ErrorEvent("s1", "one too many"));
  EXPECT_TRUE(s.conn->Context()->Done());
  EXPECT_EQ(s.writerError(), "gateway priority write queue full for event protocol.ErrorEvent");
}

TEST(GatewayBackpressure, TheHintCarriesGenerationAndCursor) {
  StalledConnection s;
  (void)s.h->bumpSessionListGeneration();
  (void)s.h->bumpSessionListGeneration();
  auto rt = s.h->runtimeSessions().Ensure("s1");
  for (int i = 0; i < 3; ++i) (void)rt->Live().appendPending(fakes::LogEvent("s1", "x"));
  // The loop runs 129 times, one more than the queue holds, so exactly one log is dropped and
  // leaves a hint. Its generation 2 and cursor 3 match the two bumps and three appended events
  // above.
  for (size_t i = 0; i <= gatewayWriteQueueSize; ++i) s.conn->Emit(fakes::LogEvent("s1", "x"));
  s.client.ReleaseWrites();
  // One write in flight, one hint and 128 queued logs make 130 frames, so index 0 is the log in
  // flight and index 1 the hint.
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
  // The merge keeps generation 6 and reason "second" from this hint, but cursor 7 and the later
  // time t2 from the one before it.
  s.conn->Emit(hint("s1", 6, 2, "second", t1));
  s.conn->Emit(hint("s2", 1, 1, "other"));
  // One slot for the merged "s1" hints and one for "s2".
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

TEST(GatewayWriter, WritesWhatIsQueuedInBatchesAndLogsOneLineForABurstOfDrops) {
  // Declared outside the inner scope so that it outlives the connection: the counts at the end run
  // after the writer has been joined and see what it logged while shutting down.
  fakes::LogCapture log;
  {
    StalledConnection s;
    // Of 168 logs 128 fit, and the remaining 40 are the count expected in the single summary line.
    for (size_t i = 0; i < gatewayWriteQueueSize + 40; ++i) {
      s.conn->Emit(fakes::LogEvent("s1", std::to_string(i)));
    }
    s.client.ReleaseWrites();
    // The write in flight, the hint, then the 128 queued logs.
    ASSERT_TRUE(s.client.WaitForWrites(130));
    ASSERT_TRUE(fakes::Eventually([&] {
      return log.Count({"droppable websocket events skipped", "count=40"}) == 1;
    }));
    auto batches = s.client.Batches();
    ASSERT_GE(batches.size(), 2u);
    EXPECT_EQ(batches[0], 1u);  // the write in flight when the queue filled
    EXPECT_EQ(batches[1], kWriterBatchItems);
    EXPECT_NE(s.client.WrittenAt(1).find("gateway_write_backpressure"), std::string::npos)
        << "the hint overtakes the queued logs";
  }
  // The singular wording belongs to a line about one dropped event; a burst must produce only the
  // plural summary.
  EXPECT_EQ(log.Count({"droppable websocket event skipped"}), 0u);
  EXPECT_EQ(log.Count({"droppable websocket events skipped"}), 1u);
}

// A phone that reads slowly, a few messages now and then, while a session floods it with logs
// and keeps sending events that may not be lost: the logs give way, the rest all arrive, and
// the connection stays.
TEST(GatewayBackpressure, ASlowReaderIsNotCutOff) {
  auto h = NewHandler("tok", nullptr);
  FakeClientConn client;
  client.BlockWrites();
  auto conn = std::make_shared<ConnectionCore>(*h, util::Background(), client, "conn-slow");
  conn->SetSelectedSessionID("s1");
  conn->StartWriter();
  std::atomic<bool> producing{true};
  std::thread reader([&] {
    while (producing.load()) {
      // Lets three more frames through, then waits up to 5 ms for them. The timeout brings the
      // loop back to its producing check even when nothing arrives.
      client.AllowWrites(3);
      (void)client.WaitForWrites(client.Written().size() + 3, std::chrono::milliseconds(5));
    }
    client.ReleaseWrites();
  });
  auto thinkingWritten = [&] {
    int seen = 0;
    for (const auto& f : client.Written()) seen += f.find("\"thinking\"") != std::string::npos;
    return seen;
  };
  // The phone keeps up with what may not be lost (at most 64 such events are ahead of it),
  // not with the logs.
  constexpr int kRequired = 400;
  bool keptUp = true;
  for (int i = 0; i < kRequired && keptUp; ++i) {
    // Every 16 events the producer waits until at most 64 are unwritten: at i = 160, 96 must have
    // arrived. Up to 80 can then be outstanding before the next check, fewer than the 128 normal
    // slots, so required events alone cannot fill the queue.
    if (i % 16 == 0) keptUp = fakes::Eventually([&] { return thinkingWritten() >= i - 64; });
    for (int j = 0; j < 20; ++j) conn->Emit(fakes::LogEvent("s1", "flood"));
    conn->Emit(MakeEvent(protocol::NewThinkingEvent("s1", std::to_string(i))));
  }
  producing = false;
  // Before it ends the reader lifts the write limit for good, so the writer can send what is still
  // queued.
  reader.join();
  EXPECT_TRUE(keptUp) << "the phone's reads stopped arriving";
  EXPECT_FALSE(conn->Context()->Done())
      << conn->TakeWriterError().value_or(util::Error("")).Message();
  ASSERT_TRUE(fakes::Eventually([&] { return thinkingWritten() == kRequired; }));
  int next = 0;
  bool hinted = false;
  for (const auto& f : client.Written()) {
    auto o = boost::json::parse(f).as_object();
    if (o.at("type").as_string() == "session_updated") hinted = true;
    // Logs and hints may appear anywhere between the thinking events. These must read 0, 1, 2 and
    // so on, so a lost, repeated or swapped one shows up as a mismatch.
    if (o.at("type").as_string() != "thinking") continue;
    EXPECT_EQ(o.at("content").as_string(), std::to_string(next))
        << "required events keep their order";
    ++next;
  }
  EXPECT_TRUE(hinted) << "dropped logs leave a backpressure hint";
  conn->Cancel();
  (void)client.Close();
  conn->JoinWriter();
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
  // The write has to be under way before the close, so that the failure reaches the sender through
  // the write itself.
  ASSERT_TRUE(client.WaitForBlockedWriters(1));
  (void)client.Close();  // the write fails
  // Blocks until the promise is answered, so a writer that forgot the waiting sender would hang
  // the test here.
  auto st = result.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "use of closed network connection");
  // The sender's answer alone does not show that the writer has finished; after the join the ended
  // context and the stored error can be checked without a race.
  conn->JoinWriter();
  EXPECT_TRUE(conn->Context()->Done());
  EXPECT_EQ(conn->TakeWriterError()->Message(), "use of closed network connection");
}

}  // namespace
}  // namespace quarvel::gateway
