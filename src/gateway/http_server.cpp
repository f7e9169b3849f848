// The network side of HTTP and WebSocket on Beast. This is the one file that includes Beast, so
// its heavy headers are compiled once.

#include "gateway/http_server.h"

#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <fmt/format.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "gateway/client_conn.h"
#include "logx/logx.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/text.h"

namespace quarvel::gateway {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

namespace {

constexpr size_t kMaxHeaderBytes = (1u << 20) + 4096;  // 1 MiB of fields plus the request line
constexpr uint64_t kMaxBodyBytes = 64ull << 20;
constexpr size_t kMaxMessageBytes = 64u << 20;

std::string formatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

util::Error netError(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == net::error::get_system_category()) {
    return util::Error::FromErrno(ec.value());
  }
  return util::Error(ec.message());
}

// ---- WebSocket client connection ----------------------------------------------------------------

struct WsState : std::enable_shared_from_this<WsState> {
  WsState(beast::tcp_stream&& s, std::chrono::nanoseconds timeout)
      : ws(std::move(s)), writeTimer(ws.get_executor()), writeTimeout(timeout) {}

  void closeSocket() {
    auto& sock = beast::get_lowest_layer(ws).socket();
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  websocket::stream<beast::tcp_stream> ws;
  net::steady_timer writeTimer;
  std::chrono::nanoseconds writeTimeout;
  beast::flat_buffer readBuf;
};

class WsClientConn final : public ClientConn {
 public:
  WsClientConn(std::shared_ptr<WsState> st, std::string remote, std::string origin)
      : st_(std::move(st)), remote_(std::move(remote)), origin_(std::move(origin)) {}
  ~WsClientConn() override { (void)Close(); }

  util::Status Close() override {
    if (closed_.exchange(true)) return util::Ok();
    net::post(st_->ws.get_executor(), [st = st_] { st->closeSocket(); });
    return util::Ok();
  }

  std::string Origin() const override { return origin_; }
  std::string RemoteAddr() const override { return remote_; }

  util::Status ReadJSON(boost::json::value& target) override {
    struct Outcome {
      boost::system::error_code ec;
      bool text = true;
      std::string data;
    };
    std::promise<Outcome> done;
    auto fut = done.get_future();
    net::dispatch(st_->ws.get_executor(), [st = st_, &done] {
      st->readBuf.clear();
      st->ws.async_read(st->readBuf, [st, &done](boost::system::error_code ec, size_t) {
        Outcome o;
        o.ec = ec;
        if (!ec) {
          o.text = st->ws.got_text();
          o.data = beast::buffers_to_string(st->readBuf.data());
        }
        st->readBuf.clear();
        done.set_value(std::move(o));
      });
    });
    Outcome o = fut.get();
    if (o.ec) {
      if (o.ec == websocket::error::closed) return util::Fail(util::Error::Of(util::kErrEOF));
      return util::Fail(netError(o.ec));
    }
    if (!o.text) return util::Fail("only text messages are supported");
    auto parsed = util::json::Parse(o.data);
    if (!parsed) return util::Fail(util::Error(parsed.error().Message(), &kErrInvalidJSON));
    target = std::move(*parsed);
    return util::Ok();
  }

  util::Status WriteJSON(std::string_view json) override {
    std::string msg(json);
    msg.push_back('\n');
    std::promise<boost::system::error_code> done;
    auto fut = done.get_future();
    net::dispatch(st_->ws.get_executor(), [st = st_, &msg, &done] {
      st->writeTimer.expires_after(st->writeTimeout);
      st->writeTimer.async_wait([st](boost::system::error_code ec) {
        if (!ec) st->closeSocket();  // the deadline passed: give the connection up
      });
      st->ws.async_write(net::buffer(msg), [st, &done](boost::system::error_code ec, size_t) {
        st->writeTimer.cancel();
        done.set_value(ec);
      });
    });
    auto ec = fut.get();
    if (ec) return util::Fail(netError(ec));
    return util::Ok();
  }

