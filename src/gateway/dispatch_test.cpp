/*
 * Drives the gateway's handler as a phone would: JSON messages go in through a fake connection,
 * and the tests read the events written back, the store and the log. Session serves one connection
 * on its own thread and keeps a position in the written events. Next, NextAny and Until move it
 * forward only, so events have to be asked for in the order they are written, and skipped ones are
 * gone. Tests usually take the greeting's session_list_result first, so that later lists belong to
 * their own requests. Later parts probe each protocol action, native sessions and Android
 * streaming.
 */
#include "gateway/dispatch.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "data/file_store.h"
#include "gateway/android_actions.h"
#include "gateway/android_fake_test_util.h"
#include "gateway/handler.h"
#include "gateway/native_bridge.h"
#include "gateway/native_home_test_util.h"
#include "gateway/session_service.h"
#include "gateway/test_services.h"
#include "protocol/client_message.h"
#include "session/fake_runner_test_util.h"
#include "support/fake_conn.h"
#include "support/fake_store.h"
#include "support/log_capture.h"
#include "support/session_rows.h"
#include "support/temp_dir.h"
#include "util/json.h"
#include "util/text.h"

namespace quarvel::gateway {
namespace {

using testing::FakeClientConn;
using testing::FakeStore;
using testing::PutSessionWithRows;

// Gives empty text for a value that is not a string, so a wrongly typed field shows up as a failed
// comparison and not as an exception.
std::string str(const boost::json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : std::string();
}

// Text that does not parse to a JSON object becomes an empty object. It has no type, so Next
// passes over it while it looks for a named event.
boost::json::object parsed(const std::string& text) {
  auto v = util::json::Parse(text);
  return v && v->is_object() ? v->get_object() : boost::json::object{};
}

// An absent key and one that holds a number both read as empty text. Expecting "" therefore also
// accepts an event that leaves the key out, which the checks of an empty code rely on.
std::string field(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? std::string() : str(it->value());
}

// One connection served on its own thread against a fake store; the test sends messages and
// waits (with a deadline) for the answers it expects.
class Session {
 public:
  // The store is shared with the handler. A test that wants to script or inspect it can pass in
  // its own pointer and keep a copy; otherwise Store() reaches the default one.
  explicit Session(std::shared_ptr<data::Store> store = std::make_shared<FakeStore>(),
                   HandlerOptions opts = {})
      : store_(std::move(store)), handler_(NewHandler("tok", store_, withHome(std::move(opts)))) {
    // The connection is set to stay open before the thread starts, because the tests push their
    // messages later, one at a time.
    conn_.HoldOpen();
    thread_ = std::thread([this] { handler_->ServeClientConn(util::Background(), conn_); });
  }
  // The order matters: closing the connection makes ServeClientConn return, the join waits for
  // that, and only then is the handler closed. Joining first would wait for a connection that
  // nobody ends.
  ~Session() {
    (void)conn_.Close();
    thread_.join();
    handler_->Close();
  }

  // Queues the message and returns without waiting; the answer is fetched by a later Next, NextAny
  // or Until.
  void Send(std::string message) { conn_.Push(std::move(message)); }
  // The next written event (after those already taken) of that type; empty on timeout.
  boost::json::object Next(std::string_view type) {
    // seen_ events have been taken so far, so seen_ + 1 must be written before the one at index
    // seen_ can be read: with seen_ at 3 it waits for four writes and reads number 3. The deadline
    // applies to each event anew, and events of other types are dropped on the way.
    for (;;) {
      if (!conn_.WaitForWrites(seen_ + 1)) return {};
      auto o = parsed(conn_.WrittenAt(seen_++));
      if (field(o, "type") == type) return o;
    }
  }
  // The next written event, whatever its type; empty on timeout.
  boost::json::object NextAny() {
    // Takes one event without skipping, for tests that must notice an answer they did not expect
    // or that accept two events in either order.
    if (!conn_.WaitForWrites(seen_ + 1)) return {};
    return parsed(conn_.WrittenAt(seen_++));
  }
  // Every event written from now until one of type `until` (included).
  std::vector<boost::json::object> Until(std::string_view until) {
    std::vector<boost::json::object> out;
    for (;;) {
      // On a timeout the events gathered so far come back without the awaited one at the end, so
      // callers compare the full list of types or look at the last event.
      if (!conn_.WaitForWrites(seen_ + 1)) return out;
      out.push_back(parsed(conn_.WrittenAt(seen_++)));
      if (field(out.back(), "type") == until) return out;
    }
  }
  // Creates a session with that title and returns its id, once the list that follows the
  // creation has been taken too.
  std::string Create(const std::string& title) {
    // The title is pasted into the JSON text as it stands, so it must not hold quotes or
    // backslashes.
    Send(R"({"action":"session_create","title":")" + title + R"("})");
    // If the answer does not come, Next returns an empty object and at() throws, which fails the
    // test at this point and not later with an empty ID.
    const std::string id = field(Next("session_created").at("summary").as_object(), "id");
    (void)Next("session_list_result");
    return id;
  }
  // Works only for a session over a FakeStore: with a file store the reference cast throws
  // std::bad_cast.
  FakeStore& Store() { return dynamic_cast<FakeStore&>(*store_); }
  Handler& H() { return *handler_; }

 private:
  // The agents' skill and memory files of a temporary home, never the user's.
  HandlerOptions withHome(HandlerOptions opts) {
    // A home directory that the test has set itself is kept; otherwise the connection's own
    // temporary one is used, so the results do not depend on the machine's user.
    if (!opts.CatalogFiles.UserHomeDir) {
      opts.CatalogFiles.UserHomeDir = [dir = home_.path()]() -> util::Result<std::string> {
        return dir;
      };
    }
    return opts;
  }

  // The order of the members counts. handler_ is built with withHome, which reads home_, and from
  // store_, so both must be declared before it. Destruction runs the other way round, and the
  // destructor's body has joined the thread before any of them goes.
  quarvel::testing::TempDir home_;
  std::shared_ptr<data::Store> store_;
  std::shared_ptr<Handler> handler_;
  FakeClientConn conn_;
  std::thread thread_;
  // Index of the next event to take, equal to the number already taken or skipped. Only the test's
  // own thread uses it, so it needs no lock.
  size_t seen_ = 0;
};

// Turns events into their type names, so a test can compare a whole sequence at once, its order
// and length included.
std::vector<std::string> types(const std::vector<boost::json::object>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(field(e, "type"));
  return out;
}

// Connecting alone causes these events; the test sends nothing. The first four have fixed places
// and the session list comes last, with room for others in between. The size is asserted before
// the fixed places are read, because a timeout would leave a shorter list.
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
  // The store calls this hook from inside its methods, so waiting here holds up the ListSessions
  // call itself. listing tells the test that the read has begun, release lets it go on, and mu
  // guards both.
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
  // A future and not the Session helper, because the test has to see whether ServeClientConn has
  // returned: a timeout means that it is still running, ready that it has ended.
  auto served =
      std::async(std::launch::async, [&] { handler->ServeClientConn(util::Background(), conn); });
  {
    std::unique_lock lk(mu);
    // The connection is closed only once the read is known to be inside the store. Closing it
    // earlier could end the connection before the read began, and the wait below would then prove
    // nothing.
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return listing; }));
  }
  (void)conn.Close();
  // The connection has ended; its list read still runs.
  EXPECT_EQ(served.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  {
    // Set under the mutex, so the hook cannot miss the change between testing its condition and
    // going to sleep.
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // One call in all: closing the connection neither repeated the read nor started another.
  EXPECT_EQ(store->CallCount("ListSessions"), 1u);
  handler->Close();
}

// Bad messages fail at different depths, and each depth has its own wording: an envelope key of
// the wrong type gives "invalid json", a body key "invalid <action> request", an unlisted name
// "unknown action", and a handler its own text. The last case is accepted: a ping whose pingId is
// a number still gets its pong.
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
  // The cases share one connection, so each answer also shows that the case before it did not end
  // the connection.
  for (const auto& c : cases) {
    s.Send(c.message);
    auto e = s.Next(c.type);
    ASSERT_FALSE(e.empty()) << c.message;
    // Compared as a prefix, because the decoder's detail follows it. The pong has no msg, and its
    // empty prefix matches that.
    EXPECT_TRUE(field(e, "msg").starts_with(c.msgPrefix)) << c.message << " -> " << field(e, "msg");
  }
}

// The directory is sent as <dir>/link/./, so both the symbolic link and the dot have to be
// resolved: what gets stored is the real path of <dir>/work, in the projection as well as in the
// summary.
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
  // The whole sequence is compared: the creation is announced first, then the new selection, and
  // last the list that contains the session.
  ASSERT_EQ(got,
            (std::vector<std::string>{"session_created", "session_state", "session_list_result"}));
  const std::string id = field(events[0].at("summary").as_object(), "id");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(field(events[0], "sessionId"), id);
  EXPECT_EQ(field(events[1], "msg"), "session selected");
  auto record = s.Store().GetSession(util::Background(), id);
  ASSERT_TRUE(record);
  // The expected path is made canonical too, since the temporary directory may itself lie behind a
  // symbolic link.
  EXPECT_EQ(record->Projection.Runtime.CWD, std::filesystem::canonical(real).string());
  EXPECT_EQ(record->Projection.Runtime.Source, "quarvel");
  EXPECT_EQ(record->Summary.Runtime.CWD, std::filesystem::canonical(real).string());
  ASSERT_EQ(events[2].at("items").as_array().size(), 1u);

  // auto_bind while a session is selected creates nothing and refreshes the list.
  s.Send(R"({"action":"session_create","reason":"auto_bind"})");
  auto list = s.Next("session_list_result");
  // Still one session: the list proves that the second request created nothing.
  EXPECT_EQ(list.at("items").as_array().size(), 1u);
}

TEST(Dispatcher, LoadSendsTheWindowAndUnknownSessionsFail) {
  Session s;
  (void)s.Next("session_list_result");
  const std::string a = s.Create("a");
  // Creating b selects it, so the load of a below is a real switch of the session and not a reload
  // of the selected one.
  const std::string b = s.Create("b");

  s.Send(R"({"action":"session_load","sessionId":")" + a + R"("})");
  auto events = s.Until("session_state");
  // The history is searched for and not expected at a fixed place, because the load may send other
  // events before its closing session_state.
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
  // The pong carries the ID of the selected session, so a ping is a way to read the selection
  // without changing it.
  EXPECT_EQ(field(s.Next("pong"), "sessionId"), a);
  (void)b;
}

TEST(Dispatcher, DeletingTheSelectedSessionFallsBackToTheNewestOther) {
  Session s;
  (void)s.Next("session_list_result");
  const std::string older = s.Create("old");
  const std::string newer = s.Create("new");
  // A weak pointer watches the live entry without keeping it alive; a shared pointer held by the
  // test would itself stop the entry from being freed.
  std::weak_ptr<RuntimeSession> live = s.H().runtimeSessions().Get(newer);
  ASSERT_FALSE(live.expired());

  s.Send(R"({"action":"session_delete","sessionId":")" + newer + R"("})");
  auto events = s.Until("session_state");
  // The deleted session's live entry, with its service and timeline, is gone at once.
  EXPECT_EQ(s.H().runtimeSessions().Get(newer), nullptr);
  // The registry drops the entry at once, but work still under way may hold it for a moment
  // longer, so its end is waited for.
  EXPECT_TRUE(fakes::Eventually([&] { return live.expired(); }));
  auto got = types(events);
  // The fallback is a full load of the older session: first the list without the deleted one, then
  // the history, and last the state that confirms the load.
  ASSERT_EQ(got,
            (std::vector<std::string>{"session_list_result", "session_history", "session_state"}));
  EXPECT_EQ(events[0].at("items").as_array().size(), 1u);
  EXPECT_EQ(field(events[1], "sessionId"), older);
  EXPECT_EQ(field(events[2], "msg"), "history loaded");
  EXPECT_FALSE(s.Store().GetSession(util::Background(), newer));

  // Deleting the last one clears the selection.
  s.Send(R"({"action":"session_delete","sessionId":")" + older + R"("})");
  events = s.Until("session_state");
  // With no session left there is no history to send: the list is followed by a state with an
  // empty session ID.
  EXPECT_EQ(types(events), (std::vector<std::string>{"session_list_result", "session_state"}));
  EXPECT_EQ(field(events.back(), "msg"), "session cleared");
  EXPECT_EQ(field(events.back(), "sessionId"), "");

  s.Send(R"({"action":"session_delete","sessionId":"gone"})");
  EXPECT_EQ(field(s.Next("error"), "code"), "session_delete_failed");
}

TEST(Dispatcher, SessionLogLinesNameTheConnectionTheSelectedAndTheRequestedSession) {
  Session s;
  (void)s.Next("session_list_result");
  // The rows go straight into the store, so nothing is selected yet. That is why the switch line
  // expected below has an empty previousSessionID.
  const std::string id = PutSessionWithRows(s.Store(), 1);
  fakes::LogCapture logs;
  s.Send(R"({"action":"session_load","sessionId":")" + id + R"("})");
  (void)s.Until("session_state");
  // With a session already selected, a load whose reason is auto_bind is ignored: it is logged and
  // answered with the session list, not with a history.
  s.Send(R"({"action":"session_load","sessionId":"other","reason":"auto_bind"})");
  (void)s.Next("session_list_result");
  s.Send(R"({"action":"session_load","sessionId":"nope"})");
  (void)s.Next("error");
  s.Send(R"({"action":"session_delete","sessionId":"gone"})");
  (void)s.Next("error");
  const std::string who = " sessionID=" + id;
  const std::string addr = " remoteAddr=127.0.0.1:1";
  // Each pair holds the beginning and the end of a line. The connection's number lies between them
  // and is left out, as it differs from run to run.
  const std::vector<std::pair<std::string, std::string>> lines = {
      {"[INFO][ws] switch runtime session: connectionID=conn-",
       " previousSessionID= nextSessionID=" + id + addr + "\n"},
      {"[INFO][ws] ignore auto_bind session_load because session already selected: "
       "connectionID=conn-",
       who + " requestedSessionID=other" + addr + "\n"},
      {"[WARN][ws] load session failed: connectionID=conn-",
       who + " requestedSessionID=nope" + addr + " err="},
      {"[WARN][ws] delete session lookup failed: connectionID=conn-",
       who + " requestedSessionID=gone" + addr + " err="},
  };
  for (const auto& [head, tail] : lines) {
    // Waits, because a line may be written a little later than the event taken above. The count
    // must be exactly one, so a line logged twice fails as well.
    EXPECT_TRUE(fakes::Eventually([&] { return logs.Count({head, tail}) == 1; })) << head;
  }
}

