#pragma once
// Claude Code's own transcript of a session: HOME/.claude/projects/FOLDER/ID.jsonl, where FOLDER
// is the resolved working directory with every character that is not an ASCII letter or digit
// turned into "-", and ID Claude Code's session id. After a stream-JSON run the runner puts two
// header lines (a "permission-mode" line and a "file-history-snapshot" line) in front of the
// transcript's first line that is not a queue operation, and drops blank lines.
//
// The rewrite is safe against the other writers of the file: it holds the path's PathLock for
// the whole read-modify-write (every writer of a transcript takes it), reads the file under it
// and replaces it through a temporary file in the same folder and a rename, so a failure midway
// leaves the old transcript whole. Only a session id that is one plain path element names a
// file.

#include <string>
#include <string_view>

#include "platform/fs.h"
#include "util/error.h"
#include "util/time.h"

namespace quarvel::engine {

// The working directory made absolute and with symbolic links resolved (each step left out when
// it fails).
std::string resolveClaudeWorkingDir(std::string_view cwd);
// Every character (UTF-8 sequence, or invalid byte) that is not an ASCII letter or digit becomes
// one "-".
std::string claudeProjectFolderName(std::string_view resolvedCwd);
// A session id that can name a transcript: letters, digits, ".", "_" and "-", not starting with
// "." or "-".
bool isSafeClaudeSessionFileID(std::string_view id);
// home/.claude/projects/FOLDER/ID.jsonl; empty when the id is not safe.
std::string claudeTranscriptPath(std::string_view home, std::string_view resolvedCwd,
                                 std::string_view sessionID);
// The transcript's content with the two header lines in front of its first line that is not a
// queue operation and without blank lines; empty when no line is kept.
std::string normalizedClaudeTranscript(std::string_view content, std::string_view sessionID,
                                       std::string_view resolvedCwd, const util::Time& now);
// Rewrites the transcript at path (see above). A file that cannot be read, or keeps no line, is
// left alone without an error; a failed write is returned.
util::Status rewriteClaudeTranscript(platform::FileSystem& fs, const std::string& path,
                                     std::string_view sessionID, std::string_view resolvedCwd,
                                     const util::Time& now);

}  // namespace quarvel::engine
