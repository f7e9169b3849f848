/*
 * Maps the request onto util::HttpDo with redirects and decompression on. A failed exchange
 * returns its error early; any status, even 500, is a response.
 */
#include "session/http_get.h"

#include "util/http_client.h"

namespace quarvel::session {

util::Result<HttpResponse> HttpGet(util::ContextPtr ctx, const HttpGetRequest& req) {
  util::HttpClientRequest r;
  r.Method = "GET";
  r.URL = req.URL;
  r.Headers = req.Headers;
  r.Timeout = req.Timeout;
  r.MaxBody = req.MaxBody;
  r.FollowRedirects = true;
  r.Decompress = true;
  QUARVEL_TRY_ASSIGN(auto resp, util::HttpDo(ctx, r));
  return HttpResponse{resp.Status, std::move(resp.Body)};
}

}  // namespace quarvel::session