// Reads the texts of an event's log rows in order; an event without logEntries counts as one
// without rows.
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
  // Six rows named "row 0" to "row 5" are stored, but the session is not selected, which the first
  // request below needs.
  const std::string id = PutSessionWithRows(s.Store(), 6);
  (void)s.Next("session_list_result");
  // Nothing selected: no target.
  s.Send(R"({"action":"session_history_page","before":3,"limit":2})");
  EXPECT_EQ(field(s.Next("error"), "msg"), "session ID is required");

  s.Send(R"({"action":"session_load","sessionId":")" + id + R"(","limit":2})");
  auto history = s.Next("session_history");
  // A load with a limit takes the newest rows: 2 of 6 gives rows 4 and 5.
  EXPECT_EQ(rowMessages(history), (std::vector<std::string>{"row 4", "row 5"}));
  (void)s.Next("session_state");

  struct Case {
    std::string args;
    std::vector<std::string> rows;
  };
  // before is the index of the first row that is left out. With 6 rows, before 4 and limit 2 give
  // rows 2 and 3; before 1 stops at row 0 although the limit is 5; before 99 lies past the end and
  // counts as 6, so limit 1 gives row 5.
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
  // This request has a known error, so it marks the end: had the page of the other session been
  // answered with an error, that one would be taken here and its code would differ.
  s.Send(R"({"action":"review_state_get"})");
  auto err = s.Next("error");
  EXPECT_EQ(field(err, "code"), "review_state_get_deprecated");
}

// Each page answer is logged with what it holds, as the store counted it.
TEST(Dispatcher, PagesLogWhatTheyAnswer) {
  testing::TempDir dir;
  // A real file store, because the lines are to show what such a store counts itself
  // (lightweightStore=true).
  auto store = data::NewFileStore(dir.path());
  ASSERT_TRUE(store) << store.error().Message();
  auto created = (*store)->CreateSession(util::Background(), "pages");
  ASSERT_TRUE(created);
  const std::string id = created->ID;
  data::ProjectionSnapshot p;
  // Three diffs and three executions with a page limit of 2 make start, count and total differ, so
  // a mix-up of the three would show in the line.
  for (int i = 0; i < 3; ++i) {
    data::DiffContext d;
    d.ContextID = "d" + std::to_string(i);
    d.Path = "f" + std::to_string(i) + ".txt";
    d.Diff = "+line " + std::to_string(i);
    p.Diffs.push_back(d);
    protocol::TerminalExecution e;
    e.ExecutionID = "x" + std::to_string(i);
    e.Command = "echo " + std::to_string(i);
    e.Stdout = std::to_string(i);
    p.TerminalExecutions.push_back(e);
  }
  // Eleven bytes: the range from 2 with limit 4 ends at 6 of a total of 11.
  p.RawTerminalByStream["stdout"] = "hello world";
  ASSERT_TRUE((*store)->SaveProjection(util::Background(), id, p));

  fakes::LogCapture logs;
  Session s(*store);
  (void)s.Next("session_list_result");
  s.Send(R"({"action":"session_load","sessionId":")" + id + R"("})");
  (void)s.Next("session_state");
  struct Case {
    std::string request, reply, line;
  };
  const std::vector<Case> cases = {
      {R"({"action":"session_diff_page_get","before":3,"limit":2})", "session_diff_page",
       "[INFO][ws] session diff page response: connectionID=conn-"},
      {R"({"action":"session_terminal_range_get","stream":"stdout","start":2,"limit":4})",
       "session_terminal_range", "[INFO][ws] session terminal range response: connectionID=conn-"},
      {R"({"action":"session_terminal_execution_page_get","limit":2,"includeOutput":true})",
       "session_terminal_execution_page",
       "[INFO][ws] session terminal execution page response: connectionID=conn-"},
  };
  // The entries belong to the cases above by index, so both lists must keep the same order and
  // length. A page before 3 with limit 2 starts at 3 - 2 = 1. The executions request sends no
  // before, which is logged as 0 and means the end of the list: again 3 - 2 = 1.
  const std::vector<std::string> fields = {
      " before=3 limit=2 start=1 total=3 diffs=2 payloadLimited=false lightweightStore=true",
      " stream=stdout start=2 end=6 total=11 payloadLimited=false lightweightStore=true",
      " before=0 limit=2 start=1 total=3 executions=2 includeOutput=true payloadLimited=false "
      "lightweightStore=true",
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    s.Send(cases[i].request);
    auto reply = s.Next(cases[i].reply);
    ASSERT_FALSE(reply.empty()) << cases[i].request;
    const std::string where = " sessionID=" + id + " remoteAddr=127.0.0.1:1" + fields[i];
    // Checked without waiting, so the line has to be logged before its answer reaches the client.
    EXPECT_EQ(logs.Count({cases[i].line, where}), 1u) << cases[i].request << "\n" << where;
  }
}

TEST(Dispatcher, SessionContextOfTheSelectedSession) {
  Session s;
  (void)s.Next("session_list_result");
  // Reading the context with nothing selected succeeds and returns an empty session ID, whereas
  // the update that follows is refused, since there is no session to store it in.
  s.Send(R"({"action":"session_context_get"})");
  auto empty = s.Next("session_context_result");
  EXPECT_EQ(field(empty, "sessionId"), "");
  s.Send(R"({"action":"session_context_update","enabledSkillNames":["a"]})");
  EXPECT_EQ(field(s.Next("error"), "msg"), "请先创建或加载会话后再更新 session context");

  const std::string id = s.Create("c");
  // The names are stored as sent: "b" given twice is read back twice.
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
  // The snapshot request names no session and is answered for the selected one.
  EXPECT_EQ(field(snapshot, "sessionId"), id);
}

TEST(Dispatcher, DeltasCarryOnlyWhatTheClientLacks) {
  Session s;
  const std::string id = PutSessionWithRows(s.Store(), 6);
  (void)s.Next("session_list_result");
  s.Send(R"({"action":"session_load","sessionId":")" + id + R"("})");
  (void)s.Next("session_state");
  struct Case {
    int known;
    std::vector<std::string> rows;
    bool fullSync;
  };
  // known is the number of rows the client already has of the six stored. With 4 it gets rows 4
  // and 5, with 0 all of them and with 6 none. With 9 it claims more rows than exist, so its copy
  // cannot be extended and it is told to load the session anew.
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
    // A delta without new rows may leave the key out, so its presence is tested before at(), which
    // would throw.
    if (delta.contains("appendLogEntries")) {
      for (const auto& row : delta.at("appendLogEntries").as_array()) {
        rows.push_back(field(row.as_object(), "message"));
      }
    }
    EXPECT_EQ(rows, c.rows) << c.known;
    // An absent requiresFullSync reads as false; the contains() before it keeps at() from
    // throwing.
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
  // For a session that is not selected the client's own counts come back as base and as latest.
  // Since the two are equal, the client sees nothing to fetch.
  EXPECT_EQ(boost::json::serialize(unchanged.at("base")),
            boost::json::serialize(unchanged.at("latest")));
  EXPECT_FALSE(unchanged.contains("appendLogEntries"));
}

// A running session's live timeline may be ahead of the store (saves lag the runner): a delta
// then comes from the live timeline, unless that would need a reload; the stored state is
// answered with the live state laid over it.
TEST(Dispatcher, DeltasOfARunningSessionComeFromItsLiveTimeline) {
  fakes::LogCapture logs;
  Session s;
  const std::string id = PutSessionWithRows(s.Store(), 12);
  (void)s.Next("session_list_result");
  s.Send(R"({"action":"session_load","sessionId":")" + id + R"("})");
  (void)s.Next("session_state");
  // The live entry of the session exists from the load on, so it is looked up after session_state
  // has arrived.
  auto rt = s.H().runtimeSessions().Get(id);
  ASSERT_TRUE(rt);
  // Replaces the live timeline with n rows named like the stored ones, so the number in a row
  // shows where it belongs. With failed set the timeline also carries an error that the store does
  // not have, which reveals whether the live state was laid over a stored answer.
  auto liveRows = [&](int n, bool failed) {
    data::ProjectionSnapshot p;
    for (int i = 0; i < n; ++i) {
      data::SnapshotLogEntry row;
      row.Kind = "markdown";
      row.Message = "row " + std::to_string(i);
      p.LogEntries.push_back(row);
    }
    if (failed) {
      data::SnapshotContext e;
      e.ID = "e1";
      e.Type = "error";
      e.Message = "boom";
      p.LatestError = e;
    }
    (void)rt->Live().updateLatestProjection(std::move(p));
  };
  struct Case {
    std::string name;
    int live, known;
    std::vector<std::string> rows;
    int latestCount;
    std::string line;  // the source's own part of the log line
    bool failed = false;
  };
  // Twelve rows are stored. With 15 live rows a client that knows 12 gets rows 12 to 14. One that
  // knows 14 is ahead of the store and can only be served from the live timeline; the store alone
  // would have to ask for a reload. In the last case the client is behind both, and rows 10 to 14
  // still come from one source.
  const std::vector<Case> cases = {
      {"live 15, store 12, client 12",
       15,
       12,
       {"row 12", "row 13", "row 14"},
       15,
       " logEntries=15 liveRuntimeProjection=true"},
      {"live 15, store 12, client 14",
       15,
       14,
       {"row 14"},
       15,
       " logEntries=15 liveRuntimeProjection=true"},
      // 188 new rows are more than a delta carries: the stored metadata answers instead.
      {"live 200, store 12, client 12", 200, 12, {}, 12, " logEntries=12 runtimeMetaStore=true"},
      {"live 12, store 12, client 12",
       12,
       12,
       {},
       12,
       " logEntries=12 runtimeMetaStore=true",
       true},
      {"live 15, store 12, client 10",
       15,
       10,
       {"row 10", "row 11", "row 12", "row 13", "row 14"},
       15,
       " logEntries=15 liveRuntimeProjection=true"},
  };
  for (const auto& c : cases) {
    // Each case replaces the whole live timeline before it asks, so no case depends on the rows of
    // the one before.
    liveRows(c.live, c.failed);
    s.Send(R"({"action":"session_delta_get","reason":"poll","known":{"logEntryCount":)" +
           std::to_string(c.known) + "}}");
    auto delta = s.Next("session_delta");
    ASSERT_FALSE(delta.empty()) << c.name;
    std::vector<std::string> rows;
    if (delta.contains("appendLogEntries")) {
      for (const auto& row : delta.at("appendLogEntries").as_array()) {
        rows.push_back(field(row.as_object(), "message"));
      }
    }
    EXPECT_EQ(rows, c.rows) << c.name;
    EXPECT_FALSE(delta.contains("requiresFullSync")) << c.name;
    // The latest count belongs to the source that answered: 15 from the live timeline, but 12 for
    // the case with 200 live rows, which is answered from the store.
    EXPECT_EQ(delta.at("latest").as_object().at("logEntryCount").as_int64(), c.latestCount)
        << c.name;
    // The live state counts even when the rows come from the store.
    if (c.failed) {
      ASSERT_TRUE(delta.contains("latestError")) << c.name;
      EXPECT_EQ(field(delta.at("latestError").as_object(), "message"), "boom");
    }
    EXPECT_EQ(
        logs.Count({"[INFO][ws] session delta response: connectionID=conn-",
                    " sessionID=" + id + " remoteAddr=127.0.0.1:1 reason=\"poll\" " +
                        "runtimeAlive=false canResume=false requiresFullSync=false" + c.line}),
        1u)
        << c.name;
    // Cleared after each case, because several cases expect the same line and the count must be
    // one for each of them.
    logs.Clear();
  }
}

// Sessions whose scripted services report a context-window usage.
HandlerOptions scriptedServices(
    std::shared_ptr<std::map<std::string, std::shared_ptr<fakes::FakeRuntimeService>>> services,
    ContextWindowUsageAnswer usage) {
  // Builds options whose service factory makes fake services with a fixed usage and the engine
  // "claude". The caller shares the map and finds a session's service in it by ID, so that it can
  // change the service later. An entry appears only when the handler asks for the service, so a
  // test loads the session before it uses at(id).
  HandlerOptions opts;
  opts.NewService = [services, usage](const std::string& id) {
    auto svc = std::make_shared<fakes::FakeRuntimeService>(id);
    svc->SetUsage(usage);
    RuntimeSlotSnapshot slot;
    slot.ActiveMeta.Engine = "claude";
    svc->SetSlot(slot);
    (*services)[id] = svc;
    return svc;
  };
  return opts;
}

