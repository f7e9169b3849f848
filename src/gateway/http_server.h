#pragma once
// The plain HTTP/1.1 server: a listener, one thread per client connection (requests of a
// connection are served one after another on it, so a WebSocket keeps its request's thread for
// its whole life), no time-outs, and a small pool of I/O threads that carries the asynchronous
// accept and WebSocket operations. The server owns every connection and its thread: stopping it
// closes them all and waits for their threads.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "gateway/http.h"
#include "util/clock.h"
#include "util/error.h"

namespace quarvel::gateway {

struct HttpServerOptions {
  // How long one WebSocket message may take to write before the connection is given up.
  std::chrono::nanoseconds webSocketWriteTimeout = std::chrono::seconds(10);
  // Starts the thread that serves one connection (a plain std::thread when empty). When it
  // throws std::system_error that one connection is dropped and the server goes on.
  std::function<std::thread(std::function<void()>)> startConnectionThread = nullptr;
  // The clock of the answers' Date header.
  const util::Clock* clock = &util::RealClock();
};

// What the accept loop does after a failed accept: how long to wait before the next one (from
// 5 ms, doubling up to 1 s) and whether to log the failure. Running out of descriptors is logged
// once until an accept succeeds again, as it repeats for as long as every descriptor is taken;
// other failures every time.
class AcceptRetry {
 public:
  struct Step {
    std::chrono::milliseconds delay;
    bool log;
  };
  Step Failed(bool outOfDescriptors);
  void Succeeded();

 private:
  std::chrono::milliseconds delay_{0};
  bool toldOutOfDescriptors_ = false;
};

class HttpServer {
 public:
  explicit HttpServer(HandlerFunc handler, HttpServerOptions options = {});
  // Closes, then ends the I/O threads. A WebSocket connection that outlives the server fails
  // every later read and write instead of blocking.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on "host:port" (an empty host means every IPv4 and IPv6 interface).
  // Errors read "listen tcp <addr>: <cause>".
  util::Status Listen(std::string_view addr);
  // The port actually bound (useful after listening on port 0).
  int Port() const;
  // Accepts and serves connections until the listener fails or Close is called.
  util::Status Serve();
  // Stops accepting, closes every connection (WebSockets included; their blocked reads and
  // writes fail) and waits for the connection threads, but for the caller's own.
  void Close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quarvel::gateway
