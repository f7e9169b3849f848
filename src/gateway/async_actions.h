#pragma once
// Background actions: the Handler's process-wide single-flight keys, a connection's starter of
// session-scoped actions with its in-flight set and result queue, and the options of the
// actions that answer their own requests (compaction, catalog sync pulls).

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gateway/async_action_options.h"
#include "gateway/connection.h"
#include "gateway/runtime_registry.h"
#include "util/bounded_queue.h"

namespace quarvel::gateway {

class Handler;

inline constexpr size_t kAsyncEventResultQueueSize = 128;

struct gatewayAsyncEventResult {
  std::string actionKey;
  std::string action;
  std::string sessionID;
  protocol::EventPtr event;
  std::vector<protocol::EventPtr> events;
  std::optional<util::Error> err;
};

using AsyncEventsBuild =
    std::function<std::pair<std::vector<protocol::EventPtr>, std::optional<util::Error>>()>;
using AsyncEventBuild = std::function<std::pair<protocol::EventPtr, std::optional<util::Error>>()>;

// The connection's starter of per-connection, session-scoped background actions. The loop calls
// it and takes the results from Results(); background tasks only deliver into that queue.
class AsyncEventActions {
 public:
  // onResult, when given, runs on the delivering task after each result entered the queue (the
  // loop's wake-up).
  AsyncEventActions(Handler& handler, std::shared_ptr<ConnectionCore> conn,
                    size_t resultCapacity = kAsyncEventResultQueueSize,
                    std::function<void()> onResult = nullptr);

  // False when nothing was started: the key is in flight on this connection (answered with an
  // error event), or the Handler's key is taken (answered at once on the calling thread, never
  // through the result queue, which the caller itself drains).
  bool startAsyncEventAction(const std::string& action, const std::string& actionKey,
                             const std::string& targetSessionID, AsyncEventsBuild build);
  bool startAsyncSingleEventAction(const std::string& action, const std::string& actionKey,
                                   const std::string& targetSessionID, AsyncEventBuild build);
  // Delivers a result of work the caller runs itself; safe from any task, gives up once the
  // connection has ended.
  std::function<void(gatewayAsyncEventResult)> Deliverer() const;
  // Step one of applying a result: the key leaves the in-flight set.
  void finished(const std::string& actionKey);
  bool inFlight(const std::string& actionKey) const { return inFlight_.contains(actionKey); }
  util::BoundedQueue<gatewayAsyncEventResult>& Results() { return *results_; }

 private:
  Handler& handler_;
  std::shared_ptr<ConnectionCore> conn_;
  std::shared_ptr<util::BoundedQueue<gatewayAsyncEventResult>> results_;
  std::function<void()> onResult_;
  std::set<std::string> inFlight_;  // used by the connection loop alone
};

// Compaction of one session, one at a time over all connections: compact runs the service's
// compaction; its answers go straight to emit.
gatewayAsyncActionOptions compactActionOptions(const std::string& connectionID,
                                               const std::string& remoteAddr,
                                               const std::string& targetSessionID,
                                               std::function<util::Status()> compact,
                                               EventFunc emit);
// A skill ("skill") or memory ("memory") catalog pull, one of each kind in the process. pull
// sends its events through the call it is given, which passes them on to emit.
gatewayAsyncActionOptions catalogSyncPullOptions(const std::string& domain,
                                                 const std::string& connectionID,
                                                 const std::string& remoteAddr,
                                                 const std::string& sessionID,
                                                 std::function<void(const EventFunc&)> pull,
                                                 EventFunc emit);

}  // namespace quarvel::gateway
