#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "gateway/client_conn.h"
#include "gateway/handler.h"
#include "logx/logx.h"
#include "support/fake_conn.h"
#include "support/http_serving.h"
#include "support/log_capture.h"
#include "transport/http_request.h"
#include "transport/response_recorder.h"
#include "transport/response_writer.h"
#include "util/json.h"

namespace quarvel::gateway {
namespace {

// ---- The connection loop ------------------------------------------------------------------------

using testing::FakeClientConn;
using transport::HttpRequest;
using transport::ParseRequestTarget;
using transport::ResponseRecorder;
using transport::ResponseWriter;

std::string str(const boost::json::value& v) {
  return v.is_string() ? std::string(v.get_string()) : boost::json::serialize(v);
}

boost::json::object parsed(const std::string& text) {
  auto v = util::json::Parse(text);
  EXPECT_TRUE(v && v->is_object()) << text;
  return v && v->is_object() ? v->get_object() : boost::json::object{};
}

TEST(ServeClientConn, PingsErrorsAndUnknownActions) {
  FakeClientConn conn({
      R"({"action":"ping","pingId":"a"})",
      R"({"action":"ping","pingId":7})",
      R"({"action":"ping","pingId":null})",
      R"({"action":"ping"})",
      R"({"action":"ping","pingId":"  "})",
      R"({"action":"ping","pingId":2.5})",
      R"(null)",
      R"({"action":"warp_drive"})",
      R"({"action":5})",
      R"({"action":"ping","pingId":" b "})",
  });
  // Answers go through the write queues; the client hangs up once it has read the two greeting
  // events and all nine answers (null is skipped without one).
  conn.EndAfterWrites(11);
  auto h = NewHandler("tok", nullptr);
  util::FakeClock clock(util::Time::Unix(1'700'000'000, 250'000'000));
  h->Clock = &clock;
  h->ServeClientConn(util::Background(), conn);
  EXPECT_TRUE(conn.Closed());
  // Pongs take the priority queue, so the greeting may be written after some of them.
  std::vector<std::string> greeting, out;
  for (const auto& text : conn.Written()) {
    const std::string type = str(parsed(text).at("type"));
    (type == "session_state" || type == "agent_state" ? greeting : out).push_back(text);
  }
  ASSERT_EQ(greeting.size(), 2u);
  ASSERT_EQ(out.size(), 9u);
  // Without a store the greeting is the connection state, then the idle agent state.
  auto state = parsed(greeting[0]);
  EXPECT_EQ(str(state.at("type")), "session_state");
  EXPECT_EQ(str(state.at("state")), "active");
  EXPECT_EQ(str(state.at("msg")), "connected");
  EXPECT_FALSE(state.contains("sessionId")) << greeting[0];
  auto agent = parsed(greeting[1]);
  EXPECT_EQ(str(agent.at("type")), "agent_state");
  EXPECT_EQ(str(agent.at("msg")), "空闲");

  const std::vector<std::optional<std::string>> pingIDs = {"a",          "7",          std::nullopt,
                                                           std::nullopt, std::nullopt, "2.5"};
  for (size_t i = 0; i < pingIDs.size(); ++i) {
    auto pong = parsed(out[i]);
    EXPECT_EQ(str(pong.at("type")), "pong") << i;
    EXPECT_EQ(str(pong.at("sessionId")), "") << i;
    auto ts = util::Time::ParseRFC3339(std::string(pong.at("ts").as_string()));
    EXPECT_TRUE(ts) << out[i];
    EXPECT_EQ(std::string(pong.at("ts").as_string()), "2023-11-14T22:13:20.25Z") << i;
    if (pingIDs[i]) {
      EXPECT_EQ(str(pong.at("pingId")), *pingIDs[i]) << i;
    } else {
      EXPECT_FALSE(pong.contains("pingId")) << out[i];
    }
  }
  auto unknown = parsed(out[6]);
  EXPECT_EQ(str(unknown.at("type")), "error");
  EXPECT_EQ(str(unknown.at("msg")), "unknown action: warp_drive");
  EXPECT_TRUE(std::string(parsed(out[7]).at("msg").as_string()).starts_with("invalid json: "));
  EXPECT_EQ(str(parsed(out[8]).at("pingId")), "b");
}

// A message that is no JSON object ends the connection with the reader's error, and nothing is
// answered; an object whose envelope has a wrong type is answered and the connection goes on.
TEST(ServeClientConn, MessagesThatAreNoJSONObjectEndTheConnection) {
  struct Case {
    std::string message;
    bool ends;
    std::string err;  // the end of the INFO line, or the start of the answer's msg
  };
  const std::vector<Case> cases = {
      {R"([1,2])", true, " err=json: cannot unmarshal array into value of type object"},
      {R"([])", true, " err=json: cannot unmarshal array into value of type object"},
      {R"("exec")", true, " err=json: cannot unmarshal string into value of type object"},
      {R"(42)", true, " err=json: cannot unmarshal number into value of type object"},
      {R"(true)", true, " err=json: cannot unmarshal bool into value of type object"},
      {R"({not json)", true, ""},
      {R"({"action":"ping")", true, ""},
      {R"({"action":5})", false,
       R"(invalid json: json: cannot unmarshal number into field "action" of type string)"},
      {R"({"action":"ping","sessionId":[1]})", false, "invalid json: "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    std::mutex mu;
    logx::SetOutput([&](std::string_view e) {
      std::lock_guard lk(mu);
      lines.emplace_back(e);
    });
    FakeClientConn conn({c.message, R"({"action":"ping","pingId":"after"})"});
    // Open until the greeting and, where the connection lives on, both answers were written.
    conn.EndAfterWrites(c.ends ? 2 : 4);
    auto h = NewHandler("tok", nullptr);
    h->ServeClientConn(util::Background(), conn);
    logx::SetOutput(nullptr);
    EXPECT_TRUE(conn.Closed()) << c.message;
    std::vector<std::string> answers;
    for (const auto& text : conn.Written()) {
      const std::string type = str(parsed(text).at("type"));
      if (type != "session_state" && type != "agent_state") answers.push_back(text);
    }
    std::string ended, warned;
    for (const auto& l : lines) {
      if (l.find("[INFO][ws] connection read loop ended: connectionID=conn-") != std::string::npos)
        ended = l;
      if (l.find("[WARN][ws] invalid websocket json payload: ") != std::string::npos) warned = l;
    }
    if (c.ends) {
      EXPECT_TRUE(answers.empty()) << c.message << " -> " << answers.front();
      ASSERT_FALSE(ended.empty()) << c.message;
      EXPECT_NE(ended.find(" sessionID= remoteAddr=127.0.0.1:1 err="), std::string::npos) << ended;
      while (!ended.empty() && (ended.back() == '\n' || ended.back() == '\r')) ended.pop_back();
      if (!c.err.empty()) {
        EXPECT_TRUE(ended.ends_with(c.err)) << ended;
      }
      EXPECT_FALSE(ended.ends_with(" err=")) << ended;
      EXPECT_TRUE(warned.empty()) << warned;
    } else {
      ASSERT_EQ(answers.size(), 2u) << c.message;
      auto err = parsed(answers[0]);
      EXPECT_EQ(str(err.at("type")), "error");
      EXPECT_TRUE(str(err.at("msg")).starts_with(c.err)) << str(err.at("msg"));
      EXPECT_EQ(str(parsed(answers[1]).at("pingId")), "after");
      EXPECT_FALSE(warned.empty()) << c.message;
      // The reader ends only on the client's hang-up after the answers.
      EXPECT_EQ(ended.find("json"), std::string::npos) << ended;
    }
  }
}

// A client that sends 1,000 pings back to back and reads its answers a few at a time: every
// pong comes back, in order, and the connection stays.
TEST(ServeClientConn, PingsSentBackToBackAllGetTheirPongsFromASlowReader) {
  constexpr size_t kPings = 1000;
  std::deque<std::string> in;
  for (size_t i = 0; i < kPings; ++i) {
    in.push_back(R"({"action":"ping","pingId":")" + std::to_string(i) + "\"}");
  }
  FakeClientConn conn(std::move(in));
  conn.HoldOpen();
  conn.BlockWrites();
  auto h = NewHandler("tok", nullptr);
  std::thread serving([&] { h->ServeClientConn(util::Background(), conn); });
  const size_t want = kPings + 2;  // and the greeting's two events
  for (size_t target = 0; target < want;) {
    target = std::min(target + 3, want);
    conn.AllowWrites(3);
    if (!conn.WaitForWrites(target)) break;
  }
  EXPECT_FALSE(conn.Closed()) << "the reading client was cut off";
  size_t next = 0;
  for (const auto& text : conn.Written()) {
    auto o = parsed(text);
    if (str(o.at("type")) != "pong") continue;
    EXPECT_EQ(str(o.at("pingId")), std::to_string(next)) << "pongs keep the pings' order";
    ++next;
  }
  EXPECT_EQ(next, kPings);
  (void)conn.Close();
  serving.join();
}

TEST(ServeHTTP, RejectsMissingAndWrongTokens) {
  std::vector<std::string> lines;
  logx::SetOutput([&](std::string_view e) { lines.emplace_back(e); });
  auto h = NewHandler("secret", nullptr);
  for (std::string target : {"/ws", "/ws?token=", "/ws?token=secreT", "/ws?token=secret2"}) {
    HttpRequest r;
    r.method = "GET";
    ASSERT_TRUE(ParseRequestTarget(target, r));
    r.remoteAddr = "10.0.0.9:5555";
    ResponseRecorder w;
    h->ServeHTTP(w, r);
    EXPECT_EQ(w.code, 401) << target;
    EXPECT_EQ(w.body, "unauthorized\n");
  }
  // The right token on a request that is no handshake.
  HttpRequest r;
  r.method = "GET";
  ASSERT_TRUE(ParseRequestTarget("/ws?token=secret", r));
  r.remoteAddr = "10.0.0.9:5555";
  ResponseRecorder w;
  h->ServeHTTP(w, r);
  EXPECT_EQ(w.code, 400);
  logx::SetOutput(nullptr);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[0].find("[WARN][ws] reject unauthorized request: remoteAddr=10.0.0.9:5555"),
            std::string::npos);
  EXPECT_NE(lines[4].find("[ERROR][ws] websocket upgrade failed: remoteAddr=10.0.0.9:5555 err="
                          "websocket: the client is not using the websocket protocol: 'upgrade' "
                          "token not found in 'Connection' header"),
            std::string::npos);
}

// ---- The handler behind the network server
// ---------------------------------------------------------------------------

using testing::LogCapture;
using testing::Serving;

// A binary message is answered with a close frame saying 1003 (data of a type not taken) and
// ends the connection's loop with the read error.
TEST(HttpServer, BinaryFrameGetsClose1003) {
  LogCapture log;
  auto handler = NewHandler("tok", nullptr);
  Serving serving([&](ResponseWriter& w, HttpRequest& req) { handler->ServeHTTP(w, req); });
  namespace net = boost::asio;
  namespace websocket = boost::beast::websocket;
  net::io_context ioc;
  websocket::stream<net::ip::tcp::socket> ws(ioc);
  ws.next_layer().connect(
      {net::ip::make_address("127.0.0.1"), static_cast<uint16_t>(serving.port)});
  ws.handshake("127.0.0.1", "/ws?token=tok");
  boost::beast::flat_buffer buf;
  boost::system::error_code ec;
  // The greeting (without a store: the state and the agent state) is read first. A binary
  // message sent while it is still being written would race the writer: a greeting write that
  // meets the close fails and may end the connection before the read error is seen.
  for (int i = 0; i < 2; ++i) {
    buf.clear();
    ws.read(buf);
    EXPECT_TRUE(ws.got_text());
  }
  ws.binary(true);
  ws.write(net::buffer(std::string("\x01\x02", 2)));
  buf.clear();
  ws.read(buf, ec);
  EXPECT_EQ(ec, websocket::error::closed) << ec.message();
  EXPECT_EQ(ws.reason().code, websocket::close_code::unknown_data);
  // The close reaches the client without waiting for the loop; stopping the server before the
  // loop has taken the read error would end the loop on its cancelled context instead.
  const std::string ended = "[INFO][ws] connection read loop ended: connectionID=conn-";
  EXPECT_TRUE(log.WaitFor(ended));
  serving.Stop();
  std::string text = log.Text();
  size_t at = text.find(ended);
  ASSERT_NE(at, std::string::npos) << text;
  std::string line = text.substr(at, text.find('\n', at) - at);
  EXPECT_NE(line.find(" sessionID= remoteAddr=127.0.0.1:"), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with(" err=only text messages are supported")) << line;
}

// A text message that is no JSON object ends the WebSocket: the socket closes without an answer,
// and the loop logs the reader's error.
TEST(HttpServer, WebSocketTextThatIsNoJSONObjectEndsTheConnection) {
  namespace net = boost::asio;
  namespace websocket = boost::beast::websocket;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[1,2]", " err=json: cannot unmarshal array into value of type object"},
      {"{oops", " err="},
  };
  for (const auto& [message, err] : cases) {
    LogCapture log;
    auto handler = NewHandler("tok", nullptr);
    Serving serving([&](ResponseWriter& w, HttpRequest& req) { handler->ServeHTTP(w, req); });
    net::io_context ioc;
    websocket::stream<net::ip::tcp::socket> ws(ioc);
    ws.next_layer().connect(
        {net::ip::make_address("127.0.0.1"), static_cast<uint16_t>(serving.port)});
    ws.handshake("127.0.0.1", "/ws?token=tok");
    boost::beast::flat_buffer buf;
    for (int i = 0; i < 2; ++i) {
      buf.clear();
      ws.read(buf);
    }
    ws.write(net::buffer(message));
    boost::system::error_code ec;
    // The server may have closed already; the ping is only there to be left unanswered.
    ws.write(net::buffer(std::string(R"({"action":"ping"})")), ec);
    buf.clear();
    ws.read(buf, ec);
    EXPECT_TRUE(ec) << message << " answered " << boost::beast::buffers_to_string(buf.data());
    const std::string ended = "[INFO][ws] connection read loop ended: connectionID=conn-";
    EXPECT_TRUE(log.WaitFor(ended)) << message;
    serving.Stop();
    std::string text = log.Text();
    size_t at = text.find(ended);
    ASSERT_NE(at, std::string::npos) << text;
    std::string line = text.substr(at, text.find('\n', at) - at);
    EXPECT_NE(line.find(err), std::string::npos) << line;
    EXPECT_FALSE(line.ends_with(" err=")) << line;
    EXPECT_EQ(text.find("invalid websocket json payload"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace quarvel::gateway
