/*
 * Checks thread listing, lookup and record building against real SQLite files and JSONL files
 * written below a temporary home directory. A test fills a Row, Database inserts it under one of
 * the schema variants, and the code under test is handed only the fixture's env, from which it
 * must find the files itself. The writing connection is normally closed by an inner block before
 * the reader opens the same path. Expected ids, messages and titles are spelled out in case
 * tables, so a changed wording or order in the reader shows here. Tests without the fixture cover
 * the pure helpers and the record's fields.
 */
#include "data/codexsync/threads.h"

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "data/codexsync/sqlite_reader.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace quarvel::data::codexsync {
namespace {

using quarvel::testing::ReadAll;
using quarvel::testing::TempDir;

// QUARVEL_CODEXSYNC_TESTDATA is a macro that the build must define as the test data directory.
std::string capturedSchema() {
  return ReadAll(std::string(QUARVEL_CODEXSYNC_TESTDATA) + "/threads-schema.sql");
}

enum class Variant { Full, NoThreadSource, NoRolloutPath, Loose };

// The captured threads table, less the columns an older database lacks; Loose has no
// constraints, so rows can hold NULLs where Codex never writes them.
std::string schemaFor(Variant v) {
  std::string s = capturedSchema();
  // The part must match the captured text exactly, spaces included. If the schema file is captured
  // again with another layout, the EXPECT names the part that was not found, instead of the
  // variant silently keeping its column.
  auto erase = [&](const std::string& part) {
    auto pos = s.find(part);
    EXPECT_NE(pos, std::string::npos) << part;
    if (pos != std::string::npos) s.erase(pos, part.size());
  };
  switch (v) {
    case Variant::Full:
      break;
    case Variant::NoRolloutPath:
      erase("rollout_path TEXT NOT NULL,");
      // A database without rollout_path lacks thread_source as well, so this case goes on to erase
      // both. Insert relies on it: it adds thread_source only for Full and Loose.
      [[fallthrough]];
    case Variant::NoThreadSource:
      erase(" thread_source TEXT,");
      break;
    case Variant::Loose:
      s = "CREATE TABLE threads (id, cwd, title, model, source, model_provider, created_at, "
          "updated_at, first_user_message, rollout_path, thread_source, archived)";
      break;
  }
  return s;
}

// The defaults describe a visible, unarchived thread, so a test names only the fields it cares
// about. An empty optional is bound as NULL. Tests fill rows with designated initializers, which
// must follow the declaration order, so moving a field here can break them.
struct Row {
  std::optional<std::string> id = "t1";
  std::optional<std::string> cwd = "/work";
  std::optional<std::string> title = "title";
  std::string source = "cli";
  std::optional<std::string> threadSource{};
  std::optional<int64_t> created = 1700000000;
  std::optional<int64_t> updated = 1700000100;
  int archived = 0;
  std::string rollout{};
  std::string first{};
  std::optional<std::string> model = "gpt-5.5";
};

// SQLITE_DONE counts as success because stepping an insert ends with it. ASSERT_TRUE needs a
// function that returns void and leaves only this helper; the caller runs on after a recorded
// failure.
void check(int rc, sqlite3* db) {
  ASSERT_TRUE(rc == SQLITE_OK || rc == SQLITE_DONE) << sqlite3_errmsg(db);
}

// Creates the file and its threads table, and holds the connection until destruction. The table
// must not exist yet, which is why looping tests remove the file before building the next one.
class Database {
 public:
  Database(const std::string& path, Variant v) : variant_(v) {
    check(sqlite3_open(path.c_str(), &db_), db_);
    check(sqlite3_exec(db_, schemaFor(v).c_str(), nullptr, nullptr, nullptr), db_);
  }
  ~Database() { sqlite3_close(db_); }
  sqlite3* db() { return db_; }

