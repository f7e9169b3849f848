// Bounded reads of one session: a window of rows, metadata without rows, the session context and
// rules with their saves, a page of diffs, a byte range of terminal text, a page of executions
// and one execution. Each reads the record file lightly, the log-entries file through its index
// and only the side files it needs.

#include <fmt/format.h>

#include "data/normalize.h"
#include "data/side_files.h"
#include "data/store_ops.h"
#include "data/store_recovery.h"
#include "util/text.h"

namespace quarvel::data {

using util::Fail;
using util::Result;

namespace {

// The window over total items: it ends at before when 0 < before <= total, else at total, and
// starts limit items earlier when 0 < limit < end, else at 0.
int64_t normalizeWindowBefore(int64_t before, int64_t total) {
  // A before beyond the total does not fail but means the end: 400 over 300 items gives 300, just
  // as 0 or a negative value does.
  return (before > 0 && before <= total) ? before : total;
}
int64_t normalizeWindowStart(int64_t end, int64_t limit) {
  // Requiring limit < end keeps the start from going negative: end 50 with limit 120 gives 0,
  // while end 300 with limit 120 gives 180. A limit of zero or less takes everything up to end.
  return (end > 0 && limit > 0 && limit < end) ? end - limit : 0;
}

// Copies the chosen items and returns them with the index of the first. Since 0 <= start <= end <=
// size, both iterators stay in range, and an empty list gives an empty copy and 0. Passing the
// returned start as the next before walks backwards: 300 items by 120 start at 180, 60 and 0. A
// start of 0 ends the walk, because before 0 means the newest items again.
template <class T>
std::pair<std::vector<T>, int64_t> window(const std::vector<T>& items, int64_t before,
                                          int64_t limit) {
  const int64_t end = normalizeWindowBefore(before, static_cast<int64_t>(items.size()));
  const int64_t start = normalizeWindowStart(end, limit);
  return {std::vector<T>(items.begin() + start, items.begin() + end), start};
}

// Takes the list by value so that the caller can move its page in. Fields other than the two
// output texts are left alone.
std::vector<TerminalExecution> terminalExecutionsWithoutOutput(std::vector<TerminalExecution> v) {
  for (auto& e : v) {
    e.Stdout.clear();
    e.Stderr.clear();
  }
  return v;
}

}  // namespace

// Combines the light record with a separately read slice of log entries. The rows travel beside
// the record in LogEntries and are not put into its projection.
Result<SessionHistoryWindow> FileStore::GetSessionHistoryWindow(
    const ContextPtr& ctx, const SessionHistoryWindowRequest& req) {
  storeOperation op(*this, ctx);
  const StoreLock& lock = op.lock();
  QUARVEL_TRY(op.Check());
  const std::string id = util::TrimSpaceCopy(req.SessionID);
  if (id.empty()) return Fail("session ID is required");
  QUARVEL_TRY_ASSIGN(auto light, readSessionWithoutLogEntriesLocked(lock, id));
  // The decoded context is not used here. The call is made so that a missing context file is
  // rebuilt from the record's projection, and a failure to do so fails the whole window.
  if (auto c = readOrRebuildSessionContextSidecarLocked(*this, lock, id, light.Projection); !c)
    return Fail(c.error());
  // The row read is passed as a function so that the recovery helper controls when it runs. It
  // captures locals by reference, so it must not be kept beyond this call.
  auto rows = withLogEntriesRecoveryLocked(*this, lock, id, [&] {
    return readSessionLogEntryWindowLocked(lock, id, req.Before, req.Limit);
  });
  if (!rows) return Fail(rows.error());
  SessionHistoryWindow out;
  out.Record = std::move(light);
  // The count comes from the log-entries file and is the full total, not the size of the window:
  // 120 rows out of 300 still give 300.
  out.Record.Summary.EntryCount = rows->Total;
  out.LogEntries = std::move(rows->Rows);
  out.LogEntryStart = rows->Start;
  out.LogEntryTotal = rows->Total;
  return out;
}

// Does no trimming or empty check of its own. An empty id therefore surfaces as the helper's
// not-exist error rather than as "session id is required".
Result<SessionRuntimeMetadata> FileStore::GetSessionRuntimeMetadata(const ContextPtr& ctx,
                                                                    const std::string& sessionID) {
  storeOperation op(*this, ctx);
  const StoreLock& lock = op.lock();
  QUARVEL_TRY(op.Check());
  QUARVEL_TRY_ASSIGN(auto side, readProjectionSideDomainRecordLocked(*this, lock, sessionID));
  return SessionRuntimeMetadata{std::move(side.Record), side.Counts};
}

Result<SessionContextSnapshot> FileStore::GetSessionContext(const ContextPtr& ctx,
                                                            const std::string& sessionID) {
  storeOperation op(*this, ctx);
  const StoreLock& lock = op.lock();
  QUARVEL_TRY(op.Check());
  const std::string id = util::TrimSpaceCopy(sessionID);
  if (id.empty()) return Fail("session id is required");
  QUARVEL_TRY_ASSIGN(auto light, readSessionWithoutLogEntriesLocked(lock, id));
  // The light record's projection is the source for a rebuild, which is why the record is read
  // first.
  QUARVEL_TRY_ASSIGN(auto sidecar,
                     readOrRebuildSessionContextSidecarLocked(*this, lock, id, light.Projection));
  // Normalized on reading as well as on saving, so callers get the normalized form whatever the
  // side file held.
  return SessionContextSnapshot{sidecar.SessionID, normalizeSessionContext(sidecar.SessionContext)};
}

// Read, change and write happen under one store lock. The record file is written first, then the
// side file, the cached metadata and the index. The first failing step returns its error, so a
// caller receives a summary only after all of them went through.
Result<SessionSummary> FileStore::SaveSessionContext(const ContextPtr& ctx,
                                                     const SessionContextSnapshot& snapshot) {
  storeOperation op(*this, ctx);
  const StoreLock& lock = op.lock();
  QUARVEL_TRY(op.Check());
  const std::string id = util::TrimSpaceCopy(snapshot.SessionID);
  if (id.empty()) return Fail("session id is required");
  bumpSessionRevisionLocked(lock, id);
  legacyProjectionKeys legacy;
  // Also notes in legacy which old-layout keys the record file still has. The write below needs
  // that to carry them over.
  QUARVEL_TRY_ASSIGN(auto record, readSessionWithoutLogEntriesLocked(lock, id, &legacy));
  SessionContext context = normalizeSessionContext(snapshot.SessionContext);
  record.Projection.SessionContext = context;
  // The flag follows the normalized context, not the caller's input, so saving an empty context
  // switches it off again.
  record.Projection.SessionContextSet = context.Configured;
  record.Summary.UpdatedAt = clock().Now().UTC();
  // A record file still in the legacy layout keeps its rows, diffs and terminal data.
  QUARVEL_TRY(writeSessionRecordOnlyLocked(lock, record, legacy.Any() ? &legacy : nullptr));
  // Filled from the same normalized context as the record, so that the two files agree.
  sessionContextSidecar sidecar;
  sidecar.SessionContext = context;
  sidecar.SessionContextSet = context.Configured;
  QUARVEL_TRY(writeSessionContextSidecarLocked(*this, lock, id, sidecar));
  // Cached only once both files are written; a failed write returns earlier and does not put
  // unsaved metadata in the cache.
  cacheSessionMetaLocked(lock, record);
  QUARVEL_TRY(updateSessionIndexLocked(*this, lock, record.Summary));
  return record.Summary;
}

Result<SessionPermissionRuleSnapshot> FileStore::GetSessionPermissionRuleSnapshot(
    const ContextPtr& ctx, const std::string& sessionID) {
  storeOperation op(*this, ctx);
  const StoreLock& lock = op.lock();
  QUARVEL_TRY(op.Check());
  const std::string id = util::TrimSpaceCopy(sessionID);
  if (id.empty()) return Fail("session id is required");
  QUARVEL_TRY_ASSIGN(auto light, readSessionWithoutLogEntriesLocked(lock, id));
  QUARVEL_TRY_ASSIGN(
      auto sidecar, readOrRebuildSessionPermissionSidecarLocked(*this, lock, id, light.Projection));
  return SessionPermissionRuleSnapshot{sidecar.SessionID, sidecar.Enabled, sidecar.Items};
}

// Follows the same order as SaveSessionContext: revision, record file, side file, cache, index.
// Enabled is stored as given, independently of whether the rule list is empty.
Result<SessionSummary> FileStore::SaveSessionPermissionRuleSnapshot(
    const ContextPtr& ctx, const SessionPermissionRuleSnapshot& snapshot) {
  storeOperation op(*this, ctx);
  const StoreLock& lock = op.lock();
  QUARVEL_TRY(op.Check());
  const std::string id = util::TrimSpaceCopy(snapshot.SessionID);
  if (id.empty()) return Fail("session id is required");
  bumpSessionRevisionLocked(lock, id);
  legacyProjectionKeys legacy;
  QUARVEL_TRY_ASSIGN(auto record, readSessionWithoutLogEntriesLocked(lock, id, &legacy));
  record.Projection.PermissionRulesEnabled = snapshot.Enabled;
  record.Projection.PermissionRules = normalizePermissionRules(snapshot.Items);
  record.Summary.UpdatedAt = clock().Now().UTC();
  QUARVEL_TRY(writeSessionRecordOnlyLocked(lock, record, legacy.Any() ? &legacy : nullptr));
  sessionPermissionSidecar sidecar;
  sidecar.Enabled = snapshot.Enabled;
  // Taken from the record, where the rules are already normalized, and not from the snapshot, so
  // both files hold the same list.
  sidecar.Items = record.Projection.PermissionRules;
  QUARVEL_TRY(writeSessionPermissionSidecarLocked(*this, lock, id, sidecar));
  cacheSessionMetaLocked(lock, record);
  QUARVEL_TRY(updateSessionIndexLocked(*this, lock, record.Summary));
  return record.Summary;
}

Result<SessionDiffPage> FileStore::GetSessionDiffPage(const ContextPtr& ctx,
                                                      const SessionDiffPageRequest& req) {
  storeOperation op(*this, ctx);
  const StoreLock& lock = op.lock();
  QUARVEL_TRY(op.Check());
  QUARVEL_TRY_ASSIGN(auto side, readProjectionSideDomainRecordLocked(*this, lock, req.SessionID));
  // The record's own diffs serve as the source if the side file has to be rebuilt. This must come
  // before side.Record is moved into the result.
  QUARVEL_TRY_ASSIGN(auto diffs,
                     readOrRebuildSharedSessionDiffSidecarLocked(
                         *this, lock, req.SessionID, sidecarsFromRecord(side.Record).Diff));
  const sessionDiffSidecar& d = *diffs;
  SessionDiffPage out;
  out.Latest = side.Counts;
  // With three diffs, before 2 and limit 1 give the second diff alone and a DiffStart of 1.
  std::tie(out.Diffs, out.DiffStart) = window(d.Diffs, req.Before, req.Limit);
  out.DiffTotal = static_cast<int64_t>(d.Diffs.size());
  out.Record = std::move(side.Record);
  // The whole diff list goes out shared with the store's cache, not copied: a page is asked
  // for again and again, and a long session holds many diffs. The rest of the side file is
  // copied into the record.
  auto& p = out.Record.Projection;
  // Diffs held by the record would duplicate AllDiffs, so they are dropped.
  p.Diffs.clear();
  p.CurrentDiff = d.CurrentDiff;
  p.ReviewGroups = d.ReviewGroups;
  p.ActiveReviewGroup = d.ActiveReviewGroup;
  // Points at the list inside the side file but shares ownership of the whole side file, so the
  // list stays alive for as long as the page holds it.
  out.AllDiffs = std::shared_ptr<const std::vector<DiffContext>>(diffs, &d.Diffs);
  return out;
}

Result<SessionTerminalRange> FileStore::GetSessionTerminalRange(
    const ContextPtr& ctx, const SessionTerminalRangeRequest& req) {
  storeOperation op(*this, ctx);
  const StoreLock& lock = op.lock();
  QUARVEL_TRY(op.Check());
  QUARVEL_TRY_ASSIGN(auto side, readProjectionSideDomainRecordLocked(*this, lock, req.SessionID));
  QUARVEL_TRY_ASSIGN(auto terminal,
                     readOrRebuildSharedSessionTerminalSidecarLocked(
                         *this, lock, req.SessionID, sidecarsFromRecord(side.Record).Terminal));
  // Checked after the session has been read, so a missing session is reported before an
  // unsupported stream name. The normalized name is the map key used below.
  QUARVEL_TRY_ASSIGN(auto stream, normalizeTerminalStream(req.Stream));
  SessionTerminalRange out;
  out.Latest = side.Counts;
  out.Stream = stream;
  // Every stream's text goes out shared with the store's cache, not copied: a range is asked
  // for page by page, and a long session's text is megabytes.
  out.RawTerminalByStream = std::shared_ptr<const std::map<std::string, util::SharedText>>(
      terminal, &terminal->RawTerminalByStream);
  // A supported stream with no stored text is not an error; it is served as empty text.
  auto it = out.RawTerminalByStream->find(stream);
  static const util::SharedText none;
  // Both branches are const lvalues of the same type, so the reference binds without copying the
  // text. The empty value is static so that it can be bound in the same way.
  const util::SharedText& content = it == out.RawTerminalByStream->end() ? none : it->second;
  // Offsets are bytes, kept within the text and moved to whole characters: in a five-byte text
  // whose bytes 1 to 3 form one character, start 1 and limit 1 give 1 to 4.
  auto [start, end] = terminalTextRangeBounds(content, req.Start, req.Limit);
  out.Start = start;
  out.End = end;
  out.Total = static_cast<int64_t>(content.size());
  out.Content = content.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
  out.Record = std::move(side.Record);
  return out;
}

Result<SessionTerminalExecutionPage> FileStore::GetSessionTerminalExecutionPage(
    const ContextPtr& ctx, const SessionTerminalExecutionPageRequest& req) {
  storeOperation op(*this, ctx);
  const StoreLock& lock = op.lock();
  QUARVEL_TRY(op.Check());
  QUARVEL_TRY_ASSIGN(auto side, readProjectionSideDomainRecordLocked(*this, lock, req.SessionID));
  QUARVEL_TRY_ASSIGN(auto executions, readOrRebuildSessionTerminalExecutionSidecarLocked(
                                          *this, lock, req.SessionID,
                                          sidecarsFromRecord(side.Record).TerminalExecution));
  SessionTerminalExecutionPage out;
  out.Latest = side.Counts;
  std::tie(out.TerminalExecutions, out.ExecutionStart) =
      window(executions.TerminalExecutions, req.Before, req.Limit);
  // Strips only the page's own copies. The full list placed in the record below keeps its output
  // even when IncludeOutput is false.
  if (!req.IncludeOutput)
    out.TerminalExecutions = terminalExecutionsWithoutOutput(std::move(out.TerminalExecutions));
  // The size must be taken before the list is moved into the record.
  out.ExecutionTotal = static_cast<int64_t>(executions.TerminalExecutions.size());
  out.IncludeOutput = req.IncludeOutput;
  out.Record = std::move(side.Record);
  out.Record.Projection.TerminalExecutions = std::move(executions.TerminalExecutions);
  return out;
}

Result<SessionTerminalExecutionSnapshot> FileStore::GetSessionTerminalExecution(
    const ContextPtr& ctx, const SessionTerminalExecutionRequest& req) {
  storeOperation op(*this, ctx);
  const StoreLock& lock = op.lock();
  QUARVEL_TRY(op.Check());
  const std::string id = util::TrimSpaceCopy(req.SessionID);
  if (id.empty()) return Fail("session id is required");
  const std::string executionID = util::TrimSpaceCopy(req.ExecutionID);
  if (executionID.empty()) return Fail("execution id is required");
  QUARVEL_TRY_ASSIGN(auto side, readProjectionSideDomainRecordLocked(*this, lock, id));
  QUARVEL_TRY_ASSIGN(auto executions,
                     readOrRebuildSessionTerminalExecutionSidecarLocked(
                         *this, lock, id, sidecarsFromRecord(side.Record).TerminalExecution));
  // Scans in stored order and trims the stored id as well as the requested one, so surrounding
  // spaces on either side do not matter. The first match wins.
  for (auto& e : executions.TerminalExecutions) {
    if (util::TrimSpace(e.ExecutionID) != executionID) continue;
    // Moving the entry out is fine because the function returns without using the list again.
    SessionTerminalExecutionSnapshot out{id, side.Counts, std::move(e)};
    if (!req.IncludeOutput) {
      out.TerminalExecution.Stdout.clear();
      out.TerminalExecution.Stderr.clear();
    }
    return out;
  }
  return Fail(fmt::format("terminal execution {} not found for session {}", executionID, id));
}

}  // namespace quarvel::data
