// The live path of one session to its phones over loopback WebSockets: one session emitting
// 1,000 events a second to 5 connected clients (event-to-client latency, CPU per event) on a
// timeline that already holds 1k, 10k or 100k rows, and the memory of an idle connection and of
// an idle live session; the fan-out also with output holding blank lines and lines ending in
// white space.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "data/file_store.h"
#include "gateway/connection.h"
#include "gateway/handler.h"
#include "logx/logx.h"
#include "protocol/events.h"
#include "transport/http_request.h"
#include "transport/http_server.h"
#include "transport/response_writer.h"

namespace {

using namespace quarvel;
using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Resident memory in bytes.
double rssBytes() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// A server whose /ws connections attach to one live session: the gateway's own transport
// (queues, writer, reader) over the real WebSocket connection.
struct BenchServer {
  std::string dir;
  std::shared_ptr<gateway::Handler> h;
  std::unique_ptr<transport::HttpServer> server;
  std::thread serving;
  std::atomic<int> attached{0};
  std::string sessionID;

  // rows: the timeline the stored session starts with (rows of a finished earlier run).
  explicit BenchServer(bool attach, int rows = 0) {
    dir = (std::filesystem::temp_directory_path() /
           ("quarvel-gateway-bench-" + std::to_string(getpid())))
              .string();
    std::filesystem::remove_all(dir);
    auto store = data::NewFileStore(dir);
    if (!store) std::abort();
    auto created = (*store)->CreateSession(util::Background(), "bench");
    if (!created) std::abort();
    sessionID = created->ID;
    if (rows > 0) {
      data::ProjectionSnapshot p;
      p.LogEntries.reserve(static_cast<size_t>(rows));
      for (int i = 0; i < rows; ++i) {
        data::SnapshotLogEntry row;
        row.Kind = i % 2 == 0 ? "markdown" : "terminal";
        row.Message = "Row " + std::to_string(i) + " of an earlier run, with a line of its text.";
        if (row.Kind == "terminal") row.Text = row.Message;
        row.Timestamp = "2026-03-01T09:30:05Z";
        row.Stream = "stdout";
        row.ExecutionID = "exec-earlier-" + std::to_string(i / 2);
        p.LogEntries.push_back(std::move(row));
      }
      if (!(*store)->SaveProjection(util::Background(), sessionID, p)) std::abort();
    }
    h = gateway::NewHandler("tok", *store);
    server = std::make_unique<transport::HttpServer>(
        [this, attach](transport::ResponseWriter& w, transport::HttpRequest& req) {
          auto conn = w.UpgradeWebSocket(req);
          if (!conn) return;
          static std::atomic<int> n{0};
          const std::string id = "conn-bench-" + std::to_string(n++);
          auto core = std::make_shared<gateway::ConnectionCore>(*h, util::Background(), **conn, id);
          core->StartWriter();
          core->StartReader();
          if (attach) (void)h->runtimeSessions().Attach(sessionID, id, core->Listener());
          attached++;
          while (auto item = core->ReadCh().Pop(core->Context())) {
            if (item->err) break;
          }
          h->runtimeSessions().Release(sessionID, id);
          core->Cancel();
          core->JoinWriter();
          (void)(*conn)->Close();
          core->JoinReader();
        });
    if (!server->Listen("127.0.0.1:0")) std::abort();
    serving = std::thread([this] { (void)server->Serve(); });
  }
  ~BenchServer() {
    server->Close();
    serving.join();
    h->Close();
    std::filesystem::remove_all(dir);
  }
};

struct Client {
  boost::asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  explicit Client(int port) {
    tcp::resolver r(io);
    boost::asio::connect(ws.next_layer(), r.resolve("127.0.0.1", std::to_string(port)));
    ws.handshake("127.0.0.1", "/ws?token=tok");
  }
};

// whiteSpaceLines: every other line ends in spaces and a tab, and a blank line follows every
// tenth, as in a build log (the blank lines are not counted as events the clients must get).
void oneSessionToFiveClients(benchmark::State& state, bool whiteSpaceLines) {
  logx::SetOutput([](std::string_view) {});
  constexpr int kClients = 5;
  const int events = static_cast<int>(state.range(0));
  BenchServer srv(true, static_cast<int>(state.range(1)));
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i)
    clients.push_back(std::make_unique<Client>(srv.server->Port()));
  while (srv.attached.load() < kClients) std::this_thread::sleep_for(1ms);

