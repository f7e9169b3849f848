// Exec runner throughput: a child prints 100-byte lines (99 characters and a line feed), the
// runner turns each into a "log" event and a counting sink takes them. Rates are MB/s with
// MB = 10^6 bytes, over wall time. The pipe-only case reads the same output with the line
// reader alone, the ceiling the runner works under.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/exec_runner.h"
#include "engine/line_reader.h"
#include "platform/child.h"
#include "protocol/run_events.h"
#include "util/random.h"

namespace {

using namespace quarvel;

constexpr size_t kLineBytes = 100;

// A file of 100-byte plain log lines, removed when the program ends.
struct LinesFile {
  std::string path;
  size_t lines = 0;
  explicit LinesFile(size_t n) : lines(n) {
    path = (std::filesystem::temp_directory_path() / ("quarvel-exec-bench-" + util::RandomHex(8)))
               .string();
    std::ofstream f(path, std::ios::binary);
    std::string line;
    for (size_t i = 0; i < n; ++i) {
      line = "2026-12-16 02:30:00 worker-" + std::to_string(i % 8) + " processed item " +
             std::to_string(i) + " in " + std::to_string(i % 97) + "ms status=ok";
      line.resize(kLineBytes - 1, 'x');
      line.push_back('\n');
      f << line;
    }
  }
  ~LinesFile() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
  size_t bytes() const { return lines * kLineBytes; }
};

const LinesFile& linesFile() {
  static const LinesFile f(1'000'000);
  return f;
}

void setRate(benchmark::State& state, size_t bytesPerRun) {
  state.counters["MB"] = benchmark::Counter(
      static_cast<double>(bytesPerRun) * static_cast<double>(state.iterations()) / 1e6,
      benchmark::Counter::kIsRate);
}

void BM_ExecRunnerLines(benchmark::State& state) {
  const LinesFile& file = linesFile();
  for (auto _ : state) {
    std::atomic<size_t> logs{0}, bytes{0};
    engine::EventSink sink = [&](const protocol::EventPtr& ev) {
      if (const auto* log = ev->Get<protocol::LogEvent>(); log && log->Phase == "stdout") {
        logs.fetch_add(1, std::memory_order_relaxed);
        bytes.fetch_add(log->Message.size() + 1, std::memory_order_relaxed);
      }
    };
    engine::ExecRunner runner;
    engine::ExecRequest req;
    req.SessionID = "bench";
    req.Command = "cat " + file.path;
    req.Mode = engine::kModeExec;
    auto st = runner.Run(nullptr, req, sink);
    if (!st || logs != file.lines || bytes != file.bytes()) {
      state.SkipWithError("the run lost or changed lines");
      return;
    }
  }
  setRate(state, file.bytes());
}
BENCHMARK(BM_ExecRunnerLines)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PipeLinesOnly(benchmark::State& state) {
  const LinesFile& file = linesFile();
  for (auto _ : state) {
    platform::Child child(
        nullptr, platform::ChildOptions{.Path = "cat", .Args = {file.path}, .Env = {}, .Dir = {}});
    auto out = child.StdoutPipe();
    if (!out || !child.Start()) {
      state.SkipWithError("cannot start cat");
      return;
    }
    size_t lines = 0;
    auto st = engine::forEachLine(**out, [&](std::string_view) {
      ++lines;
      return util::Ok();
    });
    (void)child.Wait();
    if (!st || lines != file.lines) {
      state.SkipWithError("lines lost");
      return;
    }
  }
  setRate(state, file.bytes());
}
BENCHMARK(BM_PipeLinesOnly)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
