#pragma once
// The one interface the gateway serves every client through: the WebSocket connection of the
// transport area and the relay connection both implement it.

#include "transport/client_conn.h"

namespace quarvel::gateway {

using transport::BatchWrite;
using transport::ClientConn;
using transport::kErrInvalidJSON;

}  // namespace quarvel::gateway
