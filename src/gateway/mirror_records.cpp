/*
 * Builds the session record shown for a conversation whose history lives in an agent's own files.
 * loadSessionRecord sends mirror ids to loadMirror, which reads the files, merges them over the
 * stored copy and stores the result; other ids come from the store and may borrow a transcript for
 * display. mergeClaudeJSONLToRecord instead appends new transcript rows to an existing record. The
 * merge functions work from record down to projection, controller and runtime: the files decide
 * what concerns the agent, the stored copy keeps what was set locally. Store updates read, merge
 * and write under the session's lock.
 */
#include "gateway/mirror_records.h"

#include <chrono>
#include <utility>

#include "data/claudesync/mirror.h"
#include "data/claudesync/transcript.h"
#include "gateway/runtime_registry.h"
#include "gateway/session_runtimes.h"
#include "gateway/snapshot_merge.h"
#include "logx/logx.h"
#include "projection/command_rules.h"
#include "projection/normalizer.h"
#include "protocol/runtime_meta.h"
#include "util/text.h"

namespace quarvel::gateway {

using projection::firstNonEmptyString;

namespace {

// A transcript row younger than this marks its session as active.
constexpr auto kActiveWindow = std::chrono::seconds(60);
// The store write of a transcript merge has its own deadline, apart from the caller's.
constexpr auto kTranscriptStoreDeadline = std::chrono::seconds(2);

// The agent name must stand alone or be followed by a space: "Codex resume" matches "codex", while
// "codexx" and "/bin/codex" do not. The agent argument must be lower case, because just the
// command is lowered.
bool isMirrorCommand(std::string_view command, std::string_view agent) {
  const std::string lower = util::ToLower(util::TrimSpace(command));
  if (lower == agent) return true;
  return lower.size() > agent.size() && lower.compare(0, agent.size(), agent) == 0 &&
         lower[agent.size()] == ' ';
}

// Drops the suffix to get the agent's plain name, so "claude-native" gives "claude"; a source
// without the suffix is returned unchanged.
std::string kindOf(std::string_view source) {
  std::string_view s = source;
  if (s.ends_with("-native")) s.remove_suffix(std::string_view("-native").size());
  return std::string(s);
}

// The engine, command and resume-id rules shared by the runtime and the controller's metadata:
// the engine and command of the source's agent, the resume id of the agent's files.
void applyAgentRules(std::string& engine, std::string& command, std::string& resumeID,
                     std::string_view freshEngine, std::string_view freshCommand,
                     std::string_view freshResumeID, std::string_view source) {
  const std::string kind = kindOf(source);
  // An engine that already names the agent, in whatever case, is left as spelled. Otherwise the
  // fresh value is used, with the agent's name when that is empty.
  if (!util::EqualFold(util::TrimSpace(engine), kind)) {
    engine = firstNonEmptyString({freshEngine, kind});
  }
  // A command that already runs the agent is kept along with its arguments. A command for
  // something else, for instance a shell, is replaced by the one from the files or by the bare
  // agent name.
  if (source == kCodexNativeSource && !isCodexMirrorRuntimeCommand(command)) {
    command = firstNonEmptyString({freshCommand, "codex"});
  } else if (source == kClaudeNativeSource && !isClaudeMirrorRuntimeCommand(command)) {
    command = firstNonEmptyString({freshCommand, "claude"});
  }
  // The files have the last word on the resume id, even when theirs is blank: a stored id they do
  // not confirm is not kept.
  if (util::TrimSpace(resumeID) != util::TrimSpace(freshResumeID)) {
    resumeID = std::string(freshResumeID);
  }
}

// Judges activity by the newest readable row time. With a 60 second window, a row 59 seconds old
// gives "active" and one exactly 60 seconds old gives "resumable", as does a timeline without
// usable times.
std::string claudeLifecycleAt(const std::vector<data::SnapshotLogEntry>& rows, util::Time now) {
  auto latest = latestLogEntryTime(rows);
  // A row time in the future counts as recent.
  if (latest && now.Sub(*latest) < kActiveWindow) return "active";
  return "resumable";
}

}  // namespace

bool isCodexMirrorRuntimeCommand(std::string_view command) {
  return isMirrorCommand(command, "codex");
}

bool isClaudeMirrorRuntimeCommand(std::string_view command) {
  return isMirrorCommand(command, "claude");
}

// Zero times are passed over, so an unset side does not hide a set one; the result is zero just
// when no set time was given.
util::Time laterNonZeroTime(std::initializer_list<util::Time> times) {
  util::Time out;
  for (const util::Time& t : times) {
    if (t.IsZero()) continue;
    if (out.IsZero() || t.After(out)) out = t;
  }
  return out;
}

// Scans the whole list rather than trusting its order. Rows with an empty or unparsable timestamp
// are skipped, and nullopt means no row had a usable one.
std::optional<util::Time> latestLogEntryTime(const std::vector<data::SnapshotLogEntry>& rows) {
  std::optional<util::Time> latest;
  for (const auto& row : rows) {
    if (row.Timestamp.empty()) continue;
    auto t = util::Time::ParseRFC3339(row.Timestamp);
    if (!t) continue;
    if (!latest || t->After(*latest)) latest = *t;
  }
  return latest;
}

// The general merge runs first, then the agent rules correct engine, command and resume id, so the
// two steps cannot be swapped.
data::SessionRuntime mergeNativeMirrorRuntime(const data::SessionRuntime& fresh,
                                              const data::SessionRuntime& existing,
                                              std::string_view source) {
  data::SessionRuntime out = projection::MergeStoreSessionRuntime(fresh, existing);
  applyAgentRules(out.Engine, out.Command, out.ResumeSessionID, fresh.Engine, fresh.Command,
                  fresh.ResumeSessionID, source);
  // Path, size, modification time and entry count describe one reading of the agent's file. They
  // are copied together from the fresh side, zeros included, so they cannot mix two readings.
  out.SourcePath = fresh.SourcePath;
  out.SourceSize = fresh.SourceSize;
  out.SourceModUnixNS = fresh.SourceModUnixNS;
  out.SourceEntryCount = fresh.SourceEntryCount;
  out.Source = firstNonEmptyString({fresh.Source, out.Source, source});
  return out;
}

// Applies the same priorities as the runtime merge to the controller, whose metadata holds its own
// copy of engine, command and resume id.
data::ControllerSnapshot mergeNativeMirrorController(const data::ControllerSnapshot& fresh,
                                                     const data::ControllerSnapshot& existing,
                                                     std::string_view source) {
  data::ControllerSnapshot out = projection::MergeControllerSnapshot(fresh, existing);
  out.ResumeSession = firstNonEmptyString({fresh.ResumeSession, out.ResumeSession});
  out.CurrentCommand = firstNonEmptyString({fresh.CurrentCommand, out.CurrentCommand});
  const protocol::RuntimeMeta& f = fresh.ActiveMeta;
  // Carries just the fields that come from the agent's files. The remaining metadata fields stay
  // at their defaults here, so this merge has no fresh values to offer for them.
  protocol::RuntimeMeta agent;
  agent.Source = firstNonEmptyString({f.Source, source});
  agent.ResumeSessionID = f.ResumeSessionID;
  agent.Command = f.Command;
  agent.Engine = f.Engine;
  agent.CWD = f.CWD;
  agent.SourcePath = f.SourcePath;
  agent.SourceSize = f.SourceSize;
  agent.SourceModUnixNS = f.SourceModUnixNS;
  agent.SourceEntryCount = f.SourceEntryCount;
  out.ActiveMeta = protocol::MergeRuntimeMeta(out.ActiveMeta, agent);
  // Runs after the metadata merge, so that the rules judge the final engine, command and resume
  // id.
  applyAgentRules(out.ActiveMeta.Engine, out.ActiveMeta.Command, out.ActiveMeta.ResumeSessionID,
                  f.Engine, f.Command, f.ResumeSessionID, source);
  return out;
}

// Starts from the fresh projection and puts the locally made state back on top: diffs, review
// groups, current step, latest error, session context, permission rules and catalog metadata. The
// timeline rows are not among the copied fields and stay those of the files.
data::ProjectionSnapshot preserveNativeMirrorLocalSettings(
    const data::ProjectionSnapshot& freshIn, const data::ProjectionSnapshot& existingIn) {
  data::ProjectionSnapshot out = projection::NormalizeProjectionSnapshot(freshIn);
  const data::ProjectionSnapshot existing = projection::NormalizeProjectionSnapshot(existingIn);
  // Lists and optional values are copied only when the stored side has them, so an empty stored
  // field does not wipe out one found in the files.
  if (!existing.Diffs.empty()) out.Diffs = existing.Diffs;
  if (existing.CurrentDiff) out.CurrentDiff = existing.CurrentDiff;
  if (!existing.ReviewGroups.empty()) out.ReviewGroups = existing.ReviewGroups;
  if (existing.ActiveReviewGroup) out.ActiveReviewGroup = existing.ActiveReviewGroup;
  if (existing.CurrentStep) out.CurrentStep = existing.CurrentStep;
  if (existing.LatestError) out.LatestError = existing.LatestError;
  // These are taken without a check for emptiness: permission rules switched off locally must stay
  // off, whatever the fresh projection says.
  out.SessionContext = existing.SessionContext;
  out.SessionContextSet = existing.SessionContext.Configured;
  out.PermissionRulesEnabled = existing.PermissionRulesEnabled;
  if (!existing.PermissionRules.empty()) out.PermissionRules = existing.PermissionRules;
  out.SkillCatalogMeta = existing.SkillCatalogMeta;
  out.MemoryCatalogMeta = existing.MemoryCatalogMeta;
  return projection::NormalizeProjectionSnapshot(std::move(out));
}

// Local settings go in first and leave the controller and runtime on the fresh side, which the two
// merges below need as their first argument.
data::ProjectionSnapshot mergeNativeMirrorProjection(const data::ProjectionSnapshot& fresh,
                                                     const data::ProjectionSnapshot& existing,
                                                     std::string_view source) {
  data::ProjectionSnapshot out = preserveNativeMirrorLocalSettings(fresh, existing);
  out.RawTerminalByStream =
      mergeRawTerminalByStream(out.RawTerminalByStream, existing.RawTerminalByStream);
  out.TerminalExecutions =
      mergeTerminalExecutions(out.TerminalExecutions, existing.TerminalExecutions);
  out.Controller = mergeNativeMirrorController(out.Controller, existing.Controller, source);
  out.Runtime = mergeNativeMirrorRuntime(out.Runtime, existing.Runtime, source);
  // A limit of zero or less means the files gave no usable figure, so the stored usage is kept
  // whole instead of mixing fields of both.
  if (out.ContextWindowUsage.TokenLimit <= 0) out.ContextWindowUsage = existing.ContextWindowUsage;
  if (util::IsBlank(out.Runtime.Source)) out.Runtime.Source = std::string(source);
  return projection::NormalizeProjectionSnapshot(std::move(out));
}

// Starts from a copy of the fresh record, so a summary field not set below keeps the value from
// the files.
data::SessionRecord mergeNativeMirrorRecord(const data::SessionRecord& fresh,
                                            const data::SessionRecord& existing,
                                            std::string_view source) {
  data::SessionRecord out = fresh;
  out.Projection = mergeNativeMirrorProjection(fresh.Projection, existing.Projection, source);
  auto& s = out.Summary;
  s.CreatedAt = laterNonZeroTime({fresh.Summary.CreatedAt, existing.Summary.CreatedAt});
  s.UpdatedAt = laterNonZeroTime({fresh.Summary.UpdatedAt, existing.Summary.UpdatedAt});
  // The summary's runtime is derived from the merged projection, so the projection has to be
  // merged first; otherwise the two would describe different runtimes.
  s.Runtime = projection::MergeStoreSessionRuntime({}, out.Projection.Runtime);
  if (s.Runtime.Source.empty()) s.Runtime.Source = std::string(source);
  s.Source = std::string(source);
  s.External = true;
  s.Ownership = std::string(source);
  // Client actions are taken from the stored record alone, replacing whatever the fresh one holds.
  out.ClientActions = existing.ClientActions;
  return out;
}

// ---- Locks

namespace {

// Adapts the registry's holds to the lock interface used here. It keeps a reference, so the
// registry must outlive it.
class registryTimelineLocks final : public SessionTimelineLocks {
 public:
  explicit registryTimelineLocks(RuntimeSessionRegistry& registry) : registry_(registry) {}
  Guard Lock(const std::string& sessionID) override {
    RuntimeSessionRegistry::TimelineHold held = registry_.LockTimeline(sessionID);
    Guard g;
    // The hold moves into the guard along with the locks, so its lifetime is tied to theirs and
    // not to this function.
    g.owner = std::move(held.hold);
    g.lock = std::move(held.lock);
    g.store = std::move(held.store);
    return g;
  }
  // Takes the store lock alone and leaves the guard's timeline lock empty.
  Guard LockStore(const std::string& sessionID) override {
    RuntimeSessionRegistry::TimelineHold held = registry_.LockStore(sessionID);
    Guard g;
    g.owner = std::move(held.hold);
    g.store = std::move(held.store);
    return g;
  }

