/*
 * Carries turns between a session's stored rows and its JSONL transcript, in both directions. On
 * the way out, ExtractJSONLEvents reduces rows to events and WriteSessionToJSONL encodes each as
 * one JSON line that links to an earlier line by uuid. On the way back, both readers get the
 * parsed rows from readTranscript and then choose among them, one by position and the other by the
 * text key of entryDedupKey. The writer looks up the last uuid and appends under a single hold of
 * the path lock, because the link is only right if no other lock holder changes the file in
 * between.
 */
#include "data/claudesync/transcript.h"

#include <algorithm>
#include <set>

#include "data/claudesync/mirror.h"
#include "data/claudesync/transcript_line.h"
#include "logx/logx.h"
#include "platform/fs.h"
#include "platform/path_lock.h"
#include "util/json.h"
#include "util/quote.h"
#include "util/text.h"

namespace quarvel::data::claudesync {

namespace {

using util::TrimSpace;

constexpr std::string_view kVersion = "2.1.119";
// Goes on each assistant line whatever produced the text, since a JSONLEvent carries no model.
constexpr std::string_view kModel = "claude-sonnet-4-6";
// A last line longer than this reaches readLastUUID without its beginning, does not decode and so
// gives no uuid.
constexpr size_t kLastLineWindow = 4096;

// Message wins; Text counts only when Message is blank. Both the written events and the dedup key
// take their text from here, so a change affects write-back and merge alike. The result is copied
// because the view may point into the local buffer handed to Flat.
std::string rowText(const SnapshotLogEntry& row) {
  std::string_view text = TrimSpace(row.Message);
  std::string joined;
  if (text.empty()) text = TrimSpace(row.Text.Flat(joined));
  return std::string(text);
}

// ---- Written line records, their keys in the order they are written ----

struct claudeUserMsg {
  std::string Role;
  // A plain string here, while an assistant line holds an array of blocks. The line decoder takes
  // a string content for user lines only.
  std::string Content;
  static constexpr auto JsonFields() {
    using namespace util::json;
    return std::tuple{Field("role", &claudeUserMsg::Role),
                      Field("content", &claudeUserMsg::Content)};
  }
};

// The defaults are the parts that are the same on each written line; WriteSessionToJSONL fills in
// the members without one.
struct claudeUserEvent {
  // Null when the line has no parent, which parentOf decides.
  std::optional<std::string> ParentUUID;
  bool IsSidechain = false;
  std::string PromptID;
  std::string Type = "user";
  claudeUserMsg Message;
  std::string UUID;
  std::string Timestamp;
  std::string PermissionMode = "default";
  std::string UserType = "external";
  std::string Entrypoint = "cli";
  std::string CWD;
  std::string SessionID;
  std::string Version = std::string(kVersion);
  std::string GitBranch = "main";
  static constexpr auto JsonFields() {
    using namespace util::json;
    using M = claudeUserEvent;
    return std::tuple{Field("parentUuid", &M::ParentUUID), Field("isSidechain", &M::IsSidechain),
                      Field("promptId", &M::PromptID),     Field("type", &M::Type),
                      Field("message", &M::Message),       Field("uuid", &M::UUID),
                      Field("timestamp", &M::Timestamp),   Field("permissionMode", &M::PermissionMode),
                      Field("userType", &M::UserType),     Field("entrypoint", &M::Entrypoint),
                      Field("cwd", &M::CWD),               Field("sessionId", &M::SessionID),
                      Field("version", &M::Version),       Field("gitBranch", &M::GitBranch)};
  }
};

struct claudeContentBlk {
  std::string Type;
  std::string Text;
  static constexpr auto JsonFields() {
    using namespace util::json;
    return std::tuple{Field("type", &claudeContentBlk::Type),
                      Field("text", &claudeContentBlk::Text)};
  }
};

// Both counts stay 0 in written lines, as an event brings no token numbers.
struct claudeUsage {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  static constexpr auto JsonFields() {
    using namespace util::json;
    return std::tuple{Field("input_tokens", &claudeUsage::InputTokens),
                      Field("output_tokens", &claudeUsage::OutputTokens)};
  }
};

struct claudeAssistantMsg {
  std::string ID;
  std::string Type = "message";
  std::string Role = "assistant";
  std::string Model = std::string(kModel);
  // The writer puts the whole text of the event into a single block of type "text".
  std::vector<claudeContentBlk> Content;
  std::string StopReason = "end_turn";
  std::optional<std::string> StopSequence;  // always null
  claudeUsage Usage;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using M = claudeAssistantMsg;
    return std::tuple{Field("id", &M::ID),           Field("type", &M::Type),
                      Field("role", &M::Role),       Field("model", &M::Model),
                      Field("content", &M::Content), Field("stop_reason", &M::StopReason),
                      Field("stop_sequence", &M::StopSequence), Field("usage", &M::Usage)};
  }
};

struct claudeAssistantEvent {
  std::optional<std::string> ParentUUID;
  bool IsSidechain = false;
  std::string Type = "assistant";
  claudeAssistantMsg Message;
  std::string UUID;
  std::string Timestamp;
  std::string UserType = "external";
  std::string Entrypoint = "cli";
  std::string CWD;
  std::string SessionID;
  std::string Version = std::string(kVersion);
  std::string GitBranch = "main";
  static constexpr auto JsonFields() {
    using namespace util::json;
    using M = claudeAssistantEvent;
    return std::tuple{Field("parentUuid", &M::ParentUUID), Field("isSidechain", &M::IsSidechain),
                      Field("type", &M::Type),             Field("message", &M::Message),
                      Field("uuid", &M::UUID),             Field("timestamp", &M::Timestamp),
                      Field("userType", &M::UserType),     Field("entrypoint", &M::Entrypoint),
                      Field("cwd", &M::CWD),               Field("sessionId", &M::SessionID),
                      Field("version", &M::Version),       Field("gitBranch", &M::GitBranch)};
  }
};

// Has no parent field, so a title line points to no other line.
struct claudeAITitleEvent {
  std::string CWD;
  std::string Entrypoint = "cli";
  std::string SessionID;
  std::string Timestamp;
  std::string Title;
  std::string Type = "ai-title";
  std::string UUID;
  std::string Version = std::string(kVersion);
  static constexpr auto JsonFields() {
    using namespace util::json;
    using M = claudeAITitleEvent;
    return std::tuple{Field("cwd", &M::CWD),         Field("entrypoint", &M::Entrypoint),
                      Field("sessionId", &M::SessionID), Field("timestamp", &M::Timestamp),
                      Field("title", &M::Title),     Field("type", &M::Type),
                      Field("uuid", &M::UUID),       Field("version", &M::Version)};
  }
};

// Carries no timestamp or cwd, so the event's Timestamp is dropped for this type. Unlike a title,
// it does become the parent of the next line.
struct claudeLastPromptEvent {
  std::string LastPrompt;
  std::optional<std::string> ParentUUID;
  std::string SessionID;
  std::string Type = "last-prompt";
  std::string UUID;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using M = claudeLastPromptEvent;
    return std::tuple{Field("lastPrompt", &M::LastPrompt), Field("parentUuid", &M::ParentUUID),
                      Field("sessionId", &M::SessionID), Field("type", &M::Type),
                      Field("uuid", &M::UUID)};
  }
};

