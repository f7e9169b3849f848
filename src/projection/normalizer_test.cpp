/*
 * Pins the projection normaliser's rules with hand-written snapshots, then with generated ones.
 * The small builders D and G fill just the fields that grouping, picking and merging look at, so
 * each test states its input in a line or two and checks the exact result. The fixed cases cover
 * the fill-in of runtime, lifecycle, groups and current diff, then the grouping, picker and merge
 * functions on their own. The last test feeds random snapshots through NormalizeProjectionSnapshot
 * twice and demands equal results, which reaches mixes of blank and padded values that the fixed
 * cases don't spell out.
 */
#include "projection/normalizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "projection/test_events.h"

namespace quarvel::projection {
namespace {

// The defaults leave status, group and execution empty, so D("c1", "/a", true) has no group id of
// its own and is grouped under its context id, "c1".
data::DiffContext D(std::string id, std::string path, bool pending, std::string status = "",
                    std::string group = "", std::string exec = "") {
  data::DiffContext d;
  d.ContextID = std::move(id);
  d.Path = std::move(path);
  d.PendingReview = pending;
  d.ReviewStatus = std::move(status);
  d.GroupID = std::move(group);
  d.ExecutionID = std::move(exec);
  return d;
}

data::ReviewGroup G(std::string id) {
  data::ReviewGroup g;
  g.ID = std::move(id);
  return g;
}

TEST(Normalizer, EmptySnapshot) {
  auto p = NormalizeProjectionSnapshot({});
  // Both standard streams must be present with empty text, so a missing table and a table of two
  // empty streams normalise to the same value.
  EXPECT_EQ(p.RawTerminalByStream,
            (std::map<std::string, util::SharedText>{{"stderr", ""}, {"stdout", ""}}));
  EXPECT_TRUE(p.LogEntries.empty());
  EXPECT_TRUE(p.Diffs.empty());
  EXPECT_TRUE(p.ReviewGroups.empty());
  EXPECT_FALSE(p.CurrentDiff);
  EXPECT_FALSE(p.ActiveReviewGroup);
  EXPECT_EQ(p.Runtime.ClaudeLifecycle, "");
  // A table that is there stays as it is, even without the standard keys.
  data::ProjectionSnapshot pty;
  pty.RawTerminalByStream["pty"] = "x";
  EXPECT_EQ(NormalizeProjectionSnapshot(pty).RawTerminalByStream.size(), 1u);
}

TEST(Normalizer, RuntimeFromControllerAndLifecycle) {
  data::ProjectionSnapshot p;
  p.Controller.ClaudeLifecycle = "starting";
  p.Controller.ResumeSession = "rid";
  p.Controller.CurrentCommand = "claude -p";
  // The controller's engine is left empty here, so the runtime's engine is expected to come from
  // the skill name, trimmed from " review " to "review".
  p.Controller.ActiveMeta.SkillName = " review ";
  p.Controller.ActiveMeta.CWD = "/w";
  p.Controller.ActiveMeta.PermissionMode = "auto";
  p.Controller.ActiveMeta.CodexSandboxMode = "ro";
  // This competes with the controller's "starting" and must lose: the controller's value is taken
  // first, and the resume id "rid" then turns it into "resumable".
  p.Runtime.ClaudeLifecycle = "active";
  auto n = NormalizeProjectionSnapshot(p);
  EXPECT_EQ(n.Runtime.ResumeSessionID, "rid");
  EXPECT_EQ(n.Runtime.Command, "claude -p");
  EXPECT_EQ(n.Runtime.Engine, "review");
  EXPECT_EQ(n.Runtime.CWD, "/w");
  EXPECT_EQ(n.Runtime.PermissionMode, "auto");
  EXPECT_EQ(n.Runtime.CodexSandboxMode, "ro");
  // One lifecycle is written to three places: the runtime, the controller and the controller's
  // active meta. Checking all three catches a change that updates one and leaves the others
  // behind.
  EXPECT_EQ(n.Runtime.ClaudeLifecycle, "resumable");
  EXPECT_EQ(n.Controller.ClaudeLifecycle, "resumable");
  EXPECT_EQ(n.Controller.ActiveMeta.ClaudeLifecycle, "resumable");

  data::ProjectionSnapshot q;
  // With no lifecycle in the controller, the runtime's own value is the source, and its trimmed
  // form is copied back into the controller.
  q.Runtime.ClaudeLifecycle = "  active ";
  q.Runtime.Engine = " ";
  q.Controller.ActiveMeta.Engine = "codex";
  auto m = NormalizeProjectionSnapshot(q);
  EXPECT_EQ(m.Runtime.ClaudeLifecycle, "active");
  EXPECT_EQ(m.Controller.ClaudeLifecycle, "active");
  EXPECT_EQ(m.Controller.ActiveMeta.ClaudeLifecycle, "active");
  // A single space counts as a value here, so the controller's "codex" doesn't replace it. The
  // merge functions tested further down treat blank text differently.
  EXPECT_EQ(m.Runtime.Engine, " ");

  data::ProjectionSnapshot blank;
  blank.Runtime.ClaudeLifecycle = "  ";
  blank.Controller.ClaudeLifecycle = "x";  // controller wins, and is trimmed
  EXPECT_EQ(NormalizeProjectionSnapshot(blank).Runtime.ClaudeLifecycle, "x");
  // With the controller's value gone, the runtime's two spaces are trimmed to an empty lifecycle.
  blank.Controller.ClaudeLifecycle = "";
  auto b = NormalizeProjectionSnapshot(blank);
  EXPECT_EQ(b.Runtime.ClaudeLifecycle, "");
}

TEST(Normalizer, SessionContextAndDiffs) {
  data::ProjectionSnapshot p;
  p.SessionContext.EnabledSkillNames = {};
  p.SessionContext.Configured = false;
  // The diff list is empty, so the current diff becomes its one entry. The group and the active
  // group are then built from that entry, all from this single assignment.
  p.CurrentDiff = D("c1", "/a", true);
  auto n = NormalizeProjectionSnapshot(p);
  ASSERT_EQ(n.Diffs.size(), 1u);
  ASSERT_EQ(n.ReviewGroups.size(), 1u);
  EXPECT_EQ(n.ReviewGroups[0].ID, "c1");
  EXPECT_EQ(n.CurrentDiff, n.Diffs[0]);
  EXPECT_EQ(n.ActiveReviewGroup, n.ReviewGroups[0]);

  // Stored groups are kept even when they disagree; active group and current diff re-picked.
  data::ProjectionSnapshot s;
  // Neither diff is pending, so the newest, "b", must replace the stored current diff "old", even
  // though "old" is itself marked pending.
  s.Diffs = {D("a", "/a", false), D("b", "/b", false)};
  data::ReviewGroup stale;
  stale.ID = "stale";
  s.ReviewGroups = {stale};
  s.ActiveReviewGroup = G("old");
  s.CurrentDiff = D("old", "/old", true);
  auto m = NormalizeProjectionSnapshot(s);
  ASSERT_EQ(m.ReviewGroups.size(), 1u);
  EXPECT_EQ(m.ReviewGroups[0].ID, "stale");
  EXPECT_EQ(m.ActiveReviewGroup->ID, "stale");
  EXPECT_EQ(m.CurrentDiff->ContextID, "b");
  // A blank picked diff leaves the stored current diff.
  data::ProjectionSnapshot t;
  // This diff is pending and would be picked, but its context id, path and title together are
  // blank, so it can't displace "keep".
  t.Diffs = {D(" ", "", true)};
  t.ReviewGroups = {stale};
  t.CurrentDiff = D("keep", "", false);
  EXPECT_EQ(NormalizeProjectionSnapshot(t).CurrentDiff->ContextID, "keep");
  // No groups: a stored active group stays.
  data::ProjectionSnapshot u;
  u.ActiveReviewGroup = G("kept");
  EXPECT_EQ(NormalizeProjectionSnapshot(u).ActiveReviewGroup->ID, "kept");
}

TEST(ReviewGroups, CountsStatusAndPickers) {
  // A pending, B and C not: pending group, "mixed", current file A.
  auto g = RebuildReviewGroups(
      {D("a", "/a", true, "", "g"), D("b", "/b", false, "", "g"), D("c", "/c", false, "", "g")});
  ASSERT_EQ(g.size(), 1u);
  EXPECT_TRUE(g[0].PendingReview);
  // One pending file out of three gives "mixed"; the table below shows that two pending out of two
  // give "pending".
  EXPECT_EQ(g[0].ReviewStatus, "mixed");
  EXPECT_EQ(g[0].CurrentFileID, "a");
  // The title follows the last diff, "/c", while the current file is the pending one, "a". The two
  // fields may point at different files.
  EXPECT_EQ(g[0].Title, "/c");

  struct Case {
    std::vector<data::DiffContext> diffs;
    std::string status;
    int64_t pending, accepted, revised;
  };
  // The rows fix the precedence and the matching of statuses. "revised" wins over a pending file;
  // a diff that is pending and "accepted" adds to both counts; " revised " is counted after
  // trimming; "Accepted" with a capital is not counted, so that group ends up "mixed" with zero
  // counts.
  for (const Case& c : {
           Case{{D("a", "", false)}, "mixed", 0, 0, 0},
           Case{{D("a", "", true, "revised"), D("b", "", false, " revised ")}, "revised", 1, 0, 2},
           Case{{D("a", "", true), D("b", "", true, "accepted")}, "pending", 2, 1, 0},
           Case{
               {D("a", "", false, "accepted"), D("b", "", false, "accepted")}, "accepted", 0, 2, 0},
           Case{{D("a", "", false, "Accepted")}, "mixed", 0, 0, 0},
       }) {
    std::vector<data::DiffContext> diffs = c.diffs;
    // A shared group id puts the diffs of a row into one group whatever their context ids are,
    // which the size check below relies on.
    for (auto& d : diffs) d.GroupID = "g";
    auto r = RebuildReviewGroups(diffs);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].ReviewStatus, c.status);
    EXPECT_EQ(r[0].PendingCount, c.pending);
    EXPECT_EQ(r[0].AcceptedCount, c.accepted);
    EXPECT_EQ(r[0].RevisedCount, c.revised);
  }

