// The mirroring bridge over the fake adb, answering a second webrtcbin that plays the phone.
#include "webrtc/bridge.h"

#include <gtest/gtest.h>

#include "adb/adb_fixture_test.h"
#include "logx/logx.h"
#include "protocol/catalog_events.h"
#include "protocol/run_events.h"
#include "support/fake_clock.h"
#include "util/text.h"
#include "webrtc/gst_thread_check_test.h"
#include "webrtc/phone_peer_test.h"

namespace quarvel::webrtc {
namespace {

// What the bridge sent, one line per event: "state <running> <connected> <serial> <w>x<h> <msg>",
// "answer <serial> <type>" or "error <msg>".
class Events {
 public:
  // Builds the line before taking the lock, so readers are held up only while it is appended. An
  // answer's SDP is stored before its line, so a test that sees the "answer" line can already read
  // the SDP from Answer().
  void Add(const protocol::EventPtr& ev) {
    std::string line;
    if (auto* s = ev->Get<protocol::ADBWebRTCStateEvent>()) {
      line = fmt::format("state {} {} {} {}x{} {}", s->Running, s->Connected, s->Serial, s->Width,
                         s->Height, s->Message);
    } else if (auto* a = ev->Get<protocol::ADBWebRTCAnswerEvent>()) {
      line = fmt::format("answer {} {}", a->Serial, a->Type);
      // This lock ends with its branch, before mu_ is taken again below; std::mutex must not be
      // locked twice by one thread.
      std::lock_guard lock(mu_);
      answer_ = a->SDP;
    } else if (auto* e = ev->Get<protocol::ErrorEvent>()) {
      line = "error " + e->Message;
    } else {
      // Unexpected events leave a line too, so a test that compares the whole list notices them.
      line = "other " + ev->Type();
    }
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::string Answer() {
    std::lock_guard lock(mu_);
    return answer_;
  }
  // Searches all lines since the test began, so text already reported matches at once. It can't
  // tell a second occurrence from the first.
  bool WaitFor(const std::string& sub, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& l : lines_)
        if (util::Contains(l, sub)) return true;
      return false;
    });
  }
  // Index of the first line containing sub, or -1.
  int Index(const std::string& sub) {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < lines_.size(); ++i)
      if (util::Contains(lines_[i], sub)) return static_cast<int>(i);
    return -1;
  }

 private:
  // Guards lines_ and answer_: the bridge emits from its own threads while the test reads.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::string answer_;
};

class BridgeTest : public adb::FakeToolsTest {
 protected:
  void SetUp() override {
    adb::FakeToolsTest::SetUp();
    // This size shows up in the state lines and bounds the taps: 5000,5000 becomes 1079,2399.
    Set("FAKE_ADB_WM_SIZE", "Physical size: 1080x2400");
    threads_.SetUp();
  }
  void TearDown() override {
    // The bridge goes first, because its destructor joins its threads; after that nothing can emit
    // into events_ or call the fake tools being torn down.
    bridge_.reset();
    if (!IsSkipped()) threads_.TearDown();
    adb::FakeToolsTest::TearDown();
  }
  // Loopback only, so the candidates don't depend on the machine's network; the streaming test
  // looks for this address in the answer.
  BridgeOptions Options() {
    BridgeOptions o;
    o.LocalAddresses = {"127.0.0.1"};
    return o;
  }
  // The session id is fixed to "s1", which the gathering test expects in the log. The emit
  // callback captures the fixture, so the bridge must not outlive events_.
  adbWebRTCBridge& Bridge(BridgeOptions o) {
    bridge_ = std::make_unique<adbWebRTCBridge>([] { return std::string("s1"); },
                                                [this](protocol::EventPtr ev) { events_.Add(ev); },
                                                std::move(o));
    return *bridge_;
  }
  // Matches by substring: "shell input tap" counts every tap, "shell input tap 7 8" just that one.
  int Count(const std::string& sub) {
    int n = 0;
    for (const auto& c : Calls()) n += util::Contains(c, sub) ? 1 : 0;
    return n;
  }
  // Polls, for conditions such as adb call counts that signal nobody. The condition is tested
  // before the deadline, so it runs at least once even with a limit of zero.
  template <class Pred>
  bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
#if QUARVEL_HAVE_WEBRTC
  // Offer, answer and connection; the bridge then records.
  void Connect(adbWebRTCBridge& b, testing::PhonePeer& phone) {
    // A failed ASSERT here returns from this helper alone, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    std::string offer = phone.Offer();
    auto st = b.HandleOffer(util::Background(), "emulator-5554", "offer", offer, {});
    ASSERT_TRUE(st) << st.error().Message();
    // HandleOffer has emitted the answer by the time it returns, so it can be read without
    // waiting.
    ASSERT_TRUE(phone.SetAnswer(events_.Answer()));
    ASSERT_TRUE(events_.WaitFor("state true true emulator-5554 1080x2400 WebRTC 状态：connected"));
  }
#endif

