#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "session/service.h"
#include "session/service_test_util.h"

namespace quarvel::session {
namespace {

using namespace std::chrono_literals;
using namespace session::fake;

// Several tasks execute, send input, stop and swap the sink on one service while its runners
// emit events from two reader tasks each: nothing deadlocks and every runner event reaches the
// session exactly once.
TEST(ServiceStress, ConcurrentRunsInputAndStops) {
  constexpr int kEventsPerReader = 40;
  std::mutex seenMu;
  std::map<std::string, int> seen;
  std::atomic<int> emitted{0};
  std::atomic<int> runners{0};
  auto count = [&](const protocol::EventPtr& e) {
    if (auto* l = e->Get<protocol::LogEvent>()) {
      std::lock_guard lk(seenMu);
      ++seen[l->Message];
    }
  };

  engine::EngineFactory factory = [&]() -> std::shared_ptr<engine::Engine> {
    auto r = std::make_shared<FullFakeRunner>();
    int id = runners++;
    r->acceptsInput = true;
    r->onRun = [&, id](FakeRunnerCore& core) {
      std::vector<std::thread> readers;
      for (int t = 0; t < 2; ++t) {
        readers.emplace_back([&, t] {
          for (int i = 0; i < kEventsPerReader; ++i) {
            std::string msg =
                "r" + std::to_string(id) + "-" + std::to_string(t) + "-" + std::to_string(i);
            core.Emit(protocol::NewLogEvent("s", msg, "stdout"));
            ++emitted;
            if (i % 8 == 0)
              core.Emit(protocol::NewStepUpdateEvent("s", msg, "running", "", "", ""));
          }
        });
      }
      for (auto& th : readers) th.join();
      core.Finish();
    };
    return r;
  };
  ServiceOptions opts;
  opts.timings.pollInterval = 1ms;
  ServicePtr service = NewService("s", {factory, factory}, opts);

  std::atomic<bool> stop{false};
  std::vector<std::thread> tasks;
  for (int t = 0; t < 2; ++t) {
    tasks.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        ExecuteRequest req;
        req.Command = "claude";
        req.Mode = engine::kModePty;
        (void)service->Execute(util::Background(), "s", req, count);
        std::this_thread::yield();
      }
    });
  }
  tasks.emplace_back([&] {
    while (!stop) {
      InputRequest in;
      in.Data = "hi";
      in.Meta.Source = "input";
      (void)service->SendInput(util::Background(), "s", in, count);
      (void)service->RuntimeSnapshot();
      (void)service->ControllerSnapshot();
    }
  });
  tasks.emplace_back([&] {
    while (!stop) {
      (void)service->StopActive("s", count);
      std::this_thread::yield();
    }
  });
  tasks.emplace_back([&] {
    bool on = false;
    while (!stop) {
      service->SetSink(on ? engine::EventSink(count) : nullptr);
      on = !on;
      service->UpdatePermissionMode(on ? "default" : "auto");
    }
  });
  tasks[0].join();
  tasks[1].join();
  stop = true;
  for (size_t i = 2; i < tasks.size(); ++i) tasks[i].join();
  service->Cleanup();

  EXPECT_FALSE(service->IsRunning());
  EXPECT_GT(runners.load(), 0);
  std::lock_guard lk(seenMu);
  EXPECT_EQ(static_cast<int>(seen.size()), emitted.load());
  for (const auto& [msg, n] : seen) EXPECT_EQ(n, 1) << msg;
}

}  // namespace
}  // namespace quarvel::session
