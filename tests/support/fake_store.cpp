/*
 * Keeps sessions, catalogs, rules and tokens in maps and plain fields under one mutex, and answers
 * the store interfaces from them. A store method first passes through enter, which runs the test's
 * hook, records the name and may return an injected error; only then does it lock the mutex and
 * touch the data. Methods that need an existing session mostly go through find, which hands out a
 * copy they can trim. The test's own setup and inspection methods skip enter, so they are neither
 * recorded nor made to fail.
 */
#include "support/fake_store.h"

#include <algorithm>

namespace quarvel::testing {

using data::SessionRecord;
using data::SessionSummary;

void FakeStore::WithholdAll() {
  std::lock_guard lk(mu_);
  for (const std::type_info* t :
       {&typeid(data::ProjectionOptionStore), &typeid(data::SessionSummaryStore),
        &typeid(data::NativeSessionDeletionStore), &typeid(data::SessionLogEntryAppendStore),
        &typeid(data::SessionHistoryWindowStore), &typeid(data::SessionRuntimeMetaStore),
        &typeid(data::SessionDiffPageStore), &typeid(data::SessionTerminalRangeStore),
        &typeid(data::SessionTerminalExecutionPageStore),
        &typeid(data::SessionTerminalExecutionStore), &typeid(data::SessionContextStore),
        &typeid(data::SessionPermissionRuleStore)})
    withheld_.insert(std::type_index(*t));
}

bool FakeStore::Offers(const std::type_info& optionalInterface) const {
  std::lock_guard lk(mu_);
  // The set holds what is withheld, not what is offered, so a fresh store offers everything.
  return !withheld_.contains(std::type_index(optionalInterface));
}

void FakeStore::FailNext(const std::string& method, util::Error err, int times) {
  std::lock_guard lk(mu_);
  // Adds to errors already queued for the method: two of error A followed by one of error B fail
  // the next three calls as A, A, B. A count of zero or less adds nothing.
  for (int i = 0; i < times; ++i) failures_[method].push_back(err);
}

std::vector<std::string> FakeStore::Calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

void FakeStore::Put(const SessionRecord& record) {
  std::lock_guard lk(mu_);
  // Replaces a record with the same ID whole, and bypasses the call log and injected failures.
  sessions_[record.Summary.ID] = record;
}

size_t FakeStore::CallCount(const std::string& method) const {
  std::lock_guard lk(mu_);
  return static_cast<size_t>(std::count(calls_.begin(), calls_.end(), method));
}

void FakeStore::OnCall(std::function<void(const std::string& method)> hook) {
  std::lock_guard lk(mu_);
  onCall_ = std::move(hook);
}

data::ProjectionSaveOptions FakeStore::LastSaveOptions() const {
  std::lock_guard lk(mu_);
  return lastSaveOptions_;
}

// Takes the mutex twice and leaves it free in between for the hook. The name is recorded after the
// hook returns, so a call held in the hook is not yet in Calls. The failure queue is read last, so
// a hook can still inject an error into the very call that is running it.
util::Status FakeStore::enter(const char* method) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lk(mu_);
    // Copied so that it runs unlocked, and so that a hook which replaces itself through OnCall
    // does not destroy the function being run.
    hook = onCall_;
  }
  if (hook) hook(method);
  std::lock_guard lk(mu_);
  calls_.emplace_back(method);
  auto it = failures_.find(method);
  // A queue that has been used up stays in the map as an empty vector, so both cases mean no
  // failure.
  if (it == failures_.end() || it->second.empty()) return util::Ok();
  util::Error err = std::move(it->second.front());
  // Each error serves one call; the next call meets the one queued behind it.
  it->second.erase(it->second.begin());
  return util::Fail(std::move(err));
}

// Returns a copy, so callers may clear or move parts of it without changing the stored session. It
// does not lock, because its callers already hold the mutex and that mutex is not recursive.
util::Result<SessionRecord> FakeStore::find(const std::string& sessionID) const {
  auto it = sessions_.find(sessionID);
  if (it == sessions_.end()) return util::Fail("session not found");
  return it->second;
}

// Has to stand before the method's own lock_guard: enter locks the same non-recursive mutex and
// would deadlock under it. An injected error leaves the method here, before any data is read or
// changed.
#define FAKE_ENTER(name) QUARVEL_TRY(enter(name))

