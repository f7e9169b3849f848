// The model list over real HTTP: a Beast server on 127.0.0.1:0 answers the requests.
#include "session/http_get.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "session/runtime_info.h"
#include "util/text.h"

namespace quarvel::session {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// A loopback HTTP server that answers every request with the handler's response and records
// what it received. Each connection is served on its own thread.
class TestServer {
 public:
  // Port 0 lets the system pick a free port. The acceptor is already listening when the body runs,
  // and the thread starts there, not in the initializer list, because its loop uses members
  // declared after accepter_.
  explicit TestServer(std::function<Response(const Request&)> handler)
      : handler_(std::move(handler)),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    accepter_ = std::thread([this] { acceptLoop(); });
  }
  ~TestServer() {
    // Comes first because a handler still blocked in WaitForRelease would keep its connection
    // thread from ending, and the joins below would hang.
    Release();
    // A blocking accept is not woken by closing the acceptor: connect once to end the loop.
    stopping_ = true;
    beast::error_code ec;
    tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), ec);
    accepter_.join();
    acceptor_.close(ec);
    // With the accept loop joined, nothing can append to conns_ any more, so it is walked without
    // mu_. Holding mu_ here could deadlock with a serve thread that needs it to record its
    // request.
    for (auto& t : conns_) t.join();
  }
  unsigned short Port() const { return acceptor_.local_endpoint().port(); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(Port()); }
  // Returns a copy taken under the lock, since connection threads may still append.
  std::vector<Request> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  // Wakes handlers waiting in WaitForRelease.
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  void WaitForRelease() {
    std::unique_lock lk(mu_);
    // The flag stays set, so a handler that arrives after Release passes at once instead of
    // missing the notification.
    cv_.wait(lk, [&] { return released_; });
  }

 private:
  void acceptLoop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket sock(io_);
      acceptor_.accept(sock, ec);
      // The destructor's wake-up connection is dropped here, so it is neither served nor recorded.
      if (ec || stopping_) return;
      std::lock_guard lk(mu_);
      conns_.emplace_back([this, s = std::move(sock)]() mutable { serve(std::move(s)); });
    }
  }
  // Answers one request and then shuts the connection down. A connection that closes before a full
  // request is read leaves no record.
  void serve(tcp::socket sock) {
    beast::flat_buffer buf;
    Request req;
    beast::error_code ec;
    http::read(sock, buf, req, ec);
    if (ec) return;
    {
      // Recorded before the handler runs, so a client that has its answer is sure to find the
      // request in Requests().
      std::lock_guard lk(mu_);
      requests_.push_back(req);
    }
    Response resp = handler_(req);
    // Sets Content-Length from the body, so the client knows where the answer ends.
    resp.prepare_payload();
    http::write(sock, resp, ec);
    sock.shutdown(tcp::socket::shutdown_both, ec);
  }

  std::function<Response(const Request&)> handler_;
  // Declared before acceptor_, which is constructed from it.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread accepter_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  // Atomic because the destructor sets it without mu_ while the accept loop reads it.
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> conns_;
  std::vector<Request> requests_;
};

Response answer(http::status status, std::string body) {
  // 11 is Beast's notation for HTTP/1.1.
  Response r{status, 11};
  r.set(http::field::content_type, "application/json");
  r.body() = std::move(body);
  return r;
}

// Three entries of which two survive: "gpt-4o" is filtered out, while "Claude-Sonnet-4" is kept
// despite its capitals. The unknown keys "extra" and "has_more" must not fail the parse.
const std::string kModels =
    R"({"data":[{"id":"claude-opus-4","object":"model"},{"id":"gpt-4o","object":"model"},)"
    R"({"id":"Claude-Sonnet-4","object":"model","extra":1}],"has_more":false})";

