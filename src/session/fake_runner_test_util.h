#pragma once
// A scripted runner for the session runtime's tests. FakeRunner<Caps...> is a runner with the
// chosen optional capabilities: Run blocks until the test finishes it (or Close is called),
// hands its sink to the test, and records every write.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "protocol/event.h"

namespace quarvel::session::fake {

class FakeRunnerCore : public engine::Engine {
 public:
  util::Status Close() override {
    std::lock_guard lk(mu);
    closed = true;
    ++closeCalls;
    cv.notify_all();
    return util::Ok();
  }

  util::Status Run(util::ContextPtr ctx, engine::ExecRequest req, engine::EventSink s) override {
    {
      std::lock_guard lk(mu);
      request = req;
      sink = s;
      runCtx = ctx;
      started = true;
      cv.notify_all();
    }
    if (onRun) onRun(*this);
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return finished || (closed && returnOnClose); });
    ran = true;
    if (closed && !finished) return closeResult;
    return result;
  }

  util::Status Write(util::ContextPtr ctx, std::string_view data) override {
    // The hook runs from a copy, so a test may set the next one while a write still runs.
    WriteHook hook;
    {
      std::lock_guard lk(mu);
      hook = writeHook;
    }
    if (hook) return hook(ctx, data);
    std::lock_guard lk(mu);
    writes.emplace_back(data);
    return util::Ok();
  }

  // Hands an event to the run's sink, as a reader task of the runner would.
  void Emit(const protocol::EventPtr& event) {
    engine::EventSink s;
    {
      std::lock_guard lk(mu);
      s = sink;
    }
    if (s) s(event);
  }
  template <class R>
  void Emit(R record) {
    Emit(protocol::MakeEvent(std::move(record)));
  }

  bool Started() {
    std::lock_guard lk(mu);
    return started;
  }
  bool WaitStarted(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, timeout, [&] { return started; });
  }
  void Finish(util::Status st = util::Ok()) {
    std::lock_guard lk(mu);
    result = std::move(st);
    finished = true;
    cv.notify_all();
  }
  std::vector<std::string> Writes() {
    std::lock_guard lk(mu);
    return writes;
  }
  engine::ExecRequest Request() {
    std::lock_guard lk(mu);
    return request;
  }
  bool Closed() {
    std::lock_guard lk(mu);
    return closed;
  }

  // Called from Run after it has recorded the request, before it waits.
  std::function<void(FakeRunnerCore&)> onRun;
  using WriteHook = std::function<util::Status(util::ContextPtr, std::string_view)>;
  // Replaces what Write does (nothing recorded) until it is set back to empty.
  void SetWriteHook(WriteHook hook) {
    std::lock_guard lk(mu);
    writeHook = std::move(hook);
  }
  util::Status closeResult = util::Ok();
  // Whether Close ends Run at once; otherwise Run goes on until Finish, as a runner whose readers
  // still drain output after Close.
  bool returnOnClose = true;

  std::mutex mu;
  std::condition_variable cv;
  WriteHook writeHook;  // under mu
  engine::ExecRequest request;
  engine::EventSink sink;
  util::ContextPtr runCtx;
  std::vector<std::string> writes;
  util::Status result = util::Ok();
  bool started = false;
  bool finished = false;
  bool closed = false;
  bool ran = false;
  int closeCalls = 0;
};

struct FakeClaudeSession : engine::ClaudeSessionProvider {
  std::string ClaudeSessionID() override {
    std::lock_guard lk(idMu);
    return claudeSessionID;
  }
  void SetClaudeSessionID(std::string id) {
    std::lock_guard lk(idMu);
    claudeSessionID = std::move(id);
  }
  std::mutex idMu;
  std::string claudeSessionID;
};

struct FakeInteractive : engine::InteractiveStateProvider {
  bool CanAcceptInteractiveInput() override { return acceptsInput.load(); }
  std::atomic<bool> acceptsInput{false};
};

struct FakeFirstInputStarter : engine::FirstInputStarter {
  bool StartsOnFirstInput() override { return startsOnFirstInput.load(); }
  std::atomic<bool> startsOnFirstInput{false};
};

struct FakeTurnState : engine::TurnStateProvider {
  bool HasActiveTurn() override { return activeTurn.load(); }
  std::atomic<bool> activeTurn{false};
};

struct FakeCompactor : engine::ContextCompactor {
  util::Status Compact(util::ContextPtr) override {
    ++compactCalls;
    return compactResult ? compactResult() : util::Ok();
  }
  std::function<util::Status()> compactResult;
  std::atomic<int> compactCalls{0};
};

struct FakeUsage : engine::ContextWindowUsageProvider {
  util::Result<engine::ContextWindowUsageAnswer> ContextWindowUsage(util::ContextPtr) override {
    return usage;
  }
  engine::ContextWindowUsageAnswer usage;
};

struct FakePermissionWriter : engine::PermissionResponseWriter {
  std::string CurrentPermissionRequestID() override {
    std::lock_guard lk(permMu);
    return pendingID;
  }
  bool HasPendingPermissionRequest() override {
    std::lock_guard lk(permMu);
    return pending;
  }
  util::Status WritePermissionResponse(util::ContextPtr, std::string_view decision) override {
    std::lock_guard lk(permMu);
    if (permissionResult) return permissionResult();
    decisions.emplace_back(decision);
    pending = false;
    return util::Ok();
  }
  void SetPending(std::string id) {
    std::lock_guard lk(permMu);
    pending = true;
    pendingID = std::move(id);
  }
  std::mutex permMu;
  bool pending = false;
  std::string pendingID;
  std::vector<std::string> decisions;
  std::function<util::Status()> permissionResult;
};

struct FakeModeSetter : engine::PermissionModeSetter {
  void SetPermissionMode(std::string_view mode) override {
    std::lock_guard lk(modeMu);
    modes.emplace_back(mode);
  }
  std::vector<std::string> Modes() {
    std::lock_guard lk(modeMu);
    return modes;
  }
  std::mutex modeMu;
  std::vector<std::string> modes;
};

template <class... Caps>
class FakeRunner final : public FakeRunnerCore, public Caps... {};

// Every capability: what a stateful agent runner offers.
using FullFakeRunner = FakeRunner<FakeClaudeSession, FakeInteractive, FakeTurnState, FakeCompactor,
                                  FakeUsage, FakePermissionWriter, FakeModeSetter>;
// No capability: what a one-shot command runner offers.
using PlainFakeRunner = FakeRunner<>;

}  // namespace quarvel::session::fake
