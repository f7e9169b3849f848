#include "gateway/runtime_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "gateway/test_services.h"
#include "protocol/events.h"
#include "util/task_runner.h"

namespace quarvel::gateway {
namespace {

using namespace std::chrono_literals;
using protocol::EventPtr;
using protocol::MakeEvent;

using fakes::Eventually;

struct RuntimeRegistryTest : ::testing::Test {
  util::FakeClock clock;
  GatewayTimings timings;
  std::map<std::string, std::shared_ptr<fakes::FakeRuntimeService>> services;
  std::mutex mu;
  std::vector<std::string> cleaned;
  std::unique_ptr<RuntimeSessionRegistry> reg;

  void SetUp() override {
    // Drain tasks end soon after their queue ran empty, so the tests also cover their restart.
    timings.SinkDrainIdle = 20ms;
    reg = std::make_unique<RuntimeSessionRegistry>(
        [this](const std::string& id) {
          auto s = std::make_shared<fakes::FakeRuntimeService>(id);
          std::lock_guard lk(mu);
          services[id] = s;
          return s;
        },
        clock, timings,
        [this](const std::string& id) {
          std::lock_guard lk(mu);
          cleaned.push_back(id);
        });
  }
  void TearDown() override {
    reg.reset();
    ASSERT_TRUE(util::TaskRunner::Default().WaitIdle(10s));
  }
  size_t cleanedCount() {
    std::lock_guard lk(mu);
    return cleaned.size();
  }
  static EventFunc noop() {
    return [](const EventPtr&) {};
  }
};

// The threads of this process that run a session's drain task.
int drainThreads() {
  int n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "q-drain") ++n;
  }
  return n;
}

TEST_F(RuntimeRegistryTest, EnsureGetAndBlankIDs) {
  EXPECT_EQ(reg->Ensure("  "), nullptr);
  EXPECT_EQ(reg->Get("a"), nullptr);
  EXPECT_EQ(reg->Size(), 0u);
  auto a = reg->Ensure(" a ");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(reg->Get("a"), a);
  EXPECT_EQ(reg->Ensure("a"), a);
  EXPECT_EQ(reg->Attach(" ", "conn", noop()), nullptr);
}

TEST_F(RuntimeRegistryTest, RingKeepsTheNewest512AndNeverReplaysUnreadCursors) {
  auto rt = reg->Ensure("s");
  for (int i = 0; i < 600; ++i) (void)rt->Live().appendPending(fakes::LogEvent("s", "x"));
  auto all = rt->Live().pendingSince(0);
  ASSERT_EQ(all.size(), 512u);
  EXPECT_EQ(all.front()->EventCursor(), 89);
  EXPECT_EQ(all.back()->EventCursor(), 600);
  EXPECT_EQ(rt->Live().pendingSince(550).size(), 50u);
  EXPECT_EQ(rt->Live().pendingSince(550).front()->EventCursor(), 551);
  EXPECT_TRUE(rt->Live().pendingSince(600).empty());

  auto thinking = rt->Live().appendPending(MakeEvent(protocol::NewThinkingEvent("s", "hm")));
  EXPECT_EQ(thinking->EventCursor(), 601);
  auto next = rt->Live().appendPending(fakes::LogEvent("s", "y"));
  EXPECT_EQ(next->EventCursor(), 602);
  auto since = rt->Live().pendingSince(600);
  ASSERT_EQ(since.size(), 1u);  // the thinking event is retained but never replayed
  EXPECT_EQ(since[0], next);
  EXPECT_EQ(rt->Live().latestCursor(), 602);
}

TEST_F(RuntimeRegistryTest, ClientActionMemory) {
  auto rt = reg->Ensure("s");
  const util::Time now = clock.Now();
  EXPECT_TRUE(rt->Live().markClientAction("a1", now));
  EXPECT_FALSE(rt->Live().markClientAction(" a1 ", now));
  EXPECT_TRUE(rt->Live().markClientAction(" ", now));
  EXPECT_TRUE(rt->Live().markClientAction("", now));

  struct Case {
    int old;
    size_t left;
  };
  for (const Case c : {Case{0, 1024}, Case{100, 1949}}) {
    auto e = reg->Ensure("fill-" + std::to_string(c.old));
    for (int i = 0; i < 2048; ++i) {
      const util::Time seen = i < c.old ? now.Add(-3h) : now.Add(-1h);
      ASSERT_TRUE(e->Live().markClientAction("id-" + std::to_string(i), seen));
    }
    EXPECT_TRUE(e->Live().markClientAction("one-more", now));
    EXPECT_EQ(e->Live().clientActionCount(), c.left) << c.old;
  }
}

