#pragma once
// The request parser the server reads every request with.

#include <boost/beast/http.hpp>
#include <cstdint>
#include <string>

#include "transport/http_request.h"
#include "transport/net.h"

namespace quarvel::transport {

namespace http = boost::beast::http;

constexpr size_t kMaxHeaderBytes = (1u << 20) + 4096;  // 1 MiB of fields plus the request line
// One field's name or value this long is refused as an oversized header (431), like a header
// over the whole limit.
constexpr size_t kMaxFieldBytes = 64u << 10;

// Parses one request straight into an HttpRequest. Body bytes go where the current sink says:
// into a string for a route that reads the body, nowhere when they are thrown away.
class RequestParser final : public http::basic_parser<true> {
 public:
  explicit RequestParser(HttpRequest& req) : req_(req) {
    header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    body_limit(boost::none);  // each sink has its own limit
  }

  void SetSink(std::string* sink, uint64_t limit) {
    sink_ = sink;
    limit_ = limit;
    taken_ = 0;
  }

 private:
  static std::string str(beast::string_view v) { return std::string(v.data(), v.size()); }

  void on_request_impl(http::verb, beast::string_view method, beast::string_view target,
                       int version, boost::system::error_code&) override {
    req_.method = str(method);
    req_.target = str(target);
    req_.versionMajor = version / 10;
    req_.versionMinor = version % 10;
  }
  void on_response_impl(int, beast::string_view, int, boost::system::error_code&) override {}
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     boost::system::error_code& ec) override {
    if (name.size() >= kMaxFieldBytes || value.size() >= kMaxFieldBytes) {
      ec = http::error::header_limit;
      return;
    }
    req_.header.Add(str(name), str(value));
  }
  void on_header_impl(boost::system::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::system::error_code&) override {}
  size_t on_body_impl(beast::string_view body, boost::system::error_code& ec) override {
    return take(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view,
                            boost::system::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                            boost::system::error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(boost::system::error_code&) override {}

  size_t take(beast::string_view body, boost::system::error_code& ec) {
    if (taken_ + body.size() > limit_) {
      ec = http::error::body_limit;
      return 0;
    }
    taken_ += body.size();
    if (sink_ != nullptr) sink_->append(body.data(), body.size());
    return body.size();
  }

  HttpRequest& req_;
  std::string* sink_ = nullptr;
  uint64_t limit_ = 0;
  uint64_t taken_ = 0;
};

}  // namespace quarvel::transport
