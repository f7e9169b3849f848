// Session resume over fake connections sharing one Handler: what is replayed by cursor, the
// order of the answer, permission prompts that still wait, the runtime metadata the phone still
// knows, and the refusals.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gateway/dispatch.h"
#include "gateway/handler.h"
#include "gateway/session_service.h"
#include "gateway/test_services.h"
#include "session/fake_runner_test_util.h"
#include "support/fake_conn.h"
#include "support/fake_store.h"
#include "support/session_rows.h"
#include "util/json.h"

namespace quarvel::gateway {
namespace {

using Json = boost::json::object;
using quarvel::testing::FakeClientConn;
using quarvel::testing::FakeStore;
using quarvel::testing::PutSessionWithRows;

std::string field(const Json& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return "<missing>";
  return it->value().is_string() ? std::string(it->value().as_string())
                                 : boost::json::serialize(it->value());
}

std::vector<std::string> types(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(field(e, "type"));
  return out;
}

// One phone's connection to a shared Handler, served on its own thread.
class Phone {
 public:
  explicit Phone(Handler& h, bool greetingHasList = true) : h_(h) {
    conn_.HoldOpen();
    thread_ = std::thread([this] { h_.ServeClientConn(util::Background(), conn_); });
    if (greetingHasList) {
      (void)Until("session_list_result");
    } else {
      (void)Until("agent_state");
    }
  }
  ~Phone() { Leave(); }
  // Disconnects and waits until the server has finished with the connection.
  void Leave() {
    if (!thread_.joinable()) return;
    (void)conn_.Close();
    thread_.join();
  }
  void Send(const std::string& message) { conn_.Push(message); }
  // Every event written from now up to and including the first of that type.
  std::vector<Json> Until(std::string_view type) {
    std::vector<Json> out;
    for (;;) {
      if (!conn_.WaitForWrites(seen_ + 1)) {
        ADD_FAILURE() << "no " << type;
        return out;
      }
      auto v = util::json::Parse(conn_.Written()[seen_++]);
      out.push_back(v && v->is_object() ? v->get_object() : Json{});
      if (field(out.back(), "type") == type) return out;
    }
  }
  Json Next(std::string_view type) {
    auto got = Until(type);
    return got.empty() ? Json{} : got.back();
  }
  // What the requests sent so far answered: everything up to the answer of a ping sent now.
  std::vector<Json> Flush() {
    Send(R"({"action":"ping","pingId":"flush"})");
    auto out = Until("pong");
    if (!out.empty()) out.pop_back();
    return out;
  }
  // The thread that serves the connection: the dispatcher's loop.
  std::thread::id LoopThread() const { return thread_.get_id(); }
  std::vector<Json> Resume(const std::string& fields) {
    Send(R"({"action":"session_resume")" + fields + "}");
    return Until("session_resume_result");
  }

