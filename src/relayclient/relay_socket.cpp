/*
 * Gives callers blocking dial, read, write and close calls over an asynchronous websocket, plain
 * or TLS. Each socket runs its own I/O thread; a call posts its work there, waits on a shared call
 * object and turns the recorded outcome into a result. Once dialling has begun, the stream,
 * timers, buffer and closed flag are used by that thread alone and need no lock. Calls are not
 * queued, and Beast allows one outstanding read and one outstanding write, so a Read and a Write
 * may overlap but two of the same kind must not. Calling any of them on the I/O thread would make
 * it wait for itself.
 */
#include "relayclient/relay_socket.h"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "util/thread_name.h"

namespace quarvel::relayclient {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;

namespace {

const util::ErrorKind kErrWriteTimeout{"relay socket write timed out"};
const util::ErrorKind kErrReadTimeout{"relay socket read timed out"};

// A read buffer over this size is given back after its message.
constexpr size_t kKeptReadBufferBytes = 64u << 10;

// An operating system error keeps its errno; others, such as TLS or websocket errors, keep only
// their message text.
util::Error netError(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == net::error::get_system_category())
    return util::Error::FromErrno(ec.value());
  return util::Error(ec.message());
}

// One blocking call's hand-over between the I/O thread and its caller.
struct call {
  // Guards done. The I/O thread writes ec, text and data before finish() and the caller reads them
  // after wait(), so this lock makes them visible to the caller as well.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  boost::system::error_code ec;
  bool text = true;
  bool timedOut = false;
  std::string data;

  void finish() {
    std::lock_guard lk(mu);
    done = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lk(mu);
    // The predicate covers a finish() that ran before the caller began to wait.
    cv.wait(lk, [&] { return done; });
  }
};

struct parsedURL {
  bool tls = false;
  std::string host, port, target;
};

// Splits the text after the scheme into host, port and target. For example "h:8443/a" gives host
// h, port 8443 and target /a, while a bare "h" gives target / and port 443 with TLS or 80 without.
util::Result<parsedURL> parseURL(const std::string& url) {
  parsedURL out;
  std::string_view rest;
  if (url.rfind("ws://", 0) == 0) {
    rest = std::string_view(url).substr(5);
  } else if (url.rfind("wss://", 0) == 0) {
    out.tls = true;
    rest = std::string_view(url).substr(6);
  } else {
    return util::Fail(fmt::format("relay url must start with ws:// or wss://: {}", url));
  }
  size_t slash = rest.find('/');
  std::string_view hostPort = rest.substr(0, slash);
  out.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  size_t colon = hostPort.rfind(':');
  size_t bracket = hostPort.rfind(']');
  // A colon before the closing bracket belongs to the address, not to a port: in "[a:b]" the last
  // colon is at 2 and the bracket at 4, so the default port applies.
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && bracket > colon)) {
    out.host = std::string(hostPort);
    out.port = out.tls ? "443" : "80";
  } else {
    out.host = std::string(hostPort.substr(0, colon));
    out.port = std::string(hostPort.substr(colon + 1));
  }
  // The resolver and the certificate check need the address without its brackets: "[a:b]" has 5
  // characters and the middle 3 are kept.
  if (out.host.size() > 2 && out.host.front() == '[' && out.host.back() == ']')
    out.host = out.host.substr(1, out.host.size() - 2);
  if (out.host.empty() || out.port.empty())
    return util::Fail(fmt::format("relay url has no host: {}", url));
  return out;
}

// Parses without resolving, so a host name is simply not an address here.
bool isIPAddress(const std::string& host) {
  boost::system::error_code ec;
  (void)net::ip::make_address(host, ec);
  return !ec;
}

// The client side of TLS to the relay: the chain is checked against the system's certificate
// authorities (and, in tests, one more authority file), and the certificate must name the host
// we dialled. Without this anyone between the server and the relay could pose as the relay and
// take the relay session over with the reconnect secret that agent.reconnect carries.
util::Result<std::unique_ptr<ssl::context>> newTLSContext(const std::string& testCAFile) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);
  if (ec) return util::Fail(util::Wrap("load system certificate authorities", netError(ec)));
  if (!testCAFile.empty()) {
    ctx->load_verify_file(testCAFile, ec);
    if (ec)
      return util::Fail(
          util::Wrap(fmt::format("load test certificate authority {}", testCAFile), netError(ec)));
  }
  // A stream copies the context's verify mode when it is created, so this has to be set before the
  // socket is built. Without it the client would complete a handshake with a certificate that
  // failed the chain check.
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

// SNI for a host name (never for an address literal) and the name or address the certificate
// must carry.
util::Status expectPeerName(SSL* ssl, const std::string& host) {
  // These settings belong to one connection and are read during the handshake, so they must be in
  // place before it starts.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // A wildcard has to stand for a whole label; a pattern such as w*.x is not accepted.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // Addresses are matched against the certificate's address entries and names against its DNS
  // entries, hence two different setters.
  if (isIPAddress(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1)
      return util::Fail(fmt::format("relay host {} cannot be checked", host));
    return util::Ok();
  }
  // An empty name would clear the expected host in OpenSSL and turn the name check off; parseURL
  // refuses an empty host before it gets here.
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 ||
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1)
    return util::Fail(fmt::format("relay host {} cannot be checked", host));
  return util::Ok();
}