util::Result<SessionSummary> FakeStore::CreateSession(const ContextPtr&, const std::string& title) {
  FAKE_ENTER("CreateSession");
  std::lock_guard lk(mu_);
  SessionRecord r;
  // The number only goes up, giving "session-1", then "session-2"; deleting a session does not
  // free its number.
  r.Summary.ID = "session-" + std::to_string(nextID_++);
  r.Summary.Title = title;
  sessions_[r.Summary.ID] = r;
  return r.Summary;
}

util::Status FakeStore::DeleteSession(const ContextPtr&, const std::string& sessionID) {
  FAKE_ENTER("DeleteSession");
  std::lock_guard lk(mu_);
  // erase returns how many entries it removed, so zero means the ID was unknown.
  if (sessions_.erase(sessionID) == 0) return util::Fail("session not found");
  return util::Ok();
}

util::Result<data::MemoryCatalogSnapshot> FakeStore::GetMemoryCatalogSnapshot(const ContextPtr&) {
  FAKE_ENTER("GetMemoryCatalogSnapshot");
  std::lock_guard lk(mu_);
  return memory_;
}

util::Result<data::PermissionRuleSnapshot> FakeStore::GetPermissionRuleSnapshot(const ContextPtr&) {
  FAKE_ENTER("GetPermissionRuleSnapshot");
  std::lock_guard lk(mu_);
  return rules_;
}

util::Result<data::PushToken> FakeStore::GetPushToken(const ContextPtr&,
                                                      const std::string& sessionID) {
  FAKE_ENTER("GetPushToken");
  std::lock_guard lk(mu_);
  auto it = pushTokens_.find(sessionID);
  // A missing token is not an error: the caller gets an empty PushToken, whether or not the
  // session exists.
  return it == pushTokens_.end() ? data::PushToken{} : it->second;
}

util::Result<SessionRecord> FakeStore::GetSession(const ContextPtr&, const std::string& sessionID) {
  FAKE_ENTER("GetSession");
  std::lock_guard lk(mu_);
  return find(sessionID);
}

util::Result<data::SkillCatalogSnapshot> FakeStore::GetSkillCatalogSnapshot(const ContextPtr&) {
  FAKE_ENTER("GetSkillCatalogSnapshot");
  std::lock_guard lk(mu_);
  return skills_;
}

util::Result<std::vector<data::MemoryItem>> FakeStore::ListMemoryCatalog(const ContextPtr&) {
  FAKE_ENTER("ListMemoryCatalog");
  std::lock_guard lk(mu_);
  return memory_.Items;
}

util::Result<std::vector<SessionSummary>> FakeStore::ListSessions(const ContextPtr&) {
  FAKE_ENTER("ListSessions");
  std::lock_guard lk(mu_);
  std::vector<SessionSummary> out;
  // The map is ordered by ID as text, not by age or number, so "session-10" comes before
  // "session-2".
  for (const auto& [id, r] : sessions_) out.push_back(r.Summary);
  return out;
}

util::Result<std::vector<data::SkillDefinition>> FakeStore::ListSkillCatalog(const ContextPtr&) {
  FAKE_ENTER("ListSkillCatalog");
  std::lock_guard lk(mu_);
  return skills_.Items;
}

// Returns true when the action's ID is already recorded for the session, and false when this call
// records it. The duration is not used, so here actions leave the list only through the limit,
// never through age.
util::Result<bool> FakeStore::MarkClientAction(const ContextPtr&, const std::string& sessionID,
                                               const data::ClientActionRecord& action,
                                               std::chrono::nanoseconds, int limit) {
  FAKE_ENTER("MarkClientAction");
  std::lock_guard lk(mu_);
  auto it = sessions_.find(sessionID);
  if (it == sessions_.end()) return util::Fail("session not found");
  auto& actions = it->second.ClientActions;
  for (const auto& a : actions)
    if (a.ClientActionID == action.ClientActionID) return true;
  actions.push_back(action);
  // Drops the oldest from the front: with a limit of 3 and a fourth action just added, the range
  // from begin to end - 3 is one element. A limit of zero or less keeps them all.
  if (limit > 0 && actions.size() > static_cast<size_t>(limit))
    actions.erase(actions.begin(), actions.end() - limit);
  return false;
}

