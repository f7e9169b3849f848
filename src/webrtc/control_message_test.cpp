/*
 * Runs tables of JSON payloads through parseControlMessage and compares each result with a whole
 * ControlCommand or with the start of an error text. The first test holds the accepted messages,
 * the second the refused ones. Failures print the payload or the message, so a broken row can be
 * told from its neighbours.
 */
#include "webrtc/control_message.h"

#include <gtest/gtest.h>

namespace quarvel::webrtc {
namespace {

using Kind = ControlCommand::Kind;

// Coordinates end one below the screen size: on 1080 by 2400, x 5000 becomes 1079 and y 5000
// becomes 2399. A 0 by 0 screen leaves 5000 as it is.
TEST(ControlMessage, ParsesAndClamps) {
  const adb::Size screen{1080, 2400};
  struct Case {
    const char* payload;
    adb::Size screen;
    ControlCommand want;
  } cases[] = {
      {R"({"type":"tap","x":5000,"y":5000})", screen, {Kind::kTap, 1079, 2399}},
      {R"({"type":" TAP ","x":1080,"y":2399})", screen, {Kind::kTap, 1079, 2399}},
      {R"({"type":"tap","x":5000,"y":5000})", {0, 0}, {Kind::kTap, 5000, 5000}},  // size unknown
      {R"({"type":"tap"})", screen, {Kind::kTap, 0, 0}},                          // missing: 0
      {R"({"type":"swipe","startX":2000,"startY":1,"endX":3,"endY":9000,"durationMs":250})",
       screen,
       {Kind::kSwipe, 0, 0, 1079, 1, 3, 2399, 250}},
      {R"({"type":"keyevent","keycode":" KEYCODE_HOME"})",
       screen,
       {Kind::kKeyevent, 0, 0, 0, 0, 0, 0, 0, " KEYCODE_HOME"}},
  };
  for (const auto& c : cases) {
    auto got = parseControlMessage(c.payload, c.screen);
    ASSERT_TRUE(got) << c.payload << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.payload;
  }
}

TEST(ControlMessage, Refusals) {
  struct Case {
    const char* payload;
    // Only the start is compared, because the decoding failures end in detail that the table does
    // not pin down.
    const char* prefix;
  } cases[] = {
      {R"({"type":"tap","x":-1,"y":10})", "adb tap 坐标必须为非负整数"},
      {R"({"type":"swipe","startX":1,"startY":1,"endX":1,"endY":-5})",
       "adb swipe 坐标必须为非负整数"},
      {R"({"type":"keyevent","keycode":"  "})", "adb keyevent keycode 不能为空"},
      {R"({"type":"keyevent"})", "adb keyevent keycode 不能为空"},
      {R"({"type":"keyevent","keycode":"3;reboot"})", "adb keyevent keycode 无效：3;reboot"},
      {R"({"type":"scroll"})", "暂不支持的 ADB 控制消息类型: scroll"},
      {R"({"type":" Scroll "})", "暂不支持的 ADB 控制消息类型:  Scroll "},
      {R"({"type":"tap","x":1.5})", "解析 ADB 控制消息失败: "},
      {R"({"type":"tap","x":99999999999})", "解析 ADB 控制消息失败: "},
      {"not json", "解析 ADB 控制消息失败: "},
      {"[1]", "解析 ADB 控制消息失败: "},
  };
  for (const auto& c : cases) {
    auto got = parseControlMessage(c.payload, {1080, 2400});
    ASSERT_FALSE(got) << c.payload;
    EXPECT_TRUE(got.error().Message().starts_with(c.prefix)) << got.error().Message();
  }
}

}  // namespace
}  // namespace quarvel::webrtc