TEST_F(RuntimeRegistryTest, HasActiveConnectionFollowsTheLastClientMessage) {
  EXPECT_FALSE(reg->HasActiveConnection("s"));
  auto rt = reg->Ensure("s");
  EXPECT_FALSE(reg->HasActiveConnection("s"));  // no listener
  (void)reg->Attach("s", "conn-1", noop());
  rt->Live().touchClientMessage(clock.Now());
  clock.Advance(9s);
  EXPECT_TRUE(reg->HasActiveConnection("s"));
  clock.Advance(2s);
  EXPECT_FALSE(reg->HasActiveConnection("s"));
}

TEST_F(RuntimeRegistryTest, ReleaseIsDeferredWhileTheRunnerRunsAndCleansUpOnce) {
  auto rt = reg->Attach("s", "c1", noop());
  (void)reg->Attach("s", "c2", noop());
  reg->Release("s", "c1");
  EXPECT_EQ(reg->releaseGeneration("s"), 0u);  // a listener remains: no timer
  EXPECT_EQ(rt->listenerCount(), 1u);

  services["s"]->SetRunning(true);
  reg->Release("s", "c2");
  EXPECT_NE(reg->releaseGeneration("s"), 0u);
  clock.Advance(15min);
  EXPECT_EQ(reg->Get("s"), rt);  // the runner still runs: put off again
  EXPECT_NE(reg->releaseGeneration("s"), 0u);
  services["s"]->SetRunning(false);
  clock.Advance(15min);
  EXPECT_EQ(reg->Get("s"), nullptr);
  ASSERT_TRUE(Eventually([&] { return cleanedCount() == 1; }));
  EXPECT_EQ(services["s"]->Cleanups(), 1);
  clock.Advance(30min);
  EXPECT_EQ(cleanedCount(), 1u);
}

// A run that has just ended still hands its last events to the session; the release waits
// for them instead of discarding them from the timeline.
TEST_F(RuntimeRegistryTest, ReleaseWaitsForTheLastEventsOfAFinishedRun) {
  auto rt = reg->Attach("s", "c1", noop());
  std::mutex m;
  std::condition_variable cv;
  bool handle = false;
  std::vector<std::string> seen;
  auto sink = rt->EnsureBufferedSinkWithProcessor([&](const EventPtr& e) {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return handle; });
    seen.push_back(e->Get<protocol::LogEvent>()->Message);
  });
  services["s"]->SetFinishing(true);  // the runner ended; its task still forwards
  reg->Release("s", "c1");
  clock.Advance(15min);
  EXPECT_EQ(reg->Get("s"), rt);
  sink(fakes::LogEvent("s", "finished"));
  services["s"]->SetFinishing(false);
  clock.Advance(15min);
  EXPECT_EQ(reg->Get("s"), rt);  // the run's last event is not handled yet
  {
    std::lock_guard lk(m);
    handle = true;
  }
  cv.notify_all();
  ASSERT_TRUE(Eventually([&] { return !rt->sinkBusy(); }));
  clock.Advance(15min);
  EXPECT_EQ(reg->Get("s"), nullptr);
  ASSERT_TRUE(Eventually([&] { return cleanedCount() == 1; }));
  std::lock_guard lk(m);
  EXPECT_EQ(seen, std::vector<std::string>{"finished"});
}

// A released session's clean-up may still run when the registry's owner cleans up; that waits
// for it, so the owner's callback never runs once CleanupAll has returned.
TEST_F(RuntimeRegistryTest, CleanupAllWaitsForTheCleanupOfAReleasedSession) {
  fakes::LogCapture logs;
  std::atomic<bool> entered{false}, cleanupAllReturned{false};
  (void)reg->Attach("s", "c1", noop());
  services["s"]->SetOnCleanup([&] {
    entered = true;
    (void)Eventually([&] {
      return cleanupAllReturned.load() ||
             logs.Count({"[INFO][ws] runtime session clean-up waits for released sessions: "
                         "running=1"}) == 1;
    });
  });
  reg->Release("s", "c1");
  clock.Advance(15min);  // the release's task is now inside the service's clean-up
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  EXPECT_EQ(reg->Get("s"), nullptr);
  reg->CleanupAll();
  const size_t cleanedWhenItReturned = cleanedCount();
  cleanupAllReturned = true;
  EXPECT_EQ(cleanedWhenItReturned, 1u);
}

