/*
 * Reads a session's stored projection, combines it with live or mirrored state, and times a
 * session load. Snapshots are passed by value and returned changed; saving the result is left to
 * the caller. On a load, a record is read from the store, optionally completed through the native
 * bridge, and can then be finalized with the state of the running service. Merges normalise their
 * inputs first and normalise again at the end, because filling gaps from another snapshot can undo
 * the normal form.
 */
#include "gateway/projection_snapshots.h"

#include <fmt/format.h>

#include "gateway/conn_log.h"
#include "gateway/native_bridge.h"
#include "logx/logx.h"
#include "projection/normalizer.h"
#include "projection/review.h"
#include "util/duration.h"
#include "util/log_preview.h"
#include "util/quote.h"
#include "util/text.h"

namespace quarvel::gateway {

using data::ProjectionSnapshot;
using projection::NormalizeProjectionSnapshot;

namespace {}  // namespace

// The flag says whether a row was added. When it is false the projection comes back as it was
// given, not even normalised, so the caller has nothing to save.
std::pair<ProjectionSnapshot, bool> appendUserProjectionEntry(
    ProjectionSnapshot projection, std::string_view sessionID, const std::string& text,
    const std::string& label, std::string_view connectionID, std::string_view remoteAddr,
    const std::vector<data::TimelineAttachment>& attachments, util::Time now) {
  if (util::IsBlank(sessionID)) {
    logx::Warn("ws",
               "skip append user projection entry because session id is empty: connectionID={} "
               "remoteAddr={}",
               connectionID, remoteAddr);
    return {std::move(projection), false};
  }
  // Blank text alone is refused, but a message that consists of attachments still gets its row.
  if (util::IsBlank(text) && attachments.empty()) return {std::move(projection), false};
  projection = NormalizeProjectionSnapshot(std::move(projection));
  data::SnapshotLogEntry row;
  row.Kind = "user";
  row.Message = text;
  row.Label = label;
  row.Timestamp = now.UTC().FormatRFC3339();
  row.Attachments = attachments;
  projection.LogEntries.push_back(std::move(row));
  return {std::move(projection), true};
}

// Lays the service's live state over the snapshot. Without a service, or with one that has nothing
// to report, the stored controller and runtime are kept.
ProjectionSnapshot withRuntimeSnapshot(const RuntimeService* service, ProjectionSnapshot snapshot) {
  snapshot = NormalizeProjectionSnapshot(std::move(snapshot));
  if (!service) return snapshot;
  const data::ControllerSnapshot live = service->ControllerSnapshot();
  const RuntimeSlotSnapshot slot = service->RuntimeSnapshot();
  const auto& am = slot.ActiveMeta;
  const auto& cm = live.ActiveMeta;
  // A service that exists but has not run anything yet would otherwise replace the stored runtime
  // with blanks. The state "IDLE" alone does not count as live; a resume id, command, engine,
  // sandbox mode or lifecycle does, even when nothing is running.
  const bool hasLive = slot.Running || !util::IsBlank(slot.ResumeSessionID) ||
                       !util::IsBlank(am.ResumeSessionID) || !util::IsBlank(am.Command) ||
                       !util::IsBlank(am.Engine) || !util::IsBlank(am.CodexSandboxMode) ||
                       (!util::IsBlank(live.State) && live.State != "IDLE") ||
                       !util::IsBlank(live.ResumeSession) || !util::IsBlank(live.CurrentCommand) ||
                       !util::IsBlank(cm.Command) || !util::IsBlank(cm.Engine) ||
                       !util::IsBlank(cm.CodexSandboxMode) || !util::IsBlank(live.ClaudeLifecycle);
  if (!hasLive) return snapshot;
  const protocol::RuntimeMeta merged = protocol::MergeRuntimeMeta(am, cm);
  const data::SessionRuntime stored = snapshot.Runtime;
  snapshot.Controller = live;
  data::SessionRuntime r;
  // The first non-blank value wins, from the freshest source to the stored one. If the controller
  // and the merged meta have no resume id and the slot has "r7", "r7" is used whatever was stored.
  r.ResumeSessionID = firstNonEmptyString(
      {live.ResumeSession, merged.ResumeSessionID, slot.ResumeSessionID, stored.ResumeSessionID});
  r.Command = firstNonEmptyString({live.CurrentCommand, merged.Command, stored.Command});
  // A skill's name stands in for a missing engine and is preferred to the stored engine.
  r.Engine = firstNonEmptyString({merged.Engine, merged.SkillName, stored.Engine});
  r.PermissionMode = firstNonEmptyString({merged.PermissionMode, stored.PermissionMode});
  r.CodexSandboxMode = firstNonEmptyString({merged.CodexSandboxMode, stored.CodexSandboxMode});
  r.CWD = firstNonEmptyString({merged.CWD, stored.CWD});
  // The stored lifecycle and stored resume id are left out on purpose of this choice: the result
  // describes the live service, not an earlier run.
  r.ClaudeLifecycle = projection::NormalizeProjectionLifecycle(
      firstNonEmptyString({live.ClaudeLifecycle, merged.ClaudeLifecycle, slot.ClaudeLifecycle}),
      firstNonEmptyString({live.ResumeSession, merged.ResumeSessionID, slot.ResumeSessionID}));
  // The stored source is kept, as live state does not change where a session came from.
  r.Source = firstNonEmptyString({stored.Source, "quarvel"});
  snapshot.Runtime = std::move(r);
  return snapshot;
}

ProjectionSnapshot finalizeProjectionSnapshotForRuntimeService(std::string_view sessionID,
                                                               const RuntimeService* service,
                                                               ProjectionSnapshot loaded) {
  // Copied before loaded is moved from below; reading it afterwards would look at a moved-from
  // object.
  const std::optional<data::DiffContext> loadedCurrent = loaded.CurrentDiff;
  ProjectionSnapshot out = (!util::IsBlank(sessionID) && service)
                               ? withRuntimeSnapshot(service, std::move(loaded))
                               : std::move(loaded);
  // The diff that was stored as current stays current, whatever the runtime overlay did to it.
  if (loadedCurrent) out.CurrentDiff = loadedCurrent;
  // Gives a snapshot with a current diff but no list a list of that one diff, so the two agree.
  if (out.Diffs.empty() && out.CurrentDiff) out.Diffs.push_back(*out.CurrentDiff);
  return NormalizeProjectionSnapshot(std::move(out));
}

// Joins a cached snapshot with a newer one. Logs, terminal output, executions, controller and
// runtime are merged from both; for the rest the incoming value wins and the current one fills in
// where the incoming has none.
ProjectionSnapshot mergeProjectionSnapshotsForCache(ProjectionSnapshot current,
                                                    ProjectionSnapshot incoming) {
  current = NormalizeProjectionSnapshot(std::move(current));
  ProjectionSnapshot out = NormalizeProjectionSnapshot(std::move(incoming));
  out.LogEntries = mergeSnapshotLogEntries(current.LogEntries, out.LogEntries);
  out.RawTerminalByStream =
      mergeRawTerminalByStream(current.RawTerminalByStream, out.RawTerminalByStream);
  out.TerminalExecutions =
      mergeTerminalExecutions(current.TerminalExecutions, out.TerminalExecutions);
  out.Controller = projection::MergeControllerSnapshot(current.Controller, out.Controller);
  out.Runtime = projection::MergeStoreSessionRuntime(current.Runtime, out.Runtime);
  if (!out.CurrentDiff) out.CurrentDiff = current.CurrentDiff;
  if (!out.ActiveReviewGroup) out.ActiveReviewGroup = current.ActiveReviewGroup;
  if (!out.CurrentStep) out.CurrentStep = current.CurrentStep;
  if (!out.LatestError) out.LatestError = current.LatestError;
  if (out.Diffs.empty()) out.Diffs = current.Diffs;
  if (out.ReviewGroups.empty()) out.ReviewGroups = current.ReviewGroups;
  // A limit of 0 or less means the usage is not known. With 0 incoming and 200000 in the cache,
  // the cached usage is taken as a whole, so its numbers belong together.
  if (out.ContextWindowUsage.TokenLimit <= 0 && current.ContextWindowUsage.TokenLimit > 0) {
    out.ContextWindowUsage = current.ContextWindowUsage;
  }
  // An incoming context that was set wins even if it is not configured, so clearing it is not
  // undone by the cache. The set flag is raised on the copy even where the cache was merely
  // configured.
  if (!out.SessionContextSet && !out.SessionContext.Configured &&
      (current.SessionContextSet || current.SessionContext.Configured)) {
    out.SessionContext = current.SessionContext;
    out.SessionContextSet = true;
  }
  // Must come before the rules are filled in below, since it tests whether the incoming list is
  // empty. Disabled with no rules is read as "not loaded" and takes the cached switch; disabled
  // with rules is a real choice and stays disabled.
  if (!out.PermissionRulesEnabled && out.PermissionRules.empty() &&
      current.PermissionRulesEnabled) {
    out.PermissionRulesEnabled = true;
  }
  if (out.PermissionRules.empty()) out.PermissionRules = current.PermissionRules;
  // A blank sync state marks catalog data that was not loaded. The whole record is copied, so its
  // state and its other fields come from one snapshot; the memory catalog below follows the same
  // rule.
  if (util::IsBlank(out.SkillCatalogMeta.SyncState) &&
      !util::IsBlank(current.SkillCatalogMeta.SyncState)) {
    out.SkillCatalogMeta = current.SkillCatalogMeta;
  }
  if (util::IsBlank(out.MemoryCatalogMeta.SyncState) &&
      !util::IsBlank(current.MemoryCatalogMeta.SyncState)) {
    out.MemoryCatalogMeta = current.MemoryCatalogMeta;
  }
  return NormalizeProjectionSnapshot(std::move(out));
}

// Puts the runtime fields of a resume request over the stored ones. The flag is false when the
// merge changed nothing, which lets the caller skip a save; the projection returned is normalised
// in both cases.
std::pair<ProjectionSnapshot, bool> projectionWithResumeRuntimeMeta(
    ProjectionSnapshot projection, const protocol::RuntimeMeta& meta) {
  projection = NormalizeProjectionSnapshot(std::move(projection));
  data::SessionRuntime overlay;
  overlay.ResumeSessionID = meta.ResumeSessionID;
  overlay.Command = meta.Command;
  overlay.Engine = meta.Engine;
  overlay.PermissionMode = meta.PermissionMode;
  overlay.CodexSandboxMode = meta.CodexSandboxMode;
  overlay.CWD = meta.CWD;
  overlay.ClaudeLifecycle = meta.ClaudeLifecycle;
  overlay.Source = meta.Source;
  data::SessionRuntime merged = projection::MergeStoreSessionRuntime(projection.Runtime, overlay);
  if (merged == projection.Runtime) return {std::move(projection), false};
  projection.Runtime = std::move(merged);
  return {NormalizeProjectionSnapshot(std::move(projection)), true};
}

// Both streams are present with empty text, so a reader finds the two keys even where there is no
// stored session.
ProjectionSnapshot emptyProjectionSnapshot() {
  ProjectionSnapshot p;
  p.RawTerminalByStream = {{"stderr", ""}, {"stdout", ""}};
  return p;
}

// Returns the record and whether it was found. Failures are logged and reported as not found, so
// the caller cannot tell a missing session from a store error.
std::pair<data::SessionRecord, bool> readSessionRecordForProjection(
    data::Store* store, const util::ContextPtr& ctx, std::string_view sessionID,
    std::string_view connectionID, std::string_view remoteAddr, util::Duration retryTimeout,
    const util::Clock& clock) {
  if (!store) {
    logx::Warn("ws", "projection restore skipped because session store unavailable: {}",
               ConnLog{connectionID, std::string(sessionID), remoteAddr});
    return {{}, false};
  }
  const std::string id(util::TrimSpace(sessionID));
  // A blank id means that no session is selected, which is ordinary and not logged.
  if (id.empty()) return {{}, false};
  auto rec = store->GetSession(ctx, id);
  // The caller's context may have ended while the session is still wanted, so the read is tried
  // once more under a fresh context with its own time limit. Other errors would not be cured by
  // that and are not retried.
  if (!rec &&
      (rec.error().Is(util::kErrContextCanceled) || rec.error().Is(util::kErrDeadlineExceeded))) {
    // Carries the given clock, so the time limit follows the same clock as the caller, including
    // one a test controls.
    auto [retry, cancel] =
        util::WithTimeout(util::WithClock(util::Background(), clock), retryTimeout);
    rec = store->GetSession(retry, id);
    cancel();
  }
  if (rec) return {std::move(*rec), true};
  logx::Warn("ws",
             "read projection from session store failed: {}"
             " err={}",
             ConnLog{connectionID, std::string(sessionID), remoteAddr}, rec.error().Message());
  return {{}, false};
}

// The projection exactly as stored, without the additions from the native bridge that
// readProjectionFromSessionStore makes.
ProjectionSnapshot readProjectionFromSessionStoreRaw(
    data::Store* store, const util::ContextPtr& ctx, std::string_view sessionID,
    std::string_view connectionID, std::string_view remoteAddr, util::Duration retryTimeout,
    const util::Clock& clock) {
  auto [rec, found] = readSessionRecordForProjection(store, ctx, sessionID, connectionID,
                                                     remoteAddr, retryTimeout, clock);
  if (!found) return emptyProjectionSnapshot();
  return std::move(rec.Projection);
}

// Gives nothing when the store does not count revisions; a caller then has no way to tell whether
// an earlier read is still current.
std::optional<StoredRevision> currentStoredRevision(data::Store* store,
                                                    std::string_view sessionID) {
  auto* revisions = data::StoreAs<data::SessionRevisionStore>(store);
  if (!revisions) return std::nullopt;
  return StoredRevision{store, revisions->SessionRevision(std::string(sessionID))};
}

// Lets a read made in advance be used if nothing was stored since. A read at revision 4 is dropped
// once the session is at 5, and the caller has to read again. It is also dropped for a different
// store or one without revisions, as an empty optional differs from any revision.
std::optional<ProjectionSnapshot> storedIfCurrent(std::optional<StoredReadAhead> ahead,
                                                  data::Store* store, std::string_view sessionID) {
  if (!ahead || ahead->revision.Store != store) return std::nullopt;
  if (currentStoredRevision(store, sessionID) != ahead->revision) return std::nullopt;
  return std::move(ahead->stored);
}

ProjectionSnapshot readProjectionFromSessionStore(
    data::Store* store, NativeBridge& bridge, const util::ContextPtr& ctx,
    std::string_view sessionID, std::string_view connectionID, std::string_view remoteAddr,
    util::Duration retryTimeout, const util::Clock& clock) {
  auto [rec, found] = readSessionRecordForProjection(store, ctx, sessionID, connectionID,
                                                     remoteAddr, retryTimeout, clock);
  if (!found) return emptyProjectionSnapshot();
  // The whole record is handed over, not just the projection, because the bridge works on records;
  // just the projection is kept from its result.
  return bridge.AugmentLocalClaudeRecordFromNative(ctx, std::move(rec)).Projection;
}

// Adds the runtime's projection to the base while the service is running this very session. If it
// is stopped, missing or busy with another session, the base comes back alone, so output of one
// session does not show up in another.
ProjectionSnapshot mergeProjectionWithOptionalRuntime(ProjectionSnapshot base,
                                                      ProjectionSnapshot runtime,
                                                      const RuntimeService* service,
                                                      std::string_view sessionID) {
  base = NormalizeProjectionSnapshot(std::move(base));
  runtime = NormalizeProjectionSnapshot(std::move(runtime));
  if (!service) return base;
  const RuntimeSlotSnapshot slot = service->RuntimeSnapshot();
  const std::string_view id = util::TrimSpace(sessionID);
  if (!slot.Running || util::TrimSpace(slot.ActiveSession) != id) return base;
  // Merged here because the next statement moves base away. The rows are put in afterwards and
  // replace the log that the mirror merge produced.
  std::vector<data::SnapshotLogEntry> rows =
      mergeCodexMirrorLogEntries(base.LogEntries, runtime.LogEntries);
  ProjectionSnapshot merged =
      mergeNativeMirrorProjection(std::move(base), runtime, nativeMirrorSourceForSessionID(id));
  merged.LogEntries = std::move(rows);
  return NormalizeProjectionSnapshot(std::move(merged));
}

// Tells whether a cached Codex mirror still matches the file it was made from, so that the file
// need not be parsed again. A doubt of any kind gives false, which costs at most a fresh read.
bool codexMirrorCacheMatchesSource(const data::SessionRecord& record, platform::FileSystem& fs) {
  const ProjectionSnapshot projection = NormalizeProjectionSnapshot(record.Projection);
  if (!util::TrimSpace(record.Summary.ID).starts_with(data::kCodexThreadIDPrefix)) return false;
  const data::SessionRuntime runtime =
      projection::MergeStoreSessionRuntime(record.Summary.Runtime, projection.Runtime);
  const std::string path(util::TrimSpace(runtime.SourcePath));
  // Size, time and entry count must all have been recorded, and the count must equal the
  // summary's. A mirror made from 40 entries whose summary says 38 is refused before the file is
  // looked at.
  if (path.empty() || runtime.SourceSize <= 0 || runtime.SourceModUnixNS <= 0 ||
      runtime.SourceEntryCount <= 0 || runtime.SourceEntryCount != record.Summary.EntryCount) {
    return false;
  }
  auto info = fs.Stat(path);
  if (!info) return false;
  // Both must match: an edit can leave the size unchanged, and a changed size is noticed even if
  // the time is the same.
  return info->Size == runtime.SourceSize && info->ModUnixNS == runtime.SourceModUnixNS;
}

// The stored state is relied on for external sessions and native mirrors, which can run outside
// this service. For other sessions the live view has to decide.
bool sessionRecordRuntimeAlive(const data::SessionRecord& record, const RuntimeService* service) {
  const bool trustStored = record.Summary.External || isNativeMirrorSessionID(record.Summary.ID);
  liveServiceView view(service);
  // The view wraps the service pointer, so without a service a null is passed and not a view
  // around nothing.
  return projection::SessionRecordRuntimeAlive(record, service ? &view : nullptr, trustStored);
}

bool isNativeMirrorSessionID(std::string_view sessionID) {
  std::string_view id = util::TrimSpace(sessionID);
  return id.starts_with(data::kClaudeSessionIDPrefix) || id.starts_with(data::kCodexThreadIDPrefix);
}

// Uses the same two prefixes as isNativeMirrorSessionID; a new kind of mirror has to be added to
// both. An id without a known prefix, a blank one included, counts as the gateway's own.
std::string nativeMirrorSourceForSessionID(std::string_view sessionID) {
  std::string_view id = util::TrimSpace(sessionID);
  if (id.starts_with(data::kClaudeSessionIDPrefix)) return std::string(data::kSourceClaudeNative);
  if (id.starts_with(data::kCodexThreadIDPrefix)) return std::string(data::kSourceCodexNative);
  return std::string(data::kSourceQuarvel);
}

// Without a runtime session the result is a default cursor, so callers need no null check of their
// own.
TaskCursorSnapshot taskCursorSnapshot(const RuntimeSession* runtime) {
  if (!runtime) return {};
  return {runtime->Live().latestCursor(), runtime->Live().lastOutputTime()};
}

DeltaCursorSnapshot deltaCursorSnapshot(const RuntimeSession* runtime) {
  if (!runtime) return {};
  return {runtime->Live().latestCursor()};
}

std::vector<protocol::SessionSummary> toProtocolSummaries(
    const std::vector<data::SessionSummary>& items) {
  std::vector<protocol::SessionSummary> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(projection::ToProtocolSummary(item));
  return out;
}

// Sizes for the load trace, counted on a normalised copy while the argument stays untouched. A
// stream that is not in the map counts as 0 bytes.
projectionTraceMetrics projectionMetrics(const ProjectionSnapshot& projection) {
  const ProjectionSnapshot p = NormalizeProjectionSnapshot(projection);
  auto bytes = [&](const char* stream) -> int64_t {
    auto it = p.RawTerminalByStream.find(stream);
    return it == p.RawTerminalByStream.end() ? 0 : static_cast<int64_t>(it->second.size());
  };
  return {static_cast<int64_t>(p.LogEntries.size()), static_cast<int64_t>(p.Diffs.size()),
          static_cast<int64_t>(p.TerminalExecutions.size()), bytes("stdout"), bytes("stderr")};
}

namespace {

// Rounded to the millisecond, in the usual duration notation.
std::string traceDuration(util::Duration d) {
  // Rounds to the nearest millisecond and does not cut off: 1.6 ms becomes 2 ms, and 0.4 ms
  // becomes 0.
  const auto ms = std::chrono::round<std::chrono::milliseconds>(d);
  return util::FormatDuration(std::chrono::duration_cast<util::Duration>(ms));
}

}  // namespace

// Starts the timing. lastStepAt_ is initialised from startedAt_, so startedAt_ has to stay
// declared before it in the class: members are initialised in the order of declaration.
sessionLoadTrace::sessionLoadTrace(std::string_view connectionID, std::string_view initialSessionID,
                                   std::string_view requestedSessionID, std::string_view remoteAddr,
                                   std::string_view reason, const util::Clock& clock)
    : connectionID_(util::TrimSpace(connectionID)),
      initialSessionID_(util::TrimSpace(initialSessionID)),
      requestedSessionID_(util::TrimSpace(requestedSessionID)),
      remoteAddr_(util::TrimSpace(remoteAddr)),
      reason_(util::TrimSpace(reason)),
      clock_(clock),
      startedAt_(clock.Steady()),
      lastStepAt_(startedAt_) {}

// Records the time since the previous step, not since the start. Steps taken at 5 ms and 12 ms are
// stored as 5 ms and 7 ms, so the call belongs after the work it names.
void sessionLoadTrace::Step(std::string_view name) {
  const auto now = clock_.Steady();
  stages_.push_back({std::string(util::TrimSpace(name)),
                     std::chrono::duration_cast<util::Duration>(now - lastStepAt_)});
  lastStepAt_ = now;
}

// Formats the trace as one line, with stages such as "read=5ms,merge=7ms" in the order they were
// taken.
std::string sessionLoadTrace::Line(std::string_view finalSessionID, bool activeRuntimeLoad,
                                   const projectionTraceMetrics& m) const {
  std::string stages;
  for (const auto& st : stages_) {
    if (!stages.empty()) stages.push_back(',');
    stages += st.name + "=" + traceDuration(st.duration);
  }
  // Measured when the line is made, so the total also covers work done after the last step and can
  // exceed the sum of the stages.
  const auto total = std::chrono::duration_cast<util::Duration>(clock_.Steady() - startedAt_);
  return fmt::format(
      "session_load timings: connectionID={} initialSessionID={} requestedSessionID={} "
      "finalSessionID={} remoteAddr={} reason={} activeRuntimeLoad={} total={} stages={} "
      "logEntries={} diffs={} terminalExecutions={} stdoutBytes={} stderrBytes={}",
      connectionID_, initialSessionID_, requestedSessionID_, util::TrimSpace(finalSessionID),
      remoteAddr_, util::Quote(reason_), activeRuntimeLoad, traceDuration(total), stages,
      m.logEntries, m.diffs, m.terminalExecutions, m.stdoutBytes, m.stderrBytes);
}

void sessionLoadTrace::Finish(std::string_view finalSessionID, bool activeRuntimeLoad,
                              const projectionTraceMetrics& metrics) const {
  logx::Info("ws", "{}", Line(finalSessionID, activeRuntimeLoad, metrics));
}

// A null trace means that this load is not timed, so the loading code can call this and
// traceFinish without checking.
void traceStep(const sessionLoadTracePtr& trace, std::string_view name) {
  if (trace) trace->Step(name);
}

void traceFinish(const sessionLoadTracePtr& trace, std::string_view finalSessionID,
                 bool activeRuntimeLoad, const projectionTraceMetrics& metrics) {
  if (trace) trace->Finish(finalSessionID, activeRuntimeLoad, metrics);
}

// Just the test for blank ignores spaces: a value of " a " is returned with its spaces, and "  "
// gives the default.
std::string fallback(std::string_view value, std::string_view defaultValue) {
  return std::string(util::IsBlank(value) ? defaultValue : value);
}

std::string redactLogSecrets(std::string_view value) {
  return util::RedactLogSecrets(value);
}

std::string wsDebugPreview(std::string_view value) {
  return util::LogPreview(value);
}

}  // namespace quarvel::gateway
