// One line of the Codex app-server link: a line that decodes encodes to a line that decodes to
// the same message, and encoding that gives the same line again; a line that fails gets a text.
#include <cmath>

#include <boost/json.hpp>

#include "engine/codex_rpc.h"
#include "fuzz_check.h"
#include "util/text.h"

namespace {

using namespace quarvel;

// JSON values equal as the link carries them: a number by its value whatever its kind (a whole
// fraction is written as an integer), a number too large for a double as the null it is written
// as, objects whatever their key order.
bool sameJSON(const boost::json::value& a, const boost::json::value& b) {
  auto number = [](const boost::json::value& v, double* out) {
    if (v.is_int64()) *out = static_cast<double>(v.get_int64());
    else if (v.is_uint64()) *out = static_cast<double>(v.get_uint64());
    else if (v.is_double()) *out = v.get_double();
    else return false;
    return true;
  };
  auto nullish = [](const boost::json::value& v) {
    return v.is_null() || (v.is_double() && !std::isfinite(v.get_double()));
  };
  if (nullish(a) || nullish(b)) return nullish(a) && nullish(b);
  double x = 0, y = 0;
  if (number(a, &x) || number(b, &y)) return number(a, &x) && number(b, &y) && x == y;
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto &p = a.get_array(), &q = b.get_array();
    if (p.size() != q.size()) return false;
    for (size_t i = 0; i < p.size(); ++i)
      if (!sameJSON(p[i], q[i])) return false;
    return true;
  }
  if (a.is_object()) {
    const auto &p = a.get_object(), &q = b.get_object();
    if (p.size() != q.size()) return false;
    for (const auto& m : p) {
      auto it = q.find(m.key());
      if (it == q.end() || !sameJSON(m.value(), it->value())) return false;
    }
    return true;
  }
  return a == b;
}

bool sameMessage(const engine::codexRPCMessage& a, const engine::codexRPCMessage& b) {
  // An absent part and a null one are the same message.
  auto sameValue = [](const std::optional<boost::json::value>& x,
                      const std::optional<boost::json::value>& y) {
    bool xNull = !x || x->is_null(), yNull = !y || y->is_null();
    return (xNull && yNull) || (!xNull && !yNull && sameJSON(*x, *y));
  };
  auto sameError = [](const std::optional<engine::codexRPCError>& x,
                      const std::optional<engine::codexRPCError>& y) {
    if (x.has_value() != y.has_value()) return false;
    return !x || (x->code == y->code && x->message == y->message && x->data == y->data);
  };
  return a.jsonrpc == b.jsonrpc && a.id == b.id && a.method == b.method && sameValue(a.params, b.params) &&
         sameValue(a.result, b.result) && sameError(a.error, b.error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line = quarvel::fuzz::Text(data, size);
  auto msg = engine::decodeCodexRPCMessage(line);
  if (!msg) {
    FUZZ_CHECK(!msg.error().Message().empty());
    return 0;
  }
  const std::string encoded = engine::encodeCodexRPCMessage(*msg);
  FUZZ_CHECK(encoded.find('\n') == std::string::npos);
  auto again = engine::decodeCodexRPCMessage(encoded);
  if (!again) quarvel::fuzz::Broken(__FILE__, __LINE__, "encoded message decodes", encoded, again.error().Message());
  FUZZ_CHECK_EQ(engine::encodeCodexRPCMessage(*again), encoded);
  // Texts that are not UTF-8 are written with U+FFFD, so such a line settles after one round.
  if (util::IsValidUTF8(line)) {
    if (!sameMessage(*msg, *again))
      quarvel::fuzz::Broken(__FILE__, __LINE__, "encoded message is the same message", line, encoded);
  } else {
    auto third = engine::decodeCodexRPCMessage(engine::encodeCodexRPCMessage(*again));
    FUZZ_CHECK(third.has_value());
    if (!sameMessage(*again, *third))
      quarvel::fuzz::Broken(__FILE__, __LINE__, "a re-encoded message is the same message", encoded, line);
  }
  return 0;
}
