// The relay connection end to end on loopback: a phone's encrypted request through the test
// relay to the connection, echoed by a stand-in gateway and back (round trips, p50 and p99 in
// microseconds); and a 256 MiB file downloaded through the encrypted tunnel with a window of 16
// chunks, next to reading the same file alone.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "bench_data.h"
#include "platform/fs.h"
#include "relay/e2ee/file_download.h"
#include "relay/e2ee/tunnel.h"
#include "relay/frames.h"
#include "relay/secrets.h"
#include "relayclient/gateway_conn.h"
#include "support/phone_client.h"
#include "support/phone_handshake.h"
#include "support/test_relay.h"
#include "util/clock.h"
#include "util/json.h"

namespace e2ee = quarvel::relay::e2ee;
namespace rc = quarvel::relayclient;
namespace qt = quarvel::testing;
namespace util = quarvel::util;
using namespace std::chrono_literals;

namespace {

// 268,435,456 bytes. bigFile writes whole blocks of 1 MiB, so this must stay a multiple of that
// size or the length checks fail.
constexpr int64_t kFileBytes = 256ll << 20;

// Both ends of one encrypted session in this process: the test relay, the connection with a thread
// echoing on it, and a phone that has finished its handshake. Each benchmark run builds its own,
// outside the timed loop.
struct rig {
  // Declared first and so destroyed last, after the phone and the connection that talk through it.
  std::unique_ptr<qt::TestRelay> relay;
  std::shared_ptr<rc::gatewayConn> conn;
  std::unique_ptr<qt::PhoneClient> phone;
  std::thread echo;
  std::string root;