  // Lets BridgeTest use a second fixture as a member, beside its own base class. TestBody is pure
  // virtual in GoogleTest and needs a body before an object can exist; the using lines make the
  // two hooks callable from outside.
  class Threads : public GstThreadCheckTest {
   public:
    void TestBody() override {}
    using GstThreadCheckTest::SetUp;
    using GstThreadCheckTest::TearDown;
  } threads_;
  Events events_;
  std::unique_ptr<adbWebRTCBridge> bridge_;
};

// Needs no WebRTC stack, because the peer factory is replaced by one that fails; that is why it
// stands outside the QUARVEL_HAVE_WEBRTC block.
TEST_F(BridgeTest, OfferChecksAndStopWithoutSession) {
  BridgeOptions o = Options();
  std::vector<std::string> madePeers;
  o.NewPeer = [&](PeerConfig cfg) -> util::Result<std::shared_ptr<Peer>> {
    madePeers.push_back(cfg.RelayOnly ? "relay" : "all");
    return util::Fail("no stack in this test");
  };
  auto& b = Bridge(o);
  auto empty = b.HandleOffer(util::Background(), "emulator-5554", "offer", "  \n", {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "缺少 WebRTC SDP offer");
  auto answer = b.HandleOffer(util::Background(), "emulator-5554", "answer", "v=0", {});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().Message(), "仅支持 WebRTC offer，收到 \"answer\"");
  // Reaching the factory's error shows that the type was accepted: case and surrounding spaces
  // don't matter, and an empty type counts as an offer.
  for (const char* type : {"Offer ", "", "OFFER"}) {
    auto st = b.HandleOffer(util::Background(), "emulator-5554", type, "v=0", {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "create peer connection failed: no stack in this test") << type;
  }
  // Three entries for five offers: the blank SDP and the "answer" type were refused before a peer
  // was requested.
  EXPECT_EQ(madePeers.size(), 3u);
  b.Stop("ADB WebRTC 调试已停止");
  // The full list is compared, so the failed offers emitted nothing themselves. Without a session
  // the serial is empty, hence the two spaces, and the size is 0x0.
  EXPECT_EQ(events_.Lines(),
            (std::vector<std::string>{"state false false  0x0 ADB WebRTC 调试已停止"}));
}

#if QUARVEL_HAVE_WEBRTC
TEST_F(BridgeTest, RelayOnlyOfferWithoutRelayCandidatesFails) {
  if (!WebRTCAvailable()) GTEST_SKIP() << WebRTCAvailable().error().Message();
  auto& b = Bridge(Options());
  testing::PhonePeer phone;
  std::string offer = phone.Offer();
  // A TURN server in the list puts the bridge in relay-only mode, while the phone's offer carries
  // no relay candidate. HandleOffer reports the mode and the counts, then fails.
  auto st = b.HandleOffer(util::Background(), "emulator-5554", "offer", offer,
                          {{{"turn:203.0.113.5:3478?transport=udp"}, "u", "p"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "TURN 未返回客户端 relay 候选，请检查手机到 TURN 的 3478/UDP、3478/TCP 与凭据");
  auto lines = events_.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "state true false emulator-5554 1080x2400 服务端 WebRTC 使用 relay-only 模式");
  EXPECT_TRUE(util::HasPrefix(lines[1],
                              "state true false emulator-5554 1080x2400 客户端 Offer 候选: host="))
      << lines[1];
  EXPECT_TRUE(util::Contains(lines[1], "relay=0")) << lines[1];
}

TEST_F(BridgeTest, AnswersStreamsAndRunsControlMessages) {
  if (!WebRTCAvailable()) GTEST_SKIP() << WebRTCAvailable().error().Message();
  Set("FAKE_ADB_SCREENRECORD", "fixture");  // ends after 30 pictures; restarted 300 ms later
  auto& b = Bridge(Options());
  testing::PhonePeer phone;
  ASSERT_NO_FATAL_FAILURE(Connect(b, phone));

  // The order of what HandleOffer itself reports.
  int offerCounts = events_.Index("客户端 Offer 候选: host=");
  int answerCounts = events_.Index("服务端 Answer 候选: host=");
  int answer = events_.Index("answer emulator-5554 answer");
  int established = events_.Index("WebRTC 会话已建立，等待连接后启动 H264 推流…");
  // Index returns -1 for a missing line, which would pass the "less than" checks; requiring 0 or
  // more here makes the whole chain prove that each line exists.
  EXPECT_GE(offerCounts, 0);
  EXPECT_LT(offerCounts, answerCounts);
  EXPECT_LT(answerCounts, answer);
  // Adjacent lines: nothing may be reported between the answer and this state.
  EXPECT_EQ(answer + 1, established);
  EXPECT_EQ(events_.Index("relay-only"), -1);
  EXPECT_TRUE(util::Contains(events_.Answer(), " 127.0.0.1 "));

  EXPECT_TRUE(phone.WaitFor([](auto& p) { return p.Packets() >= 20; })) << phone.Packets();
  // The recording that ended by itself is started again, without any event about it.
  EXPECT_TRUE(Eventually([&] { return Count("exec-out screenrecord") >= 2; }));
  // The pause between two recordings must not look like a stopped session to the phone.
  EXPECT_EQ(events_.Index("state false"), -1);
  // Still one after at least two recordings, so the warm-up is not repeated on a restart.
  EXPECT_EQ(Count("shell input keyevent KEYCODE_WAKEUP"), 1);  // the warm-up

  phone.Send(R"({"type":"tap","x":5000,"y":5000})");
  phone.Send(R"({"type":"tap","x":-1,"y":10})");
  phone.Send(R"({"type":"keyevent","keycode":"3;reboot"})");
  phone.Send(R"({"type":"scroll"})");
  phone.Send(R"({"type":"tap","x":1,"y":1})", 0, /*binary=*/true);
  // Sent last as a marker: commands run in order, so once this key reaches adb the earlier
  // messages are done and the tap counts below are final.
  phone.Send(R"({"type":"keyevent","keycode":"KEYCODE_BACK"})");
  EXPECT_TRUE(Eventually([&] { return Count("shell input keyevent KEYCODE_BACK") == 1; }));
  EXPECT_EQ(Count("shell input tap 1079 2399"), 1);
  EXPECT_EQ(Count("shell input tap"), 1);  // neither the negative nor the binary one
  EXPECT_EQ(Count("reboot"), 0);
  EXPECT_TRUE(events_.WaitFor("error adb tap 坐标必须为非负整数"));
  EXPECT_TRUE(events_.WaitFor("error adb keyevent keycode 无效：3;reboot"));
  EXPECT_TRUE(events_.WaitFor("error 暂不支持的 ADB 控制消息类型: scroll"));

  b.Stop("ADB WebRTC 调试已停止");
  EXPECT_TRUE(events_.WaitFor("state false false emulator-5554 1080x2400 ADB WebRTC 调试已停止"));
}

// The exact counts need a recording that doesn't end by itself, since the bridge would restart
// that one too. The spacing is measured on the fake clock.
TEST_F(BridgeTest, KeyframeRequestsRestartTheRecordingAtMostEvery800ms) {
  if (!WebRTCAvailable()) GTEST_SKIP() << WebRTCAvailable().error().Message();
  Set("FAKE_ADB_SCREENRECORD", "block");
  util::FakeClock clock;
  BridgeOptions o = Options();
  o.Clock = &clock;
  auto& b = Bridge(o);
  b.requestKeyframe();  // before any connection: ignored, and the spacing does not start
  testing::PhonePeer phone;
  ASSERT_NO_FATAL_FAILURE(Connect(b, phone));
  ASSERT_TRUE(Eventually([&] { return Count("exec-out screenrecord") == 1; }));

  // The fake clock hasn't moved since the request made before connecting. Had that one started the
  // spacing, this would come 0 ms after it and be ignored.
  b.requestKeyframe();
  ASSERT_TRUE(Eventually([&] { return Count("exec-out screenrecord") == 2; }));
  clock.Advance(std::chrono::milliseconds(500));
  b.requestKeyframe();  // 500 ms after the first: ignored
  clock.Advance(std::chrono::milliseconds(400));
  // Real time also passes, well over the 120 ms restart delay, so a request wrongly accepted at
  // 500 ms would show as a third recording.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(Count("exec-out screenrecord"), 2) << util::Join(Calls(), "\n");
  // Also proves that the ignored request didn't restart the spacing: counted from it, just 400 ms
  // would have passed, less than the required 800.
  b.requestKeyframe();  // 900 ms after the first
  EXPECT_TRUE(Eventually([&] { return Count("exec-out screenrecord") == 3; }));
}

TEST_F(BridgeTest, ASwipeHeldByTheDeviceHoldsUpNeitherVideoNorTheNextMessages) {
  if (!WebRTCAvailable()) GTEST_SKIP() << WebRTCAvailable().error().Message();
  Set("FAKE_ADB_SCREENRECORD", "fixture");
  // Holds each input call long enough for the swipe to be still running after the 1200 ms sleep
  // below.
  Set("FAKE_ADB_INPUT_DELAY", "2");
  auto& b = Bridge(Options());
  testing::PhonePeer phone;
  ASSERT_NO_FATAL_FAILURE(Connect(b, phone));
  ASSERT_TRUE(phone.WaitFor([](auto& p) { return p.Packets() >= 5; }));
  phone.Send(R"({"type":"swipe","startX":1,"startY":2,"endX":3,"endY":4,"durationMs":100})");
  phone.Send(R"({"type":"tap","x":7,"y":8})");
  ASSERT_TRUE(Eventually([&] { return Count("shell input swipe") == 1; }));
  const int before = phone.Packets();
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  // While the swipe runs: the video goes on and the tap waits its turn.
  EXPECT_GT(phone.Packets(), before + 5);
  EXPECT_EQ(Count("shell input tap"), 0);
  EXPECT_TRUE(Eventually([&] { return Count("shell input tap 7 8") == 1; }));
  // One snapshot for both searches, since the two iterators can be compared only within the same
  // vector. Both calls are known to be present by now.
  auto calls = Calls();
  auto swipe = std::find_if(calls.begin(), calls.end(),
                            [](auto& c) { return util::Contains(c, "input swipe"); });
  auto tap = std::find_if(calls.begin(), calls.end(),
                          [](auto& c) { return util::Contains(c, "input tap"); });
  EXPECT_LT(swipe, tap);

  // A flood behind a held swipe: the queue is bounded and its overflow answered; a stop drops
  // what waits and kills the swipe that runs.
  phone.Send(R"({"type":"swipe","startX":9,"startY":9,"endX":9,"endY":9})");
  // 40 taps for 32 waiting places: even with the swipe already running, at least 8 are refused.
  for (size_t i = 0; i < kControlQueueCapacity + 8; ++i)
    phone.Send(R"({"type":"tap","x":3,"y":3})");
  EXPECT_TRUE(events_.WaitFor(std::string("error ") + std::string(kControlQueueFullText)));
  // Stop must find the swipe running, not queued, to show that it ends a command in progress.
  ASSERT_TRUE(Eventually([&] { return Count("shell input swipe 9 9 9 9") == 1; }));
  auto started = std::chrono::steady_clock::now();
  b.Stop("ADB WebRTC 调试已停止");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
  // Gives a tap that wrongly survived the stop time to reach adb.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Count("shell input tap 3 3"), 0);
}

TEST_F(BridgeTest, ASecondOfferReplacesTheFirstAndItsLateEventsNeverStopIt) {
  if (!WebRTCAvailable()) GTEST_SKIP() << WebRTCAvailable().error().Message();
  Set("FAKE_ADB_SCREENRECORD", "fixture");
  auto& b = Bridge(Options());
  testing::PhonePeer first;
  ASSERT_NO_FATAL_FAILURE(Connect(b, first));
  // Marks where the second offer's events begin, so the search below leaves out the first
  // session's own lines.
  const size_t afterFirst = events_.Lines().size();
  testing::PhonePeer second;
  std::string offer = second.Offer();
  ASSERT_TRUE(b.HandleOffer(util::Background(), "emulator-5554", "offer", offer, {}));
  ASSERT_TRUE(second.SetAnswer(events_.Answer()));
  // Asks the phone itself: the first session's "connected" line is still in events_ and would
  // satisfy WaitFor at once.
  ASSERT_TRUE(second.WaitFor([](auto& p) { return p.Connected() && p.Packets() >= 10; }));
  // No stop message of its own for the replaced session.
  auto lines = events_.Lines();
  for (size_t i = afterFirst; i < lines.size(); ++i)
    EXPECT_FALSE(util::Contains(lines[i], "调试已停止")) << lines[i];
  // The session that replaced it still runs: its video keeps coming.
  const int n = second.Packets();
  const int records = Count("exec-out screenrecord");
  // A fixture recording ends after 30 pictures and restarts 300 ms later, so a live session adds
  // both packets and a new recording within this second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_GT(Count("exec-out screenrecord"), records);
  EXPECT_GT(second.Packets(), n) << Count("exec-out screenrecord") << " " << records;
  b.Stop("ADB WebRTC 调试已停止");
  EXPECT_TRUE(events_.WaitFor("state false false emulator-5554 1080x2400 ADB WebRTC 调试已停止"));
}

TEST_F(BridgeTest, AShortGatheringLimitStillAnswers) {
  if (!WebRTCAvailable()) GTEST_SKIP() << WebRTCAvailable().error().Message();
  std::vector<std::string> logs;
  std::mutex logMu;
  // The sink takes a lock because the bridge may log from its own threads.
  logx::SetOutput([&](std::string_view e) {
    std::lock_guard lock(logMu);
    logs.emplace_back(e);
  });
  BridgeOptions o = Options();
  // With no time to gather, the bridge must answer with the candidates it has and log a warning
  // instead of failing.
  o.Timings.GatherTimeout = std::chrono::milliseconds(0);
  auto& b = Bridge(o);
  testing::PhonePeer phone;
  std::string offer = phone.Offer();
  auto st = b.HandleOffer(util::Background(), "emulator-5554", "offer", offer, {});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_GE(events_.Index("answer emulator-5554 answer"), 0);
  b.Stop("");
  // The sink refers to logs and logMu, which end with this test, so it is removed before they go.
  logx::SetOutput(nullptr);
  std::lock_guard lock(logMu);
  bool warned = false;
  for (const auto& l : logs)
    warned = warned || util::Contains(l,
                                      "[WARN][ws] adb webrtc answer gathering timed out; sending "
                                      "partial candidates: sessionID=s1 serial=emulator-5554");
  EXPECT_TRUE(warned);
}

#endif

}  // namespace
}  // namespace quarvel::webrtc
