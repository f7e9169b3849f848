#include "transport/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <system_error>
#include <thread>

#include "support/http_serving.h"
#include "support/log_capture.h"
#include "transport/accept_retry.h"
#include "transport/client_conn.h"

namespace quarvel::transport {
namespace {

using testing::LogCapture;
using testing::Serving;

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
  LogCapture log;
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
  LogCapture log;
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
}  // namespace quarvel::transport
