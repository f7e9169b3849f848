/*
 * Stands in for real devices by answering from a small script held under one mutex. The setters
 * change what later operations return, while the operations add their line to a shared log that
 * tests read back or block on. Bridges made here hold a reference to the fake and write to the
 * same log under the same mutex, so the fake must outlive them. They send their events only after
 * letting go of that mutex.
 */
#pragma once
// A scripted Android service for the dispatcher's tests: devices and AVDs from its fields, a
// fixed PNG for every screenshot, and every call recorded as one line ("tap s 1 2",
// "bridge stop <msg>", …). Keycodes go through the driver's own check.

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "adb/driver.h"
#include "gateway/android_service.h"
#include "protocol/catalog_events.h"
#include "util/text.h"

namespace quarvel::testing {

using gateway::AndroidService;
using gateway::MirroringBridge;

class FakeAndroid final : public AndroidService {
 public:
  // The fake's screenshot: a PNG signature and header of 1080 x 2400.
  static std::string PNG() {
    // The explicit length keeps the embedded NULs; without it the string would end after the 8
    // signature bytes. Signature 8, chunk length and type 8, width and height 8 make 24. Width
    // 0x0438 is 1080, height 0x0960 is 2400.
    std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\x04\x38\0\0\x09\x60", 24);
    return png + "pixel";
  }

