/*
 * Implements three layers of session bridge, each building on the one before. The base layer
 * answers from the store alone: it loads one record, or narrows the given summaries to a folder.
 * The Claude layer adds both directions of transcript traffic, writing turns out and appending new
 * transcript rows to the stored timeline, with the stored entry count as its cursor. The top layer
 * forwards loads and merges to one MirrorRecords object, whose histories also feed the session
 * list.
 */
#include "gateway/native_bridge.h"

#include <algorithm>
#include <unordered_map>

#include "gateway/dispatch.h"
#include "gateway/session_list_merge.h"
#include "projection/normalizer.h"
#include "protocol/catalog_events.h"
#include "protocol/run_events.h"
#include "util/json.h"
#include "util/text.h"
#include "util/time.h"

namespace quarvel::gateway {

// A null store becomes a failed result instead of a crash. The ID is trimmed first, so " a1 " and
// "a1" look up the same session.
util::Result<data::SessionRecord> NativeBridge::LoadSessionRecord(const util::ContextPtr& ctx,
                                                                  data::Store* store,
                                                                  const std::string& sessionID) {
  if (!store) return util::Fail("session store unavailable");
  return store->GetSession(ctx, std::string(util::TrimSpace(sessionID)));
}

util::Result<std::vector<data::SessionSummary>> NativeBridge::MergeSessionSummaries(
    const util::ContextPtr& ctx, data::Store* store,
    const std::vector<data::SessionSummary>& items, std::string_view filterCWD) {
  (void)ctx, (void)store;
  // Works on the given summaries alone, so this version never touches the store and has no failure
  // of its own to report.
  return filterStoreSessionsByCWD(items, filterCWD);
}

util::Status ClaudeTranscriptBridge::WriteSessionToJSONL(
    const std::string& cwd, const std::string& claudeUUID,
    const std::vector<TranscriptEvent>& events) {
  return data::claudesync::WriteSessionToJSONL(cwd, claudeUUID, events, env_);
}

util::Result<std::optional<data::SessionSummary>> ClaudeTranscriptBridge::AppendTranscriptRows(
    const util::ContextPtr& ctx, data::Store* store, const data::SessionRecord& stored) {
  const auto& s = stored.Summary;
  const std::string uuid(util::TrimSpace(s.ClaudeSessionUUID));
  // The summary's folder wins; the projection's is the fallback. Without a folder or a session
  // UUID there is no transcript to look for, which counts as nothing to append and not as an
  // error.
  const std::string cwd = firstNonEmptyString({s.Runtime.CWD, stored.Projection.Runtime.CWD});
  if (uuid.empty() || cwd.empty()) return std::optional<data::SessionSummary>();
  // Reading resumes at the stored count. With a count of 10 and a transcript grown to 13 rows, the
  // last three are appended and 13 becomes the new count.
  QUARVEL_TRY_ASSIGN(const auto read, data::claudesync::ReadJSONLAppendEntries(
                                          cwd, uuid, s.JSONLSyncEntryCount, env_));
  if (read.Rows.empty()) return std::optional<data::SessionSummary>();
  // The append interface is looked up only once there are rows to save, so a store without it
  // still serves sessions whose transcript has nothing new.
  auto* appender = data::StoreAs<data::SessionLogEntryAppendStore>(store);
  if (!appender) {
    return util::Fail(
        "session log entry append store unavailable for claude jsonl refresh: " + s.ID);
  }
  // The rows and the new count go to the store in one call. Rows saved without the count would be
  // read and appended again by the next delta.
  QUARVEL_TRY_ASSIGN(auto summary,
                     appender->AppendSessionLogEntries(ctx, s.ID, read.Rows,
                                                       {data::WithJSONLSyncEntryCount(read.Count)}));
  return std::optional<data::SessionSummary>(std::move(summary));
}

// ---- The agents' own histories

NativeHistoryBridge::NativeHistoryBridge(NativeHistories natives)
    : ClaudeTranscriptBridge(natives.Claude), records_(std::move(natives)) {}

// Replaces the whole records object, carrying the histories over from the old one, so it must not
// run while a load or merge is using it.
void NativeHistoryBridge::UseTimelineLocks(SessionTimelineLocks* locks) {
  records_ = MirrorRecords(records_.natives(), locks);
}

util::Result<data::SessionRecord> NativeHistoryBridge::LoadSessionRecord(
    const util::ContextPtr& ctx, data::Store* store, const std::string& sessionID) {
  return records_.loadSessionRecord(ctx, store, std::string(util::TrimSpace(sessionID)));
}

data::SessionRecord NativeHistoryBridge::AugmentLocalClaudeRecordFromNative(
    const util::ContextPtr& ctx, data::SessionRecord record) {
  return records_.augmentLocalClaudeRecordFromNative(ctx, std::move(record));
}

data::SessionRecord NativeHistoryBridge::MergeClaudeJSONLToRecord(const util::ContextPtr& ctx,
                                                                  data::Store* store,
                                                                  data::SessionRecord record,
                                                                  const RuntimeService* service) {
  return records_.mergeClaudeJSONLToRecord(ctx, store, std::move(record), service);
}

// Passes the same histories that record loads use, so the list and the loads draw on the same
// native sources.
util::Result<std::vector<data::SessionSummary>> NativeHistoryBridge::MergeSessionSummaries(
    const util::ContextPtr& ctx, data::Store* store,
    const std::vector<data::SessionSummary>& items, std::string_view filterCWD) {
  return mergeSessionSummaries(ctx, store, items, filterCWD, records_.natives());
}

}  // namespace quarvel::gateway
