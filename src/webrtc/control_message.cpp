/*
 * Turns one JSON message from the phone into a checked ControlCommand, without running it. The
 * payload is decoded into a flat record, its type selects which fields matter, and those are
 * validated and copied. Any refusal comes back as an error text.
 */
#include "webrtc/control_message.h"

#include "adb/driver.h"
#include "util/json.h"
#include "util/text.h"

namespace quarvel::webrtc {

// Must stay above parseControlMessage: its return type is deduced, so the decoder needs the body
// first.
constexpr auto adbControlMessage::JsonFields() {
  using namespace util::json;
  using R = adbControlMessage;
  return std::tuple{Field("type", &R::Type),
                    Field("x", &R::X),
                    Field("y", &R::Y),
                    Field("startX", &R::StartX),
                    Field("startY", &R::StartY),
                    Field("endX", &R::EndX),
                    Field("endY", &R::EndY),
                    Field("durationMs", &R::DurationMS),
                    Field("keycode", &R::Keycode)};
}

namespace {

// For a limit of 1080, 5000 becomes 1079. A limit of 0 or less leaves the value alone, and
// negatives pass through, so callers refuse those first.
int clampTo(int v, int limit) {
  return limit > 0 && v >= limit ? limit - 1 : v;
}

}  // namespace

util::Result<ControlCommand> parseControlMessage(std::string_view payload, adb::Size screen) {
  auto msg = util::json::Decode<adbControlMessage>(payload);
  if (!msg) return util::Fail(util::Wrap("解析 ADB 控制消息失败", msg.error()));
  ControlCommand cmd;
  // " Tap " is therefore accepted as a tap.
  auto type = util::ToLower(util::TrimSpace(msg->Type));
  if (type == "tap") {
    if (msg->X < 0 || msg->Y < 0) return util::Fail("adb tap 坐标必须为非负整数");
    cmd.Action = ControlCommand::Kind::kTap;
    cmd.X = clampTo(msg->X, screen.Width);
    cmd.Y = clampTo(msg->Y, screen.Height);
    return cmd;
  }
  if (type == "swipe") {
    if (msg->StartX < 0 || msg->StartY < 0 || msg->EndX < 0 || msg->EndY < 0)
      return util::Fail("adb swipe 坐标必须为非负整数");
    cmd.Action = ControlCommand::Kind::kSwipe;
    cmd.StartX = clampTo(msg->StartX, screen.Width);
    cmd.StartY = clampTo(msg->StartY, screen.Height);
    cmd.EndX = clampTo(msg->EndX, screen.Width);
    cmd.EndY = clampTo(msg->EndY, screen.Height);
    cmd.DurationMS = msg->DurationMS;
    return cmd;
  }
  if (type == "keyevent") {
    if (util::IsBlank(msg->Keycode)) return util::Fail("adb keyevent keycode 不能为空");
    // Refuses codes such as "3;reboot" before they can reach the device's shell.
    if (auto checked = adb::checkKeycode(msg->Keycode); !checked)
      return util::Fail(checked.error());
    cmd.Action = ControlCommand::Kind::kKeyevent;
    cmd.Keycode = msg->Keycode;
    return cmd;
  }
  // An empty type ends here too; the text quotes the type as sent.
  return util::Fail("暂不支持的 ADB 控制消息类型: " + msg->Type);
}

}  // namespace quarvel::webrtc
