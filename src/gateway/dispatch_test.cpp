#include "gateway/dispatch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gateway/handler.h"
#include "support/fake_conn.h"
#include "support/fake_store.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace quarvel::gateway {
namespace {

using testing::FakeClientConn;
using testing::FakeStore;

std::string str(const boost::json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : std::string();
}

boost::json::object parsed(const std::string& text) {
  auto v = util::json::Parse(text);
  return v && v->is_object() ? v->get_object() : boost::json::object{};
}

std::string field(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? std::string() : str(it->value());
}

// One connection served on its own thread against a fake store; the test sends messages and
// waits (with a deadline) for the answers it expects.
class Session {
 public:
  explicit Session(std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>())
      : store_(std::move(store)), handler_(NewHandler("tok", store_)) {
    conn_.HoldOpen();
    thread_ = std::thread([this] { handler_->ServeClientConn(util::Background(), conn_); });
  }
  ~Session() {
    (void)conn_.Close();
    thread_.join();
    handler_->Close();
  }

  void Send(std::string message) { conn_.Push(std::move(message)); }
  // The next written event (after those already taken) of that type; empty on timeout.
  boost::json::object Next(std::string_view type) {
    for (;;) {
      if (!conn_.WaitForWrites(seen_ + 1)) return {};
      auto o = parsed(conn_.Written()[seen_++]);
      if (field(o, "type") == type) return o;
    }
  }
  // Every event written from now until one of type `until` (included).
  std::vector<boost::json::object> Until(std::string_view until) {
    std::vector<boost::json::object> out;
    for (;;) {
      if (!conn_.WaitForWrites(seen_ + 1)) return out;
      out.push_back(parsed(conn_.Written()[seen_++]));
      if (field(out.back(), "type") == until) return out;
    }
  }
  FakeStore& Store() { return *store_; }
  Handler& H() { return *handler_; }

 private:
  std::shared_ptr<FakeStore> store_;
  std::shared_ptr<Handler> handler_;
  FakeClientConn conn_;
  std::thread thread_;
  size_t seen_ = 0;
};

std::vector<std::string> types(const std::vector<boost::json::object>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(field(e, "type"));
  return out;
}

TEST(Dispatcher, GreetingWithAStoreEndsWithTheSessionList) {
  Session s;
  auto events = s.Until("session_list_result");
  auto got = types(events);
  ASSERT_GE(got.size(), 5u);
  EXPECT_EQ(got[0], "session_state");
  EXPECT_EQ(field(events[0], "msg"), "connected");
  EXPECT_EQ(got[1], "agent_state");
  EXPECT_TRUE(got[2] == "skill_catalog_result" || got[2] == "error") << got[2];
  EXPECT_TRUE(got[3] == "memory_list_result" || got[3] == "error") << got[3];
  EXPECT_EQ(got.back(), "session_list_result");
  EXPECT_TRUE(events.back().at("items").is_array());
}

// The background reads a connection starts belong to it: serving returns only after the store
// read it started has ended, so nothing it runs outlives the connection.
TEST(Dispatcher, ServingEndsOnlyAfterItsBackgroundReads) {
  auto store = std::make_shared<FakeStore>();
  std::mutex mu;
  std::condition_variable cv;
  bool listing = false, release = false;
  store->OnCall([&](const std::string& method) {
    if (method != "ListSessions") return;
    std::unique_lock lk(mu);
    listing = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  });
  auto handler = NewHandler("tok", store);
  FakeClientConn conn;
  conn.HoldOpen();
  auto served =
      std::async(std::launch::async, [&] { handler->ServeClientConn(util::Background(), conn); });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return listing; }));
  }
  (void)conn.Close();
  // The connection has ended; its list read still runs.
  EXPECT_EQ(served.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(store->CallCount("ListSessions"), 1u);
  handler->Close();
}