TEST(Dispatcher, LoadOrderTraceAndFailures) {
  auto services =
      std::make_shared<std::map<std::string, std::shared_ptr<fakes::FakeRuntimeService>>>();
  auto store = std::make_shared<FakeStore>();
  // 1200 tokens used of 200000; the true marks the usage as known, without which no usage event
  // would be sent.
  Session s(store, scriptedServices(services, {{1200, 200000}, true}));
  const std::string id = PutSessionWithRows(s.Store(), 3);
  (void)s.Next("session_list_result");
  fakes::LogCapture logs;
  // The ID is sent with a blank on each side, while the events and the log line must show it
  // trimmed.
  s.Send(R"({"action":"session_load","sessionId":" )" + id + R"( ","reason":"open"})");
  auto events = s.Until("session_state");
  // The usage goes out between the history and the closing state, so a client that waits for
  // "history loaded" already has both.
  ASSERT_EQ(types(events),
            (std::vector<std::string>{"session_history", "context_window_usage", "session_state"}));
  EXPECT_EQ(rowMessages(events[0]), (std::vector<std::string>{"row 0", "row 1", "row 2"}));
  EXPECT_EQ(boost::json::serialize(events[1].at("usage")),
            R"({"tokensUsed":1200,"tokenLimit":200000})");
  EXPECT_EQ(field(events[1], "engine"), "claude");
  EXPECT_EQ(field(events[2], "msg"), "history loaded");
  // The line is compared in pieces, since the durations between the stage names change with each
  // run. initialSessionID is empty because nothing was selected before this load.
  ASSERT_TRUE(fakes::Eventually([&] {
    return logs.Count({"session_load timings: connectionID=conn-",
                       " initialSessionID= ", "requestedSessionID=" + id + " finalSessionID=" + id,
                       "reason=\"open\"", "activeRuntimeLoad=false total=",
                       "stages=active_runtime_check=", ",load_record=", ",switch_runtime=",
                       ",merge_claude_jsonl=", ",build_projection=", ",merge_projection=",
                       ",emit_history=", ",emit_review_state=", ",emit_session_state=",
                       "logEntries=3 diffs=0 terminalExecutions=0 stdoutBytes=0 stderrBytes=0"}) ==
           1;
  }));

  struct Case {
    std::string message, sessionID, msg;
    std::function<void(FakeStore&)> prepare;
  };
  // The cases share one store and build on it. The third withholds the history window interface;
  // the fourth has to offer it again before it makes the read fail, or it would only get the third
  // one's error once more. An empty msg means that the text is not compared.
  const std::vector<Case> cases = {
      {R"({"action":"session_load","sessionId":"  "})", "", "session ID is required", nullptr},
      {R"({"action":"session_load","sessionId":"nope"})", "nope", "", nullptr},
      {R"({"action":"session_load","sessionId":")" + id + R"("})", id,
       "session history window store unavailable for session " + id,
       [](FakeStore& st) { st.Withhold<data::SessionHistoryWindowStore>(); }},
      {R"({"action":"session_load","sessionId":")" + id + R"("})", id, "disk failed",
       [](FakeStore& st) {
         st.Offer<data::SessionHistoryWindowStore>();
         st.FailNext("GetSessionHistoryWindow", util::Error("disk failed"));
       }},
  };
  for (const auto& c : cases) {
    // Changes the store just before the request, after the answer of the case before has been
    // taken.
    if (c.prepare) c.prepare(s.Store());
    s.Send(c.message);
    auto err = s.Next("error");
    ASSERT_FALSE(err.empty()) << c.message;
    EXPECT_EQ(field(err, "code"), "session_load_failed") << c.message;
    EXPECT_EQ(field(err, "sessionId"), c.sessionID) << c.message;
    if (!c.msg.empty()) {
      EXPECT_EQ(field(err, "msg"), c.msg) << c.message;
    }
  }
  // Failed loads leave the selection alone.
  s.Send(R"({"action":"ping"})");
  EXPECT_EQ(field(s.Next("pong"), "sessionId"), id);
}

TEST(Dispatcher, ReviewRoutingLineNamesTheConnectionAndSessionWithoutTheAddress) {
  auto services =
      std::make_shared<std::map<std::string, std::shared_ptr<fakes::FakeRuntimeService>>>();
  Session s(std::make_shared<FakeStore>(), scriptedServices(services, {{10, 100}, true}));
  const std::string id = PutSessionWithRows(s.Store(), 1);
  (void)s.Next("session_list_result");
  s.Send(R"({"action":"session_load","sessionId":")" + id + R"("})");
  (void)s.Next("session_state");
  // A slot that accepts interactive input, together with a running runner, lets the decision get
  // as far as the routing step that writes the line.
  RuntimeSlotSnapshot slot;
  slot.CanAcceptInteractiveInput = true;
  services->at(id)->SetSlot(slot);
  services->at(id)->SetHasRunners(true);
  fakes::LogCapture logs;
  s.Send(R"({"action":"review_decision","decision":"accept","contextId":"c1","groupId":"g1"})");
  EXPECT_TRUE(fakes::Eventually([&] {
    // The second piece begins with the session ID and goes straight on to targetId, so an address
    // between the two would break the match. It ends with the line break, so nothing may follow
    // either.
    return logs.Count({"[INFO][ws] review_decision routing: connectionID=conn-",
                       " sessionID=" + id +
                           " targetId=\"c1\" groupId=\"g1\" interactionType=\"none\" "
                           "isReviewOnly=false\n"}) == 1;
  })) << logs.Text();
}

TEST(Dispatcher, ContextWindowUsageUnderBothNames) {
  auto services =
      std::make_shared<std::map<std::string, std::shared_ptr<fakes::FakeRuntimeService>>>();
  Session s(std::make_shared<FakeStore>(), scriptedServices(services, {{10, 100}, true}));
  const std::string id = PutSessionWithRows(s.Store(), 1);
  (void)s.Next("session_list_result");
  s.Send(R"({"action":"session_load","sessionId":")" + id + R"("})");
  (void)s.Next("session_state");
  // Both names must behave alike, down to the error for a wrong type, which repeats the name that
  // was sent.
  for (std::string action : {"context_window_usage_get", "context_windows_usage_get"}) {
    s.Send(R"({"action":")" + action + R"("})");
    auto usage = s.Next("context_window_usage");
    EXPECT_EQ(field(usage, "sessionId"), id) << action;
    EXPECT_EQ(boost::json::serialize(usage.at("usage")), R"({"tokensUsed":10,"tokenLimit":100})");
    s.Send(R"({"action":")" + action + R"(","cwd":5})");
    EXPECT_TRUE(field(s.Next("error"), "msg").starts_with("invalid " + action + " request: "));
  }
  // Unknown usage, a zero limit, a failing query: nothing, the next answer is the pong.
  struct Case {
    ContextWindowUsageAnswer usage;
    std::optional<util::Error> err;
  };
  // In each answer the first pair is used and limit, and the flag says whether the usage is known.
  // The first two cases are silent because there is nothing meaningful to show, the third because
  // the query fails.
  const std::vector<Case> cases = {
      {{{10, 100}, false}, std::nullopt},
      {{{10, 0}, true}, std::nullopt},
      {{{10, 100}, true}, util::Error("runner gone")},
  };
  fakes::LogCapture logs;
  // Silence is proved by a second request with an unknown action: its error has to be the only
  // event up to and including the first error.
  for (const auto& c : cases) {
    services->at(id)->SetUsage(c.usage, c.err);
    s.Send(R"({"action":"context_window_usage_get"})");
    s.Send(R"({"action":"sentinel"})");
    auto next = s.Until("error");
    EXPECT_EQ(types(next), (std::vector<std::string>{"error"}));
  }
  // Counted over the three cases: only the failing query writes a line, while an unknown usage and
  // a zero limit stay silent in the log too.
  EXPECT_EQ(logs.Count({"load context window usage failed: connectionID=conn-", "sessionID=" + id,
                        "err=runner gone"}),
            1u);
}

TEST(Dispatcher, ContextUpdateRewritesTheCachedTimeline) {
  Session s;
  const std::string id = PutSessionWithRows(s.Store(), 2);
  (void)s.Next("session_list_result");
  s.Send(R"({"action":"session_load","sessionId":")" + id + R"("})");
  (void)s.Next("session_state");
  // A full-record delta caches the whole timeline (and makes it the live one).
  s.Send(R"({"action":"session_delta_get","known":{"logEntryCount":-1}})");
  (void)s.Next("session_delta");
  s.Send(R"({"action":"session_context_update","enabledSkillNames":["s"],"enabledMemoryIds":[]})");
  (void)s.Next("session_context_result");
  // The test looks at the live entry and not at the store, because the update has to reach the
  // timeline that is already cached.
  auto rt = s.H().runtimeSessions().Get(id);
  ASSERT_NE(rt, nullptr);
  auto live = rt->Live().latestProjectionSnapshot();
  ASSERT_TRUE(live.has_value());
  EXPECT_TRUE(live->SessionContextSet);
  EXPECT_TRUE(live->SessionContext.Configured);
  EXPECT_EQ(live->SessionContext.EnabledSkillNames, (std::vector<std::string>{"s"}));
  // The two rows are still there: the update replaced the context and left the rest of the
  // timeline alone.
  EXPECT_EQ(live->LogEntries.size(), 2u);

}

// A session context update and a change of the session's rules are stored under the session's
// timeline lock, as a load's merge of a mirror is: none of them stores over another's change.
TEST(Dispatcher, SessionSettingsAreStoredUnderTheTimelineLock) {
  Session s;
  const std::string id = PutSessionWithRows(s.Store(), 1);
  (void)s.Next("session_list_result");
  s.Send(R"({"action":"session_load","sessionId":")" + id + R"("})");
  (void)s.Next("session_state");
  auto rt = s.H().runtimeSessions().Get(id);
  ASSERT_NE(rt, nullptr);
  // Guards the map, which the store's hook fills on the handler's side while the test reads it at
  // the end.
  std::mutex mu;
  std::map<std::string, bool> heldDuringSave;
  // Runs inside the store's save methods, so it sees whether the timeline lock is held at the very
  // moment of writing. Other store calls are ignored.
  s.Store().OnCall([&](const std::string& method) {
    if (method != "SaveSessionContext" && method != "SaveSessionPermissionRuleSnapshot") return;
    const bool held = fakes::HeldByAnyThread(rt->Live().timelineMutex());
    std::lock_guard lk(mu);
    heldDuringSave[method] = held;
  });
  s.Send(R"({"action":"session_context_update","enabledSkillNames":["t"],"enabledMemoryIds":[]})");
  (void)s.Next("session_context_result");
  // The rule has no scope and so goes into the session's own set, whose save is the second of the
  // two methods watched.
  s.Send(R"({"action":"permission_rule_upsert","rule":{"id":"r1","enabled":true,"kind":"shell"}})");
  (void)s.Next("permission_rule_list_result");
  // The hook refers to locals of this test. s is declared before them and is destroyed after them,
  // so the hook is taken out while they still exist.
  s.Store().OnCall(nullptr);
  std::lock_guard lk(mu);
  // Comparing the whole map also fails when one of the saves never happened, not only when it ran
  // without the lock.
  EXPECT_EQ(heldDuringSave, (std::map<std::string, bool>{{"SaveSessionContext", true},
                                                         {"SaveSessionPermissionRuleSnapshot", true}}));
}

TEST(NormalizeSessionCWD, Table) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() + "/a/b");
  std::filesystem::create_directory_symlink(dir.path() + "/a", dir.path() + "/l");
  // The expected paths start from the canonical form, because the temporary directory may be
  // reached through a link itself.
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

