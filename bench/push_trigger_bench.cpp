// The runtime-event path of one session with the push trigger on against off: nanoseconds per
// progress event (assistant replies), while a phone is attached and active and while none is.
// With the trigger on, the first event without a phone queues a push (the do-nothing sender);
// the rest are held back by the 30 s debounce, which is the steady state measured.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "data/file_store.h"
#include "gateway/handler.h"
#include "gateway/push_trigger.h"
#include "logx/logx.h"
#include "protocol/events.h"

namespace {

using namespace quarvel;

void BM_RuntimeEventPathPush(benchmark::State& state) {
  const bool trigger = state.range(0) != 0;
  const bool attached = state.range(1) != 0;
  logx::SetOutput([](std::string_view) {});
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("quarvel-push-bench-" + std::to_string(getpid())))
          .string();
  std::filesystem::remove_all(dir);
  auto store = data::NewFileStore(dir);
  if (!store) std::abort();
  auto created = (*store)->CreateSession(util::Background(), "bench");
  if (!created) std::abort();
  const std::string id = created->ID;
  auto h = gateway::NewHandler("tok", *store);
  h->PushService = std::make_shared<push::NoopService>();
  std::shared_ptr<gateway::PushNotifier> notifier;
  if (trigger) notifier = gateway::AttachPushNotifier(*h);
  auto rt = h->runtimeSessions().Ensure(id);
  if (attached) (void)h->runtimeSessions().Attach(id, "phone", [](const protocol::EventPtr&) {});
  // The event path up to the push trigger: cursor, replay ring, delivery, trigger; no projection.
  gateway::runtimeEventProcessor o;
  o.SessionID = id;
  o.Runtime = rt;
  auto sink = h->runtimeEventSink(o);
  uint64_t i = 0;
  for (auto _ : state) {
    // The phone keeps talking: it stays active for the trigger.
    if (attached && (i & 1023) == 0) rt->Live().touchClientMessage(util::RealClock().Now());
    ++i;
    sink(
        protocol::MakeEvent(protocol::NewLogEvent(id, "progress of the agent", "assistant_reply")));
  }
  if (notifier) (void)notifier->WaitIdle(std::chrono::seconds(10));
  h->PushTrigger = nullptr;
  notifier.reset();
  h->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RuntimeEventPathPush)
    ->ArgNames({"trigger", "attached"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
