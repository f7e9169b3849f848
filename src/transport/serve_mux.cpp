/*
 * Redirects unclean paths, then picks a handler by exact path, trying routes in the order they
 * were added, so the first of two equal paths wins.
 */
#include "transport/serve_mux.h"

#include "transport/http_text.h"

namespace quarvel::transport {

void ServeMux::Handle(std::string path, HandlerFunc fn) {
  if (path == "/") {
    fallback_ = std::move(fn);
    return;
  }
  routes_.emplace_back(std::move(path), std::move(fn));
}

void ServeMux::ServeHTTP(ResponseWriter& w, HttpRequest& req) const {
  if (req.method != "CONNECT" && req.path != "*") {
    std::string clean = CleanRequestPath(req.path);
    if (clean != req.path) {
      std::string url = EscapePath(clean);
      // The redirect keeps the query, so no parameters are lost.
      if (!req.rawQuery.empty()) url += "?" + req.rawQuery;
      Redirect(w, req, url, 301);
      return;
    }
  }
  for (const auto& [path, fn] : routes_) {
    if (path == req.path) {
      fn(w, req);
      return;
    }
  }
  // "*" names no path, so the fallback does not take it; it gets the 400 below.
  if (fallback_ && req.path != "*") {
    fallback_(w, req);
    return;
  }
  if (req.path == "*") {
    w.Header().Set("Connection", "close");
    HttpError(w, "Bad Request", 400);
    return;
  }
  NotFound(w);
}

}  // namespace quarvel::transport
