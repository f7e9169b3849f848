#pragma once
// What the server shares with the code serving its connections.

#include <memory>

#include "transport/http_server_options.h"
#include "transport/io_runtime.h"
#include "transport/response_writer.h"

namespace quarvel::transport {

struct ServerShared {
  HandlerFunc handler;
  HttpServerOptions opts;
  std::shared_ptr<IoRuntime> io;
};

}  // namespace quarvel::transport
