#include "transport/client_conn.h"

namespace quarvel::transport {

const util::ErrorKind kErrInvalidJSON{"invalid json"};

BatchWrite ClientConn::WriteJSONBatch(std::vector<std::string> messages) {
  BatchWrite out;
  for (const auto& m : messages) {
    out.status = WriteJSON(m);
    if (!out.status) break;
    ++out.written;
  }
  return out;
}

}  // namespace quarvel::transport
