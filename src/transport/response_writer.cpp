/*
 * Builds the common error and redirect answers on the ResponseWriter interface, in the order
 * headers, status, body, because header changes after WriteHeader have no effect.
 */
#include "transport/response_writer.h"

#include <fmt/format.h>

#include "transport/client_conn.h"
#include "transport/http_text.h"

namespace quarvel::transport {

util::Result<std::unique_ptr<ClientConn>> ResponseWriter::UpgradeWebSocket(const HttpRequest&) {
  return util::Fail("websocket: response does not implement http.Hijacker");
}

void HttpError(ResponseWriter& w, std::string_view message, int code) {
  auto& h = w.Header();
  // A length set earlier for the intended body would not fit the error text.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(message);
  body.push_back('\n');
  w.Write(body);
}

void NotFound(ResponseWriter& w) {
  HttpError(w, "404 page not found", 404);
}

void Redirect(ResponseWriter& w, const HttpRequest& req, std::string_view url, int code) {
  auto& h = w.Header();
  // Read before any change: a caller that chose its own type gets neither the HTML type nor the
  // HTML body.
  bool hadType = h.Has("Content-Type");
  h.Set("Location", url);
  if (!hadType && (req.method == "GET" || req.method == "HEAD")) {
    h.Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(code);
  if (!hadType && req.method == "GET") {
    w.Write(fmt::format("<a href=\"{}\">{}</a>.\n\n", HTMLEscape(url), StatusText(code)));
  }
}

}  // namespace quarvel::transport