  std::mutex mu;
  std::vector<int64_t> latencies;
  std::vector<std::thread> readers;
  std::atomic<int> target{events};
  std::atomic<int> finished{0};
  for (auto& c : clients) {
    readers.emplace_back([&, cl = c.get()] {
      beast::flat_buffer buf;
      int seen = 0;
      while (seen < target.load()) {
        beast::error_code ec;
        cl->ws.read(buf, ec);
        if (ec) break;
        const int64_t at = nowNanos();
        auto v = boost::json::parse(beast::buffers_to_string(buf.data()));
        buf.consume(buf.size());
        const auto& o = v.as_object();
        if (o.at("type").as_string() != "log") continue;
        if (o.at("msg").as_string().empty()) continue;  // a blank line
        const int64_t sent = std::stoll(std::string(o.at("msg").as_string()));
        std::lock_guard lk(mu);
        latencies.push_back(at - sent);
        ++seen;
      }
      finished++;
    });
  }
  auto sink = srv.h->runtimeEventSinkForSession(srv.sessionID, nullptr);
  const double cpu0 = cpuSeconds();
  int sent = 0;
  double sendSeconds = 0;
  for (auto _ : state) {
    // The sink runs on the caller, as a runner's reader thread calls it; a pace it cannot keep
    // shows as a send rate under 1,000 a second, and sending stops after kSendLimit.
    constexpr auto kSendLimit = 20s;
    const auto start = std::chrono::steady_clock::now();
    auto next = start;
    for (int i = 0; i < events && std::chrono::steady_clock::now() - start < kSendLimit; ++i) {
      std::this_thread::sleep_until(next);
      next += 1ms;  // 1,000 events a second
      // Lines of one shell command: they join the command's terminal row.
      auto line = [&](std::string text) {
        auto e = protocol::NewLogEvent(srv.sessionID, std::move(text), "stdout");
        e.Base.Meta.ExecutionID = "exec-bench";
        e.Base.Meta.Command = "make";
        sink(protocol::MakeEvent(std::move(e)));
      };
      std::string text = std::to_string(nowNanos());
      if (whiteSpaceLines && i % 2 == 1) text += "  \t";
      line(std::move(text));
      if (whiteSpaceLines && i % 10 == 9) line("");
      ++sent;
    }
    sendSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    target = sent;
    // Readers that got every event end by themselves; the others are cut off after a while.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (finished.load() < kClients && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    for (auto& c : clients) {
      beast::error_code ec;
      c->ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    }
    for (auto& t : readers) t.join();
  }
  const double cpu = cpuSeconds() - cpu0;
  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double p) {
    if (latencies.empty()) return 0.0;
    return static_cast<double>(latencies[static_cast<size_t>(p * (latencies.size() - 1))]) / 1e3;
  };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["max_us"] = pct(1.0);
  state.counters["cpu_us_per_event"] = sent > 0 ? cpu * 1e6 / sent : 0.0;
  state.counters["sent"] = sent;
  state.counters["sent_per_s"] = sendSeconds > 0 ? sent / sendSeconds : 0.0;
  state.counters["delivered"] = static_cast<double>(latencies.size());
  for (auto& c : clients) {
    beast::error_code ec;
    c->ws.close(websocket::close_code::normal, ec);
  }
  clients.clear();
  logx::SetOutput(nullptr);
}
void BM_OneSessionToFiveClients(benchmark::State& state) {
  oneSessionToFiveClients(state, false);
}
BENCHMARK(BM_OneSessionToFiveClients)
    ->ArgNames({"events", "rows"})
    ->Args({5000, 1000})
    ->Args({5000, 10000})
    ->Args({5000, 100000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same with lines ending in white space and blank lines between them.
void BM_OneSessionToFiveClientsWhiteSpaceLines(benchmark::State& state) {
  oneSessionToFiveClients(state, true);
}
BENCHMARK(BM_OneSessionToFiveClientsWhiteSpaceLines)
    ->ArgNames({"events", "rows"})
    ->Args({5000, 1000})
    ->Args({5000, 100000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_IdleConnectionMemory(benchmark::State& state) {
  logx::SetOutput([](std::string_view) {});
  const int n = static_cast<int>(state.range(0));
  BenchServer srv(false);
  std::vector<std::unique_ptr<Client>> clients;
  for (auto _ : state) {
    // One connection first, so one-time allocations do not count.
    clients.push_back(std::make_unique<Client>(srv.server->Port()));
    while (srv.attached.load() < 1) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(100ms);
    const double before = rssBytes();
    for (int i = 0; i < n; ++i) clients.push_back(std::make_unique<Client>(srv.server->Port()));
    while (srv.attached.load() < n + 1) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(100ms);
    state.counters["bytes_per_connection"] = (rssBytes() - before) / n;
  }
  for (auto& c : clients) {
    beast::error_code ec;
    c->ws.close(websocket::close_code::normal, ec);
  }
  clients.clear();
  logx::SetOutput(nullptr);
}
BENCHMARK(BM_IdleConnectionMemory)->Arg(50)->Iterations(1)->UseRealTime();

void BM_IdleLiveSessionMemory(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto h = gateway::NewHandler("tok", nullptr);
  auto listener = [](const protocol::EventPtr&) {};
  (void)h->runtimeSessions().Attach("warm-up", "conn", listener);
  for (auto _ : state) {
    const double before = rssBytes();
    for (int i = 0; i < n; ++i) {
      (void)h->runtimeSessions().Attach("session-" + std::to_string(i), "conn", listener);
    }
    std::this_thread::sleep_for(100ms);
    state.counters["bytes_per_session"] = (rssBytes() - before) / n;
  }
  h->Close();
}
BENCHMARK(BM_IdleLiveSessionMemory)->Arg(200)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