  void Insert(const Row& r) {
    const bool full = variant_ == Variant::Full || variant_ == Variant::Loose;
    const bool rollout = variant_ != Variant::NoRolloutPath;
    std::string cols = "id, cwd, title, source, model_provider, created_at, updated_at, archived, first_user_message, model";
    // Parameter numbers are fixed per field, not counted up, so each bind call below keeps its
    // index whichever columns are left out. With NoThreadSource the highest is ?10; ?11 appears
    // only together with ?10, since both variants with thread_source also have rollout_path.
    std::string vals = "?1, ?2, ?3, ?4, 'openai', ?5, ?6, ?7, ?8, ?9";
    // Loose declares neither of these two columns, and naming an unknown column would make the
    // prepare fail.
    if (variant_ != Variant::Loose) {
      cols += ", sandbox_policy, approval_mode";
      vals += ", '{}', 'never'";
    }
    if (rollout) {
      cols += ", rollout_path";
      vals += ", ?10";
    }
    if (full) {
      cols += ", thread_source";
      vals += ", ?11";
    }
    const std::string sql = "insert into threads (" + cols + ") values (" + vals + ")";
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), db_);
    // SQLITE_TRANSIENT makes SQLite copy the text during the call. That matters for plain strings
    // such as r.source: they are converted to a temporary optional that is gone before
    // sqlite3_step reads the value.
    auto text = [&](int i, const std::optional<std::string>& v) {
      if (v) sqlite3_bind_text(st, i, v->c_str(), -1, SQLITE_TRANSIENT);
      else sqlite3_bind_null(st, i);
    };
    auto num = [&](int i, const std::optional<int64_t>& v) {
      if (v) sqlite3_bind_int64(st, i, *v);
      else sqlite3_bind_null(st, i);
    };
    text(1, r.id);
    text(2, r.cwd);
    text(3, r.title);
    text(4, r.source);
    num(5, r.created);
    num(6, r.updated);
    sqlite3_bind_int(st, 7, r.archived);
    text(8, r.first);
    text(9, r.model);
    if (rollout) text(10, r.rollout);
    if (full) text(11, r.threadSource);
    check(sqlite3_step(st), db_);
    // Must come before the destructor's sqlite3_close, which refuses to close a connection that
    // still has unfinalized statements.
    sqlite3_finalize(st);
  }

 private:
  sqlite3* db_ = nullptr;
  Variant variant_;
};

// Gives each test its own home with an empty .codex directory. No database is created here, since
// MissingDatabase depends on its absence; tests that need one build it at dbPath().
class CodexHomeTest : public ::testing::Test {
 protected:
  CodexHomeTest() {
    std::filesystem::create_directories(home.path() + "/.codex");
    env.UserHomeDir = [this]() -> util::Result<std::string> { return home.path(); };
  }
  // Has to be the very file the reader looks for below the home directory, because tests write
  // here while the reader gets only env.
  std::string dbPath() const { return home.path() + "/.codex/state_5.sqlite"; }
  std::string historyPath() const { return home.path() + "/.codex/history.jsonl"; }

  // Keeps the order of the list, so callers can check newest first. An error is recorded as a test
  // failure and gives an empty vector, so a case that expects no ids cannot pass on a failed list.
  std::vector<std::string> listIDs(std::string_view filter = "") {
    auto got = ListNativeThreads(util::Background(), filter, env);
    EXPECT_TRUE(got) << got.error().Message();
    std::vector<std::string> ids;
    if (got) {
      for (const auto& t : *got) ids.push_back(t.ThreadID);
    }
    return ids;
  }
  std::set<std::string> hiddenIDs(std::string_view filter = "") {
    auto got = ListNativeHiddenThreadIDs(util::Background(), filter, env);
    EXPECT_TRUE(got) << got.error().Message();
    return got ? *got : std::set<std::string>{};
  }

  TempDir home;
  Environment env;
};

TEST(ThreadVisibility, Matrix) {
  struct Case {
    const char* source;
    const char* threadSource;
    bool visible;
    bool subagent;
  };
  // Both fields are compared without regard to case or outer spaces. A thread source, when
  // present, decides: "user" makes even an "mcp" thread visible, while "other" hides a "cli"
  // thread without making it a subagent. With no thread source, only "cli" and "vscode" are
  // visible. The source "exec" stays hidden even for "user".
  const std::vector<Case> cases = {
      {"cli", "", true, false},       {"vscode", "", true, false},   {"VSCode", "", true, false},
      {" CLI ", "", true, false},     {"mcp", "", false, false},     {"exec", "", false, false},
      {"exec", "user", false, false}, {"mcp", "User", true, false},  {"", " user ", true, false},
      {"cli", "subagent", false, true}, {"cli", "SubAgent", false, true}, {"cli", "other", false, false},
      {"EXEC", "", false, false},
  };
  for (const auto& c : cases) {
    NativeThread t;
    t.Source = c.source;
    t.ThreadSource = c.threadSource;
    EXPECT_EQ(IsUserVisibleThread(t), c.visible) << c.source << "/" << c.threadSource;
    EXPECT_EQ(IsSubagentThread(t), c.subagent) << c.source << "/" << c.threadSource;
  }
}

