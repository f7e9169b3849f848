// Claude Code stream-JSON lines to events, against Boost.JSON's parse of the same lines alone.
// The stream is 10,000 lines cut from real sessions (plain replies, tool use with permission
// requests, an interrupted turn); the reader's log output goes nowhere.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/json.hpp>
#include <fstream>
#include <sstream>

#include "engine/claude_stream_reader.h"
#include "logx/logx.h"

namespace {

using namespace quarvel;

const std::vector<std::string>& streamLines() {
  // Built once, on the first call. The benchmarks call this ahead of their timed loops, so reading
  // the files is not measured.
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> pool;
    for (const char* name : {"claude-stdio.stdout.jsonl", "claude-interrupt.stdout.jsonl",
                             "claude-mode-default.stdout.jsonl"}) {
      std::ifstream in(std::string(QUARVEL_ENGINE_TESTDATA) + "/" + name);
      for (std::string l; std::getline(in, l);) {
        if (!l.empty()) pool.push_back(l);
      }
    }
    std::vector<std::string> out;
    // Without this return an empty pool would make the modulo below divide by zero.
    if (pool.empty()) return out;
    for (size_t i = 0; out.size() < 10000; ++i) out.push_back(pool[i % pool.size()]);
    return out;
  }();
  return lines;
}

int64_t totalBytes() {
  int64_t n = 0;
  // The extra byte per line stands for the newline that getline removed.
  for (const auto& l : streamLines()) n += static_cast<int64_t>(l.size()) + 1;
  return n;
}

void BM_StreamLinesToEvents(benchmark::State& state) {
  logx::SetOutput([](std::string_view) {});
  const auto& lines = streamLines();
  size_t events = 0;
  for (auto _ : state) {
    // The stream state, diff tracker and reader are new in each iteration, so no pass starts with
    // what an earlier one left behind. Their set-up is timed, but happens once per 10,000 lines.
    engine::ClaudeStreamState st;
    engine::ExecRequest req;
    req.Command = "claude -p";
    req.Meta().Engine = "claude";
    st.BeginRun(req, "/proj", "default");
    engine::FileDiffTracker diffs;
    diffs.SetRun("/nonexistent-bench-dir", req.Meta());
    engine::ClaudeStreamReader reader(st, diffs, {}, "bench-session",
                                      [&](const protocol::EventPtr&) { ++events; });
    auto ctx = util::Background();
    for (const auto& l : lines) {
      auto s = reader.HandleLine(ctx, l);
      benchmark::DoNotOptimize(s);
    }
  }
  logx::SetOutput(nullptr);
  state.SetBytesProcessed(state.iterations() * totalBytes());
  // In decimal megabytes: 10 iterations over 20,000,000 bytes in 2 seconds give 100.
  state.counters["MB/s"] = benchmark::Counter(double(state.iterations() * totalBytes()) / 1e6,
                                              benchmark::Counter::kIsRate);
  // The count runs over all iterations, so it is divided back to one pass.
  state.counters["events/iter"] = double(events) / double(state.iterations());
}
// The machine is shared: the fastest repetition is the least disturbed one.
double fastest(const std::vector<double>& v) {
  return *std::min_element(v.begin(), v.end());
}
// The library computes statistics only over several repetitions, so "min" needs
// --benchmark_repetitions.
BENCHMARK(BM_StreamLinesToEvents)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);

void BM_BoostJsonParseOnly(benchmark::State& state) {
  const auto& lines = streamLines();
  for (auto _ : state) {
    for (const auto& l : lines) {
      // The value is destroyed at the end of each line, so the time includes freeing it as well as
      // parsing.
      boost::json::value v = boost::json::parse(l);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(state.iterations() * totalBytes());
  state.counters["MB/s"] = benchmark::Counter(double(state.iterations() * totalBytes()) / 1e6,
                                              benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BoostJsonParseOnly)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);

}  // namespace

// This is the library's own main, so platform::TuneAllocatorForServer is not applied here as it is
// by QUARVEL_BENCHMARK_MAIN.
BENCHMARK_MAIN();
