#pragma once
// What tests of the HTTP server need: a server serving on its own thread, and the log it writes.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "logx/logx.h"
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

// Log entries collected for one test.
class CapturedLog {
 public:
  CapturedLog() {
    logx::SetOutput([this](std::string_view e) {
      {
        std::lock_guard lk(mu_);
        text_.append(e);
      }
      cv_.notify_all();
    });
  }
  ~CapturedLog() { logx::SetOutput(nullptr); }
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }
  // Waits until the log holds the text; false after the timeout.
  bool WaitFor(std::string_view text, std::chrono::seconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return text_.find(text) != std::string::npos; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

}  // namespace quarvel::testing