// An empty uuid stands for "no parent" in the writer and must become null, not an empty string, in
// the JSON.
std::optional<std::string> parentOf(const std::string& parent) {
  if (parent.empty()) return std::nullopt;
  return parent;
}

// Where a session's transcript is, for the readers: nullopt when there is no such file to read
// (the working directory encodes to nothing, or the id names no file).
util::Result<std::optional<std::string>> readerPath(std::string_view cwd,
                                                    std::string_view sessionID, const Env& env) {
  // Resolved before the other checks, so failing to find the projects folder is an error and not a
  // missing transcript.
  QUARVEL_TRY_ASSIGN(auto root, ClaudeProjectsDir(env));
  const std::string folder = EncodeCWDToProjectDir(cwd);
  if (folder.empty()) return std::optional<std::string>();
  // The id becomes part of a path below, so it has to pass this check first.
  if (!isTranscriptFileID(sessionID)) {
    logx::Warn("claudesync", "claude session id {} names no transcript; read as missing",
               util::Quote(sessionID));
    return std::optional<std::string>();
  }
  return std::optional<std::string>(
      platform::JoinPath(platform::JoinPath(root, folder), std::string(sessionID) + ".jsonl"));
}

// The transcript's rows under its lock; nullopt when the file does not exist.
util::Result<std::optional<NativeSession>> readTranscript(std::string_view cwd,
                                                          std::string_view sessionID,
                                                          const Env& env,
                                                          std::string_view failure) {
  if (TrimSpace(cwd).empty() || TrimSpace(sessionID).empty())
    return std::optional<NativeSession>();
  QUARVEL_TRY_ASSIGN(auto path, readerPath(cwd, sessionID, env));
  if (!path) return std::optional<NativeSession>();
  // Taken before Stat, so the existence check and the parse see the same file even when another
  // lock holder rewrites it.
  platform::PathLock lock(*path);
  auto info = env.Files().Stat(*path);
  // Only "not found" means a missing transcript. Any other Stat error is left for the parse to run
  // into, and a parse error is returned with the caller's failure text in front.
  if (!info && util::IsNotExist(info.error())) return std::optional<NativeSession>();
  auto parsed = parseSessionFromFile(*path, std::string(sessionID), env);
  if (!parsed) return util::Fail(util::Wrap(failure, parsed.error()));
  return std::optional<NativeSession>(std::move(*parsed));
}

}  // namespace

