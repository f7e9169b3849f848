#pragma once
// Mirror sessions (a Claude Code session or a Codex thread shown in the session list) live twice:
// in the agent's own files and as a stored record that holds the phone user's local settings
// for them. Loading one rebuilds its record from the agent's files, merges the stored record
// into it and stores the result, keeping the stored record when the agent's files cannot be
// read. Own Claude sessions are completed from their Claude Code transcripts, which also decide
// who owns such a session and whether it is active.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/claudesync/env.h"
#include "data/codexsync/threads.h"
#include "data/records.h"
#include "data/store.h"
#include "gateway/runtime_service.h"
#include "util/context.h"
#include "util/error.h"
#include "util/time.h"

namespace quarvel::gateway {

class RuntimeSessionRegistry;

// The sources, and ownerships, of mirror sessions.
inline constexpr std::string_view kClaudeNativeSource = "claude-native";
inline constexpr std::string_view kCodexNativeSource = "codex-native";

// Where the agents' own files are read: the Claude Code side's home, clock and file system
// (the clock also dates transcript merges and judges their activity) and the Codex side's home.
struct NativeHistories {
  data::claudesync::Env Claude;
  data::codexsync::Environment Codex;
};

// The lock that serialises the changes of one session's timeline, held from the guard's making
// to its end. Loads and transcript merges read, merge and store a session under it, so a change
// made by another holder is never overwritten by an older copy.
class SessionTimelineLocks {
 public:
  struct Guard {
    std::shared_ptr<void> owner;  // keeps the mutexes alive while they are held
    std::unique_lock<std::mutex> lock;
    std::unique_lock<std::mutex> store;  // the store lock, when taken apart from lock
  };
  virtual ~SessionTimelineLocks() = default;
  // The timeline lock, which also keeps every store step of the session out (LockStore).
  virtual Guard Lock(const std::string& sessionID) = 0;
  // What a save's store step holds: it excludes the holders of Lock, not the session's events,
  // which are reduced and delivered while a save writes. Lock itself unless overridden.
  virtual Guard LockStore(const std::string& sessionID) { return Lock(sessionID); }
};
// The timeline locks of the gateway's runtime sessions (the entry is made when missing).
std::unique_ptr<SessionTimelineLocks> RegistryTimelineLocks(RuntimeSessionRegistry& registry);

// A Codex command: "codex" or "codex …" (trimmed, any case); a Claude command likewise.
bool isCodexMirrorRuntimeCommand(std::string_view command);
bool isClaudeMirrorRuntimeCommand(std::string_view command);
// The latest of the non-zero times; of equal ones the earlier argument; zero when all are.
util::Time laterNonZeroTime(std::initializer_list<util::Time> times);
// The latest row time (an untrimmed timestamp parsing as RFC 3339); none without one.
std::optional<util::Time> latestLogEntryTime(const std::vector<data::SnapshotLogEntry>& rows);

// The existing runtime's non-blank texts and non-zero numbers over the fresh one, except that
// the engine and the command stay those of the source's agent, the resume id and the source
// file's fingerprint are the fresh side's, and the source is the fresh one's when it has one.
data::SessionRuntime mergeNativeMirrorRuntime(const data::SessionRuntime& fresh,
                                              const data::SessionRuntime& existing,
                                              std::string_view source);
data::ControllerSnapshot mergeNativeMirrorController(const data::ControllerSnapshot& fresh,
                                                     const data::ControllerSnapshot& existing,
                                                     std::string_view source);
// The fresh projection with the existing one's diffs, review state, current step, latest error,
// session context, permission rules and catalog metadata; normalised.
data::ProjectionSnapshot preserveNativeMirrorLocalSettings(
    const data::ProjectionSnapshot& fresh, const data::ProjectionSnapshot& existing);
// The fresh rows with the local settings kept, terminal text and executions of the existing
// projection over the fresh ones, controller and runtime merged, the existing context-window
// usage when the fresh one has no token limit; normalised.
data::ProjectionSnapshot mergeNativeMirrorProjection(const data::ProjectionSnapshot& fresh,
                                                     const data::ProjectionSnapshot& existing,
                                                     std::string_view source);
// The fresh mirror record with the stored one merged in: merged projection, later times, the
// summary's runtime from the projection, source, external and ownership set to source, the
// stored client actions; the rest of the summary is the fresh record's.
data::SessionRecord mergeNativeMirrorRecord(const data::SessionRecord& fresh,
                                            const data::SessionRecord& existing,
                                            std::string_view source);

// Loads and completes session records from the agents' files.
class MirrorRecords {
 public:
  // Without locks, nothing serialises a load with other writers of the session.
  explicit MirrorRecords(NativeHistories natives, SessionTimelineLocks* locks = nullptr);

  // A mirror id: the native history rebuilt and merged with the stored copy, stored, returned
  // with the store's summary; the stored copy when the native side fails. Any other id: the
  // stored record completed by augmentLocalClaudeRecordFromNative.
  util::Result<data::SessionRecord> loadSessionRecord(const util::ContextPtr& ctx,
                                                      data::Store* store,
                                                      const std::string& sessionID) const;
  // An own Claude session with user rows but no reply rows takes the native session's rows
  // (not stored); any other record is returned as it is.
  data::SessionRecord augmentLocalClaudeRecordFromNative(const util::ContextPtr& ctx,
                                                         data::SessionRecord record) const;
  // An own session bound to a Claude Code session takes the transcript rows its timeline lacks,
  // with ownership and lifecycle decided from the runner and the newest row, and is stored
  // within 2 s (a failure is only logged). The stored record is re-read under the session's
  // lock and merged, so what others stored since the caller's read stays. When the store holds
  // no record of the session (deleted meanwhile), nothing is stored and the caller's record is
  // returned with the new rows, ownership and lifecycle applied.
  data::SessionRecord mergeClaudeJSONLToRecord(const util::ContextPtr& ctx, data::Store* store,
                                               data::SessionRecord record,
                                               const RuntimeService* service) const;

  const NativeHistories& natives() const { return natives_; }

 private:
  util::Result<data::SessionRecord> loadMirror(const util::ContextPtr& ctx, data::Store* store,
                                               const std::string& sessionID,
                                               std::string_view source) const;
  SessionTimelineLocks::Guard lock(const std::string& sessionID) const;

  NativeHistories natives_;
  SessionTimelineLocks* locks_;
};

}  // namespace quarvel::gateway