using plainWS = websocket::stream<beast::tcp_stream>;
using tlsWS = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// The plain and TLS variants differ only in the stream type; get_lowest_layer reaches the TCP
// stream in both, and kTLS selects the extra steps.
template <class WS>
class beastRelaySocket final : public RelaySocket {
 public:
  // tls is null for a plain socket; it must outlive the socket, so the socket owns it.
  beastRelaySocket(size_t readMax, std::unique_ptr<ssl::context> tls)
      : work_(net::make_work_guard(ioc_)),
        tls_(std::move(tls)),
        ws_(makeWS()),
        writeTimer_(ioc_),
        readTimer_(ioc_) {
    // A larger message makes the read fail instead of growing the buffer further. This is set
    // before the thread starts, while nothing else uses the stream.
    ws_.read_message_max(readMax);
    ws_.text(true);
    // Started last, with all other members built. The work guard keeps run() from returning while
    // no operation is pending.
    thread_ = std::thread([this] {
      util::SetCurrentThreadName("q-relay-io");
      ioc_.run();
    });
  }

  // Close needs the I/O thread still running, because it waits for work posted there; with the
  // guard dropped first, run() could return and Close would wait forever. The join then ensures
  // that no handler touches the members while they are destroyed.
  ~beastRelaySocket() override {
    (void)Close();
    work_.reset();
    thread_.join();
  }

  util::Status dial(const parsedURL& u, std::chrono::nanoseconds timeout) {
    if constexpr (kTLS) QUARVEL_TRY(expectPeerName(ws_.next_layer().native_handle(), u.host));
    auto c = std::make_shared<call>();
    net::post(ioc_, [this, c, u, timeout] {
      auto& stream = beast::get_lowest_layer(ws_);
      // One deadline spans connecting, the TLS handshake and the websocket handshake. wsHandshake
      // lifts it at the end, as it would otherwise cut off later reads and writes.
      stream.expires_after(timeout);
      // The handler holds a reference to the resolver, which keeps it alive until the lookup
      // completes.
      auto resolver = std::make_shared<tcp::resolver>(ioc_);
      resolver->async_resolve(
          u.host, u.port,
          [this, c, u, resolver, &stream](boost::system::error_code ec,
                                          tcp::resolver::results_type results) {
            if (ec) {
              c->ec = ec;
              return c->finish();
            }
            stream.async_connect(results, [this, c, u, &stream](boost::system::error_code ec,
                                                                const tcp::endpoint& ep) {
              if (ec) {
                c->ec = ec;
                return c->finish();
              }
              remote_ = fmt::format("{}:{}", ep.address().to_string(), ep.port());
              // Small frames (pongs, acknowledged events) go out at once, not behind the
              // acknowledgement of the previous one.
              boost::system::error_code nd;
              // A failure to set the option is ignored: the connection works without it, only with
              // more delay.
              stream.socket().set_option(tcp::no_delay(true), nd);
              if constexpr (kTLS) {
                ws_.next_layer().async_handshake(ssl::stream_base::client,
                                                 [this, c, u](boost::system::error_code ec) {
                                                   if (ec) {
                                                     c->ec = ec;
                                                     return c->finish();
                                                   }
                                                   wsHandshake(c, u);
                                                 });
              } else {
                wsHandshake(c, u);
              }
            });
          });
    });
    c->wait();
    if (c->ec) return util::Fail(util::Wrap("dial relay", netError(c->ec)));
    return util::Ok();
  }

  util::Result<std::string> Read() override { return read(std::nullopt); }
  util::Result<std::string> Read(std::chrono::nanoseconds timeout) override {
    return read(timeout);
  }

  util::Status Write(std::string_view text, std::chrono::nanoseconds timeout) override {
    // Shared because a cancelled timer's handler may still run after the caller has returned.
    auto c = std::make_shared<call>();
    // The text is captured as a view without copying. That works because the caller stays blocked
    // until the write's handler has run.
    net::post(ioc_, [this, c, text, timeout] {
      if (closed_) {
        c->ec = net::error::operation_aborted;
        return c->finish();
      }
      writeTimer_.expires_after(timeout);
      writeTimer_.async_wait([this, c](boost::system::error_code ec) {
        if (ec) return;  // cancelled: the write finished
        // The timer does not finish the call itself. Closing the socket makes the pending write
        // complete with an error, and that handler calls finish(); waking the caller earlier could
        // free the text while the write still uses it.
        c->timedOut = true;
        closeOnIO();
      });
      ws_.async_write(net::buffer(text.data(), text.size()),
                      [this, c](boost::system::error_code ec, size_t) {
                        writeTimer_.cancel();
                        c->ec = ec;
                        c->finish();
                      });
    });
    c->wait();
    // Checked before ec, which in this case only holds the error caused by closing the socket.
    if (c->timedOut) return util::Fail(kErrWriteTimeout);
    if (c->ec) return util::Fail(util::Wrap("write relay socket", netError(c->ec)));
    return util::Ok();
  }

