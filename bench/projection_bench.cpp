// The session projection: reducing 100,000 generated runtime events into one timeline (events
// per second and the heap's peak while doing it), and the normaliser on the 10,000-row stored
// timeline of the data set next to encoding that timeline.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>

#include "bench_data.h"
#include "data/records.h"
#include "projection/normalizer.h"
#include "projection/reducer.h"
#include "protocol/events.h"
#include "util/json.h"

// Heap accounting for the peak-memory figure: every allocation of this program is counted.
namespace {
// Bytes now held through the operators below, in malloc_usable_size units. It only makes sense if
// each block is added and taken off with the same measure.
std::atomic<int64_t> gLive{0};
// Highest gLive seen since the last store into it. BM_Reduce100kEvents sets it back before each
// pass, so it isn't a peak for the whole program.
std::atomic<int64_t> gPeak{0};
// A request for 0 bytes becomes 1, because malloc(0) may return null and operator new must not. A
// null from malloc therefore means that memory ran out.
void* counted(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  // fetch_add returns the total from before the addition, so the size is added once more to get
  // the new one. The usable size can exceed n, but it can be asked for again at release, so no
  // size has to be stored beside the block.
  int64_t live = gLive.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) +
                 static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = gPeak.load();
  // A failed exchange loads the current gPeak into peak and the test runs again. With live at 120
  // and peak at 100, a thread that stores 130 first makes the exchange fail; 120 is not above 130,
  // so the loop ends and the higher figure stays.
  while (live > peak && !gPeak.compare_exchange_weak(peak, live)) {
  }
  return p;
}
// The size has to be read before free, while the block still belongs to the program. Deleting null
// is legal and leaves the count alone.
void uncounted(void* p) {
  if (!p) return;
  gLive.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
  std::free(p);
}
}  // namespace
// The operators are replaced as a set: a block from counted must go back through uncounted, or
// gLive drifts and malloc's memory reaches the wrong release function.
void* operator new(std::size_t n) {
  return counted(n);
}
void* operator new[](std::size_t n) {
  return counted(n);
}
void operator delete(void* p) noexcept {
  uncounted(p);
}
void operator delete[](void* p) noexcept {
  uncounted(p);
}
// The size passed in is ignored. It is the size asked for, while counted added the usable size,
// which may be larger.
void operator delete(void* p, std::size_t) noexcept {
  uncounted(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  uncounted(p);
}

namespace {

using namespace quarvel;
using protocol::EventPtr;

// Takes the record by value, fills its shared header and moves it into an event. The header's type
// text is looked up from the record type's own kind, so the two can't disagree.
template <class R>
EventPtr stamp(R rec, int64_t i, protocol::RuntimeMeta meta) {
  rec.Base.Type = std::string(protocol::KindInfo(R::kKind).Type);
  rec.Base.SessionID = "session-1";
  // Twenty events share a second, 50 ms apart, so time rises with i. Event 45 lands 45 / 20 = 2 s
  // after the start plus 5 * 50 ms, which is 2.25 s.
  rec.Base.Timestamp = util::Time::Unix(1772352000 + i / 20, (i % 20) * 50'000'000);
  rec.Base.Meta = std::move(meta);
  return protocol::MakeEvent(std::move(rec));
}

// A long agent session: per turn a thinking block, streamed reply pieces, tool steps, now and
// then a file diff and a shell command with its output lines.
const std::vector<EventPtr>& events100k() {
  // Built once, on the first call. BM_Reduce100kEvents makes that call ahead of its loop, so
  // generating the events is not timed.
  static const std::vector<EventPtr> events = [] {
    std::vector<EventPtr> out;
    out.reserve(100'000);
    // The seed is fixed and the standard defines this generator's output, so each run reduces the
    // same events and results can be compared.
    std::mt19937 rng(7);
    protocol::RuntimeMeta run;
    run.Engine = "claude";
    run.Command = "claude --print --output-format stream-json";
    run.CWD = "/home/dev/src/kite";
    run.ExecutionID = "exec-1772352000000000000";
    run.PermissionMode = "default";
    // Copied after run is filled in, so replies carry the same execution and differ only in
    // Source. The shell's meta below starts empty instead and shares only the working directory.
    protocol::RuntimeMeta reply = run;
    reply.Source = "claude/assistant";
    protocol::RuntimeMeta shell;
    shell.Command = "go test ./...";
    shell.CWD = run.CWD;
    int64_t i = 0;
    int turn = 0;
    // Checked between turns only, so the last turn may run past the target. A turn adds 20 events,
    // one more with a diff, and 7 to 26 more with a shell command.
    while (out.size() < 100'000) {
      ++turn;
      protocol::RuntimeMeta think = run;
      // A new context for each turn keeps one turn's thinking apart from the next one's.
      think.ContextID = "claude-thinking:" + std::to_string(turn);
      out.push_back(stamp(protocol::ThinkingEvent{.Content = "Looking at the failing test and the "
                                                             "store code around it."},
                          i++, think));
      out.push_back(
          stamp(protocol::AgentStateEvent{.State = "THINKING", .Message = "思考中"}, i++, run));
      // Each event carries the whole reply so far, not just the new piece: the first holds one
      // piece and the eighth holds all eight.
      std::string text;
      for (int k = 0; k < 8; ++k) {
        text += "Piece " + std::to_string(k) + " of the answer for turn " + std::to_string(turn) +
                ", with `code` and a path /home/dev/src/kite/main.go. ";
        out.push_back(
            stamp(protocol::LogEvent{.Message = text, .Stream = "stdout", .Phase = "stdout"}, i++,
                  reply));
      }
      for (int k = 0; k < 3; ++k) {
        out.push_back(
            stamp(protocol::AgentStateEvent{.State = "RUNNING_TOOL", .Tool = "Read"}, i++, run));
        out.push_back(stamp(protocol::StepUpdateEvent{.Message = "Read",
                                                      .Status = "running",
                                                      .Target = "/home/dev/src/kite/store.go",
                                                      .Tool = "Read"},
                            i++, run));
        out.push_back(stamp(
            protocol::StepUpdateEvent{.Message = "tool completed", .Status = "done"}, i++, run));
      }
      if (turn % 4 == 0) {
        protocol::RuntimeMeta d = run;
        // Turns that are multiples of 4, taken modulo 40, give ten values from 0 to 36. Turns 4
        // and 44 both produce "diff:4" and src/file4.go, so the same contexts and paths return
        // throughout the session.
        d.ContextID = "diff:" + std::to_string(turn % 40);
        out.push_back(
            stamp(protocol::FileDiffEvent{.Path = "src/file" + std::to_string(turn % 40) + ".go",
                                          .Title = "Updating file",
                                          .Diff = "@@ -1,3 +1,4 @@\n-a\n+b\n+c\n",
                                          .Lang = "go"},
                  i++, d));
      }
      if (turn % 3 == 0) {
        // One id covers the start, the output lines and the finish of this command. stamp takes
        // its meta by value, so changing shell here leaves events of earlier commands as they
        // were.
        shell.ExecutionID = "exec-shell-" + std::to_string(turn);
        out.push_back(stamp(
            protocol::LogEvent{.Message = "go test ./...", .Stream = "stdout", .Phase = "started"},
            i++, shell));
        // Between 5 and 24 output lines. Lines with k = 6, 13 and 20 go to stderr, so a command
        // with fewer than 7 lines has none.
        int lines = 5 + static_cast<int>(rng() % 20);
        for (int k = 0; k < lines; ++k)
          out.push_back(stamp(protocol::LogEvent{.Message = "ok  \tkite/pkg" + std::to_string(k) +
                                                            "\t0.0" + std::to_string(k % 10) + "s",
                                                 .Stream = k % 7 == 6 ? "stderr" : "stdout"},
                              i++, shell));
        out.push_back(
            stamp(protocol::LogEvent{.Stream = "stdout", .Phase = "finished", .ExitCode = 0}, i++,
                  shell));
      }
      out.push_back(stamp(protocol::PromptRequestEvent{.Message = "等待输入"}, i++, run));
    }
    // Cuts off what the last turn added beyond 100,000, which may leave that turn without its
    // closing prompt.
    out.resize(100'000);
    return out;
  }();
  return events;
}

void BM_Reduce100kEvents(benchmark::State& state) {
  const auto& events = events100k();
  projection::AttachmentHost host;  // no file system: the host's stat is not what is measured
  host.WorkingDir = "/";
  host.Stat = [](const std::string&) { return std::optional<projection::FileFacts>(); };
  size_t rows = 0;
  int64_t peak = 0;
  for (auto _ : state) {
    // The events themselves are live during the whole run. Starting the peak from the present
    // level leaves them out, and the previous pass's snapshot is already destroyed here.
    int64_t before = gLive.load();
    gPeak.store(before);
    data::ProjectionSnapshot p;
    // The snapshot is moved into the reducer and replaced by its result, so this loop makes no
    // copy of the growing timeline for each event.
    for (const auto& e : events)
      p = projection::ApplyEventToProjection(std::move(p), e, host).Snapshot;
    rows = p.LogEntries.size();
    // Read while p is still alive. The value reported is that of the last pass.
    peak = gPeak.load() - before;
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(events.size()));
  state.counters["rows"] = static_cast<double>(rows);
  // Divided by 2^20, so a rise of 52,428,800 bytes is shown as 50.
  state.counters["peak_heap_MB"] = static_cast<double>(peak) / (1 << 20);
}
BENCHMARK(BM_Reduce100kEvents)->Unit(benchmark::kMillisecond)->Iterations(3);

// Decoded and normalised once, then shared by the benchmarks below, which therefore start from a
// timeline that has already been through the normaliser. A decoding error is printed and does not
// stop the program.
const data::ProjectionSnapshot& projection10k() {
  static const data::ProjectionSnapshot p = [] {
    data::ProjectionSnapshot out;
    auto st = util::json::DecodeInto(bench::ReadData("projection-10k.json"), out);
    if (!st) std::fprintf(stderr, "projection-10k.json: %s\n", st.error().Message().c_str());
    return projection::NormalizeProjectionSnapshot(std::move(out));
  }();
  return p;
}

// The normaliser as callers use it: on a copy of a held timeline.
void BM_Normalize10kRows(benchmark::State& state) {
  const auto& p = projection10k();
  for (auto _ : state) benchmark::DoNotOptimize(projection::NormalizeProjectionSnapshot(p));
  state.counters["rows"] = static_cast<double>(p.LogEntries.size());
}
BENCHMARK(BM_Normalize10kRows)->Unit(benchmark::kMillisecond);

// The normaliser's own work, on a timeline it owns (moved in and out).
void BM_Normalize10kRowsOwned(benchmark::State& state) {
  // The one copy is made before timing starts. Each pass then normalises the result of the pass
  // before it.
  data::ProjectionSnapshot p = projection10k();
  for (auto _ : state) {
    p = projection::NormalizeProjectionSnapshot(std::move(p));
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_Normalize10kRowsOwned)->Unit(benchmark::kMicrosecond);

void BM_Encode10kRows(benchmark::State& state) {
  const auto& p = projection10k();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = util::json::Encode(p);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Encode10kRows)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
