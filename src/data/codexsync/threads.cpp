/*
 * Reads the threads in Codex's SQLite database and turns them into session records. The list
 * functions load the unarchived rows, split them by visibility and working directory, and settle
 * titles from the row alone. FindNativeThread fetches one row, then adds the prompt history and
 * the replayed rollout, and MirrorRecord builds the session record from a thread. Databases that
 * lack some columns are handled by retrying with a narrower query. A missing database gives an
 * empty list but makes a lookup fail.
 */
#include "data/codexsync/threads.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "data/codexsync/sqlite_reader.h"
#include "platform/fs.h"
#include "util/text.h"

namespace quarvel::data::codexsync {
namespace {

using util::TrimSpace;
namespace fs = std::filesystem;

#ifdef _WIN32
constexpr char kSep = '\\';
#else
constexpr char kSep = '/';
#endif

// The eleven result columns; the variants put '' for the columns a database lacks.
constexpr std::string_view kSelectHead =
    "select id, cwd, title, coalesce(model,''), coalesce(source,''), "
    "coalesce(model_provider,''), created_at, updated_at, coalesce(first_user_message,''), ";
// Each variant supplies the last two columns in the same order, rollout path then thread source,
// so scanNativeThread can use fixed indexes whichever query succeeded.
constexpr std::string_view kColumnsFull = "coalesce(rollout_path,''), coalesce(thread_source,'')";
constexpr std::string_view kColumnsNoThreadSource = "coalesce(rollout_path,''), ''";
constexpr std::string_view kColumnsNoRolloutPath = "'', ''";
constexpr std::string_view kListTail = " from threads where archived = 0 order by updated_at desc";
constexpr std::string_view kByIDTail = " from threads where archived = 0 and id = ? limit 1";

// Joins the parts without adding spaces: the head ends in ", " and each tail starts with a space.
std::string statement(std::string_view columns, std::string_view tail) {
  std::string sql(kSelectHead);
  sql += columns;
  sql += tail;
  return sql;
}

util::Time nowUTC() {
  return util::Time::FromSystem(std::chrono::system_clock::now());
}

// Decodes the current row of a statement (scanNativeThread).
util::Status scanNativeThread(const SqliteStatement& row, NativeThread& t) {
  QUARVEL_TRY_ASSIGN(t.ThreadID, row.Text(0));
  QUARVEL_TRY_ASSIGN(t.CWD, row.Text(1));
  QUARVEL_TRY_ASSIGN(t.Title, row.Text(2));
  QUARVEL_TRY_ASSIGN(t.Model, row.Text(3));
  QUARVEL_TRY_ASSIGN(t.Source, row.Text(4));
  QUARVEL_TRY_ASSIGN(t.ModelProvider, row.Text(5));
  QUARVEL_TRY_ASSIGN(int64_t created, row.Int(6));
  QUARVEL_TRY_ASSIGN(int64_t updated, row.Int(7));
  QUARVEL_TRY_ASSIGN(t.FirstUserMessage, row.Text(8));
  QUARVEL_TRY_ASSIGN(t.RolloutPath, row.Text(9));
  QUARVEL_TRY_ASSIGN(t.ThreadSource, row.Text(10));
  t.CreatedAt = util::Time::Unix(created);
  t.UpdatedAt = util::Time::Unix(updated);
  return util::Ok();
}

// A statement prepared and stepped to its first row. Missing columns show here, at prepare or
// at the first step.
struct started {
  std::unique_ptr<SqliteStatement> stmt;
  bool hasRow = false;
};

// A null id means that the query has no parameter; otherwise the id is bound before the first
// step. The statement in the result refers to db and has to be destroyed before it.
util::Result<started> start(SqliteReader& db, const std::string& sql, const std::string* id) {
  started s;
  QUARVEL_TRY_ASSIGN(s.stmt, db.Prepare(sql));
  if (id) QUARVEL_TRY(s.stmt->BindText(1, *id));
  QUARVEL_TRY_ASSIGN(s.hasRow, s.stmt->Step());
  return s;
}

// The fallback chain over the three column variants.
util::Result<started> startWithFallbacks(SqliteReader& db, std::string_view tail,
                                         const std::string* id) {
  auto s = start(db, statement(kColumnsFull, tail), id);
  // Without thread_source alone, the second query succeeds. Without rollout_path, whether the
  // first or the second query reports it, the last variant runs, which reads neither column.
  // Another kind of error, such as a cancellation, matches neither test and is returned at once.
  if (!s && isMissingColumn(s.error(), "thread_source")) {
    s = start(db, statement(kColumnsNoThreadSource, tail), id);
  }
  if (!s && isMissingColumn(s.error(), "rollout_path")) {
    s = start(db, statement(kColumnsNoRolloutPath, tail), id);
  }
  return s;
}

struct databaseFile {
  std::string path;
  bool exists = false;
};

// Tells a database that is absent, which is a normal result, from one that could not be examined,
// which is an error.
util::Result<databaseFile> examineDatabase(const std::string& path) {
  auto info = platform::OsFS().Stat(path);
  if (!info) {
    if (util::IsNotExist(info.error())) return databaseFile{path, false};
    return util::Fail(util::Wrap("stat codex sqlite failed", info.error()));
  }
  return databaseFile{path, true};
}

util::Result<std::unique_ptr<SqliteReader>> openDatabase(const std::string& path,
                                                         const util::ContextPtr& ctx,
                                                         const Environment& env) {
  // The hook, when set, runs after the existence check and right before the open. A file that
  // disappears in between makes the open fail, since a read-only open does not create it.
  if (env.BeforeOpen) env.BeforeOpen();
  auto db = SqliteReader::Open(path, ctx);
  if (!db) return util::Fail(util::Wrap("open codex sqlite failed", db.error()));
  return db;
}

// queryThreads over an open connection.
util::Result<std::vector<NativeThread>> queryThreadRows(SqliteReader& db) {
  auto s = startWithFallbacks(db, kListTail, nullptr);
  if (!s) return util::Fail(util::Wrap("query codex threads failed", s.error()));
  std::vector<NativeThread> rows;
  // The first row was already fetched by start, so the loop decodes before it steps. Stepping
  // first would lose that row.
  bool hasRow = s->hasRow;
  while (hasRow) {
    NativeThread t;
    if (auto st = scanNativeThread(*s->stmt, t); !st) {
      return util::Fail(util::Wrap("scan codex thread row", st.error()));
    }
    rows.push_back(std::move(t));
    auto next = s->stmt->Step();
    if (!next) return util::Fail(util::Wrap("iterate codex threads", next.error()));
    hasRow = *next;
  }
  return rows;
}

util::Result<NativeThread> queryThreadByID(SqliteReader& db, const std::string& threadID) {
  auto s = startWithFallbacks(db, kByIDTail, &threadID);
  if (!s) return util::Fail(util::Wrap("query codex thread failed", s.error()));
  // The query itself succeeded here; no unarchived row has this id, so an archived thread is
  // reported as not found too.
  if (!s->hasRow) return util::Fail(fmt::format("codex thread not found: {}", threadID));
  NativeThread t;
  if (auto st = scanNativeThread(*s->stmt, t); !st) {
    return util::Fail(util::Wrap("query codex thread failed", st.error()));
  }
  return t;
}

// The filter has to have gone through normalizePath already, as only the row's side is normalised
// here. An empty filter lets each row pass; with any other filter, a row without a cwd is left
// out.
bool passesFilter(const NativeThread& t, const std::string& filter) {
  return filter.empty() || normalizePath(t.CWD) == filter;
}

bool meaningful(std::string_view text) {
  return isMeaningfulPromptText(text);
}

// The first meaningful text of the candidates, trimmed; empty when none is.
std::string firstMeaningful(std::initializer_list<std::string_view> candidates) {
  for (std::string_view c : candidates) {
    c = TrimSpace(c);
    if (meaningful(c)) return std::string(c);
  }
  return {};
}

}  // namespace

bool IsMirrorSessionID(std::string_view sessionID) {
  return TrimSpace(sessionID).starts_with(kCodexThreadIDPrefix);
}

// An id without the prefix comes back merely trimmed, so both forms are accepted.
std::string ThreadIDFromMirror(std::string_view sessionID) {
  std::string_view id = TrimSpace(sessionID);
  if (id.starts_with(kCodexThreadIDPrefix)) id.remove_prefix(kCodexThreadIDPrefix.size());
  return std::string(id);
}

// Expects a bare thread id: the prefix is added without a check, and an id that already has it
// would get it twice.
std::string MirrorSessionID(std::string_view threadID) {
  return std::string(kCodexThreadIDPrefix) + std::string(TrimSpace(threadID));
}

bool IsSubagentThread(const NativeThread& thread) {
  return util::EqualFold(TrimSpace(thread.ThreadSource), "subagent");
}

// The source "exec" and subagent threads are hidden first, so "exec" stays hidden even with the
// thread source "user". Otherwise "user" is enough. With an empty thread source, which is also
// what the narrower queries return, only "cli" and "vscode" count: "CLI" with "" is visible, "cli"
// with "other" is not.
bool IsUserVisibleThread(const NativeThread& thread) {
  const std::string source = util::ToLower(TrimSpace(thread.Source));
  if (source == "exec" || IsSubagentThread(thread)) return false;
  const std::string threadSource = util::ToLower(TrimSpace(thread.ThreadSource));
  if (threadSource == "user") return true;
  return threadSource.empty() && (source == "cli" || source == "vscode");
}

util::Result<codexPaths> codexNativePaths(const Environment& env) {
  util::Result<std::string> home =
      env.UserHomeDir ? env.UserHomeDir() : util::Result<std::string>(util::Fail("no home provider"));
  if (!home) return util::Fail(util::Wrap("resolve home dir failed", home.error()));
  const std::string dir = *home + kSep + ".codex" + kSep;
  return codexPaths{dir + "state_5.sqlite", dir + "history.jsonl"};
}

// SQLite reports a missing column under its general error code, so the message text is what tells
// it apart and names the column.
bool isMissingColumn(const util::Error& err, std::string_view name) {
  return err.Message().find(fmt::format("no such column: {}", name)) != std::string::npos;
}

util::Result<std::vector<NativeThread>> loadNativeThreadRows(const util::ContextPtr& ctx,
                                                             const Environment& env) {
  QUARVEL_TRY_ASSIGN(codexPaths paths, codexNativePaths(env));
  QUARVEL_TRY_ASSIGN(databaseFile file, examineDatabase(paths.Database));
  if (!file.exists) return std::vector<NativeThread>{};
  QUARVEL_TRY_ASSIGN(auto db, openDatabase(paths.Database, ctx, env));
  return queryThreadRows(*db);
}

// Makes two spellings of one directory compare equal. An existing path is resolved through its
// symlinks; one that does not exist is made absolute and cleaned by its text alone, so on POSIX
// "/x/a/../b/" becomes "/x/b". Relative paths depend on the process's current directory. Blank
// input gives an empty string, which passesFilter reads as no filter.
std::string normalizePath(std::string_view raw) {
  std::string_view trimmed = TrimSpace(raw);
  if (trimmed.empty()) return {};
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(std::string(trimmed)), ec);
  if (ec) p = fs::path(std::string(trimmed));
  fs::path resolved = fs::canonical(p, ec);
  if (!ec && !resolved.empty()) p = resolved;
  std::string out = p.lexically_normal().string();
  // The size test keeps the root "/" from being cut down to an empty string.
  while (out.size() > 1 && (out.back() == '/' || out.back() == fs::path::preferred_separator)) {
    out.pop_back();
  }
  if (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

util::Result<std::vector<NativeThread>> ListNativeThreads(const util::ContextPtr& ctx,
                                                          std::string_view cwdFilter,
                                                          const Environment& env) {
  QUARVEL_TRY_ASSIGN(std::vector<NativeThread> rows, loadNativeThreadRows(ctx, env));
  const std::string filter = normalizePath(cwdFilter);
  std::vector<NativeThread> kept;
  for (auto& t : rows) {
    if (!IsUserVisibleThread(t) || !passesFilter(t, filter)) continue;
    // Only rows that are kept get here, which saves a file stat for each row filtered out.
    hydrateNativeThreadSummary(t);
    kept.push_back(std::move(t));
  }
  // Newest first. std::sort is not stable, so threads with equal update times may come in either
  // order.
  std::sort(kept.begin(), kept.end(),
            [](const NativeThread& a, const NativeThread& b) { return a.UpdatedAt.After(b.UpdatedAt); });
  return kept;
}

// The counterpart of ListNativeThreads: with the same filter, it gives the ids of the rows that
// function leaves out for visibility. The set drops duplicates, and blank ids are skipped.
util::Result<std::set<std::string>> ListNativeHiddenThreadIDs(const util::ContextPtr& ctx,
                                                              std::string_view cwdFilter,
                                                              const Environment& env) {
  QUARVEL_TRY_ASSIGN(std::vector<NativeThread> rows, loadNativeThreadRows(ctx, env));
  const std::string filter = normalizePath(cwdFilter);
  std::set<std::string> hidden;
  for (const auto& t : rows) {
    if (IsUserVisibleThread(t) || !passesFilter(t, filter)) continue;
    std::string id(TrimSpace(t.ThreadID));
    if (!id.empty()) hidden.insert(std::move(id));
  }
  return hidden;
}

util::Result<NativeThread> FindNativeThread(const util::ContextPtr& ctx, std::string_view sessionID,
                                            const Environment& env) {
  std::string threadID(TrimSpace(sessionID));
  if (IsMirrorSessionID(threadID)) threadID = ThreadIDFromMirror(threadID);
  if (threadID.empty()) return util::Fail("empty codex thread id");
  QUARVEL_TRY_ASSIGN(codexPaths paths, codexNativePaths(env));
  QUARVEL_TRY_ASSIGN(databaseFile file, examineDatabase(paths.Database));
  if (!file.exists) return util::Fail(fmt::format("codex thread not found: {}", threadID));
  NativeThread thread;
  {
    QUARVEL_TRY_ASSIGN(auto db, openDatabase(paths.Database, ctx, env));
    QUARVEL_TRY_ASSIGN(thread, queryThreadByID(*db, threadID));
  }
  withRolloutFileFingerprint(thread);
  QUARVEL_TRY_ASSIGN(thread.HistoryPrompts, loadHistoryForSession(paths.History, threadID));
  hydrateNativeThread(thread);
  return thread;
}

// A blank path or a failed stat is no error: size and time keep their earlier values, and a zero
// time marks a rollout that was not examined.
void withRolloutFileFingerprint(NativeThread& thread) {
  const std::string path(TrimSpace(thread.RolloutPath));
  if (path.empty()) return;
  auto info = platform::OsFS().Stat(path);
  if (!info) return;
  thread.RolloutSize = info->Size;
  thread.RolloutModTime = util::Time::UnixNano(info->ModUnixNS);
}

// The light form used for lists: it stats the rollout but does not read it, so the title can come
// only from the row's own title, its first user message or the fallback.
void hydrateNativeThreadSummary(NativeThread& thread) {
  thread.MirrorSessionID = MirrorSessionID(thread.ThreadID);
  withRolloutFileFingerprint(thread);
  if (!meaningful(thread.Title)) {
    thread.Title = TrimSpace(thread.FirstUserMessage);
    if (!meaningful(thread.Title)) thread.Title = kCodexThreadFallbackTitle;
  }
}

void hydrateNativeThread(NativeThread& thread) {
  thread.MirrorSessionID = MirrorSessionID(thread.ThreadID);
  // Taken before the rollout is read. If the file grows during the replay, the fingerprint still
  // describes the earlier state, so the growth shows up as a difference later.
  withRolloutFileFingerprint(thread);
  // When the rollout cannot be loaded, the thread keeps its log and state fields as they were, and
  // the title search below goes on with the other texts.
  if (auto replayed = loadRollout(thread.RolloutPath)) {
    thread.LogEntries = std::move(replayed->LogEntries);
    thread.ControllerState = std::move(replayed->ControllerState);
    thread.ClaudeLifecycle = std::move(replayed->ClaudeLifecycle);
  }
  if (meaningful(thread.Title)) return;
  std::string title = firstMeaningful({latestMeaningfulPrompt(thread.HistoryPrompts),
                                       latestMeaningfulNativeLogText(thread.LogEntries),
                                       thread.FirstUserMessage});
  thread.Title = title.empty() ? std::string(kCodexThreadFallbackTitle) : std::move(title);
}

// An unlisted value, including "resumable" and an empty one, maps to IDLE.
std::string controllerStateFromLifecycle(std::string_view lifecycle) {
  lifecycle = TrimSpace(lifecycle);
  if (lifecycle == "active" || lifecycle == "starting") return "THINKING";
  if (lifecycle == "waiting_input") return "WAIT_INPUT";
  return "IDLE";
}

util::Time nonZeroTime(std::initializer_list<util::Time> times) {
  for (const util::Time& t : times) {
    if (!t.IsZero()) return t;
  }
  return {};
}

SessionRecord MirrorRecord(const NativeThread& thread) {
  const std::string prompt = latestMeaningfulPrompt(thread.HistoryPrompts);
  const std::string logText = latestMeaningfulNativeLogText(thread.LogEntries);
  // Title and preview rank the same texts differently: the title prefers the thread's own title,
  // the preview the latest log text. With the title "Fix build" and the log text "Done", the
  // record shows "Fix build" over "Done". Without any meaningful text, both become the fallback
  // title.
  std::string title = firstMeaningful({thread.Title, prompt, logText, thread.FirstUserMessage});
  if (title.empty()) title = kCodexThreadFallbackTitle;
  std::string preview = firstMeaningful({logText, prompt, thread.FirstUserMessage});
  if (preview.empty()) preview = title;

  // A thread without a replayed log still gets entries, built from its prompt history.
  std::vector<SnapshotLogEntry> rows =
      thread.LogEntries.empty() ? buildPromptLogEntries(thread.HistoryPrompts) : thread.LogEntries;

  std::string lifecycle(TrimSpace(thread.ClaudeLifecycle));
  if (lifecycle.empty()) lifecycle = "resumable";
  // A state from the replay wins over one derived from the lifecycle. A thread with neither has
  // the lifecycle "resumable" by now and so the state IDLE.
  const std::string state = thread.ControllerState.empty()
                                ? controllerStateFromLifecycle(lifecycle)
                                : thread.ControllerState;

  const std::string sourcePath(TrimSpace(thread.RolloutPath));
  // A rollout that was never examined has the zero time: its fingerprint time is 0, never a
  // value the freshness test could take for a real file's.
  const int64_t modNs = thread.RolloutModTime.IsZero() ? 0 : thread.RolloutModTime.UnixNanos();
  // Counted before rows is moved into the record below; afterwards the size would no longer be
  // reliable.
  const auto entryCount = static_cast<int64_t>(rows.size());
  const std::string mirrorID = MirrorSessionID(thread.ThreadID);

  SessionRuntime runtime;
  runtime.ResumeSessionID = thread.ThreadID;
  runtime.Command = "codex";
  runtime.Engine = "codex";
  runtime.CWD = thread.CWD;
  runtime.ClaudeLifecycle = lifecycle;
  runtime.Source = kSourceCodexNative;
  runtime.SourcePath = sourcePath;
  // The path, size, time and entry count are repeated in the controller's ActiveMeta below. Both
  // copies use the same values and have to stay in step.
  runtime.SourceSize = thread.RolloutSize;
  runtime.SourceModUnixNS = modNs;
  runtime.SourceEntryCount = entryCount;

  ControllerSnapshot controller;
  controller.SessionID = mirrorID;
  controller.State = state;
  controller.CurrentCommand = "codex";
  controller.ResumeSession = thread.ThreadID;
  controller.ClaudeLifecycle = lifecycle;
  controller.ActiveMeta.Command = "codex";
  controller.ActiveMeta.Engine = "codex";
  controller.ActiveMeta.ResumeSessionID = thread.ThreadID;
  controller.ActiveMeta.Model = thread.Model;
  controller.ActiveMeta.CWD = thread.CWD;
  controller.ActiveMeta.ClaudeLifecycle = lifecycle;
  controller.ActiveMeta.SourcePath = sourcePath;
  controller.ActiveMeta.SourceSize = thread.RolloutSize;
  controller.ActiveMeta.SourceModUnixNS = modNs;
  controller.ActiveMeta.SourceEntryCount = entryCount;

  SessionRecord record;
  record.Projection.LogEntries = std::move(rows);
  record.Projection.RawTerminalByStream = {{"stdout", ""}, {"stderr", ""}};
  record.Projection.Controller = std::move(controller);
  // Copied here because the summary needs it as well; the last use below moves it.
  record.Projection.Runtime = runtime;

  const util::Time now = nowUTC().UTC();
  SessionSummary& s = record.Summary;
  s.ID = mirrorID;
  s.Title = std::move(title);
  // Each time falls back to the other before the current time. With no creation time and an update
  // time of 1772000100, both become 1772000100. With neither, both get the same now, as the clock
  // is read once.
  s.CreatedAt = nonZeroTime({thread.CreatedAt, thread.UpdatedAt, now});
  s.UpdatedAt = nonZeroTime({thread.UpdatedAt, thread.CreatedAt, now});
  s.LastPreview = std::move(preview);
  s.EntryCount = entryCount;
  s.Runtime = std::move(runtime);
  s.Source = kSourceCodexNative;
  s.External = true;
  return record;
}

}  // namespace quarvel::data::codexsync
