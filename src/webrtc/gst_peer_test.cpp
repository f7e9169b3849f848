// The WebRTC stack against a second webrtcbin playing the phone, on loopback.
#include <gtest/gtest.h>

#include "logx/logx.h"
#include "util/text.h"
#include "webrtc/executor.h"
#include "webrtc/gst_thread_check_test.h"
#include "webrtc/peer.h"
#include "webrtc/phone_peer_test.h"
#include "webrtc/sdp_text.h"

#if QUARVEL_HAVE_WEBRTC
namespace quarvel::webrtc {
namespace {

// Collects what the peer's handlers report on the executor thread for the test thread to wait on.
// mu guards the data, and events keeps the whole history, so waiting for something that already
// happened returns at once.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  std::vector<LocalCandidate> candidates;
  int keyframes = 0;

  void Add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
    cv.notify_all();
  }
  bool WaitFor(const std::string& e, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit,
                       [&] { return std::find(events.begin(), events.end(), e) != events.end(); });
  }
  bool WaitKeyframes(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return keyframes >= n; });
  }
};

// The handlers hold references, so rec and exec have to outlive the peer's last callback; the
// tests close the peer before either goes out of scope. Handlers run on exec's thread, and
// restricting the peer to loopback makes the candidates predictable.
PeerConfig configFor(Recorder& rec, SerialExecutor& exec) {
  PeerConfig cfg;
  cfg.LocalAddresses = {"127.0.0.1"};
  cfg.Post = [&exec](std::function<void()> fn) { exec.Post(std::move(fn)); };
  cfg.Handlers.OnMessage = [&rec](const std::string& label, bool binary, std::string data) {
    rec.Add(fmt::format("msg {} {} {}", label, binary ? "binary" : "text", data));
  };
  cfg.Handlers.OnConnectionState = [&rec](const std::string& s) { rec.Add("pc " + s); };
  cfg.Handlers.OnICEConnectionState = [&rec](const std::string& s) { rec.Add("ice " + s); };
  cfg.Handlers.OnGatheringState = [&rec](const std::string& s) { rec.Add("gather " + s); };
  cfg.Handlers.OnLocalCandidate = [&rec](std::optional<LocalCandidate> c) {
    std::lock_guard lock(rec.mu);
    // The nullopt that marks the end of gathering is not recorded.
    if (c) rec.candidates.push_back(*c);
  };
  cfg.Handlers.OnKeyframeRequest = [&rec] {
    std::lock_guard lock(rec.mu);
    ++rec.keyframes;
    rec.cv.notify_all();
  };
  return cfg;
}

const H264TrackParams kTrack{
    "adb-video", "quarvel-adb", 90000,
    "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"};

class GstPeerTest : public GstThreadCheckTest {};