 private:
  RuntimeSessionRegistry& registry_;
};

}  // namespace

std::unique_ptr<SessionTimelineLocks> RegistryTimelineLocks(RuntimeSessionRegistry& registry) {
  return std::make_unique<registryTimelineLocks>(registry);
}

// ---- Loads

MirrorRecords::MirrorRecords(NativeHistories natives, SessionTimelineLocks* locks)
    : natives_(std::move(natives)), locks_(locks) {}

// Without a lock provider the guard is empty and callers carry on unlocked, so such a setup must
// itself prevent concurrent writers.
SessionTimelineLocks::Guard MirrorRecords::lock(const std::string& sessionID) const {
  if (!locks_) return {};
  return locks_->Lock(sessionID);
}

// The id alone decides the route. Mirror ids are refreshed from the agent's files on each load;
// another id must exist in the store, or the store's error is returned.
util::Result<data::SessionRecord> MirrorRecords::loadSessionRecord(
    const util::ContextPtr& ctx, data::Store* store, const std::string& sessionID) const {
  if (!store) return util::Fail("session store unavailable");
  if (data::claudesync::IsMirrorSessionID(sessionID)) {
    return loadMirror(ctx, store, sessionID, kClaudeNativeSource);
  }
  if (data::codexsync::IsMirrorSessionID(sessionID)) {
    return loadMirror(ctx, store, sessionID, kCodexNativeSource);
  }
  QUARVEL_TRY_ASSIGN(data::SessionRecord record, store->GetSession(ctx, sessionID));
  return augmentLocalClaudeRecordFromNative(ctx, std::move(record));
}

// Prefers the files and falls back to the stored copy: if both are unavailable the call fails, and
// if just the files are, the stored copy is returned with a warning.
util::Result<data::SessionRecord> MirrorRecords::loadMirror(const util::ContextPtr& ctx,
                                                            data::Store* store,
                                                            const std::string& sessionID,
                                                            std::string_view source) const {
  const std::string kind = kindOf(source);
  // The agent's files are read before the session's lock is taken: they do not depend on the
  // stored copy, and a slow read must not hold up the session's other writers.
  util::Result<data::SessionRecord> fresh = util::Fail("unset");
  if (source == kClaudeNativeSource) {
    auto native = data::claudesync::FindNativeSession(ctx, sessionID, natives_.Claude);
    if (native)
      fresh = data::claudesync::MirrorRecord(*native, natives_.Claude);
    else
      fresh = util::Fail(native.error());
  } else {
    auto native = data::codexsync::FindNativeThread(ctx, sessionID, natives_.Codex);
    if (native)
      fresh = data::codexsync::MirrorRecord(*native);
    else
      fresh = util::Fail(native.error());
  }

  // Read, merge and store under the session's lock, so a change stored meanwhile by another
  // holder (the session context, a rule, a saved timeline) is part of what is merged.
  auto held = lock(sessionID);
  auto existing = store->GetSession(ctx, sessionID);
  if (!fresh) {
    // An existing record with an empty id does not count as a cache, so the caller gets the error
    // from the files instead of a blank session.
    if (!existing || existing->Summary.ID.empty()) {
      return util::Fail(util::Wrap(kind + " session not found and no valid cache", fresh.error()));
    }
    logx::Warn("ws", "{} sync failed but using cached record: sessionID={} nativeErr={}", kind,
               sessionID, fresh.error().Message());
    return std::move(*existing);
  }
  data::SessionRecord merged =
      existing ? mergeNativeMirrorRecord(*fresh, *existing, source) : std::move(*fresh);
  auto stored = store->UpsertSession(ctx, merged);
  if (!stored) {
    logx::Warn("ws", "upsert {} mirror session failed: sessionID={} err={}", kind, sessionID,
               stored.error().Message());
    // After a failed write the caller gets what the store holds, not the merged record, so it is
    // not shown a state that was not saved.
    return store->GetSession(ctx, sessionID);
  }
  // The summary returned by the store replaces the one sent, so the caller sees it as stored.
  merged.Summary = std::move(*stored);
  return merged;
}

// Fills in a local session that has prompts but no answers by showing the agent's transcript
// instead. The change is made to the returned copy and is not stored here.
data::SessionRecord MirrorRecords::augmentLocalClaudeRecordFromNative(
    const util::ContextPtr& ctx, data::SessionRecord record) const {
  const auto& p = record.Projection;
  if (!isClaudeRuntime(p.Runtime)) return record;
  const std::string resumeID =
      firstNonEmptyString({p.Runtime.ResumeSessionID, p.Controller.ResumeSession});
  if (resumeID.empty()) return record;
  bool hasUser = false;
  for (const auto& row : p.LogEntries) {
    // One markdown row is enough to leave the record alone, as its timeline then already holds
    // more than the user's prompts.
    if (row.Kind == "markdown") return record;
    if (row.Kind == "user") hasUser = true;
  }
  if (!hasUser) return record;
  auto native = data::claudesync::FindNativeSession(ctx, resumeID, natives_.Claude);
  // A missing or empty transcript is not an error here; the record is returned as it was.
  if (!native || native->LogEntries.empty()) return record;
  const int64_t count = static_cast<int64_t>(native->LogEntries.size());
  logx::Info("ws",
             "augment local claude record from native jsonl: sessionID={} resumeID={} "
             "nativeEntries={}",
             record.Summary.ID, resumeID, count);
  // The rows are replaced, not appended, since appending could show the user's prompts twice.
  record.Projection.LogEntries = native->LogEntries;
  // The count is raised but not lowered: 12 stored against 9 native rows stays 12.
  if (record.Summary.EntryCount < count) record.Summary.EntryCount = count;
  if (util::IsBlank(record.Summary.LastPreview)) {
    std::string_view last = util::TrimSpace(native->LastAssistantText);
    if (!last.empty()) record.Summary.LastPreview = std::string(last);
  }
  return record;
}

// Works in two passes: a first look at the caller's copy, without the lock, to see whether there
// is anything new, then a second under the lock against the stored record. Failures are logged and
// the record is still returned.
data::SessionRecord MirrorRecords::mergeClaudeJSONLToRecord(const util::ContextPtr& ctx,
                                                            data::Store* store,
                                                            data::SessionRecord record,
                                                            const RuntimeService* service) const {
  // The id and folder are copied out, because the record they come from is replaced further down
  // while newRows goes on using them.
  const std::string uuid(util::TrimSpace(record.Summary.ClaudeSessionUUID));
  const std::string cwd =
      firstNonEmptyString({record.Summary.Runtime.CWD, record.Projection.Runtime.CWD});
  if (uuid.empty() || cwd.empty()) return record;
  const auto& env = natives_.Claude;
  auto newRows = [&](const data::SessionRecord& r) {
    auto merged = data::claudesync::MergeJSONLToSession(cwd, uuid, r.Projection.LogEntries, env);
    // A transcript that cannot be read counts as having no new rows, which ends the call early.
    return merged ? std::move(*merged) : data::claudesync::JSONLRows{};
  };
  data::claudesync::JSONLRows fresh = newRows(record);
  if (fresh.Rows.empty()) {
    if (record.Summary.External) {
      // With no new rows the state can still change as time passes, from "active" to "resumable",
      // so it is worked out again for external sessions. This is not stored.
      record.Projection.Runtime.ClaudeLifecycle =
          claudeLifecycleAt(record.Projection.LogEntries, env.Now());
    }
    return record;
  }

  // New rows are stored: under the session's lock, over the stored record as it is now (the
  // caller's copy may be older than a change stored since), with the new rows found again
  // against that record's timeline.
  // The re-read and the write run under a deadline of their own, so a caller that went away
  // neither loses the rows found nor stores its older copy over a newer one.
  auto [storeCtx, cancelStore] =
      util::WithTimeout(util::WithoutCancel(ctx), kTranscriptStoreDeadline);
  // Ends the deadline on whichever return is taken. It is declared before the lock guard and so is
  // destroyed after it.
  const std::shared_ptr<void> endStore(nullptr, [cancel = cancelStore](void*) { cancel(); });
  auto held = lock(record.Summary.ID);
  // A session the store no longer holds (another connection deleted it since the caller's
  // read) is not stored again, nor is the caller's copy stored over a record that could not be
  // read: the caller gets its copy brought up to date, unstored. The transcript keeps the rows,
  // so the next merge finds them again.
  bool unread = false;
  if (store) {
    if (auto current = store->GetSession(storeCtx, record.Summary.ID); current) {
      record = std::move(*current);
      fresh = newRows(record);
      // Another caller may have stored the same rows between the two passes; appending them again
      // would duplicate them.
      if (fresh.Rows.empty()) return record;
    } else {
      unread = true;
      if (!util::IsNotExist(current.error())) {
        logx::Error("ws", "merge claude jsonl to session failed: sessionID={} err={}",
                    record.Summary.ID, current.error().Message());
      }
    }
  }
  auto& s = record.Summary;
  auto& rows = record.Projection.LogEntries;
  rows.insert(rows.end(), std::make_move_iterator(fresh.Rows.begin()),
              std::make_move_iterator(fresh.Rows.end()));
  // Keeps the count reported by the merge that found these rows, which is not the number of rows
  // appended.
  s.JSONLSyncEntryCount = fresh.Count;
  s.UpdatedAt = env.Now().UTC();

  bool runBySystem = false;
  if (service) {
    RuntimeSlotSnapshot slot = service->RuntimeSnapshot();
    // The running slot must hold this very session; a run of another session does not change who
    // owns this one.
    runBySystem = slot.Running && util::TrimSpace(slot.ActiveSession) == util::TrimSpace(s.ID);
  }
  auto sourceIsOneOf = [](const std::string& v, std::string_view other) {
    // A blank source or the opposite side's name may be overwritten. Another value is more
    // specific and is left as it stands.
    return util::IsBlank(v) || util::TrimSpace(v) == other;
  };
  if (runBySystem) {
    s.External = false;
    s.Ownership = "quarvel";
    if (sourceIsOneOf(s.Runtime.Source, kClaudeNativeSource)) s.Runtime.Source = "quarvel";
  } else if (util::ToLower(util::TrimSpace(s.Ownership)) != "quarvel") {
    s.External = true;
    s.Ownership = std::string(kClaudeNativeSource);
    if (sourceIsOneOf(s.Source, "quarvel")) s.Source = std::string(kClaudeNativeSource);
    if (sourceIsOneOf(s.Runtime.Source, "quarvel"))
      s.Runtime.Source = std::string(kClaudeNativeSource);
  }
  // Computed after the append, so the new rows count towards activity.
  record.Projection.Runtime.ClaudeLifecycle = claudeLifecycleAt(rows, env.Now());

  if (unread) return record;
  if (store) {
    if (auto stored = store->UpsertSession(storeCtx, record); !stored) {
      logx::Error("ws", "merge claude jsonl to session failed: sessionID={} err={}", s.ID,
                  stored.error().Message());
    }
  } else {
    logx::Error("ws", "merge claude jsonl to session failed: sessionID={} err={}", s.ID,
                "session store unavailable");
  }
  return record;
}

}  // namespace quarvel::gateway
