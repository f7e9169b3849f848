/*
 * Drives the pump against sinks whose pace the tests control and compares what arrives with what
 * went in. The usual pattern is to let the delivery thread enter a closed sink with one session
 * event, push lines so that they must queue behind it, open the gate, and call Finish. Finish
 * returns only once the queue is delivered, so the recorded events are compared after it. Limits
 * are set far below their defaults, so that short texts already make a backlog or a full pump.
 */
#include "engine/output_pump.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "protocol/run_events.h"
#include "protocol/session_events.h"
#include "util/text.h"

namespace quarvel::engine {
namespace {

using namespace std::chrono_literals;

// A sink that holds every call until Open, and records what it got.
class GatedSink {
 public:
  // The returned function keeps a bare pointer to this object, so the sink must outlive the pump.
  // The tests declare it before the pump for that reason.
  EventSink Sink() {
    return [this](const protocol::EventPtr& ev) {
      std::unique_lock lk(mu_);
      // Counted before the wait, so WaitForCall can tell that the delivery thread is inside the
      // sink while the gate is still shut. The event itself is recorded only after the gate opens.
      ++calls_;
      cv_.notify_all();
      cv_.wait(lk, [&] { return open_; });
      events_.push_back(ev);
    };
  }
  void Open() {
    std::lock_guard lk(mu_);
    // The gate never shuts again: calls that come after Open pass straight through.
    open_ = true;
    cv_.notify_all();
  }
  bool WaitForCall() {
    std::unique_lock lk(mu_);
    // Bounded, so a pump that never calls the sink fails the test with false and does not hang it.
    return cv_.wait_for(lk, 10s, [&] { return calls_ > 0; });
  }
  std::vector<protocol::EventPtr> Events() {
    // Returns a copy taken under the lock, so the caller can walk it without holding mu_.
    std::lock_guard lk(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int calls_ = 0;
  std::vector<protocol::EventPtr> events_;
};

struct Log {
  std::string stream, message;
};

std::vector<Log> logs(const std::vector<protocol::EventPtr>& events) {
  std::vector<Log> out;
  for (const auto& ev : events) {
    // Events of another kind give null here and are skipped, so the session state event that opens
    // most tests does not show up among the lines.
    if (const auto* l = ev->Get<protocol::LogEvent>()) out.push_back({l->Stream, l->Message});
  }
  return out;
}

// The lines of one stream as the sink saw them, each message split at its line feeds.
std::vector<std::string> linesOf(const std::vector<Log>& got, const std::string& stream) {
  std::vector<std::string> out;
  for (const auto& l : got) {
    if (l.stream != stream) continue;
    // A joined message "a\nb" gives the two entries "a" and "b", so joined and single delivery
    // compare equal as long as text and order are the same.
    for (auto piece : util::Split(l.message, "\n")) out.emplace_back(piece);
  }
  return out;
}

std::shared_ptr<const OutputLineSource> source(std::string stream, std::string executionID) {
  return std::make_shared<const OutputLineSource>(
      OutputLineSource{"s1", std::move(stream), std::move(executionID)});
}

std::string numbered(const std::string& prefix, int i) {
  return prefix + " line " + std::to_string(i) + " of the build output";
}

// The policy would allow joining, yet the few bytes pushed here stay far below the default backlog
// bound, so each line must still come as its own event.
TEST(OutputPump, LinesReachTheSinkOneByOneWhileItKeepsUp) {
  std::mutex mu;
  std::vector<protocol::EventPtr> got;
  auto pump = OutputPump::Start(
      [&](const protocol::EventPtr& ev) {
        // The sink runs on the delivery thread, hence the lock. After Finish that thread has
        // ended, and the test reads got without it.
        std::lock_guard lk(mu);
        got.push_back(ev);
      },
      [](const protocol::LogEvent&) { return true; });
  const auto out = source("stdout", "exec-1"), plain = source("stdout", "");
  pump->PushLines(out, "one\ntwo", 2);
  pump->Push(protocol::MakeEvent(protocol::NewSessionStateEvent("s1", "active", "x")));
  pump->PushLines(plain, "three", 1);
  pump->Finish();
  // The same events the line parser makes, one per line, in order.
  ASSERT_EQ(got.size(), 4u);
  // The null entry holds the place of the session state event, so the indexes of want match those
  // of got. That event is checked by its kind further down.
  const std::vector<protocol::EventPtr> want = {makeOutputLineEvent(*out, "one"),
                                                makeOutputLineEvent(*out, "two"), nullptr,
                                                makeOutputLineEvent(*plain, "three")};
  for (size_t i : {0u, 1u, 3u}) {
    const auto* g = got[i]->Get<protocol::LogEvent>();
    const auto* w = want[i]->Get<protocol::LogEvent>();
    ASSERT_TRUE(g);
    EXPECT_EQ(g->Message, w->Message);
    EXPECT_EQ(g->Stream, w->Stream);
    EXPECT_EQ(g->Phase, "stdout");
    EXPECT_EQ(g->Base.SessionID, "s1");
    EXPECT_EQ(g->Base.Meta, w->Base.Meta);
  }
  EXPECT_EQ(got[0]->Meta().ExecutionID, "exec-1");
  EXPECT_EQ(got[2]->Kind(), protocol::EventKind::kSessionState);
  // After Finish, events go to the sink at once.
  pump->Push(protocol::MakeEvent(protocol::NewSessionStateEvent("s1", "closed", "x")));
  // The fifth event can be checked without waiting, because a push after Finish runs the sink on
  // this very thread.
  EXPECT_EQ(got.size(), 5u);
}

TEST(OutputPump, LinesWaitingBehindASlowSinkAreJoinedOnlyWhereThePolicyAllows) {
  struct Case {
    std::string name;
    LineCoalescingPolicy policy;
    bool joins;
  };
  const std::vector<Case> cases = {
      {"allowed", [](const protocol::LogEvent& l) { return l.Stream == "stdout"; }, true},
      {"refused", [](const protocol::LogEvent&) { return false; }, false},
      {"no policy", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GatedSink sink;
    OutputPumpLimits limits;
    // The 40 lines below make 1241 bytes with their line feeds, above this bound. At most nine
    // 30-byte lines fit in one event of 300 bytes: 9 * 30 + 8 = 278, and a tenth would pass the
    // limit.
    limits.backlogBytes = 1024;
    limits.maxJoinedBytes = 300;
    auto pump = OutputPump::Start(sink.Sink(), c.policy, limits);
    const auto out = source("stdout", "exec-1"), err = source("stderr", "exec-1");
    pump->Push(protocol::MakeEvent(protocol::NewSessionStateEvent("s1", "active", "x")));
    // From here on the delivery thread is held inside the sink, so everything pushed before Open
    // has to wait in the queue.
    ASSERT_TRUE(sink.WaitForCall());
    // While the sink holds the first event: 40 lines, a blank one among them, then stderr
    // lines, then stdout again.
    std::vector<std::string> want;
    for (int i = 0; i < 40; ++i) want.push_back(i == 20 ? "   " : numbered("out", i));
    std::string text = util::Join(want, "\n");
    pump->PushLines(out, std::move(text), want.size());
    pump->PushLines(err, numbered("err", 0) + "\n" + numbered("err", 1), 2);
    pump->PushLines(out, numbered("out", 40), 1);
    want.push_back(numbered("out", 40));
    sink.Open();
    pump->Finish();

    auto got = logs(sink.Events());
    // Nothing lost, nothing reordered.
    EXPECT_EQ(linesOf(got, "stdout"), want);
    EXPECT_EQ(linesOf(got, "stderr"),
              (std::vector<std::string>{numbered("err", 0), numbered("err", 1)}));
    bool joined = false;
    for (const auto& l : got) {
      if (util::Contains(l.message, "\n")) {
        joined = true;
        EXPECT_EQ(l.stream, "stdout");
        EXPECT_LE(l.message.size(), limits.maxJoinedBytes);
      }
    }
    EXPECT_EQ(joined, c.joins);
    if (c.joins) {
      // The first line after another event, the blank line and the line after the stderr
      // lines come alone.
      ASSERT_GE(got.size(), 4u);
      EXPECT_EQ(got[0].message, numbered("out", 0));
      EXPECT_NE(got[1].message.find('\n'), std::string::npos);
      bool blankAlone = false;
      for (const auto& l : got) blankAlone = blankAlone || l.message == "   ";
      EXPECT_TRUE(blankAlone);
      EXPECT_EQ(got.back().message, numbered("out", 40));
      EXPECT_EQ(got[got.size() - 2].message, numbered("err", 1));
    } else {
      // Without joining there is one event per line: the 41 stdout lines in want and the two
      // stderr lines, 43 in all.
      EXPECT_EQ(got.size(), want.size() + 2);
    }
  }
}

// Lines the reader knows are not blank are cut by their lengths alone; the events are those of
// the look at every line: lines that fill a joined event exactly, one byte over, lines longer
// than an event, short ones in between.
TEST(OutputPump, LinesKnownNotBlankJoinAsWhenEachLineIsLookedAt) {
  const std::vector<size_t> lengths = {10, 289, 300, 1, 299, 450, 7, 150, 149, 301, 5, 5, 900, 3};
  std::vector<std::string> lines;
  for (size_t i = 0; i < 60; ++i) {
    std::string line = numbered("l", static_cast<int>(i));
    line.resize(std::max(line.size(), lengths[i % lengths.size()]), 'x');
    lines.push_back(line);
  }
  // Both runs differ in noneBlank alone, so a difference in the messages can only come from the
  // way lines are cut.
  auto run = [&](bool noneBlank) {
    GatedSink sink;
    OutputPumpLimits limits;
    limits.backlogBytes = 1024;
    limits.maxJoinedBytes = 300;
    auto pump = OutputPump::Start(
        sink.Sink(), [](const protocol::LogEvent&) { return true; }, limits);
    const auto out = source("stdout", "exec-1");
    pump->Push(protocol::MakeEvent(protocol::NewSessionStateEvent("s1", "active", "x")));
    // EXPECT and not ASSERT, since a fatal assertion returns without a value and this lambda
    // returns one.
    EXPECT_TRUE(sink.WaitForCall());
    pump->PushLines(out, util::Join(lines, "\n"), lines.size(), noneBlank);
    sink.Open();
    pump->Finish();
    std::vector<std::string> messages;
    for (const auto& l : logs(sink.Events())) messages.push_back(l.message);
    return messages;
  };
  const auto looked = run(false);
  // These two bounds show that the run did join lines and did split them into several events.
  // Without them the final comparison could pass with no joining at all.
  EXPECT_GT(looked.size(), 2u);
  EXPECT_LT(looked.size(), lines.size());
  EXPECT_EQ(util::Join(looked, "\n"), util::Join(lines, "\n"));
  EXPECT_EQ(run(true), looked);
}

TEST(OutputPump, AFullPumpHoldsTheProducerAndLosesNothing) {
  GatedSink sink;
  OutputPumpLimits limits;
  // Each line is 227 or 228 bytes, so about eighteen of them reach the bound, far fewer than the
  // 100 the producer wants to push.
  limits.maxQueuedBytes = 4096;
  auto pump = OutputPump::Start(sink.Sink(), nullptr, limits);
  const auto out = source("stdout", "");
  pump->Push(protocol::MakeEvent(protocol::NewSessionStateEvent("s1", "active", "x")));
  ASSERT_TRUE(sink.WaitForCall());
  std::atomic<int> pushed{0};
  std::thread producer([&] {
    for (int i = 0; i < 100; ++i) {
      pump->PushLines(out, numbered(std::string(200, 'x'), i), 1);
      pushed.fetch_add(1);
    }
  });
  // The producer stops at the bound while the sink holds its first event.
  std::this_thread::sleep_for(50ms);
  // A slow machine can only make the count smaller, so the fixed pause cannot cause a false
  // failure.
  EXPECT_LT(pushed.load(), 100);
  sink.Open();
  // Joined before Finish, so all 100 lines have been queued by the time the pump is drained.
  producer.join();
  pump->Finish();
  auto got = logs(sink.Events());
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i].message, numbered(std::string(200, 'x'), i));
}

TEST(OutputPump, ASinkThatPushesIntoItsOwnPumpDoesNotWaitForItself) {
  std::shared_ptr<OutputPump> pump;
  std::atomic<int> seen{0};
  OutputPumpLimits limits;
  limits.maxQueuedBytes = 1;  // every push finds the pump full
  pump = OutputPump::Start(
      [&](const protocol::EventPtr& ev) {
        // Only the first call pushes again, which gives two deliveries in total. The push happens
        // on the delivery thread, the one that makes room; if it waited for room like a reader,
        // the test would hang.
        if (seen.fetch_add(1) == 0) pump->Push(ev);
      },
      nullptr, limits);
  pump->Push(protocol::MakeEvent(protocol::NewSessionStateEvent("s1", "active", "x")));
  pump->Finish();
  EXPECT_EQ(seen.load(), 2);
}

}  // namespace
}  // namespace quarvel::engine