 private:
  std::shared_ptr<WsState> st_;
  std::string remote_;
  std::string origin_;
  std::atomic<bool> closed_{false};
};

// ---- One HTTP connection ------------------------------------------------------------------------

bool bodyAllowed(int code) {
  return !(code >= 100 && code < 200) && code != 204 && code != 304;
}

class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(beast::tcp_stream& stream, const http::request<http::string_body>& raw,
             const HttpRequest& req, bool keepAlive, const HttpServerOptions& opts)
      : stream_(stream),
        raw_(raw),
        opts_(opts),
        head_(req.method == "HEAD"),
        keepAlive_(keepAlive),
        http10_(req.versionMajor == 1 && req.versionMinor == 0) {}

  HttpHeaders& Header() override { return header_; }

  void WriteHeader(int code) override {
    if (wroteHeader_ || upgraded_) return;
    wroteHeader_ = true;
    code_ = code;
    std::string cl = header_.Get("Content-Length");
    if (!cl.empty() && bodyAllowed(code)) {
      try {
        contentLength_ = std::stoll(cl);
        streaming_ = contentLength_ >= 0;
      } catch (...) {
        streaming_ = false;
      }
      if (streaming_) sendHead();
    }
  }

  bool Write(std::string_view data) override {
    if (upgraded_) return false;
    if (!wroteHeader_) WriteHeader(200);
    if (failed_) return false;
    if (!bodyAllowed(code_)) return true;
    if (!streaming_) {
      buffer_.append(data);
      return true;
    }
    if (head_) return true;
    int64_t room = contentLength_ - written_;
    if (static_cast<int64_t>(data.size()) > room) data = data.substr(0, static_cast<size_t>(room));
    if (data.empty()) return true;
    boost::system::error_code ec;
    net::write(stream_, net::buffer(data.data(), data.size()), ec);
    if (ec) {
      failed_ = true;
      return false;
    }
    written_ += static_cast<int64_t>(data.size());
    return true;
  }

  util::Result<std::unique_ptr<ClientConn>> UpgradeWebSocket(const HttpRequest& req) override {
    if (wroteHeader_ || upgraded_) return util::Fail("websocket: response already written");
    upgraded_ = true;
    auto st = std::make_shared<WsState>(std::move(stream_), opts_.webSocketWriteTimeout);
    st->ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.erase(http::field::server); }));
    boost::system::error_code ec;
    st->ws.accept(raw_, ec);
    if (ec) return util::Fail(netError(ec));
    beast::get_lowest_layer(st->ws).expires_never();
    websocket::stream_base::timeout opt{};
    opt.handshake_timeout = websocket::stream_base::none();
    opt.idle_timeout = websocket::stream_base::none();
    opt.keep_alive_pings = false;
    st->ws.set_option(opt);
    st->ws.read_message_max(kMaxMessageBytes);
    st->ws.text(true);
    std::string origin(util::TrimSpace(req.header.Get("Origin")));
    return std::make_unique<WsClientConn>(std::move(st), req.remoteAddr, std::move(origin));
  }

  // Sends what is still buffered. False when the connection cannot carry another request.
  bool Finish() {
    if (upgraded_) return false;
    if (!wroteHeader_) WriteHeader(200);
    if (failed_) return false;
    if (streaming_) return written_ == contentLength_ || head_ ? keepAlive_ && !failed_ : false;
    if (bodyAllowed(code_)) {
      if (!header_.Has("Content-Type") && !buffer_.empty()) {
        header_.Set("Content-Type", DetectContentType(buffer_));
      }
      if (!head_ || !buffer_.empty()) {
        header_.Set("Content-Length", std::to_string(buffer_.size()));
      }
    }
    sendHead();
    if (!failed_ && !head_ && bodyAllowed(code_) && !buffer_.empty()) {
      boost::system::error_code ec;
      net::write(stream_, net::buffer(buffer_), ec);
      if (ec) failed_ = true;
    }
    return keepAlive_ && !failed_;
  }

  bool Upgraded() const { return upgraded_; }

 private:
  void sendHead() {
    std::string head = fmt::format("HTTP/1.{} {} {}\r\n", http10_ ? 0 : 1, code_,
                                   StatusText(code_).empty() ? "status code" : StatusText(code_));
    if (!header_.Has("Date")) {
      header_.Set("Date", FormatHTTPDate(util::RealClock().Now()));
    }
    if (!keepAlive_) {
      header_.Set("Connection", "close");
    } else if (http10_) {
      header_.Set("Connection", "keep-alive");
    }
    for (const auto& [k, v] : header_.Items()) {
      // A field value never carries a line break into the answer.
      std::string value = util::ReplaceAll(util::ReplaceAll(v, "\r", " "), "\n", " ");
      head += k;
      head += ": ";
      head += value;
      head += "\r\n";
    }
    head += "\r\n";
    boost::system::error_code ec;
    net::write(stream_, net::buffer(head), ec);
    if (ec) failed_ = true;
  }

  beast::tcp_stream& stream_;
  const http::request<http::string_body>& raw_;
  const HttpServerOptions& opts_;
  HttpHeaders header_;
  int code_ = 200;
  bool wroteHeader_ = false;
  bool streaming_ = false;
  bool failed_ = false;
  bool upgraded_ = false;
  bool head_;
  bool keepAlive_;
  bool http10_;
  int64_t contentLength_ = 0;
  int64_t written_ = 0;
  std::string buffer_;
};

