#pragma once
// The server's record of one accepted connection.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "transport/net.h"
#include "util/context.h"

namespace quarvel::transport {

struct HttpConnection {
  uint64_t id = 0;
  std::string remote;  // "ip:port", taken when the connection was accepted
  util::ContextPtr ctx;
  std::function<void()> cancel;
  std::unique_ptr<beast::tcp_stream> stream;
  std::thread thread;  // set under the server's lock

  std::mutex mu;         // guards the two flags
  bool closed = false;   // the server has closed it
  bool httpOpen = true;  // still served over HTTP (not yet handed to a WebSocket)

  // From any thread: ends the request context and wakes a blocked HTTP read or write. A
  // WebSocket is closed through its own closer.
  void Close();
};

}  // namespace quarvel::transport
