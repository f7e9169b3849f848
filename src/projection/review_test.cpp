/*
 * Checks the converters and the review state changes on small snapshots built in memory. Several
 * converter tests compare the whole encoded JSON, so a renamed, reordered or newly emitted field
 * fails them. The decision tests build diffs with TitledDiff and requests with Req, run an apply
 * function, then look at the diffs, the groups and the active picks. Ids and paths are sometimes
 * padded with spaces to show that matching trims them.
 */
#include "projection/review.h"

#include <gtest/gtest.h>

#include "projection/normalizer.h"
#include "projection/test_events.h"

namespace quarvel::projection {
namespace {

data::DiffContext TitledDiff(std::string id, std::string path, bool pending,
                             std::string status = "", std::string group = "") {
  data::DiffContext d;
  d.ContextID = std::move(id);
  d.Path = std::move(path);
  // Built from d.ContextID because id has already been moved from and its content can no longer be
  // relied on.
  d.Title = "t-" + d.ContextID;
  d.PendingReview = pending;
  d.ReviewStatus = std::move(status);
  d.GroupID = std::move(group);
  return d;
}

// Arguments left empty stay empty in the request, which is how the tests reach the fallbacks to
// the current diff.
protocol::ReviewDecisionRequestEvent Req(std::string contextID, std::string path,
                                         std::string groupID = "", std::string exec = "") {
  protocol::ReviewDecisionRequestEvent r;
  r.ContextID = std::move(contextID);
  r.TargetPath = std::move(path);
  r.GroupID = std::move(groupID);
  r.ExecutionID = std::move(exec);
  return r;
}

TEST(Converters, SummaryAndCatalog) {
  data::SessionSummary s;
  s.ID = "s1";
  s.Title = "T";
  s.ClaudeSessionUUID = "uuid";
  // Set here but absent from the expected JSON, which shows that this count does not reach the
  // wire.
  s.JSONLSyncEntryCount = 7;
  s.Runtime.Source = "quarvel";
  s.Runtime.SourceSize = 3;
  // The last argument is the zone offset in seconds: 3600 turns 09:30:05 UTC into 10:30:05+01:00.
  // The 999 does not show in the formatted text. CreatedAt stays unset and is expected as the year
  // 1 date.
  s.UpdatedAt = util::Time::Unix(1767259805, 999, 3600);
  EXPECT_EQ(
      util::json::Encode(ToProtocolSummary(s)),
      R"({"id":"s1","title":"T","createdAt":"0001-01-01T00:00:00Z","updatedAt":"2026-01-01T10:30:05+01:00","runtime":{"source":"quarvel","claudeSessionUUID":"uuid","sourceSize":3}})");
  data::CatalogMetadata m;
  m.Domain = "skill";
  // An unset sync time must give an empty string, not the year 1 date that a summary shows.
  EXPECT_EQ(ToProtocolCatalogMetadata(m).LastSyncedAt, "");
  m.LastSyncedAt = util::Time::Unix(1767259805);
  EXPECT_EQ(ToProtocolCatalogMetadata(m).LastSyncedAt, "2026-01-01T09:30:05Z");
}

TEST(Converters, RowsContextsAndRuntime) {
  data::SnapshotLogEntry row;
  row.Kind = "diff";
  // A zero exit code must still be written, whereas fields that were never set are left out of the
  // expected JSON.
  row.ExitCode = 0;
  data::SnapshotContext ctx;
  ctx.ID = "c";
  ctx.PendingReview = true;
  ctx.Stack = "st";
  row.Context = ctx;
  row.Attachments.push_back({.ID = "a"});
  auto wire = protocolLogEntries({row});
  ASSERT_EQ(wire.size(), 1u);
  EXPECT_EQ(
      util::json::Encode(wire[0]),
      R"({"kind":"diff","exitCode":0,"context":{"id":"c","stack":"st","pendingReview":true},"attachments":[{"id":"a"}]})");
  // The explicit optional type selects the overload that takes an optional, where an absent
  // context stays absent.
  EXPECT_FALSE(HistoryContextFromSnapshot(std::optional<data::SnapshotContext>()));

  data::ProjectionSnapshot p;
  p.Runtime.ResumeSessionID = "r";
  // Padded on purpose. Together with the resume id set above, it must come out as "resumable".
  p.Runtime.ClaudeLifecycle = " starting ";
  p.Runtime.Source = "quarvel";
  p.Runtime.SourceEntryCount = 4;
  auto meta = runtimeMetaFromProjection(p);
  EXPECT_EQ(meta.ClaudeLifecycle, "resumable");
  // The source is dropped while SourceEntryCount, from the same stored runtime, is carried over.
  EXPECT_EQ(meta.Source, "");
  EXPECT_EQ(meta.SourceEntryCount, 4);

  auto diff = ProtocolDiffContext(TitledDiff("c1", "/a", true, "pending", "g"));
  ASSERT_TRUE(diff);
  EXPECT_EQ(
      util::json::Encode(*diff),
      R"({"id":"c1","type":"diff","title":"t-c1","path":"/a","pendingReview":true,"groupId":"g","reviewStatus":"pending"})");
  EXPECT_TRUE(ProtocolDiffContexts({}).empty());
}

TEST(Converters, DiffPages) {
  std::vector<data::DiffContext> page = {TitledDiff("a", "/a", false, "", "g1"),
                                         TitledDiff("b", "/b", true, "", "g2")};
  // The id "x" is not on the page, so the match comes from the trimmed path. The result has id
  // "b", which proves that the page's entry is returned and not the diff passed in.
  EXPECT_EQ(protocolCurrentDiffForPage(TitledDiff("x", " /b ", true), page)->ID, "b");
  EXPECT_FALSE(protocolCurrentDiffForPage(TitledDiff("x", "/elsewhere", true), page));
  EXPECT_FALSE(protocolCurrentDiffForPage(std::nullopt, page));
  auto groups = protocolReviewGroupsFromDiffs(page);
  ASSERT_EQ(groups.size(), 2u);
  data::ReviewGroup active;
  active.ID = " g2 ";
  EXPECT_EQ(protocolActiveReviewGroupForPage(active, groups)->ID, "g2");
  // An active group that is not among the page's groups gives way to the first one, just as having
  // no active group does.
  active.ID = "gone";
  EXPECT_EQ(protocolActiveReviewGroupForPage(active, groups)->ID, "g1");
  EXPECT_EQ(protocolActiveReviewGroupForPage(std::nullopt, groups)->ID, "g1");
  EXPECT_FALSE(protocolActiveReviewGroupForPage(active, {}));
}

TEST(ReviewDecisions, StatusesAndTargets) {
  struct Case {
    std::string decision, status;
    bool pending;
  };
  // Each decision targets diff "a" by id alone, with an empty current diff, so "b" must remain
  // pending. Revise is the one case where "a" stays pending too.
  for (const Case& c : {Case{"revise", "revised", true}, Case{"accept", "accepted", false},
                        Case{"revert", "reverted", false}}) {
    data::ProjectionSnapshot p;
    p.Diffs = {TitledDiff("a", "/a", true), TitledDiff("b", "/b", true)};
    auto out = ApplyReviewDecisionToProjection(p, Req("a", ""), c.decision, {});
    EXPECT_EQ(out.Diffs[0].ReviewStatus, c.status);
    EXPECT_EQ(out.Diffs[0].PendingReview, c.pending);
    EXPECT_TRUE(out.Diffs[1].PendingReview);
  }
  EXPECT_EQ(reviewStatusFromDecision(" Accept "), "accepted");
  EXPECT_EQ(reviewStatusFromDecision("nope"), "pending");

  // Targets from the current diff; a diff already in a group keeps it; one without takes the
  // request's group id, else its execution id.
  data::ProjectionSnapshot p;
  p.Diffs = {TitledDiff("a", "/a", true, "", "keep"), TitledDiff("b", "/same", true),
             TitledDiff("c", "/same", true)};
  // The request names nothing, so the target id "a" comes from the current diff. Its path is
  // empty, so the two "/same" diffs cannot match.
  auto out = ApplyReviewDecisionToProjection(p, Req("", ""), "accept", TitledDiff("a", "", true));
  EXPECT_EQ(out.Diffs[0].ReviewStatus, "accepted");
  EXPECT_EQ(out.Diffs[0].GroupID, "keep");
  // No diff has the id "zzz", so both diffs at "/same" match by path. Neither has a group, and the
  // request gives none, so its execution id becomes their group id.
  auto both = ApplyReviewDecisionToProjection(p, Req("zzz", " /same", "", "exec-7"), "revert", {});
  EXPECT_EQ(both.Diffs[1].ReviewStatus, "reverted");
  EXPECT_EQ(both.Diffs[2].ReviewStatus, "reverted");
  EXPECT_EQ(both.Diffs[1].GroupID, "exec-7");
  EXPECT_EQ(both.Diffs[1].ExecutionID, "exec-7");
  // With no target in either place, no diff may change. The comparison uses the normalized input
  // because the function normalizes before it edits. The earlier calls took p by value, so it
  // still holds the original diffs.
  auto none = ApplyReviewDecisionToProjection(p, Req("", ""), "accept", {});
  EXPECT_EQ(none.Diffs, NormalizeProjectionSnapshot(p).Diffs);

  // After the last pending diff is decided: the last group and the last diff.
  data::ProjectionSnapshot one;
  // Diff "a" is already settled, so accepting "b" leaves nothing pending.
  one.Diffs = {TitledDiff("a", "/a", false, "accepted"), TitledDiff("b", "/b", true)};
  auto last = ApplyReviewDecisionToProjection(one, Req("b", ""), "accept", {});
  EXPECT_EQ(last.ActiveReviewGroup->ID, last.ReviewGroups.back().ID);
  EXPECT_EQ(last.CurrentDiff->ContextID, "b");
}

// Groups left in a snapshot without diffs separate the two clearing modes. Both calls empty the
// group list, but a decision keeps the old active group, while automatic acceptance resets it.
TEST(ReviewDecisions, LeftoversWithoutDiffs) {
  data::ProjectionSnapshot p;
  data::ReviewGroup g;
  g.ID = "old";
  p.ReviewGroups = {g};
  p.ActiveReviewGroup = g;
  auto decided = ApplyReviewDecisionToProjection(p, Req("x", ""), "accept", {});
  EXPECT_TRUE(decided.ReviewGroups.empty());
  EXPECT_EQ(decided.ActiveReviewGroup->ID, "old");
  auto accepted = ApplyAutoReviewAcceptanceToProjection(p);
  EXPECT_TRUE(accepted.ReviewGroups.empty());
  EXPECT_FALSE(accepted.ActiveReviewGroup);
  EXPECT_FALSE(accepted.CurrentDiff);
}

TEST(ReviewDecisions, AutoAcceptance) {
  data::ProjectionSnapshot p;
  // Covers a plain pending diff, a settled one and one that is revised but still pending. Only the
  // settled "b" may keep its status.
  p.Diffs = {TitledDiff("a", "/a", true), TitledDiff("b", "/b", false, "reverted"),
             TitledDiff("c", "/c", true, "revised")};
  auto out = ApplyAutoReviewAcceptanceToProjection(p);
  EXPECT_EQ(out.Diffs[0].ReviewStatus, "accepted");
  EXPECT_EQ(out.Diffs[1].ReviewStatus, "reverted");
  EXPECT_EQ(out.Diffs[2].ReviewStatus, "accepted");
  for (const auto& d : out.Diffs) EXPECT_FALSE(d.PendingReview);
  // No group ids were given, so each diff forms a group of its own, and the id expected for the
  // active one equals the context id of its diff.
  EXPECT_EQ(out.ReviewGroups.size(), 3u);
  EXPECT_EQ(out.ActiveReviewGroup->ID, "c");
  EXPECT_EQ(out.CurrentDiff->ContextID, "c");

  // Feeds the accepted snapshot on to the event, the same path a caller would take, and expects
  // the groups and the active pick to survive a second normalization.
  auto state = ReviewStateEventFromProjection("s1", out);
  EXPECT_EQ(state.Base.Type, "review_state");
  EXPECT_EQ(state.Groups.size(), 3u);
  EXPECT_EQ(state.ActiveGroup->ID, "c");
  // The file's wire id must be the context id of its diff.
  EXPECT_EQ(state.Groups[0].Files[0].ID, "a");
}

TEST(ReviewDecisions, SnapshotDiffMatches) {
  auto d = TitledDiff("id", "/p", false);
  EXPECT_TRUE(snapshotDiffMatches(d, " id ", ""));
  // A different id does not rule a diff out: the path is still tried.
  EXPECT_TRUE(snapshotDiffMatches(d, "other", " /p "));
  // Matching is case-sensitive for both the id and the path.
  EXPECT_FALSE(snapshotDiffMatches(d, "ID", "/P"));
  // Targets of nothing but spaces count as not given.
  EXPECT_FALSE(snapshotDiffMatches(d, " ", " "));
}

}  // namespace
}  // namespace quarvel::projection