  // Closes the TCP socket directly, without a websocket close frame, so it does not wait for the
  // peer. Pending reads and writes then complete with an error, and a second Close finds the
  // socket shut and succeeds.
  util::Status Close() override {
    auto c = std::make_shared<call>();
    net::post(ioc_, [this, c] {
      c->ec = closeOnIO();
      c->finish();
    });
    c->wait();
    if (c->ec) return util::Fail(util::Wrap("close relay socket", netError(c->ec)));
    return util::Ok();
  }

  std::string RemoteEndpoint() const override { return remote_; }

 private:
  util::Result<std::string> read(std::optional<std::chrono::nanoseconds> timeout) {
    auto c = std::make_shared<call>();
    net::post(ioc_, [this, c, timeout] {
      if (closed_) {
        c->ec = net::error::operation_aborted;
        return c->finish();
      }
      // Without a timeout the read waits until a message, an error or Close ends it. With one,
      // expiry closes the whole socket, so later reads and writes fail too.
      if (timeout) {
        readTimer_.expires_after(*timeout);
        readTimer_.async_wait([this, c](boost::system::error_code ec) {
          if (ec) return;  // cancelled: the read finished
          c->timedOut = true;
          closeOnIO();
        });
      }
      ws_.async_read(buf_, [this, c, timeout](boost::system::error_code ec, size_t) {
        if (timeout) readTimer_.cancel();
        c->ec = ec;
        if (!ec) {
          // Has to be asked here, before another read can replace the stream's message type.
          c->text = ws_.got_text();
          c->data = beast::buffers_to_string(buf_.data());
        }
        // Emptied after failures as well, so no partial message is left in front of the next one.
        // Clearing keeps the memory for reuse; shrinking the empty buffer releases it.
        buf_.clear();
        if (buf_.capacity() > kKeptReadBufferBytes) buf_.shrink_to_fit();
        c->finish();
      });
    });
    c->wait();
    if (c->timedOut) return util::Fail(kErrReadTimeout);
    if (c->ec) {
      // A completed websocket close is reported as end of file; a connection that merely drops
      // comes back as a wrapped network error.
      if (c->ec == websocket::error::closed) return util::Fail(util::Error::Of(util::kErrEOF));
      return util::Fail(util::Wrap("read relay socket", netError(c->ec)));
    }
    // The binary message has already been consumed and the socket stays open, so the next read
    // continues with the following message.
    if (!c->text) return util::Fail("relay sent a binary message");
    return std::move(c->data);
  }

  static constexpr bool kTLS = std::is_same_v<WS, tlsWS>;

  WS makeWS() {
    if constexpr (kTLS)
      return WS(ioc_, *tls_);
    else
      return WS(ioc_);
  }

  // On the I/O thread, once the transport is up.
  void wsHandshake(const std::shared_ptr<call>& c, const parsedURL& u) {
    ws_.async_handshake(fmt::format("{}:{}", u.host, u.port), u.target,
                        [this, c](boost::system::error_code ec) {
                          // From here on only the per-write timers bound the socket.
                          beast::get_lowest_layer(ws_).expires_never();
                          c->ec = ec;
                          c->finish();
                        });
  }

  // On the I/O thread.
  boost::system::error_code closeOnIO() {
    boost::system::error_code ec;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    if (sock.is_open()) sock.close(ec);
    // Later reads and writes check this flag and fail with operation_aborted without touching the
    // stream.
    closed_ = true;
    return ec;
  }

  // Declaration order matters: the guard, stream and timers are built on ioc_, and makeWS() reads
  // tls_, so both must come before ws_.
  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::unique_ptr<ssl::context> tls_;
  WS ws_;
  net::steady_timer writeTimer_;
  net::steady_timer readTimer_;
  beast::flat_buffer buf_;
  bool closed_ = false;  // I/O thread only
  std::string remote_;   // set while dialling, before the socket is handed out
  std::thread thread_;
};

template <class WS>
util::Result<std::unique_ptr<RelaySocket>> dialWith(const parsedURL& u,
                                                    const RelaySocket::Options& options,
                                                    std::unique_ptr<ssl::context> tls) {
  auto sock = std::make_unique<beastRelaySocket<WS>>(options.ReadMessageMax, std::move(tls));
  // On failure the early return destroys the socket, which closes it and joins its thread.
  QUARVEL_TRY(sock->dial(u, options.DialTimeout));
  return std::unique_ptr<RelaySocket>(std::move(sock));
}

}  // namespace

util::Result<std::unique_ptr<RelaySocket>> RelaySocket::Dial(const std::string& url,
                                                             const Options& options) {
  // A malformed URL is refused here, before certificates are loaded or a thread is started.
  QUARVEL_TRY_ASSIGN(parsedURL u, parseURL(url));
  if (!u.tls) return dialWith<plainWS>(u, options, nullptr);
  auto tls = newTLSContext(options.TestCAFile);
  if (!tls) return util::Fail(util::Wrap("dial relay", tls.error()));
  return dialWith<tlsWS>(u, options, std::move(*tls));
}

}  // namespace quarvel::relayclient
