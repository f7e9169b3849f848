#pragma once
// One client connection as the gateway serves it: the WebSocket connection of this area, and the
// relay connection beside it. ReadJSON is called only by the connection's reader, WriteJSON and
// WriteJSONBatch only by its writer; all block.

#include <boost/json/fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace quarvel::transport {

// A message that arrived whole but is not JSON text, or not a JSON object.
extern const util::ErrorKind kErrInvalidJSON;

// How a batch of writes went: the messages written, and the error of the first that failed.
struct BatchWrite {
  size_t written = 0;
  util::Status status;
};

class ClientConn {
 public:
  virtual ~ClientConn() = default;
  // Ends the connection at once; blocked reads and writes return with an error.
  virtual util::Status Close() = 0;
  virtual std::string Origin() const = 0;
  // The next complete message parsed as JSON into target. A message that does not parse gives
  // an error of kind kErrInvalidJSON. The connection's reader ends the connection on any error.
  virtual util::Status ReadJSON(boost::json::value& target) = 0;
  virtual std::string RemoteAddr() const = 0;
  // Writes one message holding the JSON text.
  virtual util::Status WriteJSON(std::string_view json) = 0;
  // Writes several messages in order, each as WriteJSON writes one, and stops at the first that
  // fails. A connection that can hand them to the network together overrides this; the default
  // writes them one by one.
  virtual BatchWrite WriteJSONBatch(std::vector<std::string> messages);
};

}  // namespace quarvel::transport
