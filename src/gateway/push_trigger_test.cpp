// The push trigger: which events push with which texts, the progress debounce on a fake clock,
// and the bounded sending pool.
#include "gateway/push_trigger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <condition_variable>

#include "gateway/handler.h"
#include "protocol/events.h"
#include "support/fake_conn.h"
#include "support/fake_store.h"
#include "util/json.h"
#include "util/text.h"

namespace quarvel::gateway {
namespace {

using protocol::EventPtr;
using protocol::MakeEvent;

// Records every notification; optionally holds each send until released.
class recordingService final : public push::Service {
 public:
  // Records the request before waiting on hold_, so WaitSent can see a push whose send is still
  // blocked. The context is ignored, so the send timeout does not end a hold.
  util::Status SendNotification(const util::ContextPtr&,
                                const push::NotificationRequest& req) override {
    std::unique_lock lk(mu_);
    sent_.push_back(req);
    cv_.notify_all();
    cv_.wait(lk, [&] { return !hold_; });
    return util::Ok();
  }
  // Returns a copy, so a test can walk through it while workers go on appending.
  std::vector<push::NotificationRequest> Sent() {
    std::lock_guard lk(mu_);
    return sent_;
  }
  // Switching the hold off wakes every blocked sender at once, since they all wait on the same
  // flag.
  void Hold(bool on) {
    std::lock_guard lk(mu_);
    hold_ = on;
    cv_.notify_all();
  }
  // Gives up after 10 s without reporting it; the checks that follow in the test have to notice.
  void WaitSent(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(10), [&] { return sent_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<push::NotificationRequest> sent_;
  bool hold_ = false;
};

// The helpers below fill in just the fields decidePush reads. The session a push belongs to is
// passed to the trigger separately, not taken from the event.
EventPtr logEvent(std::string stream, std::string msg) {
  protocol::LogEvent e;
  e.Base = protocol::NewBaseEvent("log", "s");
  e.Stream = std::move(stream);
  e.Message = std::move(msg);
  return MakeEvent(std::move(e));
}
EventPtr stateEvent(std::string state, std::string msg = "", std::string step = "") {
  protocol::AgentStateEvent e;
  e.Base = protocol::NewBaseEvent("agent_state", "s");
  e.State = std::move(state);
  e.Message = std::move(msg);
  e.Step = std::move(step);
  return MakeEvent(std::move(e));
}
EventPtr stepEvent(std::string msg, std::string target = "") {
  protocol::StepUpdateEvent e;
  e.Base = protocol::NewBaseEvent("step_update", "s");
  e.Message = std::move(msg);
  e.Target = std::move(target);
  return MakeEvent(std::move(e));
}
// kind is the event's own field and blocking the one in its meta, so a case can set either and
// check which one wins.
EventPtr interactionEvent(std::string kind, std::string msg, std::string blocking = "") {
  protocol::InteractionRequestEvent e;
  e.Base = protocol::NewBaseEvent("interaction_request", "s");
  e.Base.Meta.BlockingKind = std::move(blocking);
  e.Kind = std::move(kind);
  e.Message = std::move(msg);
  return MakeEvent(std::move(e));
}
// A prompt takes its blocking kind from the meta alone.
EventPtr promptEvent(std::string msg, std::string blocking) {
  protocol::PromptRequestEvent e;
  e.Base = protocol::NewBaseEvent("prompt_request", "s");
  e.Base.Meta.BlockingKind = std::move(blocking);
  e.Message = std::move(msg);
  return MakeEvent(std::move(e));
}
EventPtr errorEvent(std::string msg) {
  protocol::ErrorEvent e;
  e.Base = protocol::NewBaseEvent("error", "s");
  e.Message = std::move(msg);
  return MakeEvent(std::move(e));
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Checks the decision by itself, without threads, store or clock. The cases cover both sides of
// the 200-character limit, the quiet states, the default texts and the blocking kinds that replace
// or cancel a push.
TEST(PushDecision, EventsAndTheirTexts) {
  struct Case {
    std::string name;
    EventPtr event;
    bool push;
    // Left out in the cases that push nothing; the loop skips the comparison for those.
    pushDecision want{};
  } cases[] = {
      {"long reply", logEvent("assistant_reply", "  " + repeat("长", 250)), true,
       {"log", "AI 回复", repeat("长", 200) + "...", "", true}},
      {"reply of 200", logEvent("markdown", repeat("a", 200)), true,
       {"log", "AI 回复", repeat("a", 200), "", true}},
      {"blank reply", logEvent("assistant_reply", "   "), false},
      {"other stream", logEvent("stdout", "hi"), false},
      {"thinking", stateEvent("thinking"), true,
       {"agent_state", "AI 助手运行中", "正在处理中...", "", true}},
      {"state step", stateEvent("RUNNING_TOOL", "", "Bash"), true,
       {"agent_state", "AI 助手运行中", "Bash", "", true}},
      {"idle", stateEvent(" idle "), false},
      {"wait input", stateEvent("WAIT_INPUT", "x"), false},
      {"blank state", stateEvent(" "), false},
      {"step target", stepEvent("", "main.go"), true,
       {"step_update", "执行工具", "正在执行: main.go", "", true}},
      {"step bare", stepEvent(""), true, {"step_update", "执行工具", "正在执行工具...", "", true}},
      {"review", interactionEvent("review", "look"), true,
       {"interaction_request", "Quarvel", "AI 助手需要你处理代码审核", "review", false}},
      {"interaction default", interactionEvent("", "", "other"), true,
       {"interaction_request", "Quarvel", "Claude 需要你审核代码变更", "other", false}},
      {"interaction by meta", interactionEvent("", "q", "plan"), true,
       {"interaction_request", "Quarvel", "AI 助手需要你完成计划选择", "plan", false}},
      {"prompt ready", promptEvent("Allow?", "ready"), false},
      {"prompt permission", promptEvent("Allow Bash?", "permission"), true,
       {"prompt_request", "Quarvel", "AI 助手需要你确认权限", "permission", false}},
      {"prompt reply", promptEvent("", "reply"), true,
       {"prompt_request", "Quarvel", "AI 助手正在等待你的回复", "reply", false}},
      {"prompt plain", promptEvent("", ""), true,
       {"prompt_request", "Quarvel", "Claude 需要你的授权确认", "", false}},
      {"error", errorEvent(""), true, {"error", "错误", "发生了一个错误", "", false}},
      {"other", MakeEvent(protocol::NewBaseEvent("session_updated", "s")), false},
  };
  for (const auto& c : cases) {
    auto d = decidePush(*c.event);
    // Must stop the test on a mismatch, since the lines below dereference the decision.
    ASSERT_EQ(d.has_value(), c.push) << c.name;
    if (!d) continue;
    EXPECT_EQ(d->EventType, c.want.EventType) << c.name;
    EXPECT_EQ(d->Title, c.want.Title) << c.name;
    EXPECT_EQ(d->Body, c.want.Body) << c.name;
    EXPECT_EQ(d->BlockingKind, c.want.BlockingKind) << c.name;
    EXPECT_EQ(d->Progress, c.want.Progress) << c.name;
  }
}

// Gives each test its own store, service and fake clock. The notifier is a local of the test body,
// so its workers are joined before the members they use are destroyed.
class PushTriggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only session "s" gets a token; a push for another session ends at the lookup.
    ASSERT_TRUE(store->SavePushToken(util::Background(), "s", "tok-1", "ios"));
  }
  std::unique_ptr<PushNotifier> make(size_t workers = 4, size_t capacity = 256) {
    PushNotifierOptions o;
    o.Workers = workers;
    o.QueueCapacity = capacity;
    o.Clock = &clock;
    return std::make_unique<PushNotifier>(
        service, store, [this](std::string_view) { return active.load(); }, o);
  }
  void fire(PushNotifier& n, const EventPtr& e, const std::string& session = "s") {
    n.sendPushNotificationIfNeeded(util::Background(), session, e);
  }

  // Moves only through Advance, so the debounce gaps are exact and need no sleeping.
  util::FakeClock clock;
  std::shared_ptr<recordingService> service = std::make_shared<recordingService>();
  std::shared_ptr<testing::FakeStore> store = std::make_shared<testing::FakeStore>();
  std::atomic<bool> active{false};
};

// The events come at 0, 10 and 30 s. The second is 10 s after the first and is held back; the
// third is exactly 30 s after it and passes. It also shows that a suppressed event does not
// restart the interval: counted from the second, the third would be only 20 s later.
TEST_F(PushTriggerTest, ProgressIsDebouncedPerSessionWhileNobodyWatches) {
  auto n = make();
  fire(*n, stepEvent("one"));
  clock.Advance(std::chrono::seconds(10));
  fire(*n, stepEvent("two"));
  clock.Advance(std::chrono::seconds(20));  // 30 s after the first
  fire(*n, stepEvent("three"));
  // Sending happens on worker threads, so what was sent can be read only after the pool has run
  // dry.
  ASSERT_TRUE(n->WaitIdle(std::chrono::seconds(10)));
  auto sent = service->Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Body, "one");
  EXPECT_EQ(sent[1].Body, "three");
  EXPECT_EQ(sent[0].Token, "tok-1");
  EXPECT_EQ(sent[0].Platform, "ios");
  // Compares the whole map, so an extra or missing key fails as well. A progress push keeps its
  // event type as "type" and still carries an empty blockingKind.
  EXPECT_EQ(sent[0].Data, (std::map<std::string, std::string>{{"blockingKind", ""},
                                                              {"eventType", "step_update"},
                                                              {"sessionId", "s"},
                                                              {"type", "step_update"}}));
}

TEST_F(PushTriggerTest, AnActivePhoneStopsProgressButNotPrompts) {
  auto n = make();
  active = true;
  fire(*n, stepEvent("while watched"));
  // Not progress, so neither the connection check nor the debounce applies.
  fire(*n, errorEvent("boom"));
  fire(*n, interactionEvent("review", "look"));
  ASSERT_TRUE(n->WaitIdle(std::chrono::seconds(10)));
  // The dropped progress push recorded no debounce time: the next one goes out at once.
  active = false;
  fire(*n, stepEvent("after"));
  ASSERT_TRUE(n->WaitIdle(std::chrono::seconds(10)));
  auto sent = service->Sent();
  // The error, the review and the last step; the step fired while the phone was active is missing.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].Title, "错误");
  EXPECT_EQ(sent[1].Body, "AI 助手需要你处理代码审核");
  // An interaction is sent as "action_needed" rather than under its own event type.
  EXPECT_EQ(sent[1].Data.at("type"), "action_needed");
  EXPECT_EQ(sent[1].Data.at("blockingKind"), "review");
  EXPECT_EQ(sent[2].Body, "after");
}

TEST_F(PushTriggerTest, NothingWithoutServiceStoreOrToken) {
  PushNotifier noService(nullptr, store, nullptr);
  noService.sendPushNotificationIfNeeded(util::Background(), "s", errorEvent("x"));
  PushNotifier noStore(service, nullptr, nullptr);
  noStore.sendPushNotificationIfNeeded(util::Background(), "s", errorEvent("x"));
  // The trigger returns before enqueue when the service or store is missing, so no worker was ever
  // started.
  EXPECT_EQ(noService.ThreadCount() + noStore.ThreadCount(), 0u);
  auto n = make();
  fire(*n, errorEvent("x"), "no-token");
  // Lets the first push finish its lookup, so that the failure set next is met by the second push
  // and not by this one.
  ASSERT_TRUE(n->WaitIdle(std::chrono::seconds(10)));
  store->FailNext("GetPushToken", util::Errorf("disk gone"));
  fire(*n, errorEvent("x"));
  ASSERT_TRUE(n->WaitIdle(std::chrono::seconds(10)));
  EXPECT_TRUE(service->Sent().empty());
}

// Uses errors because they skip the debounce and cannot push one another out: once the queue is
// full, each newcomer is the one dropped.
TEST_F(PushTriggerTest, BurstStaysOnABoundedPoolAndNeverBlocks) {
  auto n = make(4, 256);
  service->Hold(true);  // every send waits: the queue fills up
  // Finishes although no send can complete, which shows that firing does not wait for the service.
  for (int i = 0; i < 5000; ++i) fire(*n, errorEvent("e" + std::to_string(i)));
  // Four recorded sends mean that four workers are each stuck in one.
  service->WaitSent(4);
  EXPECT_LE(n->ThreadCount(), 4u);
  // At most the 256 waiting and the 4 running pushes are kept (a worker that took its push late
  // leaves a few more to the drop).
  EXPECT_GE(n->Dropped(), 5000u - 256u - 4u);
  service->Hold(false);
  ASSERT_TRUE(n->WaitIdle(std::chrono::seconds(20)));
  // Sent and dropped together make up the 5000, so no push is lost without being counted.
  EXPECT_EQ(service->Sent().size(), 5000u - n->Dropped());
}

// With one worker and two places, the queue goes from progress, queued to queued, needs you; the
// last error then finds no progress push to displace. That makes two drops: the progress push and
// the last error.
TEST_F(PushTriggerTest, AFullQueueDropsProgressFirst) {
  auto n = make(1, 2);
  service->Hold(true);
  fire(*n, errorEvent("running"));
  // Makes sure the first push has left the queue; otherwise it would take up one of the two places
  // and shift every later step.
  service->WaitSent(1);
  fire(*n, stepEvent("progress"));
  fire(*n, errorEvent("queued"));
  fire(*n, promptEvent("needs you", ""));  // takes the progress push's place
  fire(*n, errorEvent("no room"));         // dropped: nothing left to make room
  service->Hold(false);
  ASSERT_TRUE(n->WaitIdle(std::chrono::seconds(10)));
  std::vector<std::string> bodies;
  for (const auto& s : service->Sent()) bodies.push_back(s.Body);
  // The order is fixed because a single worker takes from the front and a replacing push joins at
  // the back, not in the slot it freed.
  EXPECT_EQ(bodies, (std::vector<std::string>{"running", "queued", "needs you"}));
  EXPECT_EQ(n->Dropped(), 2u);
}

// ---- register_push_token

// One connection served on its own thread; the answers are read from what it wrote.
class tokenConn {
 public:
  // The connection is prepared before the thread starts to serve it.
  explicit tokenConn(std::shared_ptr<data::Store> store) : handler_(NewHandler("tok", store)) {
    conn_.HoldOpen();
    thread_ = std::thread([this] { handler_->ServeClientConn(util::Background(), conn_); });
  }
  ~tokenConn() {
    (void)conn_.Close();
    // The serving thread uses handler_ and conn_, so it has to end before the handler is closed
    // and the members go away.
    thread_.join();
    handler_->Close();
  }
  // The next written event of that type ({} after 10 s).
  boost::json::object Next(std::string_view type) {
    // Events of other types are read past for good; a later call does not see them again.
    for (;;) {
      if (!conn_.WaitForWrites(seen_ + 1)) return {};
      auto v = util::json::Parse(conn_.WrittenAt(seen_++));
      if (!v || !v->is_object()) continue;
      const auto* t = v->as_object().if_contains("type");
      if (t && t->is_string() && t->as_string() == type) return v->as_object();
    }
  }
  // Sends the request, then a ping: the first error before the pong, or {} when none came.
  boost::json::object Answer(const std::string& request) {
    // A successful registration is expected to write no error, so the ping marks the end: once its
    // pong arrives, the request has had its chance to fail.
    conn_.Push(request);
    conn_.Push(R"({"action":"ping"})");
    boost::json::object error;
    for (;;) {
      if (!conn_.WaitForWrites(seen_ + 1)) return error;
      auto v = util::json::Parse(conn_.WrittenAt(seen_++));
      if (!v || !v->is_object()) continue;
      const auto& o = v->as_object();
      const auto* t = o.if_contains("type");
      if (!t || !t->is_string()) continue;
      if (t->as_string() == "pong") return error;
      // Keeps the first error only; later ones before the pong are ignored.
      if (t->as_string() == "error" && error.empty()) error = o;
    }
  }
  // Does not wait for an answer; follow it with Next when the reply itself is needed.
  void Send(const std::string& m) { conn_.Push(m); }

