#pragma once
// The body of Claude Code's answer to a permission request.

#include <boost/json/object.hpp>
#include <string_view>

#include "util/error.h"

namespace quarvel::engine {

// "deny": {"behavior":"deny","message":"Permission denied by user"}; "allow":
// {"behavior":"allow","updatedInput":<rawInput as a JSON object, {} when empty>}. Numbers of the
// tool input keep their exact values.
util::Result<boost::json::object> buildClaudePermissionControlResponseBody(
    std::string_view behavior, std::string_view rawInput);

}  // namespace quarvel::engine