// Walks through a whole session in the order the peer needs: track, offer, answer, local
// description, gathering, then samples and messages. The phone offers two channels, of which only
// adb-control is to be heard.
TEST_F(GstPeerTest, AnswersTheOfferSendsH264AndReadsTheControlChannel) {
  Recorder rec;
  SerialExecutor exec("webrtc-test");
  testing::PhonePeer phone({"adb-control", "other"});
  std::string offer = phone.Offer();
  ASSERT_TRUE(util::Contains(offer, "a=recvonly")) << offer;
  auto pt = offerH264PayloadType(offer);
  ASSERT_TRUE(pt) << pt.error().Message() << "\n" << offer;
  EXPECT_EQ(*pt, 102);

  auto peer = NewGstPeer(configFor(rec, exec));
  ASSERT_TRUE(peer) << peer.error().Message();
  // The payload number comes from the offer, where it is 102, and has to come back in the answer's
  // rtpmap line.
  ASSERT_TRUE((*peer)->AddH264Track(kTrack, *pt));
  ASSERT_TRUE((*peer)->SetRemoteOffer(offer));
  auto answer = (*peer)->CreateAnswer();
  ASSERT_TRUE(answer) << answer.error().Message();
  ASSERT_TRUE((*peer)->SetLocalDescription(*answer));
  EXPECT_EQ((*peer)->WaitGathering(util::Background(), std::chrono::seconds(12)),
            GatherResult::kComplete);
  auto local = (*peer)->LocalDescription();
  ASSERT_TRUE(local);
  EXPECT_EQ(local->Type, "answer");
  // The answer carries the gathered loopback candidates, the offer's payload type, the track's
  // format parameters and the feedback the phone asked for.
  EXPECT_GT(summarizeSDPCandidates(local->SDP).Host, 0) << local->SDP;
  EXPECT_TRUE(util::Contains(local->SDP, " 127.0.0.1 ")) << local->SDP;
  EXPECT_TRUE(util::Contains(local->SDP, "a=sendonly")) << local->SDP;
  EXPECT_TRUE(util::Contains(local->SDP, "a=rtpmap:102 H264/90000")) << local->SDP;
  EXPECT_TRUE(util::Contains(local->SDP, "packetization-mode=1")) << local->SDP;
  EXPECT_TRUE(util::Contains(local->SDP, "profile-level-id=42e01f")) << local->SDP;
  EXPECT_TRUE(util::Contains(local->SDP, "a=rtcp-fb:102 nack pli")) << local->SDP;
  ASSERT_TRUE(phone.SetAnswer(local->SDP));

  ASSERT_TRUE(rec.WaitFor("pc connected"));
  EXPECT_TRUE(rec.WaitFor("gather complete"));
  auto samples = testing::FixturePictures(std::string(QUARVEL_ADB_FAKES) + "/android/screen.h264");
  ASSERT_GE(samples.size(), 30u);
  // The pictures are sent up to three times over until 20 packets have arrived. They go out about
  // every 5 ms rather than every 33, as the sample duration does not hold back the push; 30
  // pictures take at least 150 ms.
  for (int round = 0; round < 3 && phone.Packets() < 20; ++round) {
    for (const auto& s : samples) {
      ASSERT_TRUE((*peer)->WriteSample(s, std::chrono::milliseconds(33)));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  EXPECT_TRUE(phone.WaitFor([](auto& p) { return p.Packets() >= 20; })) << phone.Packets();

  phone.Send(R"({"type":"tap","x":1,"y":2})");
  phone.Send("ignored", 1);  // another label: never read
  phone.Send("bin", 0, true);
  EXPECT_TRUE(rec.WaitFor(R"(msg adb-control text {"type":"tap","x":1,"y":2})"));
  EXPECT_TRUE(rec.WaitFor("msg adb-control binary bin"));

  // The request travels back over RTCP, becomes an upstream event in the pipeline and reaches the
  // recorder through the peer's pad probe.
  ASSERT_TRUE(phone.RequestKeyframe());
  EXPECT_TRUE(rec.WaitKeyframes(1));

  (*peer)->Close();
  // Closing comes first so that the peer stops posting, then Shutdown joins the worker; after that
  // the recorder no longer changes.
  exec.Shutdown();
  std::lock_guard lock(rec.mu);
  for (const auto& e : rec.events) EXPECT_FALSE(util::Contains(e, "ignored")) << e;
  ASSERT_FALSE(rec.candidates.empty());
  EXPECT_EQ(rec.candidates[0].Type, "host");
  EXPECT_EQ(rec.candidates[0].Address, "127.0.0.1");
}

// Only relay candidates are allowed and the one TURN server does not answer, so the description
// must hold none of any kind, host ones included.
TEST_F(GstPeerTest, RelayOnlyWithAnUnreachableTURNServerGathersNoCandidate) {
  Recorder rec;
  SerialExecutor exec("webrtc-test");
  testing::PhonePeer phone;
  std::string offer = phone.Offer();
  auto cfg = configFor(rec, exec);
  cfg.RelayOnly = true;
  // A TURN server on a loopback port nobody listens on; credentials with characters that must
  // be percent-encoded.
  cfg.Servers = {{{"turn:127.0.0.1:9?transport=udp"}, "us:er", "p@ss/w"},
                 {{"stun:127.0.0.1:9", "stun:127.0.0.1:10"}, "", ""}};
  std::vector<std::string> logs;
  std::mutex logMu;
  // Log lines can come from other threads, hence the mutex. The output is reset below before logs
  // goes out of scope, since the sink refers to it.
  logx::SetOutput([&](std::string_view e) {
    std::lock_guard lock(logMu);
    logs.emplace_back(e);
  });
  auto peer = NewGstPeer(cfg);
  ASSERT_TRUE(peer) << peer.error().Message();
  ASSERT_TRUE((*peer)->AddH264Track(kTrack, 102));
  ASSERT_TRUE((*peer)->SetRemoteOffer(offer));
  auto answer = (*peer)->CreateAnswer();
  ASSERT_TRUE(answer);
  ASSERT_TRUE((*peer)->SetLocalDescription(*answer));
  (*peer)->WaitGathering(util::Background(), std::chrono::seconds(12));
  auto local = (*peer)->LocalDescription();
  ASSERT_TRUE(local);
  auto counts = summarizeSDPCandidates(local->SDP);
  EXPECT_EQ(counts.Host + counts.Srflx + counts.Relay, 0) << local->SDP;
  (*peer)->Close();
  exec.Shutdown();
  logx::SetOutput(nullptr);
  std::lock_guard lock(logMu);
  bool ignoredStun = false;
  for (const auto& l : logs) {
    // The first check shows that webrtcbin took the TURN URL with its encoded credentials, the
    // second that the password is not logged.
    EXPECT_FALSE(util::Contains(l, "TURN server not taken")) << l;
    EXPECT_FALSE(util::Contains(l, "p@ss")) << l;
    // Two STUN servers were given and only the first is used, so the second has to be named in a
    // warning.
    ignoredStun = ignoredStun || util::Contains(l, "ignoring stun:127.0.0.1:10");
  }
  EXPECT_TRUE(ignoredStun);
}

TEST_F(GstPeerTest, GatheringWaitEndsWithTheContextOrTheLimit) {
  Recorder rec;
  SerialExecutor exec("webrtc-test");
  auto peer = NewGstPeer(configFor(rec, exec));
  ASSERT_TRUE(peer);
  // Nothing is negotiated, so gathering never completes.
  EXPECT_EQ((*peer)->WaitGathering(util::Background(), std::chrono::milliseconds(50)),
            GatherResult::kTimedOut);
  // The cancel comes after about 20 ms against a limit of 10 s, so ending as cancelled shows that
  // the context woke the wait.
  auto [ctx, cancel] = util::WithCancel(util::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c();
  });
  EXPECT_EQ((*peer)->WaitGathering(ctx, std::chrono::seconds(10)), GatherResult::kCancelled);
  t.join();
  (*peer)->Close();
}

}  // namespace
}  // namespace quarvel::webrtc
#endif
