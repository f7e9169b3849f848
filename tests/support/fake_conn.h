#pragma once
// A scripted client connection: the messages the client sends, and what the server wrote back.

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "gateway/client_conn.h"

namespace quarvel::testing {

class FakeClientConn final : public gateway::ClientConn {
 public:
  // Reads return the messages in order, then the error EOF.
  explicit FakeClientConn(std::deque<std::string> in = {}) : in_(std::move(in)) {}

  util::Status Close() override;
  std::string Origin() const override { return ""; }
  std::string RemoteAddr() const override { return "127.0.0.1:1"; }
  util::Status ReadJSON(boost::json::value& target) override;
  util::Status WriteJSON(std::string_view json) override;

  // What the server wrote, in order.
  std::vector<std::string> Written() const;
  bool Closed() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::string> in_;
  std::vector<std::string> out_;
  bool closed_ = false;
};

}  // namespace quarvel::testing