  // Group ids: group, execution, context, path; a leading space joins the trimmed group but the
  // member keeps its own id; a diff with nothing is left out.
  auto ids =
      RebuildReviewGroups({D("", "/p", false), D("c", "/q", false, "", "", "e1"), D("", "", false),
                           D("x", "", false, "", " e1"), D("y", "", false, "", "e1")});
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0].ID, "/p");
  EXPECT_EQ(ids[0].Title, "/p");
  EXPECT_EQ(ids[1].ID, "e1");
  // The three files are c, x and y. The second of them carries " e1" with a leading space and
  // still lands in the group "e1".
  EXPECT_EQ(ids[1].Files.size(), 3u);
  EXPECT_EQ(ids[1].ExecutionID, "e1");
  EXPECT_TRUE(RebuildReviewGroups({}).empty());

  // Pickers.
  std::vector<data::ReviewGroup> groups(3);
  groups[0].ID = "1";
  groups[0].PendingReview = true;
  groups[1].ID = "2";
  groups[2].ID = "3";
  EXPECT_EQ(PickActiveReviewGroup(groups)->ID, "1");
  groups[0].PendingReview = false;
  EXPECT_EQ(PickActiveReviewGroup(groups)->ID, "3");
  EXPECT_FALSE(PickActiveReviewGroup({}));
  // Diffs are searched from the newest end, so "b" beats the older pending "a", and the newer "c"
  // loses because it isn't pending.
  EXPECT_EQ(
      PickActiveSnapshotDiff({D("a", "", true), D("b", "", true), D("c", "", false)}).ContextID,
      "b");
  EXPECT_EQ(PickActiveSnapshotDiff({}), data::DiffContext{});
  std::vector<data::ReviewFile> files(3);
  files[0].ContextID = "f0";
  files[1].ContextID = "f1";
  files[1].PendingReview = true;
  files[2].ContextID = "f2";
  files[2].PendingReview = true;
  // Files go the other way from diffs and groups: the earliest pending one wins, so "f1" is chosen
  // over the later pending "f2".
  EXPECT_EQ(PickActiveReviewFile(files).ContextID, "f1");
  files[1].PendingReview = files[2].PendingReview = false;
  EXPECT_EQ(PickActiveReviewFile(files).ContextID, "f2");
}