TEST(Dispatcher, DecodingErrorsAndUnknownActionsKeepTheConnection) {
  struct Case {
    std::string message, type, msgPrefix;
  };
  const std::vector<Case> cases = {
      {R"({"action":"session_load","sessionId":"x","limit":"many"})", "error",
       "invalid session_load request: "},
      {R"({"action":"session_list","cwd":5})", "error", "invalid session_list request: "},
      {R"({"action":"session_delete","sessionId":[]})", "error", "invalid json: "},
      {R"({"action":"Ping"})", "error", "unknown action: Ping"},
      {R"({"action":"pong"})", "error", "unknown action: pong"},
      {R"({"action":7})", "error", "invalid json: "},
      {R"({"action":"session_delete","sessionId":"  "})", "error", "session ID is required"},
      {R"({"action":"ping","pingId":3})", "pong", ""},
  };
  Session s;
  (void)s.Next("session_list_result");
  for (const auto& c : cases) {
    s.Send(c.message);
    auto e = s.Next(c.type);
    ASSERT_FALSE(e.empty()) << c.message;
    EXPECT_TRUE(field(e, "msg").starts_with(c.msgPrefix)) << c.message << " -> " << field(e, "msg");
  }
}

TEST(Dispatcher, CreateSelectsTheSessionWithItsNormalisedDirectory) {
  testing::TempDir dir;
  const std::string real = dir.path() + "/work";
  std::filesystem::create_directories(real);
  std::filesystem::create_directory_symlink(real, dir.path() + "/link");
  Session s;
  (void)s.Next("session_list_result");
  s.Send(R"({"action":"session_create","title":"t1","cwd":")" + dir.path() + R"(/link/./"})");
  auto events = s.Until("session_list_result");
  auto got = types(events);
  ASSERT_EQ(got,
            (std::vector<std::string>{"session_created", "session_state", "session_list_result"}));
  const std::string id = field(events[0].at("summary").as_object(), "id");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(field(events[0], "sessionId"), id);
  EXPECT_EQ(field(events[1], "msg"), "session selected");
  auto record = s.Store().GetSession(util::Background(), id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Projection.Runtime.CWD, std::filesystem::canonical(real).string());
  EXPECT_EQ(record->Projection.Runtime.Source, "quarvel");
  EXPECT_EQ(record->Summary.Runtime.CWD, std::filesystem::canonical(real).string());
  ASSERT_EQ(events[2].at("items").as_array().size(), 1u);

  // auto_bind while a session is selected creates nothing and refreshes the list.
  s.Send(R"({"action":"session_create","reason":"auto_bind"})");
  auto list = s.Next("session_list_result");
  EXPECT_EQ(list.at("items").as_array().size(), 1u);
}

TEST(Dispatcher, LoadSendsTheWindowAndUnknownSessionsFail) {
  Session s;
  (void)s.Next("session_list_result");
  s.Send(R"({"action":"session_create","title":"a"})");
  const std::string a = field(s.Next("session_created").at("summary").as_object(), "id");
  (void)s.Next("session_list_result");
  s.Send(R"({"action":"session_create","title":"b"})");
  const std::string b = field(s.Next("session_created").at("summary").as_object(), "id");
  (void)s.Next("session_list_result");

  s.Send(R"({"action":"session_load","sessionId":")" + a + R"("})");
  auto events = s.Until("session_state");
  auto history = std::find_if(events.begin(), events.end(),
                              [](const auto& e) { return field(e, "type") == "session_history"; });
  ASSERT_NE(history, events.end());
  EXPECT_EQ(field(*history, "sessionId"), a);
  EXPECT_EQ(field(events.back(), "msg"), "history loaded");
  EXPECT_EQ(field(events.back(), "sessionId"), a);

  s.Send(R"({"action":"session_load","sessionId":"no-such-session"})");
  auto err = s.Next("error");
  EXPECT_EQ(field(err, "code"), "session_load_failed");
  // The failed load leaves the selection alone.
  s.Send(R"({"action":"ping"})");
  EXPECT_EQ(field(s.Next("pong"), "sessionId"), a);
  (void)b;
}

