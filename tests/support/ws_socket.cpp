/*
 * Gives tests both ends of a WebSocket link, plain or over TLS. Each dialed connection owns an I/O
 * thread, while a listener runs its accepted connections on one shared thread. Dial connects and
 * shakes hands synchronously on the caller's thread, then leaves the stream to the I/O thread; the
 * listener takes its connections through the same stages asynchronously. From start() on both
 * sides run alike: each read delivers its message and begins the next read, and posted texts pass
 * through a queue with one write in flight. Teardown has a fixed order: join the I/O thread, close
 * the streams from the calling thread, then release the io_context and last the TLS context.
 */
#include "support/ws_socket.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace quarvel::testing {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

// An io_context with the one thread that runs it, joined on destruction.
class ioThread {
 public:
  // The work guard keeps run() from returning while nothing is pending, as during Dial's
  // synchronous handshake. thread_ is declared last so that ioc_ and guard_ exist before the new
  // thread uses them.
  ioThread() : guard_(net::make_work_guard(ioc_)), thread_([this] { ioc_.run(); }) {}
  ~ioThread() { Stop(); }
  // May be called again: joinable() is false after the first join, so the destructor can follow an
  // explicit Stop. Handlers still queued do not run and are destroyed with ioc_. Must not be
  // called on the I/O thread, which cannot join itself.
  void Stop() {
    guard_.reset();
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }
  net::io_context& ioc() { return ioc_; }

 private:
  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> guard_;
  std::thread thread_;
};

// What both kinds of connection share: the inbox or the handlers, and the end.
class connBase : public WsSocket {
 public:
  void setHandlers(std::function<void(std::string)> onMessage, std::function<void()> onClose) {
    onMessage_ = std::move(onMessage);
    onClose_ = std::move(onClose);
  }
  util::Result<std::string> Receive(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mu_);
    // The end of the connection does not discard the inbox. If two messages arrive and the peer
    // then drops, two calls return them and the third fails with "websocket closed".
    if (!cv_.wait_for(lock, timeout, [&] { return !inbox_.empty() || closed_; }))
      return util::Fail("timed out waiting for a websocket message");
    if (inbox_.empty()) return util::Fail("websocket closed");
    std::string text = std::move(inbox_.front());
    inbox_.pop_front();
    return text;
  }
  bool WaitClosed(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return closed_; });
  }
  virtual void start() = 0;
  // Close on the calling thread, for when no I/O thread runs any more.
  virtual void closeNow() = 0;

 protected:
  void deliver(std::string text) {
    // Read without mu_, so handlers must be in place before start(). The handler runs with no lock
    // held and may call Post on this same socket.
    if (onMessage_) {
      onMessage_(std::move(text));
      return;
    }
    std::lock_guard lock(mu_);
    inbox_.push_back(std::move(text));
    cv_.notify_all();
  }
  // Marks the end once; true the first time.
  bool markClosed() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      closed_ = true;
      cv_.notify_all();
    }
    // Called after mu_ is released, because a handler that calls Post on this socket locks it
    // again. It runs on whichever thread called shut(): the I/O thread, or the one inside
    // listener::Stop.
    if (onClose_) onClose_();
    return true;
  }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::function<void(std::string)> onMessage_;
  std::function<void()> onClose_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> inbox_;
  bool closed_ = false;
};

// queue_, buf_ and closing_ have no lock: they belong to the I/O thread until it is joined, and
// closeNow() may touch them only after that. Pending operations hold shared_from_this(), so the
// object must be made with make_shared and lives at least as long as its outstanding read.
template <class WS>
class conn : public connBase, public std::enable_shared_from_this<conn<WS>> {
 public:
  template <class... Args>
  explicit conn(Args&&... args) : ws_(std::forward<Args>(args)...) {}

  WS& ws() { return ws_; }

