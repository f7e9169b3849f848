// A command printing a big log: 76-character lines (77 bytes with the line feed), 1 GiB by
// default (QUARVEL_RUNNER_BENCH_MIB sets another size), printed by `cat` of one 64 MiB file
// repeated. Rates are MB/s with MB = 10^6 bytes of the command's output, over wall time.
//
// - CatCatIntoDevNull: `cat … | cat > /dev/null`, the pipe speed the runner is measured against.
// - ExecRunnerIntoCountingSink: the exec runner alone; a counting sink takes every event.
// - ServiceIntoSink/N: the session service runs the command in mode "exec" and delivers its
//   events to a sink that spends N nanoseconds on each event (0: counting only; a few
//   microseconds stand for a gateway that reduces and fans out every event).
// Each case checks that every byte of the output arrived as "log" text, and reports the growth
// of resident memory (peak VmRSS during the run over VmRSS before it) in MiB and the CPU time
// the runner spent per GB of output (cpuSecondsPerGB, every thread of this process).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench_data.h"
#include "engine/exec_runner.h"
#include "logx/logx.h"
#include "protocol/run_events.h"
#include "session/service.h"
#include "util/random.h"

namespace {

using namespace quarvel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr size_t kLineBytes = 77;  // 76 characters and a line feed
constexpr size_t kFileBytes = size_t{64} << 20;

size_t totalMiB() {
  const char* v = std::getenv("QUARVEL_RUNNER_BENCH_MIB");
  size_t mib = v ? std::strtoull(v, nullptr, 10) : 1024;
  return mib < 64 ? 64 : mib / 64 * 64;
}

// One 64 MiB file of distinct 76-character lines and the command that prints it enough times.
struct BigLog {
  fs::path dir;
  std::string command;
  size_t bytes = 0;
  BigLog() {
    dir = fs::temp_directory_path() / ("quarvel-runner-bench-" + util::RandomHex(8));
    fs::create_directories(dir);
    const fs::path file = dir / "lines.txt";
    {
      std::ofstream f(file, std::ios::binary);
      std::string line;
      for (size_t i = 0; i * kLineBytes < kFileBytes; ++i) {
        line = "2026-12-17 11:30:00 INFO builder[" + std::to_string(i % 8) + "] compiled unit " +
               std::to_string(i) + " ok";
        line.resize(kLineBytes - 1, '.');
        line.push_back('\n');
        f << line;
        bytes += line.size();
      }
    }
    const size_t copies = totalMiB() / 64;
    command = "cat";
    for (size_t i = 0; i < copies; ++i) command += " '" + file.string() + "'";
    bytes *= copies;
  }
  ~BigLog() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const BigLog& bigLog() {
  static const BigLog log;
  return log;
}

// Counts the output bytes that arrive as stdout "log" text: a message and its line end.
struct Counter {
  std::atomic<size_t> bytes{0};
  std::atomic<size_t> events{0};
  void Take(const protocol::EventPtr& ev) {
    if (const auto* log = ev->Get<protocol::LogEvent>(); log && log->Phase == "stdout") {
      bytes.fetch_add(log->Message.size() + 1, std::memory_order_relaxed);
      events.fetch_add(1, std::memory_order_relaxed);
    }
  }
};

void spin(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return;
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
  }
}

// CPU time of this process, every thread (the command itself runs in a child and is not
// counted): less noisy than the wall rate on a busy machine.
double processCPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void report(benchmark::State& state, size_t bytesPerRun, double growthMiB, size_t events,
            double cpuSeconds = 0) {
  if (cpuSeconds > 0) {
    state.counters["cpuSecondsPerGB"] =
        cpuSeconds /
        (static_cast<double>(bytesPerRun) * static_cast<double>(state.iterations()) / 1e9);
  }
  state.counters["MB"] = benchmark::Counter(
      static_cast<double>(bytesPerRun) * static_cast<double>(state.iterations()) / 1e6,
      benchmark::Counter::kIsRate);
  state.counters["RSSGrowthMiB"] = growthMiB;
  state.counters["logEvents"] = static_cast<double>(events);
}

void BM_CatCatIntoDevNull(benchmark::State& state) {
  const BigLog& log = bigLog();
  for (auto _ : state) {
    std::string sh = log.command + " | cat > /dev/null";
    if (std::system(sh.c_str()) != 0) {
      state.SkipWithError("cat | cat failed");
      return;
    }
  }
  report(state, log.bytes, 0, 0);
}
BENCHMARK(BM_CatCatIntoDevNull)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ExecRunnerIntoCountingSink(benchmark::State& state) {
  const BigLog& log = bigLog();
  double growth = 0;
  size_t events = 0;
  const double cpu0 = processCPUSeconds();
  for (auto _ : state) {
    Counter counter;
    bench::ResidentWatch rss;
    engine::ExecRunner runner;
    engine::ExecRequest req;
    req.SessionID = "bench";
    req.Command = log.command;
    req.Mode = engine::kModeExec;
    auto st = runner.Run(nullptr, req, [&](const protocol::EventPtr& ev) { counter.Take(ev); });
    growth = rss.GrowthMiB();
    events = counter.events.load();
    if (!st || counter.bytes.load() != log.bytes) {
      state.SkipWithError("the run lost or changed output");
      return;
    }
  }
  report(state, log.bytes, growth, events, processCPUSeconds() - cpu0);
}
BENCHMARK(BM_ExecRunnerIntoCountingSink)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_ServiceIntoSink(benchmark::State& state) {
  logx::SetOutput([](std::string_view) {});
  const BigLog& log = bigLog();
  const auto perEvent = std::chrono::nanoseconds(state.range(0));
  double growth = 0;
  size_t events = 0;
  const double cpu0 = processCPUSeconds();
  for (auto _ : state) {
    Counter counter;
    bench::ResidentWatch rss;
    auto svc = session::NewService("bench", {});
    svc->SetSink([&](const protocol::EventPtr& ev) {
      spin(perEvent);
      counter.Take(ev);
    });
    session::ExecuteRequest req;
    req.Command = log.command;
    req.Mode = engine::kModeExec;
    if (!svc->Execute(nullptr, "bench", req, nullptr)) {
      state.SkipWithError("execute failed");
      return;
    }
    while (svc->HasActiveRuns()) std::this_thread::sleep_for(1ms);
    growth = rss.GrowthMiB();
    events = counter.events.load();
    if (counter.bytes.load() != log.bytes) {
      state.SkipWithError("the run lost or changed output");
      return;
    }
  }
  report(state, log.bytes, growth, events, processCPUSeconds() - cpu0);
}
BENCHMARK(BM_ServiceIntoSink)
    ->Arg(0)
    ->Arg(2000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

QUARVEL_BENCHMARK_MAIN()