TEST(Dispatcher, DeletingTheSelectedSessionFallsBackToTheNewestOther) {
  Session s;
  (void)s.Next("session_list_result");
  s.Send(R"({"action":"session_create","title":"old"})");
  const std::string older = field(s.Next("session_created").at("summary").as_object(), "id");
  (void)s.Next("session_list_result");
  s.Send(R"({"action":"session_create","title":"new"})");
  const std::string newer = field(s.Next("session_created").at("summary").as_object(), "id");
  (void)s.Next("session_list_result");

  s.Send(R"({"action":"session_delete","sessionId":")" + newer + R"("})");
  auto events = s.Until("session_state");
  auto got = types(events);
  ASSERT_EQ(got,
            (std::vector<std::string>{"session_list_result", "session_history", "session_state"}));
  EXPECT_EQ(events[0].at("items").as_array().size(), 1u);
  EXPECT_EQ(field(events[1], "sessionId"), older);
  EXPECT_EQ(field(events[2], "msg"), "history loaded");
  EXPECT_FALSE(s.Store().GetSession(util::Background(), newer));

  // Deleting the last one clears the selection.
  s.Send(R"({"action":"session_delete","sessionId":")" + older + R"("})");
  events = s.Until("session_state");
  EXPECT_EQ(types(events), (std::vector<std::string>{"session_list_result", "session_state"}));
  EXPECT_EQ(field(events.back(), "msg"), "session cleared");
  EXPECT_EQ(field(events.back(), "sessionId"), "");

  s.Send(R"({"action":"session_delete","sessionId":"gone"})");
  EXPECT_EQ(field(s.Next("error"), "code"), "session_delete_failed");
}

// A stored session with n timeline rows whose messages are "row 0" ... "row n-1".
std::string putSessionWithRows(FakeStore& store, int n) {
  auto created = store.CreateSession(util::Background(), "rows");
  EXPECT_TRUE(created);
  data::SessionRecord record;
  record.Summary = *created;
  for (int i = 0; i < n; ++i) {
    data::SnapshotLogEntry row;
    row.Kind = "markdown";
    row.Message = "row " + std::to_string(i);
    record.Projection.LogEntries.push_back(row);
  }
  record.Summary.EntryCount = n;
  store.Put(record);
  return created->ID;
}

std::vector<std::string> rowMessages(const boost::json::object& event) {
  std::vector<std::string> out;
  if (!event.contains("logEntries")) return out;
  for (const auto& row : event.at("logEntries").as_array()) {
    out.push_back(field(row.as_object(), "message"));
  }
  return out;
}

TEST(Dispatcher, HistoryPagesOfTheSelectedSession) {
  Session s;
  const std::string id = putSessionWithRows(s.Store(), 6);
  (void)s.Next("session_list_result");
  // Nothing selected: no target.
  s.Send(R"({"action":"session_history_page","before":3,"limit":2})");
  EXPECT_EQ(field(s.Next("error"), "msg"), "session ID is required");

  s.Send(R"({"action":"session_load","sessionId":")" + id + R"(","limit":2})");
  auto history = s.Next("session_history");
  EXPECT_EQ(rowMessages(history), (std::vector<std::string>{"row 4", "row 5"}));
  (void)s.Next("session_state");

  struct Case {
    std::string args;
    std::vector<std::string> rows;
  };
  const std::vector<Case> cases = {
      {R"("before":4,"limit":2)", {"row 2", "row 3"}},
      {R"("before":1,"limit":5)", {"row 0"}},
      {R"("before":99,"limit":1)", {"row 5"}},
  };
  for (const auto& c : cases) {
    s.Send(R"({"action":"session_history_page",)" + c.args + "}");
    auto page = s.Next("session_history_page");
    EXPECT_EQ(rowMessages(page), c.rows) << c.args;
    EXPECT_EQ(field(page, "sessionId"), id);
  }
  // A page of a session that is not selected is dropped without an answer.
  s.Send(R"({"action":"session_history_page","sessionId":"other","before":2})");
  s.Send(R"({"action":"review_state_get"})");
  auto err = s.Next("error");
  EXPECT_EQ(field(err, "code"), "review_state_get_deprecated");
}

TEST(Dispatcher, SessionContextOfTheSelectedSession) {
  Session s;
  (void)s.Next("session_list_result");
  s.Send(R"({"action":"session_context_get"})");
  auto empty = s.Next("session_context_result");
  EXPECT_EQ(field(empty, "sessionId"), "");
  s.Send(R"({"action":"session_context_update","enabledSkillNames":["a"]})");
  EXPECT_EQ(field(s.Next("error"), "msg"), "请先创建或加载会话后再更新 session context");

  s.Send(R"({"action":"session_create","title":"c"})");
  const std::string id = field(s.Next("session_created").at("summary").as_object(), "id");
  (void)s.Next("session_list_result");
  s.Send(R"({"action":"session_context_update","enabledSkillNames":["b","b"],)"
         R"("enabledMemoryIds":["m1"]})");
  auto updated = s.Next("session_context_result");
  EXPECT_EQ(field(updated, "sessionId"), id);
  s.Send(R"({"action":"session_context_get"})");
  auto got = s.Next("session_context_result");
  EXPECT_EQ(boost::json::serialize(got.at("sessionContext")),
            R"({"enabledSkillNames":["b","b"],"enabledMemoryIds":["m1"]})");
  s.Send(R"({"action":"task_snapshot_get"})");
  auto snapshot = s.Next("task_snapshot");
  EXPECT_EQ(field(snapshot, "sessionId"), id);
}

