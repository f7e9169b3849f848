// The session store's public operations: a save of a 10,000-row session through
// SaveProjectionWithOptions and its GetSession, the first save after a read, beside a raw write and
// rename of the same bytes (with and without flushing them to the disk); and the history window,
// diff page and terminal range of a session of 1,000, 10,000 and 100,000 rows. Every case reports
// wall time; rates are MB (10^6 bytes) per second.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>

#include "bench_data.h"
#include "data/file_store.h"
#include "data/normalize.h"
#include "util/context.h"
#include "util/json.h"
#include "util/text.h"

namespace {

using namespace quarvel::data;
namespace util = quarvel::util;

const std::string& tempDir() {
  static const std::string dir = quarvel::bench::TempDir("quarvel-store2-bench");
  return dir;
}

const ProjectionSnapshot& projection10k() {
  static const ProjectionSnapshot p = [] {
    auto decoded =
        util::json::Decode<ProjectionSnapshot>(quarvel::bench::ReadData("projection-10k.json"));
    if (!decoded)
      std::fprintf(stderr, "projection-10k.json: %s\n", decoded.error().Message().c_str());
    return decoded ? *decoded : ProjectionSnapshot{};
  }();
  return p;
}

ProjectionSnapshot scaledSession(size_t n);

// The first bytes of text, cut back to a character boundary.
util::SharedText prefix(const util::SharedText& text, size_t n) {
  if (n >= text.size()) return text;
  while (n > 0 && !text.RuneBoundary(n)) --n;
  return text.Prefix(n);
}

// The 10k session shrunk or grown to n rows; diffs, executions and terminal text in proportion
// (grown by repeating the 10k session, whose first and last rows differ). Its rows are then
// without adjacent repeats, as a live timeline holds them (the store leaves repeats out, and a
// save of rows it did not write as given cannot keep any of them).
ProjectionSnapshot sessionOf(size_t n) {
  ProjectionSnapshot p = scaledSession(n);
  p.LogEntries = dedupeAdjacentLogEntries(std::move(p.LogEntries));
  return p;
}

ProjectionSnapshot scaledSession(size_t n) {
  const ProjectionSnapshot& base = projection10k();
  ProjectionSnapshot p = base;
  const size_t rows = base.LogEntries.size();
  if (rows == 0) return p;
  if (n <= rows) {
    auto scale = [&](auto& v) { v.resize(std::max<size_t>(1, v.size() * n / rows)); };
    p.LogEntries.resize(n);
    scale(p.Diffs);
    scale(p.TerminalExecutions);
    for (auto& [stream, text] : p.RawTerminalByStream) text = prefix(text, text.size() * n / rows);
    return p;
  }
  const size_t times = n / rows;
  for (size_t i = 1; i < times; ++i) {
    p.LogEntries.insert(p.LogEntries.end(), base.LogEntries.begin(), base.LogEntries.end());
    p.Diffs.insert(p.Diffs.end(), base.Diffs.begin(), base.Diffs.end());
    p.TerminalExecutions.insert(p.TerminalExecutions.end(), base.TerminalExecutions.begin(),
                                base.TerminalExecutions.end());
    for (auto& [stream, text] : p.RawTerminalByStream)
      text.append(base.RawTerminalByStream.at(stream));
  }
  return p;
}

// The session one row, one diff, one execution and one byte of terminal text shorter.
ProjectionSnapshot oneShorter(const ProjectionSnapshot& p) {
  ProjectionSnapshot shorter = p;
  if (!shorter.LogEntries.empty()) shorter.LogEntries.pop_back();
  if (!shorter.Diffs.empty()) shorter.Diffs.pop_back();
  if (!shorter.TerminalExecutions.empty()) shorter.TerminalExecutions.pop_back();
  for (auto& [stream, text] : shorter.RawTerminalByStream) {
    if (!text.empty()) text = prefix(text, text.size() - 1);
  }
  return shorter;
}

struct Opened {
  std::shared_ptr<FileStore> store;
  std::string id;
};

// One store directory per session size, each holding one saved session.
Opened& storeWith(size_t rows) {
  static std::map<size_t, Opened> stores;
  auto it = stores.find(rows);
  if (it != stores.end()) return it->second;
  std::string dir = tempDir() + "/rows-" + std::to_string(rows);
  auto store = *NewFileStore(dir);
  auto ctx = util::Background();
  auto s = store->CreateSession(ctx, "bench");
  auto saved = store->SaveProjectionWithOptions(ctx, s->ID, sessionOf(rows));
  if (!saved) std::fprintf(stderr, "save: %s\n", saved.error().Message().c_str());
  return stores[rows] = Opened{store, s->ID};
}

void setRate(benchmark::State& state, int64_t bytesPerRun) {
  state.counters["MB"] = benchmark::Counter(
      static_cast<double>(bytesPerRun) * static_cast<double>(state.iterations()) / 1e6,
      benchmark::Counter::kIsRate);
}

// Bytes of every file of the session.
int64_t sessionBytes(const std::string& dir, const std::string& id) {
  int64_t total = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(id)) total += static_cast<int64_t>(e.file_size());
  }
  return total;
}