std::pair<std::vector<JSONLEvent>, int64_t> ExtractJSONLEvents(
    const std::vector<SnapshotLogEntry>& rows, int64_t start) {
  return ExtractJSONLEvents(rows, start, static_cast<int64_t>(rows.size()));
}

std::pair<std::vector<JSONLEvent>, int64_t> ExtractJSONLEvents(
    const std::vector<SnapshotLogEntry>& rows, int64_t start, int64_t end) {
  // With 5 rows, an end of 9 gives 5 and an end of -2 gives 0. A start at or past this total
  // yields no events, yet the total is still returned.
  const int64_t total = std::clamp<int64_t>(end, 0, static_cast<int64_t>(rows.size()));
  if (start < 0) start = 0;
  std::vector<JSONLEvent> out;
  for (int64_t i = start; i < total; ++i) {
    const SnapshotLogEntry& row = rows[static_cast<size_t>(i)];
    std::string text = rowText(row);
    // Skipped rows still count in the returned total, which is a position in rows and not the
    // number of events: 5 rows of which 2 are blank give at most 3 events and the total 5.
    if (text.empty()) continue;
    if (row.Kind == "user")
      out.push_back({"user", std::move(text), row.Timestamp});
    else if (row.Kind == "markdown")
      out.push_back({"assistant", std::move(text), row.Timestamp});
  }
  return {std::move(out), total};
}

// 256 / 36 is 7, so 7 * 36 = 252 byte values share out evenly. Without the redraw, bytes 252 to
// 255 would map to 0 to 3 and favour "a" to "d". The loop ends only once the source has given 20
// bytes below 252.
std::string newMessageID(const Env& env) {
  constexpr unsigned kSize = static_cast<unsigned>(kMessageIDAlphabet.size());
  constexpr unsigned kLimit = 256 / kSize * kSize;  // 252: bytes at or above it are drawn again
  std::string id = "msg_";
  while (id.size() < 4 + 20) {
    const unsigned b = env.Byte();
    if (b >= kLimit) continue;
    // Byte 40 gives 40 % 36 = 4, the letter "e".
    id += kMessageIDAlphabet[b % kSize];
  }
  return id;
}

