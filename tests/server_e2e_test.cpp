// End-to-end tests of quarvel-server: the real binary on a free loopback port with a temporary
// HOME, talked to over HTTP and WebSocket.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "data/claudesync/env.h"
#include "data/claudesync/transcript.h"
#include "data/codexsync/test_home.h"
#include "data/file_store.h"
#include "fakes/fake_agent_support.h"
#include "platform/child.h"
#include "support/e2e_server.h"
#include "support/temp_dir.h"
#include "util/json.h"
#include "util/quote.h"
#include "util/text.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

using namespace quarvel::testing::e2e;

// Lines of the output that hold text, in order.
size_t indexOf(const std::string& out, const std::string& text, size_t from = 0) {
  // Gives an offset and not a line: the first match at or after from, or npos. A caller that wants
  // order passes the end of its previous match.
  return out.find(text, from);
}

// ---- One server for the route tests
// -------------------------------------------------------------------

class ServerTest : public ::testing::Test {
 protected:
  // One server serves every test of this suite, and sessions created by one test remain for the
  // next. The tests therefore look for the ids they created and do not count the sessions.
  static void SetUpTestSuite() {
    server_ = new Server({}, {});
    ASSERT_TRUE(server_->WaitFor("Ready: addr=")) << server_->Output();
    files_ = server_->home() + "/files";
    std::filesystem::create_directories(files_ + "/folder");
    std::ofstream(files_ + "/data.txt") << "0123456789abcdefghij";
    std::ofstream(files_ + "/say \"hi\".txt") << "quoted";
    // 8 MiB, for the client that reads no more than 1024 bytes of it and then leaves, so that
    // nearly the whole download is still to come.
    std::ofstream big(files_ + "/big.bin", std::ios::binary);
    big << std::string(8 << 20, 'z');
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static int port() { return server_->port(); }
  // Percent-escapes every byte of the path outside a small plain set, so a name with a space and
  // quotes such as say "hi".txt becomes say%20%22hi%22.txt. The token is put in as it is, so a
  // token given here must not need escaping.
  static std::string downloadURL(const std::string& path, const std::string& token = kToken) {
    std::string escaped;
    // The bytes are taken as unsigned: isalnum is undefined for negative values, and a negative
    // char would print as more than two hex digits.
    for (unsigned char c : path) {
      if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') {
        escaped.push_back(static_cast<char>(c));
      } else {
        // Room for the percent sign, two hex digits and the closing zero.
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        escaped += hex;
      }
    }
    return "/download?token=" + token + "&path=" + escaped;
  }

  static Server* server_;
  static std::string files_;
};
Server* ServerTest::server_ = nullptr;
std::string ServerTest::files_;

TEST_F(ServerTest, StartUpLinesInOrderWithoutTheToken) {
  std::string out = server_->Output();
  // Several entries are only the start of a line, because what follows, such as the commit or the
  // start-up time, differs from run to run. Entries that end in a newline must match to the end of
  // the line.
  const std::vector<std::string> lines = {
      "[INFO][bootstrap] ========================================\n",
      "[INFO][bootstrap] Quarvel backend 0.3.0\n",
      "[INFO][bootstrap] build metadata: commit=",
      "[INFO][bootstrap] ========================================\n",
      "[INFO][bootstrap] Starting Quarvel\n",
      "[INFO][bootstrap] Loading configuration\n",
      "[INFO][bootstrap] Initializing session store\n",
      "[INFO][bootstrap] Session store ready: driver=file dir=" + server_->home() +
          "/.quarvel/sessions\n",
      "[INFO][bootstrap] Configuration summary: port=" + std::to_string(port()) + " listen=:" +
          std::to_string(port()) + " exposureMode=lan authToken=configured relayMode=false",
      "[INFO][bootstrap] Initializing push service\n",
      "[INFO][bootstrap] APNs not configured, push notifications disabled\n",
      "[INFO][bootstrap] Preparing websocket handler\n",
      "[INFO][bootstrap] WebSocket handler ready\n",
      "[INFO][bootstrap] TTS handler disabled\n",
      "[INFO][bootstrap] Registering routes\n",
      "[INFO][bootstrap] Registered routes: /ws, /healthz, /version, /download, /\n",
      "[INFO][bootstrap] Starting HTTP server\n",
      "[INFO][bootstrap] Ready: addr=:" + std::to_string(port()) +
          " exposureMode=lan health=http://localhost:" + std::to_string(port()) +
          "/healthz version=http://localhost:" + std::to_string(port()) +
          "/version ws=ws://localhost:" + std::to_string(port()) + "/ws?token=<redacted> startup=",
  };
  // Moves past each match. The line of equal signs is listed twice, and only because the search
  // goes on behind the first one does the second entry stand for the closing line.
  size_t at = 0;
  for (const auto& l : lines) {
    size_t found = indexOf(out, l, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << l << "\n" << out;
    at = found + l.size();
  }
  // The Ready line shows the address with a redacted token; this looks through the whole output
  // for the real one.
  EXPECT_EQ(out.find(kToken), std::string::npos) << "the token was logged";
  EXPECT_TRUE(std::filesystem::is_directory(server_->home() + "/.quarvel/sessions"));
  // The build stamps: seven hex digits and a UTC time.
  auto v = get(port(), "/version");
  // The log and the version route must name the same build, so the expected metadata line is put
  // together from the route's answer.
  auto parsed = quarvel::util::json::Parse(v.body);
  ASSERT_TRUE(parsed && parsed->is_object()) << v.body;
  std::string commit = str(parsed->get_object(), "commit");
  std::string date = str(parsed->get_object(), "buildDate");
  EXPECT_NE(out.find("build metadata: commit=" + commit + " buildDate=" + date + "\n"),
            std::string::npos);
  // A UTC time in whole seconds, such as 2026-03-01T09:00:00Z, has exactly 20 characters.
  EXPECT_EQ(date.size(), 20u) << date;
  EXPECT_TRUE(date.ends_with("Z")) << date;
}

TEST_F(ServerTest, HealthAndVersion) {
  auto h = get(port(), "/healthz");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "ok");
  EXPECT_EQ(h.header("content-type"), "text/plain; charset=utf-8");
  // The version route does not look at the method: a POST or DELETE gets the same answer as a GET.
  for (std::string method : {"GET", "POST", "DELETE"}) {
    auto v = request(port(), method, "/version");
    EXPECT_EQ(v.status, 200) << method;
    EXPECT_EQ(v.header("content-type"), "application/json") << method;
    EXPECT_TRUE(v.body.starts_with("{\"version\":\"0.3.0\",\"commit\":\"")) << v.body;
    // The JSON ends without a newline, unlike the plain error texts of the download route.
    EXPECT_FALSE(v.body.ends_with("\n"));
  }
}

