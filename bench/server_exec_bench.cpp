// A command printing a big log through the whole server: the server binary on a loopback port,
// one phone on /ws reading every frame as fast as it can, one `exec` of a shell command that
// prints N bytes of 76-character lines (77 with the line feed). N is 64 MiB by default;
// QUARVEL_SERVER_EXEC_BENCH_MIB sets another size (1024 for 1 GiB). MB = 10^6 bytes of output.
//
// - CatCatIntoDevNull: the same command piped through `cat > /dev/null`: the pipe speed.
// - ExecThroughServer: counters
//   runner_MB_s   the output over the command's own run time (it writes its start and end times
//                 to files, so the figure is how fast the runner takes what the command prints);
//   client_MB_s   the text the phone received as "log" events over the time from the exec
//                 request to "command finished";
//   client_share  that text over the output (1: every line reached the phone);
//   cut_off       1 when the connection ended before "command finished";
//   log_events    the "log" events the phone received (lines may reach it joined);
//   hints         "session_updated" events with the reason "gateway_write_backpressure";
//   rss_growth_MiB the server's peak resident memory during the run (until the timeline is
//                 stored) over its resident memory before the request;
//   stored_stdout_bytes the length of the stored stdout terminal stream (all of the output is
//                 output_bytes - 1: the lines joined by line feeds); stored_MiB the bytes of the
//                 session's files on disk.
// A run that has not finished after QUARVEL_SERVER_EXEC_BENCH_TIMEOUT seconds (600) is reported
// with the figures of what arrived so far and finished = 0. QUARVEL_SERVER_EXEC_BENCH_SERVER names
// another server binary (an older build, to compare).
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bench_data.h"
#include "data/file_store.h"
#include "platform/child.h"
#include "util/context.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
namespace util = quarvel::util;

const std::string kToken = "bench-token";
constexpr size_t kLineBytes = 77;
constexpr size_t kFileLines = 108942;  // about 8 MiB a file