TEST(MirrorIDs, Helpers) {
  EXPECT_TRUE(IsMirrorSessionID("  codex-thread:abc "));
  EXPECT_FALSE(IsMirrorSessionID("claude-session:abc"));
  // Outer spaces go first, then the prefix, and what follows is not trimmed again: " codex-thread:
  // abc " becomes "codex-thread: abc" and then " abc". An id without the prefix comes back merely
  // trimmed.
  EXPECT_EQ(ThreadIDFromMirror(" codex-thread: abc "), " abc");
  EXPECT_EQ(ThreadIDFromMirror(" plain "), "plain");
  EXPECT_EQ(MirrorSessionID(" abc "), "codex-thread:abc");
  // Lifecycles are trimmed but compared with case, so " starting " counts while "Active" falls to
  // IDLE, as an empty value does.
  const std::vector<std::pair<const char*, const char*>> lifecycles = {
      {"active", "THINKING"}, {" starting ", "THINKING"}, {"waiting_input", "WAIT_INPUT"},
      {"resumable", "IDLE"},  {"Active", "IDLE"},         {"", "IDLE"}};
  for (const auto& [in, want] : lifecycles) EXPECT_EQ(controllerStateFromLifecycle(in), want) << in;
}

// The three schema variants, archived rows and the visibility matrix over one database each.
TEST_F(CodexHomeTest, SchemaVariants) {
  struct Case {
    Variant variant;
    std::vector<std::string> visible;
    std::set<std::string> hidden;
    bool hasRolloutPath;
  };
  // The update times rise in the order of insertion below, so each visible list reads backwards:
  // for Full, user-mcp at 700, vscode at 200, cli at 100. Without the column, "other" and "sub"
  // are judged by their source "cli" alone and become visible, while "user-mcp" loses what made it
  // visible and is hidden. The archived ids belong in neither list.
  const std::vector<Case> cases = {
      {Variant::Full, {"user-mcp", "vscode", "cli"}, {"exec", "sub", "mcp", "other"}, true},
      // Without thread sources every "cli" and "vscode" thread is visible.
      {Variant::NoThreadSource, {"other", "sub", "vscode", "cli"}, {"exec", "mcp", "user-mcp"}, true},
      {Variant::NoRolloutPath, {"other", "sub", "vscode", "cli"}, {"exec", "mcp", "user-mcp"}, false},
  };
  for (const auto& c : cases) {
    // The previous variant's table would make the next CREATE TABLE fail.
    std::filesystem::remove(dbPath());
    {
      Database db(dbPath(), c.variant);
      auto add = [&](std::string id, std::string source, std::optional<std::string> ts, int64_t updated,
                     int archived = 0) {
        Row r;
        r.id = id;
        r.source = source;
        // Set for every variant, but Insert drops it where the column is missing; the lookup below
        // then expects an empty ThreadSource.
        r.threadSource = ts;
        r.updated = updated;
        r.archived = archived;
        r.rollout = "/rollouts/" + id + ".jsonl";
        db.Insert(r);
      };
      add("cli", "cli", std::nullopt, 100);
      add("vscode", "VSCode", "", 200);
      add("exec", "exec", "user", 300);
      add("sub", "cli", "SUBAGENT", 400);
      add("mcp", "mcp", std::nullopt, 500);
      add("other", "cli", "automation", 600);
      add("user-mcp", "mcp", "User", 700);
      add("archived", "cli", "user", 800, 1);
      add("archived-hidden", "exec", "", 900, 1);
    }
    EXPECT_EQ(listIDs(), c.visible);
    EXPECT_EQ(hiddenIDs(), c.hidden);
    // "exec" is hidden from the list, yet a lookup finds it: only archived threads are out of
    // reach. The padded mirror id must resolve to the bare id, and a rollout path with no file
    // behind it does not fail the lookup.
    auto found = FindNativeThread(util::Background(), " codex-thread:exec ", env);
    ASSERT_TRUE(found) << found.error().Message();
    EXPECT_EQ(found->RolloutPath, c.hasRolloutPath ? "/rollouts/exec.jsonl" : "");
    EXPECT_EQ(found->ThreadSource, c.variant == Variant::Full ? "user" : "");
    EXPECT_EQ(found->MirrorSessionID, "codex-thread:exec");
    auto archived = FindNativeThread(util::Background(), "archived", env);
    ASSERT_FALSE(archived);
    EXPECT_EQ(archived.error().Message(), "codex thread not found: archived");
  }
}

