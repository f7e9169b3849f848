// The server binary's Android actions over /ws, with the fake adb and emulator in place of the
// SDK's tools: the device list, the screenshot stream, input, the emulator start, and WebRTC
// mirroring to a second webrtcbin that plays the phone.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e_server.h"
#include "support/temp_dir.h"
#include "util/base64.h"
#include "util/text.h"
#include "webrtc/gst_thread_check_test.h"
#include "webrtc/peer.h"

#if QUARVEL_HAVE_WEBRTC
#include "webrtc/phone_peer_test.h"
#endif

namespace {

using namespace quarvel::testing::e2e;
using namespace std::chrono_literals;
namespace util = quarvel::util;

const std::string kFakes = std::string(QUARVEL_ADB_FAKES) + "/android";
const char* const kEstablished = "WebRTC 会话已建立，等待连接后启动 H264 推流…";
const std::string kDevice =
    "emulator-5554          device product:sdk_gphone64 model:Pixel_7 device:emu64a "
    "transport_id:1";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int64_t num(const boost::json::object& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_int64() ? it->value().as_int64() : 0;
}

bool flag(const boost::json::object& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_bool() && it->value().as_bool();
}

// The processes but except whose environment holds that entry (the fake adb's, by the log it
// writes, and the server's that passes it on).
std::vector<std::string> processesWith(const std::string& entry, int except = 0) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    if (e.path().filename() == std::to_string(except)) continue;
    std::ifstream f(e.path() / "environ", std::ios::binary);
    std::string env((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (env.find(entry + '\0') == std::string::npos) continue;
    std::ifstream c(e.path() / "cmdline", std::ios::binary);
    std::string cmd((std::istreambuf_iterator<char>(c)), std::istreambuf_iterator<char>());
    for (auto& ch : cmd) ch = ch == '\0' ? ' ' : ch;
    out.push_back(e.path().filename().string() + ": " + cmd);
  }
  return out;
}

class AndroidServerTest : public ::testing::Test {
 protected:
  void SetUp() override { threadsBefore_ = quarvel::webrtc::threadNames(); }
  // Neither a fake adb (a recording, an input command) nor a thread of the test's own peers
  // outlives a test.
  void TearDown() override {
    server_.reset();
    const std::string entry = "FAKE_ADB_LOG=" + dir_.File("adb.log");
    std::vector<std::string> left;
    EXPECT_TRUE(eventually([&] {
      left = processesWith(entry);
      return left.empty();
    })) << util::Join(left, "\n");
    EXPECT_EQ(quarvel::webrtc::threadsLeftSince(threadsBefore_), "");
  }
  void start(std::map<std::string, std::string> env = {}) {
    env.emplace("ADB_PATH", kFakes + "/adb");
    env.emplace("EMULATOR_PATH", kFakes + "/emulator");
    env.emplace("FAKE_ADB_LOG", dir_.File("adb.log"));
    env.emplace("FAKE_ADB_DEVICES", kDevice);
    env.emplace("FAKE_ADB_WM_SIZE", "Physical size: 1080x2400");
    env.emplace("FAKE_EMULATOR_AVDS", "Pixel_7");
    env.emplace("FAKE_EMULATOR_MODE", "run");
    server_ = std::make_unique<Server>(std::vector<std::string>{}, std::move(env));
    ASSERT_TRUE(server_->WaitFor("Ready: addr=")) << server_->Output();
  }
  std::unique_ptr<WsClient> connect() {
    return std::make_unique<WsClient>(server_->port(), "/ws?token=" + kToken);
  }
  // The fake adb's calls, one line of arguments each.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    const std::string log = readFile(dir_.File("adb.log"));
    for (auto line : util::Split(log, "\n")) {
      if (!line.empty()) out.emplace_back(line);
    }
    return out;
  }
  int count(const std::string& sub) {
    int n = 0;
    for (const auto& c : calls()) n += util::Contains(c, sub) ? 1 : 0;
    return n;
  }
  template <class Pred>
  bool eventually(Pred pred, std::chrono::milliseconds limit = 15s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // The first event from now of that type whose key holds value (any when key is null).
  static boost::json::object next(WsClient& c, const char* type, const char* key = nullptr,
                                  const char* value = nullptr) {
    auto got = c.UntilMatchWithin(
        30s, [&](const boost::json::object& e) { return isType(e, type, key, value); });
    return got.empty() ? boost::json::object{} : got.back();
  }
  // Every event up to the answer of a ping sent now.
  static std::vector<boost::json::object> drain(WsClient& c) {
    c.Send(R"({"action":"ping","pingId":"drain"})");
    return c.UntilMatchWithin(
        30s, [](const boost::json::object& e) { return isType(e, "pong", "pingId", "drain"); });
  }
  static std::string create(WsClient& c, const std::string& title) {
    c.Send(R"({"action":"session_create","title":")" + title + R"("})");
    auto created = next(c, "session_created");
    return str(created.at("summary").as_object(), "id");
  }

#if QUARVEL_HAVE_WEBRTC
  // Sends the phone's offer and waits for its answer: the events up to and including it.
  static std::vector<boost::json::object> offer(WsClient& c,
                                                quarvel::webrtc::testing::PhonePeer& phone,
                                                boost::json::array iceServers = {}) {
    boost::json::object req;
    req["action"] = "adb_webrtc_offer";
    req["serial"] = "emulator-5554";
    req["sdpType"] = "offer";
    req["sdp"] = phone.Offer();
    if (!iceServers.empty()) req["iceServers"] = std::move(iceServers);
    c.Send(boost::json::serialize(req));
    return c.UntilMatchWithin(30s, [](const boost::json::object& e) {
      return isType(e, "adb_webrtc_answer") || isType(e, "error");
    });
  }
  // Offers, answers and waits for "connected" at both ends and the first RTP at the phone.
  static void connectPhone(WsClient& c, quarvel::webrtc::testing::PhonePeer& phone) {
    auto events = offer(c, phone);
    ASSERT_FALSE(events.empty());
    ASSERT_TRUE(isType(events.back(), "adb_webrtc_answer")) << str(events.back(), "msg");
    ASSERT_TRUE(phone.SetAnswer(str(events.back(), "sdp")));
    ASSERT_TRUE(flag(next(c, "adb_webrtc_state", "msg", "WebRTC 状态：connected"), "connected"));
    ASSERT_TRUE(phone.WaitFor([](auto& p) { return p.Packets() >= 5; }, 30s)) << phone.Packets();
  }
#endif
  // How often the server's output holds the text.
  int logged(const std::string& text) {
    const std::string out = server_->Output();
    int n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  }

  quarvel::testing::TempDir dir_{"quarvel-android-e2e"};
  std::unique_ptr<Server> server_;
  std::multiset<std::string> threadsBefore_;
};

TEST_F(AndroidServerTest, DevicesScreenshotStreamInputAndEmulatorOverWs) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto c = connect();
  c->Send(R"({"action":"adb_devices"})");
  auto devices = next(*c, "adb_devices_result");
  EXPECT_EQ(str(devices, "msg"), "ADB 设备列表已刷新");
  EXPECT_TRUE(flag(devices, "adbAvailable"));
  EXPECT_TRUE(flag(devices, "emulatorAvailable"));
  EXPECT_EQ(str(devices, "selectedSerial"), "emulator-5554");
  EXPECT_EQ(boost::json::serialize(devices.at("availableAvds")), R"(["Pixel_7"])");
  ASSERT_EQ(devices.at("devices").as_array().size(), 1u);
  const auto& device = devices.at("devices").as_array()[0].as_object();
  EXPECT_EQ(str(device, "model"), "Pixel_7");
  EXPECT_EQ(str(device, "transportId"), "1");

