// The server binary driving the real, pinned Claude Code and Codex CLIs, offline: each CLI talks
// to its fake model server on loopback inside a network namespace without other links (the test
// binary runs there, and so do the server and its children). The phone's side is a WebSocket
// client on loopback.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agents/agent_harness.h"
#include "data/file_store.h"
#include "support/e2e_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace quarvel::testing::e2e;
using quarvel::testing::AgentKind;
using quarvel::testing::AgentSandbox;
using Event = boost::json::object;
using Match = std::function<bool(const Event&)>;

// A real CLI starts, calls the model and answers within seconds; this only bounds a hang.
constexpr auto kAgentWait = 120s;

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string quoted(const std::string& text) {
  return boost::json::serialize(boost::json::value(text));
}

Match logHas(const std::string& text) {
  return [text](const Event& e) {
    return isType(e, "log") && str(e, "msg").find(text) != std::string::npos;
  };
}

Match typed(const char* type, const char* key = nullptr, const char* value = nullptr) {
  return [=](const Event& e) { return isType(e, type, key, value); };
}

// The server with one real agent CLI on PATH (and, for Codex, named by the setting the server
// reads), pointed at the agent's fake model server.
class RealAgentServerTest : public ::testing::Test {
 protected:
  void start(AgentKind kind) {
    box_ = std::make_unique<AgentSandbox>(kind);
    ASSERT_TRUE(box_->Ready());
    auto env = box_->Environment();
    // The server's own temporary HOME holds its store and the agents' files.
    env.erase("HOME");
    const char* path = std::getenv("PATH");
    env["PATH"] = fs::path(box_->CLIPath()).parent_path().string() + ":" + (path ? path : "");
    server_ = std::make_unique<Server>(std::vector<std::string>{}, std::move(env));
    ASSERT_TRUE(server_->WaitFor("Ready: addr=")) << server_->Output();
    client_ = std::make_unique<WsClient>(server_->port(), "/ws?token=" + kToken);
  }

  void TearDown() override {
    if (HasFailure() && server_) {
      std::cerr << "server output:\n" << server_->Output() << "\n";
      std::cerr << "model requests:\n";
      if (box_) {
        for (const auto& r : box_->Requests()) std::cerr << r.substr(0, 600) << "\n";
      }
    }
  }

  // A new session in the agent's project folder, selected on the client.
  std::string create() {
    client_->Send(R"({"action":"session_create","title":"agent","cwd":)" +
                  quoted(box_->ProjectDir()) + "}");
    auto created = client_->Until("session_list_result");
    EXPECT_EQ(typeOf(created.front()), "session_created");
    return str(created.front().at("summary").as_object(), "id");
  }
  void send(const std::string& id, const std::string& action, const std::string& rest) {
    client_->Send(R"({"action":")" + action + R"(","sessionId":")" + id + "\"" + rest + "}");
  }
  // Starts the agent as a phone does: in the project folder, asking before it acts. Claude Code
  // starts at once, and typing waits until the server says it started; Codex starts with the
  // first input.
  void startAgent(const std::string& id, const std::string& cmd) {
    send(id, "exec",
         R"(,"cmd":")" + cmd + R"(","mode":"pty","permissionMode":"default","cwd":)" +
             quoted(box_->ProjectDir()));
    if (cmd == "claude") (void)until(typed("session_state", "msg", "command started"));
  }
  std::vector<Event> until(const Match& done) {
    auto events = client_->UntilMatchWithin(kAgentWait, done);
    seen_.insert(seen_.end(), events.begin(), events.end());
    return events;
  }

  quarvel::data::SessionRecord stored(const std::string& id) {
    return StoredSession(server_->home(), id);
  }
  // Polls the stored record until pred holds; false after 30s.
  bool storedEventually(const std::string& id,
                        const std::function<bool(const quarvel::data::SessionRecord&)>& pred) {
    return StoredEventually(server_->home(), id, pred, 30s);
  }
  static bool hasRow(const quarvel::data::SessionRecord& rec, const std::string& kind,
                     const std::string& label, const std::string& text) {
    return HasRow(rec, kind, label, text);
  }
  static std::string rows(const quarvel::data::SessionRecord& rec) {
    std::string out;
    for (const auto& row : rec.Projection.LogEntries) {
      out += row.Kind + "/" + row.Label + ": " + row.Message.substr(0, 120) + "\n";
    }
    return out;
  }

  // Polls until no process under the server runs "app-server"; false after 30 s.
  bool noAppServerLeft() {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      if (!descendantRuns(server_->pid(), "app-server")) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Whether a process descended from pid has text in its command line.
  static bool descendantRuns(int pid, const std::string& text) {
    std::map<int, int> parent;
    std::map<int, std::string> cmdline;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = readFile(entry.path().string() + "/stat");
      const size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      int ppid = 0;
      char state = 0;
      if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
      if (state == 'Z') continue;  // ended, not yet reaped
      const int p = std::stoi(name);
      parent[p] = ppid;
      std::string cmd = readFile(entry.path().string() + "/cmdline");
      std::replace(cmd.begin(), cmd.end(), '\0', ' ');
      cmdline[p] = cmd;
    }
    for (const auto& [p, cmd] : cmdline) {
      if (cmd.find(text) == std::string::npos) continue;
      for (int q = parent[p], hops = 0; q > 1 && hops < 64; q = parent[q], ++hops) {
        if (q == pid) return true;
      }
    }
    return false;
  }

  std::unique_ptr<AgentSandbox> box_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<WsClient> client_;
  std::vector<Event> seen_;
};

