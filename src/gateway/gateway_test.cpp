#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "gateway/client_conn.h"
#include "gateway/handler.h"
#include "gateway/http.h"
#include "gateway/http_server.h"
#include "logx/logx.h"
#include "support/fake_conn.h"
#include "util/json.h"

namespace quarvel::gateway {
namespace {

TEST(HttpPaths, CleanAndEscape) {
  const std::vector<std::pair<std::string, std::string>> clean = {
      {"", "/"},         {"/", "/"},           {"a", "/a"},
      {"/a//b", "/a/b"}, {"/a/./b/", "/a/b/"}, {"/a/../../b", "/b"},
      {"/..", "/"},      {"/a/b/..", "/a"},    {"/ws/", "/ws/"},
      {"//ws", "/ws"},
  };
  for (const auto& [in, want] : clean) EXPECT_EQ(CleanRequestPath(in), want) << in;
  EXPECT_EQ(CleanPath("a/../../b"), "../b");
  EXPECT_EQ(EscapePath("/a b/c?d#e%"), "/a%20b/c%3Fd%23e%25");
}

TEST(HttpRequests, TargetAndQuery) {
  HttpRequest r;
  ASSERT_TRUE(ParseRequestTarget("/a%20b?token=x+y%21&token=second&e=%zz&path=%2Ftmp", r));
  EXPECT_EQ(r.path, "/a b");
  EXPECT_EQ(r.QueryGet("token"), "x y!");  // the first value wins
  EXPECT_EQ(r.QueryGet("path"), "/tmp");
  EXPECT_EQ(r.QueryGet("e"), "");  // a bad escape drops the pair
  EXPECT_EQ(r.QueryGet("missing"), "");
  ASSERT_TRUE(ParseRequestTarget("http://host:1/x?y=1", r));
  EXPECT_EQ(r.path, "/x");
  EXPECT_EQ(r.QueryGet("y"), "1");
  // A bad target is an error naming what is wrong, and the request keeps what it had.
  for (auto [target, message] : {std::pair{"/bad%2", R"(invalid URL escape "%2")"},
                                 {"/bad%zz/x", R"(invalid URL escape "%zz")"},
                                 {"nonsense", R"(invalid request target "nonsense")"},
                                 {"", R"(invalid request target "")"}}) {
    auto st = ParseRequestTarget(target, r);
    ASSERT_FALSE(st) << target;
    EXPECT_EQ(st.error().Message(), message);
    EXPECT_EQ(r.path, "/x") << target;
  }
  EXPECT_EQ(Unescape("a+b%20c", true).value_or("?"), "a b c");
  EXPECT_EQ(Unescape("a+b", false).value_or("?"), "a+b");
  ASSERT_TRUE(ParseRequestTarget("/?a;b=1&c=2", r));
  EXPECT_EQ(r.QueryGet("c"), "2");
}

TEST(HttpDates, FormatAndParse) {
  util::Time t = util::Time::Unix(1700000000);
  EXPECT_EQ(FormatHTTPDate(t), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(FormatHTTPDate(util::Time::Unix(0)), "Thu, 01 Jan 1970 00:00:00 GMT");
  for (std::string_view text : {"Tue, 14 Nov 2023 22:13:20 GMT", "Tuesday, 14-Nov-23 22:13:20 GMT",
                                "Tue Nov 14 22:13:20 2023"}) {
    auto got = ParseHTTPDate(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(got->UnixSeconds(), 1700000000) << text;
  }
  auto feb31 = ParseHTTPDate("Tue, 31 Feb 2023 22:13:20 GMT");
  ASSERT_FALSE(feb31);
  EXPECT_EQ(feb31.error().Message(), R"(invalid HTTP date "Tue, 31 Feb 2023 22:13:20 GMT")");
  EXPECT_FALSE(ParseHTTPDate("yesterday"));
}

TEST(HttpAnswers, ErrorAndContentSniffing) {
  ResponseRecorder w;
  w.Header().Set("Content-Length", "99");
  HttpError(w, "unauthorized", 401);
  EXPECT_EQ(w.code, 401);
  EXPECT_EQ(w.body, "unauthorized\n");
  EXPECT_FALSE(w.sent.Has("Content-Length"));
  EXPECT_EQ(w.sent.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(DetectContentType("ok"), "text/plain; charset=utf-8");
  EXPECT_EQ(DetectContentType("  <!doctype html><p>"), "text/html; charset=utf-8");
  EXPECT_EQ(DetectContentType(std::string_view("\x00\x01", 2)), "application/octet-stream");
}

// ---- The connection loop ------------------------------------------------------------------------

using testing::FakeClientConn;

std::string str(const boost::json::value& v) {
  return v.is_string() ? std::string(v.get_string()) : boost::json::serialize(v);
}

boost::json::object parsed(const std::string& text) {
  auto v = util::json::Parse(text);
  EXPECT_TRUE(v && v->is_object()) << text;
  return v && v->is_object() ? v->get_object() : boost::json::object{};
}

TEST(ServeClientConn, PingsErrorsAndUnknownActions) {
  FakeClientConn conn({
      R"({"action":"ping","pingId":"a"})",
      R"({"action":"ping","pingId":7})",
      R"({"action":"ping","pingId":null})",
      R"({"action":"ping"})",
      R"({"action":"ping","pingId":"  "})",
      R"({"action":"ping","pingId":2.5})",
      R"(null)",
      R"({"action":"warp_drive"})",
      R"({"action":5})",
      R"({"action":"ping","pingId":" b "})",
  });
  // Answers go through the write queues; the client hangs up once it has read the two greeting
  // events and all nine answers (null is skipped without one).
  conn.EndAfterWrites(11);
  auto h = NewHandler("tok", nullptr);
  util::FakeClock clock(util::Time::Unix(1'700'000'000, 250'000'000));
  h->Clock = &clock;
  h->ServeClientConn(util::Background(), conn);
  EXPECT_TRUE(conn.Closed());
  // Pongs take the priority queue, so the greeting may be written after some of them.
  std::vector<std::string> greeting, out;
  for (const auto& text : conn.Written()) {
    const std::string type = str(parsed(text).at("type"));
    (type == "session_state" || type == "agent_state" ? greeting : out).push_back(text);
  }
  ASSERT_EQ(greeting.size(), 2u);
  ASSERT_EQ(out.size(), 9u);
  // Without a store the greeting is the connection state, then the idle agent state.
  auto state = parsed(greeting[0]);
  EXPECT_EQ(str(state.at("type")), "session_state");
  EXPECT_EQ(str(state.at("state")), "active");
  EXPECT_EQ(str(state.at("msg")), "connected");
  EXPECT_FALSE(state.contains("sessionId")) << greeting[0];
  auto agent = parsed(greeting[1]);
  EXPECT_EQ(str(agent.at("type")), "agent_state");
  EXPECT_EQ(str(agent.at("msg")), "空闲");

  const std::vector<std::optional<std::string>> pingIDs = {"a",          "7",          std::nullopt,
                                                           std::nullopt, std::nullopt, "2.5"};
  for (size_t i = 0; i < pingIDs.size(); ++i) {
    auto pong = parsed(out[i]);
    EXPECT_EQ(str(pong.at("type")), "pong") << i;
    EXPECT_EQ(str(pong.at("sessionId")), "") << i;
    auto ts = util::Time::ParseRFC3339(std::string(pong.at("ts").as_string()));
    EXPECT_TRUE(ts) << out[i];
    EXPECT_EQ(std::string(pong.at("ts").as_string()), "2023-11-14T22:13:20.25Z") << i;
    if (pingIDs[i]) {
      EXPECT_EQ(str(pong.at("pingId")), *pingIDs[i]) << i;
    } else {
      EXPECT_FALSE(pong.contains("pingId")) << out[i];
    }
  }
  auto unknown = parsed(out[6]);
  EXPECT_EQ(str(unknown.at("type")), "error");
  EXPECT_EQ(str(unknown.at("msg")), "unknown action: warp_drive");
  EXPECT_TRUE(std::string(parsed(out[7]).at("msg").as_string()).starts_with("invalid json: "));
  EXPECT_EQ(str(parsed(out[8]).at("pingId")), "b");
}

// A message that is no JSON object ends the connection with the reader's error, and nothing is
// answered; an object whose envelope has a wrong type is answered and the connection goes on.
TEST(ServeClientConn, MessagesThatAreNoJSONObjectEndTheConnection) {
  struct Case {
    std::string message;
    bool ends;
    std::string err;  // the end of the INFO line, or the start of the answer's msg
  };
  const std::vector<Case> cases = {
      {R"([1,2])", true, " err=json: cannot unmarshal array into value of type object"},
      {R"([])", true, " err=json: cannot unmarshal array into value of type object"},
      {R"("exec")", true, " err=json: cannot unmarshal string into value of type object"},
      {R"(42)", true, " err=json: cannot unmarshal number into value of type object"},
      {R"(true)", true, " err=json: cannot unmarshal bool into value of type object"},
      {R"({not json)", true, ""},
      {R"({"action":"ping")", true, ""},
      {R"({"action":5})", false,
       R"(invalid json: json: cannot unmarshal number into field "action" of type string)"},
      {R"({"action":"ping","sessionId":[1]})", false, "invalid json: "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    std::mutex mu;
    logx::SetOutput([&](std::string_view e) {
      std::lock_guard lk(mu);
      lines.emplace_back(e);
    });
    FakeClientConn conn({c.message, R"({"action":"ping","pingId":"after"})"});
    // Open until the greeting and, where the connection lives on, both answers were written.
    conn.EndAfterWrites(c.ends ? 2 : 4);
    auto h = NewHandler("tok", nullptr);
    h->ServeClientConn(util::Background(), conn);
    logx::SetOutput(nullptr);
    EXPECT_TRUE(conn.Closed()) << c.message;
    std::vector<std::string> answers;
    for (const auto& text : conn.Written()) {
      const std::string type = str(parsed(text).at("type"));
      if (type != "session_state" && type != "agent_state") answers.push_back(text);
    }
    std::string ended, warned;
    for (const auto& l : lines) {
      if (l.find("[INFO][ws] connection read loop ended: connectionID=conn-") != std::string::npos)
        ended = l;
      if (l.find("[WARN][ws] invalid websocket json payload: ") != std::string::npos) warned = l;
    }
    if (c.ends) {
      EXPECT_TRUE(answers.empty()) << c.message << " -> " << answers.front();
      ASSERT_FALSE(ended.empty()) << c.message;
      EXPECT_NE(ended.find(" sessionID= remoteAddr=127.0.0.1:1 err="), std::string::npos) << ended;
      while (!ended.empty() && (ended.back() == '\n' || ended.back() == '\r')) ended.pop_back();
      if (!c.err.empty()) {
        EXPECT_TRUE(ended.ends_with(c.err)) << ended;
      }
      EXPECT_FALSE(ended.ends_with(" err=")) << ended;
      EXPECT_TRUE(warned.empty()) << warned;
    } else {
      ASSERT_EQ(answers.size(), 2u) << c.message;
      auto err = parsed(answers[0]);
      EXPECT_EQ(str(err.at("type")), "error");
      EXPECT_TRUE(str(err.at("msg")).starts_with(c.err)) << str(err.at("msg"));
      EXPECT_EQ(str(parsed(answers[1]).at("pingId")), "after");
      EXPECT_FALSE(warned.empty()) << c.message;
      // The reader ends only on the client's hang-up after the answers.
      EXPECT_EQ(ended.find("json"), std::string::npos) << ended;
    }
  }
}

// A client that sends 1,000 pings back to back and reads its answers a few at a time: every
// pong comes back, in order, and the connection stays.
TEST(ServeClientConn, PingsSentBackToBackAllGetTheirPongsFromASlowReader) {
  constexpr size_t kPings = 1000;
  std::deque<std::string> in;
  for (size_t i = 0; i < kPings; ++i) {
    in.push_back(R"({"action":"ping","pingId":")" + std::to_string(i) + "\"}");
  }
  FakeClientConn conn(std::move(in));
  conn.HoldOpen();
  conn.BlockWrites();
  auto h = NewHandler("tok", nullptr);
  std::thread serving([&] { h->ServeClientConn(util::Background(), conn); });
  const size_t want = kPings + 2;  // and the greeting's two events
  for (size_t target = 0; target < want;) {
    target = std::min(target + 3, want);
    conn.AllowWrites(3);
    if (!conn.WaitForWrites(target)) break;
  }
  EXPECT_FALSE(conn.Closed()) << "the reading client was cut off";
  size_t next = 0;
  for (const auto& text : conn.Written()) {
    auto o = parsed(text);
    if (str(o.at("type")) != "pong") continue;
    EXPECT_EQ(str(o.at("pingId")), std::to_string(next)) << "pongs keep the pings' order";
    ++next;
  }
  EXPECT_EQ(next, kPings);
  (void)conn.Close();
  serving.join();
}

TEST(ServeHTTP, RejectsMissingAndWrongTokens) {
  std::vector<std::string> lines;
  logx::SetOutput([&](std::string_view e) { lines.emplace_back(e); });
  auto h = NewHandler("secret", nullptr);
  for (std::string target : {"/ws", "/ws?token=", "/ws?token=secreT", "/ws?token=secret2"}) {
    HttpRequest r;
    r.method = "GET";
    ASSERT_TRUE(ParseRequestTarget(target, r));
    r.remoteAddr = "10.0.0.9:5555";
    ResponseRecorder w;
    h->ServeHTTP(w, r);
    EXPECT_EQ(w.code, 401) << target;
    EXPECT_EQ(w.body, "unauthorized\n");
  }
  // The right token on a request that is no handshake.
  HttpRequest r;
  r.method = "GET";
  ASSERT_TRUE(ParseRequestTarget("/ws?token=secret", r));
  r.remoteAddr = "10.0.0.9:5555";
  ResponseRecorder w;
  h->ServeHTTP(w, r);
  EXPECT_EQ(w.code, 400);
  logx::SetOutput(nullptr);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[0].find("[WARN][ws] reject unauthorized request: remoteAddr=10.0.0.9:5555"),
            std::string::npos);
  EXPECT_NE(lines[4].find("[ERROR][ws] websocket upgrade failed: remoteAddr=10.0.0.9:5555 err="
                          "websocket: the client is not using the websocket protocol: 'upgrade' "
                          "token not found in 'Connection' header"),
            std::string::npos);
}

// ---- The network server
// ---------------------------------------------------------------------------

int dialLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

std::string readHead(int fd) {
  std::string out;
  char c;
  while (out.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) out.push_back(c);
  return out;
}

// A phone that stops reading must not hold the writer forever: the write deadline closes the
// connection and WriteJSON fails.
TEST(HttpServer, WebSocketWriteDeadlineEndsAStuckWriter) {
  std::promise<std::pair<std::string, std::chrono::milliseconds>> outcome;
  HttpServer server(
      [&](ResponseWriter& w, HttpRequest& req) {
        auto conn = w.UpgradeWebSocket(req);
        ASSERT_TRUE(conn) << conn.error().Message();
        std::string big = "\"" + std::string(256 * 1024, 'x') + "\"";
        auto start = std::chrono::steady_clock::now();
        util::Status st;
        for (int i = 0; i < 4096 && st; ++i) st = (*conn)->WriteJSON(big);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        outcome.set_value({st ? "" : st.error().Message(), took});
      },
      HttpServerOptions{.webSocketWriteTimeout = std::chrono::milliseconds(200)});
  ASSERT_TRUE(server.Listen("127.0.0.1:0"));
  std::thread serving([&] { (void)server.Serve(); });

  int fd = dialLoopback(server.Port());
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string req =
      "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  EXPECT_TRUE(readHead(fd).starts_with("HTTP/1.1 101 Switching Protocols"));
  // ... and then never read again.
  auto fut = outcome.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto [err, took] = fut.get();
  EXPECT_FALSE(err.empty());
  EXPECT_LT(took, std::chrono::seconds(10));
  ::close(fd);
  server.Close();
  serving.join();
}

// A server serving on its own thread until the end of the scope.
class Serving {
 public:
  explicit Serving(HandlerFunc h, HttpServerOptions o = {})
      : server(std::make_unique<HttpServer>(std::move(h), std::move(o))) {
    EXPECT_TRUE(server->Listen("127.0.0.1:0"));
    port = server->Port();
    thread = std::thread([this] { (void)server->Serve(); });
  }
  ~Serving() { Stop(); }
  // Closes and destroys the server.
  void Stop() {
    if (!server) return;
    server->Close();
    thread.join();
    server.reset();
  }
  std::unique_ptr<HttpServer> server;
  int port = 0;
  std::thread thread;
};

// A loopback client socket whose reads give up after a few seconds.
int dialWithTimeout(int port) {
  int fd = dialLoopback(port);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Everything the server sends until it closes the connection; "<timeout>" appended when the
// connection stayed open.
std::string readToEnd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return out;
    if (n < 0) return out + (errno == EAGAIN || errno == EWOULDBLOCK ? "<timeout>" : "<error>");
    out.append(buf, static_cast<size_t>(n));
  }
}

// One whole answer with a Content-Length body.
std::string readAnswer(int fd) {
  std::string out = readHead(fd);
  size_t at = out.find("Content-Length: ");
  if (at == std::string::npos) return out;
  size_t n = std::stoul(out.substr(at + 16));
  char c;
  while (n > 0 && ::read(fd, &c, 1) == 1) {
    out.push_back(c);
    --n;
  }
  return out;
}

const std::string kUpgrade =
    "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";

// Log entries collected for one test.
class CapturedLog {
 public:
  CapturedLog() {
    logx::SetOutput([this](std::string_view e) {
      {
        std::lock_guard lk(mu_);
        text_.append(e);
      }
      cv_.notify_all();
    });
  }
  ~CapturedLog() { logx::SetOutput(nullptr); }
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }
  // Waits until the log holds the text; false after the timeout.
  bool WaitFor(std::string_view text, std::chrono::seconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return text_.find(text) != std::string::npos; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

// A WebSocket kept after the server is gone must fail its reads and writes, and a read blocked
// when the server stops must end, instead of waiting for I/O threads that no longer run.
TEST(HttpServer, WebSocketCallsEndOnceTheServerStopped) {
  std::promise<std::shared_ptr<ClientConn>> upgraded;
  auto serving = std::make_unique<Serving>([&](ResponseWriter& w, HttpRequest& req) {
    auto conn = w.UpgradeWebSocket(req);
    ASSERT_TRUE(conn) << conn.error().Message();
    upgraded.set_value(std::shared_ptr<ClientConn>(std::move(*conn)));
  });
  int fd = dialWithTimeout(serving->port);
  sendAll(fd, kUpgrade);
  EXPECT_TRUE(readHead(fd).starts_with("HTTP/1.1 101 Switching Protocols"));
  auto conn = upgraded.get_future().get();

  // Calls in a thread of their own, so a call that never returns fails the test.
  auto bounded = [](std::function<util::Status()> call) -> std::optional<util::Status> {
    auto task = std::make_shared<std::packaged_task<util::Status()>>(std::move(call));
    auto fut = task->get_future();
    std::thread t([task] { (*task)(); });
    if (fut.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      t.detach();  // stuck for good: leave it behind and report
      return std::nullopt;
    }
    t.join();
    return fut.get();
  };
  auto pending = std::async(std::launch::async, [&] {
    return bounded([&] {
      boost::json::value v;
      return conn->ReadJSON(v);
    });
  });
  serving->Stop();  // with the read above most likely in flight
  auto inFlight = pending.get();
  ASSERT_TRUE(inFlight.has_value()) << "a read in flight blocked past the server's end";
  EXPECT_FALSE(*inFlight);

  auto read = bounded([&] {
    boost::json::value v;
    return conn->ReadJSON(v);
  });
  ASSERT_TRUE(read.has_value()) << "a read after the server's end blocked";
  EXPECT_FALSE(*read);
  auto write = bounded([&] { return conn->WriteJSON("{}"); });
  ASSERT_TRUE(write.has_value()) << "a write after the server's end blocked";
  EXPECT_FALSE(*write);
  EXPECT_TRUE(conn->Close());
  ::close(fd);
}

// Stopping the server ends every connection it serves and returns only after their threads
// have: an idle keep-alive connection, a WebSocket in a read loop and a handler that waits for
// its request's context.
TEST(HttpServer, StoppingClosesConnectionsAndJoinsTheirThreads) {
  std::atomic<int> returned{0};
  std::promise<void> wsServing, waiting, gate;
  std::shared_future<void> opened = gate.get_future().share();
  auto serving = std::make_unique<Serving>([&](ResponseWriter& w, HttpRequest& req) {
    if (req.path == "/ws") {
      auto conn = w.UpgradeWebSocket(req);
      ASSERT_TRUE(conn);
      wsServing.set_value();
      boost::json::value v;
      while ((*conn)->ReadJSON(v)) {
      }
    } else if (req.path == "/wait") {
      waiting.set_value();
      req.ctx->Wait();
      opened.wait();  // a handler that takes its time after its context ended
    } else {
      w.Write("ok");
      return;  // not counted
    }
    ++returned;
  });
  int idle = dialWithTimeout(serving->port);
  sendAll(idle, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(readAnswer(idle).find("\r\n\r\nok"), std::string::npos);
  int ws = dialWithTimeout(serving->port);
  sendAll(ws, kUpgrade);
  EXPECT_TRUE(readHead(ws).starts_with("HTTP/1.1 101"));
  wsServing.get_future().wait();
  int wait = dialWithTimeout(serving->port);
  sendAll(wait, "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  waiting.get_future().wait();

  auto stopped = std::async(std::launch::async, [&] { serving->Stop(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "the server stopped while a handler still ran";
  gate.set_value();
  stopped.get();
  EXPECT_EQ(returned.load(), 2) << "a handler was still running after the server's end";
  for (int fd : {idle, ws, wait}) {
    EXPECT_EQ(readToEnd(fd).find("<timeout>"), std::string::npos) << "connection left open";
    ::close(fd);
  }
}

TEST(HttpServer, OversizedHeaderFieldsGet431WithoutAPanic) {
  CapturedLog log;
  Serving serving([](ResponseWriter& w, HttpRequest&) { w.Write("ok"); });
  const std::string big(64 << 10, 'a');
  for (std::string req : {
           "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n",
           "GET / HTTP/1.1\r\nHost: x\r\nX-" + big + ": 1\r\n\r\n",
           "GET / HTTP/1.1\r\nHost: x\r\nX-Huge: " + std::string(2 << 20, 'a') + "\r\n\r\n",
       }) {
    int fd = dialWithTimeout(serving.port);
    sendAll(fd, req);
    std::string answer = readToEnd(fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 431 Request Header Fields Too Large"))
        << answer.substr(0, 80);
    ::close(fd);
  }
  // Just under the field limit is served.
  int fd = dialWithTimeout(serving.port);
  sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string((64 << 10) - 1, 'a') +
                  "\r\nConnection: close\r\n\r\n");
  EXPECT_NE(readToEnd(fd).find("\r\n\r\nok"), std::string::npos);
  ::close(fd);
  serving.Stop();
  EXPECT_EQ(log.Text().find("panic"), std::string::npos) << log.Text();
}

// A client still sending a request refused for its size reads the whole answer and can finish
// its write: the server stops sending, then reads and drops the rest before it closes, instead of
// resetting the connection under the client.
TEST(HttpServer, RefusedOversizedRequestIsAnsweredToAClientStillSending) {
  Serving serving([](ResponseWriter& w, HttpRequest&) { w.Write("ok"); });
  int fd = dialWithTimeout(serving.port);
  sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\nX-Huge: " + std::string(2 << 20, 'a'));
  std::string answer = readToEnd(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 431 Request Header Fields Too Large"))
      << answer.substr(0, 80);
  EXPECT_TRUE(answer.ends_with("\r\n\r\n431 Request Header Fields Too Large")) << answer;
  // The answer has come and the server sends nothing more; the rest of the request still goes.
  sendAll(fd, std::string(1 << 20, 'a') + "\r\n\r\n");
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(readToEnd(fd), "");
  ::close(fd);
  // And the server goes on serving.
  fd = dialWithTimeout(serving.port);
  sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(readToEnd(fd).find("\r\n\r\nok"), std::string::npos);
  ::close(fd);
}

// Bodies are read only by a route that asks for one; elsewhere a small body is thrown away and
// a large one ends the connection after the answer, without the server holding it.
TEST(HttpServer, BodiesAreReadOnlyWhereARouteUsesThem) {
  Serving serving([](ResponseWriter& w, HttpRequest& req) {
    if (req.path == "/echo") {
      auto body = req.ReadBody(1024);
      if (!body) {
        HttpError(w, body.error().Message(), 413);
        return;
      }
      w.Write("got " + *body);
      return;
    }
    w.Write("ignored");
  });
  // A small unread body is skipped and the connection carries the next request.
  int fd = dialWithTimeout(serving.port);
  sendAll(fd, "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_NE(readAnswer(fd).find("\r\n\r\nignored"), std::string::npos);
  sendAll(fd, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_NE(readAnswer(fd).find("\r\n\r\ngot abc"), std::string::npos);
  sendAll(fd,
          "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
          "2\r\nde\r\n1\r\nf\r\n0\r\n\r\n");
  EXPECT_NE(readAnswer(fd).find("\r\n\r\ngot def"), std::string::npos);
  ::close(fd);
  // A route that reads refuses a body over its limit.
  fd = dialWithTimeout(serving.port);
  sendAll(fd, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2048\r\n\r\n");
  std::string refused = readToEnd(fd);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 413")) << refused;
  EXPECT_NE(refused.find("http: request body too large"), std::string::npos) << refused;
  ::close(fd);
  // A huge body announced and never sent: answered at once, then the connection ends.
  fd = dialWithTimeout(serving.port);
  sendAll(fd, "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 67108864\r\n\r\npartial");
  std::string answer = readToEnd(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("<timeout>"), std::string::npos) << answer;
  ::close(fd);
}

TEST(HttpServer, AThreadThatCannotStartDropsOnlyItsConnection) {
  CapturedLog log;
  std::atomic<int> starts{0};
  Serving serving([](ResponseWriter& w, HttpRequest&) { w.Write("ok"); },
                  HttpServerOptions{.startConnectionThread = [&](std::function<void()> fn) {
                    if (starts++ == 0) {
                      throw std::system_error(EAGAIN, std::generic_category(),
                                              "Resource temporarily unavailable");
                    }
                    return std::thread(std::move(fn));
                  }});
  int dropped = dialWithTimeout(serving.port);
  sendAll(dropped, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string gone = readToEnd(dropped);  // closed (or reset: the request went unread)
  EXPECT_TRUE(gone == "" || gone == "<error>") << gone;
  ::close(dropped);
  int served = dialWithTimeout(serving.port);
  sendAll(served, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(readAnswer(served).find("\r\n\r\nok"), std::string::npos);
  ::close(served);
  std::string text = log.Text();
  EXPECT_NE(text.find("[ERROR][http] http: cannot serve connection from 127.0.0.1:"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Resource temporarily unavailable; connection dropped\n"), std::string::npos)
      << text;
}

// The peer's address is the one the connection was accepted from, even when the peer has reset
// the connection before its thread looks.
TEST(HttpServer, RemoteAddressIsTakenAtAccept) {
  std::promise<void> reset;
  std::shared_future<void> resetDone = reset.get_future().share();
  std::promise<std::string> seen;
  Serving serving(
      [&](ResponseWriter& w, HttpRequest& req) {
        seen.set_value(req.remoteAddr);
        w.Write("ok");
      },
      HttpServerOptions{.startConnectionThread = [&](std::function<void()> fn) {
        return std::thread([fn = std::move(fn), resetDone] {
          resetDone.wait();
          fn();
        });
      }});
  int fd = dialLoopback(serving.port);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ::shutdown(fd, SHUT_WR);
  linger hard{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);  // a reset
  reset.set_value();
  auto fut = seen.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(fut.get(), "127.0.0.1:" + std::to_string(ntohs(local.sin_port)));
}

// A binary message is answered with a close frame saying 1003 (data of a type not taken) and
// ends the connection's loop with the read error.
TEST(HttpServer, BinaryFrameGetsClose1003) {
  CapturedLog log;
  auto handler = NewHandler("tok", nullptr);
  Serving serving([&](ResponseWriter& w, HttpRequest& req) { handler->ServeHTTP(w, req); });
  namespace net = boost::asio;
  namespace websocket = boost::beast::websocket;
  net::io_context ioc;
  websocket::stream<net::ip::tcp::socket> ws(ioc);
  ws.next_layer().connect(
      {net::ip::make_address("127.0.0.1"), static_cast<uint16_t>(serving.port)});
  ws.handshake("127.0.0.1", "/ws?token=tok");
  boost::beast::flat_buffer buf;
  boost::system::error_code ec;
  // The greeting (without a store: the state and the agent state) is read first. A binary
  // message sent while it is still being written would race the writer: a greeting write that
  // meets the close fails and may end the connection before the read error is seen.
  for (int i = 0; i < 2; ++i) {
    buf.clear();
    ws.read(buf);
    EXPECT_TRUE(ws.got_text());
  }
  ws.binary(true);
  ws.write(net::buffer(std::string("\x01\x02", 2)));
  buf.clear();
  ws.read(buf, ec);
  EXPECT_EQ(ec, websocket::error::closed) << ec.message();
  EXPECT_EQ(ws.reason().code, websocket::close_code::unknown_data);
  // The close reaches the client without waiting for the loop; stopping the server before the
  // loop has taken the read error would end the loop on its cancelled context instead.
  const std::string ended = "[INFO][ws] connection read loop ended: connectionID=conn-";
  EXPECT_TRUE(log.WaitFor(ended));
  serving.Stop();
  std::string text = log.Text();
  size_t at = text.find(ended);
  ASSERT_NE(at, std::string::npos) << text;
  std::string line = text.substr(at, text.find('\n', at) - at);
  EXPECT_NE(line.find(" sessionID= remoteAddr=127.0.0.1:"), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with(" err=only text messages are supported")) << line;
}

// A text message that is no JSON object ends the WebSocket: the socket closes without an answer,
// and the loop logs the reader's error.
TEST(HttpServer, WebSocketTextThatIsNoJSONObjectEndsTheConnection) {
  namespace net = boost::asio;
  namespace websocket = boost::beast::websocket;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[1,2]", " err=json: cannot unmarshal array into value of type object"},
      {"{oops", " err="},
  };
  for (const auto& [message, err] : cases) {
    CapturedLog log;
    auto handler = NewHandler("tok", nullptr);
    Serving serving([&](ResponseWriter& w, HttpRequest& req) { handler->ServeHTTP(w, req); });
    net::io_context ioc;
    websocket::stream<net::ip::tcp::socket> ws(ioc);
    ws.next_layer().connect(
        {net::ip::make_address("127.0.0.1"), static_cast<uint16_t>(serving.port)});
    ws.handshake("127.0.0.1", "/ws?token=tok");
    boost::beast::flat_buffer buf;
    for (int i = 0; i < 2; ++i) {
      buf.clear();
      ws.read(buf);
    }
    ws.write(net::buffer(message));
    boost::system::error_code ec;
    // The server may have closed already; the ping is only there to be left unanswered.
    ws.write(net::buffer(std::string(R"({"action":"ping"})")), ec);
    buf.clear();
    ws.read(buf, ec);
    EXPECT_TRUE(ec) << message << " answered " << boost::beast::buffers_to_string(buf.data());
    const std::string ended = "[INFO][ws] connection read loop ended: connectionID=conn-";
    EXPECT_TRUE(log.WaitFor(ended)) << message;
    serving.Stop();
    std::string text = log.Text();
    size_t at = text.find(ended);
    ASSERT_NE(at, std::string::npos) << text;
    std::string line = text.substr(at, text.find('\n', at) - at);
    EXPECT_NE(line.find(err), std::string::npos) << line;
    EXPECT_FALSE(line.ends_with(" err=")) << line;
    EXPECT_EQ(text.find("invalid websocket json payload"), std::string::npos) << text;
  }
}

// Running out of descriptors repeats on every accept while it lasts: it is logged once, and
// again only after an accept has succeeded in between.
TEST(HttpServer, AcceptRetryLogsRunningOutOfDescriptorsOnce) {
  using std::chrono::milliseconds;
  AcceptRetry r;
  struct Case {
    bool outOfDescriptors;
    milliseconds delay;
    bool log;
  };
  const std::vector<Case> cases = {
      {true, milliseconds(5), true},     {true, milliseconds(10), false},
      {true, milliseconds(20), false},   {false, milliseconds(40), true},
      {false, milliseconds(80), true},   {true, milliseconds(160), false},
      {true, milliseconds(320), false},  {true, milliseconds(640), false},
      {true, milliseconds(1000), false}, {true, milliseconds(1000), false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto step = r.Failed(cases[i].outOfDescriptors);
    EXPECT_EQ(step.delay, cases[i].delay) << i;
    EXPECT_EQ(step.log, cases[i].log) << i;
  }
  r.Succeeded();
  auto again = r.Failed(true);
  EXPECT_EQ(again.delay, milliseconds(5));
  EXPECT_TRUE(again.log);
}

TEST(HttpServer, ListenErrors) {
  HttpServer a([](ResponseWriter&, HttpRequest&) {});
  ASSERT_TRUE(a.Listen("127.0.0.1:0"));
  std::string addr = "127.0.0.1:" + std::to_string(a.Port());
  HttpServer b([](ResponseWriter&, HttpRequest&) {});
  auto busy = b.Listen(addr);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Message(), "listen tcp " + addr + ": bind: address already in use");
  HttpServer c([](ResponseWriter&, HttpRequest&) {});
  auto badPort = c.Listen(":http-ish");
  ASSERT_FALSE(badPort);
  EXPECT_EQ(badPort.error().Message(), "listen tcp: address tcp/http-ish: unknown port");
}

}  // namespace
}  // namespace quarvel::gateway