 private:
  Handler& h_;
  FakeClientConn conn_;
  std::thread thread_;
  size_t seen_ = 0;
};

std::vector<int64_t> logCursors(const std::vector<Json>& events) {
  std::vector<int64_t> out;
  for (const auto& e : events) {
    if (field(e, "type") == "log") out.push_back(e.at("eventCursor").as_int64());
  }
  return out;
}

std::vector<int64_t> cursorRange(int64_t first, int64_t last) {
  std::vector<int64_t> out;
  for (int64_t c = first; c <= last; ++c) out.push_back(c);
  return out;
}

// The replay starts after the larger of the phone's cursor and the persisted one, and the answer
// of a session without a running agent has no recovery state and does not reattach.
TEST(SessionResume, ReplaysFromTheLargerOfLastSeenAndPersistedCursor) {
  auto store = std::make_shared<FakeStore>();
  auto h = NewHandler("tok", store);
  const std::string id = PutSessionWithRows(*store, 2);
  RuntimeSessionPtr rt = h->runtimeSessions().Ensure(id);
  for (int i = 1; i <= 60; ++i) {
    (void)rt->Live().appendPending(fakes::LogEvent(id, "event " + std::to_string(i)));
  }
  struct Case {
    int64_t lastSeen, persisted;
    std::vector<int64_t> replayed;
  };
  const std::vector<Case> cases = {
      {40, 35, cursorRange(41, 60)},
      {40, 50, cursorRange(51, 60)},
      {0, 0, cursorRange(1, 60)},
      {-3, 0, cursorRange(1, 60)},
      {60, 0, {}},
      {75, 10, {}},
  };
  Phone p(*h);
  for (const auto& c : cases) {
    rt->Live().markPersisted(c.persisted);
    auto events = p.Resume(",\"sessionId\":\"" + id +
                           "\",\"lastSeenEventCursor\":" + std::to_string(c.lastSeen));
    const std::string name =
        "lastSeen " + std::to_string(c.lastSeen) + " persisted " + std::to_string(c.persisted);
    EXPECT_EQ(logCursors(events), c.replayed) << name;
    ASSERT_FALSE(events.empty()) << name;
    const Json& result = events.back();
    EXPECT_EQ(field(result, "sessionId"), id) << name;
    EXPECT_EQ(field(result, "latestCursor"), "60") << name;
    EXPECT_EQ(field(result, "replayedCount"),
              c.replayed.empty() ? "<missing>" : std::to_string(c.replayed.size()))
        << name;
    EXPECT_EQ(field(result, "runtimeAlive"), "false") << name;
    EXPECT_EQ(field(result, "reattaching"), "<missing>") << name;
    EXPECT_EQ(field(result, "msg"), "session resumed") << name;
    // History first, the replay, then the task snapshot; never a session_state.
    std::vector<std::string> want = {"session_history"};
    want.insert(want.end(), c.replayed.size(), "log");
    want.push_back("task_snapshot");
    want.push_back("session_resume_result");
    EXPECT_EQ(types(events), want) << name;
    EXPECT_EQ(field(events[0], "runtimeAlive"), "<missing>") << name;  // false
  }
  // The resume switched the phone to the session.
  p.Send(R"({"action":"ping"})");
  EXPECT_EQ(field(p.Next("pong"), "sessionId"), id);
  h->Close();
}

// A reply the agent gives after the history was read, and that is saved before the resume is
// applied: the replay starts after what the history holds, so the phone gets that reply once,
// in the replay, although the store holds it by then.
TEST(SessionResume, ReplyGivenAndSavedAfterTheHistoryReadIsReplayed) {
  auto store = std::make_shared<FakeStore>();
  auto h = NewHandler("tok", store);
  const std::string id = PutSessionWithRows(*store, 2);
  EventFunc agent = h->runtimeEventSinkForSession(id, nullptr);
  RuntimeSessionPtr rt = h->runtimeSessions().Get(id);
  ASSERT_TRUE(rt);
  auto saved = [&](const std::string& text) {
    return fakes::Eventually([&] {
      auto rec = store->GetSession(util::Background(), id);
      if (!rec) return false;
      const auto& rows = rec->Projection.LogEntries;
      return std::any_of(rows.begin(), rows.end(),
                         [&](const auto& r) { return r.Message.find(text) != std::string::npos; });
    });
  };
  agent(fakes::LogEvent(id, "reply one", "claude/assistant"));
  ASSERT_TRUE(saved("reply one"));
  const int64_t seen = rt->Live().latestCursor();

  Phone p(*h);
  // The phone's next request holds the dispatcher's loop, so the resume's result waits, until
  // the history was read and the agent's next reply is saved.
  // The history is read only once the loop is inside that next request: read earlier, the
  // resume's result could reach the loop before the request does, and the reply would come
  // after the result instead of between the read and the result.
  std::atomic<bool> historyRead{false}, replied{false}, loopHeld{false};
  store->OnCall([&, loop = p.LoopThread()](const std::string& method) {
    if (method == "GetSessionHistoryWindow") {
      historyRead.store(true);
      if (std::this_thread::get_id() != loop) {
        EXPECT_TRUE(fakes::Eventually([&] { return loopHeld.load(); }));
      }
    }
    if (method != "GetMemoryCatalogSnapshot" || std::this_thread::get_id() != loop ||
        replied.exchange(true)) {
      return;
    }
    loopHeld.store(true);
    EXPECT_TRUE(fakes::Eventually([&] { return historyRead.load(); }));
    agent(fakes::LogEvent(id, "reply two", "claude/assistant"));
    EXPECT_TRUE(saved("reply two"));
  });
  p.Send(R"({"action":"session_resume","sessionId":")" + id + R"(","lastSeenEventCursor":)" +
         std::to_string(seen) + "}");
  p.Send(R"({"action":"memory_list"})");
  auto events = p.Until("session_resume_result");
  ASSERT_TRUE(replied.load());
  size_t history = events.size();
  for (size_t i = 0; i < events.size(); ++i) {
    if (field(events[i], "type") == "session_history") history = i;
  }
  ASSERT_LT(history, events.size());
  std::vector<std::string> shownRows;
  for (const auto& row : events[history].at("logEntries").as_array()) {
    shownRows.push_back(field(row.as_object(), "message"));
  }
  EXPECT_EQ(std::count(shownRows.begin(), shownRows.end(), "reply one"), 1);
  EXPECT_EQ(std::count(shownRows.begin(), shownRows.end(), "reply two"), 0);
  std::vector<std::string> replayed;
  for (size_t i = history + 1; i < events.size(); ++i) {
    if (field(events[i], "type") == "log") replayed.push_back(field(events[i], "msg"));
  }
  EXPECT_EQ(replayed, std::vector<std::string>{"reply two"});
  h->Close();
}

HandlerOptions scriptedService(std::shared_ptr<fakes::FakeRuntimeService>& out,
                               const std::string& id) {
  HandlerOptions opts;
  opts.NewService = [&out, id](const std::string& sid) -> RuntimeServicePtr {
    auto svc = std::make_shared<fakes::FakeRuntimeService>(sid);
    if (sid != id) return svc;
    svc->SetUsage({{1200, 200000}, true});
    RuntimeSlotSnapshot slot;
    slot.ActiveSession = id;
    slot.ActiveMeta.Engine = "claude";
    slot.ActiveMeta.Command = "claude";
    svc->SetSlot(slot);
    data::ControllerSnapshot c;
    c.SessionID = id;
    c.State = "RUNNING";
    svc->SetController(c);
    svc->SetRunning(true);
    out = svc;
    return svc;
  };
  return opts;
}

// A session whose agent still runs: the recovery state comes first, the usage after the
// history, the replay, the restored state and the task snapshot each with their status, and the
// phone reattaches. The runtime metadata the phone still knows wins and is saved at once over
// the whole stored timeline.
TEST(SessionResume, RunningSessionAnswerOrderAndTheClientsRuntimeMetadata) {
  auto store = std::make_shared<FakeStore>();
  const std::string id = PutSessionWithRows(*store, 3);
  std::shared_ptr<fakes::FakeRuntimeService> svc;
  auto h = NewHandler("tok", store, scriptedService(svc, id));
  RuntimeSessionPtr rt = h->runtimeSessions().Ensure(id);
  for (int i = 1; i <= 4; ++i) {
    (void)rt->Live().appendPending(fakes::LogEvent(id, "missed " + std::to_string(i)));
  }
  Phone p(*h);
  auto events = p.Resume(",\"sessionId\":\"" + id +
                         "\",\"lastSeenEventCursor\":2,\"lastKnownRuntimeState\":\"RUNNING\","
                         "\"permissionMode\":\"plan\",\"cwd\":\"/elsewhere\"");
  // Each state and snapshot may be followed by its status, and a save's hint may come at any
  // time; the rest comes in this order. The stored record shows no state to restore.
  std::vector<Json> shown;
  for (const auto& e : events) {
    if (field(e, "type") != "ai_status" && field(e, "type") != "session_updated") {
      shown.push_back(e);
    }
  }
  EXPECT_EQ(types(shown),
            (std::vector<std::string>{"agent_state", "session_history", "context_window_usage",
                                      "log", "log", "task_snapshot", "session_resume_result"}));
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(field(shown[0], "state"), "RECOVERING");
  EXPECT_EQ(field(shown[0], "msg"), "恢复执行中");
  EXPECT_EQ(logCursors(events), (std::vector<int64_t>{3, 4}));
  const Json& result = events.back();
  EXPECT_EQ(field(result, "runtimeAlive"), "true");
  EXPECT_EQ(field(result, "reattaching"), "true");
  EXPECT_EQ(field(result, "replayedCount"), "2");
  EXPECT_EQ(field(result, "latestCursor"), "4");
  EXPECT_EQ(field(result, "runtimeState"), "RUNNING");  // the live controller's

  // The phone's permission mode reached the service and the store; the request's cwd is only
  // logged; the stored rows outside the window survive the save.
  EXPECT_EQ(svc->Synced().PermissionMode, "plan");
  EXPECT_NE(svc->Synced().CWD, "/elsewhere");
  ASSERT_TRUE(fakes::Eventually([&] {
    auto rec = store->GetSession(util::Background(), id);
    return rec && rec->Projection.Runtime.PermissionMode == "plan";
  }));
  auto rec = store->GetSession(util::Background(), id);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Projection.LogEntries.size(), 3u);
  h->Close();
}

// Who is resumed, and the refusals with their codes; a failed resume leaves the selection.
TEST(SessionResume, TargetsAndFailures) {
  auto store = std::make_shared<FakeStore>();
  auto h = NewHandler("tok", store);
  const std::string id = PutSessionWithRows(*store, 1);
  Phone p(*h);
  struct Case {
    std::string fields, sessionID, msg, code;
    std::function<void()> prepare;
  };
  const std::vector<Case> cases = {
      {R"(,"sessionId":"  ")", "<missing>", "session ID is required", "<missing>", nullptr},
      {"", "<missing>", "session ID is required", "<missing>", nullptr},
      {R"(,"sessionId":"nope")", "nope", "", "session_resume_failed", nullptr},
      {R"(,"sessionId":")" + id + R"(","lastSeenEventCursor":"x")", "<missing>",
       "invalid session_resume request: ", "<missing>", nullptr},
      {R"(,"sessionId":")" + id + R"(")", id, "disk failed", "session_resume_failed",
       [&] { store->FailNext("GetSessionHistoryWindow", util::Error("disk failed")); }},
      {R"(,"sessionId":")" + id + R"(")", id,
       "session history window store unavailable for session " + id, "session_resume_failed",
       [&] { store->Withhold<data::SessionHistoryWindowStore>(); }},
  };
  for (const auto& c : cases) {
    if (c.prepare) c.prepare();
    p.Send(R"({"action":"session_resume")" + c.fields + "}");
    auto answer = p.Until("error");
    ASSERT_EQ(types(answer), std::vector<std::string>{"error"}) << c.fields;
    EXPECT_TRUE(field(answer[0], "msg").starts_with(c.msg)) << c.fields << field(answer[0], "msg");
    EXPECT_EQ(field(answer[0], "code"), c.code) << c.fields;
    EXPECT_EQ(field(answer[0], "sessionId"), c.sessionID) << c.fields;
  }
  store->Offer<data::SessionHistoryWindowStore>();
  p.Send(R"({"action":"ping"})");
  EXPECT_EQ(field(p.Next("pong"), "sessionId"), "");

  // Without a session id the selected session is resumed.
  (void)p.Resume(R"(,"sessionId":")" + id + R"(")");
  auto again = p.Resume("");
  EXPECT_EQ(field(again.back(), "sessionId"), id);
  h->Close();

  auto noStore = NewHandler("tok", nullptr);
  Phone q(*noStore, false);
  q.Send(R"({"action":"session_resume","sessionId":" s1 "})");
  auto err = q.Next("error");
  EXPECT_EQ(field(err, "msg"), "session store unavailable");
  EXPECT_EQ(field(err, "code"), "session_resume_failed");
  EXPECT_EQ(field(err, "sessionId"), "s1");
  noStore->Close();
}

// A second resume of the same session while the first still reads is refused, the connection
// keeps serving, and a load asked for meanwhile makes the resume's result stale.
TEST(SessionResume, RefusedWhileRunningAndStaleAfterALaterLoad) {
  auto store = std::make_shared<FakeStore>();
  auto h = NewHandler("tok", store);
  const std::string a = PutSessionWithRows(*store, 1);
  const std::string b = PutSessionWithRows(*store, 1);
  std::mutex mu;
  std::condition_variable cv;
  bool holding = false, release = false;
  int windowReads = 0;
  store->OnCall([&](const std::string& method) {
    if (method != "GetSessionHistoryWindow") return;
    std::unique_lock lk(mu);
    if (++windowReads != 1) return;  // only the first read is held
    holding = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  });
  fakes::LogCapture logs;
  Phone p(*h);
  p.Send(R"({"action":"session_resume","sessionId":")" + a + R"("})");
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return holding; }));
  }
  p.Send(R"({"action":"session_resume","sessionId":")" + a + R"("})");
  auto refused = p.Flush();
  ASSERT_EQ(types(refused), std::vector<std::string>{"error"});
  EXPECT_EQ(field(refused[0], "msg"), "session resume is already running for this connection");
  EXPECT_EQ(field(refused[0], "code"), "session_resume_failed");
  EXPECT_EQ(field(refused[0], "sessionId"), a);

  p.Send(R"({"action":"session_load","sessionId":")" + b + R"("})");
  auto loaded = p.Until("session_state");
  EXPECT_EQ(field(loaded.back(), "msg"), "history loaded");
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(fakes::Eventually([&] {
    return logs.Count({"ignore stale session_resume result: connectionID=conn-",
                       "requestedSessionID=" + a, "sequence=1 latestSequence=2"}) == 1;
  }));
  for (const auto& e : p.Flush()) {
    EXPECT_NE(field(e, "type"), "session_resume_result");
  }
  p.Send(R"({"action":"ping"})");
  EXPECT_EQ(field(p.Next("pong"), "sessionId"), b);
  h->Close();
}