  rig() {
    // The same directory is handed to the connection below, and the download case writes its file
    // there.
    root = quarvel::bench::TempDir("relay-conn-bench");
    relay = std::move(*qt::TestRelay::Start(false));
    const std::string sid = "rs-bench";
    const std::string secret = *quarvel::relay::NewSecret();
    auto identity = *e2ee::GenerateNodeIdentity();
    // The agent's socket dials and registers the session before the phone attaches, since the
    // phone refers to that session by its id.
    auto sock = std::move(*rc::RelaySocket::Dial(relay->AgentURL(), {}));
    quarvel::relay::AgentRegisterFrame reg;
    reg.Type = std::string(quarvel::relay::kAgentRegisterType);
    reg.Version = 1;
    reg.SessionID = sid;
    // The relay is sent only a hash of the pairing secret. The secret itself goes to the handshake
    // handler and to the phone, which must hold the same value.
    reg.PairingSecretHash = quarvel::relay::SecretHash(secret);
    reg.AgentReconnectSecretHash = quarvel::relay::SecretHash("r");
    // 600 s from now, the same ten minutes that the handshake handler is given.
    reg.PairingExpiresAt = util::RealClock().Now().UnixSeconds() + 600;
    (void)sock->Write(util::json::Encode(reg), 5s);
    (void)sock->Read();
    auto handler = rc::newAgentE2EEHandshakeHandlerWithDeviceTrust(
        {.SessionID = sid,
         .PairingSecret = secret,
         .PairingExpiresAt = util::RealClock().Now().Add(std::chrono::minutes(10)),
         .Capabilities = e2ee::ProductionCapabilities(),
         .NodeIdentity = identity,
         .DeviceTrust = nullptr});
    // Takes over the socket, so registering and reading the relay's answer have to be done by now;
    // sock is not usable afterwards.
    conn =
        rc::gatewayConn::newGatewayConnWithPolicy(std::move(sock), sid, std::move(handler), {root},
                                                  quarvel::relay::DefaultSelectedRoutePolicy());
    // The thread holds its own shared pointer, so the connection outlives its loop. The loop ends
    // when ReadJSON fails, which the destructor brings about by closing the connection.
    echo = std::thread([c = conn] {
      for (;;) {
        boost::json::value v;
        if (!c->ReadJSON(v)) return;
        (void)c->WriteJSON(boost::json::serialize(v));
      }
    });
    qt::PhoneClient::Options o;
    o.ClientURL = relay->ClientURL();
    o.SessionID = sid;
    o.PairingSecret = secret;
    phone = std::move(*qt::PhoneClient::Attach(o));
    // Runs the phone's side in order: send the hello, read the agent's hello, send a proof built
    // from both, then wait for one more frame before handing over the keys. A step that fails
    // returns its error early and the program aborts below.
    auto st = phone->RunHandshake(
        [&](qt::PhoneClient& p) -> util::Result<qt::PhoneClient::HandshakeOutcome> {
          QUARVEL_TRY_ASSIGN(auto hello, qt::PhonePairingHello({sid, p.ClientID(), "hs-1"}));
          p.SendFrame(util::json::Encode(hello.Frame));
          QUARVEL_TRY_ASSIGN(std::string a, p.ReceiveHandshakeFrame(5s));
          QUARVEL_TRY_ASSIGN(auto agentHello, util::json::Decode<e2ee::AgentHelloFrame>(a));
          QUARVEL_TRY_ASSIGN(
              auto proof, qt::PhoneProof(hello, agentHello,
                                         {.PairingSecret = secret, .PinnedNodeIdentityKey = ""}));
          p.SendFrame(util::json::Encode(proof.Frame));
          QUARVEL_TRY(p.ReceiveHandshakeFrame(5s));
          return qt::PhoneClient::HandshakeOutcome{"hs-1", proof.Keys};
        });
    if (!st) std::abort();
    conn->SetRelayE2EEDeviceID("bench-device");
  }
  // Closing comes before join, because the echo thread otherwise stays in its read. The join
  // itself is required: destroying a thread object that is still joinable ends the program.
  ~rig() {
    phone->Close();
    (void)conn->Close();
    echo.join();
    conn.reset();
  }
};

void BM_EncryptedRoundTrip(benchmark::State& state) {
  rig r;
  // The argument is the length of the padding, not of the message. The JSON around it adds 26
  // bytes, so 64 gives a text of 90 bytes before encryption.
  const std::string json =
      R"({"action":"ping","pad":")" + std::string(static_cast<size_t>(state.range(0)), 'x') + "\"}";
  std::vector<double> us;
  for (auto _ : state) {
    // Each trip is timed on its own because the library reports an average, from which no
    // percentile can be taken.
    const auto t0 = std::chrono::steady_clock::now();
    if (!r.phone->SendJSON("m", json)) state.SkipWithError("send");
    auto back = r.phone->ReceiveJSON(5s);
    if (!back) state.SkipWithError(back.error().Message().c_str());
    us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    // Indexes into the sorted times: with 200 trips p50 is entry 100 and p99 is entry 200 * 99 /
    // 100 = 198. A single trip gives entry 0 for both.
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
}
// Wall-clock time is used because the echo runs on another thread, whose work this thread's CPU
// time would not show.
BENCHMARK(BM_EncryptedRoundTrip)
    ->Arg(64)
    ->Arg(16 << 10)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

std::string bigFile(const std::string& dir) {
  const std::string path = dir + "/big.bin";
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  // Gives the block a varying pattern instead of zeros: the values start 7, 138, 13 (269 - 256)
  // and repeat every 256 bytes.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
  for (int64_t i = 0; i < kFileBytes / static_cast<int64_t>(block.size()); ++i) out << block;
  // The stream is closed as the function returns, so buffered data is written out before the
  // caller uses the path.
  return path;
}

void BM_Download256MiB(benchmark::State& state) {
  rig r;
  const std::string path = bigFile(r.root);
  // Should not be below 4: the phone acknowledges only sequence numbers divisible by 4, so a
  // sender with a smaller window could fill it and wait for an acknowledgement that isn't due.
  const uint32_t window = static_cast<uint32_t>(state.range(0));
  uint64_t id = 3;
  for (auto _ : state) {
    // Each pass opens a stream of its own, with ids 5, 7, 9 and so on. The path is JSON-encoded
    // before it goes into the frame, which supplies its quotes and escapes.
    id += 2;
    (void)r.phone->SendSealed(
        id, "o",
        fmt::format(
            R"({{"type":"stream.open","version":1,"streamId":{},"streamType":"file.download","window":{},"metadata":{{"path":{}}}}})",
            id, window, util::json::Encode(path)));
    int64_t got = 0;
    for (;;) {
      auto s = r.phone->ReceiveSealed(10s);
      if (!s) {
        state.SkipWithError(s.error().Message().c_str());
        break;
      }
      auto f = e2ee::UnmarshalTunnelFrameForRouting(s->Plain);
      // An unreadable frame and an error from the other side end the pass alike, with the start of
      // the frame's text in the message.
      if (!f || f->Type == "stream.error") {
        const std::string why = "download failed: " + s->Plain.substr(0, 300);
        state.SkipWithError(why.c_str());
        break;
      }
      if (f->Type == "stream.close") break;
      // Other frame types are passed over and do not count towards the length.
      if (f->Type != "stream.data") continue;
      // Counts the file's bytes after decryption, without the framing, so the sum can be compared
      // with the file size.
      got += static_cast<int64_t>(f->Payload.size());
      // Every fourth chunk acknowledged (cumulative): the connection takes control frames only
      // while its window is full, so a phone acknowledging each chunk can fill the queue of 8
      // while a write is held up.
      if (f->Seq % 4 != 0) continue;
      (void)r.phone->SendSealed(
          id, "a",
          fmt::format(R"({{"type":"stream.ack","version":1,"streamId":{},"ack":{},"window":{}}})",
                      id, f->Seq, window));
    }
    if (got != kFileBytes) state.SkipWithError("short download");
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}
BENCHMARK(BM_Download256MiB)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The baseline for the download: the same chunker and file size, but no encryption, relay or
// acknowledgements.
void BM_ReadFileAlone(benchmark::State& state) {
  const std::string path = bigFile(quarvel::bench::TempDir("relay-conn-read"));
  for (auto _ : state) {
    // Opened anew in each pass so that reading starts at the beginning. The chunker gets a plain
    // pointer to the file, so f must outlive it, which the order of declaration ensures.
    auto f = quarvel::platform::OsFS().Open(path, quarvel::platform::OpenMode::kRead);
    auto chunker = e2ee::FileDownloadChunker::New(f->get(), e2ee::FileDownloadDefaultChunkSize);
    int64_t got = 0;
    for (;;) {
      auto c = chunker->Next();
      // Stops on an error as well as at the end of the file. An error part-way is then caught by
      // the length check below.
      if (!c || !*c) break;
      got += static_cast<int64_t>((*c)->size());
      benchmark::DoNotOptimize((*c)->data());
    }
    if (got != kFileBytes) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}
BENCHMARK(BM_ReadFileAlone)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

QUARVEL_BENCHMARK_MAIN()