TEST_F(ServerTest, Download) {
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // The second row names a file that exists but gives no token and still gets 401, so the token is
  // checked before the path. A path of one escaped space counts as empty, and a directory or a
  // missing file is a 400, not a 404.
  const std::vector<Case> cases = {
      {"/download", 401, "unauthorized\n"},
      {"/download?path=" + files_ + "/data.txt", 401, "unauthorized\n"},
      {downloadURL(files_ + "/data.txt", "wrong"), 401, "unauthorized\n"},
      {"/download?token=" + kToken + "&path=%20", 400, "path is required\n"},
      {downloadURL(files_ + "/folder"), 400, "path is a directory\n"},
      {downloadURL(files_ + "/nope.txt"), 400, "file not found\n"},
      {downloadURL(files_ + "/data.txt"), 200, "0123456789abcdefghij"},
  };
  for (const auto& c : cases) {
    auto r = get(port(), c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  auto ok = get(port(), downloadURL(files_ + "/data.txt"));
  EXPECT_EQ(ok.header("content-disposition"), "attachment; filename=\"data.txt\"");
  EXPECT_EQ(ok.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(ok.header("accept-ranges"), "bytes");
  // Kept in order to be sent back below as the condition, so that it matches the file's time
  // exactly, whenever the file was written.
  std::string lastModified = ok.header("last-modified");
  EXPECT_TRUE(lastModified.ends_with(" GMT")) << lastModified;

  auto quoted = get(port(), downloadURL(files_ + "/say \"hi\".txt"));
  EXPECT_EQ(quoted.status, 200);
  // A quote inside the file name is escaped with a backslash, as otherwise it would end the quoted
  // value of the header early.
  EXPECT_EQ(quoted.header("content-disposition"), "attachment; filename=\"say \\\"hi\\\".txt\"");

  // Both ends of a range are included: bytes 10 to 13 of the 20 characters are a, b, c and d, the
  // ones right after the ten digits.
  auto range = get(port(), downloadURL(files_ + "/data.txt"), {{"Range", "bytes=10-13"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "abcd");
  EXPECT_EQ(range.header("content-range"), "bytes 10-13/20");
  // The range starts at 50, behind the end of a 20-byte file, so there is nothing to send. The
  // answer names only the full size, with a star in place of the range.
  auto outside = get(port(), downloadURL(files_ + "/data.txt"), {{"Range", "bytes=50-"}});
  EXPECT_EQ(outside.status, 416);
  EXPECT_EQ(outside.header("content-range"), "bytes */20");
  // Two separate ranges come back as one multipart body, whose length includes the part headers
  // and boundaries. The announced length is therefore compared with the body received and not with
  // the two bytes asked for.
  auto multi = get(port(), downloadURL(files_ + "/data.txt"), {{"Range", "bytes=0-0,19-19"}});
  EXPECT_EQ(multi.status, 206);
  EXPECT_TRUE(multi.header("content-type").starts_with("multipart/byteranges; boundary="));
  EXPECT_EQ(multi.header("content-length"), std::to_string(multi.body.size()));

  auto notModified =
      get(port(), downloadURL(files_ + "/data.txt"), {{"If-Modified-Since", lastModified}});
  // The condition repeats the file's own time, so it counts as unchanged and no body is sent.
  EXPECT_EQ(notModified.status, 304);
  EXPECT_EQ(notModified.body, "");
  auto precondition = get(port(), downloadURL(files_ + "/data.txt"),
                          {{"If-Unmodified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}});
  // The file was written during this run and so after 2001; the condition that it be unmodified
  // since then fails.
  EXPECT_EQ(precondition.status, 412);

  // HEAD announces the length that a GET would send, 20, while the body stays empty.
  auto head = request(port(), "HEAD", downloadURL(files_ + "/data.txt"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "20");
  EXPECT_EQ(head.body, "");
}

TEST_F(ServerTest, StaticTree) {
  auto root = get(port(), "/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(root.body.find("Quarvel"), std::string::npos);
  EXPECT_NE(root.body.find("/ws?token="), std::string::npos);
  // The page is sent without a modification time, so a browser cannot ask for it conditionally.
  EXPECT_EQ(root.header("last-modified"), "");

  auto index = get(port(), "/index.html");
  // The index has one address only: its file name redirects to the folder, with a relative target.
  EXPECT_EQ(index.status, 301);
  EXPECT_EQ(index.header("location"), "./");

  // Routes match exactly: /ws and /healthz exist, but the same paths with a trailing slash fall
  // through to the static files and are not found there. The speech path is missing as well, since
  // start-up logged that handler as disabled.
  for (std::string target :
       {"/missing", "/app.js", "/ws/", "/ws/x", "/healthz/", "/api/tts/synthesize"}) {
    auto r = get(port(), target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "404 page not found\n") << target;
  }
  // The path is cleaned before the lookup. The first .. cancels a, the second has nothing left to
  // cancel and stays at the root, and the client is redirected to the clean form.
  auto dotdot = get(port(), "/a/../../index.html");
  EXPECT_EQ(dotdot.status, 301);
  EXPECT_EQ(dotdot.header("location"), "/index.html");
}

TEST_F(ServerTest, WebSocketNeedsTheToken) {
  // No token, an empty one and a wrong one must look the same from outside. The upgrade request
  // goes out as a plain HTTP request so that status and body of the refusal can be read.
  for (std::string target : {"/ws", "/ws?token=", "/ws?token=wrong"}) {
    auto r = get(port(), target,
                 {{"Connection", "Upgrade"},
                  {"Upgrade", "websocket"},
                  {"Sec-WebSocket-Version", "13"},
                  {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
    EXPECT_EQ(r.status, 401) << target;
    EXPECT_EQ(r.body, "unauthorized\n");
  }
  EXPECT_TRUE(server_->WaitFor("[WARN][ws] reject unauthorized request: remoteAddr=127.0.0.1:"));
  // With the real WebSocket client the refusal shows up as a failed handshake, thrown from the
  // constructor.
  EXPECT_THROW(WsClient(port(), "/ws?token=wrong"), boost::system::system_error);
}

TEST_F(ServerTest, WebSocketPingsAndErrors) {
  WsClient c(port(), "/ws?token=" + kToken);
  struct Case {
    std::string send;
    std::string pingId;
  };
  // A numeric id comes back as 7, while null is treated like an id that was not sent: in both
  // cases the pong has no pingId.
  const std::vector<Case> pings = {
      {R"({"action":"ping","pingId":"a"})", "a"},
      {R"({"action":"ping","pingId":7})", "7"},
      {R"({"action":"ping","pingId":null})", "<missing>"},
      {R"({"action":"ping"})", "<missing>"},
  };
  for (const auto& p : pings) {
    auto pong = c.Call(p.send);
    EXPECT_EQ(str(pong, "type"), "pong") << p.send;
    EXPECT_EQ(str(pong, "sessionId"), "") << p.send;
    EXPECT_EQ(str(pong, "pingId"), p.pingId) << p.send;
    std::string ts = str(pong, "ts");
    // Twenty characters is the length of a UTC time in whole seconds; one with a fraction is
    // longer, so only a lower bound is checked.
    EXPECT_TRUE(ts.ends_with("Z") && ts.size() >= 20) << ts;
  }
  // An envelope of the wrong type is answered; a message that is no JSON object ends the
  // connection without an answer.
  auto wrongType = c.Call(R"({"action":5})");
  EXPECT_EQ(str(wrongType, "type"), "error");
  EXPECT_TRUE(str(wrongType, "msg").starts_with("invalid json: ")) << str(wrongType, "msg");
  // Each bad message gets a connection of its own, because it ends the one it arrives on and c is
  // still needed afterwards.
  for (std::string bad : {"[1,2]", "{oops"}) {
    WsClient other(port(), "/ws?token=" + kToken);
    other.Send(bad);
    // Whether this write still succeeds depends on how soon the server closes, so its result is
    // not checked. The read then overwrites ec, and only that outcome counts.
    boost::system::error_code ec;
    other.ws().write(net::buffer(std::string(R"({"action":"ping"})")), ec);
    beast::flat_buffer buf;
    other.ws().read(buf, ec);
    EXPECT_TRUE(ec) << bad << " answered " << beast::buffers_to_string(buf.data());
  }
  EXPECT_TRUE(server_->WaitFor("[INFO][ws] connection read loop ended: connectionID=conn-"));
  // Shows why the loop ended: the array was valid JSON but not an object.
  EXPECT_TRUE(server_->WaitFor("err=json: cannot unmarshal array into value of type object"));
  auto unknown = c.Call(R"({"action":"teleport"})");
  EXPECT_EQ(str(unknown, "type"), "error");
  EXPECT_EQ(str(unknown, "msg"), "unknown action: teleport");
  EXPECT_FALSE(str(unknown, "timestamp").empty());
  // Still open after every error.
  EXPECT_EQ(str(c.Call(R"({"action":"ping","pingId":"again"})"), "pingId"), "again");
  // A control ping is answered with the same data.
  std::string pongData;
  // The callback runs only while the client is reading. The control pong is therefore noticed
  // during the Call below, and the check of pongData has to come after it.
  c.ws().control_callback([&](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) pongData = std::string(payload);
  });
  c.ws().ping("hello");
  EXPECT_EQ(str(c.Call(R"({"action":"ping"})"), "type"), "pong");
  EXPECT_EQ(pongData, "hello");
}

TEST_F(ServerTest, BadInputNeverTakesTheServerDown) {
  // Bytes that are no request line still get a proper 400 before the connection ends.
  std::string malformed = rawExchange(port(), "NONSENSE\r\n\r\n");
  EXPECT_TRUE(malformed.starts_with("HTTP/1.1 400 Bad Request")) << malformed;
  // HTTP/1.1 demands a Host header, and without it even an existing route is answered with 400.
  std::string noHost = rawExchange(port(), "GET /healthz HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(noHost.starts_with("HTTP/1.1 400 Bad Request")) << noHost;
  // A single header of 2 MiB, well-formed apart from its size, so the refusal can only be about
  // the limit.
  std::string huge =
      "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n";
  std::string tooBig = rawExchange(port(), huge);
  EXPECT_TRUE(tooBig.starts_with("HTTP/1.1 431 Request Header Fields Too Large"))
      << tooBig.substr(0, 80);

  // A client that leaves in the middle of a download.
  {
    net::io_context ioc;
    tcp::socket s(ioc);
    s.connect(
        tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port())));
    std::string req = "GET " + downloadURL(files_ + "/big.bin") + " HTTP/1.1\r\nHost: x\r\n\r\n";
    net::write(s, net::buffer(req));
    char buf[1024];
    // Waits for the first piece of the answer, so that the close comes while the server is already
    // sending the file.
    s.read_some(net::buffer(buf));
    s.close();
  }
  // A WebSocket client that leaves in the middle of a frame.
  {
    WsClient c(port(), "/ws?token=" + kToken);
    // Writes below the WebSocket layer, which would otherwise complete the frame. The announced
    // payload never follows, so the server is left in the middle of a frame when the socket
    // closes.
    auto& sock = c.ws().next_layer();
    const char partial[] = {'\x81', '\xfe', '\x10',
                            '\x00', '\x01', '\x02'};  // text, 4096 bytes announced
    net::write(sock, net::buffer(partial, sizeof partial));
    sock.close();
  }
  // A WebSocket client that sends a binary message and then a proper ping.
  {
    WsClient c(port(), "/ws?token=" + kToken);
    c.ws().binary(true);
    c.ws().write(net::buffer(std::string("\x01\x02")));
  }
  // Leaves the server a moment to run into the broken connections, since a crash would otherwise
  // come only after the health check.
  std::this_thread::sleep_for(100ms);
  auto h = get(port(), "/healthz");
  EXPECT_EQ(h.status, 200);
  // A fresh connection shows that new WebSocket clients are still accepted, which the health route
  // alone would not.
  WsClient after(port(), "/ws?token=" + kToken);
  EXPECT_EQ(str(after.Call(R"({"action":"ping","pingId":"x"})"), "pingId"), "x");
}

// ---- The main road: a phone's session actions against the real server
// ---------------------------------------------

TEST_F(ServerTest, MainRoadGreetingInOrder) {
  WsClient c(port(), "/ws?token=" + kToken);
  auto got = typesOf(c.Greeting());
  // A client gets five events without asking for anything. The order is fixed, and the client
  // reads them before the test begins, so later calls do not see them.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], "session_state");
  EXPECT_EQ(str(c.Greeting()[0], "msg"), "connected");
  EXPECT_EQ(str(c.Greeting()[0], "sessionId"), "<missing>");
  EXPECT_EQ(got[1], "agent_state");
  // The text means idle: a new connection has no run.
  EXPECT_EQ(str(c.Greeting()[1], "msg"), "空闲");
  // The skill and memory catalogues may be answered with an error instead of a result. Either way
  // the answer keeps its place in the greeting, so the session list stays fifth.
  EXPECT_TRUE(got[2] == "skill_catalog_result" || got[2] == "error") << got[2];
  EXPECT_TRUE(got[3] == "memory_list_result" || got[3] == "error") << got[3];
  EXPECT_EQ(got[4], "session_list_result");
}

TEST_F(ServerTest, MainRoadCreateLoadPagesDeltaAndDelete) {
  WsClient c(port(), "/ws?token=" + kToken);
  // Without a session a ping gets the pong alone: the next answer is the next pong.
  EXPECT_EQ(str(c.Call(R"({"action":"ping","pingId":"p1"})"), "pingId"), "p1");
  // If the first pong had been followed by a snapshot, as it is once a session is selected, that
  // would be the next event and this comparison would fail.
  EXPECT_EQ(str(c.Call(R"({"action":"ping","pingId":"p2"})"), "pingId"), "p2");

  // Create with a relative directory: stored absolute, source quarvel, selected, listed.
  c.Send(R"({"action":"session_create","title":"road","cwd":"files/folder"})");
  auto created = c.Until("session_list_result");
  ASSERT_EQ(typesOf(created),
            (std::vector<std::string>{"session_created", "session_state", "session_list_result"}));
  auto summary = created[0].at("summary").as_object();
  const std::string id = str(summary, "id");
  // The server reports the resolved directory, so the expected path is resolved too; otherwise a
  // symbolic link in the temporary path would make them differ. The relative directory of the
  // request was taken from the server's home.
  const std::string folder = std::filesystem::canonical(files_ + "/folder").string();
  EXPECT_EQ(str(summary.at("runtime").as_object(), "cwd"), folder);
  EXPECT_EQ(str(summary.at("runtime").as_object(), "source"), "quarvel");
  EXPECT_EQ(str(created[1], "msg"), "session selected");
  // Looks for the new id only, because other tests of the suite may have left sessions in the same
  // list.
  bool listed = false;
  for (const auto& item : created[2].at("items").as_array()) {
    listed = listed || str(item.as_object(), "id") == id;
  }
  EXPECT_TRUE(listed);

  // With a session the pong is followed by the heartbeat snapshot.
  c.Send(R"({"action":"ping"})");
  // Reads as far as the snapshot, so both events of the heartbeat are used up and the next wait
  // starts clean.
  auto beat = c.Until("task_snapshot");
  EXPECT_EQ(typeOf(beat.front()), "pong");
  EXPECT_TRUE(str(beat.back(), "msg").ends_with("(heartbeat)")) << str(beat.back(), "msg");
  EXPECT_EQ(beat.back().find("reason"), beat.back().end());

  // A second session, then two loads: the newer one ends selected, and no history of the older
  // one follows the newer one's.
  c.Send(R"({"action":"session_create","title":"other"})");
  const std::string other = str(c.Until("session_created").back().at("summary").as_object(), "id");
  (void)c.Until("session_list_result");
  // Both loads go out before an answer is read, so that the second is already waiting while the
  // first is being handled.
  c.Send(R"({"action":"session_load","sessionId":")" + id + R"("})");
  c.Send(R"({"action":"session_load","sessionId":")" + other + R"("})");
  // Answers to the first load may come first and are passed over. At most 100 events are read, and
  // the ping after the loop then tells which session is really selected.
  for (int i = 0; i < 100; ++i) {
    auto e = c.Receive();
    if (typeOf(e) == "session_state" && str(e, "sessionId") == other) {
      EXPECT_EQ(str(e, "msg"), "history loaded");
      break;
    }
  }
  c.Send(R"({"action":"ping","pingId":"sel"})");
  auto selectedPong = c.Until("pong");
  EXPECT_EQ(str(selectedPong.back(), "sessionId"), other);
  (void)c.Until("task_snapshot");

  // Pages and deltas of the empty session.
  auto page = c.Call(R"({"action":"session_history_page","before":5,"limit":2})");
  EXPECT_EQ(typeOf(page), "session_history_page");
  EXPECT_EQ(str(page, "sessionId"), other);
  // The client claims to know three log entries of a session that has none. No delta can be formed
  // from a count ahead of the server's, so the answer asks for a full load and says why.
  auto ahead = c.Call(R"({"action":"session_delta_get","known":{"logEntryCount":3}})");
  EXPECT_EQ(typeOf(ahead), "session_delta");
  EXPECT_EQ(str(ahead, "requiresFullSync"), "true");
  EXPECT_EQ(str(ahead, "payloadLimitReason"), "client_known_log_count_exceeds_latest");
  // Asks about a session that is not the selected one, again with a count above what it holds.
  // Here the answer starts from the latest state itself, so base and latest are the same.
  auto elsewhere = c.Call(R"({"action":"session_delta_get","sessionId":")" + id +
                          R"(","known":{"logEntryCount":2}})");
  EXPECT_EQ(typeOf(elsewhere), "session_delta");
  EXPECT_EQ(boost::json::serialize(elsewhere.at("base")),
            boost::json::serialize(elsewhere.at("latest")));

  // Deleting the selected session selects the other one and sends its history.
  c.Send(R"({"action":"session_delete","sessionId":")" + other + R"("})");
  // The list is sent first and the history of the newly selected session after it, so waiting for
  // the state event collects both.
  auto deleted = c.Until("session_state");
  ASSERT_FALSE(deleted.empty());
  EXPECT_EQ(typeOf(deleted.front()), "session_list_result");
  EXPECT_EQ(str(deleted.back(), "msg"), "history loaded");
  EXPECT_EQ(str(deleted.back(), "sessionId"), id);
  auto missing = c.Call(R"({"action":"session_delete","sessionId":"no-such-session"})");
  EXPECT_EQ(str(missing, "code"), "session_delete_failed");
  // Action names are compared with their case: Ping is unknown although ping exists.
  EXPECT_EQ(str(c.Call(R"({"action":"Ping"})"), "msg"), "unknown action: Ping");
  EXPECT_TRUE(str(c.Call(R"({"action":5})"), "msg").starts_with("invalid json: "));
  // A JSON null is neither answered nor does it end the connection, unlike the array above all
  // other messages: the next event read is already the pong.
  c.Send("null");
  EXPECT_EQ(typeOf(c.Call(R"({"action":"ping"})")), "pong");
}

// ---- Commands and agents on the main road
// -----------------------------------------------------------------

// A server with the fake agent program first on PATH under the names claude and codex, playing
// the given Claude Code scenario, with a short release delay.
class AgentServerTest : public ::testing::Test {
 protected:
  // SetScenario must come first, because it sets the variable whose value is then read and passed
  // on to the server's environment. From there it reaches the fake agent that the server starts.
  void start(const std::string& scenario, std::map<std::string, std::string> env = {}) {
    agents_.SetScenario(scenario, "claude");
    const char* file = std::getenv("QUARVEL_FAKE_SCENARIO_CLAUDE");
    ASSERT_NE(file, nullptr);
    // emplace keeps an entry that is already there, so a value given by the test wins over these
    // defaults.
    env.emplace("QUARVEL_FAKE_SCENARIO_CLAUDE", file);
    env.emplace("QUARVEL_FAKE_RECORD", agents_.RecordPath());
    server_ = std::make_unique<Server>(std::vector<std::string>{}, std::move(env));
    ASSERT_TRUE(server_->WaitFor("Ready: addr=")) << server_->Output();
  }
  std::unique_ptr<WsClient> connect() {
    return std::make_unique<WsClient>(server_->port(), "/ws?token=" + kToken);
  }
  // A new session in the server's home, selected on the client.
  std::string create(WsClient& c) {
    // Reads through to the session list, the last of the three answers, so that the next wait sees
    // only what later requests cause.
    c.Send(R"({"action":"session_create","title":"road","cwd":"."})");
    auto created = c.Until("session_list_result");
    EXPECT_EQ(typeOf(created.front()), "session_created");
    return str(created.front().at("summary").as_object(), "id");
  }
  // The stored record, read through the server's own store files.
  quarvel::data::SessionRecord stored(const std::string& id) {
    return StoredSession(server_->home(), id);
  }
  // Polls the stored record until pred holds; false after 20s.
  bool storedEventually(const std::string& id,
                        const std::function<bool(const quarvel::data::SessionRecord&)>& pred) {
    return StoredEventually(server_->home(), id, pred, 20s);
  }
  static bool hasRow(const quarvel::data::SessionRecord& rec, const std::string& kind,
                     const std::string& label, const std::string& text) {
    return HasRow(rec, kind, label, text);
  }
  // The id the server gave the connection of this client, read from its log line of the
  // client's own address; "" when no such line came.
  std::string connectionIDOf(WsClient& c) {
    // The client's local port is the remote port in the server's log, which tells this connection
    // apart from others that are open at the same time.
    const std::string addr =
        " remoteAddr=127.0.0.1:" + std::to_string(c.ws().next_layer().local_endpoint().port());
    const std::string head = "connection established: connectionID=";
    // The newline belongs to the search: without it port 4321 would also match the line of port
    // 43210.
    if (!server_->WaitFor(addr + "\n", 60s)) return "";
    const std::string out = server_->Output();
    const size_t lineEnd = out.find(addr + "\n");
    // Searches backwards from the end of the matching line, so the nearest head is the one on that
    // same line and not one of an earlier connection.
    const size_t at = out.rfind(head, lineEnd);
    if (at == std::string::npos) return "";
    const size_t from = at + head.size();
    return out.substr(from, out.find(' ', from) - from);
  }

  void TearDown() override {
    // The server runs as a process of its own, so its log is printed only when a test failed and
    // it can help to explain why.
    if (HasFailure() && server_) std::cerr << "server output:\n" << server_->Output() << "\n";
  }

  // Declared before server_ and so destroyed after it: the directory with the fake programs is
  // still there while the server shuts down.
  quarvel::testing::FakeAgentDir agents_{{"claude", "codex"}};
  std::unique_ptr<Server> server_;
};

TEST_F(AgentServerTest, ExecRunsACommandOnceAndStoresItsTimeline) {
  start("");
  auto c = connect();
  const std::string id = create(*c);
  // The backslashes are doubled for JSON, so the shell gets printf 'a\nb\n' and prints two lines.
  // The clientActionId is what makes the request recognisable when it is sent again.
  const std::string exec = R"({"action":"exec","sessionId":")" + id +
                           R"(","cmd":"printf 'a\\nb\\n'","clientActionId":"run-1"})";
  c->Send(exec);
  // Stops at the first idle state, which comes after the command has ended, so the whole run lies
  // in events.
  auto events =
      c->UntilMatch([](const auto& e) { return isType(e, "agent_state", "msg", "空闲"); });
  // In order: the acknowledgement, the start, the output, the end.
  const std::vector<std::function<bool(const boost::json::object&)>> order = {
      [](const auto& e) { return isType(e, "client_action_ack", "status", "accepted"); },
      [](const auto& e) { return isType(e, "agent_state", "msg", "思考中"); },
      [](const auto& e) { return isType(e, "session_state", "msg", "command started"); },
      [](const auto& e) { return isType(e, "log", "msg", "a"); },
      [](const auto& e) { return isType(e, "log", "msg", "b"); },
      [](const auto& e) { return isType(e, "session_state", "msg", "command finished"); },
      [](const auto& e) { return isType(e, "agent_state", "msg", "空闲"); },
  };
  // The search for each step starts at the previous match. Other events may lie between the steps,
  // but none of the steps may come before its predecessor.
  size_t at = 0;
  for (size_t step = 0; step < order.size(); ++step) {
    at = find(events, at, order[step]);
    ASSERT_LT(at, events.size()) << "step " << step << " missing or out of order";
  }
  // The acknowledgement must be the very first event, and for a new action id it carries no
  // duplicate mark.
  EXPECT_EQ(str(events[0], "duplicate"), "<missing>");
  // Cursors must rise strictly over the run, with gaps allowed. Events without a cursor and the
  // session_updated hints are left out of the comparison.
  int64_t last = 0;
  for (const auto& e : events) {
    auto it = e.find("eventCursor");
    if (it == e.end() || isType(e, "session_updated")) continue;
    EXPECT_GT(it->value().as_int64(), last) << boost::json::serialize(e);
    last = it->value().as_int64();
  }
  const auto finished = find(events, 0, [](const auto& e) {
    return isType(e, "session_state", "msg", "command finished");
  });
  EXPECT_EQ(str(events[finished], "state"), "closed");
  // Saved within the persistence tick: the hint follows.
  auto hint = c->UntilMatch(
      [](const auto& e) { return isType(e, "session_updated", "reason", "projection_persisted"); });
  EXPECT_EQ(str(hint.back(), "sessionId"), id);
  // The command itself is kept as a user row, whose label means command, and each line printed
  // becomes a row of its own.
  ASSERT_TRUE(storedEventually(id, [](const auto& rec) {
    return hasRow(rec, "user", "命令", "printf 'a\\nb\\n'") && hasRow(rec, "terminal", "", "b");
  })) << boost::json::serialize(boost::json::value_from(stored(id).Projection.LogEntries.size()));

  // The same action id again: only a duplicate acknowledgement, nothing runs.
  c->Send(exec);
  // Serves as an end mark: whatever the repeated request causes must arrive before this pong, so
  // the test need not wait for silence.
  c->Send(R"({"action":"ping","pingId":"after"})");
  auto again = c->Until("pong");
  // A later save of the finished run may still send its hint first.
  const size_t ack = find(again, 0, [](const auto& e) { return !isType(e, "session_updated"); });
  ASSERT_LT(ack, again.size());
  EXPECT_TRUE(isType(again[ack], "client_action_ack", "duplicate", "true"))
      << boost::json::serialize(again[ack]);
  // A second run would announce itself with a session_state event, so none may appear before the
  // pong.
  for (const auto& e : again) EXPECT_FALSE(isType(e, "session_state")) << boost::json::serialize(e);
}

TEST_F(AgentServerTest, TwoClientsOnOneSessionSeeTheSameRun) {
  start("");
  auto a = connect();
  const std::string id = create(*a);
  auto b = connect();
  // Loading the session is what makes this client a listener; it must be finished before the
  // command starts, or the beginning of the run could be missed.
  b->Send(R"({"action":"session_load","sessionId":")" + id + R"("})");
  (void)b->UntilMatch(
      [](const auto& e) { return isType(e, "session_state", "msg", "history loaded"); });
  a->Send(R"({"action":"exec","sessionId":")" + id + R"(","cmd":"printf 'shared\\n'"})");
  auto onA = a->UntilMatch([](const auto& e) { return isType(e, "log", "msg", "shared"); });
  auto onB = b->UntilMatch([](const auto& e) { return isType(e, "log", "msg", "shared"); });
  ASSERT_FALSE(onA.empty());
  ASSERT_FALSE(onB.empty());
  // Both clients get the same event with the same number and not a copy counted for each
  // connection.
  EXPECT_EQ(str(onA.back(), "eventCursor"), str(onB.back(), "eventCursor"));
  EXPECT_EQ(str(onB.back(), "sessionId"), id);
  // The acknowledgement-free request's start reached the other client too.
  EXPECT_LT(
      find(onB, 0,
           [](const auto& e) { return isType(e, "session_state", "msg", "command started"); }),
      onB.size());

  // The next command may start only once this one has freed the session (the idle agent state
  // follows that): a command sent while another runs is refused.
  (void)a->UntilMatch([](const auto& e) { return isType(e, "agent_state", "state", "IDLE"); });

  // A stop from the other client ends the run for both.
  a->Send(R"({"action":"exec","sessionId":")" + id + R"(","cmd":"sleep 60"})");
  // Both clients wait for the start, so the stop cannot arrive before there is a run, and the
  // events of the earlier command are used up on both sides.
  auto started = [](const auto& e) { return isType(e, "session_state", "msg", "command started"); };
  (void)a->UntilMatch(started);
  (void)b->UntilMatch(started);
  // Names no session: the stop applies to the one this client has loaded.
  b->Send(R"({"action":"stop"})");
  auto stopped = [](const auto& e) { return isType(e, "session_state", "state", "stopped"); };
  for (auto* c : {b.get(), a.get()}) {
    auto got = c->UntilMatch(stopped);
    // The text says that the current run was stopped. It reaches both clients, whichever of them
    // asked.
    EXPECT_EQ(str(got.back(), "msg"), "已停止当前运行");
    EXPECT_EQ(str(got.back(), "sessionId"), id);
  }
  // A stop with nothing running is answered to the asking client only.
  a->Send(R"({"action":"stop"})");
  auto idle = a->UntilMatch(stopped);
  // The text says that there is no run to stop. The state is stopped here too, so only the message
  // tells the two answers apart.
  EXPECT_EQ(str(idle.back(), "msg"), "当前没有可停止的运行");
  b->Send(R"({"action":"ping","pingId":"after-stop"})");
  // The pong marks the end of what b can have received, so the absence of the message is checked
  // without waiting.
  for (const auto& e : b->Until("pong")) {
    EXPECT_NE(str(e, "msg"), "当前没有可停止的运行") << boost::json::serialize(e);
  }
}

// A script for the fake agent, played from top to bottom: it expects the text hello, answers, asks
// for a permission and would end its turn, then waits for its input to close. The word after
// claude-expect-user must be what the test types.
constexpr const char* kClaudeTurnWithPermission =
    "record\n"
    "claude-init\n"
    "claude-expect-user hello\n"
    "claude-text Hi there\n"
    "claude-permission req-1 Bash {\"command\":\"touch x\"}\n"
    "claude-result Done.\n"
    "waiteof\n";

TEST_F(AgentServerTest, TypedTextReachesTheAgentAndWaitsForPermissionAnswers) {
  start(kClaudeTurnWithPermission);
  auto c = connect();
  const std::string id = create(*c);
  c->Send(R"({"action":"exec","sessionId":")" + id + R"(","cmd":"claude","mode":"pty"})");
  // Sent straight after the start, without waiting for the agent to be ready: the text must be
  // kept until the agent can take it.
  c->Send(R"({"action":"input","sessionId":")" + id + R"(","data":"hello"})");
  auto reply = c->UntilMatch([](const auto& e) { return isType(e, "log", "msg", "Hi there"); });
  ASSERT_FALSE(reply.empty());
  ASSERT_TRUE(
      storedEventually(id, [](const auto& rec) { return hasRow(rec, "user", "回复", "hello"); }));
  // A prompt goes out ahead of queued output, so it may have come before the reply did. The
  // agent's start may also have put out a ready prompt ("等待输入") before the text arrived.
  auto isPermission = [](const auto& e) {
    return isType(e, "prompt_request", "blockingKind", "permission");
  };
  // The permission prompt may already lie among the events read, in which case waiting for it
  // again would wait in vain. If more is read, reply is replaced, so the position is looked up
  // afresh afterwards.
  if (find(reply, 0, isPermission) == reply.size()) reply = c->UntilMatch(isPermission);
  const size_t at = find(reply, 0, isPermission);
  ASSERT_LT(at, reply.size());
  // The sentence is built from the tool's name and the command field of its JSON input.
  EXPECT_EQ(str(reply[at], "msg"), "Claude requested permissions to use Bash: touch x");
  // While a permission is open, typed text must not pass for an answer. It is refused with a
  // message that asks the user to decide in the app first.
  c->Send(R"({"action":"input","sessionId":")" + id + R"(","data":"more"})");
  auto refused = c->UntilMatch([](const auto& e) { return isType(e, "error"); });
  EXPECT_EQ(str(refused.back(), "msg"), "有权限请求待处理，请先在 App 中完成授权");
  // Checked at the agent's end and in the store: the refused text reached neither.
  EXPECT_EQ(agents_.Record().Values("claude-user"), std::vector<std::string>{"hello"});
  EXPECT_FALSE(hasRow(stored(id), "user", "回复", "more"));
}

TEST_F(AgentServerTest, TypingToAnEndedAgentResumesItsConversation) {
  // Without a final wait the agent ends after its result. The expected input has no text here, so
  // the same script accepts first in one run and again in the next.
  start("record\nclaude-init\nclaude-expect-user\nclaude-text Reply\nclaude-result Done.\n");
  auto a = connect();
  const std::string id = create(*a);
  a->Send(R"({"action":"exec","sessionId":")" + id + R"(","cmd":"claude","mode":"pty"})");
  a->Send(R"({"action":"input","sessionId":")" + id + R"(","data":"first"})");
  (void)a->UntilMatch([](const auto& e) { return isType(e, "log", "msg", "Reply"); });
  (void)a->UntilMatch(
      [](const auto& e) { return isType(e, "session_state", "msg", "command finished"); });
  // The server chose the conversation id and passed it on the command line, so the recorded
  // arguments are where the test can learn it.
  auto firstArgs = agents_.Record().args;
  auto sid = std::find(firstArgs.begin(), firstArgs.end(), "--session-id");
  ASSERT_NE(sid, firstArgs.end());
  ASSERT_NE(sid + 1, firstArgs.end());
  const std::string conversation = *(sid + 1);

  // A second listener, there to show which of the events of a resume go to the asking client
  // alone.
  auto b = connect();
  b->Send(R"({"action":"session_load","sessionId":")" + id + R"("})");
  (void)b->UntilMatch(
      [](const auto& e) { return isType(e, "session_state", "msg", "history loaded"); });

  a->Send(R"({"action":"input","sessionId":")" + id + R"(","data":"again"})");
  auto onA = a->UntilMatch([](const auto& e) { return isType(e, "log", "msg", "Reply"); });
  // The notice, which means that the session is being resumed, must have come before the reply,
  // since onA ends with the reply.
  const size_t notice = find(onA, 0, [](const auto& e) {
    return isType(e, "agent_state", "msg", "恢复会话中") && str(e, "state") == "THINKING";
  });
  ASSERT_LT(notice, onA.size());
  EXPECT_EQ(str(onA[notice], "eventCursor"), "<missing>");  // not a runtime event
  auto onB = b->UntilMatch([](const auto& e) { return isType(e, "log", "msg", "Reply"); });
  // The reply has reached this client too, so if the notice had been sent to it, it would be among
  // the events read.
  EXPECT_EQ(
      find(onB, 0, [](const auto& e) { return isType(e, "agent_state", "msg", "恢复会话中"); }),
      onB.size());
  // The record now holds the arguments of the second start, while its claude-user values run on
  // over both starts, as the last check shows.
  auto args = agents_.Record().args;
  auto resume = std::find(args.begin(), args.end(), "--resume");
  ASSERT_NE(resume, args.end());
  ASSERT_NE(resume + 1, args.end());
  EXPECT_EQ(*(resume + 1), conversation);
  EXPECT_EQ(agents_.Record().Values("claude-user"), (std::vector<std::string>{"first", "again"}));
}

// Running: not gone and not a zombie.
bool processRuns(int pid) {
  // A line of stat reads pid (name) state, and the name may itself hold spaces and brackets. The
  // last closing bracket is therefore the anchor, with the state letter two places behind it. A
  // process that is gone has no such file.
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) return false;
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Polls until the process is gone. The time is looked at only while it still runs, so an end
// noticed late still counts as an end. Leaves false once the limit has passed.
bool endsWithin(int pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (processRuns(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// An agent ends with a server killed outright, so nothing can resume its conversation a second
// time; what the agent left in its process group is ended by the next start in the same home.
TEST_F(AgentServerTest, AgentsEndWithAKilledServerAndTheirGroupsWithTheNextStart) {
  // The agent starts a child that runs for 60 and then sleeps itself, so both are alive for the
  // whole test unless something ends them.
  start("record\nspawn 60\nsleep 60000\n");
  auto c = connect();
  const std::string id = create(*c);
  c->Send(R"({"action":"exec","sessionId":")" + id + R"(","cmd":"claude","mode":"pty"})");
  quarvel::testing::FakeRecord rec;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The record is read anew in each round, because the child appears in it only some time after
  // the agent has started.
  while ((rec = agents_.Record()).children.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(rec.pid, 0);
  ASSERT_EQ(rec.children.size(), 1u);
  // The agent and the child that it leaves behind in its process group. The two are followed
  // separately, as they end at different moments.
  const int agent = rec.pid, leftInGroup = rec.children[0];
  ASSERT_TRUE(processRuns(agent));
  ASSERT_TRUE(processRuns(leftInGroup));
  c.reset();

  // SIGKILL cannot be caught, so the server gets no chance to end its agent itself; whatever ends
  // the agent must work without it.
  ASSERT_EQ(::kill(server_->pid(), SIGKILL), 0);
  EXPECT_TRUE(endsWithin(agent, 10s)) << "the agent outlived the server";
  // Still running after the server and the agent are gone, which shows that its end below is the
  // work of the next start.
  ASSERT_TRUE(processRuns(leftInGroup));

  // The same home is what links the two runs: from it the new server learns of the process that
  // the first one started.
  Server again({}, {{"HOME", server_->home()}});
  ASSERT_TRUE(again.WaitFor("Ready: addr=")) << again.Output();
  // Group and process have the same number, because the agent leads a group of its own. That lets
  // the next start reach the child although the agent has ended.
  EXPECT_TRUE(again.WaitFor("ended leftover child of an earlier run: pid=" + std::to_string(agent) +
                            " group=" + std::to_string(agent)))
      << again.Output();
  // Allows some time, as the log line and the end of the process need not come at the same moment.
  EXPECT_TRUE(endsWithin(leftInGroup, 10s));
}

// An own Claude session's turns are appended to Claude Code's transcript of it, each line
// chained to the file's last line, also across saves; lines another writer appends to the
// transcript of a session whose timeline holds only user and assistant rows come back in a
// session delta and move the session's import count.
TEST_F(AgentServerTest, OwnClaudeTurnsAndTheirTranscriptStayInStep) {
  namespace cs = quarvel::data::claudesync;
  // A home made by the test and not by the server, so that a session and its transcript can be in
  // place before the server starts.
  quarvel::testing::TempDir home("quarvel-e2e-home");
  cs::Env env;
  // Makes the transcript functions used in this test work in the temporary home and not in that of
  // the user who runs it.
  env.UserHomeDir = [&]() -> quarvel::util::Result<std::string> { return home.path(); };
  {
    auto store = quarvel::data::NewFileStore(home.path() + "/.quarvel/sessions");
    ASSERT_TRUE(store);
    // A session already in step with its transcript: two rows, a sync count of 2 and, written
    // below, two transcript lines with the same texts. Only lines after those two count as new.
    quarvel::data::SessionRecord bound;
    bound.Summary.ID = "own-claude";
    bound.Summary.Title = "bound";
    bound.Summary.ClaudeSessionUUID = "sid-e2e";
    bound.Summary.Runtime.CWD = "/w/e2e";
    bound.Summary.JSONLSyncEntryCount = 2;
    for (auto [kind, text] : {std::pair{"user", "one"}, std::pair{"markdown", "two"}}) {
      quarvel::data::SnapshotLogEntry row;
      row.Kind = kind;
      row.Message = text;
      bound.Projection.LogEntries.push_back(row);
    }
    ASSERT_TRUE((*store)->UpsertSession(quarvel::util::Background(), bound));
    // The roles differ from the row kinds: a markdown row of the timeline is an assistant message
    // in the transcript.
    ASSERT_TRUE(cs::WriteSessionToJSONL("/w/e2e", "sid-e2e", {{"user", "one", ""}, {"assistant", "two", ""}}, env));
  }
  start("record\nclaude-init\nclaude-expect-user\nclaude-text Reply\nclaude-result Done.\n",
        {{"HOME", home.path()}});
  auto inHome = [&](const std::string& id) { return StoredSession(home.path(), id); };
  auto linesOf = [](const std::string& path) {
    std::vector<boost::json::object> out;
    std::istringstream in(quarvel::testing::ReadAll(path));
    for (std::string l; std::getline(in, l);) {
      if (!l.empty()) out.push_back(boost::json::parse(l).as_object());
    }
    return out;
  };
  // The content comes in two forms, a plain string or a list of blocks whose first one holds the
  // text.
  auto textOf = [](const boost::json::object& l) {
    const auto& content = l.at("message").as_object().at("content");
    return content.is_string() ? std::string(content.as_string())
                               : str(content.as_array()[0].as_object(), "text");
  };

  // Write-back: a run's user and assistant rows become transcript lines chained to the line
  // Claude Code wrote last and to one another.
  auto c = connect();
  const std::string id = create(*c);
  const auto created = inHome(id).Summary;
  // The conversation id is fixed when the session is created, before any run, so the path of the
  // transcript is known in advance.
  const std::string claudeID = created.ClaudeSessionUUID;
  ASSERT_FALSE(claudeID.empty());
  ASSERT_FALSE(created.Runtime.CWD.empty());
  // Puts one line into the transcript before the run. It is neither a user nor an assistant line,
  // but as the last line of the file it must become the parent of the first line that the server
  // appends.
  home.Write(".claude/projects/" + cs::EncodeCWDToProjectDir(created.Runtime.CWD) + "/" +
                 claudeID + ".jsonl",
             R"({"type":"attachment","uuid":"claude-own-1","sessionId":")" + claudeID + "\"}\n");
  c->Send(R"({"action":"exec","sessionId":")" + id + R"(","cmd":"claude","mode":"pty"})");
  c->Send(R"({"action":"input","sessionId":")" + id + R"(","data":"first"})");
  (void)c->UntilMatch(
      [](const auto& e) { return isType(e, "session_state", "msg", "command finished"); });
  // The reply and the result text end up in one markdown row, hence ReplyDone. without a gap. The
  // run is written back completely once the sync count equals the number of rows.
  ASSERT_TRUE(StoredEventually(home.path(), id, [](const auto& rec) {
    return HasRow(rec, "markdown", "", "ReplyDone.") &&
           rec.Summary.JSONLSyncEntryCount == static_cast<int64_t>(rec.Projection.LogEntries.size());
  }, 20s)) << [&] {
    // Called only when the wait has failed, to show the stored count and rows as they were at that
    // point.
    auto r = inHome(id);
    std::string d = "stored count " + std::to_string(r.Summary.JSONLSyncEntryCount) + ", rows:";
    for (const auto& row : r.Projection.LogEntries) d += " [" + row.Kind + "] " + row.Message;
    return d;
  }();
  auto rec = inHome(id);
  const std::string transcript = home.path() + "/.claude/projects/" +
                                 cs::EncodeCWDToProjectDir(rec.Summary.Runtime.CWD) + "/" +
                                 rec.Summary.ClaudeSessionUUID + ".jsonl";
  // The runner's rewrite after the run may have put its two header lines in front.
  std::vector<boost::json::object> lines;
  // Keeps only the lines that stand for rows of the timeline, which also drops the attachment line
  // written above.
  for (auto& l : linesOf(transcript)) {
    if (str(l, "type") == "user" || str(l, "type") == "assistant") lines.push_back(std::move(l));
  }
  std::vector<std::string> texts, rows;
  for (const auto& l : lines) texts.push_back(textOf(l));
  for (const auto& row : rec.Projection.LogEntries)
    if (row.Kind == "user" || row.Kind == "markdown")
      rows.push_back(quarvel::util::TrimSpaceCopy(row.Message));
  // The same texts in the same order on both sides. The rows are trimmed for the comparison, since
  // surrounding blanks do not survive into the transcript.
  EXPECT_EQ(texts, rows);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(rec.Summary.ClaudeSessionUUID, claudeID);
  // The chain starts at the line that was there before and then runs from line to line, each
  // naming the uuid of the one above it.
  EXPECT_EQ(str(lines[0], "parentUuid"), "claude-own-1");
  for (size_t i = 1; i < lines.size(); ++i)
    EXPECT_EQ(str(lines[i], "parentUuid"), str(lines[i - 1], "uuid")) << i;

  // Read-back: Claude Code goes on in the terminal; its lines come with the next delta.
  const std::string bound = home.path() + "/.claude/projects/-w-e2e/sid-e2e.jsonl";
  {
    // Opened for appending, as the two lines already there must keep their place: the sync count
    // says how many entries from the start are known.
    std::ofstream out(bound, std::ios::app);
    out << R"({"type":"user","uuid":"ext-1","sessionId":"sid-e2e","message":{"role":"user","content":"from the terminal"}})"
        << "\n"
        << R"({"type":"assistant","uuid":"ext-2","sessionId":"sid-e2e","message":{"role":"assistant","content":[{"type":"text","text":"terminal reply"}]}})"
        << "\n";
  }
  c->Send(R"({"action":"session_load","sessionId":"own-claude"})");
  (void)c->UntilMatch(
      [](const auto& e) { return isType(e, "session_state", "msg", "history loaded"); });
  c->Send(R"({"action":"session_delta_get","sessionId":"own-claude","known":{"logEntryCount":2}})");
  // The client says that it knows two entries, so the delta should hold just the two new ones and
  // not the whole timeline.
  auto delta = c->Until("session_delta").back();
  std::vector<std::string> appended;
  // The field may be missing when there is nothing to append, and the list then stays empty
  // instead of the lookup throwing.
  if (delta.contains("appendLogEntries")) {
    for (const auto& row : delta.at("appendLogEntries").as_array())
      appended.push_back(str(row.as_object(), "message"));
  }
  EXPECT_EQ(appended, (std::vector<std::string>{"from the terminal", "terminal reply"}));
  auto after = inHome("own-claude");
  // Two entries from before and two from the terminal: the count and the stored rows move together
  // to 4.
  EXPECT_EQ(after.Summary.JSONLSyncEntryCount, 4);
  EXPECT_EQ(after.Projection.LogEntries.size(), 4u);
  // Nothing new: the next delta adds nothing and the count stays.
  c->Send(R"({"action":"session_delta_get","sessionId":"own-claude","known":{"logEntryCount":4}})");
  auto again = c->Until("session_delta").back();
  EXPECT_FALSE(again.contains("appendLogEntries") && !again.at("appendLogEntries").as_array().empty());
  // Reading the unchanged transcript again must not import the same lines a second time.
  EXPECT_EQ(inHome("own-claude").Summary.JSONLSyncEntryCount, 4);
  // A transcript that cannot be read fails the delta; the stored session stays as it was.
  {
    // One line of more than 5 MiB, too long for the transcript reader, so that the failure comes
    // from reading and not from the JSON.
    std::ofstream out(bound, std::ios::app);
    out << R"({"type":"user","message":{"content":")" << std::string(5 << 20, 'x') << "\"}}\n";
  }
  c->Send(R"({"action":"session_delta_get","sessionId":"own-claude","known":{"logEntryCount":4}})");
  auto failed = c->Until("error").back();
  EXPECT_TRUE(str(failed, "msg").starts_with("parse claude jsonl for append: scan claude jsonl failed: "))
      << str(failed, "msg");
  // Still the four rows of before: nothing is stored from a read that failed.
  EXPECT_EQ(inHome("own-claude").Projection.LogEntries.size(), 4u);
}

// With its last client gone, a session is to be released after the delay, but a running command
// holds this back. Once the command has ended the release takes place, and a later load starts a
// new live entry.
TEST_F(AgentServerTest, ReleaseWaitsForTheRunThenStartsTheSessionAfresh) {
  // A delay of 300 ms is shorter than the one-second command, so the release falls due while the
  // command still runs.
  start("", {{"QUARVEL_TEST_RELEASE_AFTER", "300ms"}});
  std::string id;
  {
    auto a = connect();
    id = create(*a);
    // The output comes only after the sleep, when nobody is connected any more, so finding it
    // later proves that the command went on.
    a->Send(R"({"action":"exec","sessionId":")" + id + R"(","cmd":"sleep 1; echo done"})");
    (void)a->UntilMatch(
        [](const auto& e) { return isType(e, "session_state", "msg", "command started"); });
  }  // the only client leaves while the command runs
  EXPECT_TRUE(
      server_->WaitFor("runtime session release deferred while a runner runs: sessionID=" + id))
      << server_->Output();
  // The run was not cut short: its output reached the store.
  ASSERT_TRUE(
      storedEventually(id, [](const auto& rec) { return hasRow(rec, "terminal", "", "done"); }));
  // The second log line may come only after the run; the deferral above must not have cancelled
  // the release altogether.
  ASSERT_TRUE(server_->WaitFor("runtime session released: sessionID=" + id)) << server_->Output();
  // The clean-up left the stored session idle (the store derives the flag from the saved
  // controller state), with the run's output in its timeline.
  ASSERT_TRUE(storedEventually(id,
                               [](const auto& rec) {
                                 return !rec.Summary.ExecutionActive &&
                                        rec.Projection.Controller.State == "IDLE";
                               }))
      << "controller state " << stored(id).Projection.Controller.State;
  EXPECT_TRUE(hasRow(stored(id), "terminal", "", "done"));

  // A new live entry: its event cursors start again at 1.
  auto b = connect();
  b->Send(R"({"action":"session_load","sessionId":")" + id + R"("})");
  (void)b->UntilMatch(
      [](const auto& e) { return isType(e, "session_state", "msg", "history loaded"); });
  // Any command will do here: it is run to make the new live entry number its first events.
  b->Send(R"({"action":"exec","sessionId":")" + id + R"(","cmd":"echo again"})");
  auto events = b->UntilMatch([](const auto& e) { return isType(e, "log", "msg", "again"); });
  // Events of the load may have no cursor at all, so the first one that has one is looked for,
  // whatever its type.
  const size_t first = find(events, 0, [](const auto& e) { return e.contains("eventCursor"); });
  ASSERT_LT(first, events.size());
  EXPECT_EQ(str(events[first], "eventCursor"), "1");
}

// Clients that leave in the middle of an action (a running command, the load of a large
// session, a 4 MiB file write): the server stays up, another connection keeps answering, the
// stored session stays whole, and the file is either untouched or fully written.
TEST_F(AgentServerTest, ClientsLeavingMidActionLeaveServerAndStoreWhole) {
  start("");
  // Stays connected through the whole test. It shows after each departure that the server still
  // answers, and it keeps a listener on the session.
  auto keeper = connect();
  const std::string id = create(*keeper);
  // A large timeline: one command printing 512 KiB on one line.
  keeper->Send(R"({"action":"exec","sessionId":")" + id +
               R"(","cmd":"head -c 524288 /dev/zero | tr '\\000' a; echo; echo end"})");
  (void)keeper->UntilMatch(
      [](const auto& e) { return isType(e, "session_state", "msg", "command finished"); });
  ASSERT_TRUE(
      storedEventually(id, [](const auto& rec) { return hasRow(rec, "terminal", "", "end"); }));
  // The number of rows before the departures, as a lower bound for the end.
  const size_t rows = stored(id).Projection.LogEntries.size();
  const std::string dir = server_->home() + "/leave";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/big.txt") << "old";
  // 4194304 bytes, the size up to which a file can still be read inline; at that size the write
  // takes long enough to be of interest when its client leaves.
  const std::string big(4194304, 'b');

  struct Case {
    std::string name, request;
    bool untilStarted;  // the client leaves once its command runs
  };
  // A request still unread when its client has gone may be dropped with the connection: the
  // command's client leaves only once the command runs, so that it is cut off in the middle.
  const std::vector<Case> cases = {
      {"exec", R"({"action":"exec","sessionId":")" + id + R"(","cmd":"sleep 1; echo late"})",
       true},
      {"session_load", R"({"action":"session_load","sessionId":")" + id + R"("})", false},
      {"fs_write",
       R"({"action":"fs_write","path":)" + quarvel::util::Quote(dir + "/big.txt") +
           R"(,"content":")" + big + R"("})",
       false},
  };
  auto late = [](const auto& e) { return isType(e, "log", "msg", "late"); };
  // The keeper listens to the same session, so the output of the interrupted command can turn up
  // in any later round among the events before the pong. It is noted there, since waiting for it
  // afterwards would otherwise miss it.
  bool lateSeen = false;
  for (const auto& [name, request, untilStarted] : cases) {
    SCOPED_TRACE(name);
    std::string leavingID;
    {
      auto leaving = connect();
      // Read while the client is still connected, because its local port, by which the log line is
      // found, is no longer available afterwards.
      leavingID = connectionIDOf(*leaving);
      ASSERT_FALSE(leavingID.empty()) << server_->Output();
      leaving->Send(request);
      if (untilStarted) {
        (void)leaving->UntilMatch(
            [](const auto& e) { return isType(e, "session_state", "msg", "command started"); });
      }
    }  // gone without reading (the rest of) its answer
    // The connection's loop has ended: what it was doing is over.
    ASSERT_TRUE(server_->WaitFor("connection closed: connectionID=" + leavingID + " ", 60s))
        << server_->Output();
    // The case name serves as the ping id, so the pong is known to answer this round.
    keeper->Send(R"({"action":"ping","pingId":")" + name + R"("})");
    auto pong = keeper->Until("pong");
    EXPECT_EQ(str(pong.back(), "pingId"), name);
    lateSeen = lateSeen || find(pong, 0, late) < pong.size();
  }
  // The interrupted command still ran to its end, and the timeline kept every earlier row.
  if (!lateSeen) (void)keeper->UntilMatch(late);
  // The row must be stored as well, not just sent to the keeper.
  ASSERT_TRUE(
      storedEventually(id, [](const auto& rec) { return hasRow(rec, "terminal", "", "late"); }));
  auto rec = stored(id);
  // At least as many rows as before: the interrupted command adds some, and none may be lost.
  EXPECT_GE(rec.Projection.LogEntries.size(), rows);
  EXPECT_TRUE(hasRow(rec, "terminal", "", "end"));
  // The file, written (or not) by the loop of a connection that has ended: the old content or
  // the whole new one, and no temporary file left behind.
  std::string content;
  {
    // Read in binary and as a whole, since the check is for one of two exact contents and a partly
    // written file would match neither.
    std::ifstream in(dir + "/big.txt", std::ios::binary);
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  EXPECT_TRUE(content == "old" || content == big) << content.size() << " bytes";
  // The name list also catches a temporary file that an interrupted write might leave beside the
  // target.
  EXPECT_EQ(names, std::vector<std::string>{"big.txt"});
  // The server still serves new connections.
  auto later = connect();
  EXPECT_EQ(typeOf(later->Call(R"({"action":"ping","pingId":"last"})")), "pong");
}

// Requests with bad ids, wrong types and sizes for the session actions: each gets its answer (or
// is dropped where the action drops it), nothing is written outside the store, the store keeps
// its sessions, and neither the server nor another connection goes down.
TEST_F(ServerTest, BadSessionRequestsGetTheirAnswersAndTheStoreStaysIntact) {
  namespace fs = std::filesystem;
  // The first connection sends all the bad requests, while the second one does nothing until the
  // end and then shows that it was not affected.
  WsClient a(port(), "/ws?token=" + kToken);
  WsClient b(port(), "/ws?token=" + kToken);
  a.Send(R"({"action":"session_create","title":"kept"})");
  const std::string id = str(a.Until("session_created").back().at("summary").as_object(), "id");
  (void)a.Until("session_list_result");
  const std::string sessions = server_->home() + "/.quarvel/sessions";
  // Sorted, because the order in which a directory is read is not fixed and the two listings are
  // compared as they stand.
  auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(sessions)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  // Taken after the session was created, so that its own files belong to the expected state.
  const auto before = listing();

  // One request and the least that is known about its answer. Only the start of the field's text
  // is compared, as the rest of an error message may vary.
  struct Case {
    std::string request;
    std::string type;         // the answer; empty when the request is dropped
    std::string field, want;  // a field of the answer and the start of its text
  };
  const std::string huge(1 << 20, 'x');
  // The rows cover ids that point out of the store or name its index, an id with a zero byte, an
  // id of 1 MiB, fields of the wrong type, and negative or extreme numbers. Where a negative or
  // huge limit still gets a page, the point is that it does no harm. The two rows with an empty
  // type are dropped without an answer.
  const std::vector<Case> cases = {
      {R"({"action":"session_load","sessionId":"../../outside"})", "error", "code",
       "session_load_failed"},
      {R"({"action":"session_load","sessionId":"/etc/passwd"})", "error", "code",
       "session_load_failed"},
      {R"({"action":"session_load","sessionId":"a\u0000b"})", "error", "code",
       "session_load_failed"},
      {R"({"action":"session_load","sessionId":")" + huge + R"("})", "error", "code",
       "session_load_failed"},
      {R"({"action":"session_load","sessionId":"x","limit":"many"})", "error", "msg",
       "invalid session_load request: "},
      {R"({"action":"session_load","sessionId":"x","limit":1e300})", "error", "msg",
       "invalid session_load request: "},
      {R"({"action":"session_delete","sessionId":"../../outside"})", "error", "code",
       "session_delete_failed"},
      {R"({"action":"session_delete","sessionId":"index"})", "error", "code",
       "session_delete_failed"},
      {R"({"action":"session_delete","sessionId":".."})", "error", "code", "session_delete_failed"},
      {R"({"action":"session_history_page","sessionId":"../x","before":2})", "", "", ""},
      {R"({"action":"session_history_page","before":"x"})", "error", "msg",
       "invalid session_history_page request: "},
      {R"({"action":"session_diff_page_get","limit":-5,"before":-9})", "session_diff_page", "", ""},
      {R"({"action":"session_terminal_range_get","stream":"../../etc","start":-1})", "error", "msg",
       "unsupported terminal stream \"../../etc\""},
      {R"({"action":"session_terminal_execution_page_get","limit":9223372036854775807})",
       "session_terminal_execution_page", "", ""},
      {R"({"action":"session_delta_get","sessionId":"../../outside","known":{"logEntryCount":1}})",
       "session_delta", "sessionId", "../../outside"},
      {R"({"action":"session_delta_get","known":"x"})", "error", "msg",
       "invalid session_delta_get request: "},
      {R"({"action":"session_delta_get","known":{"logEntryCount":9000000000000000000}})",
       "session_delta", "payloadLimitReason", "client_known_log_count_exceeds_latest"},
      {R"({"action":"context_window_usage_get","sessionId":"../../x"})", "", "", ""},
      {R"({"action":"context_windows_usage_get","cwd":[1]})", "error", "msg",
       "invalid context_windows_usage_get request: "},
      {R"({"action":"session_context_update","enabledSkillNames":5})", "error", "msg",
       "invalid session_context_update request: "},
  };
  // Selects the session first, so that the requests without a sessionId have one to refer to.
  a.Send(R"({"action":"session_load","sessionId":")" + id + R"("})");
  (void)a.Until("session_state");
  int n = 0;
  for (const auto& c : cases) {
    a.Send(c.request);
    // An unknown action answers at once: whatever came before it answered the request.
    const std::string sentinel = "sentinel_" + std::to_string(n++);
    std::vector<boost::json::object> got;
    bool answered = c.type.empty();
    if (!answered) {
      // Reads up to the first event of the expected type. For the dropped requests this step is
      // left out, as it would wait for something that never comes.
      got = a.Until(c.type);
      ASSERT_FALSE(got.empty()) << c.request.substr(0, 120);
      const auto& answer = got.back();
      EXPECT_EQ(typeOf(answer), c.type) << c.request.substr(0, 120);
      if (!c.field.empty()) {
        EXPECT_TRUE(str(answer, c.field.c_str()).starts_with(c.want))
            << c.request.substr(0, 120) << " -> " << str(answer, c.field.c_str()).substr(0, 200);
      }
    }
    a.Send(R"({"action":")" + sentinel + R"("})");
    auto rest = a.Until("error");
    ASSERT_FALSE(rest.empty());
    // The sentinel's name is different in each round, so a second, unexpected error for the
    // request would be read here in its place and show up.
    EXPECT_EQ(str(rest.back(), "msg"), "unknown action: " + sentinel)
        << c.request.substr(0, 120) << " answered " << typeOf(rest.back());
    if (c.type.empty()) {
      // For a dropped request the sentinel's error must be the only event: anything else would be
      // an answer after all.
      EXPECT_EQ(rest.size(), 1u) << c.request.substr(0, 120) << " got " << typeOf(rest.front());
    }
  }
  // A message over the size limit ends only that connection.
  {
    // The id alone is one byte more than 64 MiB, 67108865 characters, and the JSON around it comes
    // on top. It gets its own connection, because that connection is meant to end.
    WsClient big(port(), "/ws?token=" + kToken);
    big.Send(R"({"action":"session_load","sessionId":")" + std::string((64 << 20) + 1, 'y') +
             R"("})");
    beast::flat_buffer buf;
    beast::error_code ec;
    // The read must fail, as the connection ends; a message received here would mean that the
    // request was handled.
    big.ws().read(buf, ec);
    EXPECT_TRUE(ec) << "the oversized message was answered";
  }

  // Nothing outside the store, the store's files as they were, the session still loads, the
  // other connection still answers.
  EXPECT_FALSE(fs::exists(server_->home() + "/outside"));
  EXPECT_FALSE(fs::exists(server_->home() + "/.quarvel/outside"));
  // Compares the names of the files, so neither a deleted nor an added entry can go unnoticed.
  EXPECT_EQ(listing(), before);
  a.Send(R"({"action":"session_load","sessionId":")" + id + R"("})");
  auto loaded = a.Until("session_state");
  EXPECT_EQ(str(loaded.back(), "msg"), "history loaded");
  EXPECT_EQ(str(loaded.back(), "sessionId"), id);
  // This connection was opened before the bad requests and is used here for the first time.
  b.Send(R"({"action":"session_list"})");
  auto list = b.Until("session_list_result");
  bool listed = false;
  for (const auto& item : list.back().at("items").as_array()) {
    listed = listed || str(item.as_object(), "id") == id;
  }
  EXPECT_TRUE(listed);
  EXPECT_EQ(str(b.Call(R"({"action":"ping","pingId":"still"})"), "pingId"), "still");
}

// ---- Start-up failures and help
// ----------------------------------------------------------------------

TEST_F(ServerTest, MainRoadFileOperations) {
  // A directory of its own inside the server's home, so that the exact listing below is not
  // disturbed by other tests.
  const std::string dir = server_->home() + "/fsops";
  std::filesystem::create_directories(dir + "/b");
  std::filesystem::create_directories(dir + "/empty");
  auto write = [&](const std::string& name, const std::string& data) {
    std::ofstream(dir + "/" + name, std::ios::binary) << data;
  };
  write("a.txt", "a");
  write("B.txt", "b");
  // One file exactly at the inline limit and one a single byte above it: the first must still be
  // read, the second refused.
  write("exact.txt", std::string(4194304, 'x'));
  write("over.txt", std::string(4194305, 'x'));
  std::string nul1023(2048, 'x'), nul1024(2048, 'x');
  // The search for a zero byte covers the first 1024 bytes. At index 1023 it is the last byte
  // looked at and makes the file binary; at index 1024 it lies just outside and the file counts as
  // text.
  nul1023[1023] = '\0';
  nul1024[1024] = '\0';
  write("nul1023.dat", nul1023);
  write("nul1024.dat", nul1024);
  write("pic.png", std::string("\x89PNG\r\n\x1a\n", 8));
  write("photo.jpg", "jpeg");
  // Opening a pipe that nobody writes to would block the reader, so the server has to look at the
  // type of the file before it reads.
  ASSERT_EQ(::mkfifo((dir + "/pipe").c_str(), 0600), 0);
  WsClient c(port(), "/ws?token=" + kToken);
  // Sends one file request and returns the first event of the given type, passing over what comes
  // before it. Extra is put into the JSON as it is and so has to begin with its own comma.
  auto call = [&](const std::string& action, const std::string& path, const std::string& extra,
                  const std::string& type) {
    c.Send(R"({"action":")" + action + R"(","path":)" + quarvel::util::Quote(path) + extra + "}");
    return c.Until(type).back();
  };

  auto listed = call("fs_list", dir, "", "fs_list_result");
  std::vector<std::string> names;
  for (const auto& item : listed.at("items").as_array())
    names.push_back(str(item.as_object(), "name"));
  // Directories come first, then the other entries. Names are ordered without regard to case,
  // which puts B.txt between a.txt and exact.txt; a plain byte order would put it before a.txt.
  EXPECT_EQ(names,
            (std::vector<std::string>{"b", "empty", "a.txt", "B.txt", "exact.txt", "nul1023.dat",
                                      "nul1024.dat", "over.txt", "photo.jpg", "pic.png", "pipe"}))
      << boost::json::serialize(listed);
  // An empty directory gives an empty list and not null, so a client can go through the items
  // without a special case.
  EXPECT_EQ(
      boost::json::serialize(call("fs_list", dir + "/empty", "", "fs_list_result").at("items")),
      "[]");

  EXPECT_EQ(str(call("fs_read", dir + "/exact.txt", "", "fs_read_result"), "size"), "4194304");
  EXPECT_EQ(str(call("fs_read", dir + "/over.txt", "", "error"), "msg"),
            "read file: file exceeds inline read limit of 4194304 bytes; use file download");
  EXPECT_EQ(str(call("fs_read", dir + "/nul1023.dat", "", "fs_read_result"), "isText"), "false");
  EXPECT_EQ(str(call("fs_read", dir + "/nul1024.dat", "", "fs_read_result"), "isText"), "true");
  // An image is returned as Base64: the 8 bytes written above become 12 characters, the last of
  // them padding.
  EXPECT_EQ(str(call("fs_read", dir + "/pic.png", "", "fs_read_result"), "content"),
            "iVBORw0KGgo=");
  // A pipe and a device without an end: both are refused because of their type, before a read
  // could block or go on for ever.
  for (std::string special : {dir + "/pipe", std::string("/dev/zero")}) {
    EXPECT_EQ(str(call("fs_read", special, "", "error"), "msg"),
              "read file: path is not a regular file");
  }
  // Writing only changes files that exist. A missing one is an error and is not created, as the
  // check after the writes confirms.
  EXPECT_EQ(str(call("fs_write", dir + "/missing.txt", R"(,"content":"x")", "error"), "msg"),
            "write file: stat " + dir + "/missing.txt: no such file or directory");
  // The file holds the plain word jpeg and no image data, so it is its name that makes it an
  // image.
  EXPECT_EQ(str(call("fs_write", dir + "/photo.jpg", R"(,"content":"x")", "error"), "msg"),
            "write file: image files cannot be edited inline");
  // The size in the answer is that of the new content, three bytes.
  EXPECT_EQ(str(call("fs_write", dir + "/B.txt", R"(,"content":"new")", "fs_write_result"), "size"),
            "3");
  EXPECT_FALSE(std::filesystem::exists(dir + "/missing.txt"));
  // A hidden file here would be the remains of a temporary copy from one of the writes.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
  }
}

// The doctor answer of the binary reports the Android tools its driver finds: the fake adb and
// emulator through ADB_PATH and EMULATOR_PATH, with one online device and one AVD.
TEST(ServerDoctor, AndroidItemsComeFromTheDriverOverTheFakeTools) {
  // The fake tools are taken from the source tree and named to the server by environment
  // variables, so no Android installation is needed.
  const std::string fakes = std::string(QUARVEL_SOURCE_DIR) + "/tests/fakes/android";
  quarvel::testing::TempDir dir("quarvel-doctor-e2e");
  // One device is online and one offline, so the tools can be reported as ready only if the online
  // one is recognised. The log file records each call of the fake adb.
  Server server({}, {{"ADB_PATH", fakes + "/adb"},
                     {"EMULATOR_PATH", fakes + "/emulator"},
                     {"FAKE_ADB_LOG", dir.File("adb.log")},
                     {"FAKE_ADB_DEVICES", "emulator-5554 device model:Pixel_7\nold offline"},
                     {"FAKE_EMULATOR_AVDS", "Pixel_7"}});
  ASSERT_TRUE(server.WaitFor("Ready: addr=")) << server.Output();
  WsClient c(server.port(), "/ws?token=" + kToken);
  // The same answer can be asked for in two ways, as a runtime query and as a slash command, and
  // both must give the same items.
  for (const char* request : {R"({"action":"runtime_info","query":"doctor"})",
                              R"({"action":"slash_command","command":"/doctor"})"}) {
    SCOPED_TRACE(request);
    c.Send(request);
    // Allows 30 seconds, since the server runs external tools before it can answer.
    auto got = c.UntilMatchWithin(30s, [](const boost::json::object& e) {
      return isType(e, "runtime_info_result", "query", "doctor");
    });
    ASSERT_FALSE(got.empty());
    // Ordered by label for the lookups below. A label that is missing gives an empty object, so
    // the comparisons fail with a message and nothing is thrown.
    std::map<std::string, boost::json::object> items;
    for (const auto& v : got.back().at("items").as_array()) {
      items[str(v.as_object(), "label")] = v.as_object();
    }
    const std::pair<const char*, std::string> tools[] = {{"adb_cli", fakes + "/adb"},
                                                         {"emulator_cli", fakes + "/emulator"}};
    for (const auto& [label, path] : tools) {
      SCOPED_TRACE(label);
      EXPECT_EQ(str(items[label], "value"), path);
      EXPECT_EQ(str(items[label], "status"), "ready");
      // The text says that a device ready for debugging was found, which holds only while the fake
      // adb lists one as online.
      EXPECT_EQ(str(items[label], "detail"), "已检测到可调试设备，可直接进入调试。");
    }
  }
  std::ifstream log(dir.File("adb.log"));
  std::stringstream calls;
  calls << log.rdbuf();
  // Two requests, two calls: each doctor answer asks for the devices once, and start-up does not
  // ask at all.
  EXPECT_EQ(calls.str(), "devices -l\ndevices -l\n");
}

TEST(ServerExit, StatusesAndLines) {
  // The lines need not follow one another directly but must appear in this order. The banner flag
  // tells whether the server came far enough to print its heading before it gave up.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool withToken;
    int status;
    std::vector<std::string> lines;  // in order
    bool banner;
  };
  // Status 2 stands for a command line that cannot be used, 1 for a failure while configuring or
  // starting, and 0 for the help text, although it too ends with the panic line. In the status 2
  // and 0 cases the arguments are read before the heading is printed, so the banner is missing.
  const std::vector<Case> cases = {
      {"missing token",
       {},
       {},
       false,
       1,
       {"[ERROR][bootstrap] load configuration failed: AUTH_TOKEN is required\n",
        "[ERROR][bootstrap] server startup panic: AUTH_TOKEN is required\n"},
       true},
      {"unknown flag",
       {"-x"},
       {},
       true,
       2,
       {"flag provided but not defined: -x\nUsage of server:\n  -auth-token string\n",
        "[ERROR][bootstrap] server startup panic: flag provided but not defined: -x\n"},
       false},
      {"missing value",
       {"--port"},
       {},
       true,
       2,
       {"flag needs an argument: -port\nUsage of server:\n",
        "server startup panic: flag needs an argument: -port\n"},
       false},
      {"bad switch",
       {"-relay-mode=maybe"},
       {},
       true,
       2,
       {"invalid boolean value \"maybe\" for -relay-mode: must be true or false\n",
        "server startup panic: invalid boolean value \"maybe\" for -relay-mode: must be true or "
        "false\n"},
       false},
      {"-h",
       {"-h"},
       {},
       true,
       0,
       {"Usage of server:\n", "[ERROR][bootstrap] server startup panic: flag: help requested\n"},
       false},
      {"bad duration",
       {"-relay-pairing-ttl", "5x"},
       {},
       true,
       2,
       {"[ERROR][bootstrap] server startup panic: --relay-pairing-ttl must be a valid duration: "
        "time: unknown unit \"x\" in duration \"5x\"\n"},
       false},
      {"relay mode without its download root",
       {"-relay-mode"},
       {{"RELAY_URL", "wss://relay.example.com"},
        {"RELAY_PAIRING_EVENT_PATH", "/tmp/pairing.json"},
        {"RUNTIME_WORKSPACE_ROOT", "/nonexistent/quarvel-workspace"}},
       true,
       1,
       {"[INFO][bootstrap] WebSocket handler ready\n",
        "[ERROR][relay] start relay client failed: resolve relay download root: ",
        "server startup panic: resolve relay download root: "},
       true},
  };
  for (const auto& c : cases) {
    Server s(c.args, c.env, c.withToken);
    // Waits for the process to end; the output is read only afterwards, when it is complete.
    int status = s.Exit();
    std::string out = s.Output();
    EXPECT_EQ(status, c.status) << c.name << "\n" << out;
    size_t at = 0;
    for (const auto& l : c.lines) {
      size_t found = out.find(l, at);
      EXPECT_NE(found, std::string::npos) << c.name << ": missing " << l << "\n" << out;
      // The position moves only after a match, so one missing line is reported by itself and the
      // later ones are still looked for.
      if (found != std::string::npos) at = found + l.size();
    }
    EXPECT_EQ(out.find("Quarvel backend") != std::string::npos, c.banner) << c.name << "\n" << out;
    // The first newline after the panic line must be the last character of the output.
    if (size_t at = out.find("server startup panic"); at != std::string::npos) {
      // An ordinary start-up failure: no stack after its line.
      EXPECT_EQ(out.find('\n', at), out.size() - 1) << c.name << "\n" << out;
    }
  }
}

TEST(ServerExit, HelpPrintsOnlyTheUsage) {
  // Unlike -h, the long form prints nothing after the usage and has no panic line, although both
  // end with status 0.
  Server s({"-help"}, {});
  EXPECT_EQ(s.Exit(), 0);
  std::string out = s.Output();
  EXPECT_TRUE(out.starts_with("Usage of server:\n  -auth-token string\n    \tAUTH_TOKEN value\n"))
      << out;
  EXPECT_EQ(out.find("[INFO]"), std::string::npos) << out;
  EXPECT_EQ(out.find("panic"), std::string::npos) << out;
}

TEST(ServerExit, BusyPort) {
  net::io_context ioc;
  int port = freePort();
  // Holds the port for the whole test: the acceptor binds and listens in its constructor and lets
  // go only when it is destroyed, after the server has failed.
  tcp::acceptor holder(ioc, tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port)));
  Server s({"-port", std::to_string(port)}, {});
  EXPECT_EQ(s.Exit(), 1);
  std::string out = s.Output();
  std::string p = std::to_string(port);
  EXPECT_NE(out.find("[ERROR][bootstrap] HTTP listen failed: listen tcp :" + p +
                     ": bind: address already in use\n"),
            std::string::npos)
      << out;
  // The address appears twice, because the listen error already names it and is wrapped once more
  // on its way to the last line.
  std::string last = "server startup panic: listen tcp :" + p + ": listen tcp :" + p +
                     ": bind: address already in use\n";
  EXPECT_TRUE(out.ends_with(last)) << out;  // and no stack
}

// ---- Limits on open files
// ------------------------------------------------------------------------------

// "Max open files" of a process: {soft, hard}.
std::pair<std::string, std::string> openFilesLimit(int pid) {
  // The label holds spaces itself, so it is cut off before the columns are read. A line with the
  // values 256 and 4096 then gives those two as text; they stay text because a limit can also read
  // unlimited.
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  // Two empty strings when the process is gone or has no such line, which the caller recognises by
  // the empty hard limit.
  return {};
}

// Started with a small soft limit, the server raises it to the hard one, so a desktop's default
// of about a thousand descriptors does not lock phones out.
TEST(ServerLimits, SoftOpenFilesLimitRaisedAtStart) {
  // The shell lowers only its own soft limit and then becomes the server through exec, so the
  // limit is passed on and the process id stays the same. After -c the first argument is $0, here
  // the server's path, and the server's own arguments follow as $@.
  Server s({}, {}, true,
           {"/bin/bash", "-c", "ulimit -Sn 256 && exec \"$0\" \"$@\"", ServerBinary()});
  ASSERT_TRUE(s.WaitFor("Ready: addr=")) << s.Output();
  auto [soft, hard] = openFilesLimit(s.pid());
  ASSERT_FALSE(hard.empty());
  // With a hard limit of 256 the soft one is already there, and nothing could be seen of the
  // raising.
  if (hard == "256") GTEST_SKIP() << "the hard limit is 256 here";
  EXPECT_EQ(soft, hard);
}

// ---- The run script
// ------------------------------------------------------------------------------------

const std::string kRunScript = std::string(QUARVEL_SOURCE_DIR) + "/scripts/run";

// The script started on the test build's server (no build of its own).
std::unique_ptr<Server> runScript(std::vector<std::string> args, bool withToken) {
  // Starts the server through the script in place of the binary. QUARVEL_SERVER names the server
  // that the script is to run.
  return std::make_unique<Server>(
      std::move(args), std::map<std::string, std::string>{{"QUARVEL_SERVER", ServerBinary()}},
      withToken, std::vector<std::string>{"/bin/bash", kRunScript});
}

TEST(RunScript, SaysWhereToConnectOnceTheServerListens) {
  // Started without a token, so that the script has to make one up itself.
  auto s = runScript({}, false);
  std::string connect =
      "Connect a phone to: ws://127.0.0.1:" + std::to_string(s->port()) + "/ws?token=";
  // The whole line is needed and not just its start, because the token stands at its end.
  std::string line = s->WaitForLine(connect);
  ASSERT_FALSE(line.empty()) << s->Output();
  std::string out = s->Output();
  size_t at = out.find(connect);
  // The script may name the address only once the server is listening, as a phone that tried
  // earlier would be turned away.
  EXPECT_LT(out.find("[INFO][bootstrap] Ready: addr="), at) << out;
  // The address is announced once only; a second mention after the first would be found here.
  EXPECT_EQ(out.find(connect, at + 1), std::string::npos) << out;
  // The generated token is the one the server checks.
  std::string token = line.substr(connect.size());
  // Checks the length, and the connection below then shows that the server accepts this very
  // token.
  EXPECT_EQ(token.size(), 48u) << token;
  WsClient c(s->port(), "/ws?token=" + token);
  EXPECT_EQ(str(c.Call(R"({"action":"ping","pingId":"run"})"), "pingId"), "run");
}

TEST(RunScript, SaysNothingAboutConnectingWhenTheServerDoesNotStart) {
  // Three ways of not starting: the help text, a wrong flag and a port in use. In each of them the
  // script passes on the server's own exit status and says nothing about connecting.
  auto help = runScript({"-help"}, false);
  EXPECT_EQ(help->Exit(), 0);
  EXPECT_EQ(help->Output().find("Connect a phone"), std::string::npos) << help->Output();
  auto badFlag = runScript({"-nope"}, true);
  EXPECT_EQ(badFlag->Exit(), 2);
  EXPECT_EQ(badFlag->Output().find("Connect a phone"), std::string::npos) << badFlag->Output();

  net::io_context ioc;
  int port = freePort();
  // Keeps the port occupied until the end of the test, so the server started by the script cannot
  // bind it.
  tcp::acceptor holder(ioc, tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port)));
  auto busy = runScript({"-port", std::to_string(port)}, true);
  EXPECT_EQ(busy->Exit(), 1);
  EXPECT_NE(busy->Output().find("bind: address already in use"), std::string::npos)
      << busy->Output();
  // Here the server had got as far as trying to listen, so this also shows that the script waits
  // for the success of that step.
  EXPECT_EQ(busy->Output().find("Connect a phone"), std::string::npos) << busy->Output();
}

