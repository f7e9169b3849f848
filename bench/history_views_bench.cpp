// The session views under the gateway's budget: the 120-row history window of sessions of 1,000
// and 100,000 rows (real rows of the data set, repeated; the large session should cost at most
// 1.5x the small), and the budget ladder on a session whose newest 120 rows are twice the
// budget (encodings per view and time).
#include <benchmark/benchmark.h>

#include "bench_data.h"
#include "data/records.h"
#include "projection/history_views.h"
#include "projection/payload_budget.h"
#include "projection/session_delta.h"
#include "util/json.h"

namespace {

using namespace quarvel;

constexpr int kBudget = 6291456;
constexpr int kRows = 120;

const std::vector<data::SnapshotLogEntry>& sampleRows() {
  static const std::vector<data::SnapshotLogEntry> rows = [] {
    std::vector<data::SnapshotLogEntry> out;
    for (const auto& line : bench::ReadLines("timeline-10k.jsonl")) {
      auto row = util::json::Decode<data::SnapshotLogEntry>(line);
      if (row) out.push_back(std::move(*row));
    }
    return out;
  }();
  return rows;
}

data::SessionRecord session(size_t rows) {
  data::SessionRecord rec;
  rec.Summary.ID = "bench-session";
  rec.Summary.Title = "bench";
  const auto& sample = sampleRows();
  rec.Projection.LogEntries.reserve(rows);
  for (size_t i = 0; i < rows && !sample.empty(); ++i)
    rec.Projection.LogEntries.push_back(sample[i % sample.size()]);
  rec.Projection.Runtime.ResumeSessionID = "0b9b1e0a-5d4c-4e0f-9a51-7c1d2e3f4a5b";
  return rec;
}

void BM_HistoryWindow(benchmark::State& state) {
  if (sampleRows().empty()) {
    state.SkipWithError("timeline-10k.jsonl missing");
    return;
  }
  data::SessionRecord rec = session(static_cast<size_t>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    auto e = projection::SessionHistoryWindowEventFromRecordWithCursorAndPayloadLimit(
        rec, true, kRows, {17}, kBudget);
    bytes = util::json::EncodedSize(e);
    benchmark::DoNotOptimize(e);
  }
  state.counters["event_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_HistoryWindow)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// The delta a phone that knows all but the last 20 rows gets: the same sizes.
void BM_SessionDelta(benchmark::State& state) {
  if (sampleRows().empty()) {
    state.SkipWithError("timeline-10k.jsonl missing");
    return;
  }
  data::SessionRecord rec = session(static_cast<size_t>(state.range(0)));
  protocol::SessionDeltaKnown known;
  known.LogEntryCount = state.range(0) - 20;
  for (auto _ : state) {
    auto e = projection::SessionDeltaEventFromRecordWithPayloadLimit(rec, known, {}, true, kBudget,
                                                                     kRows);
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_SessionDelta)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// 120 rows of 100 KB: 12 MB of rows under a 6 MiB budget.
void BM_HistoryLadder(benchmark::State& state) {
  data::SessionRecord rec;
  rec.Summary.ID = "bench-session";
  for (int i = 0; i < 200; ++i) {
    data::SnapshotLogEntry row;
    row.Kind = "terminal";
    row.Stream = "stdout";
    row.Message = std::string(100 * 1024, static_cast<char>('a' + i % 26));
    rec.Projection.LogEntries.push_back(std::move(row));
  }
  size_t kept = 0, bytes = 0;
  for (auto _ : state) {
    auto e = projection::SessionHistoryWindowEventFromRecordWithCursorAndPayloadLimit(
        rec, true, kRows, {}, kBudget);
    kept = e.LogEntries.size();
    bytes = util::json::EncodedSize(e);
    benchmark::DoNotOptimize(e);
  }
  // The encodings of one view: the whole event once, the search's candidates (counted by
  // running the same search with the same outcome), and the kept result once.
  projection::snapshotLogWindow window{
      std::vector<data::SnapshotLogEntry>(rec.Projection.LogEntries.end() - kRows,
                                          rec.Projection.LogEntries.end()),
      0, 0};
  int candidates = 0;
  (void)projection::shrinkSnapshotWindowEntries(window,
                                                [&](const projection::snapshotLogWindow& c) {
                                                  ++candidates;
                                                  return c.entries.size() <= kept;
                                                });
  state.counters["encodings"] = 2 + candidates;
  state.counters["rows_kept"] = static_cast<double>(kept);
  state.counters["event_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_HistoryLadder)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
