// The WebSocket connection layer over loopback, with the server's real /ws route: a ping's round
// trip with and without idle connections beside it, the resident memory of an idle connection,
// and a client that sends 1,000 pings back to back while it reads.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gateway/handler.h"
#include "logx/logx.h"
#include "transport/http_request.h"
#include "transport/http_server.h"
#include "transport/response_writer.h"

namespace {

using namespace quarvel;
using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

// Resident memory in bytes, as the kernel reports it in VmRSS.
double vmRSSBytes() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) * 1024.0;
  }
  return 0;
}

// Room for every connection's two descriptors (server and client end) in this process.
void raiseDescriptorLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &r);
  }
}

// Silences the log for one benchmark; declared first, so it outlives the server's last lines.
struct QuietLog {
  QuietLog() {
    logx::SetOutput([](std::string_view) {});
  }
  ~QuietLog() { logx::SetOutput(nullptr); }
};

// The server's /ws route in process, without a store.
struct BenchServer {
  std::shared_ptr<gateway::Handler> h = gateway::NewHandler("tok", nullptr);
  std::unique_ptr<transport::HttpServer> server;
  std::thread serving;

  BenchServer() {
    server = std::make_unique<transport::HttpServer>(
        [this](transport::ResponseWriter& w, transport::HttpRequest& req) {
          h->ServeHTTP(w, req);
        });
    if (!server->Listen("127.0.0.1:0")) std::abort();
    serving = std::thread([this] { (void)server->Serve(); });
  }
  ~BenchServer() {
    server->Close();
    serving.join();
    h->Close();
  }
  int Port() const { return server->Port(); }
};

// A phone that connected, read its greeting and now says nothing: a bare socket, so the client
// side costs this process no memory of its own.
class IdleClient {
 public:
  explicit IdleClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    const std::string req =
        "GET /ws?token=tok HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    if (::write(fd_, req.data(), req.size()) != static_cast<ssize_t>(req.size())) std::abort();
    // The answer's head, then the two greeting events: the server's loop is running then.
    std::string in;
    size_t frames = 0, at = std::string::npos;
    char buf[4096];
    while (frames < 2) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) std::abort();
      in.append(buf, static_cast<size_t>(n));
      if (at == std::string::npos) {
        size_t end = in.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        at = end + 4;
      }
      // Unmasked server frames: a two-byte head, a 16-bit length after 126.
      for (;;) {
        if (in.size() < at + 2) break;
        size_t len = static_cast<unsigned char>(in[at + 1]) & 0x7f, head = 2;
        if (len == 126) {
          if (in.size() < at + 4) break;
          len = (static_cast<unsigned char>(in[at + 2]) << 8) |
                static_cast<unsigned char>(in[at + 3]);
          head = 4;
        }
        if (in.size() < at + head + len) break;
        at += head + len;
        ++frames;
      }
    }
  }
  ~IdleClient() { ::close(fd_); }
  IdleClient(const IdleClient&) = delete;
  IdleClient& operator=(const IdleClient&) = delete;

 private:
  int fd_ = -1;
};

std::vector<std::unique_ptr<IdleClient>> idleClients(int port, int n) {
  std::vector<std::unique_ptr<IdleClient>> out;
  for (int i = 0; i < n; ++i) out.push_back(std::make_unique<IdleClient>(port));
  return out;
}

struct PingClient {
  boost::asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  explicit PingClient(int port) {
    tcp::resolver r(io);
    boost::asio::connect(ws.next_layer(), r.resolve("127.0.0.1", std::to_string(port)));
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.handshake("127.0.0.1", "/ws?token=tok");
  }
  // Sends one ping and reads until its pong; false when the connection failed.
  bool Ping(int id) {
    beast::error_code ec;
    ws.write(boost::asio::buffer(R"({"action":"ping","pingId":")" + std::to_string(id) + "\"}"),
             ec);
    if (ec) return false;
    const std::string want = "\"pingId\":\"" + std::to_string(id) + "\"";
    for (;;) {
      beast::flat_buffer buf;
      ws.read(buf, ec);
      if (ec) return false;
      if (beast::buffers_to_string(buf.data()).find(want) != std::string::npos) return true;
    }
  }
};

