// The session store's log-entries file: a full write of a 10,000-row timeline beside a raw write
// and rename of the same bytes (with and without flushing them to the disk), the window read of
// the newest 120 rows, and the append of one row beside the floor of its header rewrite (a new
// file holding the header and the old rows copied by the kernel, renamed over the old one), at
// 1,000, 10,000 and 100,000 rows. Every case reports wall time; rates are MB (10^6 bytes) per
// second.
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
#include "platform/fs.h"
#include "util/json.h"

namespace {

using quarvel::data::FileStore;
using quarvel::data::SnapshotLogEntry;
using quarvel::data::storeOperation;

const std::string kSessionID = "session-1772352000799669385";

const std::string& tempDir() {
  static const std::string dir = quarvel::bench::TempDir("quarvel-store-bench");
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

void setRate(benchmark::State& state, int64_t bytesPerRun) {
  state.counters["MB"] = benchmark::Counter(
      static_cast<double>(bytesPerRun) * static_cast<double>(state.iterations()) / 1e6,
      benchmark::Counter::kIsRate);
}

std::string logPathOf(const FileStore& store) {
  return store.BaseDir() + "/" + kSessionID + ".log_entries.json";
}

// A store in its own folder holding one session of n rows.
FileStore& storeWith(const std::string& name, size_t n) {
  static std::map<std::string, std::unique_ptr<FileStore>> stores;
  auto& store = stores[name + "-" + std::to_string(n)];
  if (!store) {
    store = std::make_unique<FileStore>(tempDir() + "/" + name + "-" + std::to_string(n));
    std::filesystem::create_directories(store->BaseDir());
    if (auto st = store->writeSessionLogEntriesLocked(storeOperation(*store).lock(), kSessionID,
                                                      timeline(n));
        !st)
      std::fprintf(stderr, "full write: %s\n", st.error().Message().c_str());
  }
  return *store;
}

void BM_FullWrite(benchmark::State& state) {
  const auto rows = timeline(static_cast<size_t>(state.range(0)));
  if (rows.empty()) {
    state.SkipWithError("timeline-10k.jsonl missing");
    return;
  }
  FileStore store(tempDir() + "/full-" + std::to_string(rows.size()));
  std::filesystem::create_directories(store.BaseDir());
  for (auto _ : state) {
    storeOperation op(store);
    auto st = store.writeSessionLogEntriesLocked(op.lock(), kSessionID, rows);
    if (!st) state.SkipWithError(st.error().Message().c_str());
  }
  setRate(state, static_cast<int64_t>(std::filesystem::file_size(logPathOf(store))));
}
BENCHMARK(BM_FullWrite)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same, alternating between the rows and the rows less the last one, so that every write
// replaces both files (a write of rows the store wrote there before leaves the files alone).
void BM_FullWriteAlternating(benchmark::State& state) {
  const auto rows = timeline(static_cast<size_t>(state.range(0)));
  if (rows.empty()) {
    state.SkipWithError("timeline-10k.jsonl missing");
    return;
  }
  const std::vector<SnapshotLogEntry> shorter(rows.begin(), rows.end() - 1);
  FileStore store(tempDir() + "/full-alternating-" + std::to_string(rows.size()));
  std::filesystem::create_directories(store.BaseDir());
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    storeOperation op(store);
    auto st = store.writeSessionLogEntriesLocked(op.lock(), kSessionID, flip ? shorter : rows);
    if (!st) state.SkipWithError(st.error().Message().c_str());
  }
  setRate(state, static_cast<int64_t>(std::filesystem::file_size(logPathOf(store))));
}
BENCHMARK(BM_FullWriteAlternating)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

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
  setRate(state, static_cast<int64_t>(buf.size()));
}
BENCHMARK(BM_EncodeRows10k)->Unit(benchmark::kMillisecond);

