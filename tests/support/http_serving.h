#pragma once
// What tests of the HTTP server need: a server serving on its own thread.

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "transport/http_server.h"

namespace quarvel::testing {

// A server serving on its own thread until the end of the scope.
class Serving {
 public:
  explicit Serving(transport::HandlerFunc h, transport::HttpServerOptions o = {})
      : server(std::make_unique<transport::HttpServer>(std::move(h), std::move(o))) {
    EXPECT_TRUE(server->Listen("127.0.0.1:0"));
    port = server->Port();
    thread = std::thread([this] { (void)server->Serve(); });
  }
  ~Serving() { Stop(); }
  // Closes and destroys the server.
  void Stop() {
    if (!server) return;
    server->Close();
    thread.join();
    server.reset();
  }
  std::unique_ptr<transport::HttpServer> server;
  int port = 0;
  std::thread thread;
};

}  // namespace quarvel::testing