TEST(Dispatcher, DeltasCarryOnlyWhatTheClientLacks) {
  Session s;
  const std::string id = putSessionWithRows(s.Store(), 6);
  (void)s.Next("session_list_result");
  s.Send(R"({"action":"session_load","sessionId":")" + id + R"("})");
  (void)s.Next("session_state");
  struct Case {
    int known;
    std::vector<std::string> rows;
    bool fullSync;
  };
  const std::vector<Case> cases = {
      {4, {"row 4", "row 5"}, false},
      {0, {"row 0", "row 1", "row 2", "row 3", "row 4", "row 5"}, false},
      {6, {}, false},
      {9, {}, true},
  };
  for (const auto& c : cases) {
    s.Send(R"({"action":"session_delta_get","known":{"logEntryCount":)" + std::to_string(c.known) +
           "}}");
    auto delta = s.Next("session_delta");
    ASSERT_FALSE(delta.empty()) << c.known;
    std::vector<std::string> rows;
    if (delta.contains("appendLogEntries")) {
      for (const auto& row : delta.at("appendLogEntries").as_array()) {
        rows.push_back(field(row.as_object(), "message"));
      }
    }
    EXPECT_EQ(rows, c.rows) << c.known;
    EXPECT_EQ(delta.contains("requiresFullSync") && delta.at("requiresFullSync").as_bool(),
              c.fullSync)
        << c.known;
    if (c.fullSync) {
      EXPECT_EQ(field(delta, "payloadLimitReason"), "client_known_log_count_exceeds_latest");
    }
  }
  // Another session's delta: nothing to apply, the known counts come back as they are.
  s.Send(R"({"action":"session_delta_get","sessionId":"other","known":{"logEntryCount":3}})");
  auto unchanged = s.Next("session_delta");
  EXPECT_EQ(field(unchanged, "sessionId"), "other");
  EXPECT_EQ(boost::json::serialize(unchanged.at("base")),
            boost::json::serialize(unchanged.at("latest")));
  EXPECT_FALSE(unchanged.contains("appendLogEntries"));
}

TEST(NormalizeSessionCWD, Table) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() + "/a/b");
  std::filesystem::create_directory_symlink(dir.path() + "/a", dir.path() + "/l");
  const std::string base = std::filesystem::canonical(dir.path()).string();
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"   ", ""},
      {" " + dir.path() + "/a/b/ ", base + "/a/b"},
      {dir.path() + "/l/b/..", base + "/a"},
      {R"(\\?\)" + dir.path() + "/a", base + "/a"},
      {"/no/such/dir/../x", "/no/such/x"},
      {"rel/dir", cwd + "/rel/dir"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeSessionCWD(c.in), c.want) << c.in;
}

TEST(Dispatcher, FileActionsAnswerTheAskingConnection) {
  testing::TempDir dir;
  const std::string notes = dir.Write("notes.md", "old");
  const std::string q = "\"";
  struct Case {
    std::string message, type, key, want;
  };
  const std::vector<Case> cases = {
      {R"({"action":"fs_read","path":")" + notes + q + "}", "fs_read_result", "content", "old"},
      {R"({"action":"fs_write","path":")" + notes + R"(","content":"new"})", "fs_write_result",
       "content", "new"},
      {R"({"action":"fs_read","path":")" + notes + q + "}", "fs_read_result", "content", "new"},
      {R"({"action":"fs_list","path":")" + dir.path() + q + "}", "fs_list_result", "current_path",
       dir.path()},
      {R"({"action":"fs_read"})", "error", "msg", "read file: path is required"},
      {R"({"action":"fs_read","path":")" + dir.path() + q + "}", "error", "msg",
       "read file: path is a directory"},
      {R"({"action":"fs_write","path":")" + dir.File("none") + R"(","content":"x"})", "error",
       "msg", "write file: stat " + dir.File("none") + ": no such file or directory"},
      {R"({"action":"fs_list","path":")" + notes + q + "}", "error", "msg",
       "list directory: open " + notes + ": not a directory"},
      {R"({"action":"fs_write","path":5})", "error", "msg", "invalid fs_write request: "},
      {R"({"action":"media_preview","attachmentId":"a1","path":")" + notes + q + "}",
       "media_preview_result", "status", "unsupported"},
      {R"({"action":"media_preview","attachmentId":"a1"})", "media_preview_result", "message",
       "path is required"},
  };
  Session s;
  (void)s.Next("session_list_result");
  for (const auto& c : cases) {
    s.Send(c.message);
    auto e = s.Next(c.type);
    ASSERT_FALSE(e.empty()) << c.message;
    EXPECT_TRUE(field(e, c.key).starts_with(c.want)) << c.message << " -> " << field(e, c.key);
  }
  EXPECT_FALSE(testing::Exists(dir.File("none")));
}

