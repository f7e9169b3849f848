#pragma once
// Codex's thread database in a test home: rows of home/.codex/state_5.sqlite as the Codex CLI
// writes them, for tests of the readers and of what is built on them.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace quarvel::data::codexsync::testing {

struct CodexThreadRow {
  std::string id;
  std::string cwd;
  std::string title = "thread";
  std::string source = "cli";
  std::string threadSource;
  int64_t created = 1'772'000'000;
  int64_t updated = 1'772'000'100;
  std::string rollout;  // the rollout file's path; none when empty
};

// Adds the thread to home/.codex/state_5.sqlite, making the database when missing.
inline void WriteCodexThread(const std::string& home, const CodexThreadRow& r) {
  sqlite3* db = nullptr;
  const std::string dir = home + "/.codex";
  std::filesystem::create_directories(dir);
  ASSERT_EQ(sqlite3_open((dir + "/state_5.sqlite").c_str(), &db), SQLITE_OK);
  sqlite3_exec(db,
               "create table if not exists threads (id, cwd, title, model, source, "
               "model_provider, created_at, updated_at, first_user_message, rollout_path, "
               "thread_source, archived)",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "insert into threads values (?1, ?2, ?3, 'gpt-5', ?4, 'openai', "
                               "?5, ?6, '', ?8, ?7, 0)",
                               -1, &st, nullptr),
            SQLITE_OK);
  sqlite3_bind_text(st, 1, r.id.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, r.cwd.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 3, r.title.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 4, r.source.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, 5, r.created);
  sqlite3_bind_int64(st, 6, r.updated);
  sqlite3_bind_text(st, 7, r.threadSource.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 8, r.rollout.c_str(), -1, SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

}  // namespace quarvel::data::codexsync::testing
