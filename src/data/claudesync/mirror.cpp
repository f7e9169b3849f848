/*
 * Finds Claude Code's transcript files and turns them into session records. A listing chooses the
 * project folders; each folder's files are grouped by session id, the newest file of a group is
 * parsed, and the group supplies the file list and times. Parsing either keeps the rows or only
 * counts them, and a lookup uses the counting form to find its session before reading that one in
 * full. MirrorRecord then builds the record from the result. Files, home directory and clock come
 * from Env; the state kept between calls is a row buffer per thread.
 */
#include "data/claudesync/mirror.h"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>

#include "data/claudesync/transcript_line.h"
#include "platform/fs.h"
#include "platform/line_reader.h"
#include "platform/path_style.h"
#include "util/text.h"

namespace quarvel::data::claudesync {

namespace {

using util::TrimSpace;

constexpr std::string_view kUserRowLabel = "\xE5\x8E\x86\xE5\x8F\xB2\xE8\xBE\x93\xE5\x85\xA5";  // 历史输入
constexpr std::string_view kFallbackTitle = "Claude \xE4\xBC\x9A\xE8\xAF\x9D";  // Claude 会话
constexpr std::string_view kJSONLSuffix = ".jsonl";

// The most rows the warm row buffer keeps between transcripts (about 4 MB).
constexpr size_t kKeptRowBuffer = 4096;

// Ends a line loop early without counting as a failure.
const util::ErrorKind kStopReading{"stop reading"};

// The sort is stable, so sessions with equal times keep the order in which they were found.
void sortNewestFirst(std::vector<NativeSession>& sessions) {
  std::stable_sort(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) {
    return b.UpdatedAt.Before(a.UpdatedAt);
  });
}

// Adds the sessions whose id was not kept before.
void keepFirst(std::vector<NativeSession>& out, std::set<std::string>& seen,
               std::vector<NativeSession> found) {
  // The set lives in the caller and spans several folders, so when two folders hold the same id,
  // the folder scanned first wins, even if the other one is newer.
  for (auto& s : found)
    if (seen.insert(s.SessionID).second) out.push_back(std::move(s));
}

// Goes through UTF-8 explicitly, as toPath does in the other direction: on Windows a path built
// from plain char text would be read in the system code page. The copy is needed because u8string
// holds char8_t.
std::string pathString(const std::filesystem::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

std::filesystem::path toPath(std::string_view s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

}  // namespace

// Gives the spellings under which a working directory may have been recorded. The folder name is
// derived from the path's text, so a link and its target lead to different folders. If /tmp links
// to /private/tmp, the filter "/tmp/x" yields "/tmp/x" and "/private/tmp/x", in that order. A
// blank filter yields an empty list, which listSessions takes to mean all folders.
std::vector<std::string> candidateProjectCWDs(std::string_view filter) {
  std::string_view trimmed = TrimSpace(filter);
  if (trimmed.empty()) return {};
  std::vector<std::string> offered{std::string(trimmed)};
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(toPath(trimmed), ec);
  if (!ec) {
    offered.push_back(pathString(abs));
    std::error_code ec2;
    // canonical fails for a path that does not exist. That only leaves out the resolved spelling,
    // so sessions of a deleted directory can still be found by its text.
    auto real = std::filesystem::canonical(abs, ec2);
    if (!ec2) offered.push_back(pathString(real));
  }
  std::error_code ec3;
  auto realFilter = std::filesystem::canonical(toPath(trimmed), ec3);
  if (!ec3) offered.push_back(pathString(realFilter));

  const auto style = platform::HostPathStyle();
  std::vector<std::string> out;
  for (const std::string& p : offered) {
    std::string_view t = TrimSpace(p);
    if (t.empty()) continue;
    std::string cleaned = platform::CleanPath(style, t);
    // A trailing backslash would become one more "-" in the encoded name and so point to another
    // folder.
    if (!cleaned.empty() && cleaned.back() == '\\') cleaned.pop_back();
    if (util::TrimSpace(cleaned).empty()) continue;
    // Duplicates are looked for after cleaning, because the typed, absolute and resolved forms are
    // often the same path.
    if (std::find(out.begin(), out.end(), cleaned) != out.end()) continue;
    out.push_back(std::move(cleaned));
  }
  return out;
}

// Reads only as far as the first line with a non-blank session id. An empty result means that the
// file could not be read or names no id; scanFolder then falls back to the file name.
std::string readFirstSessionID(const std::string& path, const Env& env) {
  auto f = env.Files().Open(path, platform::OpenMode::kRead);
  if (!f) return {};
  std::string id;
  auto st = platform::ForEachLine(**f, {kLineReadBuffer, kFirstIDMaxLine},
                                  [&](std::string_view line) -> util::Status {
                                    withTranscriptLine(line, false, [&](const transcriptLineView& l) {
                                      id = std::string(TrimSpace(l.SessionID));
                                    });
                                    if (id.empty()) return util::Ok();
                                    return util::Fail(kStopReading);
                                  });
  (void)(*f)->Close();
  // Stopping early arrives here as an error, so it has to be told apart from a real read failure.
  if (!st && !st.error().Is(kStopReading)) return {};
  return id;
}

// Tells a real prompt from a placeholder. "New Session" and "command finished ok" are rejected,
// while "session notes" is accepted, because the shorter words count only when they are the whole
// text.
bool isMeaningfulPromptText(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty()) return false;
  // The words below are at most 17 bytes and every character lowers to at least one byte, so
  // only the first 18 characters can decide; a long prompt is not lowered whole.
  constexpr size_t kDecidingRunes = 18;
  size_t head = 0;
  for (size_t n = 0; n < kDecidingRunes && head < t.size(); ++n) {
    const size_t len = util::ValidRuneLength(t, head);
    // A byte that starts no valid character counts as one, so the loop always moves forward.
    head += len == 0 ? 1 : len;
  }
  const std::string lower = util::ToLower(t.substr(0, head));
  if (head == t.size() && (lower == "session" || lower == "new session" ||
                           lower == "command started" || lower == "command finished"))
    return false;
  return !util::HasPrefix(lower, "command finished ");
}

// Blank text becomes the current time, and text that does not parse is returned trimmed rather
// than dropped. "2026-03-01T10:00:00.123Z" becomes "2026-03-01T10:00:00Z"; a time with an offset
// takes the slower way through UTC.
std::string normalizeJSONLTimestamp(std::string_view value, const Env& env) {
  std::string_view t = TrimSpace(value);
  if (t.empty()) return env.Now().UTC().FormatRFC3339();
  auto parsed = util::Time::ParseRFC3339(t);
  if (!parsed) return std::string(t);
  // Claude Code writes its times in UTC ("...T10:00:00.123Z"): once the text parses, its normal
  // form is its first 19 characters and "Z", with no need to format the time again.
  constexpr size_t kSeconds = 19;  // YYYY-MM-DDTHH:MM:SS
  if (t[10] == 'T' && t.back() == 'Z') {
    std::string out;
    out.reserve(kSeconds + 1);
    out.append(t.substr(0, kSeconds));
    out.push_back('Z');
    return out;
  }
  return parsed->UTC().FormatRFC3339();
}

// The order of the arguments is the order of preference; the current time is used when all of them
// are zero.
util::Time nonZeroTime(std::initializer_list<util::Time> times, const Env& env) {
  for (const util::Time& t : times)
    if (!t.IsZero()) return t;
  return env.Now().UTC();
}

namespace {

// Reads one transcript. Without rows only their number is kept, with the texts the mirror's
// title and preview come from: a listing of sessions needs no more.
util::Result<NativeSession> parseTranscript(const std::string& path,
                                            const std::string& fallbackSessionID, const Env& env,
                                            bool withRows) {
  auto f = env.Files().Open(path, platform::OpenMode::kRead);
  if (!f) return util::Fail(util::Wrap("open claude jsonl failed", f.error()));
  NativeSession s;
  // With a fallback given, the ids inside the file are ignored. scanFolder relies on this: the
  // session keeps the id its group was formed under.
  s.SessionID = fallbackSessionID;
  // Rows are gathered in a buffer this thread keeps warm and then moved into a timeline of
  // their exact number: a growing timeline would move every row several times through memory
  // it touches for the first time, which costs more than parsing the lines.
  thread_local std::vector<SnapshotLogEntry> rows;
  // The buffer outlives the call, so it must be empty before the first row is added.
  rows.clear();
  // Holds an index and not a pointer, since adding rows can move the buffer. SIZE_MAX means that
  // no assistant row has been seen.
  size_t lastAssistant = SIZE_MAX;
  // Each line is read in place: its keys are views into the parsed line, and only a row's own
  // strings are allocated.
  auto onLine = [&](const transcriptLineView& line) {
    if (s.SessionID.empty()) {
      if (std::string_view sid = TrimSpace(line.SessionID); !sid.empty()) s.SessionID = sid;
    }
    if (s.CWD.empty()) {
      if (std::string_view cwd = TrimSpace(line.CWD); !cwd.empty()) s.CWD = cwd;
    }
    std::string_view type = TrimSpace(line.Type);
    const bool user = type == "user";
    // User lines must hold a meaningful prompt; other lines are kept only if they are assistant
    // lines with text. A line dropped here is not counted either, so RowCount agrees with the
    // number of rows a full read would give.
    if (user ? !isMeaningfulPromptText(line.Text) : type != "assistant" || line.Text.empty())
      return;
    ++s.RowCount;
    if (user) {
      if (s.FirstUserMessage.empty()) s.FirstUserMessage = line.Text;
      if (s.Title.empty()) s.Title = line.Text;
    } else if (!withRows) {
      // Without rows there is nothing to look back at, so the text is copied at each assistant
      // line and the last one stays. With rows, one copy after the loop is enough.
      s.LastAssistantText = line.Text;
    }
    if (!withRows) return;
    SnapshotLogEntry& row = rows.emplace_back();
    row.Message = line.Text;
    row.Text = line.Text;
    row.Timestamp = normalizeJSONLTimestamp(line.Timestamp, env);
    if (user) {
      row.Kind = "user";
      row.Label = std::string(kUserRowLabel);
    } else {
      row.Kind = "markdown";
      lastAssistant = rows.size() - 1;
    }
  };
  auto st = platform::ForEachLine(**f, {kLineReadBuffer, kParseMaxLine},
                                  [&](std::string_view raw) -> util::Status {
                                    withTranscriptLine(raw, true, onLine);
                                    return util::Ok();
                                  });
  (void)(*f)->Close();
  // A read error discards the rows gathered so far: the caller gets either the whole transcript or
  // an error. Clearing also frees their strings, which the thread's buffer would otherwise hold on
  // to.
  if (!st) {
    rows.clear();
    return util::Fail(util::Wrap("scan claude jsonl failed", st.error()));
  }
  if (lastAssistant != SIZE_MAX) s.LastAssistantText = rows[lastAssistant].Text.str();
  // The reserve gives the timeline its exact size before the rows are moved over. The clear after
  // the move empties the buffer but keeps its capacity for the next transcript.
  s.LogEntries.reserve(rows.size());
  std::move(rows.begin(), rows.end(), std::back_inserter(s.LogEntries));
  rows.clear();
  // A very long transcript does not leave its buffer behind for the thread's lifetime.
  if (rows.capacity() > kKeptRowBuffer) std::vector<SnapshotLogEntry>().swap(rows);
  return s;
}

// A session's files grouped by id, newest first, with the parse of its newest file: completes
// the session from the group.
void completeFromGroup(NativeSession& s, const std::vector<fileMeta>& files, const std::string& sid,
                       const std::string& fallbackCWD) {
  if (TrimSpace(s.CWD).empty()) s.CWD = fallbackCWD;
  s.JSONLFiles.clear();
  for (const auto& f : files) s.JSONLFiles.push_back(f.path);
  // Relies on the files being sorted newest first and on the group not being empty. Both values
  // are file modification times: with files changed at 10:00 and 12:00 the session is created at
  // 10:00 and updated at 12:00, and with a single file the two are equal.
  s.UpdatedAt = files.front().mtime;
  s.CreatedAt = files.back().mtime;
  s.MirrorSessionID = std::string(kMirrorPrefix) + util::TrimSpaceCopy(sid);
}

util::Result<std::vector<NativeSession>> scanFolder(const util::ContextPtr& ctx,
                                                    const std::string& dir,
                                                    const std::string& fallbackCWD, const Env& env,
                                                    bool withRows) {
  auto& fs = env.Files();
  auto entries = fs.ReadDir(dir);
  if (!entries) {
    // A folder that does not exist counts as having no sessions; other read errors are passed on.
    if (util::IsNotExist(entries.error())) return std::vector<NativeSession>{};
    return util::Fail(util::Wrap("read claude session dir failed", entries.error()));
  }
  // Files grouped by session id, the groups in the order their first file was seen.
  std::vector<std::string> order;
  std::map<std::string, std::vector<fileMeta>> groups;
  for (const auto& e : *entries) {
    if (e.IsDir || !util::HasSuffix(e.Name, kJSONLSuffix)) continue;
    const std::string path = platform::JoinPath(dir, e.Name);
    auto info = fs.Stat(path);
    // A file can vanish between the listing and this call, so a failed stat skips that file and
    // not the folder.
    if (!info || info->IsDir) continue;
    std::string sid = readFirstSessionID(path, env);
    // The name without its suffix serves as the id, so "abc.jsonl" gives "abc".
    if (sid.empty()) sid = e.Name.substr(0, e.Name.size() - kJSONLSuffix.size());
    if (TrimSpace(sid).empty()) continue;
    auto [it, fresh] = groups.try_emplace(sid);
    // The map is sorted by id, so the order of discovery is recorded separately; it decides
    // between sessions with equal times.
    if (fresh) order.push_back(sid);
    it->second.push_back({path, util::Time::UnixNano(info->ModUnixNS), sid});
  }
  std::vector<NativeSession> out;
  for (const std::string& sid : order) {
    QUARVEL_TRY(util::ContextErr(ctx));
    auto& files = groups[sid];
    std::stable_sort(files.begin(), files.end(),
                     [](const fileMeta& a, const fileMeta& b) { return b.mtime.Before(a.mtime); });
    // Only the newest file is parsed; the older ones add their paths and times. A group whose
    // newest file fails to parse is left out and the scan goes on.
    auto parsed = parseTranscript(files.front().path, sid, env, withRows);
    if (!parsed) continue;
    completeFromGroup(*parsed, files, sid, fallbackCWD);
    out.push_back(std::move(*parsed));
  }
  sortNewestFirst(out);
  return out;
}

util::Result<std::vector<NativeSession>> listEveryFolder(const util::ContextPtr& ctx,
                                                         const Env& env, bool withRows) {
  QUARVEL_TRY_ASSIGN(auto root, ClaudeProjectsDir(env));
  auto entries = env.Files().ReadDir(root);
  if (!entries) {
    if (util::IsNotExist(entries.error())) return std::vector<NativeSession>{};
    return util::Fail(util::Wrap("read claude projects dir failed", entries.error()));
  }
  std::vector<NativeSession> out;
  std::set<std::string> seen;
  for (const auto& e : *entries) {
    if (!e.IsDir) continue;
    QUARVEL_TRY(util::ContextErr(ctx));
    // An error in one folder ends the whole listing, unlike in FindNativeSession, which goes on to
    // the next folder. The fallback directory is empty because a folder name cannot be turned back
    // into a path.
    QUARVEL_TRY_ASSIGN(auto found,
                       scanFolder(ctx, platform::JoinPath(root, e.Name), "", env, withRows));
    keepFirst(out, seen, std::move(found));
  }
  sortNewestFirst(out);
  return out;
}

util::Result<std::vector<NativeSession>> listSessions(const util::ContextPtr& ctx,
                                                      std::string_view filterCWD, const Env& env,
                                                      bool withRows) {
  const std::vector<std::string> candidates = candidateProjectCWDs(filterCWD);
  if (candidates.empty()) return listEveryFolder(ctx, env, withRows);
  QUARVEL_TRY_ASSIGN(auto root, ClaudeProjectsDir(env));
  std::vector<NativeSession> out;
  std::set<std::string> seen;
  std::set<std::string> visited;
  for (const std::string& cwd : candidates) {
    const std::string folder = EncodeCWDToProjectDir(cwd);
    // Different paths can encode to the same name, as "/a/b" and "/a-b" do, so folders already
    // visited are skipped and not scanned twice.
    if (folder.empty() || !visited.insert(folder).second) continue;
    const std::string dir = platform::JoinPath(root, folder);
    auto info = env.Files().Stat(dir);
    if (!info) {
      // Most spellings of a path need not have a folder, so a missing one only moves on to the
      // next candidate.
      if (util::IsNotExist(info.error())) continue;
      return util::Fail(util::Wrap("stat claude projects dir failed", info.error()));
    }
    if (!info->IsDir) continue;
    QUARVEL_TRY_ASSIGN(auto found, scanFolder(ctx, dir, cwd, env, withRows));
    keepFirst(out, seen, std::move(found));
  }
  sortNewestFirst(out);
  return out;
}

}  // namespace

util::Result<NativeSession> parseSessionFromFile(const std::string& path,
                                                 const std::string& fallbackSessionID,
                                                 const Env& env) {
  return parseTranscript(path, fallbackSessionID, env, true);
}

util::Result<std::vector<NativeSession>> scanDir(const util::ContextPtr& ctx,
                                                 const std::string& dir,
                                                 const std::string& fallbackCWD, const Env& env) {
  return scanFolder(ctx, dir, fallbackCWD, env, true);
}

util::Result<std::vector<NativeSession>> listAllNativeSessions(const util::ContextPtr& ctx,
                                                               const Env& env) {
  return listEveryFolder(ctx, env, true);
}

util::Result<std::vector<NativeSession>> ListNativeSessions(const util::ContextPtr& ctx,
                                                            std::string_view filterCWD,
                                                            const Env& env) {
  return listSessions(ctx, filterCWD, env, true);
}

// Gives the same sessions in the same order as ListNativeSessions, but LogEntries is empty and
// RowCount holds the number of rows.
util::Result<std::vector<NativeSession>> ListNativeSessionSummaries(const util::ContextPtr& ctx,
                                                                    std::string_view filterCWD,
                                                                    const Env& env) {
  return listSessions(ctx, filterCWD, env, false);
}

// Accepts the id with or without the mirror prefix. Folders are searched in the order they are
// listed, and the first one that yields the session ends the search, so the result need not be the
// newest copy if two folders hold the same id.
util::Result<NativeSession> FindNativeSession(const util::ContextPtr& ctx,
                                              std::string_view sessionID, const Env& env) {
  const std::string id = SessionIDFromMirror(sessionID);
  if (id.empty()) return util::Fail("empty claude session id");
  QUARVEL_TRY_ASSIGN(auto root, ClaudeProjectsDir(env));
  auto entries = env.Files().ReadDir(root);
  if (!entries) {
    if (util::IsNotExist(entries.error())) return util::Fail("claude session not found: " + id);
    return util::Fail(util::Wrap("read claude projects dir failed", entries.error()));
  }
  for (const auto& e : *entries) {
    if (!e.IsDir) continue;
    QUARVEL_TRY(util::ContextErr(ctx));
    // The folder's sessions are scanned without their rows; only the match is read whole.
    auto found = scanFolder(ctx, platform::JoinPath(root, e.Name), "", env, false);
    if (!found) {
      // A cancelled scan ends the search; any other failed folder is passed over.
      QUARVEL_TRY(util::ContextErr(ctx));
      continue;
    }
    for (auto& s : *found) {
      if (s.SessionID != id) continue;
      auto whole = parseTranscript(s.JSONLFiles.front(), s.SessionID, env, true);
      // Leaves only the inner loop, so the search continues with the next folder.
      if (!whole || whole->SessionID != id) break;  // changed since the scan: passed over
      // The parse fills in only what the transcript itself holds. The file list, times and mirror
      // id belong to the group and are taken over from the scan.
      whole->CWD = TrimSpace(whole->CWD).empty() ? s.CWD : whole->CWD;
      whole->JSONLFiles = std::move(s.JSONLFiles);
      whole->UpdatedAt = s.UpdatedAt;
      whole->CreatedAt = s.CreatedAt;
      whole->MirrorSessionID = std::move(s.MirrorSessionID);
      return std::move(*whole);
    }
  }
  return util::Fail("claude session not found: " + id);
}

SessionRecord MirrorRecord(const NativeSession& session, const Env& env) {
  // The title falls back from the session's own to the first user message and then to a fixed
  // text, with the placeholder check applied before each step.
  std::string title(TrimSpace(session.Title));
  if (!isMeaningfulPromptText(title)) title = util::TrimSpaceCopy(session.FirstUserMessage);
  if (!isMeaningfulPromptText(title)) title = std::string(kFallbackTitle);
  // The preview is trimmed before it is tested, so an assistant reply of blanks alone gives way to
  // the first user message, and that in turn to the title.
  std::string preview(TrimSpace(session.LastAssistantText));
  if (preview.empty()) preview = util::TrimSpaceCopy(session.FirstUserMessage);
  if (preview.empty()) preview = title;

  SessionRuntime runtime;
  runtime.ResumeSessionID = session.SessionID;
  runtime.Command = "claude";
  runtime.Engine = "claude";
  runtime.CWD = session.CWD;
  runtime.ClaudeLifecycle = "resumable";
  runtime.Source = std::string(kSourceClaudeNative);

  SessionRecord r;
  auto& p = r.Projection;
  p.LogEntries = session.LogEntries;
  p.RawTerminalByStream = {{"stdout", ""}, {"stderr", ""}};
  p.Controller.SessionID = session.MirrorSessionID;
  p.Controller.State = "IDLE";
  p.Controller.CurrentCommand = "claude";
  p.Controller.ResumeSession = session.SessionID;
  p.Controller.ClaudeLifecycle = "resumable";
  p.Controller.ActiveMeta.ResumeSessionID = session.SessionID;
  p.Controller.ActiveMeta.Command = "claude";
  p.Controller.ActiveMeta.Engine = "claude";
  p.Controller.ActiveMeta.CWD = session.CWD;
  p.Controller.ActiveMeta.ClaudeLifecycle = "resumable";
  p.Runtime = runtime;

  auto& s = r.Summary;
  s.ID = session.MirrorSessionID;
  s.Title = title;
  s.LastPreview = preview;
  // Each time stands in for the other when one is zero, so the current time is used only when both
  // are missing.
  s.CreatedAt = nonZeroTime({session.CreatedAt, session.UpdatedAt}, env);
  s.UpdatedAt = nonZeroTime({session.UpdatedAt, session.CreatedAt}, env);
  // A summary has no rows to count, so its RowCount is used: a transcript of 120 rows shows 120
  // entries whether or not its rows were loaded.
  s.EntryCount = static_cast<int64_t>(
      session.LogEntries.empty() ? session.RowCount : session.LogEntries.size());
  s.Runtime = runtime;
  s.Source = std::string(kSourceClaudeNative);
  s.External = true;
  return r;
}

}  // namespace quarvel::data::claudesync
