// The exec, input, slash_command and skill_exec actions over a fake connection: real one-shot
// commands through the session runtime, and scripted agent runners for typed input.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "data/file_store.h"
#include "gateway/dispatch.h"
#include "gateway/dispatch_internal.h"
#include "gateway/handler.h"
#include "gateway/hooked_file_store_test_util.h"
#include "gateway/session_service.h"
#include "gateway/test_services.h"
#include "logx/logx.h"
#include "session/errors.h"
#include "session/fake_runner_test_util.h"
#include "support/fake_conn.h"
#include "support/fake_store.h"
#include "support/temp_dir.h"
#include "util/json.h"
#include "util/log_preview.h"
#include "util/quote.h"

namespace quarvel::gateway {
namespace {

using Json = boost::json::object;
using quarvel::testing::FakeClientConn;
using quarvel::testing::FakeStore;
using session::fake::FullFakeRunner;

std::string field(const Json& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : "";
}

// The agent runners the scripted sessions hand out, newest last.
struct RunnerLog {
  std::mutex mu;
  std::vector<std::shared_ptr<FullFakeRunner>> made;
  std::shared_ptr<FullFakeRunner> last() {
    std::lock_guard lk(mu);
    return made.empty() ? nullptr : made.back();
  }
  size_t count() {
    std::lock_guard lk(mu);
    return made.size();
  }
};

// One connection served on its own thread against a fake store (or the given one); one-shot
// commands run for real, agent (pty) runs on scripted runners.
class Client {
 public:
  explicit Client(std::shared_ptr<data::Store> store = nullptr)
      : fake_(store ? nullptr : std::make_shared<FakeStore>()),
        store_(store ? std::move(store) : fake_) {
    session::Dependencies deps;
    // Weak: the runners keep their run's sink, which leads back to the service and this factory.
    deps.NewPtyRunner = [weak = std::weak_ptr<RunnerLog>(runners_)] {
      auto r = std::make_shared<FullFakeRunner>();
      r->acceptsInput = true;
      if (auto log = weak.lock()) {
        std::lock_guard lk(log->mu);
        log->made.push_back(r);
      }
      return r;
    };
    HandlerOptions o;
    o.NewService = NewSessionServiceFactory(deps);
    handler_ = NewHandler("tok", store_, o);
    conn_.HoldOpen();
    thread_ = std::thread([this] { handler_->ServeClientConn(util::Background(), conn_); });
    auto created = store_->CreateSession(util::Background(), "t");
    EXPECT_TRUE(created);
    if (created) id = created->ID;
  }
  ~Client() {
    (void)conn_.Close();
    thread_.join();
    handler_->Close();
  }

  void Send(Json message) { conn_.Push(boost::json::serialize(message)); }
  // Every event written from now until the first one that satisfies done (included).
  std::vector<Json> Until(const std::function<bool(const Json&)>& done) {
    std::vector<Json> out;
    for (;;) {
      if (!conn_.WaitForWrites(seen_ + 1)) {
        ADD_FAILURE() << "no further event";
        return out;
      }
      auto v = util::json::Parse(conn_.Written()[seen_++]);
      out.push_back(v && v->is_object() ? v->get_object() : Json{});
      if (done(out.back())) return out;
    }
  }
  Json Next(std::string_view type) {
    auto got = Until([&](const Json& e) { return field(e, "type") == type; });
    return got.empty() ? Json{} : got.back();
  }
  // A ping's answer marks the end of what the requests before it sent.
  std::vector<Json> Flush() {
    Send({{"action", "ping"}, {"pingId", "flush"}});
    return Until([](const Json& e) { return field(e, "type") == "pong"; });
  }
  std::vector<data::SnapshotLogEntry> Rows() {
    auto rec = store_->GetSession(util::Background(), id);
    return rec ? rec->Projection.LogEntries : std::vector<data::SnapshotLogEntry>{};
  }
  std::vector<data::SnapshotLogEntry> UserRows() {
    std::vector<data::SnapshotLogEntry> out;
    for (auto& r : Rows()) {
      if (r.Kind == "user") out.push_back(r);
    }
    return out;
  }