std::string dump(const std::vector<Event>& events) {
  std::string out;
  for (const auto& e : events) out += boost::json::serialize(e).substr(0, 400) + "\n";
  return out;
}

// Collects the log events' text into text (streamed replies come in chunks) until it holds want.
Match replyHas(std::shared_ptr<std::string> text, const std::string& want) {
  return [text, want](const Event& e) {
    if (isType(e, "log")) *text += str(e, "msg");
    return text->find(want) != std::string::npos;
  };
}

// The answer to a permission prompt, as the phone sends it.
std::string approval(const Event& prompt, const std::string& scope) {
  boost::json::object d{{"action", "permission_decision"},
                        {"sessionId", str(prompt, "sessionId")},
                        {"decision", "approve"},
                        {"scope", scope},
                        {"promptMessage", str(prompt, "msg")}};
  for (const char* key : {"permissionRequestId", "targetPath", "resumeSessionId"}) {
    if (auto it = prompt.find(key); it != prompt.end() && it->value().is_string()) {
      d[key] = it->value();
    }
  }
  return boost::json::serialize(d);
}

// Every Claude Code transcript under the server's HOME, joined.
std::string claudeTranscripts(const std::string& home) {
  std::string out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home + "/.claude/projects", ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ".jsonl") out += readFile(it->path().string());
  }
  return out;
}

// Claude Code: a reply; a Bash permission prompt answered from the phone and remembered for the
// session; the next prompt answered by that rule without reaching the phone; the rows in the
// store and the turns in Claude Code's own transcript.
TEST_F(RealAgentServerTest, ClaudeRepliesAsksForBashAndRemembersTheAnswer) {
  start(AgentKind::kClaude);
  const std::string id = create();
  startAgent(id, "claude");
  send(id, "input", R"(,"data":"hello")");
  auto reply = until(logHas("Hello! I am a fake model on loopback."));
  ASSERT_FALSE(HasFailure()) << dump(reply);

  send(id, "input", R"(,"data":"please run a bash command")");
  auto asked = until(typed("prompt_request", "blockingKind", "permission"));
  ASSERT_FALSE(HasFailure()) << dump(asked);
  const Event prompt = asked.back();
  EXPECT_EQ(str(prompt, "blockingKind"), "permission");
  EXPECT_EQ(str(prompt, "msg"),
            "Claude requested permissions to use Bash: echo hi > bash-out.txt && cat bash-out.txt");
  client_->Send(approval(prompt, "session"));
  auto ran = until(logHas("Tool finished"));
  ASSERT_FALSE(HasFailure()) << dump(ran);
  const size_t rules = find(ran, 0, typed("permission_rule_list_result"));
  ASSERT_LT(rules, ran.size()) << dump(ran);
  EXPECT_EQ(readFile(box_->ProjectDir() + "/bash-out.txt"), "hi\n");

  // The same command again: the session's rule answers, the phone sees no prompt.
  fs::remove(box_->ProjectDir() + "/bash-out.txt");
  send(id, "input", R"(,"data":"run that bash command once more")");
  auto again = until(logHas("Tool finished"));
  ASSERT_FALSE(HasFailure()) << dump(again);
  const size_t applied = find(again, 0, typed("permission_auto_applied"));
  ASSERT_LT(applied, again.size()) << dump(again);
  EXPECT_EQ(str(again[applied], "msg"), "已按会话权限规则自动允许");
  EXPECT_EQ(find(again, 0, typed("prompt_request", "blockingKind", "permission")), again.size())
      << dump(again);
  EXPECT_EQ(readFile(box_->ProjectDir() + "/bash-out.txt"), "hi\n");

  // The turns are in the store and in Claude Code's transcript.
  EXPECT_TRUE(storedEventually(id, [](const auto& rec) {
    return hasRow(rec, "user", "回复", "hello") &&
           hasRow(rec, "user", "回复", "please run a bash command") &&
           hasRow(rec, "user", "回复", "run that bash command once more") &&
           hasRow(rec, "user", "权限决策", "Claude requested permissions to use Bash") &&
           hasRow(rec, "markdown", "", "Hello! I am a fake model on loopback.") &&
           hasRow(rec, "markdown", "", "Tool finished (ok): hi");
  })) << rows(stored(id));
  const std::string transcript = claudeTranscripts(server_->home());
  for (const char* said : {"hello", "please run a bash command", "Hello! I am a fake model"}) {
    EXPECT_NE(transcript.find(said), std::string::npos) << said << "\n"
                                                        << transcript.substr(0, 2000);
  }
}

