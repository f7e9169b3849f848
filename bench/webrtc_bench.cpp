// WebRTC mirroring's send path: a picture handed to the peer (appsrc -> rtph264pay -> webrtcbin)
// until its last RTP packet reaches a second webrtcbin on loopback, as p50/p99 in ms; and the
// CPU time of both ends per second of 30 fps video (the whole process: sender and receiver).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "webrtc/executor.h"
#include "webrtc/peer.h"

#if QUARVEL_HAVE_WEBRTC
#include "webrtc/phone_peer_test.h"

namespace {

using namespace quarvel;

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Link {
  webrtc::SerialExecutor exec{"webrtc-bench"};
  // Made once GStreamer is known to be there (WebRTCAvailable initialises it).
  std::optional<webrtc::testing::PhonePeer> phone;
  std::shared_ptr<webrtc::Peer> peer;
  std::mutex mu;
  std::condition_variable cv;
  int pictures = 0;
  std::atomic<bool> connected{false};

  std::vector<std::string> samples = webrtc::testing::FixturePictures(QUARVEL_H264_FIXTURE);

  // False (and the benchmark skipped with the reason) when the link cannot be set up.
  bool Connect(benchmark::State& state) {
    if (auto st = webrtc::WebRTCAvailable(); !st) {
      state.SkipWithError(st.error().Message().c_str());
      return false;
    }
    phone.emplace();
    if (samples.empty() || !Start()) {
      state.SkipWithError("the loopback WebRTC link did not connect");
      return false;
    }
    return true;
  }

  bool Start() {
    phone->OnPacket = [this](bool marker) {
      if (!marker) return;
      std::lock_guard lock(mu);
      ++pictures;
      cv.notify_all();
    };
    webrtc::PeerConfig cfg;
    cfg.LocalAddresses = {"127.0.0.1"};
    cfg.Post = [this](std::function<void()> fn) { exec.Post(std::move(fn)); };
    cfg.Handlers.OnConnectionState = [this](const std::string& s) {
      if (s == "connected") connected = true;
    };
    auto p = webrtc::NewGstPeer(cfg);
    if (!p) return false;
    peer = *p;
    std::string offer = phone->Offer();
    webrtc::H264TrackParams track{
        "adb-video", "quarvel-adb", 90000,
        "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"};
    if (!peer->AddH264Track(track, 102) || !peer->SetRemoteOffer(offer)) return false;
    auto answer = peer->CreateAnswer();
    if (!answer || !peer->SetLocalDescription(*answer)) return false;
    peer->WaitGathering(util::Background(), std::chrono::seconds(12));
    auto local = peer->LocalDescription();
    if (!local || !phone->SetAnswer(local->SDP)) return false;
    for (int i = 0; i < 1000 && !connected; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The receiver links its output when the first packet arrives, which may be lost: warm up
    // until pictures come through.
    for (int i = 0; i < 200 && connected; ++i) {
      (void)peer->WriteSample(samples[0], std::chrono::milliseconds(33));
      std::unique_lock lock(mu);
      if (cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return pictures >= 5; }))
        return true;
    }
    return false;
  }
  ~Link() {
    if (peer) peer->Close();
    exec.Shutdown();
  }
};

void BM_WebRTCSampleToRTP(benchmark::State& state) {
  Link link;
  if (!link.Connect(state)) return;
  const auto& samples = link.samples;
  std::vector<double> ms;
  size_t i = 0;
  for (auto _ : state) {
    int before;
    {
      std::lock_guard lock(link.mu);
      before = link.pictures;
    }
    auto t0 = std::chrono::steady_clock::now();
    (void)link.peer->WriteSample(samples[i++ % samples.size()], std::chrono::milliseconds(33));
    std::unique_lock lock(link.mu);
    if (!link.cv.wait_for(lock, std::chrono::seconds(2), [&] { return link.pictures > before; })) {
      state.SkipWithError("a picture did not arrive");
      break;
    }
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}
BENCHMARK(BM_WebRTCSampleToRTP)->Iterations(600)->UseRealTime();

void BM_WebRTCCPUPer30fpsSecond(benchmark::State& state) {
  Link link;
  if (!link.Connect(state)) return;
  const auto& samples = link.samples;
  double cpu = 0;
  for (auto _ : state) {
    const double c0 = cpuSeconds();
    auto next = std::chrono::steady_clock::now();
    for (int f = 0; f < 30; ++f) {
      (void)link.peer->WriteSample(samples[f % samples.size()], std::chrono::milliseconds(33));
      next += std::chrono::microseconds(33333);
      std::this_thread::sleep_until(next);
    }
    cpu += cpuSeconds() - c0;
  }
  state.counters["cpu_ms_per_s"] = cpu * 1000 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_WebRTCCPUPer30fpsSecond)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
#endif

BENCHMARK_MAIN();