TEST_F(RuntimeRegistryTest, ReattachStopsTheReleaseAndKeepsTheRing) {
  auto rt = reg->Attach("s", "c1", noop());
  (void)rt->Live().appendPending(fakes::LogEvent("s", "x"));
  reg->Release("s", "c1");
  clock.Advance(5min);
  EXPECT_EQ(reg->Attach("s", "c2", noop()), rt);
  EXPECT_EQ(reg->releaseGeneration("s"), 0u);
  clock.Advance(20min);
  EXPECT_EQ(reg->Get("s"), rt);
  EXPECT_EQ(rt->Live().latestCursor(), 1);
  EXPECT_EQ(rt->Live().pendingSince(0).size(), 1u);
}

TEST_F(RuntimeRegistryTest, AStaleReleaseTimerDoesNothing) {
  auto rt = reg->Attach("s", "c1", noop());
  reg->Release("s", "c1");
  const uint64_t first = reg->releaseGeneration("s");
  (void)reg->Attach("s", "c2", noop());
  reg->Release("s", "c2");
  const uint64_t second = reg->releaseGeneration("s");
  ASSERT_NE(first, second);
  // The first timer came due just before it was stopped and now runs late.
  reg->releaseTimerFired("s", first);
  EXPECT_EQ(reg->Get("s"), rt);
  EXPECT_EQ(reg->releaseGeneration("s"), second);
  reg->releaseTimerFired("s", second);
  EXPECT_EQ(reg->Get("s"), nullptr);
}

TEST_F(RuntimeRegistryTest, EntriesMadeWithoutListenersAreReleasedToo) {
  auto rt = reg->Ensure("lonely");
  auto busy = reg->Ensure("busy");
  services["busy"]->SetRunning(true);
  clock.Advance(15min);
  EXPECT_EQ(reg->Get("lonely"), nullptr);
  EXPECT_EQ(reg->Get("busy"), busy);
  ASSERT_TRUE(Eventually([&] { return cleanedCount() == 1; }));
  services["busy"]->SetRunning(false);
  clock.Advance(15min);
  EXPECT_EQ(reg->Get("busy"), nullptr);
  ASSERT_TRUE(Eventually([&] { return cleanedCount() == 2; }));
}

TEST_F(RuntimeRegistryTest, BufferedSinkKeepsOrderAndAClosedSinkDropsEverything) {
  auto rt = reg->Attach("s", "c1", noop());
  std::mutex m;
  std::vector<std::string> seen;
  auto sink = rt->EnsureBufferedSinkWithProcessor([&](const EventPtr& e) {
    std::lock_guard lk(m);
    seen.push_back(e->Get<protocol::LogEvent>()->Message);
  });
  for (int i = 0; i < 50; ++i) sink(fakes::LogEvent("s", std::to_string(i)));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(m);
    return seen.size() == 50;
  }));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], std::to_string(i));

  reg->CleanupSession("s");
  EXPECT_EQ(services["s"]->Cleanups(), 1);
  EXPECT_EQ(cleanedCount(), 1u);
  sink(fakes::LogEvent("s", "late"));
  auto again = rt->EnsureBufferedSinkWithProcessor([&](const EventPtr&) { FAIL(); });
  again(fakes::LogEvent("s", "later"));
  std::lock_guard lk(m);
  EXPECT_EQ(seen.size(), 50u);
}

// An attached session that has nothing to deliver keeps no thread; the next event starts one.
TEST_F(RuntimeRegistryTest, AnIdleSessionKeepsNoDrainThread) {
  std::atomic<int> got{0};
  auto rt = reg->Attach("s", "c1", [&](const EventPtr&) { got.fetch_add(1); });
  auto sink = rt->EnsureBufferedSinkWithProcessor(nullptr);
  sink(fakes::LogEvent("s", "x"));
  ASSERT_TRUE(Eventually([&] { return got.load() == 1; }));
  ASSERT_TRUE(Eventually([] { return drainThreads() == 0; }));
  EXPECT_FALSE(rt->sinkBusy());
  EXPECT_EQ(reg->Get("s"), rt);  // the entry itself stays until its release

  sink(fakes::LogEvent("s", "y"));
  ASSERT_TRUE(Eventually([&] { return got.load() == 2; }));
  ASSERT_TRUE(Eventually([] { return drainThreads() == 0; }));
  reg->CleanupSession("s");
  EXPECT_EQ(drainThreads(), 0);
}

