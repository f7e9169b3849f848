// End-to-end tests of the speech routes and the push notifications through the server binary:
// a fake speech service and an HTTP/2 stand-in for APNs on loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "crypto/p256.h"
#include "fakes/fake_agent_support.h"
#include "support/e2e_server.h"
#include "support/fake_speech_service.h"
#include "support/h2c_server.h"
#include "support/temp_dir.h"
#include "util/http_client.h"
#include "util/text.h"

namespace {

using namespace quarvel::testing::e2e;
using namespace std::chrono_literals;
using quarvel::testing::FakeSpeechService;
using quarvel::testing::H2cServer;
using quarvel::testing::SpeechAnswer;
using quarvel::testing::SpeechRequest;

// The body is sent for POST alone; a body passed with another method is dropped. A transport
// failure is recorded but does not stop the test: the caller gets a default response, and its own
// checks on status and body then run against that.
quarvel::util::HttpClientResponse call(int port, const std::string& method,
                                       const std::string& target, std::string body = "") {
  quarvel::util::HttpClientRequest r;
  r.Method = method;
  r.URL = "http://127.0.0.1:" + std::to_string(port) + target;
  if (method == "POST") r.Body = std::move(body);
  r.Timeout = 10s;
  auto resp = quarvel::util::HttpDo(nullptr, r);
  EXPECT_TRUE(resp) << resp.error().Message();
  return resp.value_or(quarvel::util::HttpClientResponse{});
}

TEST(SpeechRoutesE2E, SynthesizeAndHealthThroughTheServer) {
  FakeSpeechService speech;
  // The service URL is given with a trailing slash on purpose. The ready line repeats it
  // unchanged, while the fake must still see the target "/synthesize", so joining the two must not
  // double the slash.
  Server server({}, {{"TTS_ENABLED", "true"}, {"TTS_PYTHON_SERVICE_URL", speech.URL() + "/"}});
  ASSERT_TRUE(server.WaitFor("Ready: addr=")) << server.Output();
  const std::string out = server.Output();
  EXPECT_TRUE(quarvel::util::Contains(
      out, "TTS handler ready: provider=chattts-http url=" + speech.URL() + "/"))
      << out;
  EXPECT_TRUE(quarvel::util::Contains(out,
                                      "Registered routes: /ws, /healthz, /version, /download, "
                                      "/api/tts/synthesize, /api/tts/healthz, /"))
      << out;

  // The format goes in as "WAV" and has to reach the service as "wav", so the server rewrites the
  // request instead of passing the bytes through. No answer has been scripted yet, so the audio is
  // the fake's default one: "RIFF-audio" is 10 bytes, hence the Content-Length of 10.
  auto r = call(server.port(), "POST", "/api/tts/synthesize?token=" + kToken,
                R"({"text":"你好","format":"WAV"})");
  EXPECT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(r.Body, "RIFF-audio");
  EXPECT_EQ(r.Header("Content-Type"), "audio/wav");
  EXPECT_EQ(r.Header("Content-Length"), "10");
  EXPECT_TRUE(quarvel::util::HasPrefix(r.Header("Content-Disposition"), "inline; filename=\"tts-"))
      << r.Header("Content-Disposition");
  // This has to be fatal, because the next lines index the first request.
  ASSERT_EQ(speech.Requests().size(), 1u);
  EXPECT_EQ(speech.Requests()[0].target, "/synthesize");
  EXPECT_EQ(speech.Requests()[0].body, R"({"text":"你好","format":"wav"})");

  r = call(server.port(), "GET", "/api/tts/healthz?token=" + kToken);
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "{\"provider\":\"chattts-http\",\"status\":\"ok\"}\n");
  // From here on the service answers 503. The server turns that into its own 502 and puts both the
  // service's status and its body into the error text.
  speech.Script([](const SpeechRequest&) {
    SpeechAnswer a;
    a.status = 503;
    a.body = "warming up";
    return a;
  });
  r = call(server.port(), "GET", "/api/tts/healthz?token=" + kToken);
  EXPECT_EQ(r.Status, 502);
  EXPECT_EQ(r.Body,
            "{\"error\":\"python healthz returned 503: warming up\",\"provider\":\"chattts-http\","
            "\"status\":\"down\"}\n");
  // The service is still scripted to fail, so a 401 here instead of a 502 shows that the token
  // decides the answer before the service's state does.
  r = call(server.port(), "GET", "/api/tts/healthz?token=wrong");
  EXPECT_EQ(r.Status, 401);
}

