/*
 * Serves a connection's Android requests: a stream of screenshots, device lists, emulator start,
 * touch and key input, and WebRTC mirroring. Starting the screenshot stream stops the mirroring
 * bridge, and an offer for the bridge stops the stream. The frame loop runs as a task of its own;
 * it shares the cancel function, the active serial and a stream number with the request methods
 * under adbMu_. The number lets a loop see whether it is still the current one. At the end both
 * kinds of picture are stopped before the tasks are joined, since the loop uses this object.
 */
#include "gateway/android_actions.h"

#include <algorithm>
#include <climits>
#include <system_error>
#include <utility>
#include <vector>

#include "logx/logx.h"
#include "protocol/catalog_events.h"
#include "util/base64.h"
#include "util/quote.h"
#include "util/text.h"

namespace quarvel::gateway {

namespace {

const std::string kAndroidUnavailable =
    "Android device control and screen mirroring are not available in this build";

// Applies when the request gives no positive interval.
constexpr std::chrono::milliseconds kDefaultFrameInterval{700};
// Lower bound, so a very small requested interval can't make the loop capture almost without
// pause.
constexpr std::chrono::milliseconds kMinFrameInterval{250};
constexpr std::chrono::milliseconds kMaxFrameInterval{std::chrono::hours(24)};

// A coordinate or duration of the request as the driver takes it; the checks have made it
// non-negative, and a larger value than the driver's type holds stays at its largest.
int driverInt(int64_t v) {
  return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX));
}

}  // namespace

AndroidActions::AndroidActions(ActionContext& ctx, std::shared_ptr<AndroidService> service,
                               std::function<std::string()> selectedSessionID)
    : ctx_(ctx),
      service_(std::move(service)),
      selectedSessionID_(std::move(selectedSessionID)),
      emit_(ctx.Emitter()) {
  // The bridge is created only with a service, so methods that have passed the service check use
  // it without testing for null.
  if (service_) adbRTC_ = service_->NewBridge(selectedSessionID_, emit_);
}

AndroidActions::~AndroidActions() {
  // Has no further effect if the connection's end was already handled, as ended_ is then set.
  ConnectionEnded();
}

// Worked values: 0 or -5 gives 700 ms, 100 is raised to 250 ms, and 100000000 is cut to 24 hours,
// which is 86400000 ms.
std::chrono::milliseconds AndroidActions::streamInterval(int64_t requestedMS) {
  std::chrono::milliseconds interval = kDefaultFrameInterval;
  if (requestedMS > 0) {
    interval = requestedMS >= kMaxFrameInterval.count() ? kMaxFrameInterval
                                                        : std::chrono::milliseconds(requestedMS);
  }
  return std::max(interval, kMinFrameInterval);
}

// True means the error has already been sent and the caller just returns.
bool AndroidActions::unavailable() {
  if (service_) return false;
  ctx_.EmitSelectedError(kAndroidUnavailable);
  return true;
}

// ---- The screenshot stream

void AndroidActions::StreamStart(const protocol::ADBStreamStartRequestEvent& req) {
  if (unavailable()) return;
  adbRTC_->Stop("");
  startADBStream(req.Serial, streamInterval(req.IntervalMS));
}

void AndroidActions::StreamStop() {
  // The stopped state is sent even if no stream was running or no service exists, so the client
  // gets an answer to its request.
  stopADBStream("ADB 画面预览已停止");
  if (adbRTC_) adbRTC_->Stop("");
}

void AndroidActions::startADBStream(const std::string& serial, std::chrono::milliseconds interval) {
  // Cancels the previous stream without an event, as the new one will report its own state.
  stopADBStream("");
  auto [streamCtx, cancel] = util::WithCancel(ctx_.Context());
  uint64_t stream = 0;
  {
    std::lock_guard lock(adbMu_);
    adbCancel_ = cancel;
    // The new number is set in the same locked step as the new cancel function. An older loop that
    // is still finishing then no longer matches and can't cancel this stream.
    stream = ++adbStream_;
  }
  // The stream keeps the session selected now for all its events.
  const std::string sessionID = selectedSessionID_();
  try {
    // streamCtx is captured by an initialiser because C++17 does not let a lambda capture a
    // structured binding directly.
    tasks_.Spawn({"ws", "adb frame loop panic recovered"},
                 [this, streamCtx = streamCtx, stream, sessionID, serial, interval] {
                   runADBFrameLoop(streamCtx, stream, sessionID, serial, interval);
                 });
  } catch (const std::system_error& e) {
    // The task could not be started, so the cancel function registered above is taken back, unless
    // another stream has replaced it.
    stopOwnStream(stream);
    ctx_.EmitSelectedError(std::string("start adb stream failed: ") + e.what());
  }
}

