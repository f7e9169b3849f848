// A phone's two most frequent reads against the real server binary over a loopback WebSocket:
// opening a stored 10,000-row session (session_load, the default window of 120 rows and the
// whole timeline) and catching up on the 10 rows it lacks (session_delta_get). Each iteration
// sends one request and reads until its answer is complete; bytes_per_op counts the frames the
// server sent for it.
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "bench_data.h"
#include "data/file_store.h"
#include "platform/child.h"
#include "util/context.h"
#include "util/json.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
namespace util = quarvel::util;

const std::string kToken = "bench-token";

int freePort() {
  net::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// The server binary on a free loopback port, its HOME holding one stored session of the 10k
// data set.
class BenchServer {
 public:
  BenchServer() : home_(quarvel::bench::TempDir("quarvel-views-bench")), port_(freePort()) {
    auto store = quarvel::data::NewFileStore(home_ + "/.quarvel/sessions");
    if (!store) fail("open store: " + store.error().Message());
    auto decoded = util::json::Decode<quarvel::data::ProjectionSnapshot>(
        quarvel::bench::ReadData("projection-10k.json"));
    if (!decoded) fail("projection-10k.json: " + decoded.error().Message());
    rows_ = static_cast<int64_t>(decoded->LogEntries.size());
    auto created = (*store)->CreateSession(util::Background(), "bench");
    if (!created) fail("create: " + created.error().Message());
    sessionID_ = created->ID;
    auto saved = (*store)->SaveProjection(util::Background(), sessionID_, *decoded);
    if (!saved) fail("save: " + saved.error().Message());

    std::vector<std::string> env = {"HOME=" + home_, "PORT=" + std::to_string(port_),
                                    "AUTH_TOKEN=" + kToken};
    if (const char* p = std::getenv("PATH")) env.push_back(std::string("PATH=") + p);
    child_ = std::make_unique<quarvel::platform::Child>(
        nullptr, quarvel::platform::ChildOptions{
                     .Path = QUARVEL_SERVER_BIN, .Args = {}, .Env = std::move(env), .Dir = home_});
    if (auto st = child_->Start(); !st) fail("start server: " + st.error().Message());
    // Ready once it accepts connections.
    for (int i = 0; i < 2000; ++i) {
      try {
        net::io_context ioc;
        tcp::socket s(ioc);
        s.connect(
            tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)));
        return;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    fail("server did not listen");
  }
  ~BenchServer() {
    (void)child_->Kill();
    (void)child_->Wait();
  }
  int port() const { return port_; }
  const std::string& sessionID() const { return sessionID_; }
  int64_t rows() const { return rows_; }

 private:
  [[noreturn]] static void fail(const std::string& msg) {
    std::fprintf(stderr, "session views bench: %s\n", msg.c_str());
    std::exit(1);
  }
  std::string home_;
  int port_;
  std::string sessionID_;
  int64_t rows_ = 0;
  std::unique_ptr<quarvel::platform::Child> child_;
};

BenchServer& server() {
  static BenchServer s;
  return s;
}

class Client {
 public:
  explicit Client(int port) : ws_(ioc_) {
    ws_.next_layer().connect(
        tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    ws_.read_message_max(64 << 20);
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws?token=" + kToken);
    ws_.text(true);
    (void)until("session_list_result", "");
  }
  // Sends the request and reads up to the first event of that type (and msg, when given);
  // returns the bytes received.
  size_t call(const std::string& request, const std::string& type, const std::string& msg) {
    ws_.write(net::buffer(request));
    return until(type, msg);
  }

 private:
  size_t until(const std::string& type, const std::string& msg) {
    size_t bytes = 0;
    for (;;) {
      beast::flat_buffer buf;
      ws_.read(buf);
      bytes += buf.size();
      auto v = boost::json::parse(beast::buffers_to_string(buf.data()));
      const auto& o = v.as_object();
      auto t = o.find("type");
      if (t == o.end() || !t->value().is_string() || t->value().get_string() != type) continue;
      if (!msg.empty()) {
        auto m = o.find("msg");
        if (m == o.end() || !m->value().is_string() || m->value().get_string() != msg) continue;
      }
      return bytes;
    }
  }
  net::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
};

// session_load of the stored session; range(0) is the window asked for (0: the default 120).
void BM_SessionLoad10k(benchmark::State& state) {
  BenchServer& s = server();
  Client c(s.port());
  const std::string request = R"({"action":"session_load","sessionId":")" + s.sessionID() +
                              R"(","limit":)" + std::to_string(state.range(0)) + "}";
  size_t bytes = 0;
  for (auto _ : state) bytes = c.call(request, "session_state", "history loaded");
  state.counters["rows"] = static_cast<double>(s.rows());
  state.counters["bytes_per_op"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SessionLoad10k)->Arg(0)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// session_delta_get of a phone that holds every row but the newest 10.
void BM_SessionDeltaTenNewRows(benchmark::State& state) {
  BenchServer& s = server();
  Client c(s.port());
  (void)c.call(R"({"action":"session_load","sessionId":")" + s.sessionID() + R"("})",
               "session_state", "history loaded");
  const std::string request = R"({"action":"session_delta_get","sessionId":")" + s.sessionID() +
                              R"(","known":{"logEntryCount":)" + std::to_string(s.rows() - 10) +
                              "}}";
  size_t bytes = 0;
  for (auto _ : state) bytes = c.call(request, "session_delta", "");
  state.counters["bytes_per_op"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SessionDeltaTenNewRows)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