  // The stream: 100 ms is raised to 250; frames count from 1 and carry the PNG in padded
  // standard Base64.
  const std::string first = create(*c, "first");
  c->Send(R"({"action":"adb_stream_start","intervalMs":100})");
  const std::string png = readFile(kFakes + "/screen.png");
  auto frame1 = next(*c, "adb_frame");
  EXPECT_EQ(num(frame1, "seq"), 1);
  EXPECT_EQ(str(frame1, "serial"), "emulator-5554");
  EXPECT_EQ(str(frame1, "format"), "png");
  EXPECT_EQ(str(frame1, "image"), util::Base64Encode(png));
  EXPECT_EQ(str(frame1, "image").size() % 4, 0u);
  EXPECT_EQ(str(frame1, "sessionId"), first);
  auto state = next(*c, "adb_stream_state");
  EXPECT_TRUE(flag(state, "running"));
  EXPECT_EQ(str(state, "msg"), "ADB 画面预览中");
  EXPECT_EQ(num(state, "intervalMs"), 250);
  EXPECT_EQ(num(state, "width"), num(frame1, "width"));
  EXPECT_GT(num(state, "width"), 0);
  auto frame2 = next(*c, "adb_frame");
  EXPECT_EQ(num(frame2, "seq"), 2);

  // After a switch the stream keeps its session, while the device list answers for the new one.
  const std::string second = create(*c, "second");
  auto frame3 = next(*c, "adb_frame");
  EXPECT_EQ(str(frame3, "sessionId"), first);
  c->Send(R"({"action":"adb_devices"})");
  EXPECT_EQ(str(next(*c, "adb_devices_result"), "sessionId"), second);

