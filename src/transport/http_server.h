#pragma once
// The plain HTTP/1.1 server: a listener, one thread per client connection (requests of a
// connection are served one after another on it, so a WebSocket keeps its request's thread for
// its whole life), no time-outs, and a small pool of I/O threads that carries the asynchronous
// accept and WebSocket operations. The server owns every connection and its thread: stopping it
// closes them all and waits for their threads.

#include <memory>
#include <string_view>

#include "transport/http_server_options.h"
#include "transport/response_writer.h"
#include "util/error.h"

namespace quarvel::transport {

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

}  // namespace quarvel::transport
