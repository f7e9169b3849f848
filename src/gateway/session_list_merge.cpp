/*
 * Builds one session list from the store's summaries and the native Claude and Codex histories,
 * and reads the summary that a delete needs. mergeSessionSummaries drives the work in a fixed
 * order: stored items are filtered, the native ids that own sessions run on are collected, stored
 * copies of those are dropped, unlisted native sessions are appended, and the result is sorted and
 * deduplicated. The predicates and id resolvers before it decide what counts as external, native
 * or tracked, and they are not interchangeable: a codex-native runtime source makes a summary
 * Codex-native, yet not external. Nothing is kept between calls.
 */
#include "gateway/session_list_merge.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "data/claudesync/env.h"
#include "data/claudesync/mirror.h"
#include "data/codexsync/threads.h"
#include "gateway/dispatch.h"
#include "gateway/session_runtimes.h"
#include "logx/logx.h"
#include "projection/command_rules.h"
#include "util/quote.h"
#include "util/text.h"

namespace quarvel::gateway {

using projection::firstNonEmptyString;

namespace {

// Trims value only, so source has to be passed without surrounding blanks: " Codex-Native "
// matches "codex-native".
bool sourceIs(std::string_view value, std::string_view source) {
  return util::EqualFold(util::TrimSpace(value), source);
}

// The stored runtime metadata of an id, when the store offers it and the read succeeds.
std::optional<data::SessionRuntimeMetadata> storedRuntimeMeta(const util::ContextPtr& ctx,
                                                              data::Store* store,
                                                              const std::string& id) {
  // No store, an empty id, a store without the capability and a failed read all end as nullopt, so
  // callers treat them alike as "no metadata" and the list is still built.
  if (!store || id.empty()) return std::nullopt;
  auto* meta = data::StoreAs<data::SessionRuntimeMetaStore>(store);
  if (!meta) return std::nullopt;
  auto got = meta->GetSessionRuntimeMetadata(ctx, id);
  if (!got) return std::nullopt;
  return std::move(*got);
}

// Newest update first. The order of equal times is not kept.
void sortNewestFirst(std::vector<data::SessionSummary>& items) {
  // After is strict, as std::sort requires: two equal times compare false both ways.
  std::sort(items.begin(), items.end(),
            [](const auto& a, const auto& b) { return a.UpdatedAt.After(b.UpdatedAt); });
}

}  // namespace

// The External flag is enough whatever the source says, so a flagged summary with a Claude source
// passes both this test and isExternalClaudeSummary.
bool isExternalCodexSummary(const data::SessionSummary& item) {
  return item.External || sourceIs(item.Source, kCodexNativeSource);
}

bool isExternalClaudeSummary(const data::SessionSummary& item) {
  return sourceIs(item.Source, kClaudeNativeSource) || data::claudesync::IsMirrorSessionID(item.ID);
}

// Runtime.Source is left out here: an own session that merely runs on a codex-native runtime is
// not classed as native by it.
bool isExternalNativeSessionSummary(const data::SessionSummary& item) {
  return item.External || sourceIs(item.Source, kCodexNativeSource) ||
         sourceIs(item.Source, kClaudeNativeSource) ||
         data::claudesync::IsMirrorSessionID(item.ID) ||
         data::codexsync::IsMirrorSessionID(item.ID);
}

bool isCodexNativeSummary(const data::SessionSummary& item) {
  return data::codexsync::IsMirrorSessionID(item.ID) || sourceIs(item.Source, kCodexNativeSource) ||
         sourceIs(item.Runtime.Source, kCodexNativeSource);
}

// The resume id outranks the mirror id: "codex-thread:T1" with the resume id " T2 " gives "T2".
// The runtime's kind is not checked, so callers have to establish that the summary is a Codex one.
std::string summaryCodexThreadID(const data::SessionSummary& item) {
  std::string_view resume = util::TrimSpace(item.Runtime.ResumeSessionID);
  if (!resume.empty()) return std::string(resume);
  if (data::codexsync::IsMirrorSessionID(item.ID)) {
    return data::codexsync::ThreadIDFromMirror(item.ID);
  }
  return "";
}

// Here the mirror id comes first, the reverse of the Codex lookup, and a resume id counts only
// under a Claude runtime, since another engine's resume id would name something else.
std::string summaryClaudeSessionID(const data::SessionSummary& item) {
  if (data::claudesync::IsMirrorSessionID(item.ID)) {
    return data::claudesync::SessionIDFromMirror(item.ID);
  }
  if (isClaudeRuntime(item.Runtime)) return util::TrimSpaceCopy(item.Runtime.ResumeSessionID);
  return "";
}

// The summary is tried first because the fallback costs a store read per item. In the metadata the
// runtime's resume id precedes the controller's, and a controller session that is itself a Codex
// mirror is the last resort.
std::string resolveTrackedCodexThreadID(const util::ContextPtr& ctx, data::Store* store,
                                        const data::SessionSummary& item) {
  if (std::string id = summaryCodexThreadID(item); !id.empty()) return id;
  auto meta = storedRuntimeMeta(ctx, store, util::TrimSpaceCopy(item.ID));
  if (!meta) return "";
  const auto& p = meta->Record.Projection;
  std::string id = firstNonEmptyString({p.Runtime.ResumeSessionID, p.Controller.ResumeSession});
  if (id.empty() && data::codexsync::IsMirrorSessionID(p.Controller.SessionID)) {
    id = data::codexsync::ThreadIDFromMirror(p.Controller.SessionID);
  }
  return id;
}

std::string resolveTrackedClaudeSessionID(const util::ContextPtr& ctx, data::Store* store,
                                          const data::SessionSummary& item) {
  // An explicit UUID settles the question before the runtime is looked at, so it works even for a
  // summary with no Claude runtime.
  if (std::string_view uuid = util::TrimSpace(item.ClaudeSessionUUID); !uuid.empty()) {
    return std::string(uuid);
  }
  if (std::string id = summaryClaudeSessionID(item); !id.empty()) return id;
  auto meta = storedRuntimeMeta(ctx, store, util::TrimSpaceCopy(item.ID));
  if (!meta) return "";
  const auto& p = meta->Record.Projection;
  // The stored resume ids are used only for a Claude runtime. The controller's mirror id below
  // needs no such check, as its form already tells that it is a Claude session.
  if (isClaudeRuntime(p.Runtime)) {
    if (std::string_view r = util::TrimSpace(p.Runtime.ResumeSessionID); !r.empty()) {
      return std::string(r);
    }
    if (std::string_view r = util::TrimSpace(p.Controller.ResumeSession); !r.empty()) {
      return std::string(r);
    }
  }
  if (data::claudesync::IsMirrorSessionID(p.Controller.SessionID)) {
    return data::claudesync::SessionIDFromMirror(p.Controller.SessionID);
  }
  return "";
}

std::set<std::string> trackedQuarvelCodexThreads(const util::ContextPtr& ctx, data::Store* store,
                                                 const std::vector<data::SessionSummary>& items) {
  std::set<std::string> out;
  for (const auto& item : items) {
    // External items must not track: a stored copy would put its own thread into the set and
    // mergeSessionSummaries would then drop it as a copy of itself.
    if (isExternalCodexSummary(item) || !isCodexRuntime(item.Runtime)) continue;
    if (std::string id = resolveTrackedCodexThreadID(ctx, store, item); !id.empty()) {
      out.insert(std::move(id));
    }
  }
  return out;
}

std::set<std::string> trackedQuarvelClaudeSessions(const util::ContextPtr& ctx, data::Store* store,
                                                   const std::vector<data::SessionSummary>& items) {
  std::set<std::string> out;
  for (const auto& item : items) {
    // As with Codex, a stored mirror must not track itself; here its native session would be
    // skipped as well, and the session would vanish from the list.
    if (isExternalClaudeSummary(item)) continue;
    // With neither a UUID nor a Claude runtime the item is passed over before any metadata read.
    if (util::IsBlank(item.ClaudeSessionUUID) && !isClaudeRuntime(item.Runtime)) continue;
    // One session may name two ids: with UUID "A" and a Claude resume id "B" both are tracked, so
    // neither native session is listed beside it. The resolver adds a new id only when the first
    // two are empty.
    for (std::string id :
         {util::TrimSpaceCopy(item.ClaudeSessionUUID), summaryClaudeSessionID(item),
          resolveTrackedClaudeSessionID(ctx, store, item)}) {
      if (!id.empty()) out.insert(std::move(id));
    }
  }
  return out;
}

std::vector<data::SessionSummary> filterHiddenCodexSummaries(
    std::vector<data::SessionSummary> items, const std::set<std::string>& hidden) {
  if (hidden.empty() || items.empty()) return items;
  std::erase_if(items, [&](const data::SessionSummary& item) {
    // The Codex-native test includes the runtime's source, so an own session running on a hidden
    // thread is removed along with the thread's mirror.
    return isCodexNativeSummary(item) && hidden.contains(summaryCodexThreadID(item));
  });
  return items;
}

bool isDeletedNativeSummary(const data::SessionSummary& item,
                            const data::NativeSessionDeletionSet& deleted) {
  // The two halves differ in reach: an own session that merely carries a deleted Claude UUID
  // stays, while one whose runtime source is codex-native goes with its deleted thread.
  if (isExternalClaudeSummary(item) &&
      deleted.ClaudeSessionIDs.contains(summaryClaudeSessionID(item))) {
    return true;
  }
  return isCodexNativeSummary(item) && deleted.CodexThreadIDs.contains(summaryCodexThreadID(item));
}

bool preferCodexThreadSummary(const data::SessionSummary& current,
                              const data::SessionSummary& candidate) {
  const bool currentExternal = isExternalCodexSummary(current);
  const bool candidateExternal = isExternalCodexSummary(candidate);
  // When exactly one is external, returning currentExternal replaces the current one just when it
  // is the external one, whatever the times. A full tie further down returns false, so the earlier
  // entry stays.
  if (currentExternal != candidateExternal) return currentExternal;
  if (candidate.UpdatedAt.After(current.UpdatedAt)) return true;
  return candidate.UpdatedAt.Equal(current.UpdatedAt) &&
         candidate.CreatedAt.After(current.CreatedAt);
}

std::vector<data::SessionSummary> dedupeCodexThreadSummaries(
    std::vector<data::SessionSummary> items) {
  if (items.size() < 2) return items;
  std::vector<data::SessionSummary> out;
  out.reserve(items.size());
  // Maps a key to an index in out. Indices stay valid because out only grows or has an element
  // replaced in place.
  std::unordered_map<std::string, size_t> place;
  for (auto& item : items) {
    std::string key = item.ID;
    // Items that fail one of these tests keep their own id as key, so they compete only with an
    // item of the same key. A mirror id "codex-thread:X" spells the same key as thread X and meets
    // that thread's entry either way.
    if (std::string thread = summaryCodexThreadID(item);
        !thread.empty() && isCodexRuntime(item.Runtime) && isCodexNativeSummary(item)) {
      key = "codex-thread:" + thread;
    }
    // out.size() is the index the item gets if it is pushed next; for a known key try_emplace
    // leaves the old index untouched.
    auto [it, added] = place.try_emplace(std::move(key), out.size());
    if (added) {
      out.push_back(std::move(item));
    } else if (preferCodexThreadSummary(out[it->second], item)) {
      out[it->second] = std::move(item);
    }
  }
  // A replacement can be older than the entry whose place it took, such as an own session at 9
  // over an external one at 11, so the order has to be restored.
  sortNewestFirst(out);
  return out;
}

util::Result<std::vector<data::SessionSummary>> mergeSessionSummaries(
    const util::ContextPtr& ctx, data::Store* store, const std::vector<data::SessionSummary>& items,
    std::string_view filterCWD, const NativeHistories& natives) {
  std::vector<data::SessionSummary> stored = filterStoreSessionsByCWD(items, filterCWD);

  // Stays empty when the store lacks the deletion capability, and then nothing counts as deleted.
  data::NativeSessionDeletionSet deleted;
  if (auto* deletions = data::StoreAs<data::NativeSessionDeletionStore>(store)) {
    // This failure ends the merge, as going on with an empty set would bring deleted sessions back
    // into the list.
    QUARVEL_TRY_ASSIGN(deleted, deletions->DeletedNativeSessionIDs(ctx));
  }

  std::set<std::string> hidden;
  if (auto got = data::codexsync::ListNativeHiddenThreadIDs(ctx, filterCWD, natives.Codex)) {
    hidden = std::move(*got);
  } else {
    logx::Warn("ws", "list hidden codex sessions failed: cwd={} err={}", util::Quote(filterCWD),
               got.error().Message());
  }
  stored = filterHiddenCodexSummaries(std::move(stored), hidden);

  // Both sets are taken before the loop below fills empty sources, which can turn an own session
  // into an external one that no longer tracks.
  const std::set<std::string> trackedCodex = trackedQuarvelCodexThreads(ctx, store, stored);
  const std::set<std::string> trackedClaude = trackedQuarvelClaudeSessions(ctx, store, stored);

  std::vector<data::codexsync::NativeThread> threads;
  if (auto got = data::codexsync::ListNativeThreads(ctx, filterCWD, natives.Codex)) {
    threads = std::move(*got);
  } else {
    logx::Warn("ws", "list codex native sessions failed: cwd={} err={}", util::Quote(filterCWD),
               got.error().Message());
  }
  // The list shows a mirror's summary only, so its rows are not read.
  std::vector<data::claudesync::NativeSession> sessions;
  if (auto got = data::claudesync::ListNativeSessionSummaries(ctx, filterCWD, natives.Claude)) {
    sessions = std::move(*got);
  } else {
    logx::Warn("ws", "list claude native sessions failed: cwd={} err={}", util::Quote(filterCWD),
               got.error().Message());
  }

  std::vector<data::SessionSummary> out;
  out.reserve(stored.size() + threads.size() + sessions.size());
  std::unordered_set<std::string> listed;
  for (auto& item : stored) {
    if (isDeletedNativeSummary(item, deleted)) continue;
    if (isExternalCodexSummary(item) && trackedCodex.contains(summaryCodexThreadID(item))) continue;
    if (isExternalClaudeSummary(item) && trackedClaude.contains(summaryClaudeSessionID(item))) {
      continue;
    }
    // Must follow the drops above: an own session with the runtime source codex-native becomes
    // external here, and the tracked test would then remove it as a copy of its own thread.
    if (util::IsBlank(item.Source)) {
      item.Source = firstNonEmptyString({item.Runtime.Source, "quarvel"});
    }
    // The id is recorded before the move below, which may leave the item's strings empty.
    listed.insert(item.ID);
    out.push_back(std::move(item));
  }

  auto addNative = [&](data::SessionRecord record, std::string_view source) {
    // A listed id wins over the native record whatever their times, and its metadata is not read
    // again.
    if (listed.contains(record.Summary.ID)) return;
    if (auto meta = storedRuntimeMeta(ctx, store, record.Summary.ID)) {
      record = mergeNativeMirrorRecord(record, meta->Record, source);
    }
    listed.insert(record.Summary.ID);
    out.push_back(std::move(record.Summary));
  };
  // Tracked threads are not skipped here; a mirror and an own session on the same thread are left
  // to the dedupe at the end, which needs the own one to be not external to prefer it for certain.
  for (const auto& thread : threads) {
    if (deleted.CodexThreadIDs.contains(util::TrimSpaceCopy(thread.ThreadID))) continue;
    addNative(data::codexsync::MirrorRecord(thread), kCodexNativeSource);
  }
  for (const auto& session : sessions) {
    const std::string id = util::TrimSpaceCopy(session.SessionID);
    // The final dedupe groups by Codex thread only, so a Claude session that an own session runs
    // on has to be stopped here.
    if (deleted.ClaudeSessionIDs.contains(id) || trackedClaude.contains(id)) continue;
    addNative(data::claudesync::MirrorRecord(session, natives.Claude), kClaudeNativeSource);
  }

  sortNewestFirst(out);
  return dedupeCodexThreadSummaries(std::move(out));
}

util::Result<data::SessionSummary> lookupSessionSummaryForDelete(const util::ContextPtr& ctx,
                                                                 data::Store* store,
                                                                 const std::string& sessionID) {
  if (!store) return util::Fail("session store unavailable");
  if (auto* summaries = data::StoreAs<data::SessionSummaryStore>(store)) {
    // When this capability is offered its answer is final: an error is returned without trying the
    // whole record.
    return summaries->GetSessionSummary(ctx, sessionID);
  }
  QUARVEL_TRY_ASSIGN(data::SessionRecord record, store->GetSession(ctx, sessionID));
  // A member of a local is not moved implicitly, so without std::move the summary would be copied.
  return std::move(record.Summary);
}

}  // namespace quarvel::gateway
