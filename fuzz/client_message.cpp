// A client message either decodes, or fails with the text the client is told: "invalid json: "
// when it is no object or its envelope does not decode, "unknown action: <action>" for an action
// that is none of ours, "invalid <name> request: " when the record of a known action does not
// decode. A decoded request's record re-encodes to a message that decodes to the same request.
#include <variant>

#include <boost/json/value.hpp>

#include "fuzz_check.h"
#include "protocol/client_message.h"
#include "util/json.h"

namespace {

using namespace quarvel;

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

std::string encodeRecord(const protocol::ClientRequest& req) {
  return std::visit(
      [&](const auto& record) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(record)>, std::monostate>)
          return util::json::Encode(req.Envelope);
        else
          return util::json::Encode(record);
      },
      req.Record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = quarvel::fuzz::Text(data, size);
  auto req = protocol::DecodeClientMessage(text);
  if (!req) {
    const std::string msg = req.error().Message();
    protocol::ClientEvent envelope;
    auto parsed = util::json::Parse(text);
    if (!parsed || !parsed->is_object() || !util::json::FromValue(*parsed, envelope)) {
      if (!startsWith(msg, "invalid json: "))
        quarvel::fuzz::Broken(__FILE__, __LINE__, "no object or a bad envelope is invalid json", msg, text);
      return 0;
    }
    auto action = protocol::FindAction(envelope.Action);
    if (!action) {
      FUZZ_CHECK_EQ(msg, "unknown action: " + envelope.Action);
      return 0;
    }
    std::string want = "invalid " + std::string(protocol::ActionInfoOf(*action).ErrorName) + " request: ";
    if (!startsWith(msg, want)) quarvel::fuzz::Broken(__FILE__, __LINE__, "a bad record names its request", msg, want);
    return 0;
  }
  FUZZ_CHECK(req->Info().Name == req->Envelope.Action);
  FUZZ_CHECK(protocol::FindAction(req->Envelope.Action) == req->Action);

  const std::string encoded = encodeRecord(*req);
  auto again = protocol::DecodeClientMessage(encoded);
  if (!again) quarvel::fuzz::Broken(__FILE__, __LINE__, "re-encoded request decodes", encoded, again.error().Message());
  FUZZ_CHECK(again->Action == req->Action);
  FUZZ_CHECK(again->Envelope == req->Envelope);
  FUZZ_CHECK_EQ(encodeRecord(*again), encoded);
  FUZZ_CHECK(again->Record == req->Record);
  return 0;
}
