#pragma once
// What the Claude Code mirror reads from outside the process's own state: the user's home
// directory, the clock, and random values (line ids and message ids). Tests give their own; the
// process's real ones are ProcessEnv().

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/fs.h"
#include "util/clock.h"
#include "util/error.h"

namespace quarvel::data::claudesync {

struct Env {
  // The user's home directory, or why it cannot be found. Empty: the process's ($HOME,
  // %USERPROFILE% on Windows).
  std::function<util::Result<std::string>()> UserHomeDir;
  // Null: the real clock.
  const util::Clock* Clock = nullptr;
  // A new version-4 UUID in its 36-character form. Empty: the OS random source.
  std::function<std::string()> NewUUID;
  // One uniformly random byte. Empty: the OS random source.
  std::function<uint8_t()> RandomByte;
  // The file system the transcripts are read and written through. Null: the real one.
  platform::FileSystem* FS = nullptr;

  util::Time Now() const;
  std::string UUID() const;
  uint8_t Byte() const;
  platform::FileSystem& Files() const { return FS ? *FS : platform::OsFS(); }
};

// The process's home directory, real clock and OS random source.
const Env& ProcessEnv();

// The mirror id prefix: "claude-session:".
inline constexpr std::string_view kMirrorPrefix = "claude-session:";

// True when the trimmed id begins with "claude-session:".
bool IsMirrorSessionID(std::string_view sessionID);
// The trimmed id without the prefix when it has it; otherwise the trimmed id.
std::string SessionIDFromMirror(std::string_view sessionID);
// home/.claude/projects; "resolve home dir failed: %w" when the home directory is unknown.
util::Result<std::string> ClaudeProjectsDir(const Env& env = ProcessEnv());
// The project folder name of a working directory: trimmed, then every code point (or invalid
// byte) that is not an ASCII letter or digit becomes one "-"; empty for a blank input.
std::string EncodeCWDToProjectDir(std::string_view cwd);
// A session id that may name a transcript file: one plain path element (letters, digits, ".",
// "_" and "-", not starting with "." or "-"). Ids from stored records pass through here before
// a path is built from them, so "../../x" never leaves the project folder.
bool isTranscriptFileID(std::string_view sessionID);

}  // namespace quarvel::data::claudesync