// Takes no lock itself; the writer calls it with the path lock held. A missing file, a read
// failure and a line without a uuid all look the same to the caller, which then writes a null
// parent.
std::string readLastUUID(const std::string& path, const Env& env) {
  auto f = env.Files().Open(path, platform::OpenMode::kRead);
  if (!f) return {};
  std::string tail;
  if (auto info = (*f)->Stat(); info && info->Size > 0) {
    const int64_t size = info->Size;
    // A file of 10000 bytes is read from offset 5904; one of 100 bytes is read whole from 0.
    const int64_t off = size > static_cast<int64_t>(kLastLineWindow)
                            ? size - static_cast<int64_t>(kLastLineWindow)
                            : 0;
    tail.resize(static_cast<size_t>(size - off));
    size_t got = 0;
    // A read may return fewer bytes than asked for, so it repeats until the window is full. An
    // error or a read of 0 bytes ends it with what has arrived.
    while (got < tail.size()) {
      auto n = (*f)->ReadAt(tail.data() + got, tail.size() - got, off + static_cast<int64_t>(got));
      if (!n || *n == 0) break;
      got += *n;
    }
    // Cuts off the unread zero bytes, which would otherwise be taken for part of the last line.
    tail.resize(got);
  }
  (void)(*f)->Close();
  if (tail.empty()) return {};
  // The pieces are views into tail, so tail must stay unchanged until the line is decoded.
  std::vector<std::string_view> lines = util::Split(tail, "\n");
  for (auto& l : lines)
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  // A file that ends with a line feed has an empty last piece: its last line is the one before.
  std::string_view candidate = lines.back();
  if (tail.back() == '\n') candidate = lines.size() >= 2 ? lines[lines.size() - 2] : "";
  // Only one line is tried: a file ending in two line feeds gives no uuid, and earlier lines are
  // not searched.
  if (candidate.empty()) return {};
  // The false skips extracting the message text, as only the uuid is wanted.
  auto line = decodeTranscriptLine(candidate, false);
  if (!line) return {};
  return util::TrimSpaceCopy(line->UUID);
}

// All checks on cwd and id come before the first change on disk, so a refused call leaves neither
// a folder nor a file behind.
util::Status WriteSessionToJSONL(std::string_view cwd, std::string_view sessionID,
                                 const std::vector<JSONLEvent>& events, const Env& env) {
  if (TrimSpace(cwd).empty() || TrimSpace(sessionID).empty() || events.empty()) return util::Ok();
  QUARVEL_TRY_ASSIGN(auto root, ClaudeProjectsDir(env));
  const std::string folder = EncodeCWDToProjectDir(cwd);
  if (folder.empty()) return util::Fail("encode cwd failed: " + std::string(cwd));
  if (!isTranscriptFileID(sessionID)) {
    logx::Warn("claudesync", "claude session id {} names no transcript; nothing written",
               util::Quote(sessionID));
    return util::Fail("claude session id is not a file name: " + util::Quote(sessionID));
  }
  const std::string dir = platform::JoinPath(root, folder);
  auto& fs = env.Files();
  if (auto st = fs.MkdirAll(dir, 0755); !st)
    return util::Fail(util::Wrap("create claude project dir", st.error()));
  const std::string path = platform::JoinPath(dir, std::string(sessionID) + ".jsonl");

  platform::PathLock lock(path);
  // Read before the loop and only once; from then on the loop carries the parent forward itself.
  // Empty for a new file, whose first line then gets a null parent.
  std::string parent = readLastUUID(path, env);
  auto f = fs.Open(path, platform::OpenMode::kAppendCreate, 0644);
  if (!f) return util::Fail(util::Wrap("open claude jsonl", f.error()));
  // Declared after the lock and therefore destroyed before it, so the file is closed while the
  // lock is still held, on the early error return as well.
  struct closer {
    platform::File& f;
    ~closer() { (void)f.Close(); }
  } closeAtEnd{**f};

  const std::string cwdText(cwd), idText(sessionID);
  for (const JSONLEvent& ev : events) {
    std::string ts(TrimSpace(ev.Timestamp));
    // Only a blank timestamp is replaced; any other is written trimmed but otherwise unchecked.
    if (ts.empty()) ts = env.Now().UTC().FormatRFC3339Nano();
    // Drawn before the type is known, so an event of an unknown type uses one up too. A user event
    // draws a second for its prompt id: with a counting source, a first user event gets 1 and 2
    // and the next event gets 3.
    const std::string uuid = env.UUID();
    std::string line;
    std::string_view failure;
    std::string_view type = TrimSpace(ev.Type);
    if (type == "user") {
      claudeUserEvent rec;
      rec.ParentUUID = parentOf(parent);
      rec.PromptID = env.UUID();
      rec.Message = {"user", ev.Text};
      rec.UUID = uuid;
      rec.Timestamp = ts;
      rec.CWD = cwdText;
      rec.SessionID = idText;
      line = util::json::Encode(rec);
      failure = "write user event";
    } else if (type == "assistant") {
      claudeAssistantEvent rec;
      rec.ParentUUID = parentOf(parent);
      rec.Message.ID = newMessageID(env);
      rec.Message.Content = {{"text", ev.Text}};
      rec.UUID = uuid;
      rec.Timestamp = ts;
      rec.CWD = cwdText;
      rec.SessionID = idText;
      line = util::json::Encode(rec);
      failure = "write assistant event";
    } else if (type == "ai-title") {
      claudeAITitleEvent rec;
      rec.CWD = cwdText;
      rec.SessionID = idText;
      rec.Timestamp = ts;
      rec.Title = ev.Text;
      rec.UUID = uuid;
      line = util::json::Encode(rec);
      failure = "write ai-title event";
    } else if (type == "last-prompt") {
      claudeLastPromptEvent rec;
      rec.LastPrompt = ev.Text;
      rec.ParentUUID = parentOf(parent);
      rec.SessionID = idText;
      rec.UUID = uuid;
      line = util::json::Encode(rec);
      failure = "write last-prompt event";
    } else {
      // An unknown type is no error: nothing is written and the parent stays as it was.
      continue;
    }
    // Added before the write, so the line and its end go out together.
    line += '\n';
    // One write per whole line: an append-mode write lands at the end in one piece.
    if (auto n = (*f)->Write(line); !n) return util::Fail(util::Wrap(failure, n.error()));
    // An ai-title line never becomes the parent of the next line.
    if (type != "ai-title") parent = uuid;
  }
  return util::Ok();
}

