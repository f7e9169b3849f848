#pragma once
// The Android actions of one connection: the polled screenshot stream (adb_frame and
// adb_stream_state events), the device list, the emulator start, taps, swipes and keys, and the
// connection's WebRTC mirroring bridge. At most one screenshot stream runs per connection, and
// the stream and the WebRTC session stop each other: starting or stopping the stream stops the
// bridge, an offer stops the stream.
//
// Threads: the actions run on the dispatcher's task; each stream runs on a task of its own and
// sends its events from there. adbMu guards the stream's cancel function and serial and nothing
// else; no event is sent and no tool runs under it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "gateway/action_context.h"
#include "gateway/android_service.h"
#include "protocol/requests.h"
#include "util/task_runner.h"

namespace quarvel::gateway {

class AndroidActions {
 public:
  // service may be null: the actions that need it then answer that Android control is not in
  // this build. selectedSessionID reads the connection's selected session as one whole value and
  // is safe from any task; the bridge and the stream's task use it.
  AndroidActions(ActionContext& ctx, std::shared_ptr<AndroidService> service,
                 std::function<std::string()> selectedSessionID);
  // Ends the connection's Android work as ConnectionEnded does.
  ~AndroidActions();
  AndroidActions(const AndroidActions&) = delete;
  AndroidActions& operator=(const AndroidActions&) = delete;

  void StreamStart(const protocol::ADBStreamStartRequestEvent& req);
  void StreamStop();
  void Devices();
  void EmulatorStart(const protocol::ADBEmulatorStartRequestEvent& req);
  void Tap(const protocol::ADBTapRequestEvent& req);
  void Swipe(const protocol::ADBSwipeRequestEvent& req);
  void Keyevent(const protocol::ADBKeyeventRequestEvent& req);
  void WebRTCOffer(const protocol::ADBWebRTCOfferRequestEvent& req);
  void WebRTCStop();

  // The end of the connection: the screenshot stream stops, then the bridge, both silently; the
  // stream's task is waited for. Later calls do nothing more.
  void ConnectionEnded();

  // The stream's interval for a requested intervalMs: 700 ms when not positive, at least 250 ms,
  // and at most a day (a larger value would overflow the wait).
  static std::chrono::milliseconds streamInterval(int64_t requestedMS);

 private:
  void startADBStream(const std::string& serial, std::chrono::milliseconds interval);
  void runADBFrameLoop(const util::ContextPtr& streamCtx, uint64_t stream,
                       const std::string& sessionID, const std::string& requestedSerial,
                       std::chrono::milliseconds frameInterval);
  void stopADBStream(std::string_view message);
  // Stops the stream silently when it is still the running one.
  void stopOwnStream(uint64_t stream);
  void emitADBDevicesResult(std::string_view message);
  // The trimmed requested serial, else the running stream's.
  std::string targetSerial(std::string_view requested);
  void emit(const protocol::EventPtr& e) const { emit_(e); }
  bool unavailable();

  ActionContext& ctx_;
  const std::shared_ptr<AndroidService> service_;
  const std::function<std::string()> selectedSessionID_;  // adbBridgeSessionID
  const std::function<void(const protocol::EventPtr&)> emit_;

  std::mutex adbMu_;
  std::function<void()> adbCancel_;  // the running stream's, or empty
  std::string adbActiveSerial_;
  // Numbers the streams, so that a replaced stream's task never changes its successor's state.
  uint64_t adbStream_ = 0;

  std::unique_ptr<MirroringBridge> adbRTC_;  // null without a service
  bool ended_ = false;                       // dispatcher's task only

  // Last: the stream tasks are joined before anything they use goes.
  util::TaskGroup tasks_;
};

}  // namespace quarvel::gateway
