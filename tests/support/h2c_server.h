#pragma once
// An HTTP/2 server without TLS (h2c, prior knowledge) on loopback, built on libnghttp2, that
// stands in for the Apple push service: it records every request (path, headers, the bearer
// token, the body) and answers each with a scripted status and body.
//
//   H2cServer apns;
//   apns.Script([](const H2cRequest&) { return H2cAnswer{400, R"({"reason":"BadTopic"})"}; });
//   ... point the client at apns.URL() ...
//   auto got = apns.WaitForRequests(1);

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quarvel::testing {

struct H2cRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // lower-case names, pseudo-headers left out
  std::string body;
  // The "authorization" header's value after "bearer ", or "".
  std::string BearerToken() const;
};

struct H2cAnswer {
  int status = 200;
  std::string body;
};

class H2cServer {
 public:
  H2cServer();
  ~H2cServer();
  H2cServer(const H2cServer&) = delete;
  H2cServer& operator=(const H2cServer&) = delete;

  int Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // How every following request is answered (200 with an empty body until set). It runs on the
  // connection's thread and may wait.
  void Script(std::function<H2cAnswer(const H2cRequest&)> fn);
  std::vector<H2cRequest> Requests() const;
  // Waits until at least n requests came; the requests so far.
  std::vector<H2cRequest> WaitForRequests(
      size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace quarvel::testing