// Producers race the drain task ending: nothing is lost or reordered, and events are handled
// one at a time.
TEST_F(RuntimeRegistryTest, EventsRacingTheEndOfTheDrainTaskAreAllHandledInOrder) {
  timings.SinkDrainIdle = 1ns;  // the task ends whenever the queue is empty for an instant
  RuntimeSessionRegistry quick(nullptr, clock, timings);
  auto rt = quick.Attach("s", "c1", noop());
  constexpr int kProducers = 4;
  constexpr int kEach = 300;
  std::mutex m;
  std::vector<std::vector<int>> seen(kProducers);
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  auto sink = rt->EnsureBufferedSinkWithProcessor([&](const EventPtr& e) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    const std::string& msg = e->Get<protocol::LogEvent>()->Message;
    const size_t dot = msg.find('.');
    std::lock_guard lk(m);
    seen[static_cast<size_t>(std::stoi(msg.substr(0, dot)))].push_back(
        std::stoi(msg.substr(dot + 1)));
    inside.fetch_sub(1);
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        sink(fakes::LogEvent("s", std::to_string(p) + "." + std::to_string(i)));
        if (i % 7 == 0) std::this_thread::yield();
      }
    });
  }
  for (auto& t : producers) t.join();
  ASSERT_TRUE(Eventually([&] { return !rt->sinkBusy(); }));
  EXPECT_FALSE(overlapped.load());
  std::lock_guard lk(m);
  for (int p = 0; p < kProducers; ++p) {
    ASSERT_EQ(seen[static_cast<size_t>(p)].size(), static_cast<size_t>(kEach)) << "producer " << p;
    for (int i = 0; i < kEach; ++i)
      EXPECT_EQ(seen[static_cast<size_t>(p)][static_cast<size_t>(i)], i);
  }
}

// An event whose handling throws is lost alone: the events queued behind it are still handled
// and the session does not stay busy (which would put its release off for ever).
TEST_F(RuntimeRegistryTest, AnEventThatThrowsLeavesTheEventsBehindItHandled) {
  auto rt = reg->Attach("s", "c1", noop());
  std::mutex m;
  std::condition_variable cv;
  bool go = false;
  std::vector<std::string> seen;
  auto sink = rt->EnsureBufferedSinkWithProcessor([&](const EventPtr& e) {
    const std::string msg = e->Get<protocol::LogEvent>()->Message;
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return go; });
    if (msg == "boom") throw std::runtime_error("boom");
    seen.push_back(msg);
  });
  sink(fakes::LogEvent("s", "boom"));
  sink(fakes::LogEvent("s", "after"));
  {
    std::lock_guard lk(m);
    go = true;
  }
  cv.notify_all();
  ASSERT_TRUE(Eventually([&] { return !rt->sinkBusy(); }));
  std::lock_guard lk(m);
  EXPECT_EQ(seen, std::vector<std::string>{"after"});
}

TEST_F(RuntimeRegistryTest, SinkWithoutProcessorDeliversToListeners) {
  std::atomic<int> got{0};
  auto rt = reg->Attach("s", "c1", [&](const EventPtr&) { got.fetch_add(1); });
  auto sink = rt->EnsureBufferedSinkWithProcessor(nullptr);
  sink(fakes::LogEvent("s", "x"));
  ASSERT_TRUE(Eventually([&] { return got.load() == 1; }));
  EXPECT_EQ(rt->Live().latestCursor(), 0);  // no cursor, no replay
}

TEST_F(RuntimeRegistryTest, PendingPromptLookups) {
  auto rt = reg->Ensure("s");
  auto prompt = [](std::string kind, std::string id, std::string msg) {
    auto p = protocol::NewPromptRequestEvent("s", std::move(msg), {"y", "n"});
    p.Base.Meta.BlockingKind = std::move(kind);
    p.Base.Meta.PermissionRequestID = std::move(id);
    return MakeEvent(std::move(p));
  };
  (void)rt->Live().appendPending(prompt("permission", "r1", "old"));
  (void)rt->Live().appendPending(prompt(" permission ", "r1", "new"));
  (void)rt->Live().appendPending(prompt("input", "r1", "not permission"));
  (void)rt->Live().appendPending(prompt("permission", "r2", "other request"));
  auto found = rt->Live().LatestPendingPermissionPrompt(" r1 ");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Get<protocol::PromptRequestEvent>()->Message, "new");
  EXPECT_EQ(rt->Live().LatestPendingPermissionPrompt(" "), nullptr);
  EXPECT_EQ(rt->Live().LatestPendingPrompt()->Get<protocol::PromptRequestEvent>()->Message,
            "other request");
}

