// Codex thread listing over a database of 5,000 threads with rollout files, and the rollout
// replay of a 50 MB file next to a plain JSON parse of the same lines.

#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "bench_data.h"
#include "data/codexsync/rollout.h"
#include "data/codexsync/threads.h"

namespace {

namespace fs = std::filesystem;
using namespace quarvel;

std::string benchRoot() {
  // The process id keeps concurrent runs apart, and the static gives every benchmark in this
  // process the same folder.
  static const std::string root = [] {
    std::string dir = (fs::temp_directory_path() / ("codexsync-bench-" + std::to_string(::getpid()))).string();
    fs::create_directories(dir + "/.codex/sessions");
    return dir;
  }();
  return root;
}

void buildDatabase(const std::string& home, int threads) {
  const std::string path = home + "/.codex/state_5.sqlite";
  // The library may call a benchmark function several times while it settles the iteration count;
  // later calls reuse the first one's database.
  if (fs::exists(path)) return;
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  // The closing "begin" opens one transaction around all the inserts. Without it SQLite would
  // commit each row by itself, which makes the set-up far slower.
  sqlite3_exec(db,
               "create table threads (id text primary key, rollout_path text not null, created_at "
               "integer not null, updated_at integer not null, source text not null, model_provider "
               "text not null, cwd text not null, title text not null, archived integer not null "
               "default 0, first_user_message text not null default '', model text, thread_source text);"
               "begin",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  // Parameter 3 is used twice, so a thread's created_at and updated_at are equal.
  sqlite3_prepare_v2(db,
                     "insert into threads (id, rollout_path, created_at, updated_at, source, "
                     "model_provider, cwd, title, first_user_message, model) values (?1, ?2, ?3, ?3, "
                     "'vscode', 'openai', '/work/project', 'fix the build', 'fix the build', 'gpt-5.5')",
                     -1, &st, nullptr);
  const std::string line =
      "{\"timestamp\":\"2026-01-01T00:00:00Z\",\"type\":\"event_msg\",\"payload\":{\"type\":"
      "\"agent_message\",\"message\":\"done\"}}\n";
  for (int i = 0; i < threads; i++) {
    const std::string id = "thread-" + std::to_string(i);
    const std::string rollout = home + "/.codex/sessions/rollout-" + id + ".jsonl";
    // The temporary stream closes at the end of the statement, so each rollout file is complete
    // and its descriptor released before the next one.
    std::ofstream(rollout) << line;
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, rollout.c_str(), -1, SQLITE_TRANSIENT);
    // One second apart, so no two threads share a time: thread 0 gets 1700000000 and thread 4999
    // gets 1700004999.
    sqlite3_bind_int64(st, 3, 1700000000 + i);
    sqlite3_step(st);
    // A stepped statement must be reset before new values can be bound to it.
    sqlite3_reset(st);
  }
  // The statement goes first, since sqlite3_close refuses to close a connection that still has
  // one; the commit has to come before the close too, or the rows would be rolled back.
  sqlite3_finalize(st);
  sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

void ListNativeThreads5000(benchmark::State& state) {
  const std::string home = benchRoot();
  buildDatabase(home, 5000);
  data::codexsync::Environment env;
  env.UserHomeDir = [home]() -> util::Result<std::string> { return home; };
  size_t n = 0;
  for (auto _ : state) {
    auto got = data::codexsync::ListNativeThreads(util::Background(), "", env);
    if (!got) state.SkipWithError(got.error().Message().c_str());
    // SkipWithError does not leave the loop body, so a failed result must not be dereferenced
    // here.
    n = got ? got->size() : 0;
    benchmark::DoNotOptimize(n);
  }
  state.counters["threads"] = static_cast<double>(n);
}
BENCHMARK(ListNativeThreads5000)->Unit(benchmark::kMillisecond);

const std::string& rolloutText() {
  static const std::string text = [] {
    std::string out;
    int i = 0;
    // The size is checked only between rounds of three lines, so the text passes 50,000,000 bytes
    // by less than one round and ends with a complete line.
    while (out.size() < 50u * 1000 * 1000) {
      // One id per round: the call and its output both carry it as "c" plus the number, which
      // pairs them.
      const std::string id = std::to_string(i++);
      out += "{\"timestamp\":\"2026-01-01T00:00:" + std::to_string(i % 60) +
             "Z\",\"type\":\"response_item\",\"payload\":{\"type\":\"message\",\"role\":\"assistant\","
             "\"content\":[{\"type\":\"output_text\",\"text\":\"reply " + id + " with some text to read\"}]}}\n";
      out += "{\"timestamp\":\"2026-01-01T00:00:00Z\",\"type\":\"response_item\",\"payload\":{\"type\":"
             "\"function_call\",\"name\":\"shell\",\"call_id\":\"c" + id +
             "\",\"arguments\":\"{\\\"cmd\\\":\\\"ls -la\\\"}\"}}\n";
      out += "{\"timestamp\":\"2026-01-01T00:00:00Z\",\"type\":\"response_item\",\"payload\":{\"type\":"
             "\"function_call_output\",\"call_id\":\"c" + id + "\",\"output\":\"" + std::string(300, 'o') + "\"}}\n";
    }
    return out;
  }();
  return text;
}

void LoadRollout50MB(benchmark::State& state) {
  const std::string path = benchRoot() + "/rollout-50mb.jsonl";
  // Written before the timed loop, and only when an earlier call has not already made it, so the
  // loop measures loading alone.
  if (!fs::exists(path)) std::ofstream(path, std::ios::binary) << rolloutText();
  for (auto _ : state) {
    auto got = data::codexsync::loadRollout(path);
    if (!got) state.SkipWithError(got.error().Message().c_str());
    benchmark::DoNotOptimize(got);
  }
  // The file holds exactly this text, so its size is the number of bytes each load covers.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rolloutText().size()));
}
BENCHMARK(LoadRollout50MB)->Unit(benchmark::kMillisecond);

void BoostJsonParse50MB(benchmark::State& state) {
  const std::string& text = rolloutText();
  for (auto _ : state) {
    size_t start = 0;
    while (start < text.size()) {
      // The text ends in a newline, so find succeeds for every start below the size. For
      // "{}\n[]\n" the ends are 2 and 5, and start then reaches 6, the size, which stops the loop.
      size_t end = text.find('\n', start);
      // The substring is a view into the text, so no line is copied and the time is that of the
      // parse and of freeing its value.
      auto v = boost::json::parse(std::string_view(text).substr(start, end - start));
      benchmark::DoNotOptimize(v);
      start = end + 1;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BoostJsonParse50MB)->Unit(benchmark::kMillisecond);

}  // namespace

// Runs through RunBenchmarks, so both the listing and the replay are measured under the server's
// allocator limits unless the environment turns them off.
QUARVEL_BENCHMARK_MAIN()