TEST(FilterStoreSessionsByCWD, KeepsTheFolderAndSessionsWithoutOne) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() + "/p/sub");
  std::filesystem::create_directories(dir.path() + "/q");
  // Only the ID and the directory are filled in, the two fields this test tells the sessions apart
  // by.
  auto summary = [](std::string id, std::string cwd) {
    data::SessionSummary s;
    s.ID = std::move(id);
    s.Runtime.CWD = std::move(cwd);
    return s;
  };
  // Picked to catch loose comparisons: "sub" lies inside the folder, "sibling" (p2) merely begins
  // with the same text as p, and "prefixed" names the same folder with a prefix and a trailing
  // slash. Only the last of these three may match p. "none" and "blank" have no folder.
  const std::vector<data::SessionSummary> items = {
      summary("same", dir.path() + "/p"),
      summary("none", ""),
      summary("sub", dir.path() + "/p/sub"),
      summary("prefixed", R"(\\?\)" + dir.path() + "/p/"),
      summary("blank", "  "),
      summary("other", dir.path() + "/q"),
      summary("sibling", dir.path() + "/p2"),
  };
  auto ids = [](const std::vector<data::SessionSummary>& got) {
    std::vector<std::string> out;
    for (const auto& s : got) out.push_back(s.ID);
    return out;
  };
  struct Case {
    std::string filter;
    std::vector<std::string> want;
  };
  // The folder must be the same one, not a parent; sessions without a folder pass under each
  // filter; the order of the input is kept. An empty filter lets all seven through.
  const std::vector<Case> cases = {
      {dir.path() + "/p", {"same", "none", "prefixed", "blank"}},
      {R"(\\?\)" + dir.path() + "/p/", {"same", "none", "prefixed", "blank"}},
      {dir.path() + "/q", {"none", "blank", "other"}},
      {"", {"same", "none", "sub", "prefixed", "blank", "other", "sibling"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ids(filterStoreSessionsByCWD(items, c.filter)), c.want) << c.filter;

  // Through the connection: a session created without a folder is listed under any folder.
  Session s;
  (void)s.Next("session_list_result");
  const std::string id = s.Create("no folder");
  s.Send(R"({"action":"session_list","cwd":")" + dir.path() + R"(/q"})");
  auto list = s.Next("session_list_result");
  // The list is filtered by a folder that the session was not created in, so it can only appear
  // because it has none.
  ASSERT_EQ(list.at("items").as_array().size(), 1u);
  EXPECT_EQ(field(list.at("items").as_array()[0].as_object(), "id"), id);
}

TEST(Dispatcher, FileActionsAnswerTheAskingConnection) {
  testing::TempDir dir;
  const std::string notes = dir.Write("notes.md", "old");
  // Closes the JSON string after a path, for the messages where a raw literal would hold nothing
  // but that quote.
  const std::string q = "\"";
  struct Case {
    std::string message, type, key, want;
  };
  // The cases run in this order on one file: the first read gives "old", the write replaces it,
  // and the second read must then give "new". Each want is a prefix, which lets the decoder's
  // error be given without its detail.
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
  // The write to a path without a file was refused, and it must not have created the file on the
  // way: fs_write changes existing files only.
  EXPECT_FALSE(testing::Exists(dir.File("none")));
}

TEST(Dispatcher, PermissionRuleActionsChangeTheSelectedSessionOrTheGlobalSet) {
  Session s;
  (void)s.Next("session_list_result");
  const std::string id = s.Create("rules");
  // Collects the IDs of one of the two sets in the event; a set that is left out counts as empty.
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
  // Each case lists both sets as they stand after it, so the cases build on each other: s1 and s2
  // join the session's set, p1 the global one, then " s1 " is trimmed and deleted, leaving {s2}
  // and {p1}. Deleting an unknown ID and switching the global set off change neither list.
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
    // An error event carries no rule lists, so only its text is compared.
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
  // The case with the scope " persistent " switched the global set off; p1 is still in it, as the
  // next check shows.
  EXPECT_FALSE(global->Enabled);
  ASSERT_EQ(global->Items.size(), 1u);
  auto session = s.Store().GetSessionPermissionRuleSnapshot(util::Background(), id);
  ASSERT_TRUE(session);
  ASSERT_EQ(session->Items.size(), 1u);
  // The scope is stored as it was sent, although the rule was put into the session's set.
  EXPECT_EQ(session->Items[0].Scope, "Persistent");
}

TEST(Dispatcher, ForwardedActionsAndRuntimeQueriesAnswerOnALanConnection) {
  struct Case {
    std::string message, type, key, want, code;
  };
  // The last column is the error code, empty where the event has none. The relay device actions
  // are refused because this connection is not encrypted; the one with a number as deviceId fails
  // earlier, in the decoder, and has a different code.
  const std::vector<Case> cases = {
      {R"({"action":"adb_tap","x":-1,"y":3})", "error", "msg", "adb tap 坐标必须为非负整数", ""},
      {R"({"action":"adb_tap","x":0,"y":0})", "error", "msg",
       "adb tap failed: exit status 1: error: device offline", ""},
      {R"({"action":"adb_swipe","startX":1,"startY":1,"endX":-2,"endY":1})", "error", "msg",
       "adb swipe 坐标必须为非负整数", ""},
      {R"({"action":"adb_keyevent","keycode":"   "})", "error", "msg",
       "adb keyevent keycode 不能为空", ""},
      {R"({"action":"adb_devices"})", "adb_devices_result", "msg", "ADB 设备列表已刷新", ""},
      {R"({"action":"adb_stream_stop"})", "adb_stream_state", "msg", "ADB 画面预览已停止", ""},
      {R"({"action":"adb_webrtc_stop"})", "adb_webrtc_state", "msg", "ADB WebRTC 调试已停止", ""},
      {R"({"action":"adb_tap","x":"1"})", "error", "msg", "invalid adb_tap request: ", ""},
      {R"({"action":"relay_device_list"})", "error", "msg",
       "e2ee_required: relay device management requires e2ee", "e2ee_required"},
      {R"({"action":"relay_device_rotate"})", "error", "msg",
       "e2ee_required: relay device management requires e2ee", "e2ee_required"},
      {R"({"action":"relay_device_register","deviceId":"d1"})", "error", "msg",
       "e2ee_required: relay device registration requires e2ee", "e2ee_required"},
      {R"({"action":"relay_device_register","deviceId":7})", "error", "msg",
       "invalid relay_device_register request: ", "e2ee_handshake_failed"},
      {R"({"action":"register_push_token","token":"t"})", "error", "msg", "sessionId is required",
       ""},
      {R"({"action":"register_push_token","sessionId":"s9","token":"  "})", "error", "msg",
       "token is required", ""},
      {R"({"action":"skill_sync_pull"})", "catalog_sync_result", "msg", "skill 同步完成", ""},
      {R"({"action":"runtime_info","query":"Bogus"})", "error", "msg",
       "unsupported runtime_info query: Bogus", ""},
      {R"({"action":"runtime_process_list"})", "runtime_process_list_result", "msg",
       "当前没有活跃的后台进程", ""},
      {R"({"action":"runtime_process_log_get"})", "error", "msg", "pid 必须为正整数", ""},
      {R"({"action":"runtime_process_log_get","pid":77})", "error", "msg", "指定进程不存在或已退出",
       ""},
  };
  auto android = std::make_shared<testing::FakeAndroid>();
  // Makes the valid tap at 0,0 fail inside the service. The case shows that zero is accepted as a
  // coordinate and that the tool's own text reaches the client; the tap at -1 is refused before
  // the service is asked.
  android->FailInput("adb tap failed: exit status 1: error: device offline");
  HandlerOptions opts;
  opts.Android = android;
  Session s(std::make_shared<FakeStore>(), std::move(opts));
  (void)s.Next("session_list_result");
  for (const auto& c : cases) {
    s.Send(c.message);
    auto e = s.Next(c.type);
    ASSERT_FALSE(e.empty()) << c.message;
    EXPECT_TRUE(field(e, c.key).starts_with(c.want)) << c.message << " -> " << field(e, c.key);
    EXPECT_EQ(field(e, "code"), c.code) << c.message;
  }
  // A registered token is stored, with the default platform, and answered by nothing.
  s.Send(R"({"action":"register_push_token","sessionId":" s9 ","token":" tok "})");
  // A stored token has no answer of its own. The pong shows that the message before it has been
  // dispatched, so the token can be looked up.
  s.Send(R"({"action":"ping","pingId":"after-token"})");
  auto pong = s.Next("pong");
  EXPECT_EQ(field(pong, "pingId"), "after-token");
  // Session ID and token were sent with blanks around them and are stored without.
  auto token = s.Store().GetPushToken(util::Background(), "s9");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->Token, "tok");
  EXPECT_EQ(token->Platform, "ios");
}

// A skill saved from the phone is a skill catalog change: skills run through a new launcher from
// then on. A refused edit changes nothing.
TEST(Dispatcher, ASavedSkillReplacesTheSkillLauncher) {
  Session s;
  (void)s.Next("session_list_result");
  // Holding the old launcher keeps its memory in use, so a new one cannot get the same address,
  // and comparing the pointers is reliable.
  const auto before = s.H().currentSkillLauncher();
  // The blank name is refused before anything is saved, so the launcher must still be the same
  // object.
  s.Send(R"({"action":"skill_catalog_upsert","skill":{"name":" "}})");
  EXPECT_EQ(field(s.Next("error"), "msg"), "skill name is required");
  EXPECT_EQ(s.H().currentSkillLauncher(), before);
  s.Send(R"({"action":"skill_catalog_upsert","skill":{"name":"mine","prompt":"p"}})");
  (void)s.Next("skill_catalog_result");
  EXPECT_NE(s.H().currentSkillLauncher(), before);
}

// A pull asked for while one of its kind runs is refused; the running one goes on to its end.
TEST(Dispatcher, ASecondSkillPullWhileOneRunsIsRefusedAndTheFirstGoesOn) {
  auto store = std::make_shared<FakeStore>();
  std::promise<void> release;
  // A shared future can be waited on more than once: after the release, a later save of the same
  // pull passes straight through.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> holding{false};
  // The first pull stops in its "syncing" save until the test lets it go on.
  store->OnCall([&holding, released](const std::string& method) {
    if (method != "SaveSkillCatalogSnapshot") return;
    holding = true;
    released.wait();
  });
  Session s(store);
  (void)s.Next("session_list_result");
  s.Send(R"({"action":"skill_sync_pull"})");
  // The second pull is sent only once the first is known to be inside its save; sent earlier, it
  // could not be sure to find one running.
  ASSERT_TRUE(fakes::Eventually([&] { return holding.load(); }));
  s.Send(R"({"action":"skill_sync_pull"})");
  // The refusal's result and its error (which may overtake it: errors go out first).
  boost::json::object busy, refused;
  // Both events must come, in either order, so the loop keeps the latest of each type until it has
  // the two of them. The first pull is still held, so a result seen here can only be the refusal.
  while (busy.empty() || refused.empty()) {
    auto e = s.NextAny();
    ASSERT_FALSE(e.empty()) << "no refusal";
    if (field(e, "type") == "catalog_sync_result") busy = e;
    if (field(e, "type") == "error") refused = e;
  }
  EXPECT_EQ(field(busy, "msg"), "skill catalog sync is already running");
  EXPECT_EQ(busy.at("success"), false);
  EXPECT_EQ(field(refused, "msg"), "skill catalog sync is already running");
  // Lets the first pull go on. Its result has to be a success, which shows that the refusal did
  // not disturb it.
  release.set_value();
  auto done = s.Next("catalog_sync_result");
  EXPECT_EQ(field(done, "msg"), "skill 同步完成");
  EXPECT_EQ(done.at("success"), true);
  (void)s.Next("skill_catalog_result");
  // The first save stored "syncing"; the finished pull must have replaced that state.
  EXPECT_EQ(store->GetSkillCatalogSnapshot(util::Background())->Meta.SyncState, "synced");
}

// ---- Every action of the protocol
// ----------------------------------------------------------------------

// What a request is answered with: the first event of `type` whose `key` holds exactly `text`
// (the type alone when key is empty) and whose `code` is `code`; an empty type: nothing but
// hints before the next request's answer.
struct Answer {
  // text is compared exactly here, unlike the prefixes in the tables above, so a probe pins the
  // full wording of its answer.
  std::string type, key, text, code;
};
// One request to send and the answer it must get. writes decides in which of the two rounds the
// probe runs.
struct Probe {
  // The message's keys after the action; "@ID@" is the kept session, "@DEL@" one to delete,
  // "@SCRATCH@" one that takes the oversized rows, "@BIG@" 1 MiB of text.
  std::string body;
  Answer answer;
  // With false the number of write calls on the store must stay the same across the request; with
  // true nothing is claimed about writes, and the kept session is loaded again afterwards.
  bool writes = false;  // the store may change
};
// The four requests made for each protocol action: a valid one, one with a key of the wrong JSON
// type, one without the required key, and one with a very long value.
struct ActionProbes {
  std::string action;
  Probe valid, wrongType, missing, oversized;
};

// 1 << 20 is 1,048,576 characters, long enough to go far beyond the usual limits for names and
// paths.
const std::string kBig(1 << 20, 'x');

// Shorthand for an error event; the code is compared even when it is empty, so an unexpected code
// fails the probe.
Answer err(std::string msg, std::string code = "") {
  return {"error", "msg", std::move(msg), std::move(code)};
}
// The decoder's answer for a key of the wrong JSON type.
Answer wrongType(std::string name, std::string key, std::string got, std::string want,
                 std::string code = "") {
  // name is the decoder's name for the request, which is not always the action's: plan_decision is
  // reported as "plan decision" and skill_exec as "skill".
  return err(
      fmt::format("invalid {} request: json: cannot unmarshal {} into field \"{}\" of type {}",
                  name, got, key, want),
      std::move(code));
}
// The envelope's own keys of the wrong type.
Answer badEnvelope(std::string key, std::string got) {
  // A wrong type in the envelope is found before the action's own body is looked at, so the
  // message names no action.
  return err(fmt::format("invalid json: json: cannot unmarshal {} into field \"{}\" of type string",
                         got, key));
}
// Shorthand for an answer that is no error. Without a key the type alone has to match.
Answer of(std::string type, std::string key = "", std::string text = "") {
  return {std::move(type), std::move(key), std::move(text), ""};
}
// An empty type stands for silence: the next request's answer must come with nothing but
// session_updated before it.
const Answer kNothing{};

// An action that is the envelope alone: no key of its own to miss, so the missing case is the
// bare request; the oversized case puts the text in the envelope's session id.
ActionProbes envelopeOnly(std::string action, Answer valid, Answer oversized) {
  // With no key of its own to leave out, the missing case repeats the valid one. Its wrong type
  // goes into clientActionId, which belongs to the envelope.
  return {action,
          {"", valid},
          {R"(,"clientActionId":7)", badEnvelope("clientActionId", "number")},
          {"", valid},
          {R"(,"sessionId":"@BIG@")", std::move(oversized)}};
}