  void start() override {
    ws_.text(true);
    ws_.read_message_max(64 << 20);
    // Lifts the expiry set before the handshake; left in place, it would cut off a healthy
    // connection a few seconds later.
    beast::get_lowest_layer(ws_).expires_never();
    read();
  }
  bool Post(std::string text) override {
    // A true result means accepted, not sent: a text that reaches the strand after Close or an
    // error is dropped there.
    if (closed()) return false;
    net::post(ws_.get_executor(), [self = this->shared_from_this(), t = std::move(text)]() mutable {
      if (self->closing_) return;
      self->queue_.push_back(std::move(t));
      // A size of 1 means no write is under way, and Beast allows only one at a time. With three
      // quick posts the first starts writing, the other two just queue, and each completion in
      // write() sends the next.
      if (self->queue_.size() == 1) self->write();
    });
    return true;
  }
  // Ends the connection once what is queued has been written.
  void Close() override {
    net::post(ws_.get_executor(), [self = this->shared_from_this()] {
      self->closing_ = true;
      // With texts still queued, the last write's completion sees closing_ and calls shut()
      // instead.
      if (self->queue_.empty()) self->shut();
    });
  }
  void closeNow() override { shut(); }

 private:
  void read() {
    ws_.async_read(buf_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->shut();
      std::string text = beast::buffers_to_string(self->buf_.data());
      // Without this the next message would be appended to the one just delivered.
      self->buf_.consume(self->buf_.size());
      self->deliver(std::move(text));
      self->read();
    });
  }
  void write() {
    // The buffer points into the front string, which must stay in the queue until the write
    // completes. Posts meanwhile are fine, since push_back on a deque leaves references to its
    // elements valid.
    ws_.async_write(net::buffer(queue_.front()),
                    [self = this->shared_from_this()](beast::error_code ec, size_t) {
                      if (ec) {
                        self->queue_.clear();
                        return self->shut();
                      }
                      self->queue_.pop_front();
                      if (!self->queue_.empty())
                        self->write();
                      else if (self->closing_)
                        self->shut();
                    });
  }
  // Closes the TCP connection; a write still under way completes with an error.
  void shut() {
    // Reached more than once: closing the socket fails the pending read, whose handler calls
    // shut() again. The repeat is harmless because socket errors are ignored and markClosed() acts
    // once.
    closing_ = true;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
    markClosed();
  }

  WS ws_;
  beast::flat_buffer buf_;
  std::deque<std::string> queue_;
  bool closing_ = false;
};

using plainWS = websocket::stream<beast::tcp_stream>;
using tlsWS = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// A dialed connection with the thread it runs on.
class dialed : public WsSocket {
 public:
  dialed(std::unique_ptr<ioThread> io, std::unique_ptr<ssl::context> tls,
         std::shared_ptr<connBase> c)
      : tls_(std::move(tls)), io_(std::move(io)), c_(std::move(c)) {}
  ~dialed() override {
    // The thread must be joined first, since closeNow() touches the stream from this thread. A
    // cancelled read may still hold the connection after c_.reset(); it goes when io_ is
    // destroyed, and tls_, declared first, is still there then.
    io_->Stop();
    c_->closeNow();
    c_.reset();
  }
  bool Post(std::string text) override { return c_->Post(std::move(text)); }
  util::Result<std::string> Receive(std::chrono::milliseconds timeout) override {
    return c_->Receive(timeout);
  }
  void Close() override { c_->Close(); }
  bool WaitClosed(std::chrono::milliseconds timeout) override { return c_->WaitClosed(timeout); }

 private:
  std::unique_ptr<ssl::context> tls_;  // outlives the connection
  std::unique_ptr<ioThread> io_;
  std::shared_ptr<connBase> c_;
};

struct parsedURL {
  bool tls = false;
  std::string host, port, target;
};

util::Result<parsedURL> parseURL(const std::string& url) {
  parsedURL u;
  std::string rest;
  if (url.rfind("ws://", 0) == 0) {
    rest = url.substr(5);
  } else if (url.rfind("wss://", 0) == 0) {
    u.tls = true;
    rest = url.substr(6);
  } else {
    return util::Fail("websocket url must start with ws:// or wss://: " + url);
  }
  const size_t slash = rest.find('/');
  const std::string hostPort = rest.substr(0, slash);
  u.target = slash == std::string::npos ? "/" : rest.substr(slash);
  const size_t colon = hostPort.rfind(':');
  if (colon == std::string::npos) return util::Fail("websocket url needs a port: " + url);
  u.host = hostPort.substr(0, colon);
  u.port = hostPort.substr(colon + 1);
  return u;
}

