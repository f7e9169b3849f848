#pragma once
// The writer a handler answers a request through, the handler's type, and the answers every
// handler gives the same way (error bodies, "404 page not found", redirects).

#include <functional>
#include <memory>
#include <string_view>

#include "transport/http_headers.h"
#include "transport/http_request.h"
#include "util/error.h"

namespace quarvel::transport {

class ClientConn;

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The header sent with the status; changes after WriteHeader have no effect.
  virtual HttpHeaders& Header() = 0;
  // Sends the status; only the first call counts. Write without it sends 200.
  virtual void WriteHeader(int code) = 0;
  // Appends body bytes; false once the client has gone away.
  virtual bool Write(std::string_view data) = 0;
  // Takes the connection over as a WebSocket after a handshake request has been checked.
  // Only the network server can do this.
  virtual util::Result<std::unique_ptr<ClientConn>> UpgradeWebSocket(const HttpRequest& req);
};

using HandlerFunc = std::function<void(ResponseWriter&, HttpRequest&)>;

// A plain-text error answer: the message and a newline, with nosniff.
void HttpError(ResponseWriter& w, std::string_view message, int code);
// "404 page not found".
void NotFound(ResponseWriter& w);
// A redirect to url with a short HTML body for GET and HEAD.
void Redirect(ResponseWriter& w, const HttpRequest& req, std::string_view url, int code);

}  // namespace quarvel::transport