 private:
  std::shared_ptr<Handler> handler_;
  testing::FakeClientConn conn_;
  std::thread thread_;
  // Index of the next unread write, shared by Next and Answer, so each message is handed out at
  // most once.
  size_t seen_ = 0;
};

// The marker keeps an absent or non-string field apart from one that is present but empty.
std::string text(const boost::json::object& o, const char* key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : "<missing>";
}

// Works through one connection and one store in a fixed order: the table leaves token t2 for s9,
// the failed save must not change it, and a session is created only at the end.
TEST(RegisterPushToken, EveryAnswer) {
  {
    // Has its own block, so this connection is shut down before the next one is opened.
    tokenConn noStore(nullptr);
    auto e = noStore.Answer(R"({"action":"register_push_token","sessionId":"s9","token":"t"})");
    EXPECT_EQ(text(e, "msg"), "session store unavailable");
    EXPECT_EQ(text(e, "sessionId"), "s9");
  }
  auto store = std::make_shared<testing::FakeStore>();
  tokenConn c(store);
  (void)c.Next("session_list_result");
  // The cases build on one another: the last one overwrites the token saved by the one before.
  struct Case {
    std::string name, request, wantMsg, wantSession;  // wantMsg empty: no error
  } cases[] = {
      {"no session", R"({"action":"register_push_token","token":"t"})", "sessionId is required",
       ""},
      {"blank token", R"({"action":"register_push_token","sessionId":"s9","token":"  "})",
       "token is required", "s9"},
      {"saved", R"({"action":"register_push_token","sessionId":" s9 ","token":" t1 "})", "", ""},
      {"replaced",
       R"({"action":"register_push_token","sessionId":"s9","token":"t2","platform":" android "})",
       "", ""},
  };
  for (const auto& k : cases) {
    auto e = c.Answer(k.request);
    if (k.wantMsg.empty()) {
      EXPECT_TRUE(e.empty()) << k.name << ": " << boost::json::serialize(e);
      continue;
    }
    EXPECT_EQ(text(e, "msg"), k.wantMsg) << k.name;
    std::string sid = text(e, "sessionId");
    // An error without a sessionId and one with an empty sessionId both count as naming no
    // session.
    if (sid == "<missing>") sid.clear();
    EXPECT_EQ(sid, k.wantSession) << k.name;
  }
  auto token = store->GetPushToken(util::Background(), "s9");
  ASSERT_TRUE(token);
  // Token and platform come from the last case, with the blanks around " android " removed.
  EXPECT_EQ(token->Token, "t2");
  EXPECT_EQ(token->Platform, "android");

  store->FailNext("SavePushToken", util::Errorf("disk full"));
  auto e = c.Answer(R"({"action":"register_push_token","sessionId":"s9","token":"t3"})");
  EXPECT_EQ(text(e, "msg"), "failed to save push token");
  EXPECT_EQ(text(e, "sessionId"), "s9");
  // The failed save must leave the earlier token in place.
  EXPECT_EQ(store->GetPushToken(util::Background(), "s9")->Token, "t2");

  // A blank session id takes the connection's selected session.
  c.Send(R"({"action":"session_create","title":"t"})");
  // Read with Next because the id of the new session is needed below; Answer would skip this
  // event.
  auto created = c.Next("session_created");
  const std::string id = text(created.at("summary").as_object(), "id");
  // The same kind of request failed in the table with "sessionId is required", as no session had
  // been created on the connection by then.
  e = c.Answer(R"({"action":"register_push_token","token":"t4"})");
  EXPECT_TRUE(e.empty()) << boost::json::serialize(e);
  auto got = store->GetPushToken(util::Background(), id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Token, "t4");
  // The platform stored when the request names none.
  EXPECT_EQ(got->Platform, "ios");
}

}  // namespace
}  // namespace quarvel::gateway