size_t envSize(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

[[noreturn]] void fail(const std::string& msg) {
  std::fprintf(stderr, "server exec bench: %s\n", msg.c_str());
  std::exit(1);
}

// The folder with one file of distinct lines and the command that prints it repeatedly; the
// command writes its start and end times (nanoseconds) next to it.
struct BigLog {
  std::string dir = quarvel::bench::TempDir("quarvel-exec-bench-log");
  std::string command;
  size_t bytes = 0;
  BigLog() {
    const std::string file = dir + "/lines.txt";
    std::ofstream f(file, std::ios::binary);
    std::string line;
    for (size_t i = 0; i < kFileLines; ++i) {
      line = "2026-12-17 11:30:00 INFO builder[" + std::to_string(i % 8) + "] compiled unit " +
             std::to_string(i) + " ok";
      line.resize(kLineBytes - 1, '.');
      line.push_back('\n');
      f << line;
    }
    const size_t fileBytes = kFileLines * kLineBytes;
    const size_t copies =
        std::max<size_t>(1, (envSize("QUARVEL_SERVER_EXEC_BENCH_MIB", 64) << 20) / fileBytes);
    bytes = copies * fileBytes;
    command = "date +%s%N > '" + dir + "/start'; i=0; while [ $i -lt " + std::to_string(copies) +
              " ]; do cat '" + file + "'; i=$((i+1)); done; date +%s%N > '" + dir + "/end'";
    std::ofstream(dir + "/print.sh") << command << "\n";
  }
  double runSeconds() const {
    auto read = [&](const char* name) {
      std::ifstream f(dir + "/" + name);
      long long ns = 0;
      f >> ns;
      return ns;
    };
    return static_cast<double>(read("end") - read("start")) / 1e9;
  }
};

const BigLog& bigLog() {
  static const BigLog log;
  return log;
}

int freePort() {
  net::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// The server binary on a free loopback port; its HOME holds one empty stored session.
class Server {
 public:
  Server() : home_(quarvel::bench::TempDir("quarvel-exec-bench")), port_(freePort()) {
    auto store = quarvel::data::NewFileStore(sessionsDir());
    if (!store) fail("open store: " + store.error().Message());
    auto created = (*store)->CreateSession(util::Background(), "bench");
    if (!created) fail("create: " + created.error().Message());
    sessionID_ = created->ID;
    std::vector<std::string> env = {"HOME=" + home_, "PORT=" + std::to_string(port_),
                                    "AUTH_TOKEN=" + kToken};
    if (const char* p = std::getenv("PATH")) env.push_back(std::string("PATH=") + p);
    std::string bin = QUARVEL_SERVER_BIN;
    if (const char* other = std::getenv("QUARVEL_SERVER_EXEC_BENCH_SERVER"); other && *other)
      bin = other;
    child_ = std::make_unique<quarvel::platform::Child>(
        nullptr, quarvel::platform::ChildOptions{
                     .Path = bin, .Args = {}, .Env = std::move(env), .Dir = home_});
    if (auto st = child_->Start(); !st) fail("start server: " + st.error().Message());
    for (int i = 0; i < 2000; ++i) {
      try {
        net::io_context ioc;
        tcp::socket s(ioc);
        s.connect(
            tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)));
        return;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(10ms);
      }
    }
    fail("server did not listen");
  }
  ~Server() {
    (void)child_->Kill();
    (void)child_->Wait();
  }
  int port() const { return port_; }
  int pid() const { return child_->Pid(); }
  const std::string& sessionID() const { return sessionID_; }
  std::string sessionsDir() const { return home_ + "/.quarvel/sessions"; }
  // The bytes of the session's files.
  double storedBytes() const {
    double total = 0;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(sessionsDir(), ec)) {
      if (e.is_regular_file(ec) && e.path().filename().string().rfind(sessionID_, 0) == 0)
        total += static_cast<double>(e.file_size(ec));
    }
    return total;
  }

 private:
  std::string home_;
  int port_;
  std::string sessionID_;
  std::unique_ptr<quarvel::platform::Child> child_;
};