TEST(Dispatcher, PermissionRuleActionsChangeTheSelectedSessionOrTheGlobalSet) {
  Session s;
  (void)s.Next("session_list_result");
  s.Send(R"({"action":"session_create","title":"rules"})");
  const std::string id = field(s.Next("session_created").at("summary").as_object(), "id");
  (void)s.Next("session_list_result");
  auto rulesOf = [](const boost::json::object& e, std::string_view key) {
    std::vector<std::string> ids;
    if (auto it = e.find(key); it != e.end()) {
      for (const auto& r : it->value().as_array()) ids.push_back(field(r.as_object(), "id"));
    }
    return ids;
  };
  struct Case {
    std::string message, type;
    std::vector<std::string> sessionRules, persistentRules;
    std::string msg;
  };
  const std::vector<Case> cases = {
      {R"({"action":"permission_rule_upsert","rule":{"id":"s1","enabled":true,"kind":"shell"}})",
       "permission_rule_list_result",
       {"s1"},
       {},
       ""},
      // "Persistent" is not the persistent scope.
      {R"({"action":"permission_rule_upsert","rule":{"id":"s2","scope":"Persistent"}})",
       "permission_rule_list_result",
       {"s1", "s2"},
       {},
       ""},
      {R"({"action":"permission_rule_upsert","rule":{"id":"p1","scope":"persistent"}})",
       "permission_rule_list_result",
       {"s1", "s2"},
       {"p1"},
       ""},
      {R"({"action":"permission_rule_upsert","rule":{"id":"  ","scope":"persistent"}})",
       "error",
       {},
       {},
       "permission rule id is required"},
      {R"({"action":"permission_rule_delete","id":" s1 ","scope":"session"})",
       "permission_rule_list_result",
       {"s2"},
       {"p1"},
       ""},
      {R"({"action":"permission_rule_delete","id":"nothing","scope":"persistent"})",
       "permission_rule_list_result",
       {"s2"},
       {"p1"},
       ""},
      {R"({"action":"permission_rules_set_enabled","scope":" persistent ","enabled":false})",
       "permission_rule_list_result",
       {"s2"},
       {"p1"},
       ""},
      {R"({"action":"permission_rule_list"})", "permission_rule_list_result", {"s2"}, {"p1"}, ""},
      {R"({"action":"permission_rule_upsert","rule":"x"})",
       "error",
       {},
       {},
       "invalid permission_rule_upsert request: "},
  };
  for (const auto& c : cases) {
    s.Send(c.message);
    auto e = s.Next(c.type);
    ASSERT_FALSE(e.empty()) << c.message;
    if (c.type == "error") {
      EXPECT_TRUE(field(e, "msg").starts_with(c.msg)) << field(e, "msg");
      continue;
    }
    EXPECT_EQ(field(e, "sessionId"), id);
    EXPECT_EQ(rulesOf(e, "sessionRules"), c.sessionRules) << c.message;
    EXPECT_EQ(rulesOf(e, "persistentRules"), c.persistentRules) << c.message;
  }
  auto global = s.Store().GetPermissionRuleSnapshot(util::Background());
  ASSERT_TRUE(global);
  EXPECT_FALSE(global->Enabled);
  ASSERT_EQ(global->Items.size(), 1u);
  auto session = s.Store().GetSessionPermissionRuleSnapshot(util::Background(), id);
  ASSERT_TRUE(session);
  ASSERT_EQ(session->Items.size(), 1u);
  EXPECT_EQ(session->Items[0].Scope, "Persistent");
}

}  // namespace
}  // namespace quarvel::gateway
