#pragma once
// The HTTP vocabulary shared by the server, the gateway's /ws entry and the app's routes: a
// parsed request, the response writer a handler answers through, a path router with exact
// routes and a "/" fallback, and the small helpers every handler needs (error bodies,
// redirects, status texts, query and path rules). No network code lives here, so handlers are
// tested with ResponseRecorder.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/context.h"
#include "util/error.h"
#include "util/time.h"
#include "util/url_escape.h"

namespace quarvel::gateway {

class ClientConn;

// Header fields in arrival order; names compare case-insensitively.
class HttpHeaders {
 public:
  // The first value of the field, or "".
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the field with one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& Items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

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

// The reason phrase of a status code ("Not Found"), or "" for an unknown code.
std::string_view StatusText(int code);

// A plain-text error answer: the message and a newline, with nosniff.
void HttpError(ResponseWriter& w, std::string_view message, int code);
// "404 page not found".
void NotFound(ResponseWriter& w);
// A redirect to url with a short HTML body for GET and HEAD.
void Redirect(ResponseWriter& w, const HttpRequest& req, std::string_view url, int code);

// "Mon, 02 Jan 2006 15:04:05 GMT", the form of Date and Last-Modified.
std::string FormatHTTPDate(util::Time t);
// Reads the three date forms HTTP allows (RFC 1123, RFC 850, asctime); the error
// "invalid HTTP date %q" when none fits.
util::Result<util::Time> ParseHTTPDate(std::string_view text);
// The content type of a body judged by its first bytes: HTML, plain UTF-8 text or binary.
std::string DetectContentType(std::string_view data);

// Escapes the five characters HTML gives meaning to (& < > " ').
std::string HTMLEscape(std::string_view s);

// Lexical clean of a slash-separated path ("." and ".." elements, doubled slashes).
std::string CleanPath(std::string_view path);
// The mux form: rooted, cleaned, and keeping a trailing slash.
std::string CleanRequestPath(std::string_view path);
// Percent-decoding; with plusIsSpace "+" becomes a blank. A bad escape is the error
// "invalid URL escape %q" naming it.
util::Result<std::string> Unescape(std::string_view s, bool plusIsSpace);
// Percent-encoding of a URL path (slashes kept).
using util::EscapePath;

// Routes by exact path; "/" takes every path no other route has. A path that is not clean is
// redirected to its clean form first.
class ServeMux {
 public:
  void Handle(std::string path, HandlerFunc fn);
  void ServeHTTP(ResponseWriter& w, HttpRequest& req) const;

 private:
  std::vector<std::pair<std::string, HandlerFunc>> routes_;
  HandlerFunc fallback_;
};

// A ResponseWriter that keeps what was written, for tests.
class ResponseRecorder final : public ResponseWriter {
 public:
  HttpHeaders& Header() override { return header_; }
  void WriteHeader(int code) override;
  bool Write(std::string_view data) override;

  int code = 200;
  bool wroteHeader = false;
  HttpHeaders sent;  // the header as it stood at WriteHeader
  std::string body;

 private:
  HttpHeaders header_;
};

}  // namespace quarvel::gateway
