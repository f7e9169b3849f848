#pragma once
// Rules for the relay service URL.

#include <string>
#include <string_view>

#include "util/error.h"

namespace quarvel::config {

// A relay URL is ws:// or wss:// with a host, no user information, no path beyond "/", and no
// query or fragment; ws:// (unencrypted) is allowed only for loopback or LAN hosts. Error texts
// quote the raw text as given.
util::Status ValidateRelayURL(std::string_view raw);

// The ws:// host rule on a host name without port or brackets: "localhost", or an IP address
// that is loopback, private or link-local unicast (or whose text form begins with "fc"/"fd").
// Host names other than localhost are refused. Shared with the relay client's own check.
bool IsInsecureRelayHostAllowed(std::string_view host);

// The URL text with any user information ("user:password@") removed from its authority, so it
// can be logged. Works on text that does not parse as a URL too.
std::string StripURLUserInfo(std::string_view url);

}  // namespace quarvel::config