TEST(ModelListHTTP, AnswersOfTheAPI) {
  struct Case {
    std::string name;
    http::status status;
    std::string body;
    std::string wantErr;  // empty: success
    size_t wantItems = 0;
  } cases[] = {
      {"ok", http::status::ok, kModels, "", 2},
      {"server error", http::status::internal_server_error, "{}", "API returned 500"},
      {"not json", http::status::ok, "<html>", "json"},
      {"wrong shape", http::status::ok, R"({"data":{"id":1}})", "json: cannot unmarshal"},
      {"no claude", http::status::ok, R"({"data":[{"id":"gpt-5"}]})", "", 0},
  };
  for (const auto& c : cases) {
    TestServer server([&](const Request&) { return answer(c.status, c.body); });
    // The base URL ends in "//", yet the server must see "/v1/models", so trailing slashes have to
    // be trimmed before the path is added. The third argument is the configured model, which turns
    // that entry's status from "ready" to "default".
    auto got = fetchModelsFromAPI(server.URL() + "//", "tok-1", "Claude-Sonnet-4");
    auto reqs = server.Requests();
    // Fatal on a mismatch, because the checks below index reqs[0].
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    EXPECT_EQ(reqs[0].method(), http::verb::get);
    EXPECT_EQ(reqs[0].target(), "/v1/models") << c.name;
    EXPECT_EQ(reqs[0][http::field::authorization], "Bearer tok-1");
    // An empty wantErr means success, which includes the "no claude" case: a valid list without a
    // match gives zero items, not an error.
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      ASSERT_EQ(got->size(), c.wantItems) << c.name;
      if (c.wantItems == 2) {
        EXPECT_EQ((*got)[0].Label, "claude-opus-4");
        EXPECT_EQ((*got)[0].Status, "ready");
        EXPECT_EQ((*got)[0].Detail, "可用模型");
        EXPECT_EQ((*got)[1].Label, "Claude-Sonnet-4");
        EXPECT_EQ((*got)[1].Status, "default");
        EXPECT_EQ((*got)[1].Detail, "当前配置模型");
      }
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_NE(got.error().Message().find(c.wantErr), std::string::npos)
          << c.name << ": " << got.error().Message();
    }
  }
}

TEST(ModelListHTTP, SlowAnswerEndsAtTheTimeOut) {
  TestServer server([&](const Request&) {
    server.WaitForRelease();
    return answer(http::status::ok, kModels);
  });
  // The handler holds its answer until Release, so only the 200 ms limit can end this call.
  auto got = fetchModelsFromAPI(server.URL(), "t", "", std::chrono::milliseconds(200));
  server.Release();
  ASSERT_FALSE(got);
  EXPECT_TRUE(util::HasSuffix(got.error().Message(), "/v1/models: context deadline exceeded"))
      << got.error().Message();
}

TEST(ModelListHTTP, RedirectElsewhereDoesNotCarryTheToken) {
  TestServer target([](const Request&) { return answer(http::status::ok, kModels); });
  TestServer first([&](const Request&) {
    Response r = answer(http::status::found, "");
    r.set(http::field::location, target.URL() + "/v1/models");
    return r;
  });
  auto got = fetchModelsFromAPI(first.URL(), "secret-token", "");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size(), 2u);
  ASSERT_EQ(first.Requests().size(), 1u);
  // The first server must still get the token; otherwise its absence at the target would prove
  // nothing.
  EXPECT_EQ(first.Requests()[0][http::field::authorization], "Bearer secret-token");
  auto reqs = target.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].count(http::field::authorization), 0u);
  // Looks through every header value, so a token passed on under another name is caught too.
  for (const auto& field : reqs[0]) {
    EXPECT_EQ(std::string(field.value()).find("secret-token"), std::string::npos)
        << field.name_string();
  }
}

TEST(ModelListHTTP, RefusedAndCancelled) {
  unsigned short port;
  {
    // The inner scope destroys the server, which leaves a port where nothing listens and the
    // connection is refused.
    TestServer gone([](const Request&) { return answer(http::status::ok, "{}"); });
    port = gone.Port();
  }
  auto got = fetchModelsFromAPI("http://127.0.0.1:" + std::to_string(port), "t", "");
  ASSERT_FALSE(got);
  EXPECT_TRUE(util::HasPrefix(got.error().Message(), "Get http://127.0.0.1:"))
      << got.error().Message();

  TestServer slow([&](const Request&) {
    slow.WaitForRelease();
    return answer(http::status::ok, "{}");
  });
  HttpGetRequest req;
  req.URL = slow.URL() + "/x";
  req.Timeout = std::chrono::milliseconds(100);
  // With a null context only req.Timeout can end the wait, and the message says "timeout
  // exceeded".
  auto r = HttpGet(nullptr, req);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("timeout exceeded"), std::string::npos) << r.error().Message();
  auto [ctx, cancel] = util::WithCancel(util::Background());
  cancel();
  // Raised from 100 ms so that the context, cancelled before the call, ends the request and not
  // the time limit.
  req.Timeout = std::chrono::seconds(10);
  r = HttpGet(ctx, req);
  slow.Release();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("context canceled"), std::string::npos) << r.error().Message();

  // A scheme other than http and https must fail, even where the path names a readable file.
  req.URL = "file:///etc/passwd";
  r = HttpGet(nullptr, req);
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace quarvel::session
