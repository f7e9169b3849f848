#pragma once
// One outgoing HTTP GET through libcurl, for the model list of an Anthropic-compatible API.
//
// Redirects are followed (at most 10, http and https only), but headers that carry credentials
// (Authorization) go only to the host and port first asked: libcurl drops them when a redirect
// leads elsewhere. Requests to loopback addresses never go through a proxy. Nothing here logs,
// so a bearer token never reaches a log line.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "util/context.h"
#include "util/error.h"

namespace quarvel::session {

struct HttpResponse {
  long Status = 0;
  std::string Body;
};

struct HttpGetRequest {
  std::string URL;
  std::vector<std::pair<std::string, std::string>> Headers;
  // The whole exchange, redirects included, must end within this.
  std::chrono::milliseconds Timeout{10000};
  // A body longer than this fails the request.
  size_t MaxBody = 32 << 20;
};

// The response of any status; fails when the request cannot be built or sent, times out, or the
// context (null: none) ends first.
util::Result<HttpResponse> HttpGet(util::ContextPtr ctx, const HttpGetRequest& req);

}  // namespace quarvel::session