template <class WS>
util::Status handshake(WS& ws, const parsedURL& u, std::chrono::milliseconds timeout) {
  beast::error_code ec;
  auto& tcpLayer = beast::get_lowest_layer(ws);
  tcpLayer.expires_after(timeout);
  tcp::resolver resolver(ws.get_executor());
  // Each later step runs only while ec is clear, so the message at the end names the first
  // failure. The no_delay result goes to nd, so failing to set it does not fail the dial.
  auto found = resolver.resolve(u.host, u.port, ec);
  if (!ec) tcpLayer.connect(found, ec);
  beast::error_code nd;  // small frames go out at once
  if (!ec) tcpLayer.socket().set_option(tcp::no_delay(true), nd);
  // Must be decided at compile time: the next layer of a plain stream is a tcp_stream, which has
  // no TLS handshake to call.
  if constexpr (std::is_same_v<WS, tlsWS>) {
    if (!ec) ws.next_layer().handshake(ssl::stream_base::client, ec);
  }
  if (!ec) ws.handshake(u.host + ":" + u.port, u.target, ec);
  if (ec) return util::Fail("dial " + u.host + ":" + u.port + u.target + ": " + ec.message());
  return util::Ok();
}

class listener : public WsListener {
 public:
  listener(AcceptFn onAccept, const TestCertificate* cert)
      : onAccept_(std::move(onAccept)), acceptor_(io_.ioc()) {
    if (cert) {
      tls_ = std::make_unique<ssl::context>(ssl::context::tls_server);
      tls_->use_certificate_chain(net::buffer(cert->CertificatePEM));
      tls_->use_private_key(net::buffer(cert->PrivateKeyPEM), ssl::context::pem);
    }
  }
  ~listener() override { Stop(); }

  util::Status listen() {
    beast::error_code ec;
    // Port 0 lets the system pick a free port, so the real one is known only after bind and is
    // read back below.
    const tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return util::Fail("listen on 127.0.0.1: " + ec.message());
    port_ = acceptor_.local_endpoint().port();
    address_ = acceptor_.local_endpoint().address().to_string();
    loopback_ = acceptor_.local_endpoint().address().is_loopback();
    net::post(acceptor_.get_executor(), [this] { accept(); });
    return util::Ok();
  }
  uint16_t Port() const override { return port_; }
  std::string Address() const override { return address_; }
  bool BoundToLoopback() const override { return loopback_; }
  void Stop() override {
    if (stopped_) return;
    stopped_ = true;
    // After the join, no handler can add to conns_ or use the acceptor, so this thread may close
    // both. Connections that have already gone leave expired weak pointers, which lock() skips.
    io_.Stop();
    beast::error_code ignored;
    acceptor_.close(ignored);
    for (auto& weak : conns_)
      if (auto c = weak.lock()) c->closeNow();
    conns_.clear();
  }

 private:
  void accept() {
    acceptor_.async_accept(net::make_strand(io_.ioc()), [this](beast::error_code ec,
                                                               tcp::socket socket) {
      // Any accept error ends the loop, as accept() is not called again.
      if (ec) return;
      beast::error_code nd;  // small frames go out at once
      socket.set_option(tcp::no_delay(true), nd);
      if (tls_) {
        auto c = std::make_shared<conn<tlsWS>>(std::move(socket), *tls_);
        // Recorded before the handshake, so Stop also closes connections that are only half set
        // up.
        conns_.push_back(c);
        // One limit of 10 seconds covers the TLS handshake, the HTTP request and the upgrade
        // together; start() lifts it.
        beast::get_lowest_layer(c->ws()).expires_after(std::chrono::seconds(10));
        c->ws().next_layer().async_handshake(ssl::stream_base::server,
                                             [this, c](beast::error_code e) {
                                               // On failure nothing else holds c, so the connection
                                               // is destroyed with this handler and its socket
                                               // closes.
                                               if (!e) upgrade(c);
                                             });
      } else {
        auto c = std::make_shared<conn<plainWS>>(std::move(socket));
        conns_.push_back(c);
        beast::get_lowest_layer(c->ws()).expires_after(std::chrono::seconds(10));
        upgrade(c);
      }
      accept();
    });
  }