TEST_F(RuntimeRegistryTest, FindByResumeSessionIDLooksAtRunningSlotsOnly) {
  (void)reg->Ensure("a");
  (void)reg->Ensure("b");
  RuntimeSlotSnapshot slot;
  slot.ActiveMeta.ResumeSessionID = "claude-1";
  services["a"]->SetSlot(slot);
  EXPECT_EQ(reg->FindByResumeSessionID("claude-1").second, nullptr);  // not running
  services["a"]->SetRunning(true);
  auto [id, rt] = reg->FindByResumeSessionID(" claude-1 ");
  EXPECT_EQ(id, "a");
  EXPECT_EQ(rt, reg->Get("a"));
}

// The copy handed to the persistence worker follows the live projection through in-place
// changes, whole replacements and shrinking, also when a change claims to keep more rows
// than the timeline still holds.
TEST(RuntimeSessionSaveCopy, FollowsTheLiveProjectionThroughEveryKindOfChange) {
  util::FakeClock clock;
  session::LiveSession rt("s", clock, GatewayTimings{}.ClientActionMemory);
  EXPECT_EQ(rt.snapshotForSave(), nullptr);
  auto rowsOf = [](std::initializer_list<const char*> texts) {
    data::ProjectionSnapshot p;
    for (const char* t : texts) {
      data::SnapshotLogEntry r;
      r.Kind = "terminal";
      r.Message = t;
      p.LogEntries.push_back(r);
    }
    p.RawTerminalByStream = {{"stdout", "a"}, {"stderr", ""}};
    return p;
  };
  const StoredRevision rev{nullptr, 1};
  rt.replaceLatestProjection(rowsOf({"a", "b", "c", "d", "e"}), rev);
  auto expectCopyIsLive = [&](const char* step) {
    const data::ProjectionSnapshot* copy = rt.snapshotForSave();
    ASSERT_NE(copy, nullptr) << step;
    EXPECT_EQ(*copy, *rt.latestProjectionSnapshot()) << step;
  };
  expectCopyIsLive("first copy");
  struct Change {
    const char* name;
    std::function<size_t(data::ProjectionSnapshot&)> fn;
  };
  const std::vector<Change> changes = {
      {"last row grows",
       [](auto& p) {
         p.LogEntries.back().Text += "more";
         p.RawTerminalByStream["stdout"] += "\nmore";
         return p.LogEntries.size() - 1;
       }},
      {"rows appended",
       [](auto& p) {
         const size_t n = p.LogEntries.size();
         p.LogEntries.push_back(p.LogEntries.front());
         p.Controller.State = "RUNNING";
         p.RawTerminalByStream["pty"] = "x";
         return n;
       }},
      {"a middle row replaced",
       [](auto& p) {
         p.LogEntries[1].Message = "B";
         return size_t{1};
       }},
      {"rows removed, more kept than held",
       [](auto& p) {
         p.LogEntries.resize(2);
         p.RawTerminalByStream.erase("pty");
         return size_t{99};
       }},
      {"terminal text rewritten",
       [](auto& p) {
         p.RawTerminalByStream["stdout"] = "other";
         return p.LogEntries.size();
       }},
      {"an execution started",
       [](auto& p) {
         data::TerminalExecution x;
         x.ExecutionID = "e1";
         x.Command = "make";
         x.Stdout = "line 1";
         p.TerminalExecutions.push_back(x);
         return p.LogEntries.size();
       }},
      {"its output grows and it finishes",
       [](auto& p) {
         p.TerminalExecutions[0].Stdout += "\nline 2";
         p.TerminalExecutions[0].Stderr = "warning";
         p.TerminalExecutions[0].FinishedAt = "2026-03-01T09:30:05Z";
         p.TerminalExecutions[0].ExitCode = 0;
         return p.LogEntries.size();
       }},
      {"a second execution, the first one's output rewritten",
       [](auto& p) {
         p.TerminalExecutions[0].Stdout = "other";
         data::TerminalExecution x;
         x.ExecutionID = "e2";
         p.TerminalExecutions.push_back(x);
         return p.LogEntries.size();
       }},
      {"the first execution gone",
       [](auto& p) {
         p.TerminalExecutions.erase(p.TerminalExecutions.begin());
         p.TerminalExecutions[0].Stdout = "e2 output";
         return p.LogEntries.size();
       }},
  };
  for (const auto& c : changes) {
    ASSERT_TRUE(rt.withCurrentLiveProjection(rev, c.fn)) << c.name;
    expectCopyIsLive(c.name);
  }
  // Two changes between two copies: the lower kept count counts.
  ASSERT_TRUE(rt.withCurrentLiveProjection(rev, [](auto& p) {
    p.LogEntries[0].Message = "A";
    return size_t{0};
  }));
  ASSERT_TRUE(rt.withCurrentLiveProjection(rev, [](auto& p) {
    p.LogEntries.push_back(p.LogEntries.back());
    return p.LogEntries.size() - 1;
  }));
  expectCopyIsLive("two changes");
  rt.replaceLatestProjection(rowsOf({"x"}), rev);
  expectCopyIsLive("replaced by a shorter timeline");
}

