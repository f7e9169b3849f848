#pragma once
// Which local routes relayed HTTP and WebSocket streams may reach.

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace quarvel::relay {

struct SelectedRoute {
  std::string Method;  // "GET" or "POST"
  std::string Path;    // begins with "/"
  bool operator==(const SelectedRoute&) const = default;
};

struct SelectedRoutePolicy {
  std::vector<SelectedRoute> HTTPRoutes;
  std::vector<SelectedRoute> WebSocketRoutes;
};

// Each list is comma-separated METHOD:/path entries (blank entries skipped, the method in any
// case); a blank list stands for the defaults "GET:/healthz,GET:/version,GET:/download" and
// "GET:/ws".
util::Result<SelectedRoutePolicy> SelectedRoutePolicyFromAllowlists(std::string_view httpAllowlist,
                                                                    std::string_view wsAllowlist);

}  // namespace quarvel::relay
