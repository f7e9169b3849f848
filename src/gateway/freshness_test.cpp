/*
 * Checks the freshness windows through a real Handler on a fake clock, so a window ends exactly
 * when a test advances the time. The fixture subscribes as conn-1 and collects the hints; the
 * tests then compare the list of generations after saves and after timer runs. The last test needs
 * no handler and pins the fingerprint's text.
 */
#include <gtest/gtest.h>

#include "gateway/handler.h"
#include "gateway/test_services.h"
#include "protocol/events.h"

namespace quarvel::gateway {
namespace {

using namespace std::chrono_literals;
using protocol::EventPtr;

struct FreshnessTest : ::testing::Test {
  util::FakeClock clock;
  std::shared_ptr<Handler> h;
  std::mutex mu;
  std::vector<protocol::SessionUpdatedEvent> hints;
  std::function<void()> unregister;

  // The handler gets no store, since hints depend only on the summaries passed in and on live
  // sessions. The default timings apply, which is why the tests advance by 400 ms, one
  // FreshnessDelay.
  void SetUp() override {
    HandlerOptions o;
    o.Clock = &clock;
    h = NewHandler("tok", nullptr, o);
    unregister = h->registerFreshnessSubscriber("conn-1", [this](const EventPtr& e) {
      std::lock_guard lk(mu);
      hints.push_back(*e->Get<protocol::SessionUpdatedEvent>());
      return true;
    });
  }
  std::vector<uint64_t> generations() {
    std::lock_guard lk(mu);
    std::vector<uint64_t> out;
    for (const auto& e : hints) out.push_back(e.Generation);
    return out;
  }
  static data::SessionSummary summary(std::string title) {
    data::SessionSummary s;
    s.ID = "A";
    s.Title = std::move(title);
    return s;
  }
};

// The counter already stands at 1, so opening the window raises it to 2. The identical state at
// the window's end adds neither a hint nor a bump.
TEST_F(FreshnessTest, OnePersistBumpsOnceAndTheWindowClosesSilently) {
  (void)h->bumpSessionListGeneration();  // g = 1
  // One pending entry in the live session moves its latest cursor to 1, the value the hint must
  // carry.
  auto rt = h->runtimeSessions().Ensure("A");
  (void)rt->Live().appendPending(fakes::LogEvent("A", "x"));
  h->handleProjectionPersisted("A", summary("t"));
  ASSERT_EQ(generations(), (std::vector<uint64_t>{2}));
  EXPECT_EQ(hints[0].Reason, "projection_persisted");
  EXPECT_EQ(hints[0].EventCursor, 1);
  EXPECT_EQ(hints[0].Base.SessionID, "A");
  clock.Advance(400ms);
  EXPECT_EQ(generations().size(), 1u);
  EXPECT_EQ(h->currentSessionListGeneration(), 2u);
}

// Save 1 opens the window with generation 1, saves 2 and 3 reuse it and mark it dirty, and the
// timer sends 2 once for both.
TEST_F(FreshnessTest, ChangesWithinAWindowBumpOnceMoreAtItsEnd) {
  h->handleProjectionPersisted("A", summary("1"));
  h->handleProjectionPersisted("A", summary("2"));
  h->handleProjectionPersisted("A", summary("3"));
  EXPECT_EQ(generations(), (std::vector<uint64_t>{1, 1, 1}));
  clock.Advance(400ms);
  EXPECT_EQ(generations(), (std::vector<uint64_t>{1, 1, 1, 2}));
  clock.Advance(400ms);  // nothing changed in the second window
  EXPECT_EQ(generations().size(), 4u);
  // The title equals the last one saved, yet the quiet second window removed the state, so this
  // save counts as the first of a window and gets 3.
  h->handleProjectionPersisted("A", summary("3"));
  EXPECT_EQ(generations().back(), 3u);  // a new window
}

TEST_F(FreshnessTest, IdenticalSummariesAndCreatedAtDoNotMarkTheWindow) {
  auto s = summary("same");
  h->handleProjectionPersisted("A", s);
  s.CreatedAt = util::Time::Unix(5);
  h->handleProjectionPersisted("A", s);
  EXPECT_EQ(generations(), (std::vector<uint64_t>{1, 1}));
  clock.Advance(400ms);
  EXPECT_EQ(generations().size(), 2u);
}

// Each session has its own window but both draw from one counter, so A gets 1 and B gets 2.
TEST_F(FreshnessTest, OverlappingWindowsShareTheGeneration) {
  h->handleProjectionPersisted("A", summary("a"));
  auto b = summary("b");
  b.ID = "B";
  h->handleProjectionPersisted("B", b);
  EXPECT_EQ(generations(), (std::vector<uint64_t>{1, 2}));
  std::lock_guard lk(mu);
  EXPECT_EQ(hints[1].EventCursor, 0);  // no live entry
  // A zero cursor is left out of the encoded event altogether.
  EXPECT_EQ(protocol::MakeEvent(hints[1])->Encode().find("eventCursor"), std::string::npos);
}

TEST_F(FreshnessTest, SubscribersAreReplacedAndRefusalsLogged) {
  fakes::LogCapture logs;
  auto none = h->registerFreshnessSubscriber("  ", [](const EventPtr&) { return true; });
  none();  // does nothing
  int second = 0;
  auto un2 = h->registerFreshnessSubscriber("conn-1", [&](const EventPtr&) {
    ++second;
    return false;
  });
  h->handleProjectionPersisted("A", summary("x"));
  EXPECT_EQ(second, 1);
  EXPECT_TRUE(generations().empty());  // the first function was replaced
  EXPECT_EQ(logs.Count({"[WARN][ws] session freshness notification dropped: subscriberID=conn-1 "
                        "eventType=protocol.SessionUpdatedEvent"}),
            1u);
  // Removing the replacement does not bring back the fixture's function, so the next save reaches
  // nobody and the count stays at 1.
  un2();
  h->handleProjectionPersisted("A", summary("y"));
  EXPECT_EQ(second, 1);
}

TEST(Freshness, FingerprintFields) {
  data::SessionSummary s;
  s.ID = " id ";
  s.Title = "T";
  // Given with a one-hour offset to show that the fingerprint uses UTC, with trailing zeros of the
  // fraction dropped: .120000000 becomes .12.
  s.UpdatedAt = util::Time::Unix(1'700'000'000, 120'000'000, 3600);
  s.EntryCount = 3;
  s.Runtime.CWD = "/w";
  s.Runtime.Engine = "claude";
  s.Runtime.SourcePath = "/ignored";
  s.External = true;
  s.JSONLSyncEntryCount = 7;
  // The literal is split wherever a hex digit follows a separator, because \x takes as many hex
  // digits as it finds: \x1f directly before claude would swallow the c and the a. SourcePath does
  // not appear, as it is not among the fields.
  EXPECT_EQ(sessionSummaryFreshnessFingerprint(s),
            "id\x1fT\x1f"
            "2023-11-14T22:13:20.12Z\x1f\x1f"
            "3\x1f/w\x1f"
            "claude\x1f\x1f\x1f\x1f"
            "\x1f\x1f\x1ftrue\x1f\x1f"
            "false\x1f\x1f"
            "7");
}

}  // namespace
}  // namespace quarvel::gateway
