#pragma once
// The gateway object that serves every client connection: the /ws route's HTTP entry and the
// per-connection loop the relay client also uses. Start-up fills it before the first request;
// nothing changes it afterwards.

#include <memory>
#include <string>

#include "data/store.h"
#include "gateway/client_conn.h"
#include "gateway/http.h"
#include "push/service.h"
#include "util/clock.h"
#include "util/context.h"

namespace quarvel::gateway {

class Handler {
 public:
  std::string AuthToken;
  // The session store; optional interfaces are found with data::StoreAs.
  std::shared_ptr<data::Store> SessionStore;
  std::shared_ptr<push::Service> PushService;
  // The clock of the pongs' timestamps.
  const util::Clock* Clock = &util::RealClock();

  // The route /ws: token check, WebSocket upgrade, then the connection for its whole life on
  // the calling thread.
  void ServeHTTP(ResponseWriter& w, HttpRequest& req);
  // Serves one client connection until it ends, then closes it.
  void ServeClientConn(const util::ContextPtr& ctx, ClientConn& conn);
};

// A handler with the access token and the store, and the do-nothing push service.
std::shared_ptr<Handler> NewHandler(std::string authToken, std::shared_ptr<data::Store> store);

}  // namespace quarvel::gateway