  template <class C>
  void upgrade(const std::shared_ptr<C>& c) {
    // Shared so that both outlive this call; the request is needed again in the accept handler for
    // its target.
    auto req = std::make_shared<http::request<http::string_body>>();
    auto buf = std::make_shared<beast::flat_buffer>();
    http::async_read(c->ws().next_layer(), *buf, *req,
                     [this, c, req, buf](beast::error_code ec, size_t) {
                       if (ec || !websocket::is_upgrade(*req)) return c->Close();
                       c->ws().async_accept(*req, [this, c, req](beast::error_code e) {
                         if (e) return c->Close();
                         // Must come before start(): handlers set here are then in place for the
                         // first message. If onAccept_ keeps no reference, the pending read keeps
                         // the connection alive.
                         onAccept_(std::string(req->target()), c);
                         c->start();
                       });
                     });
  }

  AcceptFn onAccept_;
  std::unique_ptr<ssl::context> tls_;  // outlives the connections
  ioThread io_;
  tcp::acceptor acceptor_;
  std::vector<std::weak_ptr<connBase>> conns_;  // touched on the I/O thread only
  uint16_t port_ = 0;
  std::string address_;
  bool loopback_ = false;
  bool stopped_ = false;
};

}  // namespace

util::Result<std::shared_ptr<WsSocket>> WsSocket::Dial(const std::string& url,
                                                       const TestCertificate* trust,
                                                       std::chrono::milliseconds timeout) {
  QUARVEL_TRY_ASSIGN(parsedURL u, parseURL(url));
  auto io = std::make_unique<ioThread>();
  std::shared_ptr<connBase> c;
  std::unique_ptr<ssl::context> tls;
  if (u.tls) {
    tls = std::make_unique<ssl::context>(ssl::context::tls_client);
    beast::error_code ec;
    if (trust) tls->add_certificate_authority(net::buffer(trust->CertificatePEM), ec);
    tls->set_verify_mode(ssl::verify_peer);
    // Verification is set up before the stream is built, because a TLS stream takes its settings
    // from the context when created. With no trust given, no authority is loaded and a wss dial
    // fails verification.
    tls->set_verify_callback(ssl::host_name_verification(u.host));
    auto tc = std::make_shared<conn<tlsWS>>(net::make_strand(io->ioc()), *tls);
    QUARVEL_TRY(handshake(tc->ws(), u, timeout));
    c = tc;
  } else {
    auto pc = std::make_shared<conn<plainWS>>(net::make_strand(io->ioc()));
    QUARVEL_TRY(handshake(pc->ws(), u, timeout));
    c = pc;
  }
  // Reads start on the connection's own strand.
  net::post(io->ioc(), [c] { c->start(); });
  return std::shared_ptr<WsSocket>(std::make_shared<dialed>(std::move(io), std::move(tls), c));
}

util::Result<std::unique_ptr<WsListener>> WsListener::Listen(AcceptFn onAccept,
                                                            const TestCertificate* cert) {
  auto l = std::make_unique<listener>(std::move(onAccept), cert);
  QUARVEL_TRY(l->listen());
  return std::unique_ptr<WsListener>(std::move(l));
}

bool TcpConnects(const std::string& address, uint16_t port, std::chrono::milliseconds timeout) {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  beast::error_code ec;
  // Takes numeric addresses only; a name such as "localhost" is not resolved and gives false.
  auto a = net::ip::make_address(address, ec);
  if (ec) return false;
  bool connected = false;
  stream.expires_after(timeout);
  stream.async_connect(tcp::endpoint(a, port),
                       [&](beast::error_code e) { connected = !e; });
  // Runs the connect on this thread and returns once it has succeeded, failed or expired, so the
  // reference to connected stays valid throughout.
  ioc.run();
  return connected;
}

void SetHandlers(const std::shared_ptr<WsSocket>& socket,
                 std::function<void(std::string)> onMessage, std::function<void()> onClose) {
  // The cast is unchecked and holds only for sockets passed to onAccept. One returned by Dial is a
  // dialed wrapper, not a connBase, and must not be given here.
  static_cast<connBase&>(*socket).setHandlers(std::move(onMessage), std::move(onClose));
}

}  // namespace quarvel::testing
