// The stream codec's cost per message of 1 KiB and 64 KiB: EncodeStream (seal, base64url, the
// envelope) and DecodeStream (checks, replay window, decode, open; also into a kept string),
// with the C++ heap allocations per message. Compare with BM_BareEVPAesGcmSeal/Open of e2ee_bench.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "bench_data.h"
#include "crypto/base64.h"
#include "relay/e2ee/constants.h"
#include "relay/e2ee/stream_codec.h"
#include "relay/e2ee/traffic_keys.h"

namespace {
std::atomic<long long> gAllocs{0};
void* counted(std::size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
void release(void* p) {
  std::free(p);
}
}  // namespace

void* operator new(std::size_t n) {
  return counted(n);
}
void* operator new[](std::size_t n) {
  return counted(n);
}
void operator delete(void* p) noexcept {
  release(p);
}
void operator delete[](void* p) noexcept {
  release(p);
}
void operator delete(void* p, std::size_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  release(p);
}

namespace e2ee = quarvel::relay::e2ee;

namespace {

const e2ee::TrafficKeys kKeys{std::string(32, 'c'), std::string(32, 'a')};

std::unique_ptr<e2ee::QuarvelStreamCodec> agentCodec() {
  return std::move(
      e2ee::NewAgentQuarvelStreamCodec("relay-session-1", "client-7", "hs-0001", &kKeys).value());
}
std::unique_ptr<e2ee::QuarvelStreamCodec> phoneCodec() {
  return std::move(e2ee::NewQuarvelStreamCodec("relay-session-1", "client-7", "hs-0001",
                                               kKeys.ClientToAgent, kKeys.AgentToClient,
                                               e2ee::kDirectionClientToAgent)
                       .value());
}

void report(benchmark::State& state, long long allocs) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.counters["allocs/msg"] =
      static_cast<double>(allocs) / static_cast<double>(state.iterations());
}

void BM_EncodeStream(benchmark::State& state) {
  auto codec = agentCodec();
  const std::string plaintext(static_cast<size_t>(state.range(0)), 'p');
  const long long before = gAllocs.load();
  for (auto _ : state) {
    auto env = codec->EncodeStream(1, "msg_0123", plaintext);
    benchmark::DoNotOptimize(env);
  }
  report(state, gAllocs.load() - before);
}
BENCHMARK(BM_EncodeStream)->Arg(1024)->Arg(64 * 1024);

// into: DecodeStreamInto with one string kept across messages, as a connection's reader would.
void decodeStream(benchmark::State& state, bool into) {
  auto sender = phoneCodec();
  auto receiver = agentCodec();
  const std::string plaintext(static_cast<size_t>(state.range(0)), 'p');
  // Envelopes sealed ahead in batches, so that only decoding is timed. A batch holds about
  // 1 MiB, so an envelope is read from the cache as one just parsed off the socket would be (and
  // as the bare AES-GCM benchmark reads its input), not from main memory.
  const size_t kBatch = std::max<size_t>(8, (1 << 20) / static_cast<size_t>(state.range(0)));
  std::vector<e2ee::RelayForwardFrame> batch;
  size_t next = kBatch;
  long long allocs = 0;
  std::string kept;
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      batch.clear();
      for (size_t i = 0; i < kBatch; ++i)
        batch.push_back(sender->EncodeStream(1, "msg_0123", plaintext).value());
      next = 0;
      state.ResumeTiming();
    }
    const long long before = gAllocs.load();
    if (into) {
      auto ok = receiver->DecodeStreamInto(batch[next++], kept);
      allocs += gAllocs.load() - before;
      if (!ok) state.SkipWithError(ok.error().Message().c_str());
      benchmark::DoNotOptimize(kept);
    } else {
      auto plain = receiver->DecodeStream(batch[next++]);
      allocs += gAllocs.load() - before;
      if (!plain) state.SkipWithError(plain.error().Message().c_str());
      benchmark::DoNotOptimize(plain);
    }
  }
  report(state, allocs);
}
void BM_DecodeStream(benchmark::State& state) {
  decodeStream(state, false);
}
BENCHMARK(BM_DecodeStream)->Arg(1024)->Arg(64 * 1024);

void BM_DecodeStreamInto(benchmark::State& state) {
  decodeStream(state, true);
}
BENCHMARK(BM_DecodeStreamInto)->Arg(1024)->Arg(64 * 1024);

// The payload's base64url on its own, in MB/s of bytes (not characters).
void BM_Base64URLEncode(benchmark::State& state) {
  const std::string data(static_cast<size_t>(state.range(0)) + 16, 's');
  for (auto _ : state) {
    auto text = quarvel::crypto::Base64Encode(quarvel::crypto::Base64::kRawURL, data);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64URLEncode)->Arg(1024)->Arg(64 * 1024);

void BM_Base64URLDecode(benchmark::State& state) {
  const std::string text = quarvel::crypto::Base64Encode(
      quarvel::crypto::Base64::kRawURL, std::string(static_cast<size_t>(state.range(0)) + 16, 's'));
  std::string out;
  for (auto _ : state) {
    auto ok = quarvel::crypto::Base64DecodeInto(quarvel::crypto::Base64::kRawURL, text, out);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64URLDecode)->Arg(1024)->Arg(64 * 1024);

}  // namespace

QUARVEL_BENCHMARK_MAIN()
