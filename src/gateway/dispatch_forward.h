#pragma once
// Actions handed to other services: trusted relay devices and the push token. Every answer goes
// to the asking connection only. Services this server does not include answer with an error
// naming what is missing, after the request's own checks.

#include <functional>
#include <string>

#include "gateway/action_context.h"
#include "gateway/client_conn.h"
#include "protocol/requests.h"

namespace quarvel::data {
class Store;
}

namespace quarvel::gateway {

class ForwardedActions {
 public:
  // store may be null (no session store).
  ForwardedActions(ActionContext& ctx, data::Store* store, ClientConn& client)
      : ctx_(ctx), store_(store), client_(client) {}

  // Trusted relay devices.
  void RelayDeviceList();
  void RelayDeviceRegister(const protocol::RelayDeviceRegisterRequestEvent& req);
  void RelayDeviceRevoke(const protocol::RelayDeviceRevokeRequestEvent& req);
  void RelayDeviceRotate();

  void RegisterPushToken(const protocol::RegisterPushTokenRequestEvent& req);

 private:
  void answerRelayDeviceResult(std::string_view failedLine,
                               util::Result<protocol::EventPtr> result);

  ActionContext& ctx_;
  data::Store* store_;
  ClientConn& client_;
};

}  // namespace quarvel::gateway
