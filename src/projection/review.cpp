#include "projection/review.h"

#include "projection/command_rules.h"
#include "projection/normalizer.h"
#include "util/text.h"

namespace quarvel::projection {

namespace {

using util::TrimSpace;

protocol::HistoryContext diffAsHistoryContext(const data::DiffContext& d) {
  protocol::HistoryContext h;
  h.ID = d.ContextID;
  h.Type = "diff";
  h.Path = d.Path;
  h.Title = d.Title;
  h.Diff = d.Diff;
  h.Lang = d.Lang;
  h.PendingReview = d.PendingReview;
  h.ExecutionID = d.ExecutionID;
  h.GroupID = d.GroupID;
  h.GroupTitle = d.GroupTitle;
  h.ReviewStatus = d.ReviewStatus;
  return h;
}

// The active group and current diff picked again after a change of review state; clear says
// whether an empty pick clears them or leaves them as they were.
void pickActive(data::ProjectionSnapshot& p, bool clear) {
  p.ReviewGroups = RebuildReviewGroups(p.Diffs);
  if (auto active = PickActiveReviewGroup(p.ReviewGroups))
    p.ActiveReviewGroup = std::move(active);
  else if (clear)
    p.ActiveReviewGroup.reset();
  data::DiffContext current = PickActiveSnapshotDiff(p.Diffs);
  if (diffNamesSomething(current))
    p.CurrentDiff = std::move(current);
  else if (clear)
    p.CurrentDiff.reset();
}

}  // namespace

protocol::SessionSummary ToProtocolSummary(const data::SessionSummary& s) {
  protocol::SessionSummary out;
  out.ID = s.ID;
  out.Title = s.Title;
  out.CreatedAt = s.CreatedAt.FormatRFC3339();
  out.UpdatedAt = s.UpdatedAt.FormatRFC3339();
  out.LastPreview = s.LastPreview;
  out.EntryCount = s.EntryCount;
  out.Source = s.Source;
  out.External = s.External;
  out.Ownership = s.Ownership;
  out.ExecutionActive = s.ExecutionActive;
  const auto& rt = s.Runtime;
  auto& m = out.Runtime;
  m.Source = rt.Source;
  m.ResumeSessionID = rt.ResumeSessionID;
  m.Command = rt.Command;
  m.Engine = rt.Engine;
  m.CodexSandboxMode = rt.CodexSandboxMode;
  m.CWD = rt.CWD;
  m.PermissionMode = rt.PermissionMode;
  m.ClaudeLifecycle = rt.ClaudeLifecycle;
  m.SourcePath = rt.SourcePath;
  m.SourceSize = rt.SourceSize;
  m.SourceModUnixNS = rt.SourceModUnixNS;
  m.SourceEntryCount = rt.SourceEntryCount;
  m.ClaudeSessionUUID = s.ClaudeSessionUUID;
  return out;
}

protocol::CatalogMetadata ToProtocolCatalogMetadata(const data::CatalogMetadata& meta) {
  protocol::CatalogMetadata out;
  out.Domain = meta.Domain;
  out.SourceOfTruth = meta.SourceOfTruth;
  out.SyncState = meta.SyncState;
  out.DriftDetected = meta.DriftDetected;
  if (!meta.LastSyncedAt.IsZero()) out.LastSyncedAt = meta.LastSyncedAt.FormatRFC3339();
  out.VersionToken = meta.VersionToken;
  out.LastError = meta.LastError;
  return out;
}

protocol::HistoryContext HistoryContextFromSnapshot(const data::SnapshotContext& c) {
  protocol::HistoryContext h;
  h.ID = c.ID;
  h.Type = c.Type;
  h.Message = c.Message;
  h.Status = c.Status;
  h.Trigger = c.Trigger;
  h.Target = c.Target;
  h.TargetPath = c.TargetPath;
  h.Tool = c.Tool;
  h.Command = c.Command;
  h.Timestamp = c.Timestamp;
  h.Title = c.Title;
  h.Stack = c.Stack;
  h.Code = c.Code;
  h.RelatedStep = c.RelatedStep;
  h.Path = c.Path;
  h.Diff = c.Diff;
  h.Lang = c.Lang;
  h.PendingReview = c.PendingReview;
  h.Source = c.Source;
  h.SkillName = c.SkillName;
  h.ExecutionID = c.ExecutionID;
  h.GroupID = c.GroupID;
  h.GroupTitle = c.GroupTitle;
  h.ReviewStatus = c.ReviewStatus;
  return h;
}

std::optional<protocol::HistoryContext> HistoryContextFromSnapshot(
    const std::optional<data::SnapshotContext>& ctx) {
  if (!ctx) return std::nullopt;
  return HistoryContextFromSnapshot(*ctx);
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
  protocol::ReviewFile out;
  out.ID = f.ContextID;
  out.Path = f.Path;
  out.Title = f.Title;
  out.Diff = f.Diff;
  out.Lang = f.Lang;
  out.PendingReview = f.PendingReview;
  out.ReviewStatus = f.ReviewStatus;
  out.ExecutionID = f.ExecutionID;
  return out;
}

protocol::ReviewGroup ProtocolReviewGroup(const data::ReviewGroup& g) {
  protocol::ReviewGroup out;
  out.ID = g.ID;
  out.Title = g.Title;
  out.ExecutionID = g.ExecutionID;
  out.PendingReview = g.PendingReview;
  out.ReviewStatus = g.ReviewStatus;
  out.CurrentFileID = g.CurrentFileID;
  out.CurrentPath = g.CurrentPath;
  out.PendingCount = g.PendingCount;
  out.AcceptedCount = g.AcceptedCount;
  out.RevertedCount = g.RevertedCount;
  out.RevisedCount = g.RevisedCount;
  out.Files.reserve(g.Files.size());
  for (const auto& f : g.Files) out.Files.push_back(ProtocolReviewFile(f));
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
  protocol::HistoryLogEntry h;
  h.Kind = r.Kind;
  h.Message = r.Message;
  h.Label = r.Label;
  h.Timestamp = r.Timestamp;
  h.Stream = r.Stream;
  h.Text = r.Text;
  h.ExecutionID = r.ExecutionID;
  h.Phase = r.Phase;
  h.ExitCode = r.ExitCode;
  h.Context = HistoryContextFromSnapshot(r.Context);
  h.Attachments = r.Attachments;
  return h;
}

std::vector<protocol::HistoryLogEntry> protocolLogEntries(
    const std::vector<data::SnapshotLogEntry>& items) {
  std::vector<protocol::HistoryLogEntry> out;
  out.reserve(items.size());
  for (const auto& r : items) out.push_back(protocolLogEntry(r));
  return out;
}

protocol::RuntimeMeta runtimeMetaFromProjection(const data::ProjectionSnapshot& p) {
  const auto& rt = p.Runtime;
  protocol::RuntimeMeta m;
  m.ResumeSessionID = rt.ResumeSessionID;
  m.Command = rt.Command;
  m.Engine = rt.Engine;
  m.CodexSandboxMode = rt.CodexSandboxMode;
  m.CWD = rt.CWD;
  m.PermissionMode = rt.PermissionMode;
  m.SourcePath = rt.SourcePath;
  m.SourceSize = rt.SourceSize;
  m.SourceModUnixNS = rt.SourceModUnixNS;
  m.SourceEntryCount = rt.SourceEntryCount;
  m.ClaudeLifecycle = NormalizeProjectionLifecycle(rt.ClaudeLifecycle, rt.ResumeSessionID);
  return m;
}

std::vector<protocol::HistoryContext> protocolDiffContextsFromDiffs(
    const std::vector<data::DiffContext>& diffs) {
  return ProtocolDiffContexts(diffs);
}

std::vector<protocol::ReviewGroup> protocolReviewGroupsFromDiffs(
    const std::vector<data::DiffContext>& diffs) {
  return ProtocolReviewGroups(RebuildReviewGroups(diffs));
}

std::optional<protocol::HistoryContext> protocolCurrentDiffForPage(
    const std::optional<data::DiffContext>& current, const std::vector<data::DiffContext>& page) {
  if (!current) return std::nullopt;
  for (const auto& d : page)
    if (snapshotDiffMatches(d, current->ContextID, current->Path)) return diffAsHistoryContext(d);
  return std::nullopt;
}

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
  if (!id.empty() && id == TrimSpace(item.ContextID)) return true;
  std::string_view path = TrimSpace(targetPath);
  return !path.empty() && path == TrimSpace(item.Path);
}