TEST(SpeechRoutesE2E, AbsentWithoutTheSetting) {
  Server server({}, {});
  ASSERT_TRUE(server.WaitFor("Ready: addr=")) << server.Output();
  EXPECT_TRUE(quarvel::util::Contains(server.Output(), "TTS handler disabled"));
  // The newline at the end of the expected text matters. With the speech routes present the line
  // would go on as "/download, /api/tts/...", which also contains "/download, /".
  EXPECT_TRUE(quarvel::util::Contains(
      server.Output(), "Registered routes: /ws, /healthz, /version, /download, /\n"));
  for (const char* route : {"/api/tts/synthesize", "/api/tts/healthz"}) {
    // The token is valid, so the 404 comes from the missing route and not from a refused login.
    auto r = call(server.port(), "GET", std::string(route) + "?token=" + kToken);
    EXPECT_EQ(r.Status, 404) << route;
  }
}

// The word after claude-expect-user is the same "hello" that the test sends as input, and the
// permission step leads to the prompt_request it waits for. Change them together.
constexpr const char* kClaudeTurnWithPermission =
    "claude-init\n"
    "claude-expect-user hello\n"
    "claude-text Hi there\n"
    "claude-permission req-1 Bash {\"command\":\"touch x\"}\n"
    "claude-result Done.\n"
    "waiteof\n";

TEST(PushE2E, APermissionPromptSendsOnePush) {
  // Locals are destroyed in reverse order, so the server, declared last but for the client, goes
  // away before this push endpoint, the key directory and the fake agents that it uses.
  H2cServer apns;
  quarvel::testing::TempDir keys;
  auto key = *quarvel::crypto::GenerateP256Key();
  const std::string keyPath =
      keys.Write("AuthKey_K1.p8", *quarvel::crypto::P256PrivateKeyToPEM(key));
  quarvel::testing::FakeAgentDir agents{{"claude", "codex"}};
  agents.SetScenario(kClaudeTurnWithPermission, "claude");
  const char* scenario = std::getenv("QUARVEL_FAKE_SCENARIO_CLAUDE");
  // The scenario is read back from this process's environment and handed to the server explicitly.
  // A null pointer must not get into the settings below, where it would be turned into a string.
  ASSERT_NE(scenario, nullptr);
  Server server({}, {{"QUARVEL_FAKE_SCENARIO_CLAUDE", scenario},
                     {"QUARVEL_FAKE_RECORD", agents.RecordPath()},
                     {"APNS_AUTH_KEY_PATH", keyPath},
                     {"APNS_KEY_ID", "K1"},
                     {"APNS_TEAM_ID", "TEAM1"},
                     {"APNS_TOPIC", "com.example.quarvel"},
                     {"QUARVEL_TEST_APNS_BASE_URL", apns.URL()}});
  ASSERT_TRUE(server.WaitFor("Ready: addr=")) << server.Output();
  EXPECT_TRUE(quarvel::util::Contains(
      server.Output(), "APNs service ready: topic=com.example.quarvel production=false"))
      << server.Output();

  WsClient c(server.port(), "/ws?token=" + kToken);
  c.Send(R"({"action":"session_create","title":"push","cwd":"."})");
  auto created = c.Until("session_list_result");
  // The id comes from the first event collected, which carries the new session's summary;
  // session_list_result only marks where reading stops.
  const std::string id = str(created.front().at("summary").as_object(), "id");
  // The padded token and the empty platform test the clean-up: the log must say platform=ios, and
  // the push path must end in "devtok1" without the spaces.
  c.Send(R"({"action":"register_push_token","sessionId":")" + id +
         R"(","token":"  devtok1  ","platform":""})");
  ASSERT_TRUE(server.WaitFor("push token registered: sessionID=" + id + " platform=ios"))
      << server.Output();
  c.Send(R"({"action":"exec","sessionId":")" + id + R"(","cmd":"claude","mode":"pty"})");
  c.Send(R"({"action":"input","sessionId":")" + id + R"(","data":"hello"})");
  c.UntilMatch(
      [](const auto& e) { return isType(e, "prompt_request", "blockingKind", "permission"); });
  auto got = apns.WaitForRequests(1);
  ASSERT_TRUE(server.WaitFor("push notification sent: sessionID=" + id)) << server.Output();
  // Progress while the phone is active pushes nothing; the prompt pushed once.
  std::this_thread::sleep_for(500ms);
  // The list is fetched again after the pause, so that a second, late push would be counted too.
  got = apns.Requests();
  ASSERT_EQ(got.size(), 1u) << server.Output();
  EXPECT_EQ(got[0].path, "/3/device/devtok1");
  EXPECT_EQ(got[0].headers.at("apns-topic"), "com.example.quarvel");
  EXPECT_TRUE(quarvel::util::Contains(got[0].body, "\"body\":\"AI 助手需要你确认权限\""))
      << got[0].body;
  EXPECT_TRUE(quarvel::util::Contains(got[0].body, "\"blockingKind\":\"permission\""))
      << got[0].body;
  EXPECT_TRUE(quarvel::util::Contains(got[0].body, "\"type\":\"action_needed\"")) << got[0].body;
  EXPECT_FALSE(got[0].BearerToken().empty());
  // The device token never reaches the log.
  EXPECT_FALSE(quarvel::util::Contains(server.Output(), "devtok1"));
}

}  // namespace