void BM_CatCatIntoDevNull(benchmark::State& state) {
  const BigLog& log = bigLog();
  for (auto _ : state) {
    const std::string sh = "sh '" + log.dir + "/print.sh' | cat > /dev/null";
    if (std::system(sh.c_str()) != 0) return state.SkipWithError("cat | cat failed");
  }
  state.counters["MB_s"] = static_cast<double>(log.bytes) / 1e6 / log.runSeconds();
}
BENCHMARK(BM_CatCatIntoDevNull)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ExecThroughServer(benchmark::State& state) {
  const BigLog& log = bigLog();
  const auto timeout = std::chrono::seconds(envSize("QUARVEL_SERVER_EXEC_BENCH_TIMEOUT", 600));
  for (auto _ : state) {
    Server srv;
    net::io_context ioc;
    websocket::stream<tcp::socket> ws(ioc);
    ws.next_layer().connect(
        tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(srv.port())));
    ws.read_message_max(64 << 20);
    ws.handshake("127.0.0.1:" + std::to_string(srv.port()), "/ws?token=" + kToken);
    ws.text(true);
    auto typeOf = [](const boost::json::object& o, const char* key) -> std::string_view {
      auto it = o.find(key);
      return it != o.end() && it->value().is_string() ? std::string_view(it->value().get_string())
                                                      : std::string_view();
    };
    beast::flat_buffer buf;
    auto readOne = [&](boost::json::object& out) {
      buf.consume(buf.size());
      beast::error_code ec;
      ws.read(buf, ec);
      if (ec) return false;
      boost::system::error_code jec;
      auto v = boost::json::parse(
          std::string_view(static_cast<const char*>(buf.data().data()), buf.size()), jec);
      if (jec || !v.is_object()) return true;
      out = std::move(v.as_object());
      return true;
    };
    boost::json::object o;
    ws.write(net::buffer(R"({"action":"session_load","sessionId":")" + srv.sessionID() + R"("})"));
    while (readOne(o) &&
           !(typeOf(o, "type") == "session_state" && typeOf(o, "msg") == "history loaded")) {
    }
    std::this_thread::sleep_for(200ms);

    quarvel::bench::ResidentWatch rss(srv.pid());
    boost::json::object request{
        {"action", "exec"}, {"sessionId", srv.sessionID()}, {"cmd", log.command}, {"mode", "exec"}};
    const auto start = std::chrono::steady_clock::now();
    ws.write(net::buffer(boost::json::serialize(request)));
    size_t logBytes = 0, logEvents = 0, hints = 0;
    bool finished = false, cutOff = false;
    // Reads on its own thread, so a run that never finishes is cut short by the timeout.
    std::atomic<bool> done{false};
    std::thread reader([&] {
      boost::json::object e;
      while (readOne(e)) {
        const auto type = typeOf(e, "type");
        if (type == "log" && typeOf(e, "phase") == "stdout") {
          logBytes += typeOf(e, "msg").size() + 1;
          ++logEvents;
        } else if (type == "session_updated" &&
                   typeOf(e, "reason") == "gateway_write_backpressure") {
          ++hints;
        } else if (type == "session_state" && typeOf(e, "msg") == "command finished") {
          finished = true;
          break;
        }
      }
      cutOff = !finished && !done.load();
      done.store(true);
    });
    while (!done.load() && std::chrono::steady_clock::now() - start < timeout) {
      std::this_thread::sleep_for(10ms);
    }
    const double clientSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const bool inTime = done.load();
    done.store(true);
    if (!inTime) {
      beast::error_code ec;
      ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    }
    reader.join();

    // The timeline is stored once the stored stdout stream holds every line (joined by line
    // feeds: the output less its last line feed), or when it has not grown for 60 s (one save of
    // a timeline whose row holds a GiB takes tens of seconds).
    auto store = quarvel::data::NewFileStore(srv.sessionsDir());
    int64_t stored = -1;
    const auto whole = static_cast<int64_t>(log.bytes) - 1;
    const auto storeUntil = std::chrono::steady_clock::now() + 600s;
    for (int still = 0;
         still < 300 && stored != whole && std::chrono::steady_clock::now() < storeUntil;) {
      std::this_thread::sleep_for(200ms);
      int64_t now = -1;
      if (store) {
        if (auto meta = (*store)->GetSessionRuntimeMetadata(util::Background(), srv.sessionID()))
          now = meta->Latest.TerminalStdoutLength;
      }
      still = now == stored ? still + 1 : 0;
      stored = now;
    }
    state.counters["rss_growth_MiB"] = rss.GrowthMiB();
    state.counters["runner_MB_s"] = static_cast<double>(log.bytes) / 1e6 / log.runSeconds();
    state.counters["client_MB_s"] = static_cast<double>(logBytes) / 1e6 / clientSeconds;
    state.counters["client_share"] = static_cast<double>(logBytes) / static_cast<double>(log.bytes);
    state.counters["cut_off"] = cutOff ? 1 : 0;
    state.counters["finished"] = finished ? 1 : 0;
    state.counters["hints"] = static_cast<double>(hints);
    state.counters["log_events"] = static_cast<double>(logEvents);
    state.counters["stored_stdout_bytes"] = static_cast<double>(stored);
    state.counters["stored_MiB"] = srv.storedBytes() / (1024.0 * 1024.0);
    state.counters["output_bytes"] = static_cast<double>(log.bytes);
    beast::error_code ec;
    ws.next_layer().close(ec);
  }
}
BENCHMARK(BM_ExecThroughServer)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

QUARVEL_BENCHMARK_MAIN()
