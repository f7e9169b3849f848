#pragma once
// WebSocket connections of the test tools, plain (ws://) or over TLS (wss://), on loopback
// only. Each connection reads on its I/O thread: messages land in an inbox that Receive takes
// from, or go to a handler set before the connection starts. Writes are queued and sent in
// order; Post never blocks, so a handler may post to other connections.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "support/test_certificate.h"
#include "util/error.h"

namespace quarvel::testing {

class WsSocket {
 public:
  virtual ~WsSocket() = default;

  // Dials ws://127.0.0.1:port/path or wss://… (which then trusts only trust, checked for
  // the address 127.0.0.1). Connecting and the WebSocket handshake must end within timeout.
  static util::Result<std::shared_ptr<WsSocket>> Dial(
      const std::string& url, const TestCertificate* trust = nullptr,
      std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Queues a text message; false once the connection is closed.
  virtual bool Post(std::string text) = 0;
  // The next message of the inbox; fails with "websocket closed" once the connection ended and
  // the inbox is empty, or "timed out waiting for a websocket message".
  virtual util::Result<std::string> Receive(std::chrono::milliseconds timeout) = 0;
  // Ends the connection at once (the TCP connection is closed, as when a peer drops).
  virtual void Close() = 0;
  // Waits until the connection ended; false after the timeout.
  virtual bool WaitClosed(std::chrono::milliseconds timeout) = 0;
};

// Accepts WebSocket connections on 127.0.0.1 at a free port, plain or over TLS with cert.
class WsListener {
 public:
  // onAccept runs on the I/O thread with the request target and the connection; handlers set
  // there (SetHandlers) see every message, the connection starts reading after it returns.
  using AcceptFn = std::function<void(const std::string& target, const std::shared_ptr<WsSocket>&)>;
  static util::Result<std::unique_ptr<WsListener>> Listen(AcceptFn onAccept,
                                                          const TestCertificate* cert = nullptr);
  virtual ~WsListener() = default;

  virtual uint16_t Port() const = 0;
  // The address the listener is bound to, as text ("127.0.0.1"), read back from its socket.
  virtual std::string Address() const = 0;
  // Whether that address is a loopback one, so no other interface reaches the listener.
  virtual bool BoundToLoopback() const = 0;
  // Stops accepting, ends every connection and joins the I/O thread.
  virtual void Stop() = 0;
};

// Whether a TCP connection to address:port is accepted within the timeout.
bool TcpConnects(const std::string& address, uint16_t port,
                 std::chrono::milliseconds timeout = std::chrono::seconds(2));

// For a connection handed to WsListener's onAccept: messages and the end go to these functions
// on the I/O thread instead of the inbox.
void SetHandlers(const std::shared_ptr<WsSocket>& socket,
                 std::function<void(std::string)> onMessage, std::function<void()> onClose);

}  // namespace quarvel::testing