TEST_F(CodexHomeTest, RowDecoding) {
  struct Case {
    const char* name;
    Row row;
    std::string failure;  // empty: the row lists
  };
  // The index and name in each message are those of the column in the reader's result, so
  // reordering its select changes these texts. Of the columns set to NULL here, only model is
  // tolerated and read as empty.
  const std::vector<Case> cases = {
      {"NULL id", Row{.id = std::nullopt}, "scan codex thread row: column index 0, name \"id\": converting NULL to string is unsupported"},
      {"NULL cwd", Row{.cwd = std::nullopt}, "scan codex thread row: column index 1, name \"cwd\": converting NULL to string is unsupported"},
      {"NULL title", Row{.title = std::nullopt}, "scan codex thread row: column index 2, name \"title\": converting NULL to string is unsupported"},
      {"NULL created_at", Row{.created = std::nullopt}, "scan codex thread row: column index 6, name \"created_at\": converting NULL to int64 is unsupported"},
      {"NULL updated_at", Row{.updated = std::nullopt}, "scan codex thread row: column index 7, name \"updated_at\": converting NULL to int64 is unsupported"},
      {"NULL model is empty", Row{.model = std::nullopt}, ""},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dbPath());
    {
      Database db(dbPath(), Variant::Loose);
      // A sound row stands beside the doubtful one to show that one undecodable row fails the
      // whole list instead of being skipped. With the NULL model both rows list, hence the size of
      // 2.
      db.Insert(Row{.id = "good"});
      db.Insert(c.row);
    }
    auto got = ListNativeThreads(util::Background(), "", env);
    if (c.failure.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got->size(), 2u) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.failure) << c.name;
    }
  }
}

// A stored 0 is 1970-01-01, a set time; only an unset time falls back.
TEST_F(CodexHomeTest, EpochZeroIsASetTime) {
  {
    Database db(dbPath(), Variant::Full);
    db.Insert(Row{.id = "zero", .created = 0, .updated = 0});
  }
  auto got = ListNativeThreads(util::Background(), "", env);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_FALSE((*got)[0].CreatedAt.IsZero());
  EXPECT_EQ((*got)[0].CreatedAt.UnixSeconds(), 0);
  const SessionRecord rec = MirrorRecord((*got)[0]);
  EXPECT_EQ(rec.Summary.CreatedAt.FormatRFC3339(), "1970-01-01T00:00:00Z");
  EXPECT_EQ(rec.Summary.UpdatedAt.FormatRFC3339(), "1970-01-01T00:00:00Z");

  // CreatedAt is unset here, so the record takes the update time, 5, in its place.
  NativeThread unset;
  unset.UpdatedAt = util::Time::Unix(5);
  const SessionRecord fallback = MirrorRecord(unset);
  EXPECT_EQ(fallback.Summary.CreatedAt.UnixSeconds(), 5);
  EXPECT_EQ(nonZeroTime({util::Time(), util::Time()}).IsZero(), true);
}

TEST_F(CodexHomeTest, WorkingDirectoryFilter) {
  const std::string real = home.path() + "/proj";
  std::filesystem::create_directories(real);
  std::filesystem::create_directory_symlink(real, home.path() + "/link");
  {
    Database db(dbPath(), Variant::Full);
    db.Insert(Row{.id = "in", .cwd = real});
    // Stored through the symbolic link and with a trailing slash, so it matches only if the row's
    // directory is normalized as well as the filter.
    db.Insert(Row{.id = "via-link", .cwd = home.path() + "/link/"});
    db.Insert(Row{.id = "elsewhere", .cwd = home.path()});
    db.Insert(Row{.id = "hidden-in", .cwd = real, .source = "exec"});
  }
  // Every spelling of the same directory must select the same two rows: a trailing backslash,
  // outer spaces, the link, and "." or ".." segments. Case is kept, so "/PROJ" matches nothing.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {real, {"in", "via-link"}},
      {real + "\\", {"in", "via-link"}},
      {" " + home.path() + "/link ", {"in", "via-link"}},
      {home.path() + "/./proj/../proj", {"in", "via-link"}},
      {home.path() + "/PROJ", {}},
  };
  for (const auto& [filter, want] : cases) {
    auto ids = listIDs(filter);
    // The rows share one updated_at, so newest first says nothing about their order; sorting keeps
    // the comparison from depending on it.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, want) << filter;
  }
  EXPECT_EQ(hiddenIDs(real), (std::set<std::string>{"hidden-in"}));
  EXPECT_EQ(hiddenIDs(home.path() + "/PROJ"), (std::set<std::string>{}));
  EXPECT_EQ(listIDs("").size(), 3u);
}

// A database that does not exist means no threads, not an error, for both lists. A lookup reports
// the thread as not found, naming the id without its prefix.
TEST_F(CodexHomeTest, MissingDatabase) {
  EXPECT_TRUE(listIDs().empty());
  EXPECT_TRUE(hiddenIDs().empty());
  auto found = FindNativeThread(util::Background(), "codex-thread:abc", env);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().Message(), "codex thread not found: abc");
  // Nothing is left after trimming and removing the prefix, and this is reported as an empty id
  // rather than as a thread that was not found.
  auto empty = FindNativeThread(util::Background(), " codex-thread: ", env);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "empty codex thread id");
  Environment noHome;
  noHome.UserHomeDir = []() -> util::Result<std::string> { return util::Fail("no HOME"); };
  auto failed = ListNativeThreads(util::Background(), "", noHome);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "resolve home dir failed: no HOME");
  // Reading must leave no file behind; an ordinary sqlite3_open with a later statement could have
  // created the database.
  EXPECT_TRUE(std::filesystem::is_empty(home.path() + "/.codex"));
}