// The bytes of both log-entries files of an n-row session, written with one write each and one
// rename each: the floor for the full write. With range(1) set, each file is flushed to the disk
// before its rename and the folder after, as a durable write must.
void BM_RawWriteRename(benchmark::State& state) {
  FileStore& store = storeWith("raw", static_cast<size_t>(state.range(0)));
  const bool sync = state.range(1) != 0;
  const std::string files[] = {logPathOf(store),
                               store.BaseDir() + "/" + kSessionID + ".log_entries.idx.json"};
  std::vector<std::string> bytes;
  int64_t total = 0;
  for (const auto& f : files) {
    bytes.push_back(*quarvel::platform::ReadFile(f));
    total += static_cast<int64_t>(bytes.back().size());
  }
  for (auto _ : state) {
    for (size_t i = 0; i < 2; ++i) {
      const std::string tmp = files[i] + ".raw-tmp";
      int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (::write(fd, bytes[i].data(), bytes[i].size()) != static_cast<ssize_t>(bytes[i].size()))
        state.SkipWithError("short write");
      if (sync) ::fsync(fd);
      ::close(fd);
      ::rename(tmp.c_str(), files[i].c_str());
      if (sync) {
        int dir = ::open(store.BaseDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::fsync(dir);
        ::close(dir);
      }
    }
  }
  setRate(state, total);
}
BENCHMARK(BM_RawWriteRename)
    ->ArgNames({"rows", "sync"})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Window of the newest 120 rows of a session of state.range(0) rows.
void BM_WindowNewest120(benchmark::State& state) {
  FileStore& store = storeWith("window", static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    storeOperation op(store);
    auto w = store.readSessionLogEntryWindowLocked(op.lock(), kSessionID, 0, 120);
    if (!w || w->Rows.size() != 120) state.SkipWithError("window read failed");
    benchmark::DoNotOptimize(w);
  }
}
BENCHMARK(BM_WindowNewest120)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// Appending one row to a session of state.range(0) rows: the index read, the row written at the
// end, the header rewritten through a new file and the index replaced. The session is put back
// to its size every 64 rows, outside the timing.
void BM_AppendOneRow(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  FileStore& store = storeWith("append", n);
  const auto& base = timeline10k();
  size_t appended = 0;
  for (auto _ : state) {
    if (appended == 64) {
      state.PauseTiming();
      (void)store.writeSessionLogEntriesLocked(storeOperation(store).lock(), kSessionID,
                                               timeline(n));
      appended = 0;
      state.ResumeTiming();
    }
    storeOperation op(store);
    auto index = store.readSessionLogEntriesIndexLocked(op.lock(), kSessionID);
    if (!index) {
      state.SkipWithError(index.error().Message().c_str());
      break;
    }
    const SnapshotLogEntry& row = base[(n + appended) % base.size()];
    if (auto st = store.appendSessionLogEntriesLocked(op.lock(), kSessionID, {row}, *index); !st) {
      state.SkipWithError(st.error().Message().c_str());
      break;
    }
    ++appended;
  }
  setRate(state, static_cast<int64_t>(std::filesystem::file_size(logPathOf(store))));
}
BENCHMARK(BM_AppendOneRow)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The floor of the append's header rewrite: a new file holding a header line and every byte of
// the old file after its first line, copied by the kernel, renamed over the old file.
void BM_HeaderRewriteFloor(benchmark::State& state) {
  FileStore& store = storeWith("floor", static_cast<size_t>(state.range(0)));
  const std::string path = logPathOf(store);
  const std::string tmp = path + ".raw-tmp";
  const std::string header = *quarvel::platform::ReadFile(path);
  const size_t headerLen = header.find('\n') + 1;
  int64_t size = 0;
  for (auto _ : state) {
    int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    size = static_cast<int64_t>(::lseek(in, 0, SEEK_END));
    int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (::write(out, header.data(), headerLen) != static_cast<ssize_t>(headerLen))
      state.SkipWithError("short write");
    loff_t off = static_cast<loff_t>(headerLen);
    int64_t left = size - static_cast<int64_t>(headerLen);
    while (left > 0) {
      ssize_t n = ::copy_file_range(in, &off, out, nullptr, static_cast<size_t>(left), 0);
      if (n <= 0) {
        state.SkipWithError("copy_file_range");
        break;
      }
      left -= n;
    }
    ::close(out);
    ::close(in);
    ::rename(tmp.c_str(), path.c_str());
  }
  setRate(state, size);
}
BENCHMARK(BM_HeaderRewriteFloor)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
