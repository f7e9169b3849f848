#pragma once
// The response writer of a request served on a connection.

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string>

#include "transport/client_conn.h"
#include "transport/connection_body.h"
#include "transport/http_connection.h"
#include "transport/http_text.h"
#include "transport/io_runtime.h"
#include "transport/response_writer.h"
#include "transport/server_shared.h"
#include "transport/websocket_conn.h"
#include "util/text.h"

namespace quarvel::transport {

// Whether an answer with this status carries a body.
inline bool bodyAllowed(int code) {
  return !(code >= 100 && code < 200) && code != 204 && code != 304;
}

class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(HttpConnection& conn, const ServerShared& server, const HttpRequest& req,
             const ConnBody& body, bool keepAlive)
      : conn_(conn),
        server_(server),
        body_(body),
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
    net::write(*conn_.stream, net::buffer(data.data(), data.size()), ec);
    if (ec) {
      failed_ = true;
      return false;
    }
    written_ += static_cast<int64_t>(data.size());
    return true;
  }

  util::Result<std::unique_ptr<ClientConn>> UpgradeWebSocket(const HttpRequest& req) override {
    if (wroteHeader_ || upgraded_) return util::Fail("websocket: response already written");
    {
      std::lock_guard lk(conn_.mu);
      if (conn_.closed) return util::Fail("http: Server closed");
      conn_.httpOpen = false;  // from here the WebSocket's own closer ends the connection
    }
    upgraded_ = true;
    return AcceptWebSocket(server_.io, std::move(*conn_.stream), req,
                           server_.opts.webSocketWriteTimeout, [this] {
                             std::lock_guard lk(conn_.mu);
                             return conn_.closed;
                           });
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
      net::write(*conn_.stream, net::buffer(buffer_), ec);
      if (ec) failed_ = true;
    }
    return keepAlive_ && !failed_;
  }

  bool Upgraded() const { return upgraded_; }

 private:
  void sendHead() {
    // A body too long to throw away ends the connection after this answer.
    if (!body_.Reusable()) keepAlive_ = false;
    std::string head = fmt::format("HTTP/1.{} {} {}\r\n", http10_ ? 0 : 1, code_,
                                   StatusText(code_).empty() ? "status code" : StatusText(code_));
    if (!header_.Has("Date")) {
      header_.Set("Date", FormatHTTPDate(server_.opts.clock->Now()));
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
    net::write(*conn_.stream, net::buffer(head), ec);
    if (ec) failed_ = true;
  }

  HttpConnection& conn_;
  const ServerShared& server_;
  const ConnBody& body_;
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

}  // namespace quarvel::transport
