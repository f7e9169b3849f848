#pragma once
// The push trigger: looks at every runtime event of a session and decides whether the phone
// registered for the session gets an Apple push notification, with which texts. Prompts,
// questions and errors are always pushed; progress (assistant replies, agent states, tool steps)
// only while no phone is actively connected, and at most once every 30 s per session.
//
// Sending runs on a small pool of workers with a bounded queue, so a burst of events never
// starts a thread per push nor makes the event path wait: when the queue is full a progress push
// makes room or is dropped (with a WARN line), before any prompt, error or interaction push.
//
//   auto notifier = AttachPushNotifier(*handler);  // the handler's event path now calls it

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "data/store.h"
#include "protocol/event.h"
#include "push/service.h"
#include "util/clock.h"
#include "util/context.h"

namespace quarvel::gateway {

class Handler;

inline constexpr auto progressPushDebounce = std::chrono::seconds(30);

// What one event would push.
struct pushDecision {
  std::string EventType;
  std::string Title;
  std::string Body;
  std::string BlockingKind;
  bool Progress = false;
};

// The decision by the event's record type and blocking kind; none when the event pushes nothing.
std::optional<pushDecision> decidePush(const protocol::EventValue& event);

// s trimmed; with more than maxLen characters (code points), its first maxLen followed by "...".
std::string truncatePushBody(std::string_view s, size_t maxLen);
// The first non-empty value, or "".
std::string firstNonEmptyPushString(std::initializer_list<std::string_view> values);

struct PushNotifierOptions {
  const util::Clock* Clock = nullptr;  // the real clock when null
  size_t Workers = 4;
  size_t QueueCapacity = 256;
  std::chrono::milliseconds SendTimeout{10000};
};

class PushNotifier {
 public:
  // hasActiveConnection: whether a phone attached to the session sent a message lately.
  PushNotifier(std::shared_ptr<push::Service> service, std::shared_ptr<data::Store> store,
               std::function<bool(std::string_view sessionID)> hasActiveConnection,
               PushNotifierOptions opts = {});
  // Stops the workers; pushes still waiting are dropped.
  ~PushNotifier();
  PushNotifier(const PushNotifier&) = delete;
  PushNotifier& operator=(const PushNotifier&) = delete;

  // The trigger; returns at once (it never waits for the store or the network).
  void sendPushNotificationIfNeeded(const util::ContextPtr& ctx, const std::string& sessionID,
                                    const protocol::EventPtr& event);

  // For tests: waits until no push waits or runs; false after the timeout.
  bool WaitIdle(std::chrono::milliseconds timeout);
  // Worker threads started so far (never more than Workers).
  size_t ThreadCount() const;
  // Pushes dropped because the queue was full.
  uint64_t Dropped() const;

 private:
  struct job {
    util::ContextPtr ctx;
    std::string sessionID;
    pushDecision d;
  };
  void enqueue(job j);
  void workerLoop();
  void pushSendTask(const job& j);

  const std::shared_ptr<push::Service> service_;
  const std::shared_ptr<data::Store> store_;
  const std::function<bool(std::string_view)> hasActiveConnection_;
  const PushNotifierOptions opts_;
  const util::Clock* clock_;

  std::mutex muProgressPush;  // guards lastProgressPush
  std::map<std::string, std::chrono::steady_clock::time_point> lastProgressPush;

  mutable std::mutex mu_;           // guards the queue, the workers and the counters
  std::condition_variable cv_;      // work arrived or stopping
  std::condition_variable idleCv_;  // the queue ran empty and no push runs
  std::deque<job> queue_;
  std::vector<std::thread> workers_;
  size_t idleWorkers_ = 0;
  size_t running_ = 0;
  uint64_t dropped_ = 0;
  bool stopping_ = false;
};

// Makes a notifier from the handler's push service, store and registry, and sets the handler's
// PushTrigger to it. Does nothing (and returns none) without a push service or a store.
std::shared_ptr<PushNotifier> AttachPushNotifier(Handler& handler, PushNotifierOptions opts = {});

}  // namespace quarvel::gateway
