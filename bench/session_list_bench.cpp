// The merged session list over 2,000 stored sessions, 500 Claude Code sessions and 500 Codex
// threads (each with a rollout file) on disk, next to the native readers alone and to what a
// cache by file identity would still have to do (one stat per file).

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "data/claudesync/env.h"
#include "data/claudesync/mirror.h"
#include "data/codexsync/threads.h"
#include "gateway/session_list_merge.h"
#include "support/fake_store.h"

namespace {

namespace fs = std::filesystem;
using namespace quarvel;

// Measures how long one merged session list takes and sets beside it the cost of the native reads
// and of bare stat calls. The benchmarks share one data set, which theWorld builds on its first
// call: transcripts, rollouts and a SQLite thread table under a temporary home, plus session
// records in an in-process store. Each benchmark fetches that set before its timing loop, so
// building it is not part of the measured time. The loops only read the set, so the figures refer
// to the same files whichever benchmark runs first.
constexpr int kStored = 2000, kClaude = 500, kCodex = 500;
// Transcripts, thread rows, stored summaries and the queries must all carry this same path, as the
// lists are asked for by working directory. Nothing here creates the directory itself.
const std::string kCWD = "/work/project";

// The files on disk and the records here describe one data set: `natives` points the readers at
// `home`, while `items` and `store` are both handed to the merge.
struct world {
  std::string home;
  gateway::NativeHistories natives;
  testing::FakeStore store;
  std::vector<data::SessionSummary> items;
  std::vector<std::string> files;  // every transcript and rollout
};

// Builds one transcript line; any type but "user" gives the assistant form, which has no cwd. The
// text goes into the JSON unescaped, so it must hold no quotes or backslashes. Minutes are 10 + i
// % 50, so they stay two digits within 10 to 59: turn 3 gives 09:13.
std::string line(const std::string& type, const std::string& sid, const std::string& text, int i) {
  const std::string ts = "2026-03-01T09:" + std::to_string(10 + i % 50) + ":00Z";
  if (type == "user") {
    return "{\"type\":\"user\",\"sessionId\":\"" + sid + "\",\"cwd\":\"" + kCWD +
           "\",\"timestamp\":\"" + ts + "\",\"message\":{\"role\":\"user\",\"content\":\"" + text +
           "\"}}\n";
  }
  return "{\"type\":\"assistant\",\"sessionId\":\"" + sid + "\",\"timestamp\":\"" + ts +
         "\",\"message\":{\"role\":\"assistant\",\"content\":[{\"type\":\"text\",\"text\":\"" +
         text + "\"}]}}\n";
}

world& theWorld() {
  // The static pointer is set once and the object is never deleted, so references to it stay valid
  // until the process ends.
  static world* w = [] {
    auto* w = new world;
    w->home =
        (fs::temp_directory_path() / ("session-list-bench-" + std::to_string(::getpid()))).string();
    const std::string project =
        w->home + "/.claude/projects/" + data::claudesync::EncodeCWDToProjectDir(kCWD);
    fs::create_directories(project);
    fs::create_directories(w->home + "/.codex/sessions");
    for (int i = 0; i < kClaude; ++i) {
      // Zero padding keeps the UUID shape: i = 7 ends in 000000000007. The same id names the file
      // and appears in each of its lines.
      const std::string sid = "c0ffee00-0000-4000-8000-" + fmt::format("{:012d}", i);
      const std::string path = project + "/" + sid + ".jsonl";
      std::ofstream out(path);
      for (int turn = 0; turn < 10; ++turn) {
        out << line("user", sid, "please change part " + std::to_string(turn), turn);
        out << line("assistant", sid, "changed part " + std::to_string(turn) + " and ran tests",
                    turn);
      }
      w->files.push_back(path);
    }
    sqlite3* db = nullptr;
    sqlite3_open((w->home + "/.codex/state_5.sqlite").c_str(), &db);
    // The trailing "begin" opens a transaction, so the 500 inserts below share one commit instead
    // of each paying for its own.
    sqlite3_exec(db,
                 "create table threads (id text primary key, rollout_path text not null, "
                 "created_at integer not null, updated_at integer not null, source text not "
                 "null, model_provider text not null, cwd text not null, title text not null, "
                 "archived integer not null default 0, first_user_message text not null default "
                 "'', model text, thread_source text); begin",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    // ?3 is bound once and fills both created_at and updated_at; archived falls back to its
    // default 0.
    sqlite3_prepare_v2(db,
                       "insert into threads (id, rollout_path, created_at, updated_at, source, "
                       "model_provider, cwd, title, first_user_message, model) values (?1, ?2, "
                       "?3, ?3, 'vscode', 'openai', ?4, 'fix the build', 'fix the build', 'gpt-5')",
                       -1, &st, nullptr);
    for (int i = 0; i < kCodex; ++i) {
      const std::string id = "thread-" + std::to_string(i);
      const std::string rollout = w->home + "/.codex/sessions/rollout-" + id + ".jsonl";
      std::ofstream(rollout) << "{\"timestamp\":\"2026-01-01T00:00:00Z\",\"type\":\"event_msg\","
                                "\"payload\":{\"type\":\"agent_message\",\"message\":\"done\"}}\n";
      w->files.push_back(rollout);
      sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, rollout.c_str(), -1, SQLITE_TRANSIENT);
      // Thread times start a million seconds after those of the stored sessions, so every thread
      // is newer than every stored session.
      sqlite3_bind_int64(st, 3, 1'772'000'000 + i);
      sqlite3_bind_text(st, 4, kCWD.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(st);
      // A statement must be reset after a step before new values can be bound to it.
      sqlite3_reset(st);
    }
    // The statement is finalized first because sqlite3_close refuses to close a connection that
    // still has one open.
    sqlite3_finalize(st);
    sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
    sqlite3_close(db);

    // The lambda captures its own copy of the path, and both readers get the same function, so
    // they look in the temporary home and not in the user's.
    const std::string home = w->home;
    w->natives.Claude.UserHomeDir = [home]() -> util::Result<std::string> { return home; };
    w->natives.Codex.UserHomeDir = w->natives.Claude.UserHomeDir;
    // Own sessions: a quarter run Claude on a session id of their own (resolved from the
    // summary), a quarter Codex; one in ten natives has a stored copy that completes it.
    for (int i = 0; i < kStored; ++i) {
      data::SessionRecord r;
      r.Summary.ID = "own-" + std::to_string(i);
      r.Summary.Title = "session " + std::to_string(i);
      r.Summary.UpdatedAt = util::Time::Unix(1'771'000'000 + i);
      r.Summary.Runtime.CWD = kCWD;
      // Remainders 0 and 1 give 500 sessions each; the other 1,000 have no command and no native
      // id. The "own-" ids match none of the native files written above.
      if (i % 4 == 0) {
        r.Summary.Runtime.Command = "claude";
        r.Summary.ClaudeSessionUUID = "own-claude-" + std::to_string(i);
      } else if (i % 4 == 1) {
        r.Summary.Runtime.Command = "codex";
        r.Summary.Runtime.ResumeSessionID = "own-thread-" + std::to_string(i);
      }
      w->store.Put(r);
      w->items.push_back(r.Summary);
    }
    // Steps of ten give 50 records, thread-0 to thread-490. They go into the store but not into
    // `items`, so the merge can reach them only through the store.
    for (int i = 0; i < kCodex; i += 10) {
      data::SessionRecord r;
      r.Summary.ID = "codex-thread:thread-" + std::to_string(i);
      r.Projection.Runtime.PermissionMode = "plan";
      w->store.Put(r);
    }
    return w;
  }();
  return *w;
}

void BM_MergeSessionSummaries(benchmark::State& state) {
  world& w = theWorld();
  size_t listed = 0;
  for (auto _ : state) {
    auto got =
        gateway::mergeSessionSummaries(util::Background(), &w.store, w.items, kCWD, w.natives);
    // A failed merge counts as 0, so a `listed` counter of 0 means the last iteration produced no
    // list.
    listed = got ? got->size() : 0;
    benchmark::DoNotOptimize(listed);
  }
  state.counters["listed"] = static_cast<double>(listed);
}
BENCHMARK(BM_MergeSessionSummaries)->Unit(benchmark::kMillisecond);

// The three native reads of one list: hidden ids, threads, Claude Code summaries.
void BM_NativeReadersOnly(benchmark::State& state) {
  world& w = theWorld();
  for (auto _ : state) {
    auto hidden =
        data::codexsync::ListNativeHiddenThreadIDs(util::Background(), kCWD, w.natives.Codex);
    auto threads = data::codexsync::ListNativeThreads(util::Background(), kCWD, w.natives.Codex);
    auto sessions =
        data::claudesync::ListNativeSessionSummaries(util::Background(), kCWD, w.natives.Claude);
    benchmark::DoNotOptimize(hidden);
    benchmark::DoNotOptimize(threads);
    benchmark::DoNotOptimize(sessions);
  }
}
BENCHMARK(BM_NativeReadersOnly)->Unit(benchmark::kMillisecond);

// What a cache keyed by file identity (device, inode, size, modification time) would still do
// per list: one stat of every transcript, rollout and the database.
void BM_FileIdentityChecksOnly(benchmark::State& state) {
  world& w = theWorld();
  const std::string db = w.home + "/.codex/state_5.sqlite";
  for (auto _ : state) {
    struct stat st {};
    int64_t sum = ::stat(db.c_str(), &st) == 0 ? st.st_size : 0;
    for (const auto& f : w.files) {
      // The sum only gives the stat fields a use and is not reported; a file that cannot be read
      // adds nothing.
      if (::stat(f.c_str(), &st) == 0) sum += st.st_size + st.st_mtim.tv_nsec + st.st_ino;
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_FileIdentityChecksOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
