#pragma once
// A parsed HTTP request as a handler sees it, and the reader of its body.

#include <string>
#include <string_view>

#include "transport/http_headers.h"
#include "util/context.h"
#include "util/error.h"

namespace quarvel::transport {

// The body of a request as it arrives. Only a route that uses a body reads it; the server
// throws away what a route left unread without keeping it.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // The whole body; the error "http: request body too large" once it passes maxBytes.
  virtual util::Result<std::string> ReadAll(size_t maxBytes) = 0;
};

struct HttpRequest {
  std::string method;    // "GET", as sent
  std::string target;    // the request target as sent
  std::string path;      // the decoded path of the target
  std::string rawQuery;  // the query text after "?", still encoded
  int versionMajor = 1;
  int versionMinor = 1;
  HttpHeaders header;
  RequestBody* body = nullptr;  // the server's reader for this request; none in tests
  std::string remoteAddr;       // "ip:port" of the peer
  util::ContextPtr ctx;         // ends when the connection does

  // The first value of a query parameter, decoded ("+" is a blank), or "".
  std::string QueryGet(std::string_view key) const;
  // The body ("" without a reader), refused once it passes maxBytes.
  util::Result<std::string> ReadBody(size_t maxBytes) const;
};

// Fills path and rawQuery from a request target ("/a%20b?x=1" or an absolute URL); req is left
// as it was when the target is not a usable request target ("invalid request target %q", or
// the escape error of the path).
util::Status ParseRequestTarget(std::string_view target, HttpRequest& req);

}  // namespace quarvel::transport