// Claude Code ended: the next input starts it again with --resume of the same conversation and
// the reply arrives; Claude Code sends the earlier turns to the model.
TEST_F(RealAgentServerTest, ClaudeResumesItsConversationAfterTheChildEnded) {
  start(AgentKind::kClaude);
  const std::string id = create();
  startAgent(id, "claude");
  send(id, "input", R"(,"data":"hello")");
  auto first = until(logHas("Hello! I am a fake model on loopback."));
  ASSERT_FALSE(HasFailure()) << dump(first);
  send(id, "stop", "");
  auto stopped = until(typed("session_state", "state", "stopped"));
  ASSERT_FALSE(HasFailure()) << dump(stopped);
  EXPECT_EQ(str(stopped.back(), "msg"), "已停止当前运行");
  const size_t before = box_->Requests().size();

  send(id, "input", R"(,"data":"what did I say first")");
  auto resumed = until(logHas("Hello! I am a fake model on loopback."));
  ASSERT_FALSE(HasFailure()) << dump(resumed);
  EXPECT_LT(find(resumed, 0, typed("agent_state", "msg", "恢复会话中")), resumed.size())
      << dump(resumed);
  // The second process was started with --resume of the first one's conversation.
  const std::string out = server_->Output();
  const size_t at = out.find("--resume");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string conversation = str(first.back(), "resumeSessionId");
  EXPECT_NE(out.find(conversation, at), std::string::npos) << conversation;
  // Observation: the model was sent the earlier turn again.
  auto requests = box_->Requests();
  ASSERT_GT(requests.size(), before);
  EXPECT_NE(requests.back().find("hello"), std::string::npos) << requests.back().substr(0, 2000);
}

// What one connection of a reconnecting phone made of the session: the reply lines its history
// held, and the cursors of the reply lines that came after the history (replayed or live).
struct PhoneView {
  size_t historyLines = 0;
  std::vector<int64_t> after;
};

