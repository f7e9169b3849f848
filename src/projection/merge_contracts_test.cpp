// What the native-history merges rely on of the projection's merges: the store runtime and
// controller merges trim and take the first non-blank value, the runtime metadata merge does not
// trim, and the normaliser completes what every reader expects.

#include <gtest/gtest.h>

#include "projection/normalizer.h"
#include "projection/review.h"
#include "protocol/runtime_meta.h"

namespace quarvel::projection {
namespace {

TEST(MergeContracts, StoreMergesTrimWhereRuntimeMetaDoesNot) {
  struct Case {
    const char* name;
    std::string base, overlay, trimmed, untrimmed;
  } cases[] = {
      {"overlay wins", "plan", " default ", "default", " default "},
      {"a blank overlay keeps the base", " plan ", "  ", "plan", "  "},
      {"both blank", " ", "", "", " "},
      {"an empty overlay keeps the base as it is", " plan ", "", "plan", " plan "},
  };
  for (const auto& c : cases) {
    data::SessionRuntime rb, ro;
    rb.PermissionMode = c.base;
    ro.PermissionMode = c.overlay;
    EXPECT_EQ(MergeStoreSessionRuntime(rb, ro).PermissionMode, c.trimmed) << c.name;
    data::ControllerSnapshot cb, co;
    cb.LastTool = c.base;
    co.LastTool = c.overlay;
    EXPECT_EQ(MergeControllerSnapshot(cb, co).LastTool, c.trimmed) << c.name;
    protocol::RuntimeMeta mb, mo;
    mb.PermissionMode = c.base;
    mo.PermissionMode = c.overlay;
    EXPECT_EQ(protocol::MergeRuntimeMeta(mb, mo).PermissionMode, c.untrimmed) << c.name;
    // The controller's metadata is merged the untrimmed way.
    cb.ActiveMeta = mb;
    co.ActiveMeta = mo;
    EXPECT_EQ(MergeControllerSnapshot(cb, co).ActiveMeta.PermissionMode, c.untrimmed) << c.name;
  }
  data::SessionRuntime rb, ro;
  rb.SourceSize = 7;
  ro.SourceSize = 0;
  ro.SourceModUnixNS = -1;
  auto r = MergeStoreSessionRuntime(rb, ro);
  EXPECT_EQ(r.SourceSize, 7);
  EXPECT_EQ(r.SourceModUnixNS, -1);

  data::ControllerSnapshot cb, co;
  cb.State = "RUNNING";
  cb.ResolvedPermissionIDs = {"p1"};
  co.ResolvedPermissionIDs = {"p2"};
  co.RecentDiff.Title = "t";  // a title alone makes the overlay's recent diff count
  auto c = MergeControllerSnapshot(cb, co);
  EXPECT_EQ(c.State, "RUNNING");
  EXPECT_EQ(c.RecentDiff.Title, "t");
  EXPECT_EQ(c.ResolvedPermissionIDs, std::vector<std::string>{"p1"});
}

TEST(MergeContracts, NormalisedProjectionsAreComplete) {
  data::ProjectionSnapshot p;
  p.Controller.ResumeSession = "r1";
  p.Controller.CurrentCommand = "claude";
  p.Controller.ActiveMeta.PermissionMode = "plan";
  p.Controller.ClaudeLifecycle = "starting";
  p.SessionContext.Configured = false;
  p.SessionContext.EnabledMemoryIDs = {};
  p.SessionContextSet = true;
  data::DiffContext d;
  d.ContextID = "c1";
  d.Path = "a.go";
  p.CurrentDiff = d;
  auto n = NormalizeProjectionSnapshot(p);
  EXPECT_EQ(n.RawTerminalByStream.count("stdout"), 1u);
  EXPECT_EQ(n.RawTerminalByStream.count("stderr"), 1u);
  EXPECT_EQ(n.Runtime.ResumeSessionID, "r1");
  EXPECT_EQ(n.Runtime.Command, "claude");
  EXPECT_EQ(n.Runtime.ClaudeLifecycle, "resumable");
  // A context neither configured nor listing anything is cleared; the flag that a user set one
  // is the projection's own and stays.
  EXPECT_EQ(n.SessionContext, data::SessionContext{});
  EXPECT_TRUE(n.SessionContextSet);
  ASSERT_EQ(n.Diffs.size(), 1u);
  EXPECT_EQ(n.Diffs[0].ContextID, "c1");
  EXPECT_FALSE(n.ReviewGroups.empty());
  EXPECT_EQ(NormalizeProjectionSnapshot(n), n);
}

TEST(MergeContracts, CatalogMetadataOnTheWire) {
  data::CatalogMetadata m;
  m.VersionToken = "v1";
  m.LastError = "e";
  m.DriftDetected = true;
  auto w = ToProtocolCatalogMetadata(m);
  EXPECT_EQ(w.LastSyncedAt, "");
  EXPECT_EQ(w.VersionToken, "v1");
  EXPECT_EQ(w.LastError, "e");
  EXPECT_TRUE(w.DriftDetected);
  m.LastSyncedAt = util::Time::Unix(1'767'259'805, 900'000'000, 3600);
  EXPECT_EQ(ToProtocolCatalogMetadata(m).LastSyncedAt, "2026-01-01T10:30:05+01:00");
}

}  // namespace
}  // namespace quarvel::projection
