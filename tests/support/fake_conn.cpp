#include "support/fake_conn.h"

#include <boost/json.hpp>

#include "util/json.h"

namespace quarvel::testing {

util::Status FakeClientConn::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  return util::Ok();
}

util::Status FakeClientConn::ReadJSON(boost::json::value& target) {
  std::string text;
  {
    std::lock_guard lk(mu_);
    if (in_.empty()) return util::Fail(util::kErrEOF);
    text = std::move(in_.front());
    in_.pop_front();
  }
  auto v = util::json::Parse(text);
  if (!v) return util::Fail(util::Error(v.error().Message(), &gateway::kErrInvalidJSON));
  target = std::move(*v);
  return util::Ok();
}

util::Status FakeClientConn::WriteJSON(std::string_view json) {
  std::lock_guard lk(mu_);
  out_.emplace_back(json);
  return util::Ok();
}

std::vector<std::string> FakeClientConn::Written() const {
  std::lock_guard lk(mu_);
  return out_;
}

bool FakeClientConn::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

}  // namespace quarvel::testing