util::Status FakeStore::SaveMemoryCatalog(const ContextPtr&,
                                          const std::vector<data::MemoryItem>& items) {
  FAKE_ENTER("SaveMemoryCatalog");
  std::lock_guard lk(mu_);
  // Replaces the items only; the snapshot's other fields keep their values.
  // SaveMemoryCatalogSnapshot replaces the whole of it.
  memory_.Items = items;
  return util::Ok();
}

util::Status FakeStore::SaveMemoryCatalogSnapshot(const ContextPtr&,
                                                  const data::MemoryCatalogSnapshot& snapshot) {
  FAKE_ENTER("SaveMemoryCatalogSnapshot");
  std::lock_guard lk(mu_);
  memory_ = snapshot;
  return util::Ok();
}

util::Status FakeStore::SavePermissionRuleSnapshot(const ContextPtr&,
                                                   const data::PermissionRuleSnapshot& snapshot) {
  FAKE_ENTER("SavePermissionRuleSnapshot");
  std::lock_guard lk(mu_);
  rules_ = snapshot;
  return util::Ok();
}

util::Result<SessionSummary> FakeStore::SaveProjection(const ContextPtr&,
                                                       const std::string& sessionID,
                                                       const data::ProjectionSnapshot& projection) {
  FAKE_ENTER("SaveProjection");
  std::lock_guard lk(mu_);
  // Creates the session when the ID is unknown, so a save needs no earlier CreateSession. For a
  // known one, the title and recorded client actions are kept.
  auto& r = sessions_[sessionID];
  r.Summary.ID = sessionID;
  r.Projection = projection;
  return r.Summary;
}

util::Status FakeStore::SavePushToken(const ContextPtr&, const std::string& sessionID,
                                      const std::string& token, const std::string& platform) {
  FAKE_ENTER("SavePushToken");
  std::lock_guard lk(mu_);
  // The session is not looked up, so a token can be saved before its session exists. A later save
  // replaces it.
  pushTokens_[sessionID] = data::PushToken{token, platform};
  return util::Ok();
}

util::Status FakeStore::SaveSkillCatalog(const ContextPtr&,
                                         const std::vector<data::SkillDefinition>& items) {
  FAKE_ENTER("SaveSkillCatalog");
  std::lock_guard lk(mu_);
  // Items only, as in SaveMemoryCatalog; the rest of the snapshot stays.
  skills_.Items = items;
  return util::Ok();
}

util::Status FakeStore::SaveSkillCatalogSnapshot(const ContextPtr&,
                                                 const data::SkillCatalogSnapshot& snapshot) {
  FAKE_ENTER("SaveSkillCatalogSnapshot");
  std::lock_guard lk(mu_);
  skills_ = snapshot;
  return util::Ok();
}

util::Result<SessionSummary> FakeStore::UpsertSession(const ContextPtr&,
                                                      const SessionRecord& record) {
  FAKE_ENTER("UpsertSession");
  std::lock_guard lk(mu_);
  // Unlike SaveProjection, this replaces the whole record, including its client actions.
  sessions_[record.Summary.ID] = record;
  return record.Summary;
}

util::Result<SessionSummary> FakeStore::SaveProjectionWithOptions(
    const ContextPtr&, const std::string& sessionID, const data::ProjectionSnapshot& projection,
    const std::vector<data::ProjectionSaveOption>& opts) {
  FAKE_ENTER("SaveProjectionWithOptions");
  std::lock_guard lk(mu_);
  // Merges the options into one value and keeps it for LastSaveOptions. A call that enter made
  // fail does not get this far, so the options of the save before it remain.
  lastSaveOptions_ = data::ApplyProjectionSaveOptions(opts);
  auto& r = sessions_[sessionID];
  r.Summary.ID = sessionID;
  // Without this option the count saved earlier stands; it is not reset to zero.
  if (lastSaveOptions_.JSONLSyncEntryCount) {
    r.Summary.JSONLSyncEntryCount = *lastSaveOptions_.JSONLSyncEntryCount;
  }
  r.Projection = projection;
  return r.Summary;
}

util::Result<SessionSummary> FakeStore::GetSessionSummary(const ContextPtr&,
                                                          const std::string& sessionID) {
  FAKE_ENTER("GetSessionSummary");
  std::lock_guard lk(mu_);
  QUARVEL_TRY_ASSIGN(auto r, find(sessionID));
  return r.Summary;
}

util::Result<data::NativeSessionDeletionSet> FakeStore::DeletedNativeSessionIDs(const ContextPtr&) {
  FAKE_ENTER("DeletedNativeSessionIDs");
  std::lock_guard lk(mu_);
  return deleted_;
}

