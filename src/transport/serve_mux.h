#pragma once
// The path router of the server's routes.

#include <string>
#include <utility>
#include <vector>

#include "transport/response_writer.h"

namespace quarvel::transport {

// Routes by exact path; "/" takes every path no other route has. A path that is not clean is
// redirected to its clean form first.
class ServeMux {
 public:
  void Handle(std::string path, HandlerFunc fn);
  void ServeHTTP(ResponseWriter& w, HttpRequest& req) const;

 private:
  std::vector<std::pair<std::string, HandlerFunc>> routes_;
  HandlerFunc fallback_;
};

}  // namespace quarvel::transport
