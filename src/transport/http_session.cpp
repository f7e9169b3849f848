#include "transport/http_session.h"

#include <fmt/format.h>

#include <array>
#include <boost/beast/http.hpp>
#include <chrono>

#include "logx/logx.h"
#include "transport/conn_writer.h"
#include "transport/connection_body.h"
#include "transport/request_parser.h"

namespace quarvel::transport {

namespace {

// How long and how much a connection closed after an error answer goes on reading what the
// client still sends, so the client reads the answer instead of a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 8u << 20;

void writeRawError(beast::tcp_stream& stream, int code) {
  std::string text = fmt::format("{} {}", code, StatusText(code));
  std::string msg = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}", text,
      text);
  boost::system::error_code ec;
  net::write(stream, net::buffer(msg), ec);
}

// After an answer that leaves part of the request unread (431, 413): stops sending, then reads
// and drops what the client still sends until it stops, kLingerBytes have come or kLingerTime
// has passed. Closing at once would reset a connection that still holds unread bytes: the client
// could lose the answer, and its write of the rest of the request would fail ("broken pipe").
void lingerBeforeClose(beast::tcp_stream& stream, IoRuntime& io) {
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  struct Op : IoCall {
    boost::system::error_code ec;
    size_t n = 0;
    std::array<char, 16384> scratch;
  };
  const auto deadline = std::chrono::steady_clock::now() + kLingerTime;
  size_t total = 0;
  while (total < kLingerBytes) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    auto op = std::make_shared<Op>();
    bool posted = io.Post(stream.get_executor(), [&stream, op, left] {
      stream.expires_after(left);
      stream.async_read_some(net::buffer(op->scratch),
                             [op](boost::system::error_code ec, size_t n) {
                               IoRuntime::Complete(*op, [&] {
                                 op->ec = ec;
                                 op->n = n;
                               });
                             });
    });
    if (!posted) break;
    IoRuntime::Wait(*op);
    if (op->ec) break;
    total += op->n;
  }
}

}  // namespace

void ServeConnection(HttpConnection& conn, const ServerShared& server) {
  beast::tcp_stream& stream = *conn.stream;
  beast::flat_buffer buf;
  for (;;) {
    HttpRequest req;
    RequestParser parser(req);
    boost::system::error_code ec;
    http::read_header(stream, buf, parser, ec);
    if (ec) {
      if (ec == http::error::header_limit) {
        writeRawError(stream, 431);
        lingerBeforeClose(stream, *server.io);
      } else if (ec == http::error::body_limit) {
        writeRawError(stream, 413);
        lingerBeforeClose(stream, *server.io);
      } else if (ec != http::error::end_of_stream &&
                 ec.category() != net::error::get_system_category() &&
                 ec.category() != net::error::get_misc_category() &&
                 ec != http::error::partial_message) {
        writeRawError(stream, 400);
      }
      break;
    }
    req.remoteAddr = conn.remote;
    req.ctx = conn.ctx;
    if (auto target = ParseRequestTarget(req.target, req); !target || req.method.empty()) {
      writeRawError(stream, 400);
      break;
    }
    if (req.versionMajor == 1 && req.versionMinor == 1 && !req.header.Has("Host")) {
      std::string m =
          "HTTP/1.1 400 Bad Request: missing required Host header\r\nContent-Type: text/plain; "
          "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request: missing required Host header";
      net::write(stream, net::buffer(m), ec);
      break;
    }
    ConnBody body(stream, buf, parser, req);
    req.body = &body;
    ConnWriter w(conn, server, req, body, parser.keep_alive());
    bool alive = true;
    try {
      server.handler(w, req);
    } catch (...) {
      logx::LogCurrentException("http", "http: panic serving " + conn.remote);
      alive = false;
    }
    if (w.Upgraded()) return;  // the stream belonged to the WebSocket, which has ended
    if (!w.Finish() || !alive || !body.Discard()) break;
  }
  std::lock_guard lk(conn.mu);
  conn.httpOpen = false;
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream.socket().close(ec);
}

}  // namespace quarvel::transport