// Holds the expected behaviour of the whole protocol in one table. Each body starts with a comma,
// because it is pasted behind the action's name: ,"pid":77 becomes
// {"action":"runtime_process_log_get","pid":77}. Only dir is known when the table is built; the
// other values stand as @...@ marks that are filled in just before a request is sent.
std::vector<ActionProbes> everyActionProbes(const std::string& dir) {
  // Answers of decisions and input when no agent is running: the requests decode and pass their
  // checks, and then find nobody to deliver them to.
  const std::string noRunner = "当前没有可交互的 Claude 会话，无法继续处理该权限请求";
  const std::string noPlanRunner = "当前没有可交互的 Claude 会话，无法继续处理该 plan 请求";
  const std::string noClaude = "当前没有活跃会话，且没有可恢复的 Claude 会话，请重新发起命令";
  const Answer skillPulled = of("catalog_sync_result", "msg", "skill 同步完成");
  const Answer memoryPulled = of("catalog_sync_result", "msg", "memory 同步完成");
  // Kept as the mark and not as the long text: check fills it into the expected answer too, so the
  // table stays small.
  const std::string big = "@BIG@";
  // An oversized value is not always an error: where no limit applies the request is simply
  // served, as with a long title. A number can be of the wrong type by its size as well: the pid
  // 1e300 does not fit int64 and gets the decoder's error. For adb_tap and adb_swipe an absent
  // coordinate reads as 0 and is valid, so their third probe sends -1.
  return {
      {"session_list",
       {"", of("session_list_result")},
       {R"(,"cwd":7)", wrongType("session_list", "cwd", "number", "string")},
       {"", of("session_list_result")},
       {R"(,"cwd":"/@BIG@")", of("session_list_result")}},
      {"session_create",
       {R"(,"title":"second")", of("session_created"), true},
       {R"(,"title":[])", wrongType("session_create", "title", "array", "string")},
       {"", of("session_created"), true},
       {R"(,"title":"@BIG@")", of("session_created"), true}},
      {"session_load",
       {R"(,"sessionId":"@ID@")", of("session_history", "sessionId", "@ID@")},
       {R"(,"sessionId":"@ID@","limit":"many")",
        wrongType("session_load", "limit", "string", "int64")},
       {"", err("session ID is required", "session_load_failed")},
       {R"(,"sessionId":"@BIG@")", err("session not found", "session_load_failed")}},
      {"session_resume",
       {R"(,"sessionId":"@ID@")", of("session_resume_result", "sessionId", "@ID@")},
       {R"(,"sessionId":"@ID@","limit":"many")",
        wrongType("session_resume", "limit", "string", "int64")},
       {"", of("session_resume_result")},  // the selected session
       {R"(,"sessionId":"@BIG@")", err("session not found", "session_resume_failed")}},
      {"session_delete",
       {R"(,"sessionId":"@DEL@")", of("session_list_result"), true},
       {R"(,"sessionId":7)", badEnvelope("sessionId", "number")},
       {"", err("session ID is required", "session_delete_failed")},
       {R"(,"sessionId":"@BIG@")", err("session not found", "session_delete_failed")}},
      {"session_delta_get",
       {R"(,"sessionId":"@ID@")", of("session_delta", "sessionId", "@ID@")},
       {R"(,"sessionId":"@ID@","known":"all")",
        wrongType("session_delta_get", "known", "string", "object")},
       {"", of("session_delta", "sessionId", "@ID@")},
       {R"(,"sessionId":"@BIG@")", of("session_delta", "sessionId", "@BIG@")}},
      {"session_history_page",
       {R"(,"sessionId":"@ID@")", of("session_history_page", "sessionId", "@ID@")},
       {R"(,"before":"x")", wrongType("session_history_page", "before", "string", "int64")},
       {"", of("session_history_page", "sessionId", "@ID@")},
       {R"(,"sessionId":"@BIG@")", kNothing}},
      {"session_diff_page_get",
       {R"(,"sessionId":"@ID@")", of("session_diff_page", "sessionId", "@ID@")},
       {R"(,"limit":true)", wrongType("session_diff_page_get", "limit", "bool", "int64")},
       {"", of("session_diff_page", "sessionId", "@ID@")},
       {R"(,"sessionId":"@BIG@")", kNothing}},
      {"session_terminal_range_get",
       {R"(,"sessionId":"@ID@","stream":"stdout")",
        of("session_terminal_range", "stream", "stdout")},
       {R"(,"stream":1)", wrongType("session_terminal_range_get", "stream", "number", "string")},
       {"", of("session_terminal_range")},
       {R"(,"stream":"@BIG@")", of("session_terminal_range")}},
      {"session_terminal_execution_page_get",
       {R"(,"sessionId":"@ID@")", of("session_terminal_execution_page", "sessionId", "@ID@")},
       {R"(,"includeOutput":"yes")",
        wrongType("session_terminal_execution_page_get", "includeOutput", "string", "bool")},
       {"", of("session_terminal_execution_page", "sessionId", "@ID@")},
       {R"(,"sessionId":"@BIG@")", kNothing}},
      envelopeOnly("session_context_get", of("session_context_result", "sessionId", "@ID@"),
                   of("session_context_result", "sessionId", "@ID@")),
      {"session_context_update",
       {R"(,"enabledSkillNames":["review"])", of("session_context_result", "sessionId", "@ID@"),
        true},
       {R"(,"enabledSkillNames":"review")",
        wrongType("session_context_update", "enabledSkillNames", "string", "array")},
       {"", of("session_context_result", "sessionId", "@ID@"), true},
       {R"(,"enabledSkillNames":["review","@BIG@"])",
        of("session_context_result", "sessionId", "@ID@"), true}},
      {"context_window_usage_get",
       {R"(,"sessionId":"@ID@")", kNothing},
       {R"(,"sessionId":7)", badEnvelope("sessionId", "number")},
       {"", kNothing},
       {R"(,"sessionId":"@BIG@")", kNothing}},
      {"context_windows_usage_get",
       {R"(,"sessionId":"@ID@")", kNothing},
       {R"(,"cwd":7)", wrongType("context_windows_usage_get", "cwd", "number", "string")},
       {"", kNothing},
       {R"(,"cwd":"@BIG@")", kNothing}},
      envelopeOnly("task_snapshot_get", of("task_snapshot", "sessionId", "@ID@"),
                   of("task_snapshot", "sessionId", "@ID@")),
      {"ping",
       {R"(,"pingId":"p1")", of("pong", "pingId", "p1")},
       {R"(,"pingId":{})", of("pong", "sessionId", "@ID@")},
       {"", of("pong", "sessionId", "@ID@")},
       {R"(,"pingId":"@BIG@")", of("pong", "pingId", big)}},
      {"exec",
       {R"(,"cmd":"true")", of("agent_state", "msg", "思考中"), true},
       {R"(,"cmd":7)", wrongType("exec", "cmd", "number", "string")},
       {"", err("cmd is required")},
       {R"(,"sessionId":"@SCRATCH@","cmd":"@BIG@")", of("agent_state", "msg", "思考中"), true}},
      {"input",
       {R"(,"data":"hi")", err(noClaude), true},
       {R"(,"data":[1])", wrongType("input", "data", "array", "string")},
       {"", err("input data is required")},
       {R"(,"sessionId":"@SCRATCH@","data":"@BIG@")", err(noClaude), true}},
      {"ai_turn",
       {R"(,"data":"hi")", of("agent_state", "msg", "思考中"), true},
       {R"(,"data":false)", wrongType("ai_turn", "data", "bool", "string")},
       {"", of("agent_state", "msg", "思考中"), true},
       {R"(,"sessionId":"@SCRATCH@","data":"@BIG@")", of("agent_state", "msg", "思考中"), true}},
      envelopeOnly("stop", of("session_state", "msg", "当前没有可停止的运行"),
                   of("session_state", "msg", "当前没有可停止的运行")),
      {"compact",
       {"", of("compact_result", "error", "no active runner"), true},
       {R"(,"engine":1)", wrongType("compact", "engine", "number", "string")},
       {"", of("compact_result", "error", "no active runner"), true},
       {R"(,"cwd":"@BIG@")", of("compact_result", "error", "no active runner"), true}},
      {"slash_command",
       {R"(,"command":"/clear")", of("runtime_info_result", "query", "clear")},
       {R"(,"command":7)", wrongType("slash_command", "command", "number", "string")},
       {"", err("slash command is required")},
       {R"(,"command":"/@BIG@")", err("unsupported slash command: /" + big)}},
      {"skill_exec",
       {R"(,"name":"review","targetType":"diff","targetDiff":"@@ -1 +1 @@")",
        of("agent_state", "msg", "执行 skill：review"), true},
       {R"(,"name":7)", wrongType("skill", "name", "number", "string")},
       {"", err("unknown skill: ")},
       {R"(,"name":"@BIG@")", err("unknown skill: " + big)}},
      {"plan_decision",
       {R"(,"decision":"approve")", err(noPlanRunner)},
       {R"(,"decision":7)", wrongType("plan decision", "decision", "number", "string")},
       {"", err("plan decision is required")},
       {R"(,"decision":"@BIG@")", err(noPlanRunner)}},
      {"review_decision",
       {R"(,"decision":"accept")",
        err("当前 Claude 会话尚未进入可直接确认的交互阶段，请先等待当前会话就绪后再提交审核决策")},
       {R"(,"is_review_only":"yes")",
        wrongType("review decision", "is_review_only", "string", "bool")},
       {"", err("review decision must be one of: accept, revert, revise")},
       {R"(,"decision":"@BIG@")", err("review decision must be one of: accept, revert, revise")}},
      envelopeOnly("review_state_get",
                   err("review_state_get is deprecated; use session_diff_page_get",
                       "review_state_get_deprecated"),
                   err("review_state_get is deprecated; use session_diff_page_get",
                       "review_state_get_deprecated")),
      {"permission_decision",
       {R"(,"decision":"deny")", err(noRunner)},
       {R"(,"scope":[])", wrongType("permission decision", "scope", "array", "string")},
       {"", err("permission decision must be one of: approve, deny")},
       {R"(,"decision":"@BIG@")", err("permission decision must be one of: approve, deny")}},
      {"set_permission_mode",
       {R"(,"permissionMode":"default")", of("agent_state"), true},
       {R"(,"permissionMode":{})",
        wrongType("permission mode", "permissionMode", "object", "string")},
       {"", of("agent_state"), true},
       {R"(,"permissionMode":"@BIG@")", of("agent_state"), true}},
      envelopeOnly("permission_rule_list", of("permission_rule_list_result", "sessionId", "@ID@"),
                   of("permission_rule_list_result", "sessionId", "@ID@")),
      {"permission_rule_upsert",
       {R"(,"rule":{"id":"r1","scope":"session","kind":"command","commandHead":"git"})",
        of("permission_rule_list_result", "sessionId", "@ID@"), true},
       {R"(,"rule":"x")", wrongType("permission_rule_upsert", "rule", "string", "object")},
       {"", err("permission rule id is required")},
       {R"(,"rule":{"id":"r2","scope":"session","kind":"command","commandHead":"@BIG@"})",
        of("permission_rule_list_result", "sessionId", "@ID@"), true}},
      {"permission_rule_delete",
       {R"(,"id":"nope","scope":"session")", of("permission_rule_list_result"), true},
       {R"(,"id":7)", wrongType("permission_rule_delete", "id", "number", "string")},
       {"", of("permission_rule_list_result"), true},
       {R"(,"id":"@BIG@","scope":"session")", of("permission_rule_list_result"), true}},
      {"permission_rules_set_enabled",
       {R"(,"scope":"session","enabled":true)", of("permission_rule_list_result"), true},
       {R"(,"enabled":"yes")",
        wrongType("permission_rules_set_enabled", "enabled", "string", "bool")},
       {"", of("permission_rule_list_result"), true},
       {R"(,"scope":"@BIG@","enabled":true)", of("permission_rule_list_result"), true}},
      {"runtime_info",
       {R"(,"query":"help")", of("runtime_info_result", "query", "help")},
       {R"(,"query":{})", wrongType("runtime_info", "query", "object", "string")},
       {"", of("runtime_info_result", "msg", "当前运行上下文快照。")},
       {R"(,"query":"@BIG@")", err("unsupported runtime_info query: " + big)}},
      envelopeOnly("runtime_process_list",
                   of("runtime_process_list_result", "msg", "当前没有活跃的后台进程"),
                   of("runtime_process_list_result", "msg", "当前没有活跃的后台进程")),
      {"runtime_process_log_get",
       {R"(,"pid":77)", err("指定进程不存在或已退出")},
       {R"(,"pid":"1")", wrongType("runtime_process_log_get", "pid", "string", "int64")},
       {"", err("pid 必须为正整数")},
       {R"(,"pid":1e300)", wrongType("runtime_process_log_get", "pid", "number 1e+300", "int64")}},
      envelopeOnly("skill_catalog_get", of("skill_catalog_result"), of("skill_catalog_result")),
      {"skill_catalog_upsert",
       {R"(,"skill":{"name":"mine","prompt":"p"})", of("skill_catalog_result"), true},
       {R"(,"skill":[])", wrongType("skill_catalog_upsert", "skill", "array", "object")},
       {"", err("skill name is required")},
       {R"(,"skill":{"name":"big","prompt":"@BIG@"})", of("skill_catalog_result"), true}},
      {"skill_sync_pull",
       {"", skillPulled, true},
       {R"(,"clientActionId":7)", badEnvelope("clientActionId", "number")},
       {"", skillPulled, true},
       {R"(,"sessionId":"@BIG@")", skillPulled, true}},
      envelopeOnly("memory_list", of("memory_list_result"), of("memory_list_result")),
      {"memory_upsert",
       {R"(,"item":{"id":"m1","title":"t","content":"c"})", of("memory_list_result"), true},
       {R"(,"item":3)", wrongType("memory_upsert", "item", "number", "object")},
       {"", err("memory title is required")},
       {R"(,"item":{"id":"m2","title":"t","content":"@BIG@"})", of("memory_list_result"), true}},
      {"memory_sync_pull",
       {"", memoryPulled, true},
       {R"(,"cwd":7)", wrongType("memory_sync_pull", "cwd", "number", "string")},
       {"", memoryPulled, true},
       {R"(,"cwd":"@BIG@")", memoryPulled, true}},
      {"fs_list",
       {R"(,"path":")" + dir + "\"", of("fs_list_result", "current_path", dir)},
       {R"(,"path":7)", wrongType("fs_list", "path", "number", "string")},
       {"", of("fs_list_result")},
       {R"(,"path":"/@BIG@")", err("list directory: open /" + big + ": file name too long")}},
      {"fs_read",
       {R"(,"path":")" + dir + R"(/a.txt")", of("fs_read_result", "content", "hello")},
       {R"(,"path":7)", wrongType("fs_read", "path", "number", "string")},
       {"", err("read file: path is required")},
       {R"(,"path":"/@BIG@")", err("read file: stat /" + big + ": file name too long")}},
      {"fs_write",
       {R"(,"path":")" + dir + R"(/a.txt","content":"hello")",
        of("fs_write_result", "content", "hello")},
       {R"(,"content":7)", wrongType("fs_write", "content", "number", "string")},
       {"", err("write file: path is required")},
       {R"(,"path":"/@BIG@","content":"x")",
        err("write file: stat /" + big + ": file name too long")}},
      {"media_preview",
       {R"(,"attachmentId":"a1","path":")" + dir + R"(/a.txt")",
        of("media_preview_result", "status", "unsupported")},
       {R"(,"attachmentId":7)", wrongType("media_preview", "attachmentId", "number", "string")},
       {"", of("media_preview_result", "status", "error")},
       {R"(,"path":"/@BIG@")", of("media_preview_result", "status", "error")}},
      {"register_push_token",
       {R"(,"sessionId":"@ID@","token":"tok")", kNothing, true},
       {R"(,"token":7)", wrongType("register_push_token", "token", "number", "string")},
       {"", err("token is required")},
       {R"(,"sessionId":"@ID@","token":"@BIG@")", kNothing, true}},
      {"relay_device_register",
       {R"(,"deviceId":"d1")",
        err("e2ee_required: relay device registration requires e2ee", "e2ee_required")},
       {R"(,"deviceId":7)", wrongType("relay_device_register", "deviceId", "number", "string",
                                      "e2ee_handshake_failed")},
       {"", err("e2ee_required: relay device registration requires e2ee", "e2ee_required")},
       {R"(,"deviceId":"@BIG@")",
        err("e2ee_required: relay device registration requires e2ee", "e2ee_required")}},
      envelopeOnly("relay_device_list",
                   err("e2ee_required: relay device management requires e2ee", "e2ee_required"),
                   err("e2ee_required: relay device management requires e2ee", "e2ee_required")),
      {"relay_device_revoke",
       {R"(,"deviceId":"d1")",
        err("e2ee_required: relay device management requires e2ee", "e2ee_required")},
       {R"(,"deviceId":[])",
        wrongType("relay_device_revoke", "deviceId", "array", "string", "e2ee_handshake_failed")},
       {"", err("e2ee_required: relay device management requires e2ee", "e2ee_required")},
       {R"(,"deviceId":"@BIG@")",
        err("e2ee_required: relay device management requires e2ee", "e2ee_required")}},
      envelopeOnly("relay_device_rotate",
                   err("e2ee_required: relay device management requires e2ee", "e2ee_required"),
                   err("e2ee_required: relay device management requires e2ee", "e2ee_required")),
      envelopeOnly("adb_devices", of("adb_devices_result", "msg", "ADB 设备列表已刷新"),
                   of("adb_devices_result", "msg", "ADB 设备列表已刷新")),
      {"adb_emulator_start",
       {R"(,"avd":"pixel")", of("adb_devices_result", "msg", "模拟器启动中，等待设备上线…")},
       {R"(,"avd":1)", wrongType("adb_emulator_start", "avd", "number", "string")},
       {"", of("adb_devices_result", "msg", "模拟器启动中，等待设备上线…")},
       {R"(,"avd":"@BIG@")", err("未找到 AVD: @BIG@")}},
      {"adb_stream_start",
       {R"(,"serial":"s","intervalMs":500)", of("adb_stream_state", "msg", "ADB 画面预览中")},
       {R"(,"intervalMs":"fast")", wrongType("adb_stream_start", "intervalMs", "string", "int64")},
       {"", of("adb_stream_state", "msg", "ADB 画面预览中")},
       {R"(,"serial":"@BIG@")", of("adb_stream_state", "serial", "@BIG@")}},
      envelopeOnly("adb_stream_stop", of("adb_stream_state", "msg", "ADB 画面预览已停止"),
                   of("adb_stream_state", "msg", "ADB 画面预览已停止")),
      {"adb_webrtc_offer",
       {R"(,"sdpType":"offer","sdp":"v=0")", of("adb_webrtc_answer", "sdpType", "answer")},
       {R"(,"iceServers":{})", wrongType("adb_webrtc_offer", "iceServers", "object", "array")},
       {"", err("缺少 WebRTC SDP offer")},
       {R"(,"sdpType":"offer","sdp":"@BIG@")", of("adb_webrtc_answer", "sdpType", "answer")}},
      envelopeOnly("adb_webrtc_stop", of("adb_webrtc_state", "msg", "ADB WebRTC 调试已停止"),
                   of("adb_webrtc_state", "msg", "ADB WebRTC 调试已停止")),
      {"adb_tap",
       {R"(,"x":1,"y":2)", kNothing},
       {R"(,"x":"1")", wrongType("adb_tap", "x", "string", "int64")},
       {R"(,"x":-1)", err("adb tap 坐标必须为非负整数")},
       {R"(,"x":1,"y":2,"serial":"@BIG@")", kNothing}},
      {"adb_swipe",
       {R"(,"startX":1,"startY":1,"endX":2,"endY":2)", kNothing},
       {R"(,"durationMs":[])", wrongType("adb_swipe", "durationMs", "array", "int64")},
       {R"(,"startX":-1)", err("adb swipe 坐标必须为非负整数")},
       {R"(,"serial":"@BIG@")", kNothing}},
      {"adb_keyevent",
       {R"(,"keycode":"KEYCODE_HOME")", kNothing},
       {R"(,"keycode":3)", wrongType("adb_keyevent", "keycode", "number", "string")},
       {"", err("adb keyevent keycode 不能为空")},
       {R"(,"keycode":"@BIG@")", kNothing}},
  };
}

