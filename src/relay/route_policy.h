#pragma once
// Which local routes relayed, end-to-end encrypted streams may reach.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace quarvel::relay {

struct RouteRule {
  std::string Method;  // "GET" or "POST", upper case
  std::string Path;    // cleaned: a leading "/", no trailing "/"
  bool operator==(const RouteRule&) const = default;
};

// The route errors, compared by identity; each one's text is its code.
extern const util::ErrorKind ErrSelectedRouteE2EERequired;  // "e2ee_required"
extern const util::ErrorKind ErrSelectedRouteDenied;        // "download_denied"
extern const util::ErrorKind ErrSelectedRouteProtocol;      // "protocol_error"

// Immutable once built and passed by value. An absent list (never built) differs from a built
// empty one, which allows nothing.
struct SelectedRoutePolicy {
  std::optional<std::vector<RouteRule>> HTTPAllowedRoutes;  // the "file.download" stream
  std::optional<std::vector<RouteRule>> WSAllowedRoutes;    // the application stream

  // True when neither list was built.
  bool IsZero() const { return !HTTPAllowedRoutes && !WSAllowedRoutes; }
  // "quarvel.ws" needs GET /ws in the WebSocket list, "file.download" GET /download in the HTTP
  // list; the type is trimmed first. Errors wrap one of the route errors.
  util::Status ValidateStream(std::string_view streamType) const;
  bool HTTPRouteAllowed(std::string_view method, std::string_view path) const;
  bool WSRouteAllowed(std::string_view method, std::string_view path) const;

  bool operator==(const SelectedRoutePolicy&) const = default;
};

// Trims, prefixes "/" and drops trailing "/" characters ("/" stays "/", "//" becomes ""). Not a
// general path clean: "." and ".." segments and inner slashes are left as they are.
std::string cleanRoutePath(std::string_view path);
// True when some rule has exactly the upper-cased trimmed method and the cleaned path.
bool routeAllowed(const std::vector<RouteRule>& rules, std::string_view method,
                  std::string_view path);

// A policy whose two lists are normalised copies (methods trimmed and upper-cased, paths cleaned).
SelectedRoutePolicy NewSelectedRoutePolicy(const std::vector<RouteRule>& httpRoutes,
                                           const std::vector<RouteRule>& wsRoutes);
// The policy of "GET:/healthz,GET:/version,GET:/download" and "GET:/ws".
SelectedRoutePolicy DefaultSelectedRoutePolicy();

// Each list is comma-separated METHOD:/path entries (empty entries skipped, the method in any
// case, GET or POST); a blank list stands for its default. A list of only commas is not blank and
// allows nothing.
util::Result<SelectedRoutePolicy> SelectedRoutePolicyFromAllowlists(std::string_view httpAllowlist,
                                                                    std::string_view wsAllowlist);

// "e2ee_required", "download_denied" or "protocol_error" (also for any other error), by identity
// through any wrapping.
std::string SelectedRouteErrorCode(const util::Error& err);

}  // namespace quarvel::relay