void AndroidActions::runADBFrameLoop(const util::ContextPtr& streamCtx, uint64_t stream,
                                     const std::string& sessionID,
                                     const std::string& requestedSerial,
                                     std::chrono::milliseconds frameInterval) {
  const int64_t intervalMS = frameInterval.count();
  auto serial = service_->ResolveSerial(streamCtx, requestedSerial);
  if (!serial) {
    emit(protocol::MakeEvent(protocol::NewADBStreamStateEvent(
        sessionID, false, requestedSerial, 0, 0, intervalMS, serial.error().Message())));
    return;
  }
  {
    std::lock_guard lock(adbMu_);
    // Resolving the serial may take time. A newer start changes the number, while a plain stop
    // only clears the cancel function, so both are tested; otherwise a finished stream could set
    // the active serial again.
    if (adbStream_ != stream || !adbCancel_) return;  // replaced or stopped meanwhile
    adbActiveSerial_ = *serial;
  }
  for (int64_t seq = 0;;) {
    auto frame = service_->CaptureFrame(streamCtx, *serial);
    if (!frame) {
      // A capture that fails because the stream was cancelled is not reported as a device error.
      if (streamCtx->Done()) return;
      emit(protocol::MakeEvent(protocol::NewADBStreamStateEvent(
          sessionID, false, *serial, 0, 0, intervalMS, frame.error().Message())));
      // Clears the shared state so that input without a serial no longer goes to this device; a
      // newer stream is left untouched.
      stopOwnStream(stream);
      return;
    }
    // The counter is raised before use, so the first frame has number 1.
    emit(protocol::MakeEvent(protocol::NewADBFrameEvent(sessionID, frame->Serial, "png",
                                                        util::Base64Encode(frame->Data),
                                                        frame->Width, frame->Height, ++seq)));
    // Sent after every frame, so a changed picture size reaches the client with the next one.
    emit(protocol::MakeEvent(protocol::NewADBStreamStateEvent(sessionID, true, frame->Serial,
                                                              frame->Width, frame->Height,
                                                              intervalMS, "ADB 画面预览中")));
    // The wait starts after capture and sending, so with 700 ms and a capture of 300 ms a frame
    // comes about once a second. Cancelling ends the wait early.
    if (streamCtx->WaitFor(frameInterval)) return;
  }
}

void AndroidActions::stopADBStream(std::string_view message) {
  std::function<void()> cancel;
  std::string serial;
  {
    std::lock_guard lock(adbMu_);
    // Taking the function out under the lock means that of two concurrent stops only one gets to
    // call it.
    cancel = std::exchange(adbCancel_, nullptr);
    serial = std::exchange(adbActiveSerial_, "");
  }
  // Called after the lock is released, so whatever the cancellation sets off may take adbMu_
  // itself.
  if (cancel) cancel();
  if (util::TrimSpace(message).empty()) return;
  // Uses the session selected at the time of the stop, which can differ from the one the stream
  // began with.
  emit(protocol::MakeEvent(protocol::NewADBStreamStateEvent(selectedSessionID_(), false, serial, 0,
                                                            0, 0, std::string(message))));
}

void AndroidActions::stopOwnStream(uint64_t stream) {
  std::function<void()> cancel;
  {
    std::lock_guard lock(adbMu_);
    // A different number means a newer stream owns the shared state, and this one must leave it
    // alone.
    if (adbStream_ != stream) return;
    cancel = std::exchange(adbCancel_, nullptr);
    adbActiveSerial_.clear();
  }
  if (cancel) cancel();
}

// ---- Devices and the emulator

void AndroidActions::Devices() {
  if (unavailable()) return;
  emitADBDevicesResult("ADB 设备列表已刷新");
}

void AndroidActions::emitADBDevicesResult(std::string_view message) {
  adb::Status st = service_->DetectStatus(ctx_.Context());
  std::vector<protocol::ADBDevice> devices;
  devices.reserve(st.Devices.size());
  for (const auto& d : st.Devices) {
    // The values are matched by position, so their order has to follow the fields of ADBDevice.
    devices.push_back({d.Serial, d.State, d.Model, d.Product, d.DeviceName, d.TransportID});
  }
  // The caller's message is preferred; the text from the status is the fallback for a blank one.
  std::string msg = util::TrimSpace(message).empty() ? std::string(util::TrimSpace(st.Message))
                                                     : std::string(message);
  emit(protocol::MakeEvent(protocol::NewADBDevicesResultEvent(
      selectedSessionID_(), std::move(devices), st.PreferredSerial, st.AvailableAVDs,
      st.PreferredAVD, st.ADBAvailable, st.EmulatorAvailable, st.SuggestedAction, std::move(msg))));
}

