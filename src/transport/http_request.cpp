/*
 * Splits a request target into a decoded path and a raw query, and looks up query parameters on
 * demand. The query stays encoded until its pairs are split, so an escaped & or = inside a value
 * does not act as a separator.
 */
#include "transport/http_request.h"

#include "transport/http_text.h"
#include "util/quote.h"

namespace quarvel::transport {

util::Status ParseRequestTarget(std::string_view target, HttpRequest& req) {
  std::string_view rest = target;
  auto invalid = [&] { return util::Fail("invalid request target " + util::Quote(target)); };
  if (rest.empty()) return invalid();
  if (rest == "*") {
    req.path.assign(1, '*');
    req.rawQuery.clear();
    return util::Ok();
  }
  if (rest[0] != '/') {
    // Absolute form: scheme "://" authority, then the path.
    size_t scheme = rest.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return invalid();
    rest.remove_prefix(scheme + 3);
    size_t slash = rest.find_first_of("/?");
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  std::string_view rawPath = rest;
  std::string_view query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    rawPath = rest.substr(0, q);
    query = rest.substr(q + 1);
  }
  // A bad escape returns here, before either field of req is assigned.
  QUARVEL_TRY_ASSIGN(std::string decoded, Unescape(rawPath, false));
  req.path = std::move(decoded);
  req.rawQuery = std::string(query);
  return util::Ok();
}

util::Result<std::string> HttpRequest::ReadBody(size_t maxBytes) const {
  if (body == nullptr) return std::string();
  return body->ReadAll(maxBytes);
}

std::string HttpRequest::QueryGet(std::string_view key) const {
  std::string_view q = rawQuery;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // A skipped pair does not end the search: in "a=1;2&a=3" the key a gives "3".
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto k = Unescape(pair.substr(0, eq), true);
    if (!k) continue;
    auto v =
        Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!v) continue;
    if (*k == key) return std::move(*v);
  }
  return "";
}

}  // namespace quarvel::transport
