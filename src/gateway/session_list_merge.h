#pragma once
// The phone's session list: the store's sessions with the native Claude Code sessions and
// Codex threads merged in. Dropped are what the user deleted, what Codex hides and stored copies
// of native sessions that an own session already stands for; each native session not yet listed
// is added, completed from the store's runtime metadata; the list is sorted newest first and
// duplicate Codex entries are collapsed. Also the summary read of the delete action.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "data/records.h"
#include "data/store.h"
#include "gateway/mirror_records.h"
#include "util/context.h"
#include "util/error.h"

namespace quarvel::gateway {

// Marked external, or of the source "codex-native" (any case).
bool isExternalCodexSummary(const data::SessionSummary& item);
// Of the source "claude-native" (any case), or a Claude Code mirror id; the flag plays no part.
bool isExternalClaudeSummary(const data::SessionSummary& item);
// Marked external, of either native source (any case), or either kind of mirror id. The
// dispatcher refuses to delete such a session: native sessions can only be resumed.
bool isExternalNativeSessionSummary(const data::SessionSummary& item);
// A Codex mirror id, or the summary's or its runtime's source "codex-native" (any case).
bool isCodexNativeSummary(const data::SessionSummary& item);

// The runtime's resume id, else the thread id of a Codex mirror id; empty otherwise.
std::string summaryCodexThreadID(const data::SessionSummary& item);
// The session id of a Claude Code mirror id, else a Claude runtime's resume id; empty otherwise.
std::string summaryClaudeSessionID(const data::SessionSummary& item);

// The native id an own session runs on, from its summary or else its stored runtime metadata
// (lookup failures give empty).
std::string resolveTrackedCodexThreadID(const util::ContextPtr& ctx, data::Store* store,
                                        const data::SessionSummary& item);
std::string resolveTrackedClaudeSessionID(const util::ContextPtr& ctx, data::Store* store,
                                          const data::SessionSummary& item);
std::set<std::string> trackedQuarvelCodexThreads(const util::ContextPtr& ctx, data::Store* store,
                                                 const std::vector<data::SessionSummary>& items);
std::set<std::string> trackedQuarvelClaudeSessions(const util::ContextPtr& ctx, data::Store* store,
                                                   const std::vector<data::SessionSummary>& items);

// The summaries without the Codex-native ones whose thread id is hidden.
std::vector<data::SessionSummary> filterHiddenCodexSummaries(
    std::vector<data::SessionSummary> items, const std::set<std::string>& hidden);
bool isDeletedNativeSummary(const data::SessionSummary& item,
                            const data::NativeSessionDeletionSet& deleted);
// Whether candidate replaces current among summaries of one Codex thread: the one not external
// when exactly one is, else the later update, then the later creation.
bool preferCodexThreadSummary(const data::SessionSummary& current,
                              const data::SessionSummary& candidate);
// One summary per Codex thread (the preferred one, at its thread's first place), sorted newest
// first.
std::vector<data::SessionSummary> dedupeCodexThreadSummaries(
    std::vector<data::SessionSummary> items);

// The merged session list. store may be null. The only error is the store's failure to read
// the deletion set; the native readers' failures are logged and that part left out.
util::Result<std::vector<data::SessionSummary>> mergeSessionSummaries(
    const util::ContextPtr& ctx, data::Store* store, const std::vector<data::SessionSummary>& items,
    std::string_view filterCWD, const NativeHistories& natives);

// The stored summary of a session to delete: through the summary store when offered, else the
// record's; "session store unavailable" without a store.
util::Result<data::SessionSummary> lookupSessionSummaryForDelete(const util::ContextPtr& ctx,
                                                                 data::Store* store,
                                                                 const std::string& sessionID);

}  // namespace quarvel::gateway
