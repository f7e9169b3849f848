#pragma once
// The HTTP session of one connection: its requests served one after another.

#include "transport/http_connection.h"
#include "transport/server_shared.h"

namespace quarvel::transport {

// Serves the requests of one connection, one after another, until it ends or becomes a
// WebSocket (whose life the handler then runs on this thread).
void ServeConnection(HttpConnection& conn, const ServerShared& server);

}  // namespace quarvel::transport