std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Codex's live database is only ever read: the connection is read-only, a writer's open
// transaction does not block a list, the WAL that Codex left behind stays as it was, and a file
// that vanishes before the open is not created again.
TEST_F(CodexHomeTest, DatabaseStaysUntouched) {
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(dbPath().c_str(), &writer), SQLITE_OK);
  check(sqlite3_exec(writer, "pragma journal_mode=wal", nullptr, nullptr, nullptr), writer);
  // Without automatic checkpoints no rows move from the WAL into the main file, so the reader can
  // see them only by reading the WAL.
  check(sqlite3_exec(writer, "pragma wal_autocheckpoint=0", nullptr, nullptr, nullptr), writer);
  // The last connection to close normally checkpoints the WAL and deletes it. Switching that off
  // leaves the -wal file in place for the checks after the close.
  sqlite3_db_config(writer, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  check(sqlite3_exec(writer, schemaFor(Variant::Full).c_str(), nullptr, nullptr, nullptr), writer);
  check(sqlite3_exec(writer,
                     "insert into threads (id, rollout_path, created_at, updated_at, source, "
                     "model_provider, cwd, title, sandbox_policy, approval_mode) values ('w1', '', "
                     "1, 2, 'cli', 'p', '/w', 't', '{}', 'never')",
                     nullptr, nullptr, nullptr),
        writer);
  // "begin immediate" takes the write lock at once and holds it during the list below. In WAL mode
  // a reader works beside it and sees the last committed state, which holds w1 but not w2.
  check(sqlite3_exec(writer, "begin immediate; insert into threads (id, rollout_path, created_at, "
                             "updated_at, source, model_provider, cwd, title, sandbox_policy, "
                             "approval_mode) values ('w2', '', 1, 2, 'cli', 'p', '/w', 't', '{}', 'never')",
                     nullptr, nullptr, nullptr),
        writer);
  EXPECT_EQ(listIDs(), (std::vector<std::string>{"w1"}));  // the open transaction is not seen
  check(sqlite3_exec(writer, "commit", nullptr, nullptr, nullptr), writer);
  sqlite3_close(writer);  // leaves its rows in the WAL, as Codex does
  ASSERT_TRUE(std::filesystem::exists(dbPath() + "-wal"));

  // Taken after the writer has closed, so any later difference comes from the reader.
  const std::string mainBefore = fileBytes(dbPath());
  const std::string walBefore = fileBytes(dbPath() + "-wal");
  EXPECT_EQ(listIDs(), (std::vector<std::string>{"w1", "w2"}));
  EXPECT_EQ(fileBytes(dbPath()), mainBefore);
  EXPECT_EQ(fileBytes(dbPath() + "-wal"), walBefore);

  auto reader = SqliteReader::Open(dbPath(), util::Background());
  ASSERT_TRUE(reader);
  // Two separate proofs: SQLite itself reports the main database as read-only, and an actual
  // delete is refused.
  EXPECT_EQ(sqlite3_db_readonly((*reader)->Handle(), "main"), 1);
  EXPECT_NE(sqlite3_exec((*reader)->Handle(), "delete from threads", nullptr, nullptr, nullptr), SQLITE_OK);
  reader->reset();
  EXPECT_EQ(listIDs().size(), 2u);

  // The hook runs between finding the file and opening it. The WAL and shared-memory files go too,
  // so the directory is empty and anything in it afterwards was created by the open.
  env.BeforeOpen = [&] {
    std::filesystem::remove(dbPath());
    std::filesystem::remove(dbPath() + "-wal");
    std::filesystem::remove(dbPath() + "-shm");
  };
  auto gone = ListNativeThreads(util::Background(), "", env);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Message().starts_with("open codex sqlite failed: ")) << gone.error().Message();
  EXPECT_TRUE(std::filesystem::is_empty(home.path() + "/.codex"));
  // The database is already gone when this lookup starts, so it may stop at the missing file or at
  // the open. Either message will do, as long as no file appears.
  auto goneLookup = FindNativeThread(util::Background(), "w1", env);
  ASSERT_FALSE(goneLookup);
  EXPECT_TRUE(goneLookup.error().Message().starts_with("codex thread not found") ||
              goneLookup.error().Message().starts_with("open codex sqlite failed: "));
  EXPECT_TRUE(std::filesystem::is_empty(home.path() + "/.codex"));
}

