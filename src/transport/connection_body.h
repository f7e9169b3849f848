#pragma once
// The body of the request being served on a connection.

#include <cstdint>
#include <string>

#include "transport/http_request.h"
#include "transport/net.h"
#include "transport/request_parser.h"
#include "util/text.h"

namespace quarvel::transport {

// A body the route left unread is read and thrown away up to this size, so the connection can
// carry the next request; a longer one closes the connection instead.
constexpr uint64_t kMaxDiscardedBodyBytes = 256u << 10;

// The body of the request being served, read only when the route asks for it.
class ConnBody final : public RequestBody {
 public:
  ConnBody(beast::tcp_stream& stream, beast::flat_buffer& buf, RequestParser& parser,
           const HttpRequest& req)
      : stream_(stream),
        buf_(buf),
        parser_(parser),
        expectContinue_(
            util::EqualFoldASCII(util::TrimSpace(req.header.Get("Expect")), "100-continue")) {}

  util::Result<std::string> ReadAll(size_t maxBytes) override {
    if (read_) return util::Fail("http: request body already read");
    read_ = true;
    if (parser_.is_done()) return std::string();
    if (auto n = parser_.content_length(); n && *n > maxBytes) {
      broken_ = true;
      return util::Fail("http: request body too large");
    }
    boost::system::error_code ec;
    if (expectContinue_) {
      std::string_view go = "HTTP/1.1 100 Continue\r\n\r\n";
      net::write(stream_, net::buffer(go.data(), go.size()), ec);
    }
    std::string out;
    parser_.SetSink(&out, maxBytes);
    if (!ec) http::read(stream_, buf_, parser_, ec);
    parser_.SetSink(nullptr, 0);
    if (ec) {
      broken_ = true;
      if (ec == http::error::body_limit) return util::Fail("http: request body too large");
      return util::Fail(netError(ec));
    }
    return out;
  }

  // Whether the connection may carry another request once the answer is sent, as far as the
  // body is concerned: it has been read, or what is left is small enough to throw away.
  bool Reusable() const {
    if (broken_) return false;
    if (parser_.is_done()) return true;
    if (expectContinue_ && !read_) return false;  // the client still waits to send it
    auto n = parser_.content_length();
    return !n || *n <= kMaxDiscardedBodyBytes;
  }

  // After the route: reads what it left of the body without keeping it. False when the
  // connection cannot carry another request.
  bool Discard() {
    if (!Reusable()) return false;
    if (parser_.is_done()) return true;
    parser_.SetSink(nullptr, kMaxDiscardedBodyBytes);
    boost::system::error_code ec;
    http::read(stream_, buf_, parser_, ec);
    return !ec;
  }

 private:
  beast::tcp_stream& stream_;
  beast::flat_buffer& buf_;
  RequestParser& parser_;
  bool expectContinue_;
  bool read_ = false;
  bool broken_ = false;
};

}  // namespace quarvel::transport
