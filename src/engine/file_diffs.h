#pragma once
// File diffs of an agent's edits. The agent's own diff is not used: the file is read just before
// a mutation tool runs (a snapshot) and again when the tool's result comes back, and the change
// is shown as a whole-file unified diff in git's layout ("file_diff" event).
//
// FileDiffTracker holds the snapshots of one run; the stream reader calls NoteToolUse for every
// tool the agent asks for and EmitFileDiffIfNeeded for every tool result it can read, and the
// runner calls FlushPendingSnapshots when the run ends. Paths follow an explicit PathStyle, so
// the Windows rules (drive letters, case-insensitive relative paths) run on any host; file reads
// go through a replaceable function. Only regular files of at most 8 MiB are read, so a FIFO,
// a device or a huge file named by the agent can neither block the reader nor exhaust memory.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "platform/path_style.h"
#include "protocol/run_events.h"

namespace quarvel::engine {

// The largest file that is read for a diff.
inline constexpr size_t kMaxDiffFileBytes = 8u << 20;

struct fileSnapshot {
  bool exists = false;
  std::string content;
  bool skipped = false;  // too large to be read: no diff is built against it
  bool operator==(const fileSnapshot&) const = default;
};

enum class fileReadStatus { Ok, Missing, Failed, TooLarge };
struct fileReadResult {
  fileReadStatus status = fileReadStatus::Failed;
  std::string content;
};
using FileReadFunc = std::function<fileReadResult(const std::string& path)>;

// Reads a regular file of at most kMaxDiffFileBytes; Missing when it does not exist, Failed for
// other errors and for anything that is not a regular file (opened without blocking).
fileReadResult readFileForDiff(const std::string& path);

// A mutation tool: "write", "edit", "multiedit" or "notebookedit" (trimmed, any case).
bool isFileMutationTool(std::string_view toolName);
// The file, folder, pattern or address a tool works on, from its JSON input: "file_path",
// "path", "notebook_path" (and "cell_id" for mutation tools), then a path in "command", then
// "pattern", "query" or "url". Empty when none applies.
std::string extractToolTarget(std::string_view toolName, std::string_view rawInput);
// The first non-option word after a known command ("mkdir ", "rm ", "mv ", "cat ", ...).
std::string extractPathFromCommand(std::string_view command);

// The target as an absolute, cleaned path: joined onto cwd when relative; empty for a blank one.
std::string resolveToolPath(platform::PathStyle style, std::string_view cwd,
                            std::string_view target);
// The path shown for a file: relative to cwd when it can be formed (not "."), else absolute;
// always with forward slashes.
std::string displayPath(platform::PathStyle style, std::string_view cwd,
                        std::string_view absolutePath);
// Lines at LF, empty lines and CR kept, no piece for a final LF.
std::vector<std::string_view> splitLinesPreserveEmpty(std::string_view content);
// The whole-file diff: every old line removed and every new line added.
std::string buildUnifiedDiff(std::string_view path, const fileSnapshot& before,
                             const fileSnapshot& after);
// The snapshot of a file as read now (exists false when it cannot be read, skipped when too
// large).
fileSnapshot captureFileSnapshot(const std::string& path, const FileReadFunc& read);
// The diff event of one file against its snapshot; nullopt for an unchanged or unreadable file.
std::optional<protocol::FileDiffEvent> buildFileDiffEvent(
    std::string_view sessionID, platform::PathStyle style, std::string_view cwd,
    const std::string& absolutePath, const fileSnapshot& before, const FileReadFunc& read);

class FileDiffTracker {
 public:
  struct Options {
    platform::PathStyle Style = platform::HostPathStyle();
    FileReadFunc Read;  // empty: readFileForDiff
  };
  FileDiffTracker();
  explicit FileDiffTracker(Options opts);

  // The run's working directory and the request's run context (execution, group and context
  // ids and titles stamp every diff).
  void SetRun(std::string cwd, const protocol::RuntimeMeta& requestMeta);
  // Before a tool runs: remembers it and, for a mutation tool, snapshots its file.
  void NoteToolUse(std::string_view toolName, std::string_view target);
  // After a tool result whose file path (maybe empty) is fallbackTarget. After a mutation tool
  // every snapshot is compared and forgotten. After another tool while snapshots are pending
  // (parallel tool calls), only the snapshot files are compared; those that changed are shown
  // and forgotten, the others wait for later results.
  void EmitFileDiffIfNeeded(std::string_view sessionID, std::string_view fallbackTarget,
                            const EventSink& sink);
  // At the end of a run: shows every pending snapshot whose file changed, then forgets all.
  void FlushPendingSnapshots(std::string_view sessionID, const EventSink& sink);
  // Forgets the last tool and every snapshot.
  void Clear();

  std::string LastToolName() const;
  std::string LastToolTarget() const;
  std::vector<std::string> PendingSnapshotPaths() const;

 private:
  struct Pending {
    fileSnapshot snap;
    uint64_t seq = 0;
  };
  void emitFor(std::string_view sessionID, const std::string& cwd,
               const protocol::RuntimeMeta& group, const std::string& path,
               const fileSnapshot& before, const EventSink& sink, bool* changed);

  Options opts_;
  mutable std::mutex mu_;
  std::string lastToolName_;
  std::string lastToolTarget_;
  std::string cwd_;
  protocol::RuntimeMeta group_;
  std::map<std::string, Pending> snapshots_;
  uint64_t seq_ = 0;
};

}  // namespace quarvel::engine