// A cancelled context interrupts the running statement; the error is the context's.
TEST_F(CodexHomeTest, CancelledContextInterruptsTheList) {
  {
    Database db(dbPath(), Variant::Loose);
    // One transaction around all inserts; otherwise each of the 200000 rows would be committed on
    // its own, which is far slower.
    check(sqlite3_exec(db.db(), "begin", nullptr, nullptr, nullptr), db.db());
    for (int i = 0; i < 200000; i++) {
      // 7919 shares no factor with 200000, so each update time from 0 to 199999 occurs exactly
      // once and in scattered order (0, 7919, 15838, ...), which gives the newest-first ordering
      // real work. The largest product, 1583792081, still fits a 32-bit int.
      db.Insert(Row{.id = "t" + std::to_string(i), .updated = (i * 7919) % 200000});
    }
    check(sqlite3_exec(db.db(), "commit", nullptr, nullptr, nullptr), db.db());
  }
  auto [ctx, cancel] = util::WithCancel(util::Background());
  std::thread canceller;
  // Starting the thread from the hook lets the 20 ms run from just before the open, not from the
  // start of the test. The thread gets its own copy of cancel.
  env.BeforeOpen = [&, cancel = cancel] {
    canceller = std::thread([cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      cancel();
    });
  };
  auto got = ListNativeThreads(ctx, "", env);
  // Relies on the hook having run, since joining a thread that was never started throws. It comes
  // before the assertions because an early return with a joinable thread would end the program.
  canceller.join();
  ASSERT_FALSE(got) << "the list of 200000 rows ended before the cancellation";
  EXPECT_TRUE(got.error().Is(util::kErrContextCanceled)) << got.error().Message();
  const std::string msg = got.error().Message();
  // Which text appears depends on how far the list had come when the cancellation struck, so both
  // are accepted.
  EXPECT_TRUE(msg == "query codex threads failed: context canceled" ||
              msg == "iterate codex threads: context canceled")
      << msg;

  auto [done, cancelDone] = util::WithCancel(util::Background());
  cancelDone();
  // Left in place, the hook could start another thread that nothing joins.
  env.BeforeOpen = nullptr;
  auto lookup = FindNativeThread(done, "t1", env);
  ASSERT_FALSE(lookup);
  EXPECT_TRUE(lookup.error().Is(util::kErrContextCanceled)) << lookup.error().Message();

  // Cancelled after the statement was prepared and before its first step, while SQLite's
  // interrupt finds no running statement to stop: the step still ends with the context's error.
  auto [early, cancelEarly] = util::WithCancel(util::Background());
  auto reader = SqliteReader::Open(dbPath(), early);
  ASSERT_TRUE(reader) << reader.error().Message();
  auto stmt = (*reader)->Prepare("select id from threads");
  ASSERT_TRUE(stmt) << stmt.error().Message();
  // Called on the test's own thread, so it falls between Prepare and Step every time, with no
  // timing involved.
  cancelEarly();
  auto row = (*stmt)->Step();
  ASSERT_FALSE(row) << "the query ran on after its context was cancelled";
  EXPECT_TRUE(row.error().Is(util::kErrContextCanceled)) << row.error().Message();
}

// One rollout line holding an assistant message. The text is inserted without JSON escaping, so it
// must not contain quotes or backslashes.
std::string agentLine(const std::string& text, const std::string& ts = "2026-01-01T00:00:00Z") {
  return "{\"timestamp\":\"" + ts + "\",\"type\":\"event_msg\",\"payload\":{\"type\":\"agent_message\",\"message\":\"" + text + "\"}}\n";
}

