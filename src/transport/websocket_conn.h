#pragma once
// The WebSocket connection: a ClientConn over one Beast WebSocket stream whose blocking reads and
// writes are single asynchronous operations on the connection's strand, carried by the I/O
// threads. After the handshake the TCP layer never expires, there is no idle time-out, messages
// are text of at most 64 MiB, and each write has its own deadline that closes the socket.

#include <chrono>
#include <functional>
#include <memory>

#include "transport/client_conn.h"
#include "transport/http_request.h"
#include "transport/io_runtime.h"

namespace quarvel::transport {

// Completes the WebSocket handshake of req on stream and returns the connection over it (a failed
// handshake gives Beast's error). The connection then registers with io, so that a server close
// or stop ends it; serverClosed is asked after that, and when the server has closed meanwhile the
// socket is closed and the error is "http: Server closed".
util::Result<std::unique_ptr<ClientConn>> AcceptWebSocket(
    std::shared_ptr<IoRuntime> io, beast::tcp_stream&& stream, const HttpRequest& req,
    std::chrono::nanoseconds writeTimeout, const std::function<bool()>& serverClosed);

}  // namespace quarvel::transport