// Counts the store calls whose names begin with a verb of change. "Deleted..." is left out because
// DeletedNativeSessionIDs only reads, although its name begins with "Delete" too.
size_t storeWrites(const FakeStore& store) {
  size_t n = 0;
  for (const auto& m : store.Calls()) {
    if (m.starts_with("Save") || m.starts_with("Upsert") || m.starts_with("Create") ||
        m.starts_with("Mark") || m.starts_with("Append") ||
        (m.starts_with("Delete") && !m.starts_with("Deleted"))) {
      ++n;
    }
  }
  return n;
}

// Fills the marks in one after the other, so a value must not contain another mark.
std::string replaced(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [from, to] : values) text = util::ReplaceAll(text, from, to);
  return text;
}

// Keeps failure messages readable: a text of more than 160 bytes is cut to its first and last 60,
// so an answer that repeats the 1 MiB value still shows how it starts and ends.
std::string shortText(std::string_view text) {
  return text.size() > 160
             ? std::string(text.substr(0, 60)) + "…" + std::string(text.substr(text.size() - 60))
             : std::string(text);
}

// Each action with a valid request, a key of the wrong JSON type, its required key missing and a
// key far too long gets its own answer; requests that must not write leave the store alone; the
// connection and the kept session survive all of them.
TEST(Dispatcher, EveryActionAnswersValidWrongTypedMissingAndOversizedRequests) {
  quarvel::testing::TempDir dir;
  (void)dir.Write("a.txt", "hello");
  // Real session services whose runners end as soon as they start.
  session::Dependencies deps;
  // Both kinds of runner are the same fake, which finishes as soon as it runs. exec and ai_turn
  // therefore go through the real session service without starting a process.
  deps.NewExecRunner = deps.NewPtyRunner = [] {
    auto r = std::make_shared<session::fake::FullFakeRunner>();
    r->onRun = [](session::fake::FakeRunnerCore& run) { run.Finish(); };
    return r;
  };
  HandlerOptions opts;
  opts.NewService = NewSessionServiceFactory(deps);
  opts.Android = std::make_shared<testing::FakeAndroid>();
  Session s(std::make_shared<FakeStore>(), std::move(opts));
  (void)s.Next("session_list_result");
  // Leaves the session list that follows a creation unread, unlike Session::Create; later calls
  // that look for another type skip it.
  auto create = [&](const std::string& title) {
    s.Send(R"({"action":"session_create","title":")" + title + R"("})");
    return field(s.Next("session_created").at("summary").as_object(), "id");
  };
  // The order counts: each creation selects its session, so "keep", made last, is the selected one
  // when the probes start. "doomed" is there to be deleted, and "scratch" takes the long rows so
  // that they do not end up in the kept session.
  const std::string doomed = create("doomed");
  const std::string scratch = create("scratch");
  const std::string id = create("keep");
  // Enables the skill that the valid skill_exec probe runs by name.
  s.Send(R"({"action":"session_context_update","enabledSkillNames":["review"]})");
  (void)s.Next("session_context_result");
  const std::map<std::string, std::string> values = {
      {"@ID@", id}, {"@DEL@", doomed}, {"@SCRATCH@", scratch}, {"@BIG@", kBig}};

  const auto probes = everyActionProbes(dir.path());
  std::map<std::string, const ActionProbes*> byName;
  // emplace refuses a second entry for the same action. Together with the loop and the size check
  // below, this makes the table and the protocol's list match one to one.
  for (const auto& p : probes) EXPECT_TRUE(byName.emplace(p.action, &p).second) << p.action;
  for (const auto& info : protocol::Actions()) {
    EXPECT_TRUE(byName.count(std::string(info.Name))) << "no probes for " << info.Name;
  }
  EXPECT_EQ(byName.size(), protocol::Actions().size());

  int markers = 0;
  // Sends one probe and, right behind it, a media_preview with an ID of its own. The answer to
  // that marker ends the probe's window, which makes it possible to notice that a request was not
  // answered.
  auto check = [&](const std::string& action, std::string_view variant, const Probe& probe) {
    const std::string what = action + " (" + std::string(variant) + ")";
    s.Send(replaced(R"({"action":")" + action + "\"" + probe.body + "}", values));
    const std::string marker = "probe-" + std::to_string(++markers);
    s.Send(R"({"action":"media_preview","attachmentId":")" + marker + R"("})");
    // The marks are filled into the expected text as well, so an answer that repeats the long
    // value is compared in full.
    const Answer want{probe.answer.type, probe.answer.key, replaced(probe.answer.text, values),
                      probe.answer.code};
    // The code is compared for errors only; other events have to match in type and, if a key is
    // given, in that key's text.
    auto matches = [&](const boost::json::object& e) {
      return field(e, "type") == want.type &&
             (want.key.empty() || field(e, want.key) == want.text) &&
             (want.type != "error" || field(e, "code") == want.code);
    };
    std::vector<boost::json::object> seen;
    bool markerSeen = false, found = false;
    // Ends once the marker and the wanted answer have both been seen, in either order, because
    // work done in the background may answer after the marker. For a silent request the marker is
    // enough. A timeout also ends the loop, and the checks below then report what did not come.
    while (!(markerSeen && (found || want.type.empty()))) {
      auto e = s.NextAny();
      if (e.empty()) break;
      if (field(e, "type") == "media_preview_result" && field(e, "attachmentId") == marker) {
        markerSeen = true;
        continue;
      }
      if (!want.type.empty() && matches(e)) found = true;
      // Only events before the marker are kept: they are what a silent request is judged by, and
      // they are listed when a check fails.
      if (!markerSeen) seen.push_back(std::move(e));
    }
    std::string got;
    for (const auto& e : seen) {
      got += " " + field(e, "type") + "@" + shortText(field(e, "sessionId")) + "[" +
             shortText(field(e, want.key.empty() ? "msg" : want.key)) + "|" + field(e, "code") +
             "]";
    }
    EXPECT_TRUE(markerSeen) << what << ": the connection stopped answering";
    if (want.type.empty()) {
      // Hints that a session was updated may come at any time and are not answers; any other event
      // before the marker fails a silent probe.
      for (const auto& e : seen) {
        EXPECT_EQ(field(e, "type"), "session_updated") << what << " answered:" << got;
      }
    } else {
      EXPECT_TRUE(found) << what << " wants " << want.type << "[" << shortText(want.text) << "|"
                         << want.code << "], got:" << got;
    }
  };

  // First every request that must not write, checked against the store's write calls; then
  // those that may, each followed by a return to the kept session.
  for (bool writing : {false, true}) {
    // Follows the protocol's order and not the table's, so the sequence of the probes stays the
    // same when table entries are moved.
    for (const auto& info : protocol::Actions()) {
      const auto it = byName.find(std::string(info.Name));
      // An action without probes was already reported above; skipping it here lets the others
      // still run.
      if (it == byName.end()) continue;
      const ActionProbes& p = *it->second;
      const std::pair<std::string_view, const Probe*> variants[] = {{"valid", &p.valid},
                                                                    {"wrong type", &p.wrongType},
                                                                    {"missing", &p.missing},
                                                                    {"oversized", &p.oversized}};
      for (const auto& [variant, probe] : variants) {
        // Each probe runs in exactly one of the two rounds, the one that matches its writes flag.
        if (probe->writes != writing) continue;
        // Read just before the request and compared after its marker, so a write is charged to the
        // probe that caused it.
        const size_t writes = storeWrites(s.Store());
        check(p.action, variant, *probe);
        if (!writing) {
          EXPECT_EQ(storeWrites(s.Store()), writes) << p.action << " (" << variant << ") wrote";
          continue;
        }
        // A request that writes may have moved the selection, as session_create does, so the kept
        // session is loaded again before the next probe relies on it.
        s.Send(R"({"action":"session_load","sessionId":")" + id + R"("})");
        while (true) {
          auto e = s.Next("session_state");
          ASSERT_FALSE(e.empty()) << "no way back to the kept session after " << p.action;
          // Both the ID and the text must match: a probe can leave other session_state events
          // behind, which have to be skipped.
          if (field(e, "sessionId") == id && field(e, "msg") == "history loaded") break;
        }
        // What the load sends after it, up to the answer of a request behind it.
        const std::string back = "back-" + std::to_string(++markers);
        // A second marker empties the queue of whatever the load still sends, so that it is not
        // taken for an answer to the next probe.
        s.Send(R"({"action":"media_preview","attachmentId":")" + back + R"("})");
        for (;;) {
          auto e = s.Next("media_preview_result");
          ASSERT_FALSE(e.empty()) << "the connection stopped answering after " << p.action;
          if (field(e, "attachmentId") == back) break;
        }
      }
    }
  }
  s.Send(R"({"action":"ping","pingId":"still-here"})");
  // The same connection has taken all the probes and must still answer.
  EXPECT_EQ(field(s.Next("pong"), "pingId"), "still-here");
  auto kept = s.Store().GetSession(util::Background(), id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Summary.Title, "keep");
  // Shows that the valid delete probe did its work: a session_list_result alone would also fit a
  // deletion that removed nothing.
  EXPECT_FALSE(s.Store().GetSession(util::Background(), doomed));
}