void BM_SaveProjection10k(benchmark::State& state) {
  auto& o = storeWith(10000);
  const ProjectionSnapshot& p = projection10k();
  auto ctx = util::Background();
  for (auto _ : state) {
    auto saved = o.store->SaveProjectionWithOptions(ctx, o.id, p, {WithJSONLSyncEntryCount(1)});
    if (!saved) state.SkipWithError(saved.error().Message().c_str());
  }
  setRate(state, sessionBytes(o.store->BaseDir(), o.id));
}
BENCHMARK(BM_SaveProjection10k)->UseRealTime()->Unit(benchmark::kMillisecond);

// Saves alternating between the 10k session and the same session one row, one diff, one
// execution and one byte of terminal text shorter: each save then replaces every file whose
// content follows the timeline, as a save of a growing session does.
void BM_SaveProjection10kAlternating(benchmark::State& state) {
  auto& o = storeWith(10000);
  const ProjectionSnapshot& p = projection10k();
  const ProjectionSnapshot shorter = oneShorter(p);
  auto ctx = util::Background();
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    auto saved = o.store->SaveProjectionWithOptions(ctx, o.id, flip ? shorter : p,
                                                    {WithJSONLSyncEntryCount(1)});
    if (!saved) state.SkipWithError(saved.error().Message().c_str());
  }
  setRate(state, sessionBytes(o.store->BaseDir(), o.id));
}
BENCHMARK(BM_SaveProjection10kAlternating)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same alternation as the persistence worker saves a live session: each save names the
// rows it kept since the last one (all but the last row), so the store writes only the changed
// end of the log-entries files in place; the side files, record and index are replaced as above.
// At 10,000 and 100,000 rows.
void BM_SaveProjectionAlternatingKeptRows(benchmark::State& state) {
  const size_t rows = static_cast<size_t>(state.range(0));
  auto& o = storeWith(rows);
  const ProjectionSnapshot p = sessionOf(rows);
  const ProjectionSnapshot shorter = oneShorter(p);
  auto ctx = util::Background();
  // A whole save first, so that the store knows the rows it holds.
  if (!o.store->SaveProjectionWithOptions(ctx, o.id, p)) state.SkipWithError("first save");
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    const uint64_t revision = o.store->SessionRevision(o.id);
    auto saved = o.store->SaveProjectionWithOptions(
        ctx, o.id, flip ? shorter : p,
        {WithJSONLSyncEntryCount(1),
         WithKeptLogEntries(revision, static_cast<int64_t>(shorter.LogEntries.size()))});
    if (!saved) state.SkipWithError(saved.error().Message().c_str());
  }
  setRate(state, sessionBytes(o.store->BaseDir(), o.id));
}
BENCHMARK(BM_SaveProjectionAlternatingKeptRows)
    ->Arg(10000)
    ->Arg(100000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A live session growing as it runs, saved as the persistence worker saves it: each save adds
// a row, a line of terminal output (to the text and to the last execution's output) and a
// diff, so every file of the session changes (record, runtime metadata, diffs, terminal text,
// executions, both log-entries files, index). Compare with BM_RawWriteRename10k/sync:1, a
// durable write of all the session's bytes. Every 64 saves the session is put back to its
// size, outside the timing. At 10,000 and 100,000 rows.
void BM_SaveProjectionGrowingKeptRows(benchmark::State& state) {
  const size_t rows = static_cast<size_t>(state.range(0));
  auto& o = storeWith(rows);
  const ProjectionSnapshot start = sessionOf(rows);
  ProjectionSnapshot p = start;
  auto ctx = util::Background();
  const std::string line(76, 'x');
  size_t grown = 0;
  auto reset = [&] {
    p = start;
    if (!o.store->SaveProjectionWithOptions(ctx, o.id, p)) state.SkipWithError("reset save");
    grown = 0;
  };
  reset();
  for (auto _ : state) {
    if (grown == 64) {
      state.PauseTiming();
      reset();
      state.ResumeTiming();
    }
    const int64_t kept = static_cast<int64_t>(p.LogEntries.size());
    SnapshotLogEntry row;
    row.Kind = "terminal";
    row.Stream = "stdout";
    row.Text = line + std::to_string(grown);
    row.Message = row.Text.str();
    p.LogEntries.push_back(std::move(row));
    p.RawTerminalByStream["stdout"] += line + "\n";
    if (!p.TerminalExecutions.empty()) p.TerminalExecutions.back().Stdout += line + "\n";
    if (!p.Diffs.empty()) {
      p.Diffs.push_back(p.Diffs.back());
      p.Diffs.back().ContextID += "-" + std::to_string(grown);
    }
    ++grown;
    auto saved = o.store->SaveProjectionWithOptions(
        ctx, o.id, p,
        {WithJSONLSyncEntryCount(1), WithKeptLogEntries(o.store->SessionRevision(o.id), kept)});
    if (!saved) state.SkipWithError(saved.error().Message().c_str());
  }
  setRate(state, sessionBytes(o.store->BaseDir(), o.id));
}
BENCHMARK(BM_SaveProjectionGrowingKeptRows)
    ->Arg(10000)
    ->Arg(100000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The first save of a session a new process read whole (a live session's timeline loaded from
// the store), with one row added: with range(1) set it names the rows the read returned
// (WithReadLogEntries), so the store writes only the new end of the log-entries files; without,
// the save writes every row again. Each save starts from the session as stored, outside the
// timing. At 10,000 and 100,000 rows.
void BM_FirstSaveAfterRead(benchmark::State& state) {
  const size_t rows = static_cast<size_t>(state.range(0));
  const bool hint = state.range(1) != 0;
  auto& o = storeWith(rows);
  const ProjectionSnapshot start = sessionOf(rows);
  ProjectionSnapshot grown = start;
  SnapshotLogEntry row;
  row.Kind = "terminal";
  row.Stream = "stdout";
  row.Text = row.Message = std::string(76, 'x');
  grown.LogEntries.push_back(row);
  auto ctx = util::Background();
  for (auto _ : state) {
    state.PauseTiming();
    if (!o.store->SaveProjectionWithOptions(ctx, o.id, start)) state.SkipWithError("reset save");
    auto reopened = *NewFileStore(o.store->BaseDir());
    auto read = reopened->GetSession(ctx, o.id);
    if (!read) state.SkipWithError(read.error().Message().c_str());
    const uint64_t revision = reopened->SessionRevision(o.id);
    state.ResumeTiming();
    std::vector<ProjectionSaveOption> options{WithJSONLSyncEntryCount(1)};
    if (hint) options.push_back(WithReadLogEntries(revision, static_cast<int64_t>(rows)));
    auto saved = reopened->SaveProjectionWithOptions(ctx, o.id, grown, options);
    if (!saved) state.SkipWithError(saved.error().Message().c_str());
  }
  setRate(state, sessionBytes(o.store->BaseDir(), o.id));
}
BENCHMARK(BM_FirstSaveAfterRead)
    ->ArgNames({"rows", "readHint"})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_GetSession10k(benchmark::State& state) {
  auto& o = storeWith(10000);
  auto ctx = util::Background();
  for (auto _ : state) {
    auto got = o.store->GetSession(ctx, o.id);
    if (!got) state.SkipWithError(got.error().Message().c_str());
    benchmark::DoNotOptimize(got->Projection.LogEntries.data());
  }
  setRate(state, sessionBytes(o.store->BaseDir(), o.id));
}
BENCHMARK(BM_GetSession10k)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same bytes as the session's files, written with one write and one rename; with range(0)
// set, flushed to the disk before the rename and the folder after, as a durable write must.
void BM_RawWriteRename10k(benchmark::State& state) {
  auto& o = storeWith(10000);
  const bool sync = state.range(0) != 0;
  const int64_t bytes = sessionBytes(o.store->BaseDir(), o.id);
  const std::string data(static_cast<size_t>(bytes), 'x');
  const std::string target = tempDir() + "/raw.json";
  const std::string tmp = tempDir() + "/.raw.json.tmp";
  for (auto _ : state) {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
      state.SkipWithError("write");
    if (sync) ::fsync(fd);
    ::close(fd);
    ::rename(tmp.c_str(), target.c_str());
    if (sync) {
      int dir = ::open(tempDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::fsync(dir);
      ::close(dir);
    }
  }
  setRate(state, bytes);
}
BENCHMARK(BM_RawWriteRename10k)
    ->ArgName("sync")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_HistoryWindow120(benchmark::State& state) {
  auto& o = storeWith(static_cast<size_t>(state.range(0)));
  auto ctx = util::Background();
  for (auto _ : state) {
    auto w = o.store->GetSessionHistoryWindow(ctx, {o.id, 0, 120});
    if (!w || w->LogEntries.size() != 120) state.SkipWithError("window");
  }
}
BENCHMARK(BM_HistoryWindow120)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_DiffPage20(benchmark::State& state) {
  auto& o = storeWith(static_cast<size_t>(state.range(0)));
  auto ctx = util::Background();
  for (auto _ : state) {
    auto page = o.store->GetSessionDiffPage(ctx, {o.id, 0, 20});
    if (!page) state.SkipWithError(page.error().Message().c_str());
  }
}
BENCHMARK(BM_DiffPage20)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_TerminalRange64k(benchmark::State& state) {
  auto& o = storeWith(static_cast<size_t>(state.range(0)));
  auto ctx = util::Background();
  for (auto _ : state) {
    auto r = o.store->GetSessionTerminalRange(ctx, {o.id, "stdout", 0, 65536});
    if (!r) state.SkipWithError(r.error().Message().c_str());
  }
}
BENCHMARK(BM_TerminalRange64k)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
