#pragma once
// Codex's threads as read from its state database (read only), filled from their rollout files
// and the prompt history, and turned into mirror session records.

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "data/codexsync/rollout.h"
#include "data/records.h"
#include "util/context.h"
#include "util/error.h"
#include "util/time.h"

namespace quarvel::data::codexsync {

// Where the Codex files are found. The Codex home is always ".codex" in the user's home
// directory; CODEX_HOME plays no part.
struct Environment {
  // The user's home directory, or the platform's error when it cannot be determined.
  std::function<util::Result<std::string>()> UserHomeDir;
  // Called after the database file was found and before it is opened; tests use it to change
  // the file under the reader. May be empty.
  std::function<void()> BeforeOpen;
};

struct NativeThread {
  std::string ThreadID;
  std::string MirrorSessionID;
  std::string Title;
  std::string CWD;
  std::string Model;
  std::string Source;
  std::string ModelProvider;
  std::string ThreadSource;
  util::Time CreatedAt;  // the zero time when unset; a stored 0 is 1970-01-01 and set
  util::Time UpdatedAt;
  std::string FirstUserMessage;
  std::string RolloutPath;
  int64_t RolloutSize = 0;        // 0 when the rollout was not examined
  util::Time RolloutModTime;      // the zero time when the rollout was not examined
  std::vector<NativePrompt> HistoryPrompts;
  std::vector<SnapshotLogEntry> LogEntries;
  std::string ControllerState;
  std::string ClaudeLifecycle;

  bool operator==(const NativeThread&) const = default;
};

inline constexpr std::string_view kCodexThreadFallbackTitle = "Codex 会话";

bool IsMirrorSessionID(std::string_view sessionID);
std::string ThreadIDFromMirror(std::string_view sessionID);
std::string MirrorSessionID(std::string_view threadID);

bool IsSubagentThread(const NativeThread& thread);
bool IsUserVisibleThread(const NativeThread& thread);

// The user-visible, non-archived threads (optionally of one working directory), newest first.
util::Result<std::vector<NativeThread>> ListNativeThreads(const util::ContextPtr& ctx,
                                                          std::string_view cwdFilter,
                                                          const Environment& env);
// The trimmed ids of the non-archived threads that are not user-visible.
util::Result<std::set<std::string>> ListNativeHiddenThreadIDs(const util::ContextPtr& ctx,
                                                              std::string_view cwdFilter,
                                                              const Environment& env);
// One non-archived thread by thread id or mirror session id, filled from its rollout and the
// history. On failure the thread is empty.
util::Result<NativeThread> FindNativeThread(const util::ContextPtr& ctx, std::string_view sessionID,
                                            const Environment& env);
SessionRecord MirrorRecord(const NativeThread& thread);

// Internal steps, open to the tests.
struct codexPaths {
  std::string Database;
  std::string History;
};
util::Result<codexPaths> codexNativePaths(const Environment& env);
std::string normalizePath(std::string_view path);
std::string controllerStateFromLifecycle(std::string_view lifecycle);
bool isMissingColumn(const util::Error& err, std::string_view name);
void withRolloutFileFingerprint(NativeThread& thread);
void hydrateNativeThreadSummary(NativeThread& thread);
void hydrateNativeThread(NativeThread& thread);
util::Time nonZeroTime(std::initializer_list<util::Time> times);
// Every non-archived row of the database, in the statement's order (newest first).
util::Result<std::vector<NativeThread>> loadNativeThreadRows(const util::ContextPtr& ctx,
                                                             const Environment& env);

}  // namespace quarvel::data::codexsync