TEST(Dispatcher, RememberedApprovalsAreStoredOrTheFailureIsShown) {
  Session s;
  (void)s.Next("session_list_result");
  const std::string id = s.Create("decide");
  int pings = 0;
  // Every event the request causes: a preview answered after it, on the same queue, marks the
  // end (a pong would not: it jumps the queue).
  auto roundTrip = [&](const std::string& message) {
    // Sends the request with a media_preview behind it, whose attachment ID is new on each call,
    // so the answer to an earlier marker is not mistaken for this one.
    s.Send(message);
    const std::string marker = "rt-" + std::to_string(++pings);
    s.Send(R"({"action":"media_preview","attachmentId":")" + marker + R"("})");
    std::vector<boost::json::object> out;
    for (;;) {
      auto e = s.Until("media_preview_result");
      if (e.empty()) return out;
      // The last event is the preview itself, and it is left out of the result.
      out.insert(out.end(), e.begin(), e.end() - 1);
      if (field(e.back(), "attachmentId") == marker) return out;
    }
  };
  // Picks the messages of one type in the order they were written, so two errors can be compared
  // as a sequence.
  auto messages = [](const std::vector<boost::json::object>& events, std::string_view type) {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (field(e, "type") == type) out.push_back(field(e, "msg"));
    }
    return out;
  };
  // Left open after "scope": each use adds the scope and the closing brace. The decision is
  // written " Approve " and still counts as an approval, so blanks and case do not matter there.
  const std::string approve =
      R"({"action":"permission_decision","decision":" Approve ","targetPath":"/w/a.txt",)"
      R"("promptMessage":"Write /w/a.txt","scope":)";
  // No agent runs here: after the rule step every decision ends with the runtime's answer.
  const std::string noRunner = "当前没有可交互的 Claude 会话，无法继续处理该权限请求";

  // The scope does not get the decision's leniency: "Persistent" stores no rule and sends no list,
  // and only the runtime's answer comes.
  auto capital = roundTrip(approve + R"("Persistent"})");
  EXPECT_EQ(messages(capital, "error"), (std::vector<std::string>{noRunner}));
  EXPECT_TRUE(messages(capital, "permission_rule_list_result").empty());
  EXPECT_TRUE(s.Store().GetPermissionRuleSnapshot(util::Background())->Items.empty());

  // Only the next save fails, so the same approval sent again below goes through.
  s.Store().FailNext("SavePermissionRuleSnapshot", util::Error("disk full"));
  auto failed = roundTrip(approve + R"("persistent"})");
  // The order shows the two steps: first the rule's save fails, then the decision is passed on all
  // the same. The rule list is sent after the failed save too, once.
  EXPECT_EQ(messages(failed, "error"), (std::vector<std::string>{"disk full", noRunner}));
  EXPECT_EQ(messages(failed, "permission_rule_list_result").size(), 1u);

  auto stored = roundTrip(approve + R"("persistent"})");
  EXPECT_EQ(messages(stored, "error"), (std::vector<std::string>{noRunner}));
  auto global = s.Store().GetPermissionRuleSnapshot(util::Background());
  EXPECT_TRUE(global->Enabled);
  ASSERT_EQ(global->Items.size(), 1u);
  // The rule made from the approval is tied to the path that the request named; the set it went
  // into has been switched on.
  EXPECT_EQ(global->Items.at(0).TargetPathPrefix, "/w/a.txt");

  auto session = roundTrip(approve + R"("session"})");
  EXPECT_EQ(messages(session, "permission_rule_list_result").size(), 1u);
  // The session's set is switched on as the global one was, this time in the record of the
  // selected session.
  EXPECT_TRUE(s.Store().GetSessionPermissionRuleSnapshot(util::Background(), id)->Enabled);

  // A decision that is neither approve nor deny ends at the check: the error about the missing
  // runner does not follow, so neither step was reached.
  auto invalid = roundTrip(R"({"action":"permission_decision","decision":"maybe"})");
  EXPECT_EQ(messages(invalid, "error"),
            (std::vector<std::string>{"permission decision must be one of: approve, deny"}));
}

// Reads the IDs of a session list in order, which lets a test check the sorting too.
std::vector<std::string> itemIDs(const boost::json::object& list) {
  std::vector<std::string> out;
  for (const auto& item : list.at("items").as_array()) out.push_back(field(item.as_object(), "id"));
  return out;
}