// Agents on scripted runners through the real session service.
struct RunnerLog {
  std::mutex mu;
  std::vector<std::shared_ptr<session::fake::FullFakeRunner>> made;
  std::shared_ptr<session::fake::FullFakeRunner> last() {
    std::lock_guard lk(mu);
    return made.empty() ? nullptr : made.back();
  }
};

HandlerOptions scriptedAgents(const std::shared_ptr<RunnerLog>& runners) {
  session::Dependencies deps;
  deps.NewPtyRunner = [weak = std::weak_ptr<RunnerLog>(runners)] {
    auto r = std::make_shared<session::fake::FullFakeRunner>();
    r->acceptsInput = true;
    if (auto log = weak.lock()) {
      std::lock_guard lk(log->mu);
      log->made.push_back(r);
    }
    return r;
  };
  HandlerOptions o;
  o.NewService = NewSessionServiceFactory(deps);
  return o;
}

protocol::EventPtr permissionPrompt(const std::string& id, const std::string& requestID) {
  auto e = protocol::NewPromptRequestEvent(id, "Allow Bash?", {"y", "n"});
  e.Base.Meta.BlockingKind = "permission";
  e.Base.Meta.PermissionRequestID = requestID;
  return protocol::MakeEvent(std::move(e));
}

// A permission prompt the agent still waits on reaches the resuming phone once: in the replay,
// else from the ring, else rebuilt from the live state.
TEST(SessionResume, WaitingPermissionPromptIsSentOnce) {
  auto runners = std::make_shared<RunnerLog>();
  auto store = std::make_shared<FakeStore>();
  auto h = NewHandler("tok", store, scriptedAgents(runners));
  const std::string id = PutSessionWithRows(*store, 1);
  int64_t promptCursor = 0;
  {
    Phone a(*h);
    a.Send(R"({"action":"exec","sessionId":")" + id + R"(","cmd":"claude","mode":"pty"})");
    ASSERT_TRUE(fakes::Eventually([&] { return runners->last() && runners->last()->Started(); }));
    runners->last()->SetPending("req-1");
    runners->last()->Emit(permissionPrompt(id, "req-1"));
    auto prompt = a.Next("prompt_request");
    promptCursor = prompt.at("eventCursor").as_int64();
  }  // the phone goes away while the agent waits
  auto agent = runners->last();
  RuntimeSessionPtr rt = h->runtimeSessions().Get(id);
  ASSERT_TRUE(rt);
  ASSERT_TRUE(fakes::Eventually([&] { return rt->Live().persistedCursor() >= promptCursor; }));
  const int64_t persisted = rt->Live().persistedCursor();

  struct Case {
    std::string name, pending;
    int64_t persisted;
    std::string wantCursor, wantMsg;  // of the one prompt; "" for no prompt
  };
  const std::vector<Case> cases = {
      {"persisted: from the ring", "req-1", persisted, std::to_string(promptCursor), "Allow Bash?"},
      {"after the cursor: replayed", "req-1", 0, std::to_string(promptCursor), "Allow Bash?"},
      {"not in the ring: rebuilt", "req-2", persisted, "<missing>", "当前操作需要你的授权"},
      {"nothing waits", "", persisted, "", ""},
  };
  Phone b(*h);
  for (const auto& c : cases) {
    agent->SetPending(c.pending);
    rt->Live().markPersisted(c.persisted);
    auto events = b.Resume(R"(,"sessionId":")" + id + R"(")");
    std::vector<Json> prompts;
    size_t at = 0, snapshot = 0;
    for (size_t i = 0; i < events.size(); ++i) {
      const std::string t = field(events[i], "type");
      if (t == "prompt_request") {
        prompts.push_back(events[i]);
        at = i;
      }
      if (t == "task_snapshot") snapshot = i;
    }
    if (c.wantCursor.empty()) {
      EXPECT_TRUE(prompts.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(prompts.size(), 1u) << c.name;
    EXPECT_EQ(field(prompts[0], "eventCursor"), c.wantCursor) << c.name;
    EXPECT_EQ(field(prompts[0], "msg"), c.wantMsg) << c.name;
    EXPECT_EQ(field(prompts[0], "permissionRequestId"), c.pending) << c.name;
    EXPECT_EQ(field(prompts[0], "blockingKind"), "permission") << c.name;
    EXPECT_LT(at, snapshot) << c.name;
    EXPECT_EQ(field(events.back(), "runtimeAlive"), "true") << c.name;
  }
  agent->Finish();
  h->Close();
}

// During a reply of a running agent, a phone that resumes is shown what the agent does now, as
// the phone that typed sees it: the state of the live controller and a task snapshot that keeps
// it, not the paused state that the stored timeline (and the live projection merged from it)
// still holds, nor a stored lifecycle handed to the running agent.
TEST(SessionResume, RunningReplyIsRestoredFromTheLiveAgent) {
  auto runners = std::make_shared<RunnerLog>();
  auto store = std::make_shared<FakeStore>();
  auto h = NewHandler("tok", store, scriptedAgents(runners));
  const std::string id = PutSessionWithRows(*store, 1);
  {
    // The session was paused before: its stored timeline says so.
    auto rec = store->GetSession(util::Background(), id);
    ASSERT_TRUE(rec);
    rec->Projection.Controller.State = "IDLE";
    rec->Projection.Controller.ResumeSession = "claude-1";
    rec->Projection.Runtime.ResumeSessionID = "claude-1";
    rec->Projection.Runtime.ClaudeLifecycle = "resumable";
    rec->Projection.Runtime.Command = "claude";
    store->Put(*rec);
  }
  Phone a(*h);
  a.Send(R"({"action":"exec","sessionId":")" + id + R"(","cmd":"claude","mode":"pty"})");
  ASSERT_TRUE(fakes::Eventually([&] { return runners->last() && runners->last()->Started(); }));
  auto agent = runners->last();
  agent->activeTurn = true;  // the agent works on a turn
  auto reply = protocol::NewLogEvent(id, "working on it", "stdout");
  reply.Base.Meta.Source = "claude/assistant";
  reply.Base.Meta.ResumeSessionID = "claude-1";
  reply.Base.Meta.ClaudeLifecycle = "active";
  agent->Emit(protocol::MakeEvent(std::move(reply)));
  (void)a.Next("log");
  RuntimeSessionPtr rt = h->runtimeSessions().Get(id);
  ASSERT_TRUE(rt);

  // What the typing phone's heartbeat says of the run.
  a.Send(R"({"action":"ping"})");
  const Json live = a.Next("task_snapshot");
  ASSERT_EQ(field(live, "runtimeAlive"), "true");

  Phone b(*h);
  for (int round = 0; round < 2; ++round) {
    auto events = b.Resume(R"(,"sessionId":")" + id + R"(")");
    const std::string name = "resume " + std::to_string(round + 1);
    std::vector<Json> states, snapshots;
    for (const auto& e : events) {
      if (field(e, "type") == "agent_state") states.push_back(e);
      if (field(e, "type") == "task_snapshot") snapshots.push_back(e);
    }
    ASSERT_FALSE(states.empty()) << name;
    EXPECT_EQ(field(states.back(), "state"), "THINKING") << name;
    EXPECT_EQ(field(states.back(), "msg"), "思考中") << name;
    EXPECT_EQ(field(events.back(), "runtimeState"), "THINKING") << name;
    ASSERT_EQ(snapshots.size(), 1u) << name;
    for (const char* key : {"state", "runtimeAlive", "claudeLifecycle", "resumeSessionId"}) {
      EXPECT_EQ(field(snapshots[0], key), field(live, key)) << name << " " << key;
    }
  }
  // The run is as it was: the typing phone's next heartbeat says the same.
  a.Send(R"({"action":"ping"})");
  const Json after = a.Next("task_snapshot");
  for (const char* key : {"state", "claudeLifecycle"}) {
    EXPECT_EQ(field(after, key), field(live, key)) << key;
  }
  agent->Finish();
  h->Close();
}

}  // namespace
}  // namespace quarvel::gateway
