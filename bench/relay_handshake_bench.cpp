// Reconnect handshakes of a trusted phone against the agent's handler, the device file write of
// each (a whole atomic rewrite, flushed to disk) included: the whole exchange with the phone's own
// work, and the server's share alone (hello answered, proof checked, device marked seen, keys
// derived, codec made). The device file holds `devices` entries.

#include <benchmark/benchmark.h>

#include <string>

#include "bench_data.h"
#include "relayclient/e2ee_handshake.h"
#include "support/phone_handshake.h"

namespace e2ee = quarvel::relay::e2ee;
namespace rc = quarvel::relayclient;
namespace qt = quarvel::testing;

namespace {

struct setup {
  e2ee::NodeIdentityPtr identity = *e2ee::GenerateNodeIdentity();
  std::shared_ptr<e2ee::DeviceTrustStore> trust;
  std::unique_ptr<rc::agentE2EEHandshakeHandler> handler;
  qt::PhoneDevice device = *qt::PhoneDevice::Generate("dev-0");

  explicit setup(int devices) {
    const std::string dir = quarvel::bench::TempDir("relay-handshake-bench");
    trust = *e2ee::LoadOrCreateDeviceTrustStore(dir + "/relay/trusted_devices.json");
    (void)trust->RegisterDevice(device.Registration());
    for (int i = 1; i < devices; ++i)
      (void)trust->RegisterDevice(qt::PhoneDevice::Generate("dev-" + std::to_string(i))->Registration());
    rc::HandshakeHandlerConfig c;
    c.SessionID = "rs_bench";
    c.Capabilities = e2ee::ProductionCapabilities();
    c.NodeIdentity = identity;
    c.DeviceTrust = trust;
    handler = rc::newAgentE2EEHandshakeHandlerWithDeviceTrust(c);
  }
};

void BM_ReconnectHandshake(benchmark::State& state) {
  setup s(static_cast<int>(state.range(0)));
  const bool serverOnly = state.range(1) != 0;
  int64_t n = 0;
  for (auto _ : state) {
    const std::string id = "hs-" + std::to_string(n++);
    if (serverOnly) state.PauseTiming();
    auto hello = qt::PhoneReconnectHello({"rs_bench", "client-1", id}, s.device);
    if (serverOnly) state.ResumeTiming();
    auto agentHello = s.handler->handleClientHello(hello->Frame);
    if (serverOnly) state.PauseTiming();
    auto proof = qt::PhoneProof(*hello, *agentHello, {});
    if (serverOnly) state.ResumeTiming();
    auto result = s.handler->handleClientProof(proof->Frame);
    if (!result.Error) state.SkipWithError(result.Error.error().Message().c_str());
    auto codec = s.handler->completedCodec(id);
    benchmark::DoNotOptimize(codec);
  }
  state.counters["handshakes/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReconnectHandshake)
    ->ArgNames({"devices", "serverOnly"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({20, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
