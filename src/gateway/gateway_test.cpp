#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <deque>
#include <future>
#include <thread>

#include "gateway/client_conn.h"
#include "gateway/handler.h"
#include "gateway/http.h"
#include "gateway/http_server.h"
#include "logx/logx.h"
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
  EXPECT_FALSE(ParseRequestTarget("/bad%2", r));
  EXPECT_FALSE(ParseRequestTarget("nonsense", r));
  ASSERT_TRUE(ParseRequestTarget("/?a;b=1&c=2", r));
  EXPECT_EQ(r.QueryGet("c"), "2");
}

TEST(HttpDates, FormatAndParse) {
  util::Time t = util::Time::Unix(1700000000);
  EXPECT_EQ(FormatHTTPDate(t), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(FormatHTTPDate(util::Time::Unix(0)), "Thu, 01 Jan 1970 00:00:00 GMT");
  for (std::string_view text : {"Tue, 14 Nov 2023 22:13:20 GMT", "Tuesday, 14-Nov-23 22:13:20 GMT",
                                "Tue Nov 14 22:13:20 2023"}) {
    util::Time got;
    ASSERT_TRUE(ParseHTTPDate(text, got)) << text;
    EXPECT_EQ(got.UnixSeconds(), 1700000000) << text;
  }
  util::Time got;
  EXPECT_FALSE(ParseHTTPDate("Tue, 31 Feb 2023 22:13:20 GMT", got));
  EXPECT_FALSE(ParseHTTPDate("yesterday", got));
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

// A scripted client: the messages it sends, and what the server wrote back.
class FakeClientConn final : public ClientConn {
 public:
  explicit FakeClientConn(std::deque<std::string> in) : in_(std::move(in)) {}
  util::Status Close() override {
    closed = true;
    return util::Ok();
  }
  std::string Origin() const override { return ""; }
  std::string RemoteAddr() const override { return "127.0.0.1:1"; }
  util::Status ReadJSON(boost::json::value& target) override {
    if (in_.empty()) return util::Fail(util::Error::Of(util::kErrEOF));
    std::string text = std::move(in_.front());
    in_.pop_front();
    auto v = util::json::Parse(text);
    if (!v) return util::Fail(util::Error(v.error().Message(), &kErrInvalidJSON));
    target = std::move(*v);
    return util::Ok();
  }
  util::Status WriteJSON(std::string_view json) override {
    out.emplace_back(json);
    return util::Ok();
  }
  std::vector<std::string> out;
  bool closed = false;

 private:
  std::deque<std::string> in_;
};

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
      R"([1,2])",
      R"({not json)",
      R"({"action":"warp_drive"})",
      R"({"action":5})",
      R"({"action":"ping","pingId":" b "})",
  });
  auto h = NewHandler("tok", nullptr);
  h->ServeClientConn(util::Background(), conn);
  EXPECT_TRUE(conn.closed);
  ASSERT_EQ(conn.out.size(), 11u);

  const std::vector<std::optional<std::string>> pingIDs = {"a",          "7",          std::nullopt,
                                                           std::nullopt, std::nullopt, "2.5"};
  for (size_t i = 0; i < pingIDs.size(); ++i) {
    auto pong = parsed(conn.out[i]);
    EXPECT_EQ(str(pong.at("type")), "pong") << i;
    EXPECT_EQ(str(pong.at("sessionId")), "") << i;
    auto ts = util::Time::ParseRFC3339(std::string(pong.at("ts").as_string()));
    EXPECT_TRUE(ts) << conn.out[i];
    EXPECT_TRUE(std::string(pong.at("ts").as_string()).ends_with("Z"));
    if (pingIDs[i]) {
      EXPECT_EQ(str(pong.at("pingId")), *pingIDs[i]) << i;
    } else {
      EXPECT_FALSE(pong.contains("pingId")) << conn.out[i];
    }
  }
  auto notObject = parsed(conn.out[6]);
  EXPECT_EQ(str(notObject.at("type")), "error");
  EXPECT_TRUE(std::string(notObject.at("msg").as_string()).starts_with("invalid json: "));
  auto badText = parsed(conn.out[7]);
  EXPECT_TRUE(std::string(badText.at("msg").as_string()).starts_with("invalid json: "));
  auto unknown = parsed(conn.out[8]);
  EXPECT_EQ(str(unknown.at("type")), "error");
  EXPECT_EQ(str(unknown.at("msg")), "unknown action: warp_drive");
  EXPECT_TRUE(std::string(parsed(conn.out[9]).at("msg").as_string()).starts_with("invalid json: "));
  EXPECT_EQ(str(parsed(conn.out[10]).at("pingId")), "b");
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
