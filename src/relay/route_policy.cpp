#include "relay/route_policy.h"

#include <fmt/format.h>

#include "util/quote.h"
#include "util/text.h"

namespace quarvel::relay {

namespace {

constexpr std::string_view kDefaultHTTPAllowlist = "GET:/healthz,GET:/version,GET:/download";
constexpr std::string_view kDefaultWSAllowlist = "GET:/ws";

util::Result<std::vector<SelectedRoute>> parseAllowlist(std::string_view raw,
                                                        std::string_view fallback) {
  if (util::TrimSpace(raw).empty()) raw = fallback;
  std::vector<SelectedRoute> routes;
  for (std::string_view part : util::Split(raw, ",")) {
    std::string_view entry = util::TrimSpace(part);
    if (entry.empty()) continue;
    size_t colon = entry.find(':');
    std::string_view method =
        colon == std::string_view::npos ? entry : util::TrimSpace(entry.substr(0, colon));
    std::string_view path = colon == std::string_view::npos
                                ? std::string_view()
                                : util::TrimSpace(entry.substr(colon + 1));
    if (colon == std::string_view::npos || method.empty() || !util::HasPrefix(path, "/")) {
      return util::Fail(fmt::format("route {} must use METHOD:/path", util::Quote(entry)));
    }
    std::string upper = util::ToUpper(method);
    if (upper != "GET" && upper != "POST") {
      return util::Fail(
          fmt::format("route {} uses unsupported method {}", util::Quote(entry), upper));
    }
    routes.push_back({std::move(upper), std::string(path)});
  }
  return routes;
}

}  // namespace

util::Result<SelectedRoutePolicy> SelectedRoutePolicyFromAllowlists(std::string_view httpAllowlist,
                                                                    std::string_view wsAllowlist) {
  SelectedRoutePolicy policy;
  auto httpRoutes = parseAllowlist(httpAllowlist, kDefaultHTTPAllowlist);
  if (!httpRoutes)
    return util::Fail(util::Wrap("http selected route allowlist", httpRoutes.error()));
  auto wsRoutes = parseAllowlist(wsAllowlist, kDefaultWSAllowlist);
  if (!wsRoutes) return util::Fail(util::Wrap("ws selected route allowlist", wsRoutes.error()));
  policy.HTTPRoutes = std::move(*httpRoutes);
  policy.WebSocketRoutes = std::move(*wsRoutes);
  return policy;
}

}  // namespace quarvel::relay