void writeRawError(beast::tcp_stream& stream, int code) {
  std::string text = fmt::format("{} {}", code, StatusText(code));
  std::string msg = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}", text,
      text);
  boost::system::error_code ec;
  net::write(stream, net::buffer(msg), ec);
}

void serveConnection(std::shared_ptr<beast::tcp_stream> stream, const HandlerFunc& handler,
                     const HttpServerOptions& opts) {
  boost::system::error_code ec;
  std::string remote;
  {
    auto ep = stream->socket().remote_endpoint(ec);
    remote = ec ? "" : formatEndpoint(ep);
  }
  auto [ctx, cancel] = util::WithCancel(util::Background());
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(kMaxBodyBytes);
    http::read(*stream, buf, parser, ec);
    if (ec) {
      if (ec == http::error::header_limit) {
        writeRawError(*stream, 431);
      } else if (ec == http::error::body_limit) {
        writeRawError(*stream, 413);
      } else if (ec != http::error::end_of_stream &&
                 ec.category() != net::error::get_system_category() &&
                 ec.category() != net::error::get_misc_category() &&
                 ec != http::error::partial_message) {
        writeRawError(*stream, 400);
      }
      break;
    }
    auto& msg = parser.get();
    HttpRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.versionMajor = static_cast<int>(msg.version() / 10);
    req.versionMinor = static_cast<int>(msg.version() % 10);
    for (const auto& f : msg) {
      req.header.Add(std::string(f.name_string()), std::string(f.value()));
    }
    req.remoteAddr = remote;
    req.ctx = ctx;
    if (!ParseRequestTarget(req.target, req) || req.method.empty()) {
      writeRawError(*stream, 400);
      break;
    }
    if (msg.version() == 11 && !req.header.Has("Host")) {
      std::string m =
          "HTTP/1.1 400 Bad Request: missing required Host header\r\nContent-Type: text/plain; "
          "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request: missing required Host header";
      net::write(*stream, net::buffer(m), ec);
      break;
    }
    req.body = std::move(msg.body());
    ConnWriter w(*stream, msg, req, msg.keep_alive(), opts);
    bool alive = true;
    try {
      handler(w, req);
    } catch (...) {
      logx::LogCurrentException("http", "http: panic serving " + remote);
      alive = false;
    }
    if (w.Upgraded()) {
      cancel();
      return;  // the stream belonged to the WebSocket, which has ended with the handler
    }
    if (!w.Finish() || !alive) break;
  }
  cancel();
  stream->socket().shutdown(tcp::socket::shutdown_both, ec);
  stream->socket().close(ec);
}

}  // namespace

// ---- Server
// --------------------------------------------------------------------------------------

struct HttpServer::Impl {
  Impl(HandlerFunc h, HttpServerOptions o)
      : handler(std::move(h)), opts(o), work(net::make_work_guard(ioc)), acceptor(ioc) {}