// A ping's round trip from one client while arg idle connections sit beside it.
void BM_PingRoundTrip(benchmark::State& state) {
  QuietLog quiet;
  raiseDescriptorLimit();
  BenchServer srv;
  auto idle = idleClients(srv.Port(), static_cast<int>(state.range(0)));
  PingClient client(srv.Port());
  constexpr int kWarmUp = 200, kPings = 3000;
  std::vector<double> us;
  us.reserve(kPings);
  int id = 0;
  for (auto _ : state) {
    for (int i = 0; i < kWarmUp; ++i) {
      if (!client.Ping(id++)) std::abort();
    }
    for (int i = 0; i < kPings; ++i) {
      const auto start = std::chrono::steady_clock::now();
      if (!client.Ping(id++)) std::abort();
      us.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
              .count());
    }
  }
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
  state.counters["idle"] = static_cast<double>(idle.size());
  beast::error_code ec;
  client.ws.close(websocket::close_code::normal, ec);
  idle.clear();
}
BENCHMARK(BM_PingRoundTrip)
    ->ArgName("idle")
    ->Arg(0)
    ->Arg(500)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The resident memory one idle connection adds to the server (VmRSS over arg connections).
void BM_IdleConnectionResident(benchmark::State& state) {
  QuietLog quiet;
  raiseDescriptorLimit();
  const int n = static_cast<int>(state.range(0));
  BenchServer srv;
  std::vector<std::unique_ptr<IdleClient>> clients;
  for (auto _ : state) {
    // A few connections first, so one-time allocations do not count.
    clients = idleClients(srv.Port(), 8);
    std::this_thread::sleep_for(200ms);
    const double before = vmRSSBytes();
    auto more = idleClients(srv.Port(), n);
    std::this_thread::sleep_for(200ms);
    state.counters["resident_bytes_per_connection"] = (vmRSSBytes() - before) / n;
    for (auto& c : more) clients.push_back(std::move(c));
  }
  clients.clear();
}
BENCHMARK(BM_IdleConnectionResident)->ArgName("conns")->Arg(500)->Iterations(1)->UseRealTime();

// A client that writes 1,000 pings back to back while it reads: how many pongs come back and
// whether the server kept the connection.
void BM_PingFlood(benchmark::State& state) {
  QuietLog quiet;
  BenchServer srv;
  const int n = static_cast<int>(state.range(0));
  int pongs = 0;
  bool cutOff = false;
  double seconds = 0;
  for (auto _ : state) {
    PingClient client(srv.Port());
    pongs = 0;
    cutOff = false;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> pings;
    for (int i = 0; i < n; ++i)
      pings.push_back(R"({"action":"ping","pingId":")" + std::to_string(i) + "\"}");
    // Writes and reads run on the client's one I/O thread, one of each outstanding.
    int sent = 0;
    std::function<void()> writeNext = [&] {
      if (sent == n) return;
      client.ws.async_write(boost::asio::buffer(pings[sent]), [&](beast::error_code ec, size_t) {
        if (ec) return;
        ++sent;
        writeNext();
      });
    };
    beast::flat_buffer buf;
    boost::asio::steady_timer limit(client.io, 30s);
    std::function<void()> readNext = [&] {
      client.ws.async_read(buf, [&](beast::error_code ec, size_t) {
        if (ec) {
          cutOff = true;
          limit.cancel();
          return;
        }
        if (beast::buffers_to_string(buf.data()).find("\"pong\"") != std::string::npos) ++pongs;
        buf.consume(buf.size());
        if (pongs == n) {
          limit.cancel();
          return;
        }
        readNext();
      });
    };
    limit.async_wait([&](beast::error_code ec) {
      if (!ec) beast::get_lowest_layer(client.ws).cancel();
    });
    writeNext();
    readNext();
    client.io.run();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!cutOff) {
      beast::error_code ec;
      client.ws.close(websocket::close_code::normal, ec);
    }
  }
  state.counters["pongs"] = pongs;
  state.counters["cut_off"] = cutOff ? 1 : 0;
  state.counters["seconds"] = seconds;
}
BENCHMARK(BM_PingFlood)->ArgName("pings")->Arg(1000)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
