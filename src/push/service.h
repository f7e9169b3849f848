#pragma once
// The push sender the gateway holds and the do-nothing sender used when push is off; the Apple
// push service is in push/apns.h.

#include <map>
#include <memory>
#include <string>

#include "util/context.h"
#include "util/error.h"

namespace quarvel::push {

// One notification to one device.
struct NotificationRequest {
  std::string Token;     // the device token
  std::string Platform;  // "ios" for Apple devices
  std::string Title;
  std::string Body;
  // Custom keys of the payload; entries with an empty key or value are left out.
  std::map<std::string, std::string> Data;
};

// Sends notifications; implementations are safe for use from many threads at once.
class Service {
 public:
  virtual ~Service() = default;
  virtual util::Status SendNotification(const util::ContextPtr& ctx,
                                        const NotificationRequest& req) = 0;
};

// Sends nothing and never fails.
class NoopService final : public Service {
 public:
  util::Status SendNotification(const util::ContextPtr&, const NotificationRequest&) override {
    return util::Ok();
  }
};

}  // namespace quarvel::push