TEST(Merges, RuntimeAndController) {
  data::SessionRuntime base, overlay;
  base.ResumeSessionID = "r";
  base.CWD = "/base";
  base.SourceSize = 9;
  base.SourceEntryCount = 4;
  overlay.ResumeSessionID = " r2 ";
  overlay.CWD = "   ";
  // A negative number is still non-zero, so it must win. The overlay's SourceSize stays zero and
  // leaves the base's 9 in place.
  overlay.SourceModUnixNS = -3;
  overlay.SourceEntryCount = 5;
  auto m = MergeStoreSessionRuntime(base, overlay);
  EXPECT_EQ(m.ResumeSessionID, "r2");
  EXPECT_EQ(m.CWD, "/base");
  EXPECT_EQ(m.SourceSize, 9);
  EXPECT_EQ(m.SourceModUnixNS, -3);
  EXPECT_EQ(m.SourceEntryCount, 5);

  data::ControllerSnapshot b;
  b.State = "RUNNING";
  b.LastStep = "step";
  b.ActiveMeta.CWD = "/b";
  b.ActiveMeta.Engine = "claude";
  b.RecentDiffs = {D("a", "", false)};
  b.RecentDiff = D("a", "", false);
  b.ResolvedPermissionIDs = {"p1"};
  data::ControllerSnapshot o;
  // State and LastStep are both blank in the overlay but behave differently: State is taken over
  // as it is, while LastStep keeps the base's "step".
  o.State = " ";
  o.LastStep = "  ";
  o.ActiveMeta.CWD = "/o";
  // An overlay diff that names nothing must not wipe out the base's recent diff "a".
  o.RecentDiff = D("", "", false);
  o.ResolvedPermissionIDs = {"p2"};
  o.ActiveReviewID = " g ";
  auto c = MergeControllerSnapshot(b, o);
  EXPECT_EQ(c.State, " ");
  EXPECT_EQ(c.LastStep, "step");
  EXPECT_EQ(c.ActiveMeta.CWD, "/o");
  EXPECT_EQ(c.ActiveMeta.Engine, "claude");
  EXPECT_EQ(c.RecentDiffs.size(), 1u);
  EXPECT_EQ(c.RecentDiff.ContextID, "a");
  EXPECT_EQ(c.ActiveReviewID, "g");
  // The overlay's "p2" is neither added nor swapped in: the resolved ids stay those of the base.
  EXPECT_EQ(c.ResolvedPermissionIDs, std::vector<std::string>{"p1"});
}

