// One line of the Codex app-server link: a line that decodes encodes to a line that decodes to
// the same message, and encoding that gives the same line again; a line that fails gets a text.
#include "engine/codex_rpc.h"
#include "fuzz_check.h"

namespace {

using namespace quarvel;

bool sameMessage(const engine::codexRPCMessage& a, const engine::codexRPCMessage& b) {
  // An absent part and a null one are the same message.
  auto sameValue = [](const std::optional<boost::json::value>& x,
                      const std::optional<boost::json::value>& y) {
    bool xNull = !x || x->is_null(), yNull = !y || y->is_null();
    return (xNull && yNull) || (!xNull && !yNull && *x == *y);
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
  if (!sameMessage(*msg, *again))
    quarvel::fuzz::Broken(__FILE__, __LINE__, "encoded message is the same message", line, encoded);
  return 0;
}