  // Input that names no device goes to the stream's; a keycode with shell text never runs.
  c->Send(R"({"action":"adb_tap","x":10,"y":20})");
  c->Send(R"({"action":"adb_swipe","startX":1,"startY":2,"endX":3,"endY":4,"durationMs":300})");
  c->Send(R"({"action":"adb_keyevent","keycode":"KEYCODE_HOME"})");
  c->Send(R"({"action":"adb_keyevent","keycode":"3;rm -r /sdcard"})");
  auto refused = next(*c, "error");
  EXPECT_TRUE(util::HasPrefix(str(refused, "msg"), "adb keyevent keycode 无效：3;rm -r /sdcard"))
      << str(refused, "msg");
  (void)drain(*c);
  EXPECT_EQ(count("-s emulator-5554 shell input tap 10 20"), 1);
  EXPECT_EQ(count("-s emulator-5554 shell input swipe 1 2 3 4 300"), 1);
  EXPECT_EQ(count("-s emulator-5554 shell input keyevent KEYCODE_HOME"), 1);
  EXPECT_EQ(count("sdcard"), 0);

  c->Send(R"({"action":"adb_stream_stop"})");
  auto stopped = next(*c, "adb_stream_state", "msg", "ADB 画面预览已停止");
  EXPECT_FALSE(flag(stopped, "running"));
  EXPECT_EQ(str(stopped, "serial"), "emulator-5554");
  const int captures = count("exec-out screencap -p");
  (void)drain(*c);
  c->Send(R"({"action":"adb_stream_stop"})");
  // No stream runs: the serial is empty, and left out.
  EXPECT_FALSE(next(*c, "adb_stream_state", "msg", "ADB 画面预览已停止").contains("serial"));
  EXPECT_LE(count("exec-out screencap -p"), captures + 1);  // one may have been under way

  // The emulator stays up past its watch, and the answer is the device list.
  c->Send(R"({"action":"adb_emulator_start","avd":"Pixel_7"})");
  auto started = next(*c, "adb_devices_result");
  EXPECT_EQ(str(started, "msg"), "模拟器启动中，等待设备上线…");
}

TEST_F(AndroidServerTest, TwoDevicesAndNoSerialSendOneStateAndNoFrame) {
  ASSERT_NO_FATAL_FAILURE(start({{"FAKE_ADB_DEVICES", kDevice + "\nemulator-5556\tdevice"}}));
  auto c = connect();
  c->Send(R"({"action":"adb_stream_start"})");
  auto state = next(*c, "adb_stream_state");
  EXPECT_FALSE(flag(state, "running"));
  EXPECT_EQ(str(state, "msg"), "检测到多个 ADB 设备，请先选择具体序列号");
  EXPECT_EQ(num(state, "intervalMs"), 700);
  for (const auto& e : drain(*c)) EXPECT_FALSE(isType(e, "adb_frame"));
  EXPECT_EQ(count("screencap"), 0);
}

