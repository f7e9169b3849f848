#include "engine/claude_control.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace quarvel::engine {

util::Result<boost::json::object> buildClaudePermissionControlResponseBody(
    std::string_view behavior, std::string_view rawInput) {
  boost::json::object body;
  if (behavior == "deny") {
    body["behavior"] = "deny";
    body["message"] = "Permission denied by user";
    return body;
  }
  if (behavior != "allow") return util::Fail("unknown permission behavior");
  boost::json::object input;
  if (!rawInput.empty()) {
    boost::system::error_code ec;
    boost::json::parse_options opts;
    opts.allow_invalid_utf8 = true;
    opts.max_depth = 10000;
    boost::json::value v = boost::json::parse(rawInput, ec, {}, opts);
    if (ec) {
      return util::Fail(util::Wrap("decode permission tool input", util::Error(ec.message())));
    }
    if (!v.is_object()) {
      if (!v.is_null()) {
        return util::Fail(util::Wrap("decode permission tool input",
                                     util::Error("tool input is not a JSON object")));
      }
    } else {
      input = std::move(v.as_object());
    }
  }
  body["behavior"] = "allow";
  body["updatedInput"] = std::move(input);
  return body;
}

}  // namespace quarvel::engine