size_t occurrences(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

// The lines the fake model answers with: a greeting, and a Bash turn's two lines.
const std::vector<std::string> kReplyLines = {"Hello! I am a fake model on loopback.",
                                              "I will run a command.", "Tool finished (ok): hi"};

size_t replyLines(const std::string& text) {
  size_t n = 0;
  for (const auto& line : kReplyLines) n += occurrences(text, line);
  return n;
}

bool isReplyLine(const Event& e) {
  return isType(e, "log") && replyLines(str(e, "msg")) > 0;
}

size_t replyLinesInRows(const boost::json::array& rows) {
  size_t n = 0;
  for (const auto& row : rows) {
    if (str(row.as_object(), "kind") == "markdown")
      n += replyLines(str(row.as_object(), "message"));
  }
  return n;
}

// Claude Code answers turn after turn (a greeting, then a Bash command that the session's rule
// allows, and so on) while a second phone drops its connection and resumes the session 30
// times. On each connection every reply line reaches that phone once: after the lines its
// history holds, the replay and the live events carry the following ones without a gap and
// without one the history already held. At the end the typing phone, the resuming phone and the
// store hold every line once. (Turns alternate so that no reply repeats the one before it.)
TEST_F(RealAgentServerTest, ClaudeRepliesReachAPhoneThatResumesThirtyTimesOnceEach) {
  start(AgentKind::kClaude);
  const std::string id = create();
  startAgent(id, "claude");
  ASSERT_FALSE(HasFailure());

  // The typing phone: one turn after the other until told to stop; the cursor of every line.
  std::atomic<bool> stop{false};
  std::vector<int64_t> lines;
  int turns = 0;
  auto typeTurns = [&] {
    while (!stop.load() || turns < 4) {
      const bool bash = ++turns % 2 == 0;
      send(id, "input", bash ? R"(,"data":"run a bash command")" : R"(,"data":"hello again")");
      const Match done = logHas(bash ? "Tool finished (ok): hi" : kReplyLines[0]);
      for (;;) {
        auto got = client_->UntilMatchWithin(kAgentWait, [&](const Event& e) {
          return done(e) || isType(e, "prompt_request", "blockingKind", "permission");
        });
        for (const auto& e : got) {
          if (!isReplyLine(e)) continue;
          EXPECT_EQ(replyLines(str(e, "msg")), 1u) << str(e, "msg");
          lines.push_back(e.at("eventCursor").to_number<int64_t>());
        }
        if (got.empty()) return;  // the failure is recorded
        if (done(got.back())) break;
        if (!isType(got.back(), "prompt_request")) return;
        client_->Send(approval(got.back(), "session"));  // once: the rule answers later turns
      }
    }
  };
  // A connection that ends early makes a send or a read throw: each phone turns that into a
  // failure of the test, which then ends with the server's output (TearDown) instead of ending
  // the program with a thread still running.
  std::thread typist([&] {
    try {
      typeTurns();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the typing phone's connection: " << e.what();
    }
  });
  // Every way out of the test stops and joins the typing phone first.
  struct joinOnExit {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~joinOnExit() {
      stop.store(true);
      if (thread.joinable()) thread.join();
    }
  } typistJoined{stop, typist};

  // The resuming phone: a new connection each time, resuming after the newest cursor it saw.
  std::vector<PhoneView> views;
  int64_t lastSeen = 0;
  auto resumeOnce = [&] {
    WsClient phone(server_->port(), "/ws?token=" + kToken);
    phone.Send(R"({"action":"session_resume","sessionId":")" + id +
               R"(","limit":100000,"lastSeenEventCursor":)" + std::to_string(lastSeen) + "}");
    auto got = phone.UntilMatchWithin(kAgentWait, typed("session_resume_result"));
    if (got.empty() || !isType(got.back(), "session_resume_result")) {
      ADD_FAILURE() << "resuming connection " << views.size() << " got before it ended:\n"
                    << dump(got);
      return;
    }
    phone.Send(R"({"action":"ping","pingId":"flush"})");
    auto more = phone.UntilMatchWithin(kAgentWait, typed("pong"));
    got.insert(got.end(), more.begin(), more.end());
    PhoneView view;
    bool history = false;
    for (const auto& e : got) {
      if (auto c = e.find("eventCursor"); c != e.end() && c->value().is_int64()) {
        lastSeen = std::max(lastSeen, c->value().as_int64());
      }
      if (isType(e, "session_history")) {
        history = true;
        if (auto rows = e.find("logEntries"); rows != e.end() && rows->value().is_array()) {
          view.historyLines = replyLinesInRows(rows->value().as_array());
        }
      } else if (history && isReplyLine(e)) {
        view.after.push_back(e.at("eventCursor").to_number<int64_t>());
      }
    }
    EXPECT_TRUE(history) << dump(got);
    views.push_back(std::move(view));
  };
  auto resume = [&] {
    try {
      resumeOnce();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "resuming connection " << views.size() << " ended early: " << e.what();
    }
  };
  for (int i = 0; i < 30 && !HasFailure(); ++i) resume();
  stop.store(true);
  typist.join();
  ASSERT_FALSE(HasFailure());
  resume();  // after the last reply: the whole conversation
  ASSERT_FALSE(HasFailure());

  const size_t n = lines.size();
  ASSERT_GE(n, 4u);
  for (size_t k = 0; k < views.size(); ++k) {
    const PhoneView& v = views[k];
    std::set<int64_t> got(v.after.begin(), v.after.end());
    // Lines the history held are not sent again; the ones after it come without a gap.
    ASSERT_LE(v.historyLines, n) << "connection " << k;
    std::set<int64_t> want;
    for (size_t i = v.historyLines; i < v.historyLines + got.size() && i < n; ++i) {
      want.insert(lines[i]);
    }
    EXPECT_EQ(got, want) << "connection " << k << ": the history held " << v.historyLines
                         << " lines";
  }
  const PhoneView& last = views.back();
  EXPECT_EQ(last.historyLines + std::set<int64_t>(last.after.begin(), last.after.end()).size(), n);
  auto storedLines = [](const quarvel::data::SessionRecord& rec) {
    size_t count = 0;
    for (const auto& row : rec.Projection.LogEntries) {
      if (row.Kind == "markdown") count += replyLines(row.Message);
    }
    return count;
  };
  EXPECT_TRUE(storedEventually(id, [&](const auto& rec) { return storedLines(rec) >= n; }))
      << rows(stored(id));
  EXPECT_EQ(storedLines(stored(id)), n) << rows(stored(id));
}

