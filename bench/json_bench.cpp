// The JSON record layer on every file of the benchmark data set, decoding into and encoding from
// the server's own records, next to boost::json::parse of the same texts.
//
// Rates are MB (10^6 bytes) of the data set's own compact JSON (newlines excluded) per second,
// for decode and encode alike, as the Go baseline reports them. Before a data set is timed,
// every record is decoded and encoded again and must equal its text byte for byte; a data set
// that does not round-trip fails its benchmarks and the program exits with status 1.
//
// Cases are named "<data set>/<operation>" with the operations decode, encode and parse.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <cstdio>
#include <map>
#include <memory>

#include "bench_data.h"
#include "data/records.h"
#include "protocol/events.h"
#include "protocol/requests.h"
#include "util/json.h"

namespace {

using namespace quarvel;
namespace json = util::json;

bool gFailed = false;

// One data set: its records as texts, decoded once, with the result of the round-trip check.
template <class T>
struct DataSet {
  std::vector<std::string> texts;
  std::vector<T> records;
  size_t bytes = 0;
  std::string failure;  // empty when every record round-trips byte for byte
};

std::string clip(const std::string& s) {
  return s.size() > 300 ? s.substr(0, 300) + "..." : s;
}

template <class T>
DataSet<T> load(std::vector<std::string> texts) {
  DataSet<T> d;
  d.texts = std::move(texts);
  if (d.texts.empty()) d.failure = "no records";
  d.records.resize(d.texts.size());
  for (size_t i = 0; i < d.texts.size(); ++i) {
    const auto& t = d.texts[i];
    d.bytes += t.size();
    if (!d.failure.empty()) continue;
    if (auto st = json::DecodeInto(t, d.records[i]); !st) {
      d.failure = "record " + std::to_string(i + 1) + ": " + st.error().Message();
      continue;
    }
    std::string back = json::Encode(d.records[i]);
    if (back != t) {
      d.failure = "record " + std::to_string(i + 1) + " does not round-trip:\n  want " + clip(t) +
                  "\n  got  " + clip(back);
    }
  }
  return d;
}

// Loaded on first use, once per file.
template <class T>
const DataSet<T>& cached(const std::string& file, DataSet<T> (*make)(const std::string&)) {
  static std::map<std::string, std::unique_ptr<DataSet<T>>> sets;
  auto& slot = sets[file];
  if (!slot) slot = std::make_unique<DataSet<T>>(make(file));
  return *slot;
}

template <class T>
const DataSet<T>& lines(const std::string& file) {
  return cached<T>(
      file, [](const std::string& f) { return load<T>(bench::ReadLinesAt(bench::DataFile(f))); });
}

template <class T>
const DataSet<T>& object(const std::string& file) {
  return cached<T>(file, [](const std::string& f) {
    std::string text = bench::ReadData(f);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    std::vector<std::string> texts;
    if (!text.empty()) texts.push_back(std::move(text));
    return load<T>(std::move(texts));
  });
}

template <class T>
bool ready(benchmark::State& state, const DataSet<T>& d) {
  if (d.failure.empty()) return true;
  gFailed = true;
  state.SkipWithError(d.failure.c_str());
  return false;
}

void rate(benchmark::State& state, size_t records, size_t bytes) {
  const auto it = static_cast<double>(state.iterations());
  state.counters["MB"] =
      benchmark::Counter(it * static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
  state.counters["records"] =
      benchmark::Counter(it * static_cast<double>(records), benchmark::Counter::kIsRate);
}

// Decodes every record into a fresh value, dropped again like parse's value.
template <class T>
void decode(benchmark::State& state, const DataSet<T>& d) {
  if (!ready(state, d)) return;
  for (auto _ : state) {
    for (const auto& t : d.texts) {
      T v{};
      if (!json::DecodeInto(t, v)) state.SkipWithError("decode failed");
      benchmark::DoNotOptimize(v);
    }
  }
  rate(state, d.texts.size(), d.bytes);
}

// Encodes every record into a new string.
template <class T>
void encode(benchmark::State& state, const DataSet<T>& d) {
  if (!ready(state, d)) return;
  for (auto _ : state) {
    for (const auto& r : d.records) {
      std::string s = json::Encode(r);
      benchmark::DoNotOptimize(s.data());
    }
  }
  rate(state, d.records.size(), d.bytes);
}

// boost::json::parse alone: the DOM on the default allocator, dropped again.
template <class T>
void parse(benchmark::State& state, const DataSet<T>& d) {
  if (!ready(state, d)) return;
  for (auto _ : state) {
    for (const auto& t : d.texts) {
      boost::json::value v = boost::json::parse(t);
      benchmark::DoNotOptimize(v);
    }
  }
  rate(state, d.texts.size(), d.bytes);
}

template <class T>
void add(const std::string& name, const DataSet<T>& (*set)()) {
  benchmark::RegisterBenchmark((name + "/decode").c_str(), [set](benchmark::State& s) {
    decode(s, set());
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark((name + "/encode").c_str(), [set](benchmark::State& s) {
    encode(s, set());
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark((name + "/parse").c_str(), [set](benchmark::State& s) {
    parse(s, set());
  })->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  add<data::SnapshotLogEntry>(
      "timeline-10k",
      []() -> const auto& { return lines<data::SnapshotLogEntry>("timeline-10k.jsonl"); });
  add<protocol::LogEvent>(
      "events-log", []() -> const auto& { return lines<protocol::LogEvent>("events-log.jsonl"); });
  add<protocol::ExecRequestEvent>(
      "exec-requests",
      []() -> const auto& { return lines<protocol::ExecRequestEvent>("exec-requests.jsonl"); });
  add<protocol::SessionHistoryEvent>(
      "history-120",
      []() -> const auto& { return object<protocol::SessionHistoryEvent>("history-120.json"); });
  add<data::SnapshotLogEntry>(
      "timeline-100k",
      []() -> const auto& { return lines<data::SnapshotLogEntry>("timeline-100k.jsonl"); });
  add<data::ProjectionSnapshot>(
      "projection-10k",
      []() -> const auto& { return object<data::ProjectionSnapshot>("projection-10k.json"); });
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (gFailed) {
    std::fprintf(stderr, "json_bench: a data set does not round-trip byte for byte\n");
    return 1;
  }
  return 0;
}