// Selects by position alone and parses the whole file on each call. With 5 rows and known 3 it
// returns the last two rows and Count 5; with known 7 it returns no rows and Count 5, so Count can
// be below what the caller passed.
util::Result<JSONLRows> ReadJSONLAppendEntries(std::string_view cwd, std::string_view sessionID,
                                               int64_t known, const Env& env) {
  QUARVEL_TRY_ASSIGN(auto session,
                     readTranscript(cwd, sessionID, env, "parse claude jsonl for append"));
  if (!session) return JSONLRows{};
  auto& rows = session->LogEntries;
  const int64_t total = static_cast<int64_t>(rows.size());
  // A negative value would put the iterator below in front of the first row.
  if (known < 0) known = 0;
  JSONLRows out;
  out.Count = total;
  if (known >= total) return out;
  out.Rows.assign(std::make_move_iterator(rows.begin() + known),
                  std::make_move_iterator(rows.end()));
  return out;
}

// Selects by text, so it does not depend on the two lists lining up. New rows keep the
// transcript's order.
util::Result<JSONLRows> MergeJSONLToSession(std::string_view cwd, std::string_view sessionID,
                                            const std::vector<SnapshotLogEntry>& existing,
                                            const Env& env) {
  QUARVEL_TRY_ASSIGN(auto session,
                     readTranscript(cwd, sessionID, env, "parse claude jsonl for merge"));
  if (!session || session->LogEntries.empty()) return JSONLRows{};
  std::set<std::string> seen;
  // Rows without text have no key and stay out of the set, though they still count in
  // existing.size() below.
  for (const auto& row : existing)
    if (std::string key = entryDedupKey(row); !key.empty()) seen.insert(std::move(key));
  JSONLRows out;
  for (auto& row : session->LogEntries) {
    std::string key = entryDedupKey(row);
    // The insert both tests and records the key, so text repeated within the transcript is kept
    // once. With "user:hi" stored and the transcript giving "user:hi", "markdown:hi",
    // "markdown:hi", one row is kept and Count is 2.
    if (key.empty() || !seen.insert(std::move(key)).second) continue;
    out.Rows.push_back(std::move(row));
  }
  // Count is 0 here even when existing has rows, so it must not be read as the length of the
  // timeline.
  if (out.Rows.empty()) return JSONLRows{};
  out.Count = static_cast<int64_t>(existing.size() + out.Rows.size());
  return out;
}

// Kind "user" with the message "  fix\n the bug " gives "user:fix the bug". The kind keeps equal
// words from the two sides apart; the timestamp is left out, so the same text at another time
// counts as the same row.
std::string entryDedupKey(const SnapshotLogEntry& row) {
  const std::string text = rowText(row);
  if (text.empty()) return {};
  return row.Kind + ":" + util::CollapseSpace(text);
}

}  // namespace quarvel::data::claudesync
