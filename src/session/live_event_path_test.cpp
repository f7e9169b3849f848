#include "session/live_event_path.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "protocol/events.h"
#include "session/live_session.h"
#include "util/clock.h"

namespace quarvel::session {
namespace {

using protocol::EventPtr;

// A host over a stored timeline with a revision the test moves: it counts what the session asks
// of it and saves the way the gateway does (the live timeline becomes the saved projection).
class recordingHost final : public LiveEventHost {
 public:
  explicit recordingHost(LiveSession& live) : live_(live) {}

  void deliver(const EventPtr& event, bool push) override {
    delivered.push_back(event);
    if (push) ++pushed;
  }
  size_t listenerCount() const override { return listeners; }
  std::optional<StoredRevision> storedRevision() override {
    return StoredRevision{nullptr, revision};
  }
  data::ProjectionSnapshot readStored() override {
    ++reads;
    return stored;
  }
  void persist(data::ProjectionSnapshot projection,
               std::optional<StoredRevision> storeRevision) override {
    ++saves;
    live_.replaceLatestProjection(std::move(projection), storeRevision);
  }
  void persistLive() override { ++liveSaves; }
  data::ProjectionSnapshot overlayLiveService(data::ProjectionSnapshot p) override { return p; }
  std::optional<data::ControllerSnapshot> liveController() override { return std::nullopt; }
  data::ProjectionSnapshot mergeForCache(data::ProjectionSnapshot,
                                         data::ProjectionSnapshot incoming) override {
    return incoming;
  }
  data::ProjectionSnapshot withLiveTimeline(data::ProjectionSnapshot s) override {
    if (auto latest = live_.latestProjectionSnapshot()) return *latest;
    return s;
  }

  data::ProjectionSnapshot stored;
  uint64_t revision = 1;
  size_t listeners = 1;
  int reads = 0, saves = 0, liveSaves = 0, pushed = 0;
  std::vector<EventPtr> delivered;

 private:
  LiveSession& live_;
};

EventPtr line(const std::string& text) {
  auto e = protocol::NewLogEvent("s1", text, "stdout");
  e.Base.Meta.ExecutionID = "e1";
  e.Base.Meta.Command = "make";
  return protocol::MakeEvent(std::move(e));
}

// The first event reads the stored record and saves the merged timeline; the next ones are
// reduced into the live timeline in place, without a read, while the store's revision is the one
// the timeline holds; another writer's save (a new revision) brings the full path back. Every
// event goes out once, in cursor order, with the push flag.
TEST(LiveEventPath, ReducesInPlaceWhileTheTimelineHoldsTheStoredRecord) {
  util::FakeClock clock;
  LiveSession live("s1", clock, std::chrono::minutes(10));
  recordingHost host(live);
  data::SnapshotLogEntry stored;
  stored.Kind = "user";
  stored.Message = "build it";
  host.stored.LogEntries = {stored};

  live.applyRuntimeEvent(host, line("a"), true, true);
  EXPECT_EQ(host.reads, 1);
  EXPECT_EQ(host.saves, 1);
  live.applyRuntimeEvent(host, line("b"), true, true);
  live.applyRuntimeEvent(host, line("c"), true, true);
  EXPECT_EQ(host.reads, 1);
  EXPECT_EQ(host.saves, 1);
  EXPECT_EQ(host.liveSaves, 2);
  auto timeline = live.latestProjectionSnapshot();
  ASSERT_TRUE(timeline);
  ASSERT_EQ(timeline->LogEntries.size(), 2u);
  EXPECT_EQ(timeline->LogEntries[1].Text, "a\nb\nc");
  EXPECT_EQ(timeline->RawTerminalByStream["stdout"], "a\nb\nc");

  host.revision = 2;  // another writer saved
  live.applyRuntimeEvent(host, line("d"), true, true);
  EXPECT_EQ(host.reads, 2);
  EXPECT_EQ(host.saves, 2);

  ASSERT_EQ(host.delivered.size(), 4u);
  for (size_t i = 0; i < host.delivered.size(); ++i)
    EXPECT_EQ(eventCursorFromEvent(host.delivered[i]), static_cast<int64_t>(i + 1));
  EXPECT_EQ(host.pushed, 4);
  EXPECT_EQ(live.persistedCursor(), 4);
}

// With nobody listening, an error is kept for replay together with its resume notice.
TEST(LiveEventPath, AnEventNobodyHearsLeavesAResumeNotice) {
  util::FakeClock clock;
  LiveSession live("s1", clock, std::chrono::minutes(10));
  recordingHost host(live);
  host.listeners = 0;
  live.applyRuntimeEvent(host, protocol::MakeEvent(protocol::NewErrorEvent("s1", "disk full", "")),
                         false, false);
  auto kept = live.pendingSince(0);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0]->Kind(), protocol::EventKind::kError);
  EXPECT_EQ(kept[1]->Kind(), protocol::EventKind::kSessionResumeNotice);
  EXPECT_EQ(host.delivered.size(), 1u);
  EXPECT_EQ(host.reads, 0);
}

