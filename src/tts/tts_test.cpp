// The speech routes through the service and the HTTP provider against a fake speech service on
// loopback.
#include <gtest/gtest.h>

// The cases name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "support/fake_speech_service.h"
#include "transport/http_request.h"
#include "transport/response_recorder.h"
#include "tts/http_handler.h"
#include "util/text.h"

namespace quarvel::tts {
namespace {

using testing::FakeSpeechService;
using testing::SpeechAnswer;
using testing::SpeechRequest;

// A request body read from memory.
class stringBody final : public transport::RequestBody {
 public:
  explicit stringBody(std::string s) : s_(std::move(s)) {}
  util::Result<std::string> ReadAll(size_t maxBytes) override {
    // A body of exactly maxBytes passes; one byte more fails as a whole instead of being cut
    // short.
    if (s_.size() > maxBytes) return util::Fail("http: request body too large");
    return s_;
  }

 private:
  std::string s_;
};

// The defaults make an authorised POST with an empty body, so a case that sets only the body tests
// the body alone.
struct call {
  std::string method = "POST";
  std::string target = "/api/tts/synthesize?token=tok";
  std::string body;
  std::string authorization;
};

// Runs one request straight through the handler, without a server or a router. The request holds a
// bare pointer to the local body, so the body must live until the handler returns; only the
// recorder leaves the function.
transport::ResponseRecorder serve(const HTTPHandler& h, const call& c, bool health = false) {
  transport::HttpRequest r;
  r.method = c.method;
  r.target = c.target;
  // A target that does not parse marks the test as failed but lets it go on.
  EXPECT_TRUE(transport::ParseRequestTarget(c.target, r));
  // Left out entirely when empty, so the "no token" case sends no Authorization header rather than
  // a blank one.
  if (!c.authorization.empty()) r.header.Set("Authorization", c.authorization);
  stringBody body(c.body);
  r.body = &body;
  r.ctx = util::Background();
  transport::ResponseRecorder w;
  if (health) {
    h.HandleHealthz(w, r);
  } else {
    h.HandleSynthesize(w, r);
  }
  return w;
}

// Builds the whole chain of handler, service and HTTP provider. The token is given with blanks
// around it while requests send "tok", so each accepted request also shows that it is trimmed. The
// length 0 and the empty format select the service's defaults, 200 characters and "wav".
std::shared_ptr<HTTPHandler> handlerFor(const std::string& url, int64_t timeoutMs = 5000) {
  auto provider = std::make_shared<ChatTTSHTTPProvider>(url, std::chrono::milliseconds(timeoutMs));
  return NewHTTPHandler(" tok ", true, "chattts-http", NewService(provider, 0, ""));
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// One handler and one fake service are shared by the cases; only the scripted answer changes
// between them. The two slashes added to the base URL must be trimmed for the calls to reach the
// service.
TEST(SpeechSynthesize, AnswersByCase) {
  FakeSpeechService speech;
  auto h = handlerFor(speech.URL() + "//");
  struct Case {
    std::string name;
    call c;
    SpeechAnswer answer;
    int wantStatus;
    std::string wantBody;  // exact, or the prefix when it ends with "*"
    // The default suits the plain-text error answers; cases that expect audio must name
    // "audio/wav" themselves.
    std::string wantType = "text/plain; charset=utf-8";
  } cases[] = {
      {"200 characters pass",
       {.body = R"({"text":")" + repeat("语", 200) + R"("})"},
       {},
       200,
       "RIFF-audio",
       "audio/wav"},
      {"201 characters",
       {.body = R"({"text":")" + repeat("语", 201) + R"("})"},
       {},
       400,
       "text exceeds maximum length: max=200\n"},
      {"blank text", {.body = R"({"text":"   "})"}, {}, 400, "text is required\n"},
      {"format in capitals",
       {.body = R"({"text":"hi","format":" WAV "})"},
       {},
       200,
       "RIFF-audio",
       "audio/wav"},
      {"other format",
       {.body = R"({"text":"hi","format":"mp3"})"},
       {},
       400,
       "format is not supported\n"},
      {"wrong query token, right bearer",
       {.target = "/api/tts/synthesize?token=bad",
        .body = R"({"text":"hi"})",
        .authorization = "BEARER tok"},
       {},
       200,
       "RIFF-audio",
       "audio/wav"},
      {"no token",
       {.target = "/api/tts/synthesize", .body = R"({"text":"hi"})"},
       {},
       401,
       "unauthorized\n"},
      {"bearer without a token",
       {.target = "/api/tts/synthesize", .body = R"({"text":"hi"})", .authorization = "Bearer "},
       {},
       401,
       "unauthorized\n"},
      {"wrong method", {.method = "GET"}, {}, 405, "method not allowed\n"},
      {"bad json", {.body = "{"}, {}, 400, "invalid json body\n"},
      {"non-audio type",
       {.body = R"({"text":"hi"})"},
       {.contentType = "text/html"},
       502,
       "tts provider unavailable: python service returned unsupported content type: "
       "text/html\n"},
      {"no type",
       {.body = R"({"text":"hi"})"},
       {.contentType = std::nullopt},
       200,
       "RIFF-audio",
       "audio/wav"},
      {"empty 500",
       {.body = R"({"text":"hi"})"},
       {.status = 500, .body = ""},
       502,
       "tts provider unavailable: python service returned 500: 500 Internal Server Error\n"},
      {"500 with a text",
       {.body = R"({"text":"hi"})"},
       {.status = 503, .body = " busy " + repeat("x", 5000)},
       502,
       "tts provider unavailable: python service returned 503: busy xxx*"},
      {"empty audio",
       {.body = R"({"text":"hi"})"},
       {.body = ""},
       502,
       "tts provider unavailable: tts provider returned empty audio\n"},
  };
  for (const auto& c : cases) {
    // The closure holds its own copy of the answer, so it does not depend on the loop variable.
    speech.Script([a = c.answer](const SpeechRequest&) { return a; });
    auto w = serve(*h, c.c);
    EXPECT_EQ(w.code, c.wantStatus) << c.name << ": " << w.body;
    // A trailing "*" asks for a prefix match, used where the error body is too long to spell out.
    if (util::HasSuffix(c.wantBody, "*")) {
      // The scripted 5006 bytes must arrive cut and trimmed: the 55 bytes up to "503: ", at most
      // 4096 of the body and a newline make at most 4152, which is under the 4200 checked below.
      EXPECT_TRUE(util::HasPrefix(w.body, c.wantBody.substr(0, c.wantBody.size() - 1)))
          << c.name << ": " << w.body.substr(0, 100);
      // The service's error body is read up to 4096 bytes only.
      EXPECT_LT(w.body.size(), 4200u) << c.name;
    } else {
      EXPECT_EQ(w.body, c.wantBody) << c.name;
    }
    EXPECT_EQ(w.sent.Get("Content-Type"), c.wantType) << c.name;
  }
}

// Follows one successful request in both directions: what the speech service receives, and which
// headers the caller gets back. The text has blanks around it, the format is missing and an
// unknown key is present, so the body sent on must hold the trimmed text, "wav" and nothing else.
TEST(SpeechSynthesize, CallsTheServiceAndNamesTheFile) {
  FakeSpeechService speech;
  auto h = handlerFor(speech.URL() + "///");
  auto w = serve(*h, {.body = R"({"text":"  你好 ","unknown":1})"});
  ASSERT_EQ(w.code, 200) << w.body;
  auto got = speech.Requests();
  // Must stop the test on a mismatch, since the lines below index the first request.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/synthesize");
  EXPECT_EQ(got[0].headers["content-type"], "application/json");
  EXPECT_EQ(got[0].headers["accept"], "audio/wav");
  EXPECT_EQ(got[0].body, R"({"text":"你好","format":"wav"})");
  const std::string disposition = w.sent.Get("Content-Disposition");
  // This check and the next one must be fatal, because the substr below relies on both fixed ends
  // being there.
  ASSERT_TRUE(util::HasPrefix(disposition, "inline; filename=\"tts-")) << disposition;
  ASSERT_TRUE(util::HasSuffix(disposition, ".wav\"")) << disposition;
  // The opening part up to "tts-" is 22 characters and the closing .wav with its quote is 5, which
  // leaves only the digits.
  const std::string ms = disposition.substr(22, disposition.size() - 22 - 5);
  // Unix time in milliseconds has 13 digits from 2001 until 2286; seconds would give 10 and
  // nanoseconds 19.
  EXPECT_EQ(ms.size(), 13u) << disposition;
  EXPECT_EQ(ms.find_first_not_of("0123456789"), std::string::npos) << disposition;
  // The fake's default audio, "RIFF-audio", is 10 bytes long.
  EXPECT_EQ(w.sent.Get("Content-Length"), "10");
}

// The answer is delayed 5 s against a provider limit of 200 ms, so the client's own limit ends the
// call. The result must be 504 with the bare time-out text, not the 502 used for other provider
// failures.
TEST(SpeechSynthesize, SlowServiceTimesOut) {
  FakeSpeechService speech;
  speech.Script([](const SpeechRequest&) {
    SpeechAnswer a;
    a.delay = std::chrono::seconds(5);
    return a;
  });
  auto h = handlerFor(speech.URL(), 200);
  auto w = serve(*h, {.body = R"({"text":"hi"})"});
  EXPECT_EQ(w.code, 504);
  EXPECT_EQ(w.body, "tts provider timeout\n");
}

TEST(SpeechHealth, AnswersByCase) {
  FakeSpeechService speech;
  auto h = handlerFor(speech.URL());
  // Far below the provider's own 5000 ms, so in the "slow" case it is this limit that has to end
  // the call.
  h->HealthTimeout = std::chrono::milliseconds(300);
  struct Case {
    std::string name;
    call c;
    SpeechAnswer answer;
    int wantStatus;
    std::string wantBody;
  } cases[] = {
      {"ok",
       {.method = "GET", .target = "/api/tts/healthz?token=tok"},
       {.body = "<ignored>"},
       200,
       "{\"provider\":\"chattts-http\",\"status\":\"ok\"}\n"},
      {"down",
       {.method = "GET", .target = "/api/tts/healthz?token=tok"},
       {.status = 500, .body = "<b>bad & worse</b>"},
       502,
       "{\"error\":\"python healthz returned 500: \\u003cb\\u003ebad \\u0026 "
       "worse\\u003c/b\\u003e\",\"provider\":\"chattts-http\",\"status\":\"down\"}\n"},
      {"slow",
       {.method = "GET", .target = "/api/tts/healthz?token=tok"},
       {.delay = std::chrono::seconds(5)},
       504,
       "{\"error\":\"tts provider timeout\",\"provider\":\"chattts-http\",\"status\":\"down\"}\n"},
      {"post",
       {.method = "POST", .target = "/api/tts/healthz?token=tok"},
       {},
       405,
       "method not allowed\n"},
      {"no token", {.method = "GET", .target = "/api/tts/healthz"}, {}, 401, "unauthorized\n"},
  };
  for (const auto& c : cases) {
    speech.Script([a = c.answer](const SpeechRequest&) { return a; });
    auto w = serve(*h, c.c, true);
    EXPECT_EQ(w.code, c.wantStatus) << c.name;
    EXPECT_EQ(w.body, c.wantBody) << c.name;
  }
  // The first recorded request belongs to the "ok" case, the first in the table.
  EXPECT_EQ(speech.Requests().at(0).target, "/healthz");
  EXPECT_EQ(speech.Requests().at(0).method, "GET");
}

// Covers the answers given without a working speech service: the feature switched off, an empty
// access token, and a service that has gone away.
TEST(SpeechHealth, DisabledAndUnreachable) {
  // The null service shows that a disabled handler answers before it needs one.
  auto off = NewHTTPHandler("tok", false, "chattts-http", nullptr);
  EXPECT_EQ(serve(*off, {.method = "GET", .target = "/x?token=tok"}, true).code, 404);
  EXPECT_EQ(serve(*off, {.body = R"({"text":"hi"})"}).body, "tts is disabled\n");
  // An empty access token lets nobody in.
  auto open = NewHTTPHandler("", true, "chattts-http", NewService(nullptr, 0, ""));
  // Both the query token and the bearer token are empty and so equal the configured one, yet the
  // answer must be 401. The service has no provider, so a request let through would not give that
  // status.
  EXPECT_EQ(serve(*open, {.target = "/x?token=", .authorization = "Bearer "}).code, 401);

  // Declared outside the block so that the address outlives the fake, which is destroyed before
  // the first call is made to it.
  std::string url;
  {
    FakeSpeechService gone;
    url = gone.URL();
  }
  auto h = handlerFor(url);
  auto w = serve(*h, {.method = "GET", .target = "/x?token=tok"}, true);
  EXPECT_EQ(w.code, 502);
  // Only the start of the message is compared, up to the URL, leaving the cause of the failed
  // connection open.
  EXPECT_TRUE(util::Contains(w.body, "call python healthz: Get " + url + "/healthz")) << w.body;
  w = serve(*h, {.body = R"({"text":"hi"})"});
  EXPECT_EQ(w.code, 502);
  EXPECT_TRUE(util::HasPrefix(w.body, "tts provider unavailable: call python service: Post "))
      << w.body;
}

}  // namespace
}  // namespace quarvel::tts
