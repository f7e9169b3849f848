/*
 * Exercises the runner slot through its public methods with fake runners whose turn, input and
 * session id the tests set directly. A table covers how the lifecycle is derived, and further
 * cases cover claiming and freeing, events from a runner that no longer holds the slot, and the
 * state key. Each test builds its own slot, and its steps build on one another, so their order
 * matters.
 */
#include "session/runner_slot.h"

#include <gtest/gtest.h>

#include <functional>

#include "session/fake_runner_test_util.h"

namespace quarvel::session {
namespace {

using namespace session::fake;
using Stateful = fake::FakeRunner<FakeClaudeSession, FakeInteractive, FakeTurnState>;

// The lifecycle the slot derives when its metadata names none.
TEST(RunnerSlot, LifecycleTable) {
  struct Row {
    const char* name;
    const char* runner;  // "", "plain" or "stateful"
    const char* session;
    const char* command;
    const char* metaLifecycle;
    const char* resume;
    bool activeTurn, acceptsInput;
    const char* want;
  };
  // Rows worth tracing: the stateful runner with a bash command gives "starting", so the runner
  // itself marks the run as a claude session whatever the command. In "turn in progress" both
  // flags are set and the turn wins. In "valid lifecycle wins" the flags alone would give
  // "starting", but the padded text in the metadata is recognised and taken.
  const Row rows[] = {
      {"idle, claude command", "", "", "claude", "", "", false, false, "unknown"},
      {"idle, shell", "", "", "bash", "", "", false, false, "inactive"},
      {"idle, resume id", "", "", "bash", "", "r1", false, false, "resumable"},
      {"run without a session id", "stateful", "", "claude", "", "", false, false, "unknown"},
      {"shell run", "plain", "s", "bash", "", "", false, false, "inactive"},
      {"shell run with resume id", "plain", "s", "bash", "", "r1", false, false, "resumable"},
      {"claude run starting", "plain", "s", "claude", "", "", false, false, "starting"},
      {"stateful run of a shell", "stateful", "s", "bash", "", "", false, false, "starting"},
      {"stateful run with resume id", "stateful", "s", "bash", "", "r1", false, false, "active"},
      {"ready for input", "stateful", "s", "claude", "", "", false, true, "waiting_input"},
      {"turn in progress", "stateful", "s", "claude", "", "r1", true, true, "active"},
      {"turn without resume id", "stateful", "s", "claude", "", "", true, false, "starting"},
      {"valid lifecycle wins", "stateful", "s", "claude", " waiting_input ", "", true, false,
       "waiting_input"},
      {"capitals are no lifecycle", "stateful", "s", "claude", "ACTIVE", "", false, true,
       "waiting_input"},
      {"unknown text is no lifecycle", "plain", "s", "bash", "busy", "", false, false, "inactive"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    RunnerSlot slot;
    std::shared_ptr<engine::Engine> runner;
    std::string_view kind = r.runner;
    if (kind == "plain") runner = std::make_shared<PlainFakeRunner>();
    if (kind == "stateful") {
      auto s = std::make_shared<Stateful>();
      s->activeTurn = r.activeTurn;
      s->acceptsInput = r.acceptsInput;
      runner = s;
    }
    protocol::RuntimeMeta meta;
    meta.Command = r.command;
    meta.ClaudeLifecycle = r.metaLifecycle;
    meta.ResumeSessionID = r.resume;
    // An empty runner text leaves the pointer null. Those rows write the metadata into a free slot
    // through updateMeta, because start would be given no runner to hold.
    if (runner) {
      ASSERT_TRUE(slot.start(r.session, runner, nullptr, meta));
    } else {
      (void)slot.updateMeta([&](protocol::RuntimeMeta& m) { m = meta; });
    }
    Snapshot s = slot.snapshot();
    EXPECT_EQ(s.ClaudeLifecycle, r.want);
    // The lifecycle is reported both in the snapshot and inside its metadata, and the two must
    // agree.
    EXPECT_EQ(s.ActiveMeta.ClaudeLifecycle, r.want);
    EXPECT_EQ(s.Running, runner != nullptr);
  }
}

TEST(RunnerSlot, StartFinishAndClose) {
  RunnerSlot slot;
  auto first = std::make_shared<Stateful>();
  auto second = std::make_shared<Stateful>();
  int cancels = 0;
  protocol::RuntimeMeta meta;
  meta.Command = "claude";
  // The padding checks that the slot trims the id it keeps; "r1" is expected further down.
  meta.ResumeSessionID = " r1 ";
  ASSERT_TRUE(slot.start(
      "s", first, [&] { ++cancels; }, meta));
  // With a resume id known, a claude run that is not waiting for input is "active" and no longer
  // "starting".
  EXPECT_EQ(slot.snapshot().ClaudeLifecycle, "active");

  // A second start fails and changes nothing.
  protocol::RuntimeMeta other;
  other.Command = "ls";
  other.ResumeSessionID = "r2";
  // The refused request carries its own session, command and resume id, so a partial takeover
  // would show in one of the three checks below.
  util::Status busy = slot.start("t", second, nullptr, other);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Message(), "another command is already running");
  Snapshot s = slot.snapshot();
  EXPECT_EQ(s.ActiveSession, "s");
  EXPECT_EQ(s.ActiveMeta.Command, "claude");
  EXPECT_EQ(s.ResumeSessionID, "r1");

  // Only the slot's own runner frees it; the resume id stays.
  EXPECT_FALSE(slot.finishIfCurrent(second.get()));
  EXPECT_TRUE(slot.isRunning());
  EXPECT_TRUE(slot.finishIfCurrent(first.get()));
  EXPECT_EQ(cancels, 0);  // finishing does not cancel
  s = slot.snapshot();
  EXPECT_FALSE(s.Running);
  EXPECT_EQ(s.ClaudeLifecycle, "resumable");
  // The metadata was emptied with the run; this id is filled in from the slot, while Command stays
  // empty.
  EXPECT_EQ(s.ActiveMeta.ResumeSessionID, "r1");
  EXPECT_EQ(s.ActiveMeta.Command, "");

  // closeActive frees the slot, then cancels and closes.
  ASSERT_TRUE(slot.start(
      "s", second, [&] { ++cancels; }, other));
  slot.closeActive();
  EXPECT_EQ(cancels, 1);
  EXPECT_TRUE(second->Closed());
  EXPECT_FALSE(slot.isRunning());
  EXPECT_EQ(slot.snapshot().ResumeSessionID, "r2");
  slot.closeActive();  // on a free slot too
  // The cancel function left the slot with the first close, so it is not called twice.
  EXPECT_EQ(cancels, 1);

  // A blank id changes nothing; another replaces the resume id and the metadata's.
  slot.updateResumeSessionID("  ");
  EXPECT_EQ(slot.snapshot().ResumeSessionID, "r2");
  slot.updateResumeSessionID(" r3 ");
  s = slot.snapshot();
  EXPECT_EQ(s.ResumeSessionID, "r3");
  EXPECT_EQ(s.ActiveMeta.ResumeSessionID, "r3");
}

TEST(RunnerSlot, RunnerEventsOfAnotherRunnerLeaveTheSlotAlone) {
  RunnerSlot slot;
  auto stale = std::make_shared<Stateful>();
  auto current = std::make_shared<Stateful>();
  // The stale runner and the event name the same id, so it would appear in the slot if either
  // source got through.
  stale->SetClaudeSessionID("stale-id");
  protocol::RuntimeMeta meta;
  meta.Command = "claude";
  ASSERT_TRUE(slot.start("s", current, nullptr, meta));
  protocol::RuntimeMeta incoming;
  incoming.ResumeSessionID = "stale-id";
  incoming.Model = "opus";
  bool called = false;
  auto mapped = slot.mapRunnerEvent(stale.get(), incoming, meta,
                                    [&](protocol::RuntimeMeta&) { called = true; });
  EXPECT_FALSE(mapped);
  // The lifecycle callback must not run for an event that is dropped, as it may have effects of
  // its own.
  EXPECT_FALSE(called);
  Snapshot s = slot.snapshot();
  EXPECT_EQ(s.ResumeSessionID, "");
  EXPECT_EQ(s.ActiveMeta.Model, "");

  current->SetClaudeSessionID("cur-id");
  // The event is the same as before and only the runner differs. The lifecycle set in the callback
  // is a recognised one, so later derivations keep it instead of asking the runner.
  mapped = slot.mapRunnerEvent(current.get(), incoming, meta, [](protocol::RuntimeMeta& m) {
    m.ClaudeLifecycle = "waiting_input";
  });
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->Model, "opus");
  EXPECT_EQ(mapped->ClaudeLifecycle, "waiting_input");
  s = slot.snapshot();
  // The id resolved from the event's metadata comes after the runner's own.
  EXPECT_EQ(s.ResumeSessionID, "stale-id");
  EXPECT_EQ(s.ActiveMeta.Model, "opus");
  EXPECT_EQ(s.ClaudeLifecycle, "waiting_input");
}

// While the state key stays, the snapshot does: the slot's changes and the runner's input and
// turn state move the key; the runner events of a long output (the same metadata again) do not.
TEST(RunnerSlot, StateKeyMovesWithEverySnapshotChange) {
  RunnerSlot slot;
  auto run = std::make_shared<Stateful>();
  protocol::RuntimeMeta meta;
  meta.Command = "claude";
  protocol::RuntimeMeta plain;
  protocol::RuntimeMeta named;
  named.ResumeSessionID = "r1";
  // The callback changes nothing, so any movement of the key comes from the event's metadata or
  // the runner's id.
  auto event = [&](const protocol::RuntimeMeta& incoming) {
    (void)slot.mapRunnerEvent(run.get(), incoming, meta, [](protocol::RuntimeMeta&) {});
  };
  struct Step {
    const char* name;
    std::function<void()> run;
    int moves;  // 1: it must move, 0: it must not, -1: either
  };
  // The steps share one slot, and each starts from what the one before left. The session id "c1"
  // moves the key because it replaces the "r1" of the preceding event. The two flag steps touch
  // only the runner, so they move the key without any call on the slot. Closing a free slot moves
  // it too, although there is nothing left to release.
  const Step steps[] = {
      {"start", [&] { ASSERT_TRUE(slot.start("s", run, nullptr, meta)); }, 1},
      {"first event", [&] { event(plain); }, -1},
      {"the same event again", [&] { event(plain); }, 0},
      {"and again", [&] { event(plain); }, 0},
      {"an event naming a resume id", [&] { event(named); }, 1},
      {"the runner's own session id", [&] { run->SetClaudeSessionID("c1"); event(plain); }, 1},
      {"ready for input", [&] { run->acceptsInput = true; }, 1},
      {"a turn starts", [&] { run->activeTurn = true; }, 1},
      {"metadata update", [&] { slot.updateMeta([](protocol::RuntimeMeta& m) { m.Model = "o"; }); }, 1},
      {"resume id", [&] { slot.updateResumeSessionID("r9"); }, 1},
      {"finish", [&] { EXPECT_TRUE(slot.finishIfCurrent(run.get())); }, 1},
      {"close of a free slot", [&] { slot.closeActive(); }, 1},
  };
  for (const Step& s : steps) {
    // The key is read before the snapshot, the order its users must keep: a change that falls
    // between the two then shows up as a different key on the next read.
    const RunnerSlot::StateKey before = slot.stateKey();
    const Snapshot snap = slot.snapshot();
    s.run();
    const RunnerSlot::StateKey after = slot.stateKey();
    // The promise goes one way: an equal key means an equal snapshot, while a new key may come
    // with the same snapshot. Hence the comparison only when the key stayed.
    if (after == before) {
      EXPECT_TRUE(slot.snapshot() == snap) << s.name << ": changed without a new key";
    }
    // Steps marked -1 are held only to the promise above, not to a definite movement.
    if (s.moves >= 0) {
      EXPECT_EQ(after == before, s.moves == 0) << s.name;
    }
  }
}

}  // namespace
}  // namespace quarvel::session