// Codex: a streamed reply; an approval request answered from the phone, after which the command
// runs; stop during a slow turn closes the runner and the app-server child; the next turn
// resumes the thread.
TEST_F(RealAgentServerTest, CodexRepliesRunsAnApprovedCommandStopsAndResumes) {
  start(AgentKind::kCodex);
  const std::string id = create();
  startAgent(id, "codex");
  send(id, "input", R"(,"data":"hello")");
  auto text = std::make_shared<std::string>();
  auto reply = until(replyHas(text, "Hello! I am a fake model on loopback."));
  ASSERT_FALSE(HasFailure()) << dump(reply);
  // A phone types the next turn once the agent waits for it.
  auto ready = until(typed("prompt_request", "blockingKind", "ready"));
  ASSERT_FALSE(HasFailure()) << dump(ready);

  send(id, "input", R"(,"data":"run a shell command")");
  auto asked = until(typed("prompt_request", "blockingKind", "permission"));
  ASSERT_FALSE(HasFailure()) << dump(asked);
  EXPECT_EQ(str(asked.back(), "blockingKind"), "permission");
  EXPECT_NE(str(asked.back(), "msg").find("命令："), std::string::npos) << str(asked.back(), "msg");
  client_->Send(approval(asked.back(), "once"));
  text->clear();
  auto ran = until(replyHas(text, "Tool finished"));
  ASSERT_FALSE(HasFailure()) << dump(ran);
  EXPECT_EQ(readFile(box_->ProjectDir() + "/shell-out.txt"), "hi\n");
  ready = until(typed("prompt_request", "blockingKind", "ready"));
  ASSERT_FALSE(HasFailure()) << dump(ready);

  send(id, "input", R"(,"data":"a slow answer please")");
  text->clear();
  auto slow = until(replyHas(text, "Thinking"));
  ASSERT_FALSE(HasFailure()) << dump(slow);
  send(id, "stop", "");
  auto stopped = until(typed("session_state", "state", "stopped"));
  ASSERT_FALSE(HasFailure()) << dump(stopped);
  EXPECT_EQ(str(stopped.back(), "msg"), "已停止当前运行");
  EXPECT_TRUE(noAppServerLeft()) << "the app-server child still runs";

  send(id, "input", R"(,"data":"hello again")");
  text->clear();
  auto resumed = until(replyHas(text, "Hello! I am a fake model on loopback."));
  ASSERT_FALSE(HasFailure()) << dump(resumed);
  // The same thread, resumed by a new app-server: its events name it, and the model was sent
  // the earlier turns.
  const std::string thread = str(reply.back(), "resumeSessionId");
  EXPECT_FALSE(thread.empty() || thread == "<missing>");
  EXPECT_EQ(str(resumed.back(), "resumeSessionId"), thread);
  auto requests = box_->Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(requests.back().find("run a shell command"), std::string::npos)
      << requests.back().substr(0, 2000);
}

}  // namespace