// The store revisions the live projection counts as held: the one it was given, the ones its
// own one-step saves reached from there, and, while a save of it runs, the revision that save
// writes. A projection replaced without a revision, or a save that another writer came between,
// holds none of them.
TEST(RuntimeSessionSaveCopy, HoldsTheRevisionsItsOwnSavesReach) {
  util::FakeClock clock;
  data::Store* store = reinterpret_cast<data::Store*>(&clock);  // only compared, never used
  auto at = [&](uint64_t r) { return StoredRevision{store, r}; };
  data::ProjectionSnapshot p;
  p.RawTerminalByStream = {{"stdout", "a"}, {"stderr", ""}};
  auto holds = [&](session::LiveSession& rt, uint64_t r) {
    return rt.readCurrentLiveProjection(at(r), [](const auto&) {});
  };
  auto save = [&](session::LiveSession& rt, uint64_t before, bool oneStep) {
    ASSERT_NE(rt.snapshotForSave(), nullptr);
    rt.saveStarted(at(before));
    if (oneStep) rt.savedAtRevision(at(before), at(before + 1));
    rt.saveEnded();
  };
  {
    session::LiveSession rt("s", clock, GatewayTimings{}.ClientActionMemory);
    rt.replaceLatestProjection(p, at(3));
    EXPECT_TRUE(holds(rt, 3));
    EXPECT_FALSE(holds(rt, 4));
    // A save from 3 runs: the store may tell 4 already.
    ASSERT_NE(rt.snapshotForSave(), nullptr);
    rt.saveStarted(at(3));
    EXPECT_TRUE(holds(rt, 4));
    EXPECT_FALSE(holds(rt, 5));
    rt.savedAtRevision(at(3), at(4));
    rt.saveEnded();
    EXPECT_TRUE(holds(rt, 4));
    // Another save; an event that read 4 before it landed still applies in place.
    save(rt, 4, true);
    EXPECT_TRUE(holds(rt, 5));
    EXPECT_TRUE(holds(rt, 4));
    EXPECT_FALSE(holds(rt, 6));
    // The event path replaces the projection with what it built from revision 4: the saves
    // since were of states it holds.
    rt.replaceLatestProjection(p, at(4));
    EXPECT_TRUE(holds(rt, 5));
    // A save that ended without one step (another writer came between): the revision it wrote
    // is not held, neither while it ran nor after.
    ASSERT_NE(rt.snapshotForSave(), nullptr);
    rt.saveStarted(at(5));
    rt.saveEnded();
    EXPECT_FALSE(holds(rt, 6));
    EXPECT_FALSE(holds(rt, 7));
    // An event that then rebuilds from 7 starts over from there.
    rt.replaceLatestProjection(p, at(7));
    EXPECT_TRUE(holds(rt, 7));
    EXPECT_FALSE(holds(rt, 5));
  }
  {
    // Replaced without a revision while a save ran: the save wrote a state the new projection
    // may not hold.
    session::LiveSession rt("s", clock, GatewayTimings{}.ClientActionMemory);
    rt.replaceLatestProjection(p, at(1));
    save(rt, 1, true);
    ASSERT_NE(rt.snapshotForSave(), nullptr);
    rt.saveStarted(at(2));
    (void)rt.updateLatestProjection(p);
    rt.replaceLatestProjection(p, at(2));
    EXPECT_TRUE(holds(rt, 2));
    EXPECT_FALSE(holds(rt, 3));
    rt.saveEnded();
    // And the saves before it no longer count either.
    rt.replaceLatestProjection(p, at(1));
    EXPECT_FALSE(holds(rt, 2));
  }
}

}  // namespace
}  // namespace quarvel::gateway