TEST(ServerExit, RelayOnlyListensOnLoopback) {
  Server s({"-network-exposure-mode", "relay-only"}, {});
  ASSERT_TRUE(s.WaitFor("Ready: addr=127.0.0.1:" + std::to_string(s.port()) +
                        " exposureMode=relay-only health=http://127.0.0.1:"))
      << s.Output();
  EXPECT_EQ(get(s.port(), "/healthz").body, "ok");
}

// ---- Replay after a disconnect, and stored permission rules
// ---------------------------------------------------------------------------------------

// The first event at or after from that matches, or events.size(): a short name for order checks.
size_t at(const std::vector<boost::json::object>& events, size_t from, const char* type,
          const char* key = nullptr, const char* value = nullptr) {
  // When nothing matches, the result is events.size(). A further search from there finds nothing
  // either, so a chain of these calls can be checked once at its end.
  return find(events, from, [&](const auto& e) { return isType(e, type, key, value); });
}

// Returns 0 for an event without a cursor or with one that is no integer. Real cursors begin at 1,
// so 0 can stand for none.
int64_t cursorOf(const boost::json::object& e) {
  auto it = e.find("eventCursor");
  return it != e.end() && it->value().is_int64() ? it->value().as_int64() : 0;
}

// Phone A starts a slow run and goes away; the replies that come while nobody listens leave
// notices in the replay ring; phone B resumes with A's last cursor and gets, in order, the
// history, the notice of the reply after the persisted cursor, the task snapshot and the result
// (no recovery state: the agent's lifecycle reads "waiting_input" between its replies). Later, a
// prompt that still waits is sent again once, from the ring. (Prompts and some status events jump
// ahead in the writer, so only the other events' order is fixed.)
TEST_F(AgentServerTest, ResumeAfterADisconnectReplaysWhatNobodySaw) {
  quarvel::testing::TempDir gate{"quarvel-gate"};
  // Two files that do not exist yet. The agent's script stops at each until the test creates it,
  // which lets the test decide when the agent goes on.
  const std::string go = gate.path() + "/go", ask = gate.path() + "/ask";
  start(
      "claude-init\n"
      "claude-expect-user hello\n"
      "claude-text Hi there\n"
      "waitfile " +
      go +
      "\n"
      "claude-text Later one\n"
      "claude-text Later two\n"
      "waitfile " +
      ask +
      "\n"
      "claude-ask req-7 Bash {\"command\":\"touch y\"}\n"
      "claude-text Later three\n"
      "claude-answer req-7\n"
      "claude-result Done.\n"
      "waiteof\n");
  // Declared outside the block below, as both are needed after the first phone has gone.
  std::string id;
  int64_t lastSeen = 0;
  // The highest cursor seen, starting from a given one. Events can overtake each other, so the
  // last event need not have the highest number. The session_updated hints are left out, as they
  // are in the other cursor checks.
  auto lastCursor = [](const std::vector<boost::json::object>& events, int64_t from) {
    for (const auto& e : events) {
      if (!isType(e, "session_updated")) from = std::max(from, cursorOf(e));
    }
    return from;
  };
  {
    auto a = connect();
    id = create(*a);
    a->Send(R"({"action":"exec","sessionId":")" + id + R"(","cmd":"claude","mode":"pty"})");
    a->Send(R"({"action":"input","sessionId":")" + id + R"(","data":"hello"})");
    auto seen = a->UntilMatch([](const auto& e) { return isType(e, "log", "msg", "Hi there"); });
    // The agent's ready prompt comes once its start is noticed, before or after the first reply.
    // A waits for it too: arriving later, it would be the persisted event that the replay
    // starts after, and hide the notices before it.
    auto ready = [](const auto& e) { return isType(e, "prompt_request", "blockingKind", "ready"); };
    // Which of the two comes first is open. If the ready prompt is not among the events read, more
    // are read and added, so that the cursor covers both.
    if (find(seen, 0, ready) == seen.size()) {
      auto more = a->UntilMatch(ready);
      seen.insert(seen.end(), more.begin(), more.end());
    }
    lastSeen = lastCursor(seen, 0);
    ASSERT_GT(lastSeen, 0);
  }  // phone A goes away while the agent works
  // The server must have noticed the departure before the agent goes on; otherwise the next
  // replies could still be sent to the first phone and would not be missed by anyone.
  ASSERT_TRUE(server_->WaitFor("connection closed: connectionID=")) << server_->Output();
  std::ofstream(go) << "go";
  // Looks for the text within a row and not for an equal row, because several replies can be
  // joined into one.
  auto storedReply = [&](const std::string& text) {
    return storedEventually(id, [&](const auto& rec) {
      for (const auto& row : rec.Projection.LogEntries) {
        if (row.Message.find(text) != std::string::npos) return true;
      }
      return false;
    });
  };
  // The second reply is stored (its cursor is the persisted one) and its notice retained.
  ASSERT_TRUE(storedReply("Later two"));

  auto b = connect();
  // Everything that the resume sends is returned, with the result as its last event. The client
  // reports the last cursor it has seen and the state it believes the session to be in.
  auto resume = [&](int64_t cursor) {
    b->Send(R"({"action":"session_resume","sessionId":")" + id + R"(","lastSeenEventCursor":)" +
            std::to_string(cursor) + R"(,"lastKnownRuntimeState":"RUNNING"})");
    return b->Until("session_resume_result");
  };
  auto events = resume(lastSeen);
  // Each search starts where the previous one ended, so the three positions are in order if the
  // last one exists. A missing event gives events.size(), and the rest of the chain then stays
  // there.
  const size_t history = at(events, 0, "session_history");
  const size_t notice = at(events, history, "session_resume_notice", "msg", "Later two");
  const size_t snapshot = at(events, notice, "task_snapshot");
  // The snapshot must lie before the last place, which belongs to the resume result.
  ASSERT_LT(snapshot, events.size() - 1)
      << "events missing or out of order:\n"
      << [&] {
           std::string all;
           for (const auto& e : events) all += boost::json::serialize(e).substr(0, 3000) + "\n";
           return all;
         }();
  EXPECT_EQ(str(events[notice], "noticeType"), "assistant_reply");
  EXPECT_EQ(str(events[notice], "title"), "Quarvel");
  EXPECT_EQ(str(events[notice], "level"), "info");
  // The stored replies come in the history, not again as events, and neither does the notice
  // of the first one, which lies before the persisted cursor.
  EXPECT_EQ(at(events, 0, "session_resume_notice", "msg", "Later one"), events.size());
  EXPECT_EQ(at(events, 0, "log", "msg", "Later two"), events.size());
  EXPECT_EQ(at(events, 0, "prompt_request"), events.size());
  // The reply must be in the stored history as well: the notice only points to it and does not
  // replace it.
  bool historyHasReply = false;
  for (const auto& row : events[history].at("logEntries").as_array()) {
    historyHasReply |= str(row.as_object(), "message").find("Later two") != std::string::npos;
  }
  EXPECT_TRUE(historyHasReply);
  // The replayed events lie after the phone's cursor, and the count says how many there were.
  int64_t replayed = 0;
  // Counts just the events that carry a cursor: history, snapshot and result have none, and the
  // hints are left out.
  for (const auto& e : events) {
    if (cursorOf(e) > 0 && !isType(e, "session_updated")) {
      EXPECT_GT(cursorOf(e), lastSeen) << boost::json::serialize(e);
      ++replayed;
    }
  }
  const auto& result = events.back();
  EXPECT_EQ(str(result, "sessionId"), id);
  EXPECT_EQ(str(result, "replayedCount"), std::to_string(replayed));
  EXPECT_EQ(str(result, "runtimeAlive"), "true");
  EXPECT_EQ(str(result, "reattaching"), "true");
  EXPECT_EQ(str(result, "msg"), "session resumed");
  // Not compared for equality, as the run may have produced more events after the notice.
  EXPECT_GE(std::stoll(str(result, "latestCursor")), cursorOf(events[notice]));

  // B listens now. The agent asks and goes on writing while the prompt waits; a resume after
  // the reply that followed the prompt gets the prompt once more, from the ring.
  std::ofstream(ask) << "ask";
  // Reads on until the reply that follows the prompt, so the client has seen both, and the prompt
  // is no longer the latest event.
  auto live = b->UntilMatch([](const auto& e) { return isType(e, "log", "msg", "Later three"); });
  const size_t asked = at(live, 0, "prompt_request", "permissionRequestId", "req-7");
  ASSERT_LT(asked, live.size());
  ASSERT_TRUE(storedReply("Later three"));
  // The cursor handed over here lies behind the prompt. Going by the cursor alone nothing would be
  // sent again, so the prompt can only come back because it still waits for its answer.
  auto again = resume(lastCursor(live, lastSeen));
  std::vector<boost::json::object> prompts;
  for (const auto& e : again) {
    if (isType(e, "prompt_request")) prompts.push_back(e);
  }
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(str(prompts[0], "permissionRequestId"), "req-7");
  // The same number as the first time: the prompt is the earlier event sent again and not a new
  // request.
  EXPECT_EQ(str(prompts[0], "eventCursor"), str(live[asked], "eventCursor"));
  EXPECT_EQ(at(again, 0, "agent_state", "state", "RECOVERING"), again.size());  // it waits

  // The answer reaches the agent, which goes on.
  b->Send(R"({"action":"permission_decision","sessionId":")" + id +
          R"(","decision":"approve","permissionRequestId":"req-7"})");
  // The answer travels through the server to the agent's input, so the agent's record is polled
  // for it, for at most 20 seconds.
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (agents_.Record().Values("claude-control").empty() &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
  }
  auto controls = agents_.Record().Values("claude-control");
  // Exactly one answer, although the prompt was shown twice.
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_TRUE(controls[0].starts_with("allow ")) << controls[0];
}

