/*
 * Turns parsed JSON values into compact text and back, with null stored as empty text.
 */
#include "util/json_raw.h"

#include <boost/json.hpp>

namespace quarvel::util::json {

RawValue RawValue::Of(const boost::json::value& v) {
  RawValue r;
  if (v.is_null()) return r;
  Writer w(r.Text);
  w.Value(v);
  return r;
}

Result<RawValue> RawValue::FromText(std::string_view text) {
  auto v = Parse(text);
  if (!v) return std::unexpected(v.error());
  // Writing the parsed value again drops blanks: "[1, 2]" is kept as "[1,2]".
  return Of(*v);
}

Result<boost::json::value> RawValue::Value() const {
  // Empty text is not valid JSON, so it must not reach Parse.
  if (Empty()) return boost::json::value(nullptr);
  return Parse(Text);
}

}  // namespace quarvel::util::json