TEST_F(CodexHomeTest, FindFillsFromRolloutAndHistory) {
  // A started task that never finishes: this is what makes the thread "active" and its state
  // THINKING below. Each of the two lines gives one log entry.
  const std::string rollout = home.Write("rollout.jsonl",
                                         "{\"timestamp\":\"2026-01-01T00:00:00Z\",\"type\":\"event_msg\",\"payload\":{\"type\":\"task_started\",\"turn_id\":\"u\"}}\n" +
                                             agentLine("working on it"));
  // The first line is valid and the second is one byte over the limit. The lookup is expected to
  // drop the whole replay, not just the long line.
  const std::string longRollout = home.Write("long.jsonl", agentLine("x") + std::string(kRolloutMaxLine + 1, 'x') + "\n");
  {
    Database db(dbPath(), Variant::Full);
    // Neither the empty title nor a first message that looks like command options is usable, so
    // the title has to come from the history. The spaces around the path must be trimmed before
    // the file is opened.
    db.Insert(Row{.id = "r", .title = "", .rollout = " " + rollout + " ", .first = "--config a"});
    db.Insert(Row{.id = "long", .rollout = longRollout});
  }
  home.Write(".codex/history.jsonl", "{\"session_id\":\"r\",\"ts\":1700000000,\"text\":\"from history\"}\n");
  auto found = FindNativeThread(util::Background(), "codex-thread:r", env);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->Title, "from history");
  EXPECT_EQ(found->LogEntries.size(), 2u);
  EXPECT_EQ(found->ControllerState, "THINKING");
  EXPECT_EQ(found->ClaudeLifecycle, "active");
  ASSERT_EQ(found->HistoryPrompts.size(), 1u);
  EXPECT_EQ(found->RolloutSize, static_cast<int64_t>(std::filesystem::file_size(rollout)));
  EXPECT_FALSE(found->RolloutModTime.IsZero());

  // An unreadable rollout does not fail the lookup: entries and state stay empty, while the size
  // is still filled in because it comes from examining the file, not from parsing it.
  auto tooLong = FindNativeThread(util::Background(), "long", env);
  ASSERT_TRUE(tooLong) << tooLong.error().Message();
  EXPECT_TRUE(tooLong->LogEntries.empty());
  EXPECT_EQ(tooLong->ControllerState, "");
  EXPECT_GT(tooLong->RolloutSize, 0);

  // Unlike an overlong rollout line, an overlong history line fails the lookup, even though the
  // thread's row was found.
  home.Write(".codex/history.jsonl", std::string(kHistoryMaxLine + 1, 'h') + "\n");
  auto badHistory = FindNativeThread(util::Background(), "r", env);
  ASSERT_FALSE(badHistory);
  EXPECT_TRUE(badHistory.error().Message().starts_with("scan codex history failed: line too long"));
  EXPECT_EQ(badHistory.error().Message().find("r:"), std::string::npos);
}

// The three orders of title and preview: the list's summary, the lookup's full hydration and the
// mirror record each take their own.
TEST_F(CodexHomeTest, TitleAndPreviewOrders) {
  struct Case {
    const char* name;
    std::string title, first;
    std::vector<std::string> prompts;
    std::string reply;  // the rollout's last assistant reply; empty for no rollout
    std::string summaryTitle, fullTitle, recordTitle, recordPreview;
  };
  // With title empty, first message "f", prompts p1, p2, "--config x" and reply "r", the summary
  // ignores prompts and gives "f". Full hydration and the record skip the option-like prompt and
  // take p2, the last usable one, while the preview takes the reply "r". The words "session" and
  // "new session" do not count as titles. Hydration leaves " T " as stored; only the record trims
  // it.
  const std::vector<Case> cases = {
      {"a meaningful title wins everywhere", " T ", "f", {"p"}, "r", " T ", " T ", "T", "r"},
      {"history before the timeline for titles, after it for previews", "", "f", {"p1", "p2", "--config x"}, "r",
       "f", "p2", "p2", "r"},
      {"the timeline before the first message", "session", "f", {}, "r", "f", "r", "r", "r"},
      {"the first message last", "", " f ", {}, "", "f", "f", "f", "f"},
      {"nothing meaningful", "new session", "codex --model gpt-5", {"--config a"}, "", "Codex 会话",
       "Codex 会话", "Codex 会话", "Codex 会话"},
  };
  int n = 0;
  for (const auto& c : cases) {
    NativeThread t;
    t.ThreadID = "t";
    t.Title = c.title;
    t.FirstUserMessage = c.first;
    // All prompts carry the same time, so "the last one" here means last in the vector.
    for (const auto& p : c.prompts) t.HistoryPrompts.push_back({p, util::Time::Unix(1)});
    if (!c.reply.empty()) t.RolloutPath = home.Write("r" + std::to_string(n++) + ".jsonl", agentLine(c.reply));

    NativeThread summary = t;
    hydrateNativeThreadSummary(summary);
    EXPECT_EQ(summary.Title, c.summaryTitle) << c.name;

    NativeThread full = t;
    hydrateNativeThread(full);
    EXPECT_EQ(full.Title, c.fullTitle) << c.name;

    NativeThread forRecord = t;  // the record over the raw thread, with its replayed rows
    // A copy of full would bring a Title already filled in, and the record's own order of choice
    // would never be exercised.
    forRecord.LogEntries = full.LogEntries;
    const SessionRecord rec = MirrorRecord(forRecord);
    EXPECT_EQ(rec.Summary.Title, c.recordTitle) << c.name;
    EXPECT_EQ(rec.Summary.LastPreview, c.recordPreview) << c.name;
  }
}