#if QUARVEL_HAVE_WEBRTC
TEST_F(AndroidServerTest, WebRTCOfferIsAnsweredStreamsTakesInputAndStops) {
  if (auto st = quarvel::webrtc::WebRTCAvailable(); !st) GTEST_SKIP() << st.error().Message();
  ASSERT_NO_FATAL_FAILURE(start());
  auto c = connect();
  // A screenshot stream runs until the offer stops it.
  c->Send(R"({"action":"adb_stream_start","serial":"emulator-5554"})");
  (void)next(*c, "adb_frame");

  quarvel::webrtc::testing::PhonePeer phone;
  auto events = offer(*c, phone);
  ASSERT_TRUE(isType(events.back(), "adb_webrtc_answer")) << str(events.back(), "msg");
  const auto& answer = events.back();
  EXPECT_EQ(str(answer, "serial"), "emulator-5554");
  EXPECT_EQ(str(answer, "sdpType"), "answer");
  const int captures = count("exec-out screencap -p");
  std::vector<std::string> states;
  for (const auto& e : events) {
    if (!isType(e, "adb_webrtc_state")) continue;
    states.push_back(str(e, "msg"));
    EXPECT_TRUE(flag(e, "running"));
    EXPECT_EQ(num(e, "width"), 1080);
    EXPECT_EQ(num(e, "height"), 2400);
  }
  auto at = [&](const std::string& prefix) {
    for (size_t i = 0; i < states.size(); ++i) {
      if (util::HasPrefix(states[i], prefix)) return static_cast<int>(i);
    }
    return -1;
  };
  EXPECT_GE(at("客户端 Offer 候选: host="), 0) << util::Join(states, "\n");
  EXPECT_GT(at("服务端 Answer 候选: host="), at("客户端 Offer 候选: host="));
  EXPECT_EQ(at("服务端 WebRTC 使用 relay-only 模式"), -1);
  // The ICE handlers' own reports may come in between.
  EXPECT_TRUE(flag(next(*c, "adb_webrtc_state", "msg", kEstablished), "running"));

  ASSERT_TRUE(phone.SetAnswer(str(answer, "sdp")));
  auto connected = next(*c, "adb_webrtc_state", "msg", "WebRTC 状态：connected");
  EXPECT_TRUE(flag(connected, "connected"));
  EXPECT_TRUE(phone.WaitFor([](auto& p) { return p.Packets() >= 20; })) << phone.Packets();
  EXPECT_GE(count("exec-out screenrecord"), 1);
  // The offer stopped the screenshot stream (one capture may have been under way).
  EXPECT_LE(count("exec-out screencap -p"), captures + 1);

  // A tap on the control channel is clamped to the screen and reaches the device.
  phone.Send(R"({"type":"tap","x":5000,"y":5000})");
  EXPECT_TRUE(eventually([&] { return count("-s emulator-5554 shell input tap 1079 2399") == 1; }));
  // The recording, which ends by itself after its pictures, is started again without a word to
  // the phone.
  EXPECT_TRUE(eventually([&] { return count("exec-out screenrecord") >= 2; }));
  for (const auto& e : drain(*c)) {
    if (isType(e, "adb_webrtc_state")) {
      EXPECT_TRUE(flag(e, "running")) << str(e, "msg");
    }
  }

  c->Send(R"({"action":"adb_webrtc_stop"})");
  auto stopped = next(*c, "adb_webrtc_state", "msg", "ADB WebRTC 调试已停止");
  EXPECT_FALSE(flag(stopped, "running"));
  EXPECT_FALSE(flag(stopped, "connected"));
  EXPECT_EQ(str(stopped, "serial"), "emulator-5554");
}
TEST_F(AndroidServerTest, RelayOnlyOfferWithoutRelayCandidatesIsRefusedInOrder) {
  if (auto st = quarvel::webrtc::WebRTCAvailable(); !st) GTEST_SKIP() << st.error().Message();
  ASSERT_NO_FATAL_FAILURE(start());
  auto c = connect();
  quarvel::webrtc::testing::PhonePeer phone;
  boost::json::object server{{"urls", boost::json::array{"turn:203.0.113.5:3478?transport=udp"}},
                             {"username", "u"},
                             {"credential", "p"}};
  auto events = offer(*c, phone, boost::json::array{server});
  std::vector<std::string> seen;
  for (const auto& e : events) {
    if (isType(e, "adb_webrtc_state") || isType(e, "error")) seen.push_back(str(e, "msg"));
  }
  ASSERT_EQ(seen.size(), 3u) << util::Join(seen, "\n");
  EXPECT_EQ(seen[0], "服务端 WebRTC 使用 relay-only 模式");
  EXPECT_TRUE(util::HasPrefix(seen[1], "客户端 Offer 候选: host=")) << seen[1];
  EXPECT_TRUE(util::Contains(seen[1], "relay=0")) << seen[1];
  EXPECT_EQ(seen[2],
            "TURN 未返回客户端 relay 候选，请检查手机到 TURN 的 3478/UDP、3478/TCP 与凭据");
  EXPECT_TRUE(isType(events.back(), "error"));
}
// Key-frame requests of the phone (picture-loss requests over RTCP) restart the recording at
// most every 800 ms. The recording here sends its pictures and then stays open, so only a
// key-frame request ends it.
TEST_F(AndroidServerTest, KeyframeRequestsRestartTheRecordingAtMostEvery800ms) {
  if (auto st = quarvel::webrtc::WebRTCAvailable(); !st) GTEST_SKIP() << st.error().Message();
  ASSERT_NO_FATAL_FAILURE(start({{"FAKE_ADB_SCREENRECORD", "hold"}}));
  auto c = connect();
  quarvel::webrtc::testing::PhonePeer phone;
  ASSERT_NO_FATAL_FAILURE(connectPhone(*c, phone));
  ASSERT_EQ(count("exec-out screenrecord"), 1);
  const std::string forced = "forcing adb keyframe refresh: sessionID=";
  ASSERT_EQ(logged(forced), 0);

  ASSERT_TRUE(phone.RequestKeyframe());
  ASSERT_TRUE(server_->WaitFor(forced, 30s));
  const auto first = std::chrono::steady_clock::now();  // the server acted on it just before
  EXPECT_TRUE(eventually([&] { return count("exec-out screenrecord") == 2; }));
  // A second request right behind the first is not acted on.
  ASSERT_TRUE(phone.RequestKeyframe());
  std::this_thread::sleep_until(first + 900ms);
  EXPECT_EQ(logged(forced), 1) << server_->Output();
  EXPECT_EQ(count("exec-out screenrecord"), 2) << util::Join(calls(), "\n");
  // A third, 900 ms after the first, is.
  const int packets = phone.Packets();
  ASSERT_TRUE(phone.RequestKeyframe());
  EXPECT_TRUE(eventually([&] { return count("exec-out screenrecord") == 3; }, 30s));
  EXPECT_EQ(logged(forced), 2);
  // The restart said nothing to the phone, and the new recording's pictures reach it.
  EXPECT_TRUE(phone.WaitFor([&](auto& p) { return p.Packets() > packets; }, 30s));
  for (const auto& e : drain(*c)) {
    if (isType(e, "adb_webrtc_state")) {
      EXPECT_TRUE(flag(e, "running")) << str(e, "msg");
    }
  }
  // The held recording runs until the stop ends it, with the server still up.
  const std::string entry = "FAKE_ADB_LOG=" + dir_.File("adb.log");
  const int server = server_->pid();
  EXPECT_FALSE(processesWith(entry, server).empty());
  c->Send(R"({"action":"adb_webrtc_stop"})");
  (void)next(*c, "adb_webrtc_state", "msg", "ADB WebRTC 调试已停止");
  EXPECT_TRUE(eventually([&] { return processesWith(entry, server).empty(); }, 30s))
      << util::Join(processesWith(entry, server), "\n");
}

