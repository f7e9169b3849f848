/*
 * Turns stored session records into their wire types and applies review decisions to the diffs of
 * a projection. Converters run a generic JSON conversion where the types differ, then set the
 * fields that need other values on the wire. Both functions that change review state normalize the
 * snapshot, edit its diffs and finish in pickActive, which derives the groups from those diffs, so
 * a group is never edited directly. Their result can go to ReviewStateEventFromProjection for
 * sending. Snapshots are passed and returned by value, and nothing is shared between calls.
 */
#include "projection/review.h"

#include "projection/command_rules.h"
#include "projection/normalizer.h"
#include "util/json_convert.h"
#include "util/text.h"

namespace quarvel::projection {

namespace {

using util::TrimSpace;

// ID and Type are assigned after the conversion so that they replace whatever it put there. A diff
// with ContextID "c1" goes out with id "c1" and type "diff".
protocol::HistoryContext diffAsHistoryContext(const data::DiffContext& d) {
  auto h = util::json::Convert<protocol::HistoryContext>(d);
  h.ID = d.ContextID;
  h.Type = "diff";
  return h;
}

// The active group and current diff picked again after a change of review state; clear says
// whether an empty pick clears them or leaves them as they were.
void pickActive(data::ProjectionSnapshot& p, bool clear) {
  // Rebuilt first, because the active group is picked from this list. The old list is replaced
  // even when clear is false, so a kept active group may no longer be in it.
  p.ReviewGroups = RebuildReviewGroups(p.Diffs);
  if (auto active = PickActiveReviewGroup(p.ReviewGroups))
    p.ActiveReviewGroup = std::move(active);
  else if (clear)
    p.ActiveReviewGroup.reset();
  // This pick comes back as a plain diff, not an optional, so diffNamesSomething decides whether
  // anything was found.
  data::DiffContext current = PickActiveSnapshotDiff(p.Diffs);
  if (diffNamesSomething(current))
    p.CurrentDiff = std::move(current);
  else if (clear)
    p.CurrentDiff.reset();
}

}  // namespace

protocol::SessionSummary ToProtocolSummary(const data::SessionSummary& s) {
  auto out = util::json::Convert<protocol::SessionSummary>(s);
  // Formatted without a zero check, unlike the catalog time: an unset time goes out as
  // "0001-01-01T00:00:00Z".
  out.CreatedAt = s.CreatedAt.FormatRFC3339();
  out.UpdatedAt = s.UpdatedAt.FormatRFC3339();
  // The stored record keeps this id at its top level, while the wire form carries it inside
  // Runtime.
  out.Runtime.ClaudeSessionUUID = s.ClaudeSessionUUID;
  return out;
}

protocol::CatalogMetadata ToProtocolCatalogMetadata(const data::CatalogMetadata& meta) {
  auto out = util::json::Convert<protocol::CatalogMetadata>(meta);
  // A catalog that was never synced keeps an empty string here instead of a year 1 date.
  if (!meta.LastSyncedAt.IsZero()) out.LastSyncedAt = meta.LastSyncedAt.FormatRFC3339();
  return out;
}

protocol::HistoryContext HistoryContextFromSnapshot(const data::SnapshotContext& c) {
  return c;
}

std::optional<protocol::HistoryContext> HistoryContextFromSnapshot(
    const std::optional<data::SnapshotContext>& ctx) {
  return ctx;
}

std::optional<protocol::HistoryContext> ProtocolDiffContext(
    const std::optional<data::DiffContext>& diff) {
  if (!diff) return std::nullopt;
  return diffAsHistoryContext(*diff);
}

std::vector<protocol::HistoryContext> ProtocolDiffContexts(
    const std::vector<data::DiffContext>& diffs) {
  std::vector<protocol::HistoryContext> out;
  out.reserve(diffs.size());
  for (const auto& d : diffs) out.push_back(diffAsHistoryContext(d));
  return out;
}

protocol::ReviewFile ProtocolReviewFile(const data::ReviewFile& f) {
  auto out = util::json::Convert<protocol::ReviewFile>(f);
  out.ID = f.ContextID;
  return out;
}

protocol::ReviewGroup ProtocolReviewGroup(const data::ReviewGroup& g) {
  // The loop below pairs files by index, so it relies on the conversion keeping the number and
  // order of the files.
  auto out = util::json::Convert<protocol::ReviewGroup>(g);
  // A stored file names its diff under its own key.
  for (size_t i = 0; i < out.Files.size(); ++i) out.Files[i].ID = g.Files[i].ContextID;
  return out;
}

std::optional<protocol::ReviewGroup> ProtocolReviewGroup(
    const std::optional<data::ReviewGroup>& group) {
  if (!group) return std::nullopt;
  return ProtocolReviewGroup(*group);
}

std::vector<protocol::ReviewGroup> ProtocolReviewGroups(
    const std::vector<data::ReviewGroup>& groups) {
  std::vector<protocol::ReviewGroup> out;
  out.reserve(groups.size());
  for (const auto& g : groups) out.push_back(ProtocolReviewGroup(g));
  return out;
}

protocol::HistoryLogEntry protocolLogEntry(const data::SnapshotLogEntry& r) {
  return r;
}

std::vector<protocol::HistoryLogEntry> protocolLogEntries(
    const std::vector<data::SnapshotLogEntry>& items) {
  // A std::vector does not convert between element types, so this return compiles only while the
  // stored and the wire entry are the same type.
  return items;
}

protocol::RuntimeMeta runtimeMetaFromProjection(const data::ProjectionSnapshot& p) {
  const auto& rt = p.Runtime;
  auto m = util::json::Convert<protocol::RuntimeMeta>(rt);
  // The stored runtime's source names where the session came from, not the source of a run.
  m.Source.clear();
  // The lifecycle depends on the resume id as well: a stored " starting " with a resume id of "r"
  // is reported as "resumable".
  m.ClaudeLifecycle = NormalizeProjectionLifecycle(rt.ClaudeLifecycle, rt.ResumeSessionID);
  return m;
}

std::vector<protocol::HistoryContext> protocolDiffContextsFromDiffs(
    const std::vector<data::DiffContext>& diffs) {
  return ProtocolDiffContexts(diffs);
}

// Groups are built from the given diffs alone, so for one page they hold just that page's files.
std::vector<protocol::ReviewGroup> protocolReviewGroupsFromDiffs(
    const std::vector<data::DiffContext>& diffs) {
  return ProtocolReviewGroups(RebuildReviewGroups(diffs));
}

// Returns the page's own entry, not the current diff passed in, and the first match in page order
// wins. The result is empty when the current diff is not on this page.
std::optional<protocol::HistoryContext> protocolCurrentDiffForPage(
    const std::optional<data::DiffContext>& current, const std::vector<data::DiffContext>& page) {
  if (!current) return std::nullopt;
  for (const auto& d : page)
    if (snapshotDiffMatches(d, current->ContextID, current->Path)) return diffAsHistoryContext(d);
  return std::nullopt;
}

// A page with groups gets an active one in every case: the group whose trimmed id matches, or else
// the first. With groups g1 and g2, " g2 " gives g2, while "gone" or no active group gives g1.
std::optional<protocol::ReviewGroup> protocolActiveReviewGroupForPage(
    const std::optional<data::ReviewGroup>& active,
    const std::vector<protocol::ReviewGroup>& groups) {
  if (groups.empty()) return std::nullopt;
  std::string_view id = active ? TrimSpace(active->ID) : std::string_view();
  if (!id.empty())
    for (const auto& g : groups)
      if (TrimSpace(g.ID) == id) return g;
  return groups.front();
}

protocol::ReviewStateEvent ReviewStateEventFromProjection(std::string sessionID,
                                                          data::ProjectionSnapshot projection) {
  projection = NormalizeProjectionSnapshot(std::move(projection));
  return protocol::NewReviewStateEvent(std::move(sessionID),
                                       ProtocolReviewGroups(projection.ReviewGroups),
                                       ProtocolReviewGroup(projection.ActiveReviewGroup));
}

// Trims and lower-cases its input, so " Accept " gives "accepted". Any other word, or an empty
// one, falls back to "pending".
std::string reviewStatusFromDecision(std::string_view decision) {
  std::string d = util::ToLower(TrimSpace(decision));
  if (d == "accept") return "accepted";
  if (d == "revert") return "reverted";
  if (d == "revise") return "revised";
  return "pending";
}

bool snapshotDiffMatches(const data::DiffContext& item, std::string_view contextID,
                         std::string_view targetPath) {
  std::string_view id = TrimSpace(contextID);
  // The emptiness checks here and below keep a blank target from matching diffs whose own id or
  // path is blank.
  if (!id.empty() && id == TrimSpace(item.ContextID)) return true;
  std::string_view path = TrimSpace(targetPath);
  return !path.empty() && path == TrimSpace(item.Path);
}

data::ProjectionSnapshot ApplyReviewDecisionToProjection(
    data::ProjectionSnapshot snapshot, const protocol::ReviewDecisionRequestEvent& req,
    std::string_view decision, const data::DiffContext& cur) {
  data::ProjectionSnapshot p = NormalizeProjectionSnapshot(std::move(snapshot));
  // The request's fields take precedence, and the current diff fills in those left empty.
  const std::string contextID = firstNonEmptyString({req.ContextID, cur.ContextID});
  const std::string targetPath = firstNonEmptyString({req.TargetPath, cur.Path});
  const std::string executionID = firstNonEmptyString({req.ExecutionID, cur.ExecutionID});
  // The request's execution id ranks above the current diff's group. A request without a group but
  // with execution "exec-7" therefore puts ungrouped diffs into group "exec-7".
  const std::string groupID =
      firstNonEmptyString({req.GroupID, req.ExecutionID, cur.GroupID, contextID, targetPath});
  const std::string groupTitle = firstNonEmptyString({req.GroupTitle, cur.GroupTitle, cur.Title});
  const std::string status = reviewStatusFromDecision(decision);
  // An exact comparison, so it needs the trimmed, lower-case form. Only a revise leaves the diff
  // pending, with status "revised".
  const bool pending = decision == "revise";
  for (auto& d : p.Diffs) {
    // The loop goes on after a match, so two diffs sharing the target path both take the decision.
    if (!snapshotDiffMatches(d, contextID, targetPath)) continue;
    d.ReviewStatus = status;
    d.PendingReview = pending;
    // Only blanks are filled, so a diff stays in the group it already has. This must precede
    // pickActive, which groups by these values.
    if (d.GroupID.empty()) d.GroupID = groupID;
    if (d.GroupTitle.empty()) d.GroupTitle = groupTitle;
    if (d.ExecutionID.empty()) d.ExecutionID = executionID;
  }
  pickActive(p, false);
  return p;
}

data::ProjectionSnapshot ApplyAutoReviewAcceptanceToProjection(data::ProjectionSnapshot snapshot) {
  data::ProjectionSnapshot p = NormalizeProjectionSnapshot(std::move(snapshot));
  for (auto& d : p.Diffs) {
    // Settled diffs keep their status, so a reverted one stays reverted. One marked "revised" but
    // still pending becomes accepted.
    if (!d.PendingReview) continue;
    d.PendingReview = false;
    d.ReviewStatus = "accepted";
  }
  // Unlike after a single decision, an empty pick clears the active group and current diff here.
  pickActive(p, true);
  return p;
}

}  // namespace quarvel::projection
