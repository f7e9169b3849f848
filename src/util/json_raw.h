#pragma once
// Any JSON value held as compact JSON text, for record fields that carry "any JSON value"
// without putting Boost.JSON into the record's header. Empty text means no value: the field is
// then written as null, or left out when it is marked kOmitEmpty.

#include <string>
#include <string_view>

#include "util/json.h"

namespace quarvel::util::json {

struct RawValue {
  // One complete JSON value in compact form, or empty.
  std::string Text;

  // The compact text of a parsed value (strings sanitised as the writer does).
  static RawValue Of(const boost::json::value& v);
  // The encoding of a record or any value with Traits.
  template <class T>
  static RawValue Encoding(const T& v) {
    return RawValue{Encode(v)};
  }
  // Checks that text is one JSON value and keeps its compact form.
  static Result<RawValue> FromText(std::string_view text);

  bool Empty() const { return Text.empty() || Text == "null"; }
  // The value parsed again.
  Result<boost::json::value> Value() const;

  bool operator==(const RawValue&) const = default;
};

template <>
struct Traits<RawValue> {
  static void Write(Writer& w, const RawValue& v, unsigned) {
    if (v.Empty())
      w.Null();
    else
      w.Raw(v.Text);
  }
  static bool Empty(const RawValue& v) { return v.Empty(); }
  static bool Read(const boost::json::value& v, RawValue& out, unsigned, DecodeCtx&) {
    out = RawValue::Of(v);
    return true;
  }
  static void ReadNull(RawValue& v) { v.Text.clear(); }
};

}  // namespace quarvel::util::json
