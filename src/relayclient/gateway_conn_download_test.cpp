// Encrypted file downloads through the test relay: the phone opens a "file.download" stream and
// the connection answers with the file's metadata, its chunks under the phone's window and a
// close, or with an error frame.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "logx/logx.h"
#include "relay/e2ee/file_download.h"
#include "relayclient/download_target.h"
#include "relayclient/gateway_conn.h"
#include "relayclient/gateway_conn_test_util.h"

namespace quarvel::relayclient {
namespace {

// The size of a full chunk, 256 * 1024 bytes. The tests count frames with it, so it has to match
// the default chunk size of the serving side.
constexpr size_t kChunk = 262144;

// Doubled braces are literal braces to fmt. The stream type and path are JSON-encoded, which also
// adds their quotes, so the format string has none around them.
std::string openJSON(uint64_t streamID, const std::string& path, uint32_t window,
                     std::string streamType = "file.download") {
  return fmt::format(
      R"({{"type":"stream.open","version":1,"streamId":{},"streamType":{},"window":{},)"
      R"("metadata":{{"path":{}}}}})",
      streamID, util::json::Encode(streamType), window, util::json::Encode(path));
}
// Confirms the chunks up to ack and grants a new window: ack 2 with window 4 lets chunks 3, 4 and
// 5 out.
std::string ackJSON(uint64_t streamID, uint64_t ack, uint32_t window) {
  return fmt::format(R"({{"type":"stream.ack","version":1,"streamId":{},"ack":{},"window":{}}})",
                     streamID, ack, window);
}
std::string resetJSON(uint64_t streamID) {
  return fmt::format(R"({{"type":"stream.reset","version":1,"streamId":{}}})", streamID);
}

// Captures the audit lines, without their date and time.
class auditLines {
 public:
  // The hook is set on the global logger and captures this, so there should be one such object at
  // a time, and it has to outlive whatever logs during the test.
  auditLines() {
    logx::SetOutput([this](std::string_view entry) {
      if (entry.find("[relay.audit]") == std::string_view::npos) return;
      // Entries are logged from the connection's threads while the test thread calls take().
      std::lock_guard lk(mu_);
      // The first 20 characters are the time stamp; an entry no longer than that is kept whole.
      lines_.emplace_back(entry.size() > 20 ? entry.substr(20) : entry);
    });
  }
  // Removes the hook before the lines it writes to are destroyed.
  ~auditLines() { logx::SetOutput(nullptr); }
  // Hands over the collected lines and empties the store, so a test that polls has to add up the
  // results itself.
  std::vector<std::string> take() {
    std::lock_guard lk(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The fixture keeps two sibling folders, one inside the download roots and one outside, and plays
// the phone against a connection. Tests call start() first, unless they need an unbound device or
// another policy.
class GatewayConnDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = files.path() + "/root";
    outside = files.path() + "/outside";
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(outside);
  }
  // A rig with the root as download root, a paired phone and a bound device.
  void start(GatewayConnOptions conn = {}) {
    rig = std::make_unique<relayRig>(relayRig::options{.roots = {root}, .conn = std::move(conn)});
    // A failed ASSERT in a helper returns from the helper alone; the test body goes on.
    ASSERT_TRUE(rig->conn);
    phone = rig->pairedPhone();
    ASSERT_TRUE(phone);
    // A pairing handshake proves no device, so without this call each download would be refused as
    // unbound.
    rig->conn->SetRelayE2EEDeviceID("dev-1");
  }
  std::string write(const std::string& name, const std::string& data) {
    return files.Write(name, data);
  }
  void send(uint64_t streamID, const std::string& json) {
    // The counter gives each message its own id: m-1, m-2 and so on.
    ASSERT_TRUE(phone->SendSealed(streamID, "m-" + std::to_string(++sent), json));
  }
  // The next tunnel frame to the phone.
  e2ee::TunnelFrame next(std::chrono::milliseconds timeout = kWait) {
    auto s = phone->ReceiveSealed(timeout);
    EXPECT_TRUE(s) << s.error().Message();
    // After a failed receive an empty frame is returned, so the caller's own expectations fail
    // instead of a bad access.
    if (!s) return {};
    // Stream 1 carries the ordinary JSON messages; a tunnel frame must come on another stream, and
    // its inner stream id must equal the outer one.
    EXPECT_NE(s->StreamID, 1u) << s->Plain;
    auto f = e2ee::UnmarshalTunnelFrameForRouting(s->Plain);
    EXPECT_TRUE(f) << s->Plain;
    if (f) {
      EXPECT_EQ(f->StreamID, s->StreamID);
    }
    return f ? *f : e2ee::TunnelFrame{};
  }
  // A frame that does arrive is consumed by this check, and any receive error counts as silence.
  bool nothingWithin(std::chrono::milliseconds d) { return !phone->ReceiveSealed(d); }
  void expectError(uint64_t streamID, const std::string& code, const std::string& message) {
    e2ee::TunnelFrame f = next();
    EXPECT_EQ(f.Type, "stream.error");
    EXPECT_EQ(f.StreamID, streamID);
    EXPECT_EQ(f.ErrorCode, code);
    // The whole map is compared, so an extra metadata entry fails too.
    EXPECT_EQ(f.Metadata, (std::map<std::string, std::string>{{"message", message}}));
  }
  // The device is fixed to the one start() binds; a test with an unbound connection has to build
  // its line itself.
  std::string auditLine(std::string_view result, uint64_t streamID, const std::string& path,
                        std::string_view code) {
    return fmt::format(
        "[INFO][relay.audit] action=file.download result={} sessionID={} clientID={} "
        "deviceID=dev-1 streamID={} path={} errorCode={}\n",
        result, rig->sessionID, phone->ClientID(), streamID, util::json::Encode(path), code);
  }

  // Members are destroyed in reverse order: the phone and the rig go first, so their last log
  // entries still find the hook alive and the files in place.
  auditLines audit;
  quarvel::testing::TempDir files;
  std::string root, outside;
  std::unique_ptr<relayRig> rig;
  std::unique_ptr<PhoneClient> phone;
  int sent = 0;
};

// Covers both edges of chunking: no data at all, and a file that ends exactly on a chunk boundary.
TEST_F(GatewayConnDownloadTest, AnEmptyFileAndOneOfExactlyOneChunk) {
  start();
  const std::string empty = write("root/empty.txt", "");
  send(3, openJSON(3, empty, 4));
  e2ee::TunnelFrame open = next();
  EXPECT_EQ(open.Type, "stream.open");
  EXPECT_EQ(open.StreamType, "file.download");
  EXPECT_EQ(open.Window, 4u);
  EXPECT_EQ(open.Metadata,
            (std::map<std::string, std::string>{{"path", empty},
                                                {"fileName", "empty.txt"},
                                                {"contentType", "text/plain; charset=utf-8"},
                                                {"size", "0"}}));
  e2ee::TunnelFrame close = next();
  EXPECT_EQ(close.Type, "stream.close");
  // The opening answer takes no number, so the close of an empty file is the first to be numbered.
  EXPECT_EQ(close.Seq, 1u);

  const std::string whole(kChunk, 'q');
  const std::string exact = write("root/exact.bin", whole);
  // With a window of 1 the single chunk uses up all the room. An extra empty chunk at the end
  // would show up as a data frame with number 2 or get stuck.
  send(5, openJSON(5, exact, 1));
  EXPECT_EQ(next().Metadata.at("size"), "262144");
  e2ee::TunnelFrame data = next();
  EXPECT_EQ(data.Type, "stream.data");
  EXPECT_EQ(data.Seq, 1u);
  EXPECT_EQ(data.Payload, whole);
  close = next();  // the window does not count the close
  EXPECT_EQ(close.Type, "stream.close");
  EXPECT_EQ(close.Seq, 2u);

  // A stream id used again continues its numbering.
  send(3, openJSON(3, empty, 4));
  EXPECT_EQ(next().Type, "stream.open");
  EXPECT_EQ(next().Seq, 2u);

  // Each download audits after its close frame went out.
  std::vector<std::string> lines;
  EXPECT_TRUE(eventually([&] {
    // Each poll empties the store, so the lines are gathered across polls.
    for (auto& l : audit.take()) lines.push_back(std::move(l));
    return lines.size() >= 3;
  }));
  std::vector<std::string> want{auditLine("ok", 3, empty, ""), auditLine("ok", 5, exact, ""),
                                auditLine("ok", 3, empty, "")};
  // The downloads run as separate tasks, so the order of their audit lines is not fixed.
  std::sort(lines.begin(), lines.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(lines, want);
}

// The file makes five chunks, four full ones and a tail of 4 bytes. A window of 2 stops the sender
// after the second.
TEST_F(GatewayConnDownloadTest, TheWindowHoldsChunksUntilTheAckMovesIt) {
  start();
  std::string content;
  for (char c : std::string("abcd")) content += std::string(kChunk, c);
  content += "tail";
  const std::string path = write("root/five.bin", content);
  send(7, openJSON(7, path, 2));
  EXPECT_EQ(next().Type, "stream.open");
  EXPECT_EQ(next().Seq, 1u);
  EXPECT_EQ(next().Seq, 2u);
  EXPECT_TRUE(nothingWithin(200ms));  // seq 3 waits for the phone
  send(7, ackJSON(7, 2, 4));
  std::string got = content.substr(0, 0);
  for (uint64_t seq : {3, 4, 5}) {
    e2ee::TunnelFrame f = next();
    EXPECT_EQ(f.Type, "stream.data");
    EXPECT_EQ(f.Seq, seq);
    got += f.Payload;
  }
  // The three later payloads joined must equal the file from the third chunk on, which shows that
  // the chunk held back was neither lost nor sent twice.
  EXPECT_EQ(got, content.substr(2 * kChunk));
  e2ee::TunnelFrame close = next();
  EXPECT_EQ(close.Type, "stream.close");
  // Five chunks and then the close, hence 6.
  EXPECT_EQ(close.Seq, 6u);
}

TEST_F(GatewayConnDownloadTest, AResetWhileWaitingAndASecondOpenOfARunningStream) {
  start();
  const std::string path = write("root/big.bin", std::string(3 * kChunk, 'z'));
  // Three chunks under a window of 1: after the first the download is parked waiting for an ack,
  // which gives the steps below a known state.
  send(9, openJSON(9, path, 1));
  EXPECT_EQ(next().Type, "stream.open");
  EXPECT_EQ(next().Seq, 1u);
  // Still running: a second open of the same stream id is refused, the first goes on.
  send(9, openJSON(9, path, 1));
  expectError(9, "stream_window_exceeded", "file download stream already exists");
  send(9, ackJSON(9, 1, 1));
  EXPECT_EQ(next().Seq, 2u);
  send(9, resetJSON(9));
  // The cancellation is found in the message, while the code is the general one, since the text
  // holds none of the words that mean a denial.
  expectError(9, "download_failed", "stream_cancelled: file download cancelled");
  // An ack for a stream without a download is dropped without an answer.
  send(9, ackJSON(9, 2, 1));
  EXPECT_TRUE(nothingWithin(150ms));
  // One line for the cancelled download; the refused second open writes none.
  EXPECT_TRUE(eventually([&] { return audit.take().size() == 1; }));
}

TEST_F(GatewayConnDownloadTest, AFullControlQueueIsAnsweredAndTheDownloadGoesOn) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> holding{false};
  // The hook holds the download after it is registered and before its file is opened, so control
  // frames are queued for it but nothing takes them out.
  start({.BeforeDownloadOpen = [&](const std::string&) {
    holding = true;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
  }});
  const std::string path = write("root/held.txt", "hello");
  send(11, openJSON(11, path, 4));
  // Acks sent before the download is registered would be dropped silently, so the test waits until
  // the hook has been reached.
  ASSERT_TRUE(eventually([&] { return holding.load(); }));
  // Eight acks fill the queue and the ninth is answered with the error.
  for (int i = 0; i < 9; ++i) send(11, ackJSON(11, 1, 4));
  expectError(11, "stream_window_exceeded", "file download control queue is full");
  {
    std::lock_guard lk(mu);
    // Set under the lock, so the waiting hook cannot miss the change.
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(next().Type, "stream.open");
  // One chunk fits the window of 4, so the download never has to wait and the queued acks stay
  // unread.
  EXPECT_EQ(next().Payload, "hello");
  EXPECT_EQ(next().Type, "stream.close");
}

TEST_F(GatewayConnDownloadTest, PathsOutsideTheRootsAndOtherRefusals) {
  start();
  const std::string secret = write("outside/secret.txt", "secret");
  // The link's own name lies inside the root and its target outside, so a check of the name alone
  // would let it pass.
  std::filesystem::create_symlink(secret, root + "/link.txt");
  struct Case {
    std::string path, code, message;
  };
  // The first three are refused with the same text, whether by a link, a relative name or a climb
  // out of the root. The root itself is an allowed path but no file.
  const std::vector<Case> cases{
      {root + "/link.txt", "download_denied",
       "download_denied: path is outside allowed download roots"},
      {"relative/name.txt", "download_denied",
       "download_denied: path is outside allowed download roots"},
      {root + "/../outside/secret.txt", "download_denied",
       "download_denied: path is outside allowed download roots"},
      {root, "download_denied", "download_denied: path is a directory"},
      {root + "/missing.txt", "download_denied", "download_denied: file not found"},
  };
  uint64_t id = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Raised before use, so the cases run on streams 21 to 25 and the second one is 22.
    ++id;
    send(id, openJSON(id, c.path, 2));
    expectError(id, c.code, c.message);
  }
  // The audit names the requested path as the phone sent it.
  std::vector<std::string> lines = audit.take();
  ASSERT_EQ(lines.size(), cases.size());
  EXPECT_EQ(lines[1], auditLine("failed", 22, "relative/name.txt", "download_denied"));

  // Route refusals: a download error frame for "download_denied", a plain tunnel error frame
  // for "protocol_error" (which no download error frame may carry).
  send(40, openJSON(40, secret, 2, " file.download"));
  expectError(40, "protocol_error", "unsupported encrypted tunnel frame");
  send(41, openJSON(41, "x", 2, "quarvel.ws"));
  expectError(41, "stream_cancelled", "quarvel.ws uses the primary encrypted relay stream");
  send(42, openJSON(42, "x", 2, "other.kind"));
  expectError(42, "protocol_error",
              "protocol_error: unsupported selected route stream type other.kind");
  // A data frame on a stream that was never opened gets an error on that stream and does not end
  // the connection.
  send(43, R"({"type":"stream.data","version":1,"streamId":43,"seq":1,"payload":"YQ"})");
  expectError(43, "stream_cancelled", "unsupported encrypted tunnel frame");
  // The connection goes on.
  ASSERT_TRUE(phone->SendJSON("m-p", R"({"action":"ping"})"));
  auto back = phone->ReceiveJSON(kWait);
  ASSERT_TRUE(back) << back.error().Message();
}

TEST_F(GatewayConnDownloadTest, AnUnboundConnectionAndARouteWithoutDownloadsAreDenied) {
  // Built by hand, since start() would bind a device.
  rig = std::make_unique<relayRig>(relayRig::options{.roots = {root}});
  ASSERT_TRUE(rig->conn);
  phone = rig->pairedPhone();
  ASSERT_TRUE(phone);
  const std::string path = write("root/a.txt", "a");
  send(3, openJSON(3, path, 2));
  expectError(3, "download_denied", "download_denied: relay e2ee device is not bound");
  std::vector<std::string> lines = audit.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], fmt::format("[INFO][relay.audit] action=file.download result=failed "
                                  "sessionID={} clientID={} deviceID= streamID=3 path={} "
                                  "errorCode=download_denied\n",
                                  rig->sessionID, phone->ClientID(), util::json::Encode(path)));