TEST(MirrorRecord, FieldsOfAListedAndAFoundThread) {
  NativeThread t;
  t.ThreadID = "abc";
  t.CWD = "/w";
  t.Model = "gpt-5.5";
  // The 5 nanoseconds must not show in the entry's timestamp, which is written to the whole
  // second.
  t.HistoryPrompts = {{"first prompt", util::Time::Unix(1700000000, 5)}};
  SessionRecord rec = MirrorRecord(t);
  EXPECT_EQ(rec.Summary.ID, "codex-thread:abc");
  EXPECT_EQ(rec.Summary.Source, "codex-native");
  EXPECT_TRUE(rec.Summary.External);
  EXPECT_EQ(rec.Summary.EntryCount, 1);
  ASSERT_EQ(rec.Projection.LogEntries.size(), 1u);
  EXPECT_EQ(rec.Projection.LogEntries[0].Timestamp, "2023-11-14T22:13:20Z");
  // Both stream keys are present even when there is no terminal output.
  EXPECT_EQ(rec.Projection.RawTerminalByStream,
            (std::map<std::string, util::SharedText>{{"stderr", ""}, {"stdout", ""}}));
  // A thread with neither state nor lifecycle, as a list returns it, is shown as idle and
  // resumable.
  EXPECT_EQ(rec.Projection.Controller.State, "IDLE");
  EXPECT_EQ(rec.Projection.Controller.ClaudeLifecycle, "resumable");
  EXPECT_EQ(rec.Projection.Controller.SessionID, "codex-thread:abc");
  EXPECT_EQ(rec.Projection.Controller.ActiveMeta.Model, "gpt-5.5");
  EXPECT_EQ(rec.Projection.Controller.ActiveMeta.Source, "");
  // Resuming uses Codex's bare id, whereas the summary and the controller carry the prefixed
  // mirror id.
  EXPECT_EQ(rec.Summary.Runtime.ResumeSessionID, "abc");
  EXPECT_EQ(rec.Summary.Runtime.Source, "codex-native");
  EXPECT_EQ(rec.Summary.Runtime.SourcePath, "");
  EXPECT_EQ(rec.Summary.Runtime.SourceSize, 0);
  EXPECT_EQ(rec.Summary.Runtime.SourceModUnixNS, 0);
  EXPECT_EQ(rec.Projection.Runtime, rec.Summary.Runtime);
  EXPECT_TRUE(rec.ClientActions.empty());

  t.ClaudeLifecycle = " waiting_input ";
  EXPECT_EQ(MirrorRecord(t).Projection.Controller.State, "WAIT_INPUT");
  // The lifecycle still says waiting_input; an explicit controller state takes precedence over the
  // one derived from it.
  t.ControllerState = "THINKING";
  EXPECT_EQ(MirrorRecord(t).Projection.Controller.State, "THINKING");
  // With no prompts and no replayed rows the record stays empty, with no placeholder entry.
  NativeThread listed;
  listed.ThreadID = "x";
  EXPECT_TRUE(MirrorRecord(listed).Projection.LogEntries.empty());
  EXPECT_EQ(MirrorRecord(listed).Summary.EntryCount, 0);
}

// A fingerprint is taken only from a file that could be examined; otherwise its time stays 0, so
// a record of a thread whose rollout was never read can never pass for current.
TEST_F(CodexHomeTest, FingerprintOfTheRollout) {
  const std::string path = home.Write("roll.jsonl", agentLine("hi"));
  NativeThread t;
  // The padding is trimmed both when the file is examined and when the path is copied into the
  // record.
  t.RolloutPath = " " + path + " ";
  withRolloutFileFingerprint(t);
  EXPECT_EQ(t.RolloutSize, static_cast<int64_t>(std::filesystem::file_size(path)));
  const SessionRecord rec = MirrorRecord(t);
  EXPECT_GT(rec.Summary.Runtime.SourceModUnixNS, 0);
  EXPECT_EQ(rec.Summary.Runtime.SourcePath, path);

  NativeThread missing;
  missing.RolloutPath = home.File("none.jsonl");
  withRolloutFileFingerprint(missing);
  EXPECT_EQ(missing.RolloutSize, 0);
  EXPECT_TRUE(missing.RolloutModTime.IsZero());
  const SessionRecord stale = MirrorRecord(missing);
  // An unset time is not 1970-01-01 in this code, so the record has to map it to 0 explicitly
  // instead of converting it to nanoseconds. The summary's runtime and the controller's meta must
  // agree on that.
  EXPECT_EQ(stale.Summary.Runtime.SourceModUnixNS, 0);
  EXPECT_EQ(stale.Projection.Controller.ActiveMeta.SourceModUnixNS, 0);
}

}  // namespace
}  // namespace quarvel::data::codexsync
