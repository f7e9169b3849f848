#pragma once
// The phone's control messages on the "adb-control" data channel: one JSON object per text
// message, turned into the tap, swipe or key event to send to the device, with the coordinates
// clamped to the screen.

#include <string>
#include <string_view>

#include "adb/h264.h"
#include "util/error.h"

namespace quarvel::webrtc {

struct adbControlMessage {
  std::string Type{};
  int X = 0;
  int Y = 0;
  int StartX = 0;
  int StartY = 0;
  int EndX = 0;
  int EndY = 0;
  int DurationMS = 0;
  std::string Keycode{};

  static constexpr auto JsonFields();
};

// What a control message asks of the device, checked and clamped.
struct ControlCommand {
  enum class Kind { kTap, kSwipe, kKeyevent };
  Kind Action = Kind::kTap;
  int X = 0, Y = 0;                                                // tap
  int StartX = 0, StartY = 0, EndX = 0, EndY = 0, DurationMS = 0;  // swipe
  std::string Keycode{};                                           // keyevent, as received
  bool operator==(const ControlCommand&) const = default;
};

// Decodes and checks one message; the error texts are the ones the phone is shown. A keycode
// that is not a key name or number is refused here, before anything reaches the device.
util::Result<ControlCommand> parseControlMessage(std::string_view payload, adb::Size screen);

}  // namespace quarvel::webrtc
