#pragma once
// The projection normaliser that every reader and writer of a timeline applies first, the rules
// it shares with the rest of the system (lifecycle correction, busy states, runtime and
// controller merges) and the grouping of file changes into review groups with their pickers.
// All pure: values in, values out.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/records.h"

namespace quarvel::projection {

// Reconciles the redundant parts of a timeline: terminal table, runtime completed from the
// controller, one Claude lifecycle, review groups, active group and current diff. Normalising
// twice gives the same value as normalising once.
data::ProjectionSnapshot NormalizeProjectionSnapshot(data::ProjectionSnapshot snapshot);
// The same for a projection whose diff list is held apart from it (diffs), read in place: p
// becomes the normalised projection of p with diffs as its list, except that its Diffs stay
// empty unless they come from the current diff. Returns the length the normalised list has.
int64_t NormalizeProjectionSnapshotBesideDiffs(data::ProjectionSnapshot& p,
                                               const std::vector<data::DiffContext>& diffs);

// The lifecycle trimmed; "starting" with a known resume id reads "resumable".
std::string NormalizeProjectionLifecycle(std::string_view lifecycle,
                                         std::string_view resumeSessionID);
// "RUNNING", "THINKING", "RECOVERING" or "RUNNING_TOOL", in any case, after trimming.
bool IsBusyRuntimeState(std::string_view state);

// Field by field, the overlay's non-blank texts (trimmed) and non-zero numbers win.
data::SessionRuntime MergeStoreSessionRuntime(const data::SessionRuntime& base,
                                              const data::SessionRuntime& overlay);
data::ControllerSnapshot MergeControllerSnapshot(const data::ControllerSnapshot& base,
                                                 const data::ControllerSnapshot& overlay);

// Groups the diffs by group id (falling back to execution id, context id, path) in order of
// first appearance, with counts, status and current file per group.
std::vector<data::ReviewGroup> RebuildReviewGroups(const std::vector<data::DiffContext>& diffs);

// The newest pending group, else the newest group; none for no groups.
std::optional<data::ReviewGroup> PickActiveReviewGroup(
    const std::vector<data::ReviewGroup>& groups);
// The newest pending diff, else the newest diff; an empty diff for no diffs.
data::DiffContext PickActiveSnapshotDiff(const std::vector<data::DiffContext>& diffs);
// The earliest pending file, else the last file; an empty file for no files.
data::ReviewFile PickActiveReviewFile(const std::vector<data::ReviewFile>& files);

// ContextID, Path and Title together are not blank: the diff names something.
bool diffNamesSomething(const data::DiffContext& diff);

}  // namespace quarvel::projection