  bool Running() {
    auto rt = handler_->runtimeSessions().Get(id);
    return rt && rt->Service()->IsRunning();
  }

  Handler& handler() { return *handler_; }
  FakeStore& store() { return *fake_; }
  std::thread::id loopThread() const { return thread_.get_id(); }

  std::string id;
  std::shared_ptr<RunnerLog> runners_ = std::make_shared<RunnerLog>();

 private:
  std::shared_ptr<FakeStore> fake_;
  std::shared_ptr<data::Store> store_;
  std::shared_ptr<Handler> handler_;
  FakeClientConn conn_;
  std::thread thread_;
  size_t seen_ = 0;
};

bool closedFinished(const Json& e) {
  return field(e, "type") == "session_state" && field(e, "state") == "closed";
}

TEST(ExecAction, RunsTheCommandOnceAndStoresItsRow) {
  Client c;
  c.Send({{"action", "exec"},
          {"sessionId", c.id},
          {"cmd", "printf 'a\\nb\\n'"},
          {"clientActionId", "act-1"}});
  auto events = c.Until(closedFinished);
  ASSERT_FALSE(events.empty());
  size_t ack = events.size();
  std::vector<std::string> logs;
  int64_t lastCursor = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    if (field(e, "type") == "client_action_ack") {
      ack = i;
      EXPECT_EQ(field(e, "clientActionId"), "act-1");
      EXPECT_FALSE(e.contains("duplicate"));
    }
    // Hints repeat the session's latest cursor; runtime events each take a new one.
    if (auto it = e.find("eventCursor"); it != e.end() && field(e, "type") != "session_updated") {
      EXPECT_GT(it->value().as_int64(), lastCursor) << field(e, "type");
      lastCursor = it->value().as_int64();
      EXPECT_LT(ack, i) << "runtime event before the acknowledgement";
    }
    if (field(e, "type") == "log") logs.push_back(field(e, "msg"));
  }
  ASSERT_LT(ack, events.size());
  EXPECT_NE(std::find(logs.begin(), logs.end(), "a"), logs.end());
  EXPECT_NE(std::find(logs.begin(), logs.end(), "b"), logs.end());
  auto idle = c.Next("agent_state");
  EXPECT_EQ(field(idle, "state"), "IDLE");

  ASSERT_TRUE(fakes::Eventually([&] { return c.Rows().size() > 1; }));
  auto users = c.UserRows();
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].Label, "命令");
  EXPECT_EQ(users[0].Message, "printf 'a\\nb\\n'");

  // The same action id again: acknowledged as a duplicate, nothing runs.
  c.Send({{"action", "exec"},
          {"sessionId", c.id},
          {"cmd", "printf 'a\\nb\\n'"},
          {"clientActionId", "act-1"}});
  auto again = c.Flush();
  bool duplicateAck = false;
  for (const auto& e : again) {
    EXPECT_NE(field(e, "type"), "log");
    EXPECT_FALSE(closedFinished(e));
    if (field(e, "type") == "client_action_ack") {
      duplicateAck = e.contains("duplicate") && e.at("duplicate").as_bool();
    }
  }
  EXPECT_TRUE(duplicateAck);
  EXPECT_EQ(c.UserRows().size(), 1u);
}

