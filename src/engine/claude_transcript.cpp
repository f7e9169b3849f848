/*
 * Finds a session's transcript on disk and puts header lines on top of it. The path comes from the
 * home folder, a folder name made from the resolved working directory, and a session id that
 * passes the path-element check. The rewrite reads the file under its path lock, builds the new
 * text in memory and swaps it in atomically, so the text building itself touches no file.
 */
#include "engine/claude_transcript.h"

#include <boost/json/serialize.hpp>
#include <boost/json/string_view.hpp>
#include <filesystem>

#include "platform/path_lock.h"
#include "platform/path_style.h"
#include "util/text.h"

namespace quarvel::engine {

namespace {

std::string jsonString(std::string_view text) {
  // Invalid bytes are replaced first, since JSON text has to be valid UTF-8.
  return boost::json::serialize(boost::json::string_view(util::ToValidUTF8(text)));
}

}  // namespace

std::string resolveClaudeWorkingDir(std::string_view cwd) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path p{std::string(cwd)};
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  // canonical fails for a folder that does not exist; the absolute form is used then.
  fs::path real = fs::canonical(abs, ec);
  if (ec) real = abs;
  return real.string();
}

std::string claudeProjectFolderName(std::string_view resolvedCwd) {
  return util::ReplaceNonAlnumRunes(resolvedCwd, '-');
}

bool isSafeClaudeSessionFileID(std::string_view id) {
  return platform::IsSafePathElement(id);
}

std::string claudeTranscriptPath(std::string_view home, std::string_view resolvedCwd,
                                 std::string_view sessionID) {
  if (home.empty() || !isSafeClaudeSessionFileID(sessionID)) return {};
  std::string dir = platform::JoinPath(platform::JoinPath(home, ".claude"), "projects");
  dir = platform::JoinPath(dir, claudeProjectFolderName(resolvedCwd));
  return platform::JoinPath(dir, std::string(sessionID) + ".jsonl");
}

std::string normalizedClaudeTranscript(std::string_view content, std::string_view sessionID,
                                       std::string_view resolvedCwd, const util::Time& now) {
  const std::string id = jsonString(sessionID);
  const std::string cwd = jsonString(resolvedCwd);
  const std::string ts = jsonString(now.UTC().FormatRFC3339Nano());
  const std::string tail = ",\"sessionId\":" + id + ",\"cwd\":" + cwd + ",\"timestamp\":" + ts +
                           ",\"version\":\"2.1.119\",\"entrypoint\":\"cli\"}";
  std::string out;
  bool headerWritten = false;
  for (std::string_view raw : util::Split(content, "\n")) {
    std::string_view line = util::TrimSpace(raw);
    if (line.empty()) continue;
    // The header waits for the first kept line, so content made of queue operations and blanks
    // yields an empty result.
    if (!headerWritten) {
      // This matches the raw text, without blanks around the colon, and only until the header is
      // written; later queue operations are kept.
      if (util::Contains(line, "\"type\":\"queue-operation\"")) continue;
      out += "{\"type\":\"permission-mode\",\"permissionMode\":\"default\"" + tail + "\n";
      out += "{\"type\":\"file-history-snapshot\"" + tail + "\n";
      headerWritten = true;
    }
    out.append(line);
    out += '\n';
  }
  return headerWritten ? out : std::string();
}

util::Status rewriteClaudeTranscript(platform::FileSystem& fs, const std::string& path,
                                     std::string_view sessionID, std::string_view resolvedCwd,
                                     const util::Time& now) {
  // Taken before the read: a line appended between read and replacement would otherwise be lost.
  platform::PathLock lock(path);
  auto content = fs.ReadFile(path);
  if (!content) return util::Ok();
  std::string next = normalizedClaudeTranscript(*content, sessionID, resolvedCwd, now);
  if (next.empty()) return util::Ok();
  platform::AtomicWriteOptions opts;
  opts.Mode = 0644;
  // The file was just read, so its folder already exists.
  opts.CreateParents = false;
  return platform::WriteFileAtomic(fs, path, next, opts);
}

}  // namespace quarvel::engine
