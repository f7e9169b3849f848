/*
 * Decides which local routes a relayed stream may reach. Comma-separated allowlists are parsed
 * into rules and normalised into a policy; ValidateStream ties a stream type to one fixed route
 * and looks it up in the matching list, and SelectedRouteErrorCode turns a refusal into its code.
 * Rules and queries pass through the same cleaning, so plain equality is enough to match them.
 */
#include "relay/route_policy.h"

#include <fmt/format.h>

#include "util/quote.h"
#include "util/text.h"

namespace quarvel::relay {

// Errors carry a pointer to one of these objects, so a second object with the same text would
// count as a different kind.
const util::ErrorKind ErrSelectedRouteE2EERequired{"e2ee_required"};
const util::ErrorKind ErrSelectedRouteDenied{"download_denied"};
const util::ErrorKind ErrSelectedRouteProtocol{"protocol_error"};

namespace {

// A blank list is replaced by its string here and goes through the same parser as configured text.
// A typo in either would break DefaultSelectedRoutePolicy, which reads the result without checking
// it.
constexpr std::string_view kDefaultHTTPAllowlist = "GET:/healthz,GET:/version,GET:/download";
constexpr std::string_view kDefaultWSAllowlist = "GET:/ws";

RouteRule normalizeRouteRule(const RouteRule& rule) {
  RouteRule out;
  out.Method = util::ToUpper(util::TrimSpace(rule.Method));
  if (!rule.Path.empty()) out.Path = cleanRoutePath(rule.Path);
  return out;
}

std::vector<RouteRule> normalizeRouteRules(const std::vector<RouteRule>& rules) {
  std::vector<RouteRule> out;
  out.reserve(rules.size());
  for (const RouteRule& r : rules) out.push_back(normalizeRouteRule(r));
  return out;
}

util::Result<RouteRule> parseRouteRule(std::string_view part) {
  const auto shapeError = [&] {
    return util::Fail(fmt::format("route {} must use METHOD:/path", util::Quote(part)));
  };
  // The first colon splits the entry, so later ones belong to the path: "POST:/a:b" is POST with
  // "/a:b". Both halves are trimmed, so "GET : /a" is accepted as well.
  size_t colon = part.find(':');
  if (colon == std::string_view::npos) return shapeError();
  std::string method = util::ToUpper(util::TrimSpace(part.substr(0, colon)));
  std::string_view path = util::TrimSpace(part.substr(colon + 1));
  // The leading slash has to be demanded here, because cleanRoutePath would add a missing one and
  // "GET:healthz" would pass.
  if (method.empty() || path.empty() || path.front() != '/') return shapeError();
  if (method != "GET" && method != "POST")
    return util::Fail(
        fmt::format("route {} uses unsupported method {}", util::Quote(part), method));
  return normalizeRouteRule({std::move(method), std::string(path)});
}

util::Result<std::vector<RouteRule>> parseRouteRules(std::string_view raw,
                                                     std::string_view fallback) {
  if (util::TrimSpace(raw).empty()) raw = fallback;
  std::vector<RouteRule> rules;
  // The first bad entry ends the parse with its error, so a caller never gets part of a list.
  for (std::string_view piece : util::Split(raw, ",")) {
    std::string_view part = util::TrimSpace(piece);
    if (part.empty()) continue;
    QUARVEL_TRY_ASSIGN(RouteRule rule, parseRouteRule(part));
    rules.push_back(std::move(rule));
  }
  return rules;
}

// "<code>: detail", recognisable as the route error.
util::Error routeError(const util::ErrorKind& kind, std::string_view detail) {
  return util::Error(fmt::format("{}: {}", kind.text, detail), &kind);
}

// Lets an absent list be searched like an empty one, so a policy that was never built allows
// nothing. The static vector gives the returned reference something lasting to point at; otherwise
// it is valid as long as the policy's own list.
const std::vector<RouteRule>& listOrEmpty(const std::optional<std::vector<RouteRule>>& list) {
  static const std::vector<RouteRule> empty;
  return list ? *list : empty;
}

}  // namespace

std::string cleanRoutePath(std::string_view path) {
  std::string out(util::TrimSpace(path));
  if (out.empty()) return "/";
  if (out.front() != '/') out.insert(out.begin(), '/');
  // Without this return the loop below would strip the root path down to "".
  if (out == "/") return out;
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

bool routeAllowed(const std::vector<RouteRule>& rules, std::string_view method,
                  std::string_view path) {
  // Only the method ignores case; a query for "/Download" does not match a rule for "/download".
  const std::string m = util::ToUpper(util::TrimSpace(method));
  const std::string p = cleanRoutePath(path);
  for (const RouteRule& r : rules)
    if (r.Method == m && r.Path == p) return true;
  return false;
}

bool SelectedRoutePolicy::HTTPRouteAllowed(std::string_view method, std::string_view path) const {
  return routeAllowed(listOrEmpty(HTTPAllowedRoutes), method, path);
}

bool SelectedRoutePolicy::WSRouteAllowed(std::string_view method, std::string_view path) const {
  return routeAllowed(listOrEmpty(WSAllowedRoutes), method, path);
}

// The route looked up is fixed by the stream type, so allowing other routes in a list does not
// open either stream.
util::Status SelectedRoutePolicy::ValidateStream(std::string_view streamType) const {
  const std::string_view trimmed = util::TrimSpace(streamType);
  if (trimmed == "quarvel.ws") {
    if (WSRouteAllowed("GET", "/ws")) return util::Ok();
    return util::Fail(routeError(ErrSelectedRouteProtocol, "selected route denied for quarvel.ws"));
  }
  if (trimmed == "file.download") {
    if (HTTPRouteAllowed("GET", "/download")) return util::Ok();
    return util::Fail(
        routeError(ErrSelectedRouteDenied, "selected route denied for file.download"));
  }
  return util::Fail(
      routeError(ErrSelectedRouteProtocol,
                 fmt::format("unsupported selected route stream type {}", streamType)));
}

SelectedRoutePolicy NewSelectedRoutePolicy(const std::vector<RouteRule>& httpRoutes,
                                           const std::vector<RouteRule>& wsRoutes) {
  return SelectedRoutePolicy{normalizeRouteRules(httpRoutes), normalizeRouteRules(wsRoutes)};
}

SelectedRoutePolicy DefaultSelectedRoutePolicy() {
  auto policy = SelectedRoutePolicyFromAllowlists(kDefaultHTTPAllowlist, kDefaultWSAllowlist);
  return *policy;  // the defaults always parse
}

util::Result<SelectedRoutePolicy> SelectedRoutePolicyFromAllowlists(std::string_view httpAllowlist,
                                                                    std::string_view wsAllowlist) {
  auto httpRoutes = parseRouteRules(httpAllowlist, kDefaultHTTPAllowlist);
  if (!httpRoutes)
    return util::Fail(util::Wrap("http selected route allowlist", httpRoutes.error()));
  auto wsRoutes = parseRouteRules(wsAllowlist, kDefaultWSAllowlist);
  if (!wsRoutes) return util::Fail(util::Wrap("ws selected route allowlist", wsRoutes.error()));
  return NewSelectedRoutePolicy(*httpRoutes, *wsRoutes);
}

std::string SelectedRouteErrorCode(const util::Error& err) {
  if (err.Is(ErrSelectedRouteE2EERequired)) return ErrSelectedRouteE2EERequired.text;
  if (err.Is(ErrSelectedRouteDenied)) return ErrSelectedRouteDenied.text;
  return ErrSelectedRouteProtocol.text;
}

}  // namespace quarvel::relay