// Adds rows behind those already stored, without looking for duplicates. An unknown session is an
// error here, whereas SaveProjection would create it. The save options are ignored and do not
// reach LastSaveOptions.
util::Result<SessionSummary> FakeStore::AppendSessionLogEntries(
    const ContextPtr&, const std::string& sessionID,
    const std::vector<data::SnapshotLogEntry>& entries,
    const std::vector<data::ProjectionSaveOption>&) {
  FAKE_ENTER("AppendSessionLogEntries");
  std::lock_guard lk(mu_);
  auto it = sessions_.find(sessionID);
  if (it == sessions_.end()) return util::Fail("session not found");
  auto& rows = it->second.Projection.LogEntries;
  rows.insert(rows.end(), entries.begin(), entries.end());
  return it->second.Summary;
}

util::Result<data::SessionHistoryWindow> FakeStore::GetSessionHistoryWindow(
    const ContextPtr&, const data::SessionHistoryWindowRequest& req) {
  FAKE_ENTER("GetSessionHistoryWindow");
  std::lock_guard lk(mu_);
  QUARVEL_TRY_ASSIGN(auto r, find(req.SessionID));
  data::SessionHistoryWindow w;
  int64_t total = static_cast<int64_t>(r.Projection.LogEntries.size());
  // Before is an exclusive upper index. With 10 rows, Before 8 and Limit 3, end is 8 and start is
  // 5, which gives rows 5, 6 and 7. Before at zero or less means the end of the log, and a value
  // past the end is cut to the total. Limit at zero or less starts at the first row.
  int64_t end = req.Before > 0 ? std::min(req.Before, total) : total;
  int64_t start = req.Limit > 0 ? std::max<int64_t>(0, end - req.Limit) : 0;
  w.LogEntries.assign(r.Projection.LogEntries.begin() + start,
                      r.Projection.LogEntries.begin() + end);
  w.LogEntryStart = start;
  w.LogEntryTotal = total;
  // The window already has its rows, so the record goes out without the full log. Only the copy
  // from find is cleared.
  r.Projection.LogEntries.clear();
  w.Record = std::move(r);
  return w;
}

util::Result<data::SessionRuntimeMetadata> FakeStore::GetSessionRuntimeMetadata(
    const ContextPtr&, const std::string& sessionID) {
  FAKE_ENTER("GetSessionRuntimeMetadata");
  std::lock_guard lk(mu_);
  QUARVEL_TRY_ASSIGN(auto r, find(sessionID));
  // As the store does: the counts of the whole timeline, the record without its rows and
  // terminal data.
  data::SessionRuntimeMetadata m;
  // The counts have to be taken before the lists are cleared below.
  m.Latest.LogEntryCount = static_cast<int64_t>(r.Projection.LogEntries.size());
  m.Latest.DiffCount = static_cast<int64_t>(r.Projection.Diffs.size());
  m.Latest.TerminalExecutionCount = static_cast<int64_t>(r.Projection.TerminalExecutions.size());
  // A stream that has no entry leaves its length at the default.
  if (auto it = r.Projection.RawTerminalByStream.find("stdout");
      it != r.Projection.RawTerminalByStream.end()) {
    m.Latest.TerminalStdoutLength = static_cast<int64_t>(it->second.size());
  }
  if (auto it = r.Projection.RawTerminalByStream.find("stderr");
      it != r.Projection.RawTerminalByStream.end()) {
    m.Latest.TerminalStderrLength = static_cast<int64_t>(it->second.size());
  }
  // Clears the copy from find; the stored session keeps its rows and terminal data.
  r.Projection.LogEntries.clear();
  r.Projection.Diffs.clear();
  r.Projection.TerminalExecutions.clear();
  r.Projection.RawTerminalByStream.clear();
  m.Record = std::move(r);
  return m;
}

util::Result<data::SessionDiffPage> FakeStore::GetSessionDiffPage(
    const ContextPtr&, const data::SessionDiffPageRequest& req) {
  FAKE_ENTER("GetSessionDiffPage");
  std::lock_guard lk(mu_);
  QUARVEL_TRY_ASSIGN(auto r, find(req.SessionID));
  data::SessionDiffPage page;
  // Puts the session's whole list in one page; only the session ID of the request is read. The
  // list is copied before the record is moved out.
  page.Diffs = r.Projection.Diffs;
  page.Record = std::move(r);
  return page;
}

