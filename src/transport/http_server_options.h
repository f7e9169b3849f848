#pragma once
// The settings of the HTTP server.

#include <chrono>
#include <functional>
#include <thread>

#include "util/clock.h"

namespace quarvel::transport {

struct HttpServerOptions {
  // How long one WebSocket message may take to write before the connection is given up.
  std::chrono::nanoseconds webSocketWriteTimeout = std::chrono::seconds(10);
  // Starts the thread that serves one connection (a plain std::thread when empty). When it
  // throws std::system_error that one connection is dropped and the server goes on.
  std::function<std::thread(std::function<void()>)> startConnectionThread = nullptr;
  // The clock of the answers' Date header.
  const util::Clock* clock = &util::RealClock();
};

}  // namespace quarvel::transport
