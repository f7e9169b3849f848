#pragma once
// Every delay and time limit of the gateway core, in one record the Handler is given, so tests
// can shorten them and run on a fake clock.

#include <chrono>

#include "util/time.h"

namespace quarvel::gateway {

struct GatewayTimings {
  // A live session without listeners is released this long after the last one left.
  util::Duration ReleaseAfter = std::chrono::minutes(15);
  // A connection counts as active while its last client message is younger than this.
  util::Duration ActiveConnectionWindow = std::chrono::seconds(10);
  // How long a producer waits for room in a session's event queue before the event is dropped.
  util::Duration SinkSendWait = std::chrono::seconds(2);
  // How long closing a session's event queue waits for its drain task.
  util::Duration SinkShutdownWait = std::chrono::seconds(2);
  // How long a session's drain task waits for the next event before it ends; the next event
  // starts a new one, so an idle session keeps no thread.
  util::Duration SinkDrainIdle = std::chrono::seconds(5);
  // The fresh context of the runtime event path and of the clean-up's store update.
  util::Duration EventContext = std::chrono::seconds(2);
  // Length of one session-list freshness window.
  util::Duration FreshnessDelay = std::chrono::milliseconds(400);
  // Debounce of projection saves, retry delay after a failed save, limit of one save and of a
  // closing worker's wait.
  util::Duration PersistFlushInterval = std::chrono::milliseconds(350);
  util::Duration PersistRetryDelay = std::chrono::milliseconds(750);
  util::Duration PersistTimeout = std::chrono::seconds(10);
  // The second store read after a first one that met a cancelled or expired context.
  util::Duration StoreRetryRead = std::chrono::milliseconds(500);
  // The limit of a connection's timeline builders' store reads.
  util::Duration ProjectionStoreRead = std::chrono::seconds(2);
  // The limit of one context-window usage query of a running agent.
  util::Duration ContextWindowUsageQuery = std::chrono::seconds(5);
  // Client action ids older than this are pruned from a live session's memory.
  util::Duration ClientActionMemory = std::chrono::hours(2);
};

}  // namespace quarvel::gateway
