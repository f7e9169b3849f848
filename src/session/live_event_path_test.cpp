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

}  // namespace
}  // namespace quarvel::session
