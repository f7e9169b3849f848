#pragma once
// The two speech routes, /api/tts/synthesize (POST {"text","format"} -> audio) and
// /api/tts/healthz (GET -> {"provider","status"[,"error"]}), both guarded by the access token
// (query parameter "token", else an "Authorization: Bearer" header).

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "transport/http_request.h"
#include "transport/response_writer.h"
#include "tts/service.h"

namespace quarvel::tts {

class HTTPHandler {
 public:
  HTTPHandler(std::string authToken, bool enabled, std::string provider,
              std::shared_ptr<Service> service);

  void HandleSynthesize(transport::ResponseWriter& w, transport::HttpRequest& r) const;
  void HandleHealthz(transport::ResponseWriter& w, transport::HttpRequest& r) const;

  // The health check's limit (5 s; tests shorten it).
  std::chrono::milliseconds HealthTimeout{5000};

 private:
  bool authorized(const transport::HttpRequest& r) const;
  // The checks both routes make first, in order: the method, the token, speech enabled. False
  // when one failed and was answered.
  bool admit(transport::ResponseWriter& w, const transport::HttpRequest& r,
             std::string_view method) const;

  std::string authToken_;
  bool enabled_;
  std::string provider_;
  std::shared_ptr<Service> service_;
};

std::shared_ptr<HTTPHandler> NewHTTPHandler(std::string authToken, bool enabled,
                                            std::string provider, std::shared_ptr<Service> service);

// Compact JSON of a text map with keys in ascending order, the characters HTML gives meaning to
// (<, >, &) and U+2028/U+2029 escaped, and a newline after it.
std::string encodeHTMLSafeJSON(const std::map<std::string, std::string>& object);

}  // namespace quarvel::tts
