#pragma once
// Stored records of a session in their wire form (summaries, catalog states, timeline rows and
// contexts, diffs, review groups), the user's review decisions and the automatic acceptance of
// pending diffs, and the "review_state" event that reports the groups afterwards.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/records.h"
#include "protocol/events.h"
#include "protocol/requests.h"

namespace quarvel::projection {

protocol::SessionSummary ToProtocolSummary(const data::SessionSummary& item);
protocol::CatalogMetadata ToProtocolCatalogMetadata(const data::CatalogMetadata& meta);
std::optional<protocol::HistoryContext> HistoryContextFromSnapshot(
    const std::optional<data::SnapshotContext>& ctx);
protocol::HistoryContext HistoryContextFromSnapshot(const data::SnapshotContext& ctx);
std::optional<protocol::HistoryContext> ProtocolDiffContext(
    const std::optional<data::DiffContext>& diff);
std::vector<protocol::HistoryContext> ProtocolDiffContexts(
    const std::vector<data::DiffContext>& diffs);
protocol::ReviewFile ProtocolReviewFile(const data::ReviewFile& file);
std::optional<protocol::ReviewGroup> ProtocolReviewGroup(
    const std::optional<data::ReviewGroup>& group);
protocol::ReviewGroup ProtocolReviewGroup(const data::ReviewGroup& group);
std::vector<protocol::ReviewGroup> ProtocolReviewGroups(
    const std::vector<data::ReviewGroup>& groups);
std::vector<protocol::HistoryLogEntry> protocolLogEntries(
    const std::vector<data::SnapshotLogEntry>& items);
protocol::HistoryLogEntry protocolLogEntry(const data::SnapshotLogEntry& item);
// The resume metadata of a timeline for the history, page and delta views.
protocol::RuntimeMeta runtimeMetaFromProjection(const data::ProjectionSnapshot& projection);

// Diff pages.
std::vector<protocol::HistoryContext> protocolDiffContextsFromDiffs(
    const std::vector<data::DiffContext>& diffs);
std::vector<protocol::ReviewGroup> protocolReviewGroupsFromDiffs(
    const std::vector<data::DiffContext>& diffs);
std::optional<protocol::HistoryContext> protocolCurrentDiffForPage(
    const std::optional<data::DiffContext>& current, const std::vector<data::DiffContext>& page);
std::optional<protocol::ReviewGroup> protocolActiveReviewGroupForPage(
    const std::optional<data::ReviewGroup>& active,
    const std::vector<protocol::ReviewGroup>& groups);

protocol::ReviewStateEvent ReviewStateEventFromProjection(std::string sessionID,
                                                          data::ProjectionSnapshot projection);
// decision is trimmed, lower-case and one of "accept", "revert", "revise"; currentDiff is the
// projection's current diff, or an empty diff.
data::ProjectionSnapshot ApplyReviewDecisionToProjection(
    data::ProjectionSnapshot snapshot, const protocol::ReviewDecisionRequestEvent& reviewEvent,
    std::string_view decision, const data::DiffContext& currentDiff);
data::ProjectionSnapshot ApplyAutoReviewAcceptanceToProjection(data::ProjectionSnapshot snapshot);

std::string reviewStatusFromDecision(std::string_view decision);
// Equal trimmed context ids when the id is given; otherwise, or when they differ, equal trimmed
// paths when the path is given.
bool snapshotDiffMatches(const data::DiffContext& item, std::string_view contextID,
                         std::string_view targetPath);

}  // namespace quarvel::projection