TEST(Rules, LifecycleAndBusyStates) {
  EXPECT_EQ(NormalizeProjectionLifecycle(" starting ", "r"), "resumable");
  EXPECT_EQ(NormalizeProjectionLifecycle("starting", " "), "starting");
  // The lifecycle match is case sensitive, unlike the busy states below, so "Starting" passes
  // through unchanged even with a resume id.
  EXPECT_EQ(NormalizeProjectionLifecycle("Starting", "r"), "Starting");
  for (auto s : {" running_tool ", "RUNNING", "thinking", "Recovering"})
    EXPECT_TRUE(IsBusyRuntimeState(s)) << s;
  for (auto s : {"WAIT_INPUT", "IDLE", "", "RUN"}) EXPECT_FALSE(IsBusyRuntimeState(s)) << s;
}

// ---- Normalising twice equals normalising once, over generated projections ----------------

std::string pick(std::mt19937& rng, std::initializer_list<std::string> options) {
  // Both bounds are inclusive, hence the minus one. The list must not be empty, or the unsigned
  // subtraction would wrap to a huge bound.
  std::uniform_int_distribution<size_t> d(0, options.size() - 1);
  return *(options.begin() + d(rng));
}

data::ProjectionSnapshot Generate(std::mt19937& rng) {
  auto coin = [&] { return std::uniform_int_distribution<int>(0, 1)(rng) == 1; };
  // Empty, blank and padded texts are in the list on purpose of coverage: a second pass could
  // treat a value trimmed or filled in by the first pass differently.
  auto text = [&] { return pick(rng, {"", " ", "a", " b ", "starting", "default", "x y"}); };
  data::ProjectionSnapshot p;
  if (coin()) p.RawTerminalByStream[pick(rng, {"stdout", "pty", "stderr"})] = text();
  auto& c = p.Controller;
  c.ClaudeLifecycle = pick(rng, {"", " starting", "active ", " "});
  c.ResumeSession = text();
  c.CurrentCommand = text();
  c.ActiveMeta.Engine = text();
  c.ActiveMeta.SkillName = text();
  c.ActiveMeta.CWD = text();
  c.ActiveMeta.PermissionMode = text();
  c.ActiveMeta.ClaudeLifecycle = pick(rng, {"", "starting", "waiting_input "});
  p.Runtime.ResumeSessionID = text();
  p.Runtime.Engine = text();
  p.Runtime.ClaudeLifecycle = pick(rng, {"", "starting", " resumable"});
  p.SessionContext.Configured = coin();
  if (coin()) p.SessionContext.EnabledMemoryIDs = {"m"};
  int diffs = std::uniform_int_distribution<int>(0, 4)(rng);
  for (int i = 0; i < diffs; ++i)
    p.Diffs.push_back(D(text(), text(), coin(), pick(rng, {"", "accepted", "revised", "pending"}),
                        text(), text()));
  if (coin()) p.CurrentDiff = D(text(), text(), coin());
  // These stored groups come from an unrelated diff, so they often disagree with p.Diffs, and the
  // second pass has to leave them as the first did.
  if (coin()) p.ReviewGroups = RebuildReviewGroups({D(text(), "/g", coin())});
  if (coin()) p.ActiveReviewGroup = G(text());
  return p;
}

TEST(Normalizer, NormalisingTwiceEqualsOnce) {
  // The fixed seed repeats the same cases on every run of one build, so a failing number can be
  // reproduced. Adding a draw to Generate shifts the cases that follow it.
  std::mt19937 rng(20260101);
  for (int i = 0; i < 3000; ++i) {
    auto p = Generate(rng);
    auto once = NormalizeProjectionSnapshot(p);
    auto twice = NormalizeProjectionSnapshot(once);
    ASSERT_EQ(util::json::Encode(twice), util::json::Encode(once)) << "case " << i;
    ASSERT_EQ(twice, once) << "case " << i;
  }
}

}  // namespace
}  // namespace quarvel::projection