data::ProjectionSnapshot ApplyReviewDecisionToProjection(
    data::ProjectionSnapshot snapshot, const protocol::ReviewDecisionRequestEvent& req,
    std::string_view decision, const data::DiffContext& cur) {
  data::ProjectionSnapshot p = NormalizeProjectionSnapshot(std::move(snapshot));
  const std::string contextID = firstNonEmptyString({req.ContextID, cur.ContextID});
  const std::string targetPath = firstNonEmptyString({req.TargetPath, cur.Path});
  const std::string executionID = firstNonEmptyString({req.ExecutionID, cur.ExecutionID});
  const std::string groupID =
      firstNonEmptyString({req.GroupID, req.ExecutionID, cur.GroupID, contextID, targetPath});
  const std::string groupTitle = firstNonEmptyString({req.GroupTitle, cur.GroupTitle, cur.Title});
  const std::string status = reviewStatusFromDecision(decision);
  const bool pending = decision == "revise";
  for (auto& d : p.Diffs) {
    if (!snapshotDiffMatches(d, contextID, targetPath)) continue;
    d.ReviewStatus = status;
    d.PendingReview = pending;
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
    if (!d.PendingReview) continue;
    d.PendingReview = false;
    d.ReviewStatus = "accepted";
  }
  pickActive(p, true);
  return p;
}

}  // namespace quarvel::projection
