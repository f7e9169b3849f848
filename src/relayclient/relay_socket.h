#pragma once
// The relay agent's WebSocket to the relay service: blocking Read and Write for the connection's
// reader and writers, built on one outstanding asynchronous read and one asynchronous write on
// the socket's own I/O thread (a Beast stream is not safe for concurrent calls). Every write has
// a timer of its own that closes the socket when it fires; the TCP stream's shared expiry is
// never used after the handshake, since it would end the pending read too.
//
//   auto sock = RelaySocket::Dial("ws://127.0.0.1:8443/relay/agent", {});
//   (*sock)->Write(registerFrame, 10s);
//   auto frame = (*sock)->Read();
//
// wss:// is TLS with the peer checked: the chain against the system's certificate authorities,
// the certificate's name or address against the host dialled (SNI is sent for host names). A
// certificate that does not pass fails the dial.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quarvel::relayclient {

// The largest message the relay may send; a longer one ends the connection.
inline constexpr size_t kRelayReadMessageMax = 64u << 20;

class RelaySocket {
 public:
  struct Options {
    std::chrono::nanoseconds DialTimeout = std::chrono::seconds(10);
    size_t ReadMessageMax = kRelayReadMessageMax;
    // Tests only: a PEM file of one more certificate authority trusted beside the system's.
    std::string TestCAFile;
  };
  // Connects and makes the WebSocket handshake within the dial time-out.
  static util::Result<std::unique_ptr<RelaySocket>> Dial(const std::string& url,
                                                         const Options& options);

  // Closes the socket and joins its I/O thread.
  virtual ~RelaySocket() = default;

  // The next text message; one reader at a time. Fails once the socket is closed or the peer
  // sent something else than text.
  virtual util::Result<std::string> Read() = 0;
  // The same, but when no message has come within timeout the socket is closed and the read
  // fails with "relay socket read timed out".
  virtual util::Result<std::string> Read(std::chrono::nanoseconds timeout) = 0;
  // Writes one text message; one writer at a time (the caller serialises). When the write has
  // not finished within timeout the socket is closed and the write fails with
  // "relay socket write timed out".
  virtual util::Status Write(std::string_view text, std::chrono::nanoseconds timeout) = 0;
  // Closes the TCP connection at once, without a close message; pending reads and writes end
  // with an error. Every call closes again; the first reports how closing went.
  virtual util::Status Close() = 0;
  // "host:port" of the relay.
  virtual std::string RemoteEndpoint() const = 0;
};

}  // namespace quarvel::relayclient