// ---- The agents' own histories
// -------------------------------------------------------------------------------

// A home with Claude Code transcripts and a Codex thread database: the list shows the native
// sessions of the folder newest first, without the deleted, hidden and tracked ones; each loads
// with its rows; the user's settings of a mirror survive its transcript growing; mirrors are
// never deleted; a Codex mirror's delta comes from the stored copy until its rollout grows.
TEST(NativeHistories, ListedLoadedKeptNeverDeletedAndFreshFromTheirFiles) {
  namespace cs = quarvel::data::claudesync;
  namespace cx = quarvel::data::codexsync::testing;
  using quarvel::data::SessionRecord;
  quarvel::testing::TempDir home("quarvel-e2e-native");
  std::filesystem::create_directories(home.path() + "/proj");
  // Resolved once and then used for every cwd in the test, because the sessions of a folder are
  // found by comparing this path.
  const std::string cwd = std::filesystem::canonical(home.path() + "/proj").string();
  const std::string projects = home.path() + "/.claude/projects/" + cs::EncodeCWDToProjectDir(cwd);
  std::filesystem::create_directories(projects);
  constexpr int64_t k0900 = 1'772'355'600;  // 2026-03-01T09:00:00Z
  // Sets the access and the modification time. The list is ordered by time, and files written
  // within the same moment would otherwise have no clear order.
  auto setTime = [](const std::string& path, int64_t unix) {
    struct timespec times[2] = {{unix, 0}, {unix, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  // Builds one transcript line. A user message has a plain string as its content and an assistant
  // message a list with one text block. The text is put in without escaping, so it must hold no
  // quotes.
  auto line = [&](const std::string& sid, const std::string& kind, const std::string& text,
                  const std::string& ts) {
    const std::string content =
        kind == "user" ? "\"" + text + "\"" : R"([{"type":"text","text":")" + text + "\"}]";
    return R"({"type":")" + kind + R"(","sessionId":")" + sid + R"(","cwd":")" + cwd +
           R"(","timestamp":")" + ts + R"(","message":{"role":")" + kind +
           R"(","content":)" + content + "}}\n";
  };
  // Writes a question and an answer, replacing the file or adding to it as the mode says. The
  // stream is a temporary and is closed at the end of its statement, so the time set afterwards is
  // not overwritten by a late write.
  auto transcript = [&](const std::string& sid, const std::string& prefix, int64_t unix,
                        std::ios::openmode mode = std::ios::trunc) {
    const std::string path = projects + "/" + sid + ".jsonl";
    std::ofstream(path, std::ios::out | mode)
        << line(sid, "user", prefix + " question", "2026-03-01T08:00:00Z")
        << line(sid, "assistant", prefix + " answer", "2026-03-01T08:00:01Z");
    setTime(path, unix);
  };
  // The times lie at 09:00 for the older transcript and 10:00 for the newer one. The tracked and
  // the deleted one get 11:00, so they would head the list if they were not left out.
  transcript("c-old", "older", k0900);
  transcript("c-new", "newer", k0900 + 3600);
  transcript("c-tracked", "tracked", k0900 + 7200);
  transcript("c-deleted", "deleted", k0900 + 7200);
  const std::string rollout = home.path() + "/rollout-t-mid.jsonl";
  auto codexLine = [](const std::string& type, const std::string& text) {
    return R"({"timestamp":"2026-03-01T09:20:00Z","type":"event_msg","payload":{"type":")" +
           type + R"(","message":")" + text + "\"}}\n";
  };
  std::ofstream(rollout) << codexLine("user_message", "codex question")
                         << codexLine("agent_message", "codex answer");
  // Writes one row into the Codex thread database. The path of the rollout may be left empty for
  // threads that are never to be loaded.
  auto thread = [&](const std::string& id, const std::string& source, int64_t updated,
                    const std::string& path) {
    cx::CodexThreadRow r;
    r.id = id;
    r.cwd = cwd;
    r.source = source;
    r.created = k0900;
    r.updated = updated;
    r.rollout = path;
    cx::WriteCodexThread(home.path(), r);
  };
  // At 09:30 this thread falls between the two Claude transcripts, so the list has to mix both
  // kinds by time. The other two are the newest of all and would show at once if they were listed.
  thread("t-mid", "cli", k0900 + 1800, rollout);
  thread("t-exec", "exec", k0900 + 9000, "");
  thread("t-deleted", "cli", k0900 + 9000, "");
  {
    // An own session running on c-tracked, and two deleted own sessions that ran on c-deleted
    // and t-deleted.
    auto store = quarvel::data::NewFileStore(home.path() + "/.quarvel/sessions");
    ASSERT_TRUE(store);
    // Creates a session of the server's own, dated 08:00 and so older than all the native ones.
    // The fill function ties it to a Claude conversation or a Codex thread.
    auto own = [&](const std::string& id, auto fill) {
      SessionRecord r;
      r.Summary.ID = id;
      r.Summary.Title = id;
      r.Summary.Source = "quarvel";
      r.Summary.Runtime.CWD = cwd;
      r.Summary.CreatedAt = r.Summary.UpdatedAt = quarvel::util::Time::Unix(k0900 - 3600);
      fill(r);
      ASSERT_TRUE((*store)->UpsertSession(quarvel::util::Background(), r));
    };
    own("own-tracking", [](SessionRecord& r) { r.Summary.ClaudeSessionUUID = "c-tracked"; });
    own("own-gone", [](SessionRecord& r) { r.Summary.ClaudeSessionUUID = "c-deleted"; });
    own("own-codex-gone", [](SessionRecord& r) {
      r.Summary.Runtime.Engine = "codex";
      r.Summary.Runtime.ResumeSessionID = "t-deleted";
    });
    // The sessions are stored first and then deleted, and the native histories they belonged to
    // are still on disk. The server must remember the deletion, or these would come back as native
    // sessions.
    for (const char* id : {"own-gone", "own-codex-gone"}) {
      ASSERT_TRUE((*store)->DeleteSession(quarvel::util::Background(), id));
    }
  }
  // Started only after the files, the database and the store are in place, and after the test has
  // closed its own store.
  Server server({}, {{"HOME", home.path()}});
  ASSERT_TRUE(server.WaitFor("Ready: addr=")) << server.Output();
  WsClient c(server.port(), "/ws?token=" + kToken);
  auto ids = [](const boost::json::object& list) {
    std::vector<std::string> out;
    for (const auto& item : list.at("items").as_array()) out.push_back(str(item.as_object(), "id"));
    return out;
  };
  // The texts of a history in order; a history without entries has no such field and gives an
  // empty list.
  auto rows = [](const boost::json::object& history) {
    std::vector<std::string> out;
    if (!history.contains("logEntries")) return out;
    for (const auto& row : history.at("logEntries").as_array()) {
      out.push_back(str(row.as_object(), "message"));
    }
    return out;
  };
  // Loads a session and returns its rows. An error also ends the wait, so a failed load is
  // reported with its message and does not run into a timeout.
  auto load = [&](const std::string& id) {
    c.Send(R"({"action":"session_load","sessionId":")" + id + R"("})");
    auto events = c.UntilMatch([&](const auto& e) {
      return (isType(e, "session_state", "msg", "history loaded") && str(e, "sessionId") == id) ||
             isType(e, "error");
    });
    const size_t at = find(events, 0, [](const auto& e) { return isType(e, "session_history"); });
    EXPECT_LT(at, events.size()) << id << ": " << str(events.back(), "msg");
    return at < events.size() ? rows(events[at]) : std::vector<std::string>{};
  };
  // The text says that native Codex sessions can only be resumed and not deleted here. The Claude
  // mirrors are refused with the same words.
  const std::string refusal = "Codex 原生会话仅支持恢复，不支持在 Quarvel 内删除";
  auto deleteRefused = [&](const std::string& id) {
    c.Send(R"({"action":"session_delete","sessionId":")" + id + R"("})");
    auto e = c.Until("error").back();
    EXPECT_EQ(str(e, "msg"), refusal) << id;
    EXPECT_EQ(str(e, "code"), "session_delete_failed") << id;
  };

  c.Send(R"({"action":"session_list","cwd":")" + cwd + R"("})");
  // Newest first: 10:00, 09:30, 09:00 and the own session of 08:00. The transcript at 11:00 that
  // this own session runs on is not listed beside it.
  EXPECT_EQ(ids(c.Until("session_list_result").back()),
            (std::vector<std::string>{"claude-session:c-new", "codex-thread:t-mid",
                                      "claude-session:c-old", "own-tracking"}));

  deleteRefused("codex-thread:t-mid");  // listed, never loaded, nothing stored
  EXPECT_EQ(load("claude-session:c-old"), (std::vector<std::string>{"older question", "older answer"}));
  EXPECT_EQ(load("codex-thread:t-mid"), (std::vector<std::string>{"codex question", "codex answer"}));
  EXPECT_EQ(load("claude-session:c-new"), (std::vector<std::string>{"newer question", "newer answer"}));
  deleteRefused("claude-session:c-old");
  deleteRefused("codex-thread:t-mid");
  // Still in the store after the refusal: loading had made a stored copy, and the attempt to
  // delete it left it there.
  EXPECT_EQ(StoredSession(home.path(), "claude-session:c-old").Summary.ID, "claude-session:c-old");

  // A skill enabled on the mirror stays when the transcript grew and the mirror is read again.
  c.Send(
      R"({"action":"session_context_update","enabledSkillNames":["review"],"enabledMemoryIds":[]})");
  (void)c.Until("session_context_result");
  // Two more lines at the end and a later time, so the stored mirror is now older than its
  // transcript and has to be read again.
  transcript("c-new", "follow-up", k0900 + 5400, std::ios::app);
  EXPECT_EQ(load("claude-session:c-new"),
            (std::vector<std::string>{"newer question", "newer answer", "follow-up question",
                                      "follow-up answer"}));
  c.Send(R"({"action":"session_context_get"})");
  auto got = c.Until("session_context_result").back();
  ASSERT_TRUE(got.contains("sessionContext")) << boost::json::serialize(got);
  // The skill comes from the stored settings of the mirror, as a transcript holds nothing of the
  // kind. The next check finds it in the store as well.
  EXPECT_EQ(str(got.at("sessionContext").as_object(), "enabledSkillNames"), R"(["review"])");
  EXPECT_EQ(StoredSession(home.path(), "claude-session:c-new").Projection.SessionContext
                .EnabledSkillNames,
            (std::vector<std::string>{"review"}));

  // The Codex mirror's delta: from the stored copy while the rollout is unchanged, from the
  // rollout once it grew.
  (void)load("codex-thread:t-mid");
  // Counts the log lines that are about a delta of this session and hold the given mark. A true
  // comparison adds 1, a false one 0.
  auto deltaLines = [&](const std::string& mark) {
    size_t n = 0;
    std::istringstream out(server.Output());
    for (std::string l; std::getline(out, l);) {
      n += l.find("session delta response:") != std::string::npos &&
           l.find("sessionID=codex-thread:t-mid") != std::string::npos &&
           l.find(mark) != std::string::npos;
    }
    return n;
  };
  const std::string ask =
      R"({"action":"session_delta_get","sessionId":"codex-thread:t-mid","known":{"logEntryCount":2}})";
  c.Send(ask);
  auto same = c.Until("session_delta").back();
  EXPECT_FALSE(same.contains("appendLogEntries") && !same.at("appendLogEntries").as_array().empty());
  // The log line may come after the answer, so it is waited for before the lines are counted.
  EXPECT_TRUE(server.WaitFor("runtimeMetaStore=true")) << server.Output();
  EXPECT_EQ(deltaLines("runtimeMetaStore=true"), 1u);
  // Makes the rollout longer than the stored copy knows, which is the sign to read the file again.
  std::ofstream(rollout, std::ios::app) << codexLine("agent_message", "codex more");
  c.Send(ask);
  auto grown = c.Until("session_delta").back();
  std::vector<std::string> appended;
  if (grown.contains("appendLogEntries")) {
    for (const auto& row : grown.at("appendLogEntries").as_array())
      appended.push_back(str(row.as_object(), "message"));
  }
  EXPECT_EQ(appended, (std::vector<std::string>{"codex more"}));
  // The count is still 1, so the second delta was not answered from the stored copy.
  EXPECT_EQ(deltaLines("runtimeMetaStore=true"), 1u);
  // The new row was stored as well: two from before and one from the grown rollout.
  EXPECT_EQ(StoredSession(home.path(), "codex-thread:t-mid").Projection.LogEntries.size(), 3u);
}

}  // namespace