  void SetDevices(std::vector<std::string> online) {
    std::lock_guard lock(mu_);
    online_ = std::move(online);
  }
  // Screenshots fail with this text from now on (empty: they succeed again).
  void FailCaptures(std::string text) {
    std::lock_guard lock(mu_);
    captureFailure_ = std::move(text);
  }
  // Applies to taps, swipes and keys alike, since all three end in input(); an empty text lets
  // them succeed again.
  void FailInput(std::string text) {
    std::lock_guard lock(mu_);
    inputFailure_ = std::move(text);
  }
  // Read at each offer, so it also affects bridges that already exist.
  void FailOffers(std::string text) {
    std::lock_guard lock(mu_);
    offerFailure_ = std::move(text);
  }
  // Resolving that requested serial waits, whatever its context, until Release.
  void HoldResolve(std::string serial) {
    // Compared with the trimmed request, so a serial with blanks around it would never match. One
    // serial is held at a time.
    std::lock_guard lock(mu_);
    held_ = std::move(serial);
  }
  // Cancelling a held call does not end it, so a test must release it before waiting for the task
  // that made it.
  void Release() {
    std::lock_guard lock(mu_);
    held_.clear();
    cv_.notify_all();
  }

  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int Count(const std::string& prefix) {
    int n = 0;
    // Calls() takes mu_ itself, so this must not run with the lock held. The match is on plain
    // text: "tap s 1" also counts "tap s 12 5".
    for (const auto& c : Calls()) n += c.starts_with(prefix) ? 1 : 0;
    return n;
  }
  // Waits (10 s at most) until a call starting with prefix has been made count times.
  bool WaitFor(const std::string& prefix, int count = 1) {
    std::unique_lock lock(mu_);
    // Counts from the start of the log, so calls made before the wait count too: to await a second
    // capture, pass 2, not 1.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      int n = 0;
      for (const auto& c : calls_) n += c.starts_with(prefix) ? 1 : 0;
      return n >= count;
    });
  }

  util::Result<std::string> ResolveSerial(util::ContextPtr, std::string_view requested) override {
    std::unique_lock lock(mu_);
    std::string serial(util::TrimSpace(requested));
    // Logged before any hold, so a test can wait for this line and know the call has arrived.
    calls_.push_back("resolve " + serial);
    cv_.notify_all();
    if (!serial.empty()) {
      // The wait gives up mu_, so other calls and Release get through meanwhile.
      cv_.wait(lock, [&] { return held_.empty() || held_ != serial; });
      // A named serial is returned even when it is not among the online devices; the list decides
      // only blank requests.
      return serial;
    }
    if (online_.size() == 1) return online_[0];
    if (online_.size() > 1) return util::Fail("检测到多个 ADB 设备，请先选择具体序列号");
    return util::Fail("未发现可用的 ADB 设备或模拟器");
  }
  util::Result<adb::Frame> CaptureFrame(util::ContextPtr ctx, std::string_view serial) override {
    std::lock_guard lock(mu_);
    calls_.push_back("capture " + std::string(serial));
    cv_.notify_all();
    // Cancellation comes before the scripted failure, so a cancelled capture reports the killed
    // tool even when a failure text is set.
    if (ctx->Done()) return util::Fail("adb screencap failed: signal: killed");
    if (!captureFailure_.empty()) return util::Fail(captureFailure_);
    return adb::Frame{std::string(serial), "png", PNG(), 1080, 2400, {}};
  }
  util::Status Tap(util::ContextPtr, std::string_view serial, int x, int y) override {
    return input(fmt::format("tap {} {} {}", serial, x, y));
  }
  util::Status Swipe(util::ContextPtr, std::string_view serial, int startX, int startY, int endX,
                     int endY, int durationMS) override {
    return input(
        fmt::format("swipe {} {} {} {} {} {}", serial, startX, startY, endX, endY, durationMS));
  }
  util::Status Keyevent(util::ContextPtr, std::string_view serial,
                        std::string_view keycode) override {
    // A refused keycode returns here and leaves no line in the log. An accepted one is logged as
    // the check returned it.
    auto key = adb::checkKeycode(keycode);
    if (!key) return util::Fail(key.error());
    return input(fmt::format("keyevent {} {}", serial, *key));
  }
  adb::Status DetectStatus(util::ContextPtr) override {
    std::lock_guard lock(mu_);
    calls_.push_back("detect");
    adb::Status st;
    st.ADBAvailable = true;
    st.EmulatorAvailable = true;
    for (const auto& s : online_) st.Devices.push_back({s, "device", "Pixel", "sdk", "emu", "1"});
    // With two devices online this stays unset, while the suggested action is still "debug".
    if (online_.size() == 1) st.PreferredSerial = online_[0];
    st.AvailableAVDs = {"pixel"};
    st.PreferredAVD = "pixel";
    st.SuggestedAction = online_.empty() ? "start" : "debug";
    st.Message = "  检测完成  ";
    return st;
  }
  util::Status StartEmulator(std::string_view avd) override {
    std::lock_guard lock(mu_);
    calls_.push_back("emulator " + std::string(avd));
    // A blank name is accepted, and so is the one AVD that DetectStatus lists; a refused name has
    // already been logged.
    if (!avd.empty() && avd != "pixel") return util::Fail("未找到 AVD: " + std::string(avd));
    return {};
  }

  class Bridge final : public MirroringBridge {
   public:
    Bridge(FakeAndroid& f, std::function<std::string()> sessionID,
           std::function<void(const protocol::EventPtr&)> emit)
        : f_(f), sessionID_(std::move(sessionID)), emit_(std::move(emit)) {}
    util::Status HandleOffer(util::ContextPtr, std::string_view serial, std::string_view sdpType,
                             std::string_view sdp,
                             const std::vector<protocol::WebRTCIceServer>& iceServers) override {
      std::string failure;
      {
        std::lock_guard lock(f_.mu_);
        f_.calls_.push_back(fmt::format("bridge offer {} {} {} {}", serial, sdpType, sdp.size(),
                                        iceServers.size()));
        f_.cv_.notify_all();
        // Copied under the lock because the checks and the emit below run without it; an emit that
        // came back into the fake would otherwise deadlock.
        failure = f_.offerFailure_;
      }
      if (util::TrimSpace(sdp).empty()) return util::Fail("缺少 WebRTC SDP offer");
      if (!failure.empty()) return util::Fail(failure);
      emit_(protocol::MakeEvent(
          protocol::NewADBWebRTCAnswerEvent(sessionID_(), std::string(serial), "answer", "v=0")));
      return {};
    }
    void Stop(std::string_view message) override {
      {
        std::lock_guard lock(f_.mu_);
        f_.calls_.push_back("bridge stop " + std::string(message));
        f_.cv_.notify_all();
      }
      // A silent stop is logged all the same, so counting "bridge stop" includes it.
      if (util::TrimSpace(message).empty()) return;
      emit_(protocol::MakeEvent(protocol::NewADBWebRTCStateEvent(sessionID_(), false, false, "", 0,
                                                                 0, std::string(message))));
    }

   private:
    FakeAndroid& f_;
    std::function<std::string()> sessionID_;
    std::function<void(const protocol::EventPtr&)> emit_;
  };
  std::unique_ptr<MirroringBridge> NewBridge(
      std::function<std::string()> sessionID,
      std::function<void(const protocol::EventPtr&)> emit) override {
    return std::make_unique<Bridge>(*this, std::move(sessionID), std::move(emit));
  }

 private:
  util::Status input(std::string line) {
    std::lock_guard lock(mu_);
    // Logged before the failure check, so failed inputs count as calls too.
    calls_.push_back(line);
    cv_.notify_all();
    if (!inputFailure_.empty()) return util::Fail(inputFailure_);
    return {};
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // One device by default, so a blank request resolves without any setup.
  std::vector<std::string> online_{"emulator-5554"};
  std::string captureFailure_, inputFailure_, offerFailure_, held_;
  std::vector<std::string> calls_;
};

}  // namespace quarvel::testing