// A second offer replaces the first without a stop message, and the first peer's late events
// (its closed state) never stop the session that replaced it.
TEST_F(AndroidServerTest, ASecondOfferReplacesTheFirstAndItsLateEventsNeverStopIt) {
  if (auto st = quarvel::webrtc::WebRTCAvailable(); !st) GTEST_SKIP() << st.error().Message();
  ASSERT_NO_FATAL_FAILURE(start());
  auto c = connect();
  auto first = std::make_unique<quarvel::webrtc::testing::PhonePeer>();
  ASSERT_NO_FATAL_FAILURE(connectPhone(*c, *first));
  quarvel::webrtc::testing::PhonePeer second;
  auto events = offer(*c, second);
  ASSERT_TRUE(isType(events.back(), "adb_webrtc_answer")) << str(events.back(), "msg");
  ASSERT_TRUE(second.SetAnswer(str(events.back(), "sdp")));
  ASSERT_TRUE(second.WaitFor([](auto& p) { return p.Connected() && p.Packets() >= 5; }, 30s));
  // The first phone goes away: whatever its peer still reports, the second session streams on.
  first.reset();
  const int records = count("exec-out screenrecord");
  const int packets = second.Packets();
  EXPECT_TRUE(eventually([&] { return count("exec-out screenrecord") >= records + 2; }, 30s));
  EXPECT_TRUE(second.WaitFor([&](auto& p) { return p.Packets() > packets + 5; }, 30s));
  auto later = drain(*c);
  events.insert(events.end(), later.begin(), later.end());
  for (const auto& e : events) {
    if (!isType(e, "adb_webrtc_state")) continue;
    EXPECT_FALSE(util::Contains(str(e, "msg"), "调试已停止")) << str(e, "msg");
    // Only the replaced peer's own state reports may say it is no longer running.
    if (!flag(e, "running")) {
      EXPECT_TRUE(util::HasPrefix(str(e, "msg"), "WebRTC 状态：")) << str(e, "msg");
    }
  }
  c->Send(R"({"action":"adb_webrtc_stop"})");
  EXPECT_EQ(str(next(*c, "adb_webrtc_state", "msg", "ADB WebRTC 调试已停止"), "serial"),
            "emulator-5554");
}

