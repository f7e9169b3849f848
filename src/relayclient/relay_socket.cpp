#include "relayclient/relay_socket.h"

#include <fmt/format.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "util/thread_name.h"

namespace quarvel::relayclient {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

namespace {

const util::ErrorKind kErrWriteTimeout{"relay socket write timed out"};

// A read buffer over this size is given back after its message.
constexpr size_t kKeptReadBufferBytes = 64u << 10;

util::Error netError(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == net::error::get_system_category())
    return util::Error::FromErrno(ec.value());
  return util::Error(ec.message());
}

// One blocking call's hand-over between the I/O thread and its caller.
struct call {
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
    cv.wait(lk, [&] { return done; });
  }
};

struct parsedURL {
  std::string host, port, target;
};

util::Result<parsedURL> parseURL(const std::string& url) {
  constexpr std::string_view kScheme = "ws://";
  if (url.rfind(kScheme, 0) != 0)
    return util::Fail(fmt::format("relay url must start with ws://: {}", url));
  std::string_view rest = std::string_view(url).substr(kScheme.size());
  size_t slash = rest.find('/');
  std::string_view hostPort = rest.substr(0, slash);
  parsedURL out;
  out.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  size_t colon = hostPort.rfind(':');
  size_t bracket = hostPort.rfind(']');
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && bracket > colon)) {
    out.host = std::string(hostPort);
    out.port = "80";
  } else {
    out.host = std::string(hostPort.substr(0, colon));
    out.port = std::string(hostPort.substr(colon + 1));
  }
  if (out.host.size() > 2 && out.host.front() == '[' && out.host.back() == ']')
    out.host = out.host.substr(1, out.host.size() - 2);
  if (out.host.empty() || out.port.empty())
    return util::Fail(fmt::format("relay url has no host: {}", url));
  return out;
}

class beastRelaySocket final : public RelaySocket {
 public:
  explicit beastRelaySocket(size_t readMax)
      : work_(net::make_work_guard(ioc_)), ws_(ioc_), writeTimer_(ioc_) {
    ws_.read_message_max(readMax);
    ws_.text(true);
    thread_ = std::thread([this] {
      util::SetCurrentThreadName("q-relay-io");
      ioc_.run();
    });
  }

  ~beastRelaySocket() override {
    (void)Close();
    work_.reset();
    thread_.join();
  }

  util::Status dial(const parsedURL& u, std::chrono::nanoseconds timeout) {
    auto c = std::make_shared<call>();
    net::post(ioc_, [this, c, u, timeout] {
      auto& stream = beast::get_lowest_layer(ws_);
      stream.expires_after(timeout);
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
              stream.socket().set_option(tcp::no_delay(true), nd);
              ws_.async_handshake(fmt::format("{}:{}", u.host, u.port), u.target,
                                  [c, &stream](boost::system::error_code ec) {
                                    // From here on only the per-write timers bound the socket.
                                    stream.expires_never();
                                    c->ec = ec;
                                    c->finish();
                                  });
            });
          });
    });
    c->wait();
    if (c->ec) return util::Fail(util::Wrap("dial relay", netError(c->ec)));
    return util::Ok();
  }

  util::Result<std::string> Read() override {
    auto c = std::make_shared<call>();
    net::post(ioc_, [this, c] {
      if (closed_) {
        c->ec = net::error::operation_aborted;
        return c->finish();
      }
      ws_.async_read(buf_, [this, c](boost::system::error_code ec, size_t) {
        c->ec = ec;
        if (!ec) {
          c->text = ws_.got_text();
          c->data = beast::buffers_to_string(buf_.data());
        }
        buf_.clear();
        if (buf_.capacity() > kKeptReadBufferBytes) buf_.shrink_to_fit();
        c->finish();
      });
    });
    c->wait();
    if (c->ec) {
      if (c->ec == websocket::error::closed) return util::Fail(util::Error::Of(util::kErrEOF));
      return util::Fail(util::Wrap("read relay socket", netError(c->ec)));
    }
    if (!c->text) return util::Fail("relay sent a binary message");
    return std::move(c->data);
  }

  util::Status Write(std::string_view text, std::chrono::nanoseconds timeout) override {
    auto c = std::make_shared<call>();
    net::post(ioc_, [this, c, text, timeout] {
      if (closed_) {
        c->ec = net::error::operation_aborted;
        return c->finish();
      }
      writeTimer_.expires_after(timeout);
      writeTimer_.async_wait([this, c](boost::system::error_code ec) {
        if (ec) return;  // cancelled: the write finished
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
    if (c->timedOut) return util::Fail(kErrWriteTimeout);
    if (c->ec) return util::Fail(util::Wrap("write relay socket", netError(c->ec)));
    return util::Ok();
  }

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
  // On the I/O thread.
  boost::system::error_code closeOnIO() {
    boost::system::error_code ec;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    if (sock.is_open()) sock.close(ec);
    closed_ = true;
    return ec;
  }

  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  websocket::stream<beast::tcp_stream> ws_;
  net::steady_timer writeTimer_;
  beast::flat_buffer buf_;
  bool closed_ = false;  // I/O thread only
  std::string remote_;   // set while dialling, before the socket is handed out
  std::thread thread_;
};

}  // namespace

util::Result<std::unique_ptr<RelaySocket>> RelaySocket::Dial(const std::string& url,
                                                             const Options& options) {
  QUARVEL_TRY_ASSIGN(parsedURL u, parseURL(url));
  auto sock = std::make_unique<beastRelaySocket>(options.ReadMessageMax);
  QUARVEL_TRY(sock->dial(u, options.DialTimeout));
  return std::unique_ptr<RelaySocket>(std::move(sock));
}

}  // namespace quarvel::relayclient
