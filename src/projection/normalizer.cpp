/*
 * Completes a stored projection so that its readers find terminal streams, runtime fields, review
 * groups and a current diff in place, and merges partial runtime and controller state. Normalising
 * runs in a fixed order: the runtime is filled from the controller before the lifecycle is
 * settled, and the diff list is settled before groups, active group and current diff are derived
 * from it. The diff list may lie inside the projection or be held apart from it, and both entry
 * points share the same steps. In the merges the overlay wins where it has a value. The functions
 * keep no state; the projection normalised beside its diffs is the one argument changed in place.
 */
#include "projection/normalizer.h"

#include <unordered_map>

#include "projection/command_rules.h"
#include "util/text.h"

namespace quarvel::projection {

namespace {

using util::TrimSpace;

// Zero means not set, so an overlay cannot reset a number to 0. A negative value counts as set: -1
// over 7 gives -1.
template <class T>
T firstNonZero(T overlay, T base) {
  return overlay != 0 ? overlay : base;
}

}  // namespace

// One of the three is enough, so a diff with nothing but a title counts. A default-made diff does
// not, which lets callers use it for "none".
bool diffNamesSomething(const data::DiffContext& diff) {
  return !util::IsBlank(diff.ContextID + diff.Path + diff.Title);
}

namespace {

// Every step but those of the diffs.
void normalizeOutsideDiffs(data::ProjectionSnapshot& p) {
  // 1. Terminal buffers. The stored form cannot tell an absent table from an empty one; both
  // get the two standard streams.
  if (p.RawTerminalByStream.empty()) {
    // A table that already has a stream is left as it is.
    p.RawTerminalByStream.emplace("stdout", std::string());
    p.RawTerminalByStream.emplace("stderr", std::string());
  }
  // 2. Absent lists are empty lists already.

  // 3. Runtime from the controller, only where the runtime field is empty.
  auto& rt = p.Runtime;
  auto& ctl = p.Controller;
  // A reference into the controller, so the lifecycle written through it below lands in the
  // projection.
  auto& meta = ctl.ActiveMeta;
  // This has to precede step 4, which reads the resume id: with "r1" taken from the controller
  // here, "starting" becomes "resumable" there. The test is for empty, so a field of blanks is
  // kept.
  if (rt.ResumeSessionID.empty()) rt.ResumeSessionID = ctl.ResumeSession;
  if (rt.Command.empty()) rt.Command = ctl.CurrentCommand;
  if (rt.Engine.empty()) rt.Engine = firstNonEmptyString({meta.Engine, meta.SkillName});
  if (rt.CWD.empty()) rt.CWD = meta.CWD;
  if (rt.PermissionMode.empty()) rt.PermissionMode = meta.PermissionMode;
  if (rt.CodexSandboxMode.empty()) rt.CodexSandboxMode = meta.CodexSandboxMode;

  // 4. One Claude lifecycle; the controller wins over the stored runtime.
  std::string lifecycle = NormalizeProjectionLifecycle(
      firstNonEmptyString({ctl.ClaudeLifecycle, meta.ClaudeLifecycle, rt.ClaudeLifecycle}),
      rt.ResumeSessionID);
  // With no lifecycle anywhere the controller's fields are left alone, while the runtime's is set
  // to empty below.
  if (!lifecycle.empty()) {
    ctl.ClaudeLifecycle = lifecycle;
    meta.ClaudeLifecycle = lifecycle;
  }
  rt.ClaudeLifecycle = std::move(lifecycle);

  // 5. Session context.
  auto& sc = p.SessionContext;
  // Resetting the whole struct also clears its remaining fields, so such a context equals a
  // default one.
  if (!sc.Configured && sc.EnabledSkillNames.empty() && sc.EnabledMemoryIDs.empty())
    sc = data::SessionContext{};
}

// The steps of the review groups, the active group and the current diff over diffs, the
// projection's diff list (its own, or one held apart from it).
void normalizeDiffDomain(data::ProjectionSnapshot& p, const std::vector<data::DiffContext>& diffs) {
  // 7. Review groups, only when there are none.
  if (p.ReviewGroups.empty() && !diffs.empty()) p.ReviewGroups = RebuildReviewGroups(diffs);

  // 8. Active review group.
  if (auto active = PickActiveReviewGroup(p.ReviewGroups)) p.ActiveReviewGroup = std::move(active);

  // 9. Current diff.
  data::DiffContext current = PickActiveSnapshotDiff(diffs);
  // An empty list yields a diff that names nothing, and a stored current diff then survives.
  // Otherwise the list decides, even over a different stored one.
  if (diffNamesSomething(current)) p.CurrentDiff = std::move(current);
}

}  // namespace

data::ProjectionSnapshot NormalizeProjectionSnapshot(data::ProjectionSnapshot p) {
  // Works on its own copy of the argument. Step 6 must come before the groups: a projection with
  // just a current diff gets a list of one, and from that its review group.
  normalizeOutsideDiffs(p);
  // 6. Diff list from the current diff.
  if (p.Diffs.empty() && p.CurrentDiff) p.Diffs.push_back(*p.CurrentDiff);
  // The list is passed as part of the object being changed, which works because the diff steps do
  // not touch p.Diffs.
  normalizeDiffDomain(p, p.Diffs);
  return p;
}

// Returns the length of the effective diff list. The given diffs are read in place and not copied
// into p, so a caller that needs the count must use the result, not p.Diffs.
int64_t NormalizeProjectionSnapshotBesideDiffs(data::ProjectionSnapshot& p,
                                               const std::vector<data::DiffContext>& diffs) {
  normalizeOutsideDiffs(p);
  // The list given apart replaces whatever the projection held, even when it is empty.
  p.Diffs.clear();
  if (!diffs.empty()) {
    normalizeDiffDomain(p, diffs);
    return static_cast<int64_t>(diffs.size());
  }
  // Here the fallback list does live in p: the result is 1 with a current diff and 0 without.
  if (p.CurrentDiff) p.Diffs.push_back(*p.CurrentDiff);
  normalizeDiffDomain(p, p.Diffs);
  return static_cast<int64_t>(p.Diffs.size());
}

std::string NormalizeProjectionLifecycle(std::string_view lifecycle,
                                         std::string_view resumeSessionID) {
  std::string_view t = TrimSpace(lifecycle);
  // A session with a resume id can be picked up again, so it is not reported as still starting. A
  // blank id does not count.
  if (t == "starting" && !util::IsBlank(resumeSessionID)) return "resumable";
  return std::string(t);
}

bool IsBusyRuntimeState(std::string_view state) {
  // The trimmed view points into the temporary upper-case text, so it is copied before that text
  // is gone. " running " is busy.
  std::string s(TrimSpace(util::ToUpper(state)));
  return s == "RUNNING" || s == "THINKING" || s == "RECOVERING" || s == "RUNNING_TOOL";
}

data::SessionRuntime MergeStoreSessionRuntime(const data::SessionRuntime& base,
                                              const data::SessionRuntime& overlay) {
  // Starts empty and not from base, so a field added to the runtime is lost in merging until it
  // gets a line here.
  data::SessionRuntime out;
  auto text = [&](std::string data::SessionRuntime::*f) {
    out.*f = firstNonEmptyString({overlay.*f, base.*f});
  };
  text(&data::SessionRuntime::ResumeSessionID);
  text(&data::SessionRuntime::Command);
  text(&data::SessionRuntime::Engine);
  text(&data::SessionRuntime::PermissionMode);
  text(&data::SessionRuntime::CodexSandboxMode);
  text(&data::SessionRuntime::CWD);
  text(&data::SessionRuntime::ClaudeLifecycle);
  text(&data::SessionRuntime::Source);
  text(&data::SessionRuntime::SourcePath);
  out.SourceSize = firstNonZero(overlay.SourceSize, base.SourceSize);
  out.SourceModUnixNS = firstNonZero(overlay.SourceModUnixNS, base.SourceModUnixNS);
  out.SourceEntryCount = firstNonZero(overlay.SourceEntryCount, base.SourceEntryCount);
  return out;
}

data::ControllerSnapshot MergeControllerSnapshot(const data::ControllerSnapshot& base,
                                                 const data::ControllerSnapshot& overlay) {
  // Starts as a copy of base, so fields without a line below, such as ResolvedPermissionIDs, keep
  // base's value and ignore the overlay.
  data::ControllerSnapshot out = base;
  auto text = [&](std::string data::ControllerSnapshot::*f) {
    out.*f = firstNonEmptyString({overlay.*f, base.*f});
  };
  text(&data::ControllerSnapshot::SessionID);
  // Taken as it stands, without the trimming that the text fields get.
  if (!overlay.State.empty()) out.State = overlay.State;
  text(&data::ControllerSnapshot::CurrentCommand);
  text(&data::ControllerSnapshot::LastStep);
  text(&data::ControllerSnapshot::LastTool);
  text(&data::ControllerSnapshot::ResumeSession);
  text(&data::ControllerSnapshot::ClaudeLifecycle);
  text(&data::ControllerSnapshot::LastUserInput);
  out.ActiveMeta = protocol::MergeRuntimeMeta(base.ActiveMeta, overlay.ActiveMeta);
  // Lists are replaced whole, not joined; an empty overlay list keeps base's.
  if (!overlay.RecentDiffs.empty()) out.RecentDiffs = overlay.RecentDiffs;
  const auto& rd = overlay.RecentDiff;
  if (!rd.ContextID.empty() || !rd.Path.empty() || !rd.Title.empty()) out.RecentDiff = rd;
  if (!overlay.ReviewGroups.empty()) out.ReviewGroups = overlay.ReviewGroups;
  text(&data::ControllerSnapshot::ActiveReviewID);
  return out;
}

std::vector<data::ReviewGroup> RebuildReviewGroups(const std::vector<data::DiffContext>& diffs) {
  std::vector<data::ReviewGroup> groups;
  if (diffs.empty()) return groups;
  // Members per group id, in order of first appearance.
  std::vector<std::pair<std::string, std::vector<data::DiffContext>>> members;
  std::unordered_map<std::string, size_t> index;
  for (const auto& d : diffs) {
    // The first non-blank id names the group, so a diff without group or execution forms one under
    // its own context id or path. A diff with none of the four is left out.
    std::string id = firstNonEmptyString({d.GroupID, d.ExecutionID, d.ContextID, d.Path});
    if (id.empty()) continue;
    data::DiffContext copy = d;
    if (copy.GroupID.empty()) copy.GroupID = id;
    if (copy.GroupTitle.empty()) copy.GroupTitle = firstNonEmptyString({d.Title, d.Path, id});
    // The map stores positions, which stay valid while members grows. Groups g1, g2, g1 give g1
    // two diffs at position 0 and g2 one at position 1.
    auto [slot, added] = index.try_emplace(id, members.size());
    if (added) members.emplace_back(std::move(id), std::vector<data::DiffContext>{});
    members[slot->second].second.push_back(std::move(copy));
  }
  groups.reserve(members.size());
  for (auto& [id, list] : members) {
    data::ReviewGroup g;
    for (const auto& m : list) {
      g.Files.push_back(data::ReviewFile{.ContextID = m.ContextID,
                                         .Title = m.Title,
                                         .Path = m.Path,
                                         .Diff = m.Diff,
                                         .Lang = m.Lang,
                                         .PendingReview = m.PendingReview,
                                         .ExecutionID = m.ExecutionID,
                                         .ReviewStatus = m.ReviewStatus});
      // Pending is counted from the flag and the rest from the status text, so one file can count
      // twice; the pending test below goes first.
      if (m.PendingReview) ++g.PendingCount;
      std::string_view status = TrimSpace(m.ReviewStatus);
      if (status == "accepted") ++g.AcceptedCount;
      if (status == "reverted") ++g.RevertedCount;
      if (status == "revised") ++g.RevisedCount;
    }
    const auto n = static_cast<int64_t>(list.size());
    // A group has at least one member, so n is not 0. One pending and one accepted file match no
    // count of 2 and give "mixed", though PendingReview is still true.
    if (g.PendingCount == n)
      g.ReviewStatus = "pending";
    else if (g.AcceptedCount == n)
      g.ReviewStatus = "accepted";
    else if (g.RevertedCount == n)
      g.ReviewStatus = "reverted";
    else if (g.RevisedCount == n)
      g.ReviewStatus = "revised";
    else
      g.ReviewStatus = "mixed";
    g.PendingReview = g.PendingCount > 0;
    // The latest member gives the group its title and execution id.
    const auto& last = list.back();
    g.ID = id;
    g.Title = firstNonEmptyString({last.GroupTitle, last.Title, last.Path, id});
    g.ExecutionID = firstNonEmptyString({last.ExecutionID, id});
    // The pick is a copy, so moving its strings out leaves g.Files intact.
    data::ReviewFile current = PickActiveReviewFile(g.Files);
    g.CurrentFileID = std::move(current.ContextID);
    g.CurrentPath = std::move(current.Path);
    groups.push_back(std::move(g));
  }
  return groups;
}

std::optional<data::ReviewGroup> PickActiveReviewGroup(
    const std::vector<data::ReviewGroup>& groups) {
  // Searches from the newest: a pending g1 is chosen over a later accepted g2. Without a pending
  // group the last one is active.
  for (auto it = groups.rbegin(); it != groups.rend(); ++it)
    if (it->PendingReview) return *it;
  if (groups.empty()) return std::nullopt;
  return groups.back();
}

data::DiffContext PickActiveSnapshotDiff(const std::vector<data::DiffContext>& diffs) {
  for (auto it = diffs.rbegin(); it != diffs.rend(); ++it)
    if (it->PendingReview) return *it;
  // The empty diff stands for "none"; diffNamesSomething tells it apart.
  if (diffs.empty()) return {};
  return diffs.back();
}

data::ReviewFile PickActiveReviewFile(const std::vector<data::ReviewFile>& files) {
  // Files are searched from the front, unlike groups and diffs, so the first pending file is
  // current; without one it is the last.
  for (const auto& f : files)
    if (f.PendingReview) return f;
  if (files.empty()) return {};
  return files.back();
}

}  // namespace quarvel::projection
