#pragma once
// Claude Code's own sessions read from its project transcripts into mirror sessions.
//
// Claude Code keeps each session as a file of JSON lines, HOME/.claude/projects/FOLDER/ID.jsonl,
// where FOLDER encodes the project's working directory (EncodeCWDToProjectDir) and ID is the
// session id. A mirror session is a record of the store's own shape whose id is
// "claude-session:" + ID, whose source is "claude-native" and which is marked external. Nothing
// is cached: every call reads the transcripts afresh. Listing and search check the caller's
// context between folders and sessions and then return its error.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "data/claudesync/env.h"
#include "data/records.h"
#include "util/context.h"
#include "util/error.h"
#include "util/time.h"

namespace quarvel::data::claudesync {

// One Claude Code session found on disk.
struct NativeSession {
  std::string SessionID;        // from the first line that carries one, else the file name
  std::string MirrorSessionID;  // "claude-session:" + the trimmed SessionID
  std::string Title;            // the first meaningful user prompt
  std::string CWD;              // the first non-blank cwd, else the folder's when known
  util::Time CreatedAt;         // the oldest modification time of the session's files
  util::Time UpdatedAt;         // the newest
  std::string FirstUserMessage;
  std::string LastAssistantText;
  std::vector<SnapshotLogEntry> LogEntries;  // in file order; empty from a summary listing
  size_t RowCount = 0;                       // the transcript's rows, also when not kept
  std::vector<std::string> JSONLFiles;       // full paths, newest first
};

// The native sessions of the project folders of the working-directory filter (of every project
// folder when it is blank), newest first. A missing projects folder or project folder gives an
// empty list.
util::Result<std::vector<NativeSession>> ListNativeSessions(const util::ContextPtr& ctx,
                                                            std::string_view filterCWD,
                                                            const Env& env = ProcessEnv());
// The same list without the sessions' rows (LogEntries stays empty, RowCount counts them): all
// that the session list takes of a mirror is its summary.
util::Result<std::vector<NativeSession>> ListNativeSessionSummaries(const util::ContextPtr& ctx,
                                                                    std::string_view filterCWD,
                                                                    const Env& env = ProcessEnv());
// The native session with this id (with or without the mirror prefix), searched in every
// project folder.
util::Result<NativeSession> FindNativeSession(const util::ContextPtr& ctx,
                                              std::string_view sessionID,
                                              const Env& env = ProcessEnv());
// The mirror session record of a native session.
SessionRecord MirrorRecord(const NativeSession& session, const Env& env = ProcessEnv());

// ---- Inner steps, used by the transcript read-back and by tests ------------------------------

// A file of a project folder: its path, modification time and the session id it belongs to.
struct fileMeta {
  std::string path;
  util::Time mtime;
  std::string sid;
};

// The line limits: parsing accepts lines up to 4 MiB, looking for the first session id up to
// 1 MiB; both read through a 64 KiB buffer.
inline constexpr size_t kParseMaxLine = 4 * 1024 * 1024;
inline constexpr size_t kFirstIDMaxLine = 1024 * 1024;
inline constexpr size_t kLineReadBuffer = 64 * 1024;

util::Result<std::vector<NativeSession>> listAllNativeSessions(const util::ContextPtr& ctx,
                                                               const Env& env);
// The folders a filter may have been recorded under, in order, without repeats: the trimmed
// filter, its absolute form, that with links resolved, the filter with links resolved; each
// cleaned and without one trailing backslash.
std::vector<std::string> candidateProjectCWDs(std::string_view filter);
util::Result<std::vector<NativeSession>> scanDir(const util::ContextPtr& ctx,
                                                 const std::string& dir,
                                                 const std::string& fallbackCWD,
                                                 const Env& env = ProcessEnv());
util::Result<NativeSession> parseSessionFromFile(const std::string& path,
                                                 const std::string& fallbackSessionID,
                                                 const Env& env = ProcessEnv());
std::string readFirstSessionID(const std::string& path, const Env& env = ProcessEnv());
// A user line's text: a string content trimmed, else the first text block with a non-blank
// text, trimmed; empty otherwise. rawMessage is the line's `message` as JSON text.
std::string extractUserMessageText(std::string_view rawMessage);
// An assistant line's text: the first text block with a non-blank text, trimmed.
std::string extractAssistantText(std::string_view rawMessage);
// RFC 3339 in UTC to the second with "Z" (the fraction cut off); a blank value is now; a value
// that does not parse is returned trimmed.
std::string normalizeJSONLTimestamp(std::string_view value, const Env& env = ProcessEnv());
bool isMeaningfulPromptText(std::string_view text);
// The first time that is not zero; now in UTC when all are.
util::Time nonZeroTime(std::initializer_list<util::Time> times, const Env& env = ProcessEnv());

}  // namespace quarvel::data::claudesync
