#pragma once
// Actions handed to other services: the push token. Every answer goes to the asking connection
// only.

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

  void RegisterPushToken(const protocol::RegisterPushTokenRequestEvent& req);

 private:
  ActionContext& ctx_;
  data::Store* store_;
  ClientConn& client_;
};

}  // namespace quarvel::gateway