// A command's row and an agent's event reaching the timeline at the same moment both stay: the
// row is read, appended and handed over with the session's timeline held, so the event is
// reduced either before the read or after the hand-over, never onto a copy that the row's save
// then replaces.
TEST(ExecAction, ARowAndAnAgentEventAtTheSameMomentBothStay) {
  Client c;
  std::mutex mu;
  bool fired = false;
  bool timelineHeld = false;
  std::thread agent;
  c.store().OnCall([&](const std::string& method) {
    if (method != "GetSession" || std::this_thread::get_id() != c.loopThread()) return;
    auto rt = c.handler().runtimeSessions().Get(c.id);
    std::lock_guard lk(mu);
    if (!rt || fired) return;
    fired = true;  // the row's read of the stored timeline
    timelineHeld = fakes::HeldByAnyThread(rt->Live().timelineMutex());
    agent = std::thread([&c] {
      c.handler().runtimeEventSinkForSession(c.id, nullptr)(
          protocol::MakeEvent(protocol::NewLogEvent(c.id, "from the agent", "stdout")));
    });
    // Without the timeline held, the event lands in the middle of the row's change.
    if (!timelineHeld) agent.join();
  });
  c.Send({{"action", "exec"}, {"sessionId", c.id}, {"cmd", "true"}});
  (void)c.Until(closedFinished);
  {
    std::lock_guard lk(mu);
    ASSERT_TRUE(fired);
    c.store().OnCall(nullptr);
  }
  if (agent.joinable()) agent.join();
  EXPECT_TRUE(timelineHeld);
  auto hasRow = [&](std::string_view kind, std::string_view text) {
    for (const auto& r : c.Rows()) {
      if (r.Kind == kind && r.Message.find(text) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(fakes::Eventually(
      [&] { return hasRow("user", "true") && hasRow("terminal", "from the agent"); }));
}

using fakes::HookedFileStore;

// With a store that tells revisions, a command's row reads the stored timeline before it takes
// the session's timeline lock, so a slow store holds up no agent event. What lands between that
// read and the lock stays: an agent's event (reduced into the live timeline, which the row is
// merged with) and another writer's save (the copy read ahead is then not used), also when the
// persistence worker saves the agent's live timeline after that writer's save.
TEST(ExecAction, ARowReadsTheStoreOutsideTheTimelineLockAndKeepsWhatLandsMeanwhile) {
  for (const bool workerSavesBetween : {false, true}) {
    SCOPED_TRACE(workerSavesBetween ? "the worker saves the agent's timeline in between"
                                    : "the row comes first");
    quarvel::testing::TempDir dir("quarvel-exec-read-ahead");
    auto store = std::make_shared<HookedFileStore>(dir.path());
    Client c(store);
    std::mutex mu;
    bool fired = false, timelineHeld = true, workerSaved = false, savedBefore = false;
    store->AfterRead([&] {
      if (std::this_thread::get_id() != c.loopThread()) return;
      auto rt = c.handler().runtimeSessions().Get(c.id);
      {
        std::lock_guard lk(mu);
        if (!rt || fired) return;
        fired = true;  // the row's read of the stored timeline
      }
      timelineHeld = fakes::HeldByAnyThread(rt->Live().timelineMutex());
      // Under the lock the agent's event would wait for the row: nothing more to see then.
      if (timelineHeld) return;
      const uint64_t beforeEvent = store->SessionRevision(c.id);
      std::thread agent([&c] {
        c.handler().runtimeEventSinkForSession(c.id, nullptr)(
            protocol::MakeEvent(protocol::NewLogEvent(c.id, "from the agent", "stdout")));
      });
      agent.join();
      auto rec = store->FileStore::GetSession(util::Background(), c.id);
      ASSERT_TRUE(rec);
      data::SnapshotLogEntry other;
      other.Kind = "markdown";
      other.Message = "from another device";
      rec->Projection.LogEntries.push_back(other);
      // Seldom the worker's tick has saved the agent's event already: nothing is pending then.
      savedBefore = store->SessionRevision(c.id) != beforeEvent;
      ASSERT_TRUE(store->SaveProjection(util::Background(), c.id, rec->Projection));
      // The worker's tick saves the live timeline (the agent's event, pending since it was
      // reduced) before the row reads the store again.
      if (workerSavesBetween && !savedBefore) {
        const uint64_t otherSave = store->SessionRevision(c.id);
        workerSaved = fakes::Eventually([&] { return store->SessionRevision(c.id) > otherSave; });
      }
    });
    c.Send({{"action", "exec"}, {"sessionId", c.id}, {"cmd", "true"}});
    (void)c.Until(closedFinished);
    store->AfterRead(nullptr);
    {
      std::lock_guard lk(mu);
      ASSERT_TRUE(fired);
    }
    EXPECT_FALSE(timelineHeld);
    if (!savedBefore) {
      EXPECT_EQ(workerSaved, workerSavesBetween);
    }
    auto hasRow = [&](std::string_view kind, std::string_view text) {
      for (const auto& r : c.Rows()) {
        if (r.Kind == kind && r.Message.find(text) != std::string::npos) return true;
      }
      return false;
    };
    EXPECT_TRUE(fakes::Eventually([&] {
      return hasRow("user", "true") && hasRow("terminal", "from the agent") &&
             hasRow("markdown", "from another device");
    }));
  }
}

TEST(ExecAction, RefusalsAnswerWithoutRunningOrWriting) {
  Client c;
  struct Case {
    Json request;
    std::string msg;
    bool forSession;  // the error names the target session
  };
  const std::vector<Case> cases = {
      {{{"action", "exec"}, {"cmd", "  \t"}}, "cmd is required", false},
      {{{"action", "exec"}, {"cmd", "ls"}}, "请先创建或加载会话后再发送命令", false},
      {{{"action", "input"}, {"data", ""}}, "input data is required", false},
      {{{"action", "input"}, {"data", " "}}, "请先创建或加载会话后再发送命令", false},
      {{{"action", "exec"}, {"sessionId", c.id}, {"cmd", "ls"}, {"mode", "PTY"}},
       "unknown mode: PTY",
       true},
      {{{"action", "input"}, {"sessionId", c.id}, {"data", "hi"}},
       "当前没有活跃会话，且没有可恢复的 Claude 会话，请重新发起命令",
       true},
  };
  for (const auto& tc : cases) {
    c.Send(tc.request);
    auto err = c.Next("error");
    EXPECT_EQ(field(err, "msg"), tc.msg) << boost::json::serialize(tc.request);
    EXPECT_EQ(field(err, "sessionId"), tc.forSession ? c.id : "")
        << boost::json::serialize(tc.request);
  }
  Json five{{"action", "input"}, {"sessionId", c.id}, {"data", "look"}};
  boost::json::array images;
  for (int i = 0; i < 5; ++i) images.push_back({{"mimeType", "image/png"}, {"data", "eA=="}});
  five["imageAttachments"] = images;
  c.Send(five);
  EXPECT_EQ(field(c.Next("error"), "msg"), "最多一次发送 4 张图片");
  c.Flush();
  EXPECT_TRUE(c.UserRows().empty());
  EXPECT_EQ(c.runners_->count(), 0u);
}

TEST(InputAction, AgentNamesStartTheAgentAndTextReachesIt) {
  Client c;
  struct Promoted {
    std::string data, command, engine;
  };
  const Promoted cases[] = {{" Codex ", "Codex", "codex"}, {"gemini", "gemini", "claude"}};
  for (const auto& tc : cases) {
    c.Send({{"action", "input"}, {"sessionId", c.id}, {"data", tc.data}});
    ASSERT_TRUE(fakes::Eventually([&] {
      auto r = c.runners_->last();
      return r && r->Started() && r->Request().Command == tc.command;
    })) << tc.data;
    auto req = c.runners_->last()->Request();
    EXPECT_EQ(req.Mode, "pty");
    EXPECT_EQ(req.Meta().Engine, tc.engine);
    EXPECT_EQ(req.Meta().Source, "input-promoted-exec");
    EXPECT_EQ(req.CWD, "/");
    c.runners_->last()->Finish();
    ASSERT_TRUE(fakes::Eventually([&] {
      auto users = c.UserRows();
      return !users.empty() && users.back().Message == tc.command;
    }));
    EXPECT_EQ(c.UserRows().back().Label, "命令");
    ASSERT_TRUE(fakes::Eventually([&] { return !c.Running(); }));
  }

  // "claude code" is text for the agent, not a start; the row drops trailing newlines only.
  c.Send({{"action", "input"}, {"sessionId", c.id}, {"data", "claude"}});
  ASSERT_TRUE(fakes::Eventually([&] { return c.runners_->count() == 3; }));
  auto agent = c.runners_->last();
  ASSERT_TRUE(agent->WaitStarted());
  c.Send({{"action", "input"}, {"sessionId", c.id}, {"data", "claude code\n\n"}});
  ASSERT_TRUE(fakes::Eventually([&] { return agent->Writes().size() == 1; }));
  EXPECT_EQ(agent->Writes()[0], "claude code\n\n");
  ASSERT_TRUE(fakes::Eventually([&] {
    auto users = c.UserRows();
    return users.back().Label == "回复" && users.back().Message == "claude code";
  }));

  // While the agent waits for a permission answer, typed text is refused.
  agent->SetPending("perm-1");
  c.Send({{"action", "input"}, {"sessionId", c.id}, {"data", "go on"}});
  EXPECT_EQ(field(c.Next("error"), "msg"), "有权限请求待处理，请先在 App 中完成授权");
  EXPECT_EQ(agent->Writes().size(), 1u);
  EXPECT_EQ(c.runners_->count(), 3u);
}

// Text typed to an agent carries the session's enabled skills and memories ahead of it; a block
// that cannot be built is logged and left out, and the text still goes.
TEST(InputAction, EnabledBlocksGoAheadOfTypedTextAndAFailingBlockIsLeftOut) {
  Client c;
  c.Send({{"action", "input"}, {"sessionId", c.id}, {"data", "claude"}});
  ASSERT_TRUE(fakes::Eventually([&] { return c.runners_->count() == 1; }));
  auto agent = c.runners_->last();
  ASSERT_TRUE(agent->WaitStarted());
  c.Send({{"action", "session_context_update"},
          {"sessionId", c.id},
          {"enabledSkillNames", boost::json::array{"review"}},
          {"enabledMemoryIds", boost::json::array{"m1"}}});
  (void)c.Next("session_context_result");
  c.Send({{"action", "input"}, {"sessionId", c.id}, {"data", "hello"}});
  ASSERT_TRUE(fakes::Eventually([&] { return agent->Writes().size() == 1; }));
  const std::string sent = agent->Writes()[0];
  EXPECT_TRUE(sent.starts_with("[Quarvel Enabled Skills]")) << sent;
  EXPECT_NE(sent.find("- review\n  描述：审查当前 diff"), std::string::npos) << sent;
  EXPECT_NE(sent.find("[Quarvel Memory]"), std::string::npos) << sent;
  EXPECT_TRUE(sent.ends_with("\n\n[User Input]\nhello")) << sent;

  fakes::LogCapture logs;
  c.store().FailNext("ListSkillCatalog", util::Error("skills unreadable"));
  c.store().FailNext("ListMemoryCatalog", util::Error("memories unreadable"));
  c.Send({{"action", "input"}, {"sessionId", c.id}, {"data", "plain"}});
  ASSERT_TRUE(fakes::Eventually([&] { return agent->Writes().size() == 2; }));
  EXPECT_EQ(agent->Writes()[1], "plain");
  const std::string who = "sessionID=" + c.id + " remoteAddr=";
  EXPECT_EQ(logs.Count({"[WARN][ws] build enabled skills prefix failed: connectionID=", who,
                        "err=skills unreadable"}),
            1u)
      << logs.Text();
  EXPECT_EQ(logs.Count({"[WARN][ws] build enabled memory prefix failed: connectionID=", who,
                        "err=memories unreadable"}),
            1u)
      << logs.Text();
}

// Typed input reaches the log only masked: its secret-looking parts always, and all of it
// while the session's output asks for a password.
TEST(InputAction, TypedSecretsReachTheLogOnlyMasked) {
  fakes::LogCapture logs;
  Client c;
  c.Send({{"action", "input"}, {"sessionId", c.id}, {"data", "claude"}});
  ASSERT_TRUE(fakes::Eventually([&] { return c.runners_->count() == 1; }));
  auto agent = c.runners_->last();
  ASSERT_TRUE(agent->WaitStarted());
  struct Step {
    std::string outputTail;  // the session's latest output before the input
    std::string data;
    std::string preview;  // the preview the "dispatch input" line shows
  };
  const Step steps[] = {
      {"", "login --token tok-1 password=pw-2", "login --token <redacted> password=<redacted>"},
      {"[sudo] password for me: ", "hunter2", "<redacted>"},
      {"Enter passphrase for key '/k/id': ", "open sesame", "<redacted>"},
      {"welcome\n$ ", "ls -la", "ls -la"},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    util::NoteSessionOutputTail(c.id, step.outputTail.empty() ? "$ " : step.outputTail);
    c.Send({{"action", "input"}, {"sessionId", c.id}, {"data", step.data}});
    ASSERT_TRUE(fakes::Eventually([&] { return agent->Writes().size() == i + 1; })) << step.data;
    EXPECT_EQ(agent->Writes()[i], step.data);  // the agent gets the text whole
    const size_t shown = static_cast<size_t>(std::count_if(
        steps, steps + i + 1, [&](const Step& s) { return s.preview == step.preview; }));
    EXPECT_EQ(logs.Count(
                  {"incoming action:", "action=input", "dataPreview=" + util::Quote(step.preview)}),
              shown)
        << step.data;
    EXPECT_EQ(logs.Count({"dispatch input:", "preview=" + util::Quote(step.preview)}), shown)
        << step.data;
  }
  for (const char* secret : {"tok-1", "pw-2", "hunter2", "sesame"}) {
    EXPECT_EQ(logs.Count({secret}), 0u) << secret;
  }
  agent->Finish();
}

// An agent that answers while its input (typed input or an AI turn, per action) is still being
// delivered: the reply is reduced before the delivery returns. The user's row still comes first
// and the reply gets a row of its own, also when it repeats the previous turn's reply word for
// word.
void expectReplyReducedDuringDeliveryFollowsTheUserRow(const std::string& action) {
  SCOPED_TRACE(action);
  Client c;
  c.Send({{"action", "input"}, {"sessionId", c.id}, {"data", "claude"}});
  ASSERT_TRUE(fakes::Eventually([&] { return c.runners_->count() == 1; }));
  auto agent = c.runners_->last();
  ASSERT_TRUE(agent->WaitStarted());
  auto runtime = c.handler().runtimeSessions().Get(c.id);
  ASSERT_TRUE(runtime);

  struct Turn {
    std::string question, reply;
  };
  const Turn turns[] = {{"question one", "first answer"},
                        {"question two", "first answer"},
                        {"question three", "second answer"}};
  std::vector<std::string> expected;
  for (const auto& turn : turns) {
    agent->SetWriteHook([&](util::ContextPtr, std::string_view) {
      const int64_t before = runtime->Live().latestCursor();
      auto log = protocol::NewLogEvent(c.id, turn.reply, "stdout");
      log.Base.Meta.Source = "claude/assistant";
      agent->Emit(std::move(log));
      // The reply is stamped under the timeline lock and reduced before the lock is let go.
      EXPECT_TRUE(fakes::Eventually([&] {
        for (const auto& e : runtime->Live().pendingSince(before)) {
          const auto* stamped = e->Get<protocol::LogEvent>();
          if (stamped && stamped->Message == turn.reply) return true;
        }
        return false;
      }));
      std::lock_guard reduced(runtime->Live().timelineMutex());
      return util::Ok();
    });
    c.Send({{"action", action}, {"sessionId", c.id}, {"data", turn.question}});
    expected.push_back("user:" + turn.question);
    expected.push_back("markdown:" + turn.reply);
    std::vector<std::string> got;
    const bool settled = fakes::Eventually([&] {
      got.clear();
      for (const auto& row : c.Rows()) {
        if (row.Kind == "markdown" || (row.Kind == "user" && row.Label == "回复"))
          got.push_back(row.Kind + ":" + row.Message);
      }
      return got == expected;
    });
    std::string shown;
    for (const auto& row : got) shown += "[" + row + "] ";
    EXPECT_TRUE(settled) << turn.question << ": " << shown;
  }
  agent->SetWriteHook(nullptr);
  EXPECT_EQ(c.runners_->count(), 1u);  // every turn went to the running agent
}

TEST(InputAction, ReplyReducedDuringDeliveryFollowsTheUserRow) {
  expectReplyReducedDuringDeliveryFollowsTheUserRow("input");
}

TEST(AITurnAction, ReplyReducedDuringDeliveryFollowsTheUserRow) {
  expectReplyReducedDuringDeliveryFollowsTheUserRow("ai_turn");
}

TEST(InputAction, FailureMessagesFollowTheError) {
  struct Case {
    util::Error err;
    std::string msg;
  };
  const Case cases[] = {
      {util::Wrap("send", util::Error::Of(engine::ErrInputNotSupported)),
       "input is only supported for pty sessions"},
      {util::Error::Of(session::ErrNoActiveRunner),
       "当前没有活跃会话，且没有可恢复的 Claude 会话，请重新发起命令"},
      {util::Error::Of(session::ErrResumeSessionUnavailable),
       "当前没有 resume id，无法恢复 Claude 会话，请重新发起命令"},
      {util::Wrap("resume", util::Error::Of(session::ErrResumeConversationNotFound)),
       "当前 Claude 会话的 resume id 已失效或不存在，请重新发起命令"},
      {util::Error::Of(session::ErrRunnerStartTimeout),
       "Claude 会话恢复超时，请稍后重试或重新发起命令"},
      {util::Error::Of(session::ErrRunnerNotInteractive),
       "Claude 恢复后未进入可输入状态，请稍后重试"},
      {util::Errorf("write stdin: broken pipe"), "write stdin: broken pipe"},
  };
  for (const auto& c : cases) EXPECT_EQ(dispatch_detail::inputFailureMessage(c.err), c.msg);

  using dispatch_detail::shouldTreatInputAsAICommand;
  EXPECT_TRUE(shouldTreatInputAsAICommand(" GEMINI\n"));
  EXPECT_FALSE(shouldTreatInputAsAICommand("claude code"));
  EXPECT_FALSE(shouldTreatInputAsAICommand("claudex"));
  EXPECT_FALSE(shouldTreatInputAsAICommand(" "));
}

bool hasField(const Json& e, std::string_view key) {
  return e.find(key) != e.end();
}

TEST(SlashCommandAction, TargetsAndAnswersWithoutASession) {
  std::vector<std::string> lines;
  std::mutex linesMu;
  logx::SetOutput([&](std::string_view entry) {
    std::lock_guard lk(linesMu);
    lines.emplace_back(entry);
  });
  {
    Client c;
    // Without a session: runtime queries answer this connection, skills are refused.
    c.Send({{"action", "slash_command"}, {"command", " /help "}});
    auto help = c.Next("runtime_info_result");
    EXPECT_EQ(field(help, "query"), "help");
    EXPECT_FALSE(hasField(help, "sessionId"));
    struct Refusal {
      std::string command, msg;
    };
    for (const Refusal& r : {Refusal{"/review", "请先创建或加载会话后再发送命令"},
                             Refusal{"help", "slash command must start with /"},
                             Refusal{"/nope x", "unsupported slash command: /nope x"}}) {
      c.Send({{"action", "slash_command"}, {"command", r.command}});
      EXPECT_EQ(field(c.Next("error"), "msg"), r.msg) << r.command;
    }

    // A command line without a session runs on the connection's own session; the log shows
    // the command only masked.
    c.Send({{"action", "slash_command"},
            {"command", "/run printf '%s' token=abc123secret"},
            {"clientActionId", "slash-1"}});
    ASSERT_TRUE(fakes::Eventually([&] { return c.runners_->count() == 1; }));
    auto runner = c.runners_->last();
    ASSERT_TRUE(runner->WaitStarted());
    EXPECT_EQ(runner->Request().Command, "printf '%s' token=abc123secret");
    EXPECT_EQ(runner->Request().Mode, "pty");
    EXPECT_EQ(runner->Request().Meta().Source, "slash-command");
    auto started = c.Next("agent_state");
    EXPECT_TRUE(field(started, "sessionId").starts_with("conn-")) << field(started, "sessionId");
    runner->Finish();
  }
  logx::SetOutput(nullptr);
  bool incoming = false;
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("abc123secret"), std::string::npos) << line;
    if (line.find("incoming slash_command: ") != std::string::npos &&
        line.find("command=\"/run printf '%s' token=<redacted>\" engine=\"\" "
                  "runtimeCommand=\"/run printf '%s' token=<redacted>\" clientActionID=slash-1") !=
            std::string::npos) {
      incoming = true;
    }
  }
  EXPECT_TRUE(incoming);
}

TEST(SlashCommandAction, AnswersReachTheSessionOncePerActionAndSkillsReachTheAgent) {
  Client c;
  c.Send({{"action", "session_load"}, {"sessionId", c.id}});
  (void)c.Next("session_history");
  c.Send({{"action", "slash_command"},
          {"command", "/diff"},
          {"targetDiff", "@@ -1 +1 @@\n-a\n+b\n"},
          {"targetPath", "m.go"}});
  auto diff = c.Next("file_diff");
  EXPECT_EQ(field(diff, "sessionId"), c.id);
  EXPECT_EQ(field(diff, "lang"), "go");
  EXPECT_EQ(field(diff, "source"), "slash-command");
  EXPECT_TRUE(hasField(diff, "eventCursor"));
  // A repeated action id is acknowledged as a repeat and answers nothing else.
  const Json clear = {
      {"action", "slash_command"}, {"command", "/clear"}, {"clientActionId", "c-1"}};
  c.Send(clear);
  EXPECT_EQ(field(c.Next("runtime_info_result"), "query"), "clear");
  c.Send(clear);
  bool duplicate = false;
  for (const auto& e : c.Flush()) {
    EXPECT_NE(field(e, "type"), "runtime_info_result");
    if (field(e, "type") == "client_action_ack") duplicate = e.at("duplicate").as_bool();
  }
  EXPECT_TRUE(duplicate);

  // A live agent takes the skill's prompt as input, once the session enables the skill.
  c.Send({{"action", "exec"}, {"sessionId", c.id}, {"cmd", "claude"}, {"mode", "pty"}});
  ASSERT_TRUE(fakes::Eventually([&] { return c.runners_->count() == 1; }));
  auto agent = c.runners_->last();
  ASSERT_TRUE(agent->WaitStarted());
  const Json skill = {{"action", "skill_exec"},
                      {"sessionId", "elsewhere"},
                      {"name", "review"},
                      {"targetType", "diff"},
                      {"targetDiff", "@@ -1 +1 @@"}};
  c.Send(skill);
  EXPECT_EQ(field(c.Next("error"), "msg"), "当前 skill 未在本会话启用，请先到 Skill 管理界面勾选");
  c.Send({{"action", "session_context_update"}, {"enabledSkillNames", {"review"}}});
  (void)c.Flush();
  c.Send(skill);
  ASSERT_TRUE(fakes::Eventually([&] { return agent->Writes().size() == 1; }));
  const std::string written = agent->Writes()[0];
  EXPECT_TRUE(written.starts_with("请审查下面这份 diff")) << written;
  EXPECT_TRUE(written.ends_with("```diff\n@@ -1 +1 @@\n```\n")) << written;
  c.Send({{"action", "skill_exec"}, {"name", "nope"}});
  EXPECT_EQ(field(c.Next("error"), "msg"), "unknown skill: nope");
  agent->Finish();
}

}  // namespace
}  // namespace quarvel::gateway
