// Listing Claude Code's sessions: ListNativeSessions over a home of 200 sessions with 1 MB
// transcripts each (every listing parses every newest transcript), with and without the rows,
// next to boost::json::parse of the same lines alone. Rates are MB (10^6 bytes) of transcript per
// second; the listing case's time per iteration is the time of one listing.
//
// Each case also gives its page faults per iteration (faults) and the resident memory the
// process holds after its last iteration, over what it held before its first (kept_MiB). The
// rows of one listing take about 130 MiB, so the first listing of the process also pays for
// growing the heap by that much (its 33K page faults are the faults of the first repetition);
// --benchmark_repetitions=3 shows the listings after it.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_data.h"
#include "data/claudesync/mirror.h"
#include "util/context.h"

namespace {

using namespace quarvel;
namespace fs = std::filesystem;

constexpr int kSessions = 200;
constexpr size_t kTranscriptBytes = 1'000'000;

// One transcript's lines: user prompts, assistant replies with text, tool use and tool results,
// and the larger attachment lines Claude Code writes between them.
std::vector<std::string> transcriptLines() {
  std::vector<std::string> lines;
  size_t total = 0;
  const std::string meta = R"("cwd":"/home/dev/project","version":"2.1.119","gitBranch":"main")";
  for (int i = 0; total < kTranscriptBytes; ++i) {
    const std::string n = std::to_string(i);
    const std::string ts = "\"timestamp\":\"2026-03-01T10:" + std::to_string(10 + i % 50) +
                           ":00.123Z\"";
    std::string l;
    switch (i % 5) {
      case 0:
        l = R"({"parentUuid":null,"type":"user","message":{"role":"user","content":"please look at step )" +
            n + " and fix the failing test in the parser module " + std::string(300, 'u') + "\"}," +
            ts + "," + meta + R"(,"uuid":"u)" + n + "\"}";
        break;
      case 1:
        l = R"({"type":"assistant","message":{"id":"msg_x","type":"message","role":"assistant","model":"m","content":[{"type":"text","text":"I looked at it: )" +
            std::string(800, 'a') + R"("}],"stop_reason":"end_turn","usage":{"input_tokens":1,"output_tokens":2}},)" +
            ts + "," + meta + R"(,"uuid":"a)" + n + "\"}";
        break;
      case 2:
        l = R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use","id":"t","name":"Bash","input":{"command":"go test ./... -run TestParser)" +
            n + R"("}}]},)" + ts + "," + meta + "}";
        break;
      case 3:
        l = R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":")" +
            std::string(1500, 'r') + R"("}]},)" + ts + "," + meta + "}";
        break;
      default:
        l = R"({"type":"attachment","attachment":{"type":"file","content":")" + std::string(3000, 'f') +
            R"(","entries":[1,2,3,{"k":"v"}]},)" + ts + "," + meta + "}";
    }
    total += l.size() + 1;
    lines.push_back(std::move(l));
  }
  return lines;
}

struct Home {
  Home() {
    root = fs::temp_directory_path() / ("quarvel-claudesync-bench-" + std::to_string(::getpid()));
    const fs::path dir = root / ".claude" / "projects" / "-home-dev-project";
    fs::create_directories(dir);
    lines = transcriptLines();
    for (const auto& l : lines) bytes += l.size() + 1;
    const auto start = fs::file_time_type::clock::now() - std::chrono::hours(24);
    for (int s = 0; s < kSessions; ++s) {
      const std::string id = "session-" + std::to_string(s);
      std::ofstream out(dir / (id + ".jsonl"), std::ios::binary);
      out << R"({"type":"queue-operation","sessionId":")" << id << "\"}\n";
      for (const auto& l : lines) out << l << '\n';
      out.close();
      // Each file a minute newer than the one before, as when sessions follow one another. Left
      // to the moment of each write, several files would share a time, and the folder's order
      // among them would change the order of the list from run to run, and with it where the
      // allocator finds the freed rows of the listing before (kept in one run, handed back to
      // the system and faulted in again in the next).
      fs::last_write_time(dir / (id + ".jsonl"), start + std::chrono::minutes(s));
    }
    env.UserHomeDir = [this]() -> util::Result<std::string> { return root.string(); };
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
  std::vector<std::string> lines;
  size_t bytes = 0;
  data::claudesync::Env env;
};