// With a gathering wait shorter than any gathering, the answer goes out all the same, with the
// candidates gathered so far, and the server says so.
TEST_F(AndroidServerTest, AShortGatheringLimitStillAnswers) {
  if (auto st = quarvel::webrtc::WebRTCAvailable(); !st) GTEST_SKIP() << st.error().Message();
  ASSERT_NO_FATAL_FAILURE(start({{"QUARVEL_TEST_WEBRTC_GATHER_TIMEOUT", "1ms"}}));
  auto c = connect();
  quarvel::webrtc::testing::PhonePeer phone;
  auto events = offer(*c, phone);
  ASSERT_TRUE(isType(events.back(), "adb_webrtc_answer")) << str(events.back(), "msg");
  EXPECT_TRUE(util::HasPrefix(str(events.back(), "sdp"), "v=0"));
  EXPECT_TRUE(server_->WaitFor(
      "adb webrtc answer gathering timed out; sending partial candidates: sessionID="));
  EXPECT_TRUE(flag(next(*c, "adb_webrtc_state", "msg", kEstablished), "running"));
}
#else
TEST_F(AndroidServerTest, OfferInABuildWithoutWebRTCSaysSo) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto c = connect();
  c->Send(R"({"action":"adb_webrtc_offer","sdpType":"offer","sdp":"v=0"})");
  EXPECT_EQ(str(next(*c, "error"), "msg"),
            "WebRTC 投屏未编入此服务端版本（构建时关闭了 QUARVEL_WEBRTC）");
  c->Send(R"({"action":"adb_webrtc_stop"})");
  EXPECT_EQ(str(next(*c, "adb_webrtc_state"), "msg"), "ADB WebRTC 调试已停止");
}
#endif

}  // namespace
