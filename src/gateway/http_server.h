#pragma once
// The plain HTTP/1.1 server: a listener, one thread per client connection (requests of a
// connection are served one after another on it, so a WebSocket keeps its request's thread for
// its whole life), no time-outs, and a small pool of I/O threads that carries the asynchronous
// WebSocket operations.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "gateway/http.h"
#include "util/error.h"

namespace quarvel::gateway {

struct HttpServerOptions {
  // How long one WebSocket message may take to write before the connection is given up.
  std::chrono::nanoseconds webSocketWriteTimeout = std::chrono::seconds(10);
};

class HttpServer {
 public:
  explicit HttpServer(HandlerFunc handler, HttpServerOptions options = {});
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
  // Stops accepting; connections already served go on.
  void Close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quarvel::gateway