  HandlerFunc handler;
  HttpServerOptions opts;
  net::io_context ioc;
  net::executor_work_guard<net::io_context::executor_type> work;
  tcp::acceptor acceptor;
  std::vector<std::thread> ioThreads;
  std::atomic<bool> closed{false};
};

HttpServer::HttpServer(HandlerFunc handler, HttpServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(handler), options)) {
  for (int i = 0; i < 2; ++i) {
    impl_->ioThreads.emplace_back([impl = impl_.get()] { impl->ioc.run(); });
  }
}

HttpServer::~HttpServer() {
  Close();
  impl_->work.reset();
  impl_->ioc.stop();
  for (auto& t : impl_->ioThreads) t.join();
}

util::Status HttpServer::Listen(std::string_view addr) {
  auto fail = [&](util::Error cause) {
    return util::Fail(util::Wrap(fmt::format("listen tcp {}", addr), std::move(cause)));
  };
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return util::Fail(
        util::Wrap(fmt::format("listen tcp {}", addr),
                   util::Error(fmt::format("address {}: missing port in address", addr))));
  }
  std::string host(addr.substr(0, colon));
  std::string portText(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  int port = -1;
  bool digits = !portText.empty() && portText.size() <= 5 &&
                portText.find_first_not_of("0123456789") == std::string::npos;
  if (digits) port = std::stoi(portText);
  if (port < 0 || port > 65535) {
    return util::Fail(
        util::Error(fmt::format("listen tcp: address tcp/{}: unknown port", portText)));
  }
  boost::system::error_code ec;
  auto& acc = impl_->acceptor;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
    acc.open(tcp::v6(), ec);
    if (!ec) {
      acc.set_option(net::ip::v6_only(false), ec);
    }
    if (ec) {  // no IPv6 on this machine: every IPv4 interface then
      ec.clear();
      ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
      acc.close(ec);
      acc.open(tcp::v4(), ec);
    }
  } else {
    auto address = net::ip::make_address(host, ec);
    if (ec) return fail(util::Error(fmt::format("lookup {}: no such host", host)));
    ep = tcp::endpoint(address, static_cast<unsigned short>(port));
    acc.open(ep.protocol(), ec);
  }
  if (ec) return fail(util::Wrap("socket", netError(ec)));
  acc.set_option(net::socket_base::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) {
    auto err = netError(ec);
    acc.close(ec);
    return fail(util::Wrap("bind", std::move(err)));
  }
  acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    auto err = netError(ec);
    acc.close(ec);
    return fail(util::Wrap("listen", std::move(err)));
  }
  return util::Ok();
}

int HttpServer::Port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

util::Status HttpServer::Serve() {
  auto delay = std::chrono::milliseconds(0);
  while (!impl_->closed) {
    auto stream = std::make_shared<beast::tcp_stream>(net::make_strand(impl_->ioc));
    boost::system::error_code ec;
    impl_->acceptor.accept(stream->socket(), ec);
    if (ec) {
      if (impl_->closed) break;
      if (ec == net::error::bad_descriptor || ec == net::error::operation_aborted) {
        return util::Fail(util::Wrap("accept", netError(ec)));
      }
      // Out of descriptors and the like: wait a little and go on, as a busy server should.
      delay = delay.count() == 0 ? std::chrono::milliseconds(5)
                                 : std::min(delay * 2, std::chrono::milliseconds(1000));
      std::this_thread::sleep_for(delay);
      continue;
    }
    delay = std::chrono::milliseconds(0);
    stream->socket().set_option(tcp::no_delay(true), ec);
    std::thread([stream = std::move(stream), impl = impl_]() mutable {
      try {
        serveConnection(stream, impl->handler, impl->opts);
      } catch (...) {
        logx::LogCurrentException("http", "http connection panic");
      }
      stream.reset();  // before impl: the stream's timers belong to impl's io_context
    }).detach();
  }
  return util::Fail("http: Server closed");
}

void HttpServer::Close() {
  if (impl_->closed.exchange(true)) return;
  boost::system::error_code ec;
#ifndef _WIN32
  // Shutting the listening socket down wakes an accept blocked on another thread (closing it
  // alone does not on Linux).
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
#endif
  impl_->acceptor.close(ec);
}

}  // namespace quarvel::gateway
