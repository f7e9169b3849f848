// The session store's log-entries file: a full write of a 10,000-row timeline beside one raw
// write and rename of the same bytes, and the window read of the newest 120 rows at 1,000 and
// at 100,000 rows.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>

#include "bench_data.h"
#include "data/file_store.h"
#include "data/store_ops.h"
#include "util/json.h"

namespace {

using quarvel::data::FileStore;
using quarvel::data::SnapshotLogEntry;

const std::string kSessionID = "session-1772352000799669385";

std::string tempDir() {
  static const std::string dir = [] {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "quarvel-store-bench-XXXXXX").string();
    std::string d = ::mkdtemp(tmpl.data());
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(tempDir(), ec);
    });
    return d;
  }();
  return dir;
}

const std::vector<SnapshotLogEntry>& timeline10k() {
  static const std::vector<SnapshotLogEntry> rows = [] {
    std::vector<SnapshotLogEntry> out;
    for (const auto& line : quarvel::bench::ReadLines("timeline-10k.jsonl")) {
      auto row = quarvel::util::json::Decode<SnapshotLogEntry>(line);
      if (row) out.push_back(std::move(*row));
    }
    return out;
  }();
  return rows;
}

// A timeline of n rows: the 10k rows repeated (no two neighbours are duplicates).
std::vector<SnapshotLogEntry> timeline(size_t n) {
  const auto& base = timeline10k();
  std::vector<SnapshotLogEntry> out;
  out.reserve(n);
  for (size_t i = 0; i < n && !base.empty(); ++i) out.push_back(base[i % base.size()]);
  return out;
}

void BM_FullWrite10k(benchmark::State& state) {
  const auto& rows = timeline10k();
  if (rows.empty()) {
    state.SkipWithError("timeline-10k.jsonl missing");
    return;
  }
  FileStore store(tempDir() + "/full");
  std::filesystem::create_directories(store.BaseDir());
  for (auto _ : state) {
    quarvel::data::storeOperation op(store);
    auto st = store.writeSessionLogEntriesLocked(op.lock(), kSessionID, rows);
    if (!st) state.SkipWithError(st.error().Message().c_str());
  }
  auto size = std::filesystem::file_size(store.BaseDir() + "/" + kSessionID + ".log_entries.json");
  state.SetBytesProcessed(static_cast<int64_t>(size) * state.iterations());
  state.counters["rows"] = static_cast<double>(rows.size());
}
BENCHMARK(BM_FullWrite10k)->Unit(benchmark::kMillisecond);

// The encoding of the rows alone, the part of the full write spent in the JSON writer.
void BM_EncodeRows10k(benchmark::State& state) {
  const auto& rows = timeline10k();
  std::string buf;
  for (auto _ : state) {
    buf.clear();
    for (const auto& row : rows) {
      quarvel::util::json::EncodeTo(buf, row);
      buf.push_back('\n');
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(buf.size()) * state.iterations());
}
BENCHMARK(BM_EncodeRows10k)->Unit(benchmark::kMillisecond);

// The same bytes written with one write and one rename: the floor for the full write.
void BM_RawWriteRename10k(benchmark::State& state) {
  FileStore store(tempDir() + "/raw");
  std::filesystem::create_directories(store.BaseDir());
  if (!store.writeSessionLogEntriesLocked(quarvel::data::storeOperation(store).lock(), kSessionID,
                                          timeline10k()))
    return;
  const std::string target = store.BaseDir() + "/" + kSessionID + ".log_entries.json";
  std::string bytes;
  {
    FILE* f = std::fopen(target.c_str(), "rb");
    char buf[1 << 16];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    std::fclose(f);
  }
  const std::string tmp = target + ".raw-tmp";
  for (auto _ : state) {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      state.SkipWithError("short write");
    ::close(fd);
    ::rename(tmp.c_str(), target.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes.size()) * state.iterations());
}
BENCHMARK(BM_RawWriteRename10k)->Unit(benchmark::kMillisecond);

// Window of the newest 120 rows of a session of state.range(0) rows.
void BM_WindowNewest120(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  static std::map<size_t, std::unique_ptr<FileStore>> stores;
  auto& store = stores[n];
  if (!store) {
    store = std::make_unique<FileStore>(tempDir() + "/window-" + std::to_string(n));
    std::filesystem::create_directories(store->BaseDir());
    if (auto st = store->writeSessionLogEntriesLocked(quarvel::data::storeOperation(*store).lock(),
                                                      kSessionID, timeline(n));
        !st) {
      state.SkipWithError(st.error().Message().c_str());
      return;
    }
  }
  for (auto _ : state) {
    quarvel::data::storeOperation op(*store);
    auto w = store->readSessionLogEntryWindowLocked(op.lock(), kSessionID, 0, 120);
    if (!w || w->Rows.size() != 120) state.SkipWithError("window read failed");
    benchmark::DoNotOptimize(w);
  }
}
BENCHMARK(BM_WindowNewest120)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