  // The phone is dropped before the rig it is connected to is replaced.
  phone.reset();
  rig = std::make_unique<relayRig>(relayRig::options{
      .roots = {root}, .policy = *relay::SelectedRoutePolicyFromAllowlists("GET:/healthz", "")});
  ASSERT_TRUE(rig->conn);
  phone = rig->pairedPhone();
  ASSERT_TRUE(phone);
  // The device is bound this time, so the refusal below can come from the route policy alone.
  rig->conn->SetRelayE2EEDeviceID("dev-1");
  send(3, openJSON(3, path, 2));
  expectError(3, "download_denied", "download_denied: selected route denied for file.download");
}

// A registration binds its device to the handshake it was made under; a later pairing handshake
// on the same connection, without a new attach, does not inherit it.
TEST_F(GatewayConnDownloadTest, ANewHandshakeWithoutAttachDropsTheRegisteredDevice) {
  start();  // paired; the gateway's registration bound "dev-1"
  const std::string path = write("root/a.txt", "a");
  ASSERT_EQ(rig->conn->E2EEInfo().DeviceID, "dev-1");
  // The same phone shakes hands again, with no attach in between.
  auto hs = rig->handshake(*phone);
  ASSERT_TRUE(hs) << hs.error().Message();
  EXPECT_EQ(rig->conn->E2EEInfo().HandshakeID, *hs);
  EXPECT_EQ(rig->conn->E2EEInfo().DeviceID, "");
  send(3, openJSON(3, path, 2));
  expectError(3, "download_denied", "download_denied: relay e2ee device is not bound");
}

// A folder on the checked path swapped for a link out of the roots after the check and before
// the open: the open file is checked again where it really is.
TEST_F(GatewayConnDownloadTest, AFolderSwappedBetweenCheckAndOpenIsRefused) {
  // The outside file has the same name as the inside one, so the swapped path still leads to an
  // existing file. Without it the answer would be "file not found" and the second check would go
  // untested.
  write("outside/f.txt", "secret");
  const std::string inside = write("root/sub/f.txt", "inside");
  std::atomic<int> swaps{0};
  start({.BeforeDownloadOpen = [&](const std::string& resolved) {
    // Swaps once, and just for the file under test; a repeated call would find the folder already
    // moved.
    if (resolved != inside || swaps++ > 0) return;
    std::filesystem::rename(root + "/sub", root + "/sub.old");
    std::filesystem::create_directory_symlink(outside, root + "/sub");
  }});
  send(3, openJSON(3, inside, 2));
  expectError(3, "download_denied", "download_denied: path is outside allowed download roots");
  // The refusal comes in place of the opening frame, so neither metadata nor content of the
  // outside file reaches the phone.
  EXPECT_TRUE(nothingWithin(100ms));
}

TEST(DownloadTarget, PathsAndContentTypes) {
  quarvel::testing::TempDir dir;
  const std::string root = dir.path() + "/r";
  std::filesystem::create_directories(root + "/d");
  EXPECT_TRUE(downloadPathAllowed(root, {root}));
  EXPECT_TRUE(downloadPathAllowed(root + "/d/x", {root}));
  // This path begins with the same characters as the root but names a sibling, so comparing plain
  // string prefixes would wrongly allow it.
  EXPECT_FALSE(downloadPathAllowed(root + "x/y", {root}));
  EXPECT_FALSE(downloadPathAllowed(dir.path(), {root}));
  EXPECT_FALSE(downloadPathAllowed(root + "/../r2", {root}));
  // Blanks around the path are trimmed, "d/.." is folded away and the trailing slash dropped; the
  // file need not exist at this stage.
  EXPECT_EQ(*resolveDownloadPath("  " + root + "/d/../missing/ "), root + "/missing");
  EXPECT_EQ(resolveDownloadPath(" ").error().Message(), "path is required");
  EXPECT_EQ(resolveDownloadRoot(root + "/nope").error().Message(),
            "stat " + root + "/nope: no such file or directory");
  dir.Write("r/file", "x");
  EXPECT_EQ(resolveDownloadRoot(root + "/file").error().Message(),
            "download root is not a directory: " + root + "/file");
  // Three spellings of one folder are reduced to a single root.
  auto roots = validateDownloadRoots({root, root + "/", root + "/d/.."});
  ASSERT_TRUE(roots);
  EXPECT_EQ(*roots, std::vector<std::string>{root});
  // The roots are examined before the path: "x" is relative and would be refused too, but the bad
  // root is what gets reported.
  EXPECT_EQ(
      openDownloadTarget("x", {root + "/nope"}).error().Message(),
      "download_denied: invalid download root: stat " + root + "/nope: no such file or directory");
  EXPECT_EQ(openDownloadTarget("x", {}).error().Message(),
            "download_denied: download root is not configured");
  EXPECT_EQ(openDownloadTarget(" ", {root}).error().Message(), "download_denied: path is required");

  EXPECT_EQ(relayDownloadContentType("/a/b.png"), "image/png");
  // The dot stands in the part before a backslash, and no known type comes out of it.
  EXPECT_EQ(relayDownloadContentType("/a.dir\\b"), "application/octet-stream");
  EXPECT_EQ(relayDownloadContentType("/a/b"), "application/octet-stream");
  EXPECT_EQ(relayDownloadContentType("/a/b.unknownext"), "application/octet-stream");
}

}  // namespace
}  // namespace quarvel::relayclient