Home& home() {
  static Home h;
  return h;
}

rusage processUsage() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u;
}

double cpuMilliseconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// Counts page faults, the CPU time of the whole process (for work on other threads) and the
// resident memory kept over the benchmark's loop.
class MemoryCounters {
 public:
  MemoryCounters() : start_(processUsage()), resident_(bench::ResidentBytes()) {}
  // Also sets the bytes processed: every iteration reads each session's transcript once.
  void Report(benchmark::State& state, const Home& h) const {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSessions *
                            static_cast<int64_t>(h.bytes));
    const rusage now = processUsage();
    state.counters["faults"] = benchmark::Counter(
        static_cast<double>(now.ru_minflt - start_.ru_minflt), benchmark::Counter::kAvgIterations);
    state.counters["process_cpu_ms"] = benchmark::Counter(
        cpuMilliseconds(now) - cpuMilliseconds(start_), benchmark::Counter::kAvgIterations);
    state.counters["kept_MiB"] = (bench::ResidentBytes() - resident_) / (1024.0 * 1024.0);
  }

 private:
  rusage start_;
  double resident_;
};

void BM_ListNativeSessions(benchmark::State& state) {
  Home& h = home();
  const MemoryCounters memory;
  for (auto _ : state) {
    auto list = data::claudesync::ListNativeSessions(util::Background(), "/home/dev/project", h.env);
    if (!list || list->size() != kSessions) {
      state.SkipWithError("listing failed");
      return;
    }
    benchmark::DoNotOptimize(list);
  }
  memory.Report(state, h);
}

// The same listing on a thread of its own, as the server lists on its connections' threads: the
// rows then come from one of the C library's thread arenas, which hand back whole free heaps.
void BM_ListNativeSessionsOnAThread(benchmark::State& state) {
  Home& h = home();
  const MemoryCounters memory;
  for (auto _ : state) {
    bool ok = false;
    std::thread([&] {
      auto list =
          data::claudesync::ListNativeSessions(util::Background(), "/home/dev/project", h.env);
      ok = list && list->size() == kSessions;
    }).join();
    if (!ok) {
      state.SkipWithError("listing failed");
      return;
    }
  }
  memory.Report(state, h);
}

// The listing the session list makes: the same sessions, titles, previews and row counts,
// without the rows themselves.
void BM_ListNativeSessionSummaries(benchmark::State& state) {
  Home& h = home();
  const MemoryCounters memory;
  for (auto _ : state) {
    auto list =
        data::claudesync::ListNativeSessionSummaries(util::Background(), "/home/dev/project", h.env);
    if (!list || list->size() != kSessions || list->front().RowCount == 0) {
      state.SkipWithError("listing failed");
      return;
    }
    benchmark::DoNotOptimize(list);
  }
  memory.Report(state, h);
}

// The same lines, each given to boost::json::parse alone: no file reads, no rows.
void BM_BoostParseSameLines(benchmark::State& state) {
  Home& h = home();
  const MemoryCounters memory;
  for (auto _ : state) {
    for (int s = 0; s < kSessions; ++s) {
      for (const auto& l : h.lines) {
        boost::system::error_code ec;
        auto v = boost::json::parse(l, ec);
        benchmark::DoNotOptimize(v);
      }
    }
  }
  memory.Report(state, h);
}

BENCHMARK(BM_ListNativeSessions)->Unit(benchmark::kMillisecond)->Iterations(6);
// The work runs on another thread: rates go by the wall time (process_cpu_ms gives the CPU).
BENCHMARK(BM_ListNativeSessionsOnAThread)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(6)
    ->UseRealTime();
BENCHMARK(BM_ListNativeSessionSummaries)->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(BM_BoostParseSameLines)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

QUARVEL_BENCHMARK_MAIN()
