#pragma once
// JSON-RPC framing of the Codex app-server link: one compact JSON object per line in each
// direction. Requests and responses are told apart by `method` (a response has none); ids are
// kept as the JSON text they arrived in, so an id of the app-server is echoed as the same value
// and a response matches a waiting call only when its id is written exactly as that call's.

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/json.h"

namespace quarvel::engine {

struct codexRPCError {
  int64_t code = 0;
  std::string message;
  std::string data;  // raw JSON text, empty when absent
};

struct codexRPCMessage {
  std::string jsonrpc;
  std::string id;  // raw JSON text; empty when absent
  std::string method;
  std::optional<boost::json::value> params;
  std::optional<boost::json::value> result;
  std::optional<codexRPCError> error;
};

// One line of the link; any `jsonrpc` value is accepted. A line that is not a JSON object, or
// whose keys have the wrong JSON types, fails with a stable text.
util::Result<codexRPCMessage> decodeCodexRPCMessage(std::string_view line);
// Compact JSON in the key order jsonrpc, id, method, params, result, error; empty parts left
// out; object keys inside params and result in ascending order. No line feed.
std::string encodeCodexRPCMessage(const codexRPCMessage& message);
// A JSON value written compactly with the keys of every object in ascending order.
void writeSortedJSON(util::json::Writer& w, const boost::json::value& v);
std::string sortedJSON(const boost::json::value& v);

// Identity of an error answer of the app-server. Its text is "<method>: <trimmed message>".
extern const util::ErrorKind kErrCodexRPCMethod;
util::Error codexRPCMethodError(std::string_view method, int64_t code, std::string_view message);
// The method and message of the error answer inside err, when there is one.
struct codexRPCMethodErrorInfo {
  std::string method;
  std::string message;
};
std::optional<codexRPCMethodErrorInfo> findCodexRPCMethodError(const util::Error& err);
// The call failed because the app-server does not know the method: the error answer names it
// ("unknown variant `<method>`"), or says "method not found" or "unknown method".
bool isCodexUnsupportedMethodError(const util::Error& err, std::string_view method);

}  // namespace quarvel::engine