void AndroidActions::EmulatorStart(const protocol::ADBEmulatorStartRequestEvent& req) {
  if (unavailable()) return;
  if (auto st = service_->StartEmulator(req.AVD); !st) {
    ctx_.EmitSelectedError(st.error().Message());
    return;
  }
  // The list is read right after the start, so the new emulator may not be in it yet; the message
  // tells the client to wait.
  emitADBDevicesResult("模拟器启动中，等待设备上线…");
}

// ---- Input

std::string AndroidActions::targetSerial(std::string_view requested) {
  // A serial in the request wins, then the device of the current stream. With neither the result
  // is empty, and the choice is left to the service.
  std::string serial(util::TrimSpace(requested));
  if (!serial.empty()) return serial;
  std::lock_guard lock(adbMu_);
  return adbActiveSerial_;
}

void AndroidActions::Tap(const protocol::ADBTapRequestEvent& req) {
  // Checked before the service, so bad coordinates get their own error even where Android control
  // is unavailable. Zero is valid.
  if (req.X < 0 || req.Y < 0) {
    ctx_.EmitSelectedError("adb tap 坐标必须为非负整数");
    return;
  }
  if (unavailable()) return;
  // Coordinates too large for an int are capped: 3000000000 is passed on as 2147483647.
  if (auto st = service_->Tap(ctx_.Context(), targetSerial(req.Serial), driverInt(req.X),
                              driverInt(req.Y));
      !st) {
    ctx_.EmitSelectedError(st.error().Message());
  }
}

void AndroidActions::Swipe(const protocol::ADBSwipeRequestEvent& req) {
  if (req.StartX < 0 || req.StartY < 0 || req.EndX < 0 || req.EndY < 0) {
    ctx_.EmitSelectedError("adb swipe 坐标必须为非负整数");
    return;
  }
  if (unavailable()) return;
  if (auto st = service_->Swipe(ctx_.Context(), targetSerial(req.Serial), driverInt(req.StartX),
                                driverInt(req.StartY), driverInt(req.EndX), driverInt(req.EndY),
                                driverInt(req.DurationMS));
      !st) {
    ctx_.EmitSelectedError(st.error().Message());
  }
}

void AndroidActions::Keyevent(const protocol::ADBKeyeventRequestEvent& req) {
  // Trimming serves this check only; the keycode is passed on as it was received.
  if (util::TrimSpace(req.Keycode).empty()) {
    ctx_.EmitSelectedError("adb keyevent keycode 不能为空");
    return;
  }
  if (unavailable()) return;
  if (auto st = service_->Keyevent(ctx_.Context(), targetSerial(req.Serial), req.Keycode); !st) {
    ctx_.EmitSelectedError(st.error().Message());
  }
}

// ---- WebRTC mirroring

void AndroidActions::WebRTCOffer(const protocol::ADBWebRTCOfferRequestEvent& req) {
  // The session description is logged by its size, not its content.
  logx::Info("ws",
             "incoming adb_webrtc_offer: {} serial={} "
             "sdpType={} sdpBytes={} iceServers={}",
             ctx_.Log(), util::Quote(req.Serial), util::Quote(req.Type),
             util::TrimSpace(req.SDP).size(), req.ICEServers.size());
  // Collects either kind of failure, so logging and answering happen once, at the end.
  std::string failure;
  if (!service_) {
    failure = kAndroidUnavailable;
  } else {
    // The screenshot stream ends before the bridge gets the offer, and without a stopped event.
    stopADBStream("");
    if (auto st =
            adbRTC_->HandleOffer(ctx_.Context(), req.Serial, req.Type, req.SDP, req.ICEServers);
        !st) {
      failure = st.error().Message();
    }
  }
  // Nothing is sent from here on success; the bridge was given the emitter when it was created.
  if (failure.empty()) return;
  logx::Warn("ws", "adb_webrtc_offer failed: {} serial={} err={}", ctx_.Log(),
             util::Quote(req.Serial), failure);
  ctx_.EmitSelectedError(failure);
}

void AndroidActions::WebRTCStop() {
  logx::Info("ws", "incoming adb_webrtc_stop: {}", ctx_.Log());
  if (adbRTC_) {
    adbRTC_->Stop("ADB WebRTC 调试已停止");
    return;
  }
  // Without a bridge the stopped state is sent from here, so the client still gets its answer.
  emit(protocol::MakeEvent(protocol::NewADBWebRTCStateEvent(selectedSessionID_(), false, false, "",
                                                            0, 0, "ADB WebRTC 调试已停止")));
}

void AndroidActions::ConnectionEnded() {
  if (ended_) return;
  ended_ = true;
  stopADBStream("");
  if (adbRTC_) adbRTC_->Stop("");
  // Must come after the cancellation above, or it would wait for a frame loop that has no reason
  // to end.
  tasks_.Join();
}

}  // namespace quarvel::gateway