util::Result<data::SessionTerminalRange> FakeStore::GetSessionTerminalRange(
    const ContextPtr&, const data::SessionTerminalRangeRequest& req) {
  FAKE_ENTER("GetSessionTerminalRange");
  std::lock_guard lk(mu_);
  QUARVEL_TRY_ASSIGN(auto r, find(req.SessionID));
  data::SessionTerminalRange range;
  range.Stream = req.Stream;
  range.Start = req.Start;
  range.Record = std::move(r);
  return range;
}

util::Result<data::SessionTerminalExecutionPage> FakeStore::GetSessionTerminalExecutionPage(
    const ContextPtr&, const data::SessionTerminalExecutionPageRequest& req) {
  FAKE_ENTER("GetSessionTerminalExecutionPage");
  std::lock_guard lk(mu_);
  QUARVEL_TRY_ASSIGN(auto r, find(req.SessionID));
  data::SessionTerminalExecutionPage page;
  // The whole list in one page, as for diffs, and again copied before the move.
  page.TerminalExecutions = r.Projection.TerminalExecutions;
  page.Record = std::move(r);
  return page;
}

util::Result<data::SessionTerminalExecutionSnapshot> FakeStore::GetSessionTerminalExecution(
    const ContextPtr&, const data::SessionTerminalExecutionRequest& req) {
  FAKE_ENTER("GetSessionTerminalExecution");
  std::lock_guard lk(mu_);
  QUARVEL_TRY_ASSIGN(auto r, find(req.SessionID));
  for (const auto& e : r.Projection.TerminalExecutions) {
    // Takes the first execution with the ID. An unknown session has already failed above with a
    // different message from the one for an unknown execution.
    if (e.ExecutionID != req.ExecutionID) continue;
    data::SessionTerminalExecutionSnapshot s;
    s.SessionID = req.SessionID;
    s.TerminalExecution = e;
    return s;
  }
  return util::Fail("terminal execution not found");
}

util::Result<data::SessionContextSnapshot> FakeStore::GetSessionContext(
    const ContextPtr&, const std::string& sessionID) {
  FAKE_ENTER("GetSessionContext");
  std::lock_guard lk(mu_);
  // Tells two cases apart: an unknown session is an error, while a known one with nothing saved
  // gets a snapshot that carries just its ID.
  QUARVEL_TRY(find(sessionID));
  auto it = contexts_.find(sessionID);
  if (it != contexts_.end()) return it->second;
  data::SessionContextSnapshot s;
  s.SessionID = sessionID;
  return s;
}

util::Result<SessionSummary> FakeStore::SaveSessionContext(
    const ContextPtr&, const data::SessionContextSnapshot& snapshot) {
  FAKE_ENTER("SaveSessionContext");
  std::lock_guard lk(mu_);
  // Checked before the write, so a failed save leaves no context behind. The record serves only
  // for the summary returned.
  QUARVEL_TRY_ASSIGN(auto r, find(snapshot.SessionID));
  contexts_[snapshot.SessionID] = snapshot;
  return r.Summary;
}

util::Result<data::SessionPermissionRuleSnapshot> FakeStore::GetSessionPermissionRuleSnapshot(
    const ContextPtr&, const std::string& sessionID) {
  FAKE_ENTER("GetSessionPermissionRuleSnapshot");
  std::lock_guard lk(mu_);
  // The same two cases as in GetSessionContext: an error for an unknown session, a snapshot with
  // just the ID when no rules were saved.
  QUARVEL_TRY(find(sessionID));
  auto it = sessionRules_.find(sessionID);
  if (it != sessionRules_.end()) return it->second;
  data::SessionPermissionRuleSnapshot s;
  s.SessionID = sessionID;
  return s;
}

util::Result<SessionSummary> FakeStore::SaveSessionPermissionRuleSnapshot(
    const ContextPtr&, const data::SessionPermissionRuleSnapshot& snapshot) {
  FAKE_ENTER("SaveSessionPermissionRuleSnapshot");
  std::lock_guard lk(mu_);
  QUARVEL_TRY_ASSIGN(auto r, find(snapshot.SessionID));
  // Replaces the session's earlier rules whole. The store-wide rules in rules_ are separate and
  // stay as they are.
  sessionRules_[snapshot.SessionID] = snapshot;
  return r.Summary;
}

}  // namespace quarvel::testing
