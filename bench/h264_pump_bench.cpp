// The sample pump over the H.264 fixture repeated to about 100 MB, next to reading the same
// bytes alone: bytes per second and samples per second.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>

#include "adb/h264.h"
#include "platform/stream.h"

namespace {

// The static is filled on the first call and then shared by reference, so both benchmarks read
// identical bytes.
const std::string& stream100MB() {
  static const std::string data = [] {
    std::ifstream in(QUARVEL_H264_FIXTURE, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    const std::string one = ss.str();
    std::string all;
    // Whole copies are appended until the size reaches 104,857,600 bytes, so the end may
    // overshoot: a 3 MiB fixture would give 34 copies, 102 MiB. An empty fixture leaves the result
    // empty.
    all.reserve(100u << 20);
    while (!one.empty() && all.size() < (100u << 20)) all += one;
    return all;
  }();
  return data;
}

void BM_ReadBytesOnly(benchmark::State& state) {
  const auto& data = stream100MB();
  std::string buf(65536, '\0');
  for (auto _ : state) {
    quarvel::platform::StringReader reader(data);
    size_t total = 0;
    for (;;) {
      auto n = reader.Read(buf.data(), buf.size());
      // A read of zero bytes marks the end, and a failed read ends the pass too.
      if (!n || *n == 0) break;
      total += *n;
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_ReadBytesOnly)->Unit(benchmark::kMillisecond);

void BM_PumpSamples(benchmark::State& state) {
  const auto& data = stream100MB();
  // Adds up over all iterations, as the rate counter below divides by the time of the whole run.
  int64_t samples = 0;
  for (auto _ : state) {
    // A new reader for each pass, since the previous one has been read to its end.
    quarvel::platform::StringReader reader(data);
    auto st = quarvel::adb::PumpH264Stream(
        quarvel::util::Background(), &reader, {},
        [&](std::string sample, std::chrono::nanoseconds) {
          benchmark::DoNotOptimize(sample.data());
          ++samples;
          return quarvel::util::Ok();
        });
    if (!st) state.SkipWithError(st.error().Message().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  state.counters["samples/s"] = benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PumpSamples)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