// A host whose live service tells its state key: the overlay lays the service's state over the
// projection, and the merge takes the controller and the command from the overlay.
class keyedHost final : public LiveEventHost {
 public:
  explicit keyedHost(LiveSession& live) : inner_(live) {}
  void deliver(const EventPtr& event, bool push) override { inner_.deliver(event, push); }
  size_t listenerCount() const override { return 1; }
  std::optional<StoredRevision> storedRevision() override { return inner_.storedRevision(); }
  data::ProjectionSnapshot readStored() override { return inner_.readStored(); }
  void persist(data::ProjectionSnapshot p, std::optional<StoredRevision> r) override {
    inner_.persist(std::move(p), r);
  }
  void persistLive() override {}
  std::optional<LiveServiceKey> liveServiceKey() override { return key; }
  data::ProjectionSnapshot overlayLiveService(data::ProjectionSnapshot p) override {
    ++overlays;
    p.Controller.State = serviceState;
    p.Runtime.Command = serviceCommand;
    return p;
  }
  std::optional<data::ControllerSnapshot> liveController() override {
    data::ControllerSnapshot c;
    c.State = serviceState;
    return c;
  }
  data::ProjectionSnapshot mergeForCache(data::ProjectionSnapshot current,
                                         data::ProjectionSnapshot incoming) override {
    incoming.Controller = current.Controller;
    incoming.Runtime.Command = current.Runtime.Command;
    return incoming;
  }
  data::ProjectionSnapshot withLiveTimeline(data::ProjectionSnapshot s) override {
    return inner_.withLiveTimeline(std::move(s));
  }

  std::optional<LiveServiceKey> key = LiveServiceKey{1, 1, 1, false, false};
  std::string serviceState = "RUNNING", serviceCommand = "make";
  int overlays = 0;

 private:
  recordingHost inner_;
};

// The lines of a long output reuse the merge of the service's state while its key and the
// timeline's front stay the same; a new key, or a front another writer changed, is merged again,
// and what the timeline shows is what merging every line would show.
TEST(LiveEventPath, AMergeIsReusedOnlyWhileTheServiceAndTheFrontStay) {
  util::FakeClock clock;
  LiveSession live("s1", clock, std::chrono::minutes(10));
  keyedHost host(live);
  for (const char* l : {"a", "b", "c", "d", "e"}) live.applyRuntimeEvent(host, line(l), true, true);
  const int warm = host.overlays;
  EXPECT_LE(warm, 3);  // the first line, and the in-place lines until the merge settles
  for (const char* l : {"f", "g", "h"}) live.applyRuntimeEvent(host, line(l), true, true);
  EXPECT_EQ(host.overlays, warm);
  auto timeline = live.latestProjectionSnapshot();
  ASSERT_TRUE(timeline);
  EXPECT_EQ(timeline->Controller.State, "RUNNING");
  EXPECT_EQ(timeline->RawTerminalByStream["stdout"], "a\nb\nc\nd\ne\nf\ng\nh");

  // The service changed: its new state reaches the timeline with the next line.
  host.serviceState = "WAIT_INPUT";
  host.serviceCommand = "make check";
  host.key->controller = 2;
  live.applyRuntimeEvent(host, line("i"), true, true);
  EXPECT_GT(host.overlays, warm);
  timeline = live.latestProjectionSnapshot();
  EXPECT_EQ(timeline->Controller.State, "WAIT_INPUT");
  EXPECT_EQ(timeline->Runtime.Command, "make check");

  // Another writer changed the front in place: the next line merges again and keeps the change.
  const int before = host.overlays;
  ASSERT_TRUE(live.withCurrentLiveProjection(*host.storedRevision(),
                                             [](data::ProjectionSnapshot& p) -> size_t {
                                               p.Runtime.CWD = "/elsewhere";
                                               p.Controller.LastTool = "grep";
                                               return p.LogEntries.size();
                                             }));
  live.applyRuntimeEvent(host, line("j"), true, true);
  EXPECT_GT(host.overlays, before);
  timeline = live.latestProjectionSnapshot();
  EXPECT_EQ(timeline->Runtime.CWD, "/elsewhere");
  EXPECT_EQ(timeline->Controller.State, "WAIT_INPUT");
  EXPECT_EQ(timeline->Controller.LastTool, "grep");

  // A service that cannot tell its key is merged on every line.
  const int unkeyed = host.overlays;
  host.key.reset();
  live.applyRuntimeEvent(host, line("k"), true, true);
  live.applyRuntimeEvent(host, line("l"), true, true);
  EXPECT_EQ(host.overlays, unkeyed + 2);
}

}  // namespace
}  // namespace quarvel::session