// The agents' own sessions of the folder join the list; a deletion set that cannot be read
// leaves the store's own sessions of the folder listed. Native sessions load as mirrors and are
// never deleted here, whether a copy of them is stored or not.
TEST(Dispatcher, NativeSessionsAreListedLoadedAndNeverDeleted) {
  using nativetest::claudeAssistantLine;
  using nativetest::claudeUserLine;
  const std::string cwd = "/w/app";
  nativetest::NativeHome home;
  home.Transcript(cwd, "S1",
                  {claudeUserLine("S1", "fix the bug", "2026-03-01T09:00:00Z", cwd),
                   claudeAssistantLine("S1", "fixed", "2026-03-01T09:00:01Z")},
                  1'772'355'600);                 // 09:00
  // T1 is 3600 seconds younger than S1 (1,772,359,200 against 1,772,355,600), so it has to be
  // listed first. T2 is the youngest but belongs to another folder and must not show up.
  home.AddCodexThread("T1", cwd, 1'772'359'200);  // 10:00
  home.AddCodexThread("T2", "/w/other", 1'772'362'800);
  // Called once for each of the two connections, so each gets a bridge of its own over the same
  // home directory.
  auto options = [&] {
    HandlerOptions opts;
    opts.Bridge = std::make_shared<NativeHistoryBridge>(home.natives);
    return opts;
  };
  {
    Session s(std::make_shared<FakeStore>(), options());
    (void)s.Next("session_list_result");
    s.Send(R"({"action":"session_list","cwd":"/w/app"})");
    // Newest first, and each ID carries a prefix that tells which agent the session belongs to.
    EXPECT_EQ(itemIDs(s.Next("session_list_result")),
              (std::vector<std::string>{"codex-thread:T1", "claude-session:S1"}));

    testing::LogCapture logs;
    // The failure hits one read only. The list that follows the creation then holds just the
    // store's own session; without the failure the native ones would be in it too.
    s.Store().FailNext("DeletedNativeSessionIDs", util::Error("deletion set unreadable"));
    s.Send(R"({"action":"session_create","title":"own"})");
    const std::string own = field(s.Next("session_created").at("summary").as_object(), "id");
    EXPECT_EQ(itemIDs(s.Next("session_list_result")), (std::vector<std::string>{own}));
    EXPECT_EQ(logs.Count({"WARN", "merge session summaries failed: connectionID=",
                          "cwd=\"/w/app\"", "err=deletion set unreadable"}),
              1u)
        << logs.Text();
  }

  testing::TempDir dir;
  // The second part uses a real file store, so the mirror that a load writes can be read back from
  // it.
  auto files = data::NewFileStore(dir.path());
  ASSERT_TRUE(files);
  std::shared_ptr<data::Store> store = std::move(*files);
  Session s(store, options());
  (void)s.Next("session_list_result");
  const std::string refusal = "Codex 原生会话仅支持恢复，不支持在 Quarvel 内删除";
  // True only if both the text and the code fit. The text is the same for the sessions of both
  // agents.
  auto refused = [&](const std::string& id) {
    s.Send(R"({"action":"session_delete","sessionId":")" + id + R"("})");
    auto e = s.Next("error");
    return field(e, "msg") == refusal && field(e, "code") == "session_delete_failed";
  };
  // Listed but never loaded: nothing of it is stored, and it is refused all the same.
  EXPECT_TRUE(refused("codex-thread:T1"));
  EXPECT_FALSE(store->GetSession(util::Background(), "codex-thread:T1"));

  s.Send(R"({"action":"session_load","sessionId":"claude-session:S1"})");
  auto loaded = s.Until("session_state");
  ASSERT_FALSE(loaded.empty());
  EXPECT_EQ(field(loaded.back(), "msg"), "history loaded");
  auto history = std::find_if(loaded.begin(), loaded.end(),
                              [](const auto& e) { return field(e, "type") == "session_history"; });
  ASSERT_NE(history, loaded.end());
  // The two rows come from the transcript file: the user's line first, then the agent's.
  EXPECT_EQ(rowMessages(*history), (std::vector<std::string>{"fix the bug", "fixed"}));
  auto stored = store->GetSession(util::Background(), "claude-session:S1");
  ASSERT_TRUE(stored);
  // The load has stored a mirror, marked with its origin. From here on the refusal is tested on a
  // session that the store does know.
  EXPECT_EQ(stored->Summary.Source, "claude-native");
  EXPECT_TRUE(refused("claude-session:S1"));
  // The refused deletion must leave the stored copy in place as well.
  EXPECT_TRUE(store->GetSession(util::Background(), "claude-session:S1"));
}

// ---- Android devices, the screenshot stream and WebRTC mirroring
// ----------------------------------------------------------------------

// A number of the event; 0 when left out, as the phone reads it.
int64_t num(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_int64() ? it->value().as_int64() : 0;
}
// An absent flag reads as false, just as num reads an absent number as 0.
bool flag(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_bool() && it->value().as_bool();
}

// A connection over the fake Android service.
struct AndroidSession {
  // Declared before s for two reasons: the initialiser of s reads it, and on destruction s goes
  // first, so the connection ends while the fake service is still there to record the calls.
  std::shared_ptr<testing::FakeAndroid> android = std::make_shared<testing::FakeAndroid>();
  std::unique_ptr<Session> s = [this] {
    HandlerOptions opts;
    opts.Android = android;
    auto out = std::make_unique<Session>(std::make_shared<FakeStore>(), std::move(opts));
    (void)out->Next("session_list_result");
    return out;
  }();
  // The next event of that type whose key holds value.
  boost::json::object NextWith(std::string_view type, std::string_view key,
                               const std::string& value) {
    // Passes over events of the type with another value, such as late frames of a stream that was
    // replaced; returns an empty object on a timeout.
    for (;;) {
      auto e = s->Next(type);
      if (e.empty() || field(e, key) == value) return e;
    }
  }
  // Every event up to the answer of a ping sent now.
  std::vector<boost::json::object> Drain() {
    // The ping is dispatched behind the messages sent before it, so the tests look at the fake's
    // recorded calls once its pong has come.
    s->Send(R"({"action":"ping","pingId":"drain"})");
    return s->Until("pong");
  }
};

TEST(AndroidActions, StreamIntervalIsRaisedToItsFloorAndKeptBelowADay) {
  using std::chrono::milliseconds;
  // Zero and negative values choose the default of 700 ms, while a positive value below 250 is
  // raised to 250. The upper bound is one day: 86400001 is a single millisecond more and comes
  // back as 24 hours, and so does the largest int64.
  const std::pair<int64_t, milliseconds> cases[] = {
      {0, milliseconds(700)},
      {-5, milliseconds(700)},
      {100, milliseconds(250)},
      {250, milliseconds(250)},
      {1000, milliseconds(1000)},
      {INT64_MAX, std::chrono::hours(24)},
      {86400001, std::chrono::hours(24)},
  };
  for (const auto& [requested, want] : cases) {
    EXPECT_EQ(AndroidActions::streamInterval(requested), want) << requested;
  }
}

TEST(AndroidActions, ScreenshotStreamKeepsItsSessionAndStopsWithItsSerial) {
  AndroidSession a;
  Session& s = *a.s;
  const std::string first = s.Create("first");
  // Every state event carries the stream's interval; each new stream starts at seq 1.
  // Every state event carries the stream's interval; each new stream starts at seq 1.
  struct Case {
    std::string body, serial;
    int64_t interval;
  };
  // Each round starts a stream while the one before still runs, so it also tests the replacement.
  // The last asks for 100 ms and must be given the floor of 250.
  for (const auto& c :
       std::vector<Case>{{"", "emulator-5554", 700},
                         {R"(,"serial":"s-1000","intervalMs":1000)", "s-1000", 1000},
                         {R"(,"serial":"s-250","intervalMs":100)", "s-250", 250}}) {
    s.Send(R"({"action":"adb_stream_start")" + c.body + "}");
    // Waits for the new serial, since frames of the stream before may still be on their way.
    auto frame = a.NextWith("adb_frame", "serial", c.serial);
    EXPECT_EQ(num(frame, "seq"), 1) << c.body;
    EXPECT_EQ(field(frame, "format"), "png");
    EXPECT_EQ(field(frame, "image"), "iVBORw0KGgoAAAANSUhEUgAABDgAAAlgcGl4ZWw=");
    EXPECT_EQ(num(frame, "width"), 1080);
    EXPECT_EQ(num(frame, "height"), 2400);
    EXPECT_EQ(field(frame, "sessionId"), first);
    // Read after the first frame, so this is a state of the running stream; it carries the
    // picture's size too.
    auto state = a.NextWith("adb_stream_state", "serial", c.serial);
    EXPECT_TRUE(flag(state, "running"));
    EXPECT_EQ(num(state, "intervalMs"), c.interval) << c.body;
    EXPECT_EQ(field(state, "msg"), "ADB 画面预览中");
    EXPECT_EQ(num(state, "width"), 1080);
  }
  // Starting a stream stops the WebRTC session first, silently, every time.
  EXPECT_EQ(a.android->Count("bridge stop"), 3);
  // The blank at the end is followed by the reason, which is empty here: the WebRTC session is
  // stopped without a message for the client.
  EXPECT_EQ(a.android->Calls().front(), "bridge stop ");

  // The running stream stays with the session it started on; the device list follows the
  // connection's selection.
  const std::string second = s.Create("second");
  auto later = s.Next("adb_frame");
  // The number goes on counting across the change of the selected session, so it is still the same
  // stream and not a new one.
  EXPECT_GE(num(later, "seq"), 2);
  EXPECT_EQ(field(later, "sessionId"), first);
  s.Send(R"({"action":"adb_devices"})");
  auto devices = s.Next("adb_devices_result");
  EXPECT_EQ(field(devices, "sessionId"), second);
  EXPECT_EQ(field(devices, "msg"), "ADB 设备列表已刷新");
  EXPECT_EQ(field(devices, "selectedSerial"), "emulator-5554");
  EXPECT_EQ(field(devices, "preferredAvd"), "pixel");
  EXPECT_EQ(field(devices, "suggestedAction"), "debug");
  ASSERT_EQ(devices.at("devices").as_array().size(), 1u);
  EXPECT_EQ(field(devices.at("devices").as_array()[0].as_object(), "transportId"), "1");

  s.Send(R"({"action":"adb_stream_stop"})");
  // Looked up by its message, because states that report the stream as running may still come
  // first.
  auto stopped = a.NextWith("adb_stream_state", "msg", "ADB 画面预览已停止");
  EXPECT_FALSE(flag(stopped, "running"));
  // The stop names the device that was being streamed, but goes to the session selected now.
  // Interval and size read as 0, as nothing runs any more.
  EXPECT_EQ(field(stopped, "serial"), "s-250");
  EXPECT_EQ(field(stopped, "sessionId"), second);
  EXPECT_EQ(num(stopped, "intervalMs"), 0);
  EXPECT_EQ(num(stopped, "width"), 0);
  EXPECT_TRUE(a.android->WaitFor("bridge stop", 4));  // stopping stops the WebRTC session too
  s.Send(R"({"action":"adb_stream_stop"})");
  auto again = a.NextWith("adb_stream_state", "msg", "ADB 画面预览已停止");
  // Stopping with no stream running is answered in the same way, only without a serial.
  EXPECT_EQ(field(again, "serial"), "");
}

TEST(AndroidActions, StreamFailuresEndTheStreamWithTheirText) {
  AndroidSession a;
  Session& s = *a.s;
  // Two devices and no serial: one state event with the requested serial, and no frame.
  a.android->SetDevices({"emulator-5554", "emulator-5556"});
  s.Send(R"({"action":"adb_stream_start","serial":"  "})");
  auto many = s.Next("adb_stream_state");
  EXPECT_FALSE(flag(many, "running"));
  EXPECT_EQ(field(many, "msg"), "检测到多个 ADB 设备，请先选择具体序列号");
  // The serial comes back as sent, two blanks, although it counts as no choice of a device.
  EXPECT_EQ(field(many, "serial"), "  ");
  EXPECT_EQ(num(many, "intervalMs"), 700);
  // The events up to a pong are searched, so a frame that followed the refusal would be noticed.
  for (const auto& e : a.Drain()) EXPECT_NE(field(e, "type"), "adb_frame");

  // A screenshot that fails ends the stream, whose serial is then no longer the input's target.
  s.Send(R"({"action":"adb_stream_start","serial":" dev-1 ","intervalMs":250})");
  // The serial " dev-1 " was sent with blanks; from the first frame on the stream uses it trimmed.
  EXPECT_EQ(field(s.Next("adb_frame"), "serial"), "dev-1");
  // Set only after a frame has arrived, so it is a running stream that fails and not the start of
  // one.
  a.android->FailCaptures("adb screencap failed: exit status 1: error: device 'dev-1' not found");
  auto failed = s.Next("adb_stream_state");
  while (flag(failed, "running")) failed = s.Next("adb_stream_state");
  EXPECT_EQ(field(failed, "msg"),
            "adb screencap failed: exit status 1: error: device 'dev-1' not found");
  EXPECT_EQ(field(failed, "serial"), "dev-1");
  s.Send(R"({"action":"adb_tap","x":1,"y":1})");
  (void)a.Drain();
  // The two blanks are the place of an empty serial: the tap names no device, because the ended
  // stream no longer provides one.
  EXPECT_EQ(a.android->Calls().back(), "tap  1 1");
}

TEST(AndroidActions, AReplacedStreamNeverSetsTheInputTarget) {
  AndroidSession a;
  Session& s = *a.s;
  // Holds up the search for the first stream's device, which leaves that start unfinished while
  // the second one overtakes it.
  a.android->HoldResolve("slow");
  s.Send(R"({"action":"adb_stream_start","serial":"slow"})");
  // The second start is sent only when the first is known to be inside its search; otherwise the
  // two might not overlap at all.
  ASSERT_TRUE(a.android->WaitFor("resolve slow"));
  s.Send(R"({"action":"adb_stream_start","serial":"fast","intervalMs":250})");
  EXPECT_EQ(field(s.Next("adb_frame"), "serial"), "fast");
  a.android->Release();  // the first stream's device is found only now
  (void)a.NextWith("adb_frame", "serial", "fast");
  s.Send(R"({"action":"adb_tap","x":1,"y":1})");
  (void)a.Drain();
  // The last stream that was asked for decides where input goes, even though the first one found
  // its device later.
  EXPECT_EQ(a.android->Calls().back(), "tap fast 1 1");
  // The replaced stream did not go on after its device was found: no screenshot was taken from it.
  EXPECT_EQ(a.android->Count("capture slow"), 0);
}

TEST(AndroidActions, InputGoesToTheNamedOrStreamedDeviceAndRefusesShellText) {
  AndroidSession a;
  Session& s = *a.s;
  // Sends one request and returns the texts of the errors that come before the pong; an empty list
  // means that the input was accepted.
  auto errorsOf = [&](const std::string& message) {
    s.Send(message);
    std::vector<std::string> out;
    for (const auto& e : a.Drain()) {
      if (field(e, "type") == "error") out.push_back(field(e, "msg"));
    }
    return out;
  };
  using Errors = std::vector<std::string>;
  EXPECT_EQ(errorsOf(R"({"action":"adb_tap","x":3,"y":4})"), Errors{});
  // The x value does not fit 32 bits. It is accepted and cut to 2147483647, as the recorded call
  // below shows.
  EXPECT_EQ(errorsOf(R"({"action":"adb_tap","serial":" s9 ","x":3000000000000,"y":4})"), Errors{});
  EXPECT_EQ(errorsOf(R"({"action":"adb_swipe","startX":1,"startY":2,"endX":3,"endY":4})"),
            Errors{});
  // Key codes that a shell would read as more than one word or as a command. Each must be refused
  // with the text it was sent as, and none may reach the service, which the list of calls at the
  // end confirms.
  for (const char* bad : {"3;rm -r /sdcard", "$(reboot)", "KEYCODE_HOME x"}) {
    auto errs = errorsOf(R"({"action":"adb_keyevent","keycode":")" + std::string(bad) + "\"}");
    ASSERT_EQ(errs.size(), 1u) << bad;
    EXPECT_TRUE(errs[0].starts_with("adb keyevent keycode 无效：" + std::string(bad))) << errs[0];
  }
  // Blanks around a key code are trimmed and a number is as good as a name, so the check is about
  // the characters and not about known keys.
  EXPECT_EQ(errorsOf(R"({"action":"adb_keyevent","keycode":" KEYCODE_HOME "})"), Errors{});
  EXPECT_EQ(errorsOf(R"({"action":"adb_keyevent","serial":"s9","keycode":"26"})"), Errors{});
  // With a stream running, input that names no device goes to the stream's.
  s.Send(R"({"action":"adb_stream_start","serial":"dev-2"})");
  (void)s.Next("adb_frame");
  EXPECT_EQ(errorsOf(R"({"action":"adb_keyevent","keycode":"KEYCODE_BACK"})"), Errors{});
  // The failing tap is still recorded by the fake, so it appears at the end of the list with the
  // stream's device.
  a.android->FailInput("adb tap failed: exit status 1: error: device offline");
  EXPECT_EQ(errorsOf(R"({"action":"adb_tap","x":1,"y":1})"),
            Errors{"adb tap failed: exit status 1: error: device offline"});
  // Only input calls are kept; resolving devices, taking screenshots and stopping the bridge are
  // recorded in the same list.
  std::vector<std::string> input;
  for (const auto& c : a.android->Calls()) {
    if (c.starts_with("tap") || c.starts_with("swipe") || c.starts_with("keyevent")) {
      input.push_back(c);
    }
  }
  // Two blanks after the verb mean that no device was named and no stream was running. After the
  // stream on dev-2 has started, the same kind of request carries dev-2. The 0 at the end of the
  // swipe is the duration that the request left out.
  EXPECT_EQ(input, (std::vector<std::string>{"tap  3 4", "tap s9 2147483647 4", "swipe  1 2 3 4 0",
                                             "keyevent  KEYCODE_HOME", "keyevent s9 26",
                                             "keyevent dev-2 KEYCODE_BACK", "tap dev-2 1 1"}));

  // The emulator: its start is answered with the device list, its failure with an error.
  s.Send(R"({"action":"adb_emulator_start","avd":"pixel"})");
  EXPECT_EQ(field(s.Next("adb_devices_result"), "msg"), "模拟器启动中，等待设备上线…");
  // An unknown device image is reported as an error and not as a device list.
  EXPECT_EQ(errorsOf(R"({"action":"adb_emulator_start","avd":"nope"})"),
            Errors{"未找到 AVD: nope"});
}

TEST(AndroidActions, OfferAndStreamStopEachOtherAndBothEndWithTheConnection) {
  AndroidSession a;
  Session& s = *a.s;
  s.Send(R"({"action":"adb_stream_start","serial":"dev-3"})");
  (void)s.Next("adb_frame");
  s.Send(R"({"action":"adb_webrtc_offer","serial":"dev-3","sdpType":"offer","sdp":"v=0",)"
         R"("iceServers":[{"urls":["stun:127.0.0.1:3478"]}]})");
  // The answer comes only after the offer has reached the bridge, so the last recorded call can be
  // checked right away.
  auto answer = s.Next("adb_webrtc_answer");
  EXPECT_EQ(field(answer, "serial"), "dev-3");
  EXPECT_EQ(a.android->Calls().back(), "bridge offer dev-3 offer 3 1");
  // The offer stopped the stream silently: input without a device no longer goes to dev-3.
  s.Send(R"({"action":"adb_tap","x":1,"y":1})");
  for (const auto& e : a.Drain()) {
    EXPECT_NE(field(e, "msg"), "ADB 画面预览已停止");
  }
  // The stream's device is forgotten along with the stream, so the tap arrives without a serial.
  EXPECT_EQ(a.android->Calls().back(), "tap  1 1");

  // The bridge's own error text is passed on to the client unchanged.
  a.android->FailOffers("set remote description failed: bad sdp");
  s.Send(R"({"action":"adb_webrtc_offer","sdp":"v=0"})");
  EXPECT_EQ(field(s.Next("error"), "msg"), "set remote description failed: bad sdp");
  s.Send(R"({"action":"adb_webrtc_stop"})");
  EXPECT_EQ(field(s.Next("adb_webrtc_state"), "msg"), "ADB WebRTC 调试已停止");
  // A stop that the client asks for hands the message on to the bridge, unlike the silent stops
  // with an empty reason.
  EXPECT_EQ(a.android->Calls().back(), "bridge stop ADB WebRTC 调试已停止");

  // The end of the connection stops the stream and then the WebRTC session, silently.
  s.Send(R"({"action":"adb_stream_start","serial":"dev-4"})");
  (void)s.Next("adb_frame");
  // Destroying the session closes the connection and joins its thread, so what the connection does
  // at its end has been recorded before the calls are read.
  a.s.reset();
  const auto calls = a.android->Calls();
  EXPECT_EQ(calls.back(), "bridge stop ");
  const int captures = a.android->Count("capture dev-4");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(a.android->Count("capture dev-4"), captures);
}

TEST(AndroidActions, DoctorShowsTheServicesToolStatus) {
  AndroidSession a;
  for (const char* request : {R"({"action":"runtime_info","query":"doctor"})",
                              R"({"action":"slash_command","command":"/doctor"})"}) {
    SCOPED_TRACE(request);
    // Counted anew for each request: the doctor must ask the service once each time and not reuse
    // an earlier result.
    const int before = a.android->Count("detect");
    a.s->Send(request);
    // The same query can be asked for directly or typed as a slash command, and both arrive as a
    // runtime_info_result for "doctor".
    auto d = a.NextWith("runtime_info_result", "query", "doctor");
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(a.android->Count("detect"), before + 1);
    // Keyed by label, so the test does not depend on the order or number of the other entries in
    // the report.
    std::map<std::string, boost::json::object> items;
    for (const auto& v : d.at("items").as_array()) {
      items[field(v.as_object(), "label")] = v.as_object();
    }
    for (const char* label : {"adb_cli", "emulator_cli"}) {
      SCOPED_TRACE(label);
      ASSERT_TRUE(items.count(label));
      EXPECT_TRUE(flag(items[label], "available"));
      EXPECT_EQ(field(items[label], "status"), "ready");
      // The service's text is shown as it is, with the blanks around it.
      EXPECT_EQ(field(items[label], "detail"), "  检测完成  ");
    }
  }
}

// No Android service is set in the options here, so the actions that need one answer with a fixed
// text and the connection goes on.
TEST(AndroidActions, WithoutTheServiceTheActionsSayItIsNotInThisBuild) {
  Session s;
  (void)s.Next("session_list_result");
  const std::string unavailable =
      "Android device control and screen mirroring are not available in this build";
  for (const char* message :
       {R"({"action":"adb_devices"})", R"({"action":"adb_stream_start"})",
        R"({"action":"adb_tap","x":1,"y":1})", R"({"action":"adb_webrtc_offer","sdp":"v=0"})"}) {
    s.Send(message);
    EXPECT_EQ(field(s.Next("error"), "msg"), unavailable) << message;
  }
  // The two stop requests need no service: there is nothing to stop, and they are answered just as
  // they are with one.
  s.Send(R"({"action":"adb_stream_stop"})");
  EXPECT_EQ(field(s.Next("adb_stream_state"), "msg"), "ADB 画面预览已停止");
  s.Send(R"({"action":"adb_webrtc_stop"})");
  EXPECT_EQ(field(s.Next("adb_webrtc_state"), "msg"), "ADB WebRTC 调试已停止");
}

}  // namespace
}  // namespace quarvel::gateway
