#pragma once
// The push sender the gateway holds, the do-nothing sender used when push is off, and the
// Apple push service's constructor.

#include <map>
#include <memory>
#include <string>

#include "util/context.h"
#include "util/error.h"

namespace quarvel::push {

// One notification to one device.
struct NotificationRequest {
  std::string DeviceToken;
  std::string Title;
  std::string Body;
  std::map<std::string, std::string> Data;
};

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

struct APNsConfig {
  std::string AuthKeyPath;
  std::string KeyID;
  std::string TeamID;
  std::string Topic;
  bool Production = false;
  std::string CertificatePath;
  std::string CertificatePass;
};

// The Apple push service with token authentication. This build has no Apple push client yet,
// so it always fails and start-up keeps the do-nothing sender.
util::Result<std::shared_ptr<Service>> NewAPNsService(const APNsConfig& cfg);

}  // namespace quarvel::push
