#pragma once
// Outgoing HTTP through libcurl: the one place that sets up a transfer (protocols, time limits,
// proxies, body caps, cancellation by a context). Callers: the model list of an
// Anthropic-compatible API, the speech service and the Apple push client.
//
//   util::HttpClientRequest req;
//   req.Method = "POST";
//   req.URL = base + "/synthesize";
//   req.Body = json;
//   auto resp = util::HttpDo(ctx, req);
//
// A transfer ends as soon as the context ends (on any clock), when Timeout passes, or when the
// body passes MaxBody. Requests to loopback addresses never go through a proxy. Nothing here
// logs, so header values (bearer tokens, provider tokens) never reach a log line.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/context.h"
#include "util/error.h"

namespace quarvel::util {

// The transfer's own time limit passed (the error offers the time-out test this way).
extern const ErrorKind kErrHTTPTimeout;  // "timeout exceeded"

enum class HttpVersion {
  kDefault,              // HTTP/1.1, or HTTP/2 where TLS negotiates it
  kHTTP2,                // HTTP/2 over TLS (falls back to HTTP/1.1 on plain http)
  kHTTP2PriorKnowledge,  // HTTP/2 without upgrade, also on plain http (h2c)
};

struct HttpClientRequest {
  std::string Method = "GET";
  std::string URL;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::optional<std::string> Body;
  // The whole exchange must end within this.
  std::chrono::milliseconds Timeout{30000};
  // A body longer than this fails the request.
  size_t MaxBody = 32 << 20;
  // When not zero: an answer with a status outside 200..299 keeps at most this many bytes of its
  // body and ends the transfer there without failing.
  size_t ErrorBodyLimit = 0;
  // Redirects (at most 10, http and https only); headers that carry credentials go only to the
  // host first asked.
  bool FollowRedirects = false;
  HttpVersion Version = HttpVersion::kDefault;
  // Offer every content encoding libcurl can undo, and undo it.
  bool Decompress = false;
  // A PKCS#12 client certificate and its password (TLS client authentication).
  std::string ClientCertP12Path;
  std::string ClientCertPassword;
};

struct HttpClientResponse {
  long Status = 0;
  // "500 Internal Server Error": the code and the reason phrase as sent, or the standard phrase
  // when the server sent none (HTTP/2 sends none).
  std::string StatusLine;
  // Header fields of the final answer in arrival order, names as sent.
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  // The first value of a header field (name compared without case), or "".
  std::string Header(std::string_view name) const;
};

// A connection kept between transfers (keep-alive, HTTP/2), for one caller at a time.
class HttpClientHandle {
 public:
  HttpClientHandle();
  ~HttpClientHandle();
  HttpClientHandle(const HttpClientHandle&) = delete;
  HttpClientHandle& operator=(const HttpClientHandle&) = delete;

  // The answer of any status; fails when the request cannot be built or sent, times out, the
  // body is too large, or the context (null: none) ends first. Errors read
  // "<Method> <URL>: <cause>" with the method in Go's form ("Get", "Post").
  Result<HttpClientResponse> Do(const ContextPtr& ctx, const HttpClientRequest& req);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Handles that callers on many threads share: each transfer takes an idle handle (or a new one)
// and gives it back, so connections are reused and never used by two transfers at once.
class HttpClientPool {
 public:
  explicit HttpClientPool(size_t keepIdle = 4) : keepIdle_(keepIdle) {}
  Result<HttpClientResponse> Do(const ContextPtr& ctx, const HttpClientRequest& req);

 private:
  const size_t keepIdle_;
  std::mutex mu_;  // guards idle_
  std::vector<std::unique_ptr<HttpClientHandle>> idle_;
};

// One transfer on a handle of its own.
Result<HttpClientResponse> HttpDo(const ContextPtr& ctx, const HttpClientRequest& req);

}  // namespace quarvel::util
